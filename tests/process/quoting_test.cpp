/*
 * Tests the Windows-style command-line helpers. Quoting adds quotes only to an empty argument or
 * one holding a space, tab, newline, vertical tab or double quote. It doubles backslashes only
 * where they come right before a quote, whether an escaped one or the closing one.
 * split_command_line follows the C runtime's splitting, so splitting a joined list must give the
 * list back. A fixed-seed random round trip tests that pairing beyond the hand-picked cases.
 * exit_code_matches compares differently on Windows and POSIX.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using qv::ArgumentList;
using qv::NativeString;

struct QuoteCase {
    NativeString argument;
    NativeString quoted;
};

TEST(QuoteArgument, QuotesOnlyWhatTheSplittingWouldChange) {
    const QuoteCase cases[] = {
        {QV_T("plain"), QV_T("plain")},
        {QV_T("C:\\dir\\"), QV_T("C:\\dir\\")},
        {QV_T("a\\\\b"), QV_T("a\\\\b")},
        {QV_T("C:\\Program Files\\x.exe"), QV_T("\"C:\\Program Files\\x.exe\"")},
        {QV_T(""), QV_T("\"\"")},
        {QV_T("tab\there"), QV_T("\"tab\there\"")},
        {QV_T("line\nfeed"), QV_T("\"line\nfeed\"")},
        {QV_T("vertical\vtab"), QV_T("\"vertical\vtab\"")},
        {QV_T("say \"hi\""), QV_T("\"say \\\"hi\\\"\"")},
        {QV_T("a\"b"), QV_T("\"a\\\"b\"")},
        {QV_T("a\\\"b"), QV_T("\"a\\\\\\\"b\"")},
        {QV_T("C:\\dir with space\\"), QV_T("\"C:\\dir with space\\\\\"")},
        {QV_T("x \\\\"), QV_T("\"x \\\\\\\\\"")},
    };
    // Failure messages print the argument converted to UTF-8, since NativeString may be wide.
    for (const QuoteCase& c : cases)
        EXPECT_EQ(qv::quote_argument(c.argument), c.quoted) << qv::to_utf8(c.argument);
}

TEST(JoinArguments, QuotesEachArgumentFromTheFirstIndex) {
    const ArgumentList arguments = {QV_T("C:\\Program Files\\x.exe"), QV_T("--apply"),
                                    QV_T("update"), QV_T("two words")};
    // Quoted arguments are separated by single spaces, with no trailing blank.
    EXPECT_EQ(qv::join_arguments(arguments, 0),
              QV_T("\"C:\\Program Files\\x.exe\" --apply update \"two words\""));
    EXPECT_EQ(qv::join_arguments(arguments, 1), QV_T("--apply update \"two words\""));
    // A start index at or past the end of the list gives empty text, not an error.
    EXPECT_EQ(qv::join_arguments(arguments, 4), QV_T(""));
    EXPECT_EQ(qv::join_arguments(arguments, 9), QV_T(""));
    EXPECT_EQ(qv::join_arguments({}, 0), QV_T(""));
}

struct SplitCase {
    NativeString line;
    ArgumentList arguments;
};

// The documented examples of the C runtime's argument parsing.
TEST(SplitCommandLine, FollowsTheRuntimeRules) {
    // Backslashes are literal unless they come before a quote. 2n backslashes before a quote give
    // n, and the quote toggles quoting: four give two in the fifth case. 2n+1 give n plus a
    // literal quote. "" inside quotes gives one quote, and runs of blanks separate arguments.
    const SplitCase cases[] = {
        {QV_T("\"a b c\" d e"), {QV_T("a b c"), QV_T("d"), QV_T("e")}},
        {QV_T("\"ab\\\"c\" \"\\\\\" d"), {QV_T("ab\"c"), QV_T("\\"), QV_T("d")}},
        {QV_T("a\\\\\\b d\"e f\"g h"), {QV_T("a\\\\\\b"), QV_T("de fg"), QV_T("h")}},
        {QV_T("a\\\\\\\"b c d"), {QV_T("a\\\"b"), QV_T("c"), QV_T("d")}},
        {QV_T("a\\\\\\\\\"b c\" d e"), {QV_T("a\\\\b c"), QV_T("d"), QV_T("e")}},
        {QV_T("\"a\"\"b\""), {QV_T("a\"b")}},
        {QV_T("  \t lead\t\ttrail  "), {QV_T("lead"), QV_T("trail")}},
        {QV_T("\"\" x"), {QV_T(""), QV_T("x")}},
        {QV_T(""), {}},
        {QV_T("   "), {}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(qv::split_command_line(c.line), c.arguments) << qv::to_utf8(c.line);
}

TEST(SplitCommandLine, GivesBackWhatJoinArgumentsJoined) {
    // Mixes empty and blank-only arguments, lone quotes and backslashes, trailing backslashes and
    // a newline with a vertical tab, each of which changes how quoting must work.
    const ArgumentList arguments = {
        QV_T("C:\\Program Files\\x.exe"),
        QV_T(""),
        QV_T(" "),
        QV_T("\t"),
        QV_T("\""),
        QV_T("\\"),
        QV_T("\\\""),
        QV_T("\"quoted\""),
        QV_T("x\"\"y"),
        QV_T("C:\\dir\\"),
        QV_T("C:\\dir with space\\"),
        QV_T("\\\\server\\share\\"),
        QV_T("back\\\\\\\"slashes \\\\"),
        QV_T("new\nline and\vtab"),
        QV_T("--waitpid"),
        QV_T("1234"),
    };
    // Joining from index 0 and splitting again must give the exact list back, including the empty
    // argument.
    EXPECT_EQ(qv::split_command_line(qv::join_arguments(arguments, 0)), arguments);
}

// Random arguments over the characters that matter to the rules catch the
// combinations nobody thinks of.
TEST(SplitCommandLine, RoundTripsRandomArguments) {
    // Only the letter a plus blank, tab, quote, backslash and newline, the characters the rules
    // treat specially.
    const NativeString alphabet = QV_T("a \t\"\\\n");
    // The fixed seed makes every run draw the same 3000 lists, so a failure repeats.
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<std::size_t> count(0, 4);
    std::uniform_int_distribution<std::size_t> length(0, 7);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        // 0 to 4 arguments of 0 to 7 characters each, so empty lists and empty arguments occur
        // too.
        ArgumentList arguments(count(generator));
        for (NativeString& argument : arguments)
            for (std::size_t i = length(generator); i > 0; --i)
                argument += alphabet[pick(generator)];
        const NativeString line = qv::join_arguments(arguments, 0);
        // ASSERT stops at the first failing line, which is printed as UTF-8.
        ASSERT_EQ(qv::split_command_line(line), arguments) << qv::to_utf8(line);
    }
}

TEST(ToBackslashes, ReplacesEverySlash) {
    // Forward slashes become backslashes, and existing backslashes stay as they are.
    EXPECT_EQ(qv::to_backslashes(QV_T("C:/a/b\\c/")), QV_T("C:\\a\\b\\c\\"));
    EXPECT_EQ(qv::to_backslashes(QV_T("")), QV_T(""));
}

struct MatchCase {
    int exit_code;
    long long expected;
    bool matches;
};

TEST(ExitCodeMatches, ComparesAsTheSystemReportsCodes) {
    // On POSIX only the low 8 bits of a status arrive, so the expected value is taken modulo 256:
    // 3010 gives 194, 257 gives 1, -1 gives 255. An exit code of -1 means the process was ended by
    // a signal and matches nothing. On Windows all 32 bits count, so -1 equals 4294967295.
    const MatchCase cases[] = {
        {0, 0, true},
        {0, 1, false},
#ifdef _WIN32
        {3010, 3010, true},
        {194, 3010, false},
        {-1, 4294967295LL, true},
#else
        {194, 3010, true},     // 3010 mod 256
        {194, 3011, false},
        {1, 257, true},
        {255, -1, true},       // exit(-1) is seen as 255
        {-1, 255, false},      // ended by a signal is no exit code
        {0, 3010, false},
#endif
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(qv::exit_code_matches(c.exit_code, c.expected), c.matches)
            << c.exit_code << " vs " << c.expected;
}

} // namespace
