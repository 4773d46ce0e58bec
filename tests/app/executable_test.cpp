// Runs the built updater as a user or a script would.

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using krt_test::ChildOptions;
using krt_test::ChildProcess;
using krt_test::TempDir;

namespace {

#ifdef _WIN32
// The console build: the desktop one shows its messages in windows.
const std::string updater =
    (std::filesystem::path(KRT_UPDATER_EXE).parent_path() / "KRT_updater_cli.exe").string();
#else
// The path of the built updater, fixed at build time through KRT_UPDATER_EXE.
const std::string updater = KRT_UPDATER_EXE;
#endif

// A process that sleeps for the given seconds: sleep(1), or on Windows this
// test program itself (see sleep_main_win32.cpp).
ChildProcess start_sleeper(const std::string& seconds) {
    ChildOptions options;
#ifdef _WIN32
    options.arguments = {"--sleep", seconds};
    // On Windows the sleeper is another copy of this test program, found through its own module
    // path.
    return ChildProcess(qv::to_utf8(qv::module_file_name()), options);
#else
    options.arguments = {seconds};
    return ChildProcess("/bin/sleep", options);
#endif
}

// Every run gets its own temporary directory, so that locks and caches of
// parallel tests never meet.
struct Sandbox {
    // root is declared before tmp and work, so it is already constructed when their initialisers
    // call root.path().
    TempDir root;
    std::filesystem::path tmp = root.path() / "tmp";
    std::filesystem::path work = root.path() / "work";

    // Both directories must exist before any run: work becomes the child's working directory, and
    // tmp is where the updater puts its KRT lock directory.
    Sandbox() {
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(work);
    }

    // Builds the options for one run: the given arguments, work as the working directory, every
    // usual temporary-directory variable pointing at tmp with a trailing separator, and standard
    // error sent to a file under root named error_name. Separate names let several children of one
    // test keep separate error files.
    ChildOptions options(std::vector<std::string> arguments, const std::string& error_name) const {
        ChildOptions options;
        options.arguments = std::move(arguments);
        options.working_directory = work;
        // TMPDIR on POSIX, TMP on Windows.
        for (const char* name : {"TMPDIR", "TMP", "TEMP"})
            options.environment[name] = (tmp / "").string();
        options.standard_error_file = root.path() / error_name;
        return options;
    }

    // Returns an empty string when the child never created its error file, so callers can search
    // the text without checking first.
    std::string error_text(const std::string& error_name) const {
        std::error_code missing;
        if (!std::filesystem::exists(root.path() / error_name, missing))
            return {};
        return krt_test::read_text_file(root.path() / error_name);
    }
};

// Uses the steady clock, so changes to the system time cannot skew the timing checks.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Commands are case-sensitive, so "Update" is unknown. This makes it a harmless command for the
// tests below: the updater gets past its waiting and then stops with code 1.
TEST(Executable, UnknownCommandEndsWithCodeOne) {
    Sandbox sandbox;
    EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"Update"}, "err")), 1);
    EXPECT_NE(sandbox.error_text("err").find("Unknown command: Update"), std::string::npos)
        << sandbox.error_text("err");
}

// A trailing --lockname has no value and becomes the positional command, which the executable then
// rejects with code 1.
TEST(Executable, TrailingLocknameBecomesTheCommand) {
    Sandbox sandbox;
    EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"--lockname"}, "err")), 1);
    EXPECT_NE(sandbox.error_text("err").find("Unknown command: --lockname"), std::string::npos);
}

// Each refused name must end the run with code 1 before anything is written: the file beside the
// temp directory keeps its content, and nothing appears in work.
TEST(Executable, LockNameThatLeavesTheTempDirectoryIsRefused) {
    Sandbox sandbox;
    const auto victim = sandbox.tmp / "victim";
    krt_test::write_text_file(victim, "precious");
    for (const char* name : {"../victim", "../../work/x", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"--lockname", name, "init"}, "err")),
                  1);
        EXPECT_NE(sandbox.error_text("err").find(std::string("Invalid lock name: ") + name),
                  std::string::npos);
    }
    EXPECT_EQ(krt_test::read_text_file(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(sandbox.work / "x"));
}

// First part: the sleeper lives 1.5 seconds, so waiting on its pid must take at least one second.
// Second part: the pid of a child that has already been reaped must not make the updater wait, and
// five seconds is a generous bound for a run that returns at once.
TEST(Executable, WaitpidWaitsForARunningProcessAndNotForADeadOne) {
    Sandbox sandbox;
    {
        ChildProcess sleeper = start_sleeper("1.5");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"--waitpid",
                                                                std::to_string(sleeper.pid()),
                                                                "Update"},
                                                               "err")),
                  1);
        EXPECT_GE(seconds_since(start), 1.0);
        EXPECT_NE(sandbox.error_text("err").find("Waiting for parent process to exit..."),
                  std::string::npos);
    }
    ChildProcess gone = start_sleeper("0");
    const int dead_pid = gone.pid();
    gone.wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(krt_test::run_child(
                  updater, sandbox.options({"--waitpid", std::to_string(dead_pid), "Update"}, "err2")),
              1);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_NE(sandbox.error_text("err2").find("Unknown command: Update"), std::string::npos);
}

// The first instance takes tmp/KRT/krt.lock before it starts waiting on the 3-second sleeper. The
// second must then block on the lock and still be running half a second after it reports waiting.
// It may finish with code 1 only after the first has exited and the lock file is gone.
TEST(Executable, SecondInstanceWaitsForTheLockAndTakesItWhenTheFirstExits) {
    Sandbox sandbox;
    ChildProcess sleeper = start_sleeper("3");

    // The first instance holds the lock while it waits for the sleeper.
    ChildProcess first(updater, sandbox.options({"--lockname", "krt.lock", "--waitpid",
                                                 std::to_string(sleeper.pid()), "Update"},
                                                "first"));
    ASSERT_TRUE(krt_test::wait_for_text(sandbox.root.path() / "first",
                                        "Waiting for parent process to exit...", 20));
    EXPECT_TRUE(std::filesystem::exists(sandbox.tmp / "KRT" / "krt.lock"));

    ChildProcess second(updater, sandbox.options({"--lockname", "krt.lock", "Update"}, "second"));
    ASSERT_TRUE(krt_test::wait_for_text(sandbox.root.path() / "second", "Waiting for lock...", 20));
    int status = 0;
    // wait_for gives false while the child is still running after the given number of seconds.
    EXPECT_FALSE(second.wait_for(0.5, status)) << "the second instance did not wait";

    EXPECT_EQ(first.wait(), 1);
    ASSERT_TRUE(second.wait_for(20, status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(sandbox.error_text("second").find("Unknown command: Update"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sandbox.tmp / "KRT" / "krt.lock"));
}

#ifndef _WIN32
// SIGINT to an instance waiting for the lock must end it with code 2 within three seconds. Its
// error text must hold neither a failed-lock error nor the unknown-command message, so it stopped
// before running the command. SIGTERM to the holder, which is waiting on a 60-second sleeper, must
// also end it with code 2.
TEST(Executable, CtrlCWhileWaitingForTheLockExitsWithTwoAndNoError) {
    Sandbox sandbox;
    ChildProcess sleeper = start_sleeper("60");
    ChildProcess holder(updater, sandbox.options({"--lockname", "krt.lock", "--waitpid",
                                                  std::to_string(sleeper.pid()), "Update"},
                                                 "holder"));
    ASSERT_TRUE(krt_test::wait_for_text(sandbox.root.path() / "holder",
                                        "Waiting for parent process to exit...", 20));

    ChildProcess waiter(updater, sandbox.options({"--lockname", "krt.lock", "Update"}, "waiter"));
    ASSERT_TRUE(krt_test::wait_for_text(sandbox.root.path() / "waiter", "Waiting for lock...", 20));
    const auto start = std::chrono::steady_clock::now();
    waiter.signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(waiter.wait_for(10, status));
    EXPECT_EQ(status, 2);
    EXPECT_LT(seconds_since(start), 3.0);
    const std::string text = sandbox.error_text("waiter");
    EXPECT_EQ(text.find("Can't acquire lock"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown command"), std::string::npos) << text;

    // Ctrl+C of the parent wait ends the holder the same way.
    holder.signal(SIGTERM);
    ASSERT_TRUE(holder.wait_for(10, status));
    EXPECT_EQ(status, 2);
}
#endif

// Port 1 on the loopback address refuses connections, so repair must fail. The front-end waits for
// the separate apply process and exits with its code 1, while the connection attempt and the error
// appear only in autoupdate_log.txt in the working directory.
TEST(Executable, RepairFrontEndRunsTheApplyProcessAndReturnsItsCode) {
    Sandbox sandbox;
    // An installation whose only server refuses connections.
    krt_test::write_text_file(sandbox.work / "autoupdate.cfg",
                              R"({"update_url": "http://127.0.0.1:1/krt/versions/"})");
    EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"repair"}, "err")), 1);
    const std::string text = sandbox.error_text("err");
    EXPECT_NE(text.find("Waiting for repair to complete..."), std::string::npos) << text;
    // The apply process reports its own failure in its log; the front-end
    // only passes its code on.
    const std::string log = krt_test::read_text_file(sandbox.work / "autoupdate_log.txt");
    EXPECT_NE(log.find("STATUS: Connecting to update servers..."), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
}
