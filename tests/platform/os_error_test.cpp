/*
 * Checks how OS error messages are built: a context, then the code in parentheses, then a text.
 * OSError appends the system text for its code unless it is built with Formatted, and it is
 * retryable only for codes 5 and 32. throw_runtime_os_error throws the same text as a plain
 * std::runtime_error without a code.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The code argument takes values from -1 up to 4294967295, and both print unchanged. An empty text
// still leaves the space after the parentheses.
TEST(OsErrorMessage, HasTheCodeInParenthesesBeforeTheText) {
    EXPECT_EQ(qv::os_error_message("Can't delete x", 5, "Access is denied."),
              "Can't delete x: (5) Access is denied.");
    // File errors print their code as a signed number.
    EXPECT_EQ(qv::os_error_message("f", -1, "t"), "f: (-1) t");
    EXPECT_EQ(qv::os_error_message("f", 4294967295LL, ""), "f: (4294967295) ");
}

TEST(OsError, BuildsTheStandardFormWithTheSystemText) {
    const qv::OSError error("Can't move a to b", qv::win_error::already_exists);
    EXPECT_EQ(error.code(), qv::win_error::already_exists);
    const std::string text = qv::system_error_text(qv::win_error::already_exists);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(std::string(error.what()), "Can't move a to b: (183) " + text);
}

TEST(OsError, KeepsAPreformattedMessage) {
    // With Formatted, the message is kept exactly as given, with no system text appended, and code
    // 0 is stored.
    const qv::OSError error(qv::OSError::Formatted{}, "Can't delete x: (0) aborted", 0);
    EXPECT_STREQ(error.what(), "Can't delete x: (0) aborted");
    EXPECT_EQ(error.code(), 0u);
}

// Codes with errno_flag set are never retryable, even when their low bits are 5 or 32.
TEST(OsError, IsRetryableOnlyForSharingViolationAndAccessDenied) {
    const std::uint32_t codes[] = {0, 2, 3, 4, 5, 6, 17, 31, 32, 33, 39, 80, 112, 183, 206,
                                   qv::win_error::errno_flag | 5, qv::win_error::errno_flag | 32};
    for (const auto code : codes) {
        const bool expected = code == 5 || code == 32;
        EXPECT_EQ(qv::OSError("m", code).is_retryable(), expected) << code;
    }
}

// The test returns only from the runtime_error handler. Reaching the final FAIL means nothing was
// thrown at all.
TEST(OsError, RuntimeFormCarriesNoCodeButTheSameText) {
    try {
        qv::throw_runtime_os_error("Can't remove directory d", qv::win_error::dir_not_empty);
    } catch (const qv::OSError&) {
        FAIL() << "must not be an OSError";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Can't remove directory d: (145) " + qv::system_error_text(qv::win_error::dir_not_empty));
        return;
    }
    FAIL() << "nothing thrown";
}

} // namespace
