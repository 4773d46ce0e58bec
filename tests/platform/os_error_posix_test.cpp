/*
 * Checks the POSIX mapping from errno values to the Windows-style codes that the rest of the code
 * tests against, the mapping back, and the system text found for a code. Errnos without a
 * counterpart keep their own number with win_error::errno_flag set. That way they map back
 * unchanged and never count as retryable.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The mapping is many-to-one. EACCES, EPERM and EISDIR all give 5, ETXTBSY and EBUSY give 32, and
// ENOSPC and EDQUOT give 39, while 0 stays 0.
TEST(ErrnoMapping, GivesTheWindowsCodesTheLogicTests) {
    const struct {
        int err;
        std::uint32_t code;
    } cases[] = {
        {0, 0},          {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},        {EPERM, 5},
        {EISDIR, 5},     {ETXTBSY, 32}, {EBUSY, 32},   {ENOSPC, 39},       {EDQUOT, 39},
        {EEXIST, 183},   {EXDEV, 17},   {EINVAL, 87},  {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::error_code_from_errno(c.err), c.code) << std::strerror(c.err);
}

TEST(ErrnoMapping, UnmappedErrnoKeepsItsNumberWithTheApplicationBit) {
    // For example, EIO becomes errno_flag | EIO. errno_from_error_code strips the flag and gives
    // EIO back, so the text is exactly strerror(EIO).
    for (const int err : {ELOOP, EROFS, EMFILE, EIO}) {
        const std::uint32_t code = qv::error_code_from_errno(err);
        EXPECT_EQ(code, qv::win_error::errno_flag | static_cast<std::uint32_t>(err));
        EXPECT_EQ(qv::errno_from_error_code(code), err);
        EXPECT_EQ(qv::system_error_text(code), std::strerror(err));
        EXPECT_FALSE(qv::OSError("m", code).is_retryable());
    }
}

// The text is strerror of the errno that the code maps back to. Because of the many-to-one
// mapping, 3 reads as ENOENT's text, the same as 2.
TEST(ErrnoMapping, SystemTextComesFromTheMappedBackErrno) {
    EXPECT_EQ(qv::system_error_text(2), std::strerror(ENOENT));
    EXPECT_EQ(qv::system_error_text(3), std::strerror(ENOENT));
    EXPECT_EQ(qv::system_error_text(5), std::strerror(EACCES));
    EXPECT_EQ(qv::system_error_text(39), std::strerror(ENOSPC));
    EXPECT_EQ(qv::system_error_text(183), std::strerror(EEXIST));
    EXPECT_EQ(qv::system_error_text(145), std::strerror(ENOTEMPTY));
    // A Windows code without a counterpart gets the fixed fallback text.
    EXPECT_EQ(qv::system_error_text(1234), "? Error");
    // The system text must carry no trailing newline, since it ends a composed message.
    for (const std::uint32_t code : {2u, 5u, 32u, 183u}) {
        const std::string text = qv::system_error_text(code);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
    }
}

// last_error_code reads the current errno, so setting errno just before the call is enough.
TEST(ErrnoMapping, LastErrorCodeReadsErrno) {
    errno = ENOTEMPTY;
    EXPECT_EQ(qv::last_error_code(), qv::win_error::dir_not_empty);
    errno = ENOENT;
    EXPECT_EQ(qv::last_error_code(), qv::win_error::file_not_found);
}

} // namespace
