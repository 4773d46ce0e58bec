/*
 * Checks the updater's argument parser against a table of argument lists, one row per grammar
 * rule, and also checks how a bad --waitpid is logged and how lock names are filtered. argv_of
 * builds a native argument vector with a fixed program name in front. parse_command_line turns
 * that vector into a CommandLine, using a TestController that records log lines. utf8 converts the
 * parsed positionals back to UTF-8 for comparison. Each row carries a name, so a failure shows
 * which rule broke.
 */
#include "app/command_line.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

using qv::Updater::CommandLine;
using qv::Updater::parse_command_line;

namespace {

// Element 0 is always "KRT_updater", so the words passed in are only the arguments after the
// program name; every case therefore expects program_path to be that name.
std::vector<qv::NativeString> argv_of(std::initializer_list<const char*> words) {
    std::vector<qv::NativeString> arguments{qv::from_utf8("KRT_updater")};
    for (const char* word : words)
        arguments.push_back(qv::from_utf8(word));
    return arguments;
}

// Converts each parsed argument back to UTF-8, so that vectors of native strings compare against
// plain std::string expectations in EXPECT_EQ.
std::vector<std::string> utf8(const std::vector<qv::NativeString>& list) {
    std::vector<std::string> result;
    for (const auto& item : list)
        result.push_back(qv::to_utf8(item));
    return result;
}

// One row of the grammar table: the words after the program name and every CommandLine field they
// must produce. An empty lockname or basedir and a waitpid of 0 mean the option was not given.
struct GrammarCase {
    const char* name;
    std::initializer_list<const char*> words;
    std::string command;
    std::vector<std::string> args;
    bool run_after;
    bool apply;
    bool implicit;
    std::string lockname;
    int waitpid;
    std::string basedir;
};

} // namespace

// Traced example: {"--lockname", "--run"} gives lockname "--run", because a value option takes the
// next word even when that word looks like an option; no command remains, so the result is the
// implicit update with run_after set. A value option at the very end has nothing to take, so it
// becomes the command itself.
TEST(CommandLine, Grammar) {
    const GrammarCase cases[] = {
        {"empty line is an implicit update", {}, "update", {}, true, false, true, "", 0, ""},
        {"explicit update does not launch", {"update"}, "update", {}, false, false, false, "", 0, ""},
        {"--run update launches", {"--run", "update"}, "update", {}, true, false, false, "", 0, ""},
        {"options after the command", {"install", "a", "--apply", "b"}, "install", {"a", "b"}, false,
         true, false, "", 0, ""},
        {"value options consume the next argument", {"--lockname", "--run"}, "update", {}, true,
         false, true, "--run", 0, ""},
        {"trailing value option is a positional", {"--lockname"}, "--lockname", {}, false, false,
         false, "", 0, ""},
        {"trailing --waitpid is an argument", {"update", "--waitpid"}, "update", {"--waitpid"}, false,
         false, false, "", 0, ""},
        {"-b before the command", {"-b", "X", "update"}, "update", {}, false, false, false, "", 0, "X"},
        {"-b after the command", {"update", "-b", "X"}, "update", {}, false, false, false, "", 0, "X"},
        {"--basedir and --writedir are accepted", {"--basedir", "B", "--writedir", "W", "repair"},
         "repair", {}, false, false, false, "", 0, "B"},
        {"waitpid with trailing text", {"--waitpid", "42x", "update"}, "update", {}, false, false,
         false, "", 42, ""},
        {"waitpid with blanks and sign", {"--waitpid", "  -7", "update"}, "update", {}, false, false,
         false, "", -7, ""},
        {"bad waitpid keeps the previous value", {"--waitpid", "5", "--waitpid", "abc", "update"},
         "update", {}, false, false, false, "", 5, ""},
        {"waitpid beyond 32 bits is ignored", {"--waitpid", "4294967296", "update"}, "update", {},
         false, false, false, "", 0, ""},
        {"empty positional before the command", {"", "install", "m"}, "install", {"m"}, false, false,
         false, "", 0, ""},
        {"empty positional after the command", {"install", "", "m"}, "install", {"", "m"}, false,
         false, false, "", 0, ""},
        {"only empty positionals", {"", ""}, "update", {}, true, false, true, "", 0, ""},
        {"commands are case-sensitive words", {"Update"}, "Update", {}, false, false, false, "", 0,
         ""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to every failure message raised inside this iteration.
        SCOPED_TRACE(c.name);
        // A fresh controller per row keeps the log lines of one case out of the next.
        krt_test::TestController controller;
        const CommandLine line = parse_command_line(argv_of(c.words), controller);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(utf8(line.args), c.args);
        EXPECT_EQ(line.run_after, c.run_after);
        EXPECT_EQ(line.apply_mode, c.apply);
        EXPECT_EQ(line.implicit_command, c.implicit);
        EXPECT_EQ(qv::to_utf8(line.lockname), c.lockname);
        EXPECT_EQ(line.waitpid, c.waitpid);
        EXPECT_EQ(qv::to_utf8(line.basedir_option), c.basedir);
        EXPECT_EQ(qv::to_utf8(line.program_path), "KRT_updater");
    }
}

// A waitpid that does not parse leaves the field at 0 and is reported with its raw text, but
// parsing goes on and still finds the command.
TEST(CommandLine, InvalidWaitpidIsLoggedWithItsValue) {
    krt_test::TestController controller;
    const auto line = parse_command_line(argv_of({"--waitpid", "abc", "update"}), controller);
    EXPECT_EQ(line.waitpid, 0);
    EXPECT_TRUE(controller.logged("ERROR: Invalid waitpid: abc\r\n"));
    EXPECT_EQ(line.command, "update");
}

// Only a single name is accepted: empty, "." and "..", any forward or back slash, a drive prefix
// and an absolute path are refused, while a name that merely starts with dots passes.
TEST(CommandLine, LockNamesMustBePlainFileNames) {
    using qv::Updater::is_plain_file_name;
    EXPECT_TRUE(is_plain_file_name(QV_T("krt.lock")));
    EXPECT_TRUE(is_plain_file_name(QV_T("..lock")));
    for (const auto* bad : {QV_T(""), QV_T("."), QV_T(".."), QV_T("../x"), QV_T("a/b"),
                            QV_T("a\\b"), QV_T("C:x"), QV_T("/etc/passwd")})
        EXPECT_FALSE(is_plain_file_name(bad)) << qv::to_utf8(bad);
}
