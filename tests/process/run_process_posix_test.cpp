/*
 * Tests qv::run_process, run_elevated and posix::restart_computer_using by running /bin/sh
 * scripts. A waited run gives the exit status, or -1 when a signal ended it. An unwaited run
 * returns 0 at once and leaves the program detached in its own session, with no child to reap. A
 * failure to start throws qv::OSError, which carries a Windows error number and a message with a
 * fixed prefix, as checked by expect_os_error. has_children shows that no child is left, and
 * FakeSystemctl logs the arguments of each call before running a given script body.
 */
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using qv::ArgumentList;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The script goes after -c as one argument, so nothing in it needs quoting.
ArgumentList shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Waits until a file written by another process holds a complete last line.
std::string wait_for_line(const std::filesystem::path& path, double seconds) {
    const auto start = Clock::now();
    // Re-reads the whole file every 10 ms because the writer may still be appending; gives empty
    // text if no complete line arrives before the limit.
    while (seconds_since(start) < seconds) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        const std::string text = content.str();
        if (!text.empty() && text.back() == '\n')
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// waitpid(-1, WNOHANG) fails with ECHILD only when there are no children at all. Any other result
// counts as having children, including 0 for a running child. As a side effect, a finished child
// is reaped by this call.
bool has_children() {
    int status;
    return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

// Fails when action does not throw. Otherwise it checks the code, and that what() begins with
// "prefix: (code) "; rfind with a position of 0 is a prefix test. Other exception types propagate
// to gtest.
void expect_os_error(const std::function<void()>& action, const std::string& prefix,
                     std::uint32_t code) {
    try {
        action();
        ADD_FAILURE() << "no error for " << prefix;
    } catch (const qv::OSError& error) {
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(std::string(error.what()).rfind(prefix + ": (" + std::to_string(code) + ") ", 0), 0u)
            << error.what();
    }
}

TEST(RunProcess, AnswersTheExitStatus) {
    EXPECT_EQ(qv::run_process(shell("exit 7"), true), 7);
    EXPECT_EQ(qv::run_process(shell("exit 0"), true), 0);
    // 3010 % 256 = 194, because only the low 8 bits reach the parent.
    EXPECT_EQ(qv::run_process(shell("exit 3010"), true), 3010 % 256);
    // The shell kills itself with SIGKILL, which is reported as -1.
    EXPECT_EQ(qv::run_process(shell("kill -9 $$"), true), -1);
    EXPECT_FALSE(has_children());
}

// No shell and no quoting lies between the list and the program's argv.
TEST(RunProcess, PassesArgumentsAndEnvironmentUnchanged) {
    const krt_test::TempDir dir;
    const std::string out = dir / "args";
    // After sh -c and the script, the next word becomes $0 (the output path) and the rest become
    // $@. Each is printed in brackets, so empty, quoted, shell-special and non-ASCII values must
    // arrive byte for byte.
    const ArgumentList arguments = {"/bin/sh", "-c", "printf '[%s]\\n' \"$@\" > \"$0\"", out,
                                    "two words", "", "say \"hi\"", "C:\\dir\\", "$HOME", "*",
                                    "\xc3\xa4\xe2\x82\xac"};
    EXPECT_EQ(qv::run_process(arguments, true), 0);
    EXPECT_EQ(krt_test::read_text_file(out),
              "[two words]\n[]\n[say \"hi\"]\n[C:\\dir\\]\n[$HOME]\n[*]\n[\xc3\xa4\xe2\x82\xac]\n");

    ::setenv("KRT_PROCESS_TEST", "inherited", 1);
    EXPECT_EQ(qv::run_process(shell("test \"$KRT_PROCESS_TEST\" = inherited"), true), 0);
    ::unsetenv("KRT_PROCESS_TEST");
}

// Descriptors that somebody opened without close-on-exec stay with us.
TEST(RunProcess, ChildGetsNoneOfOurDescriptors) {
    // Opened without O_CLOEXEC; it is expected to be 3 or higher, since 0 to 2 are the standard
    // streams.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const std::string probe = "test -e /proc/$$/fd/" + std::to_string(leaky);
    // Exit 1 from test means the shell lacks that descriptor, while the check on fd 2 shows that
    // the standard streams are kept; both probes read /proc.
    EXPECT_EQ(qv::run_process(shell(probe), true), 1);
    EXPECT_EQ(qv::run_process(shell("test -e /proc/$$/fd/2"), true), 0);
    ::close(leaky);
}

TEST(RunProcess, WithoutWaitReturnsAtOnceAndLeavesNoChild) {
    const krt_test::TempDir dir;
    const std::string out = dir / "stat";
    const auto start = Clock::now();
    // The script sleeps 0.3 s first, so a return under 0.25 s shows that run_process did not wait.
    EXPECT_EQ(qv::run_process(shell("sleep 0.3; cat /proc/$$/stat > '" + out + "'"), false), 0);
    EXPECT_LT(seconds_since(start), 0.25);
    // The program runs on, adopted by another process: nothing to reap here,
    // now or later.
    EXPECT_FALSE(has_children());
    const std::string stat = wait_for_line(out, 10);
    ASSERT_FALSE(stat.empty()) << "the detached program did not run";
    EXPECT_FALSE(has_children());

    // It leads a session of its own, so that a hang-up or Ctrl+C of ours
    // does not reach it: fields are pid, (name), state, ppid, pgrp, session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    // Its parent is not us, and both its session and its process group differ from ours.
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(group, ::getpgrp());
}

TEST(RunProcess, FailureToStartThrows) {
    const krt_test::TempDir dir;
    const std::string not_executable = dir / "script.sh";
    krt_test::write_text_file(not_executable, "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);
    const std::string missing = dir / "missing";

    // Start failures throw in both modes, so an unwaited run also reports them before returning.
    for (const bool wait : {true, false}) {
        expect_os_error([&] { qv::run_process({missing, "x"}, wait); }, "Can't run " + missing,
                        qv::win_error::file_not_found);
        // A file with mode 0644 or a directory gives access_denied, while a missing path gives
        // file_not_found.
        expect_os_error([&] { qv::run_process({not_executable}, wait); },
                        "Can't run " + not_executable, qv::win_error::access_denied);
        expect_os_error([&] { qv::run_process({dir.native()}, wait); }, "Can't run " + dir.native(),
                        qv::win_error::access_denied);
    }
    // An argument with an embedded NUL can't pass through argv and gives invalid_parameter. An
    // empty list throws std::invalid_argument rather than OSError.
    expect_os_error([&] { qv::run_process({"/bin/sh", std::string("a\0b", 3)}, true); },
                    "Can't run /bin/sh", qv::win_error::invalid_parameter);
    EXPECT_THROW(qv::run_process({}, true), std::invalid_argument);
    EXPECT_FALSE(has_children());
}

TEST(RunElevated, RunsAndWaitsWithOurRights) {
    // Exit 3010 arrives as 194, which exit_code_matches still accepts for 3010. The id check shows
    // the program runs under our own user id.
    const int code = qv::run_elevated(shell("exit 3010"));
    EXPECT_EQ(code, 194);
    EXPECT_TRUE(qv::exit_code_matches(code, 3010));
    EXPECT_EQ(qv::run_elevated(shell("test \"$(id -u)\" = " + std::to_string(::getuid()))), 0);

    const krt_test::TempDir dir;
    const std::string missing = dir / "setup.exe";
    // Errors from run_elevated are prefixed "RunAs: " followed by the program path.
    expect_os_error([&] { qv::run_elevated({missing, "/q"}); }, "RunAs: " + missing,
                    qv::win_error::file_not_found);
}

// A stand-in for systemctl that records each call and answers as told.
class FakeSystemctl {
public:
    // The script appends each argument followed by '|' and ends each call with a newline; the body
    // then sets the exit status. The calls path is embedded inside single quotes.
    explicit FakeSystemctl(const std::string& script_body) : program_(dir_ / "systemctl") {
        krt_test::write_text_file(program_,
                                  "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls() + "'\necho >> '" +
                                      calls() + "'\n" + script_body + "\n");
        ::chmod(program_.c_str(), 0755);
    }
    const std::string& program() const { return program_; }
    std::string calls() const { return dir_ / "calls"; }
    std::string recorded() const {
        // Empty text when the script was never called.
        return std::filesystem::exists(calls()) ? krt_test::read_text_file(calls()) : "";
    }

private:
    krt_test::TempDir dir_;
    std::string program_;
};

TEST(RestartComputer, AsksSystemctlToReboot) {
    const std::string message = "OS restart is required before running the game.";
    {
        const FakeSystemctl systemctl("exit 0");
        qv::posix::restart_computer_using(systemctl.program(), message);
        EXPECT_EQ(systemctl.recorded(), "reboot|--message=" + message + "|\n");
    }
    {
        // An older systemctl without the message option.
        const FakeSystemctl systemctl("case \"$2\" in --message=*) exit 1;; esac; exit 0");
        qv::posix::restart_computer_using(systemctl.program(), message);
        // When the call with --message fails, a second plain reboot call follows.
        EXPECT_EQ(systemctl.recorded(), "reboot|--message=" + message + "|\nreboot|\n");
    }
    {
        const FakeSystemctl systemctl("exit 1");
        // A systemctl that always fails gives access_denied, and a missing program gives
        // file_not_found.
        expect_os_error([&] { qv::posix::restart_computer_using(systemctl.program(), message); },
                        "Can't restart the computer", qv::win_error::access_denied);
    }
    const krt_test::TempDir dir;
    expect_os_error([&] { qv::posix::restart_computer_using(dir / "none", message); },
                    "Can't restart the computer", qv::win_error::file_not_found);
}

} // namespace
