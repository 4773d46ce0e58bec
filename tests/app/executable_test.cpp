// Runs the built updater as a user or a script would.

#include "support/child_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using krt_test::ChildOptions;
using krt_test::ChildProcess;
using krt_test::TempDir;

namespace {

const std::string updater = KRT_UPDATER_EXE;

// Every run gets its own temporary directory, so that locks and caches of
// parallel tests never meet.
struct Sandbox {
    TempDir root;
    std::filesystem::path tmp = root.path() / "tmp";
    std::filesystem::path work = root.path() / "work";

    Sandbox() {
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(work);
    }

    ChildOptions options(std::vector<std::string> arguments, const std::string& error_name) const {
        ChildOptions options;
        options.arguments = std::move(arguments);
        options.working_directory = work;
        options.environment["TMPDIR"] = tmp.string() + "/";
        options.standard_error_file = root.path() / error_name;
        return options;
    }

    std::string error_text(const std::string& error_name) const {
        std::error_code missing;
        if (!std::filesystem::exists(root.path() / error_name, missing))
            return {};
        return krt_test::read_text_file(root.path() / error_name);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(Executable, UnknownCommandEndsWithCodeOne) {
    Sandbox sandbox;
    EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"Update"}, "err")), 1);
    EXPECT_NE(sandbox.error_text("err").find("Unknown command: Update"), std::string::npos)
        << sandbox.error_text("err");
}

TEST(Executable, TrailingLocknameBecomesTheCommand) {
    Sandbox sandbox;
    EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"--lockname"}, "err")), 1);
    EXPECT_NE(sandbox.error_text("err").find("Unknown command: --lockname"), std::string::npos);
}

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

TEST(Executable, WaitpidWaitsForARunningProcessAndNotForADeadOne) {
    Sandbox sandbox;
    {
        ChildOptions sleep_options;
        sleep_options.arguments = {"1.5"};
        ChildProcess sleeper("/bin/sleep", sleep_options);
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
    ChildOptions quick;
    ChildProcess gone("/bin/true", quick);
    const int dead_pid = gone.pid();
    gone.wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(krt_test::run_child(
                  updater, sandbox.options({"--waitpid", std::to_string(dead_pid), "Update"}, "err2")),
              1);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_NE(sandbox.error_text("err2").find("Unknown command: Update"), std::string::npos);
}

TEST(Executable, SecondInstanceWaitsForTheLockAndTakesItWhenTheFirstExits) {
    Sandbox sandbox;
    ChildOptions sleep_options;
    sleep_options.arguments = {"3"};
    ChildProcess sleeper("/bin/sleep", sleep_options);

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
    EXPECT_FALSE(second.wait_for(0.5, status)) << "the second instance did not wait";

    EXPECT_EQ(first.wait(), 1);
    ASSERT_TRUE(second.wait_for(20, status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(sandbox.error_text("second").find("Unknown command: Update"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sandbox.tmp / "KRT" / "krt.lock"));
}

#ifndef _WIN32
TEST(Executable, CtrlCWhileWaitingForTheLockExitsWithTwoAndNoError) {
    Sandbox sandbox;
    ChildOptions sleep_options;
    sleep_options.arguments = {"60"};
    ChildProcess sleeper("/bin/sleep", sleep_options);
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

TEST(Executable, RepairFrontEndRunsTheApplyProcessAndReturnsItsCode) {
    Sandbox sandbox;
    EXPECT_EQ(krt_test::run_child(updater, sandbox.options({"repair"}, "err")), 1);
    const std::string text = sandbox.error_text("err");
    EXPECT_NE(text.find("Waiting for repair to complete..."), std::string::npos) << text;
    // The apply process reports its own failure; the front-end only passes its code on.
    EXPECT_NE(text.find("Command not available: repair"), std::string::npos) << text;
}
