/*
 * Tests the qv::Event flag and qv::wait_for_process_or_event on POSIX. An event must stay set
 * until reset, and it can be set from a signal handler or from another thread. A process wait must
 * end as exited, timed_out or cancelled. Child forks a sleep process whose pid feeds the waits,
 * and it kills and reaps that process on destruction. Timings use steady_clock through
 * seconds_since, with wide upper bounds. A process that is gone or a zombie answers exited even
 * when the event is set.
 */
#include "platform/event.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using qv::ProcessWait;

// Gives elapsed time as a double in seconds, e.g. 0.1 after a 100 ms wait, so bounds compare
// directly with decimals.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child of the test that runs the given program; killed and reaped when
// the object goes.
class Child {
public:
    // In the forked branch (fork returned 0) the process becomes /bin/sleep with the given seconds
    // text. If execl fails it leaves with _exit(127), which skips atexit handlers and stdio
    // flushing inherited from the test. In the parent, pid_ holds the child's id.
    explicit Child(const char* seconds) : pid_(::fork()) {
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Only a positive pid is a real child. SIGKILL followed by waitpid ends it and reaps it, so no
    // zombie outlives the test.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The pid is cast to the unsigned 32-bit form that wait_for_process_or_event takes.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_;
};

TEST(Event, StaysSetUntilReset) {
    qv::Event event;
    EXPECT_FALSE(event.is_set());
    event.set();
    // A second set must change nothing: a single reset below still has to clear it.
    event.set();
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.is_set()); // looking does not consume it
    // On a set event, wait answers true at once, even with a zero limit.
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(5));
    event.reset();
    EXPECT_FALSE(event.is_set());
    // Resetting an event that is already clear is harmless.
    event.reset();
    EXPECT_FALSE(event.is_set());
    event.set();
    EXPECT_TRUE(event.is_set());
}

// A global, because a signal handler receives only the signal number; the test points it at its
// local event and clears it again after restoring the old handler.
qv::Event* signalled_event = nullptr;

void set_signalled_event(int) { signalled_event->set(); }

TEST(Event, SetFromASignalHandlerIsSeenByEveryCheck) {
    qv::Event event;
    signalled_event = &event;
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = set_signalled_event;
    // raise returns only after the handler has run, so the event is already set when the old
    // disposition is put back.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    ::raise(SIGUSR1);
    ::sigaction(SIGUSR1, &previous, nullptr);
    signalled_event = nullptr;
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.wait(0));
    // Our own pid stays alive, so only the set event can end this wait; it answers cancelled at
    // once instead of after 30 seconds.
    EXPECT_EQ(qv::wait_for_process_or_event(static_cast<std::uint32_t>(::getpid()), 30, event),
              ProcessWait::cancelled);
    event.reset();
    EXPECT_FALSE(event.wait(0));
    // After reset, the same wait with 0.05 s ends as timed_out, showing that the cancelled answer
    // came from the event.
    EXPECT_EQ(qv::wait_for_process_or_event(static_cast<std::uint32_t>(::getpid()), 0.05, event),
              ProcessWait::timed_out);
}

TEST(Event, WaitEndsWithTheTimeOrTheEvent) {
    qv::Event event;
    auto start = Clock::now();
    EXPECT_FALSE(event.wait(0.1));
    // 0.095 rather than 0.1 leaves slack for clock granularity.
    EXPECT_GE(seconds_since(start), 0.095);
    EXPECT_LT(seconds_since(start), 2.0);

    start = Clock::now();
    std::thread setter([&event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event.set();
    });
    // The 30 s limit is far above the setter's 100 ms, so a true result within 2 s shows the wait
    // woke on the event.
    EXPECT_TRUE(event.wait(30));
    setter.join();
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST(WaitForProcess, ExitOfAProcessThatIsNotOurChild) {
    const krt_test::TempDir dir;
    const std::string pid_file = dir / "pid";
    // The shell writes its own pid ($$), then exec turns it into sleep under the same pid. The
    // unwaited run detaches it, so it is not our child and waitpid can't watch it.
    qv::run_process({"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 0.3"}, false);
    std::string text;
    // Polls for up to 500 × 10 ms = 5 s until the file holds a line ending in a newline, so a
    // half-written number is never parsed.
    for (int i = 0; i < 500 && (text.empty() || text.back() != '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::filesystem::exists(pid_file))
            text = krt_test::read_text_file(pid_file);
    }
    ASSERT_FALSE(text.empty());
    const qv::Event event;
    const auto start = Clock::now();
    // stoul stops at the trailing newline; a wait of at least 0.1 s shows the call really waited
    // for the exit.
    EXPECT_EQ(qv::wait_for_process_or_event(std::stoul(text), 30, event), ProcessWait::exited);
    EXPECT_GE(seconds_since(start), 0.1);
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST(WaitForProcess, MissingProcessCountsAsExited) {
    // The child exits at once and is reaped here, so its pid no longer names any process.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const qv::Event event;
    // Each pid must answer exited within a second rather than run into the 30 s limit.
    for (const std::uint32_t pid : {static_cast<std::uint32_t>(gone), 0u, 4194304u, 0xfffffff0u}) {
        const auto start = Clock::now();
        EXPECT_EQ(qv::wait_for_process_or_event(pid, 30, event), ProcessWait::exited) << pid;
        EXPECT_LT(seconds_since(start), 1.0);
    }
}

TEST(WaitForProcess, ZombieCountsAsExitedAndBeatsTheEvent) {
    const Child child("0");
    // sleep 0 ends almost at once; Child reaps only on destruction, so the process stays a zombie.
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // it ends, unreaped
    qv::Event event;
    EXPECT_EQ(qv::wait_for_process_or_event(child.pid(), 30, event), ProcessWait::exited);
    event.set();
    // The set event does not win: the exit check comes before the event check.
    EXPECT_EQ(qv::wait_for_process_or_event(child.pid(), 30, event), ProcessWait::exited);
}

TEST(WaitForProcess, TimesOut) {
    const Child child("30");
    const qv::Event event;
    const auto start = Clock::now();
    EXPECT_EQ(qv::wait_for_process_or_event(child.pid(), 0.2, event), ProcessWait::timed_out);
    EXPECT_GE(seconds_since(start), 0.19);
    EXPECT_LT(seconds_since(start), 3.0);
    // A zero limit on a live process gives timed_out without waiting.
    EXPECT_EQ(qv::wait_for_process_or_event(child.pid(), 0, event), ProcessWait::timed_out);
}

TEST(WaitForProcess, EventCancelsTheWait) {
    const Child child("30");
    qv::Event event;
    event.set();
    EXPECT_EQ(qv::wait_for_process_or_event(child.pid(), 30, event), ProcessWait::cancelled);
    event.reset();

    const auto start = Clock::now();
    std::thread setter([&event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event.set();
    });
    // The setter thread sets the event 100 ms into this wait, which must then wake with cancelled.
    EXPECT_EQ(qv::wait_for_process_or_event(child.pid(), 30, event), ProcessWait::cancelled);
    setter.join();
    EXPECT_LT(seconds_since(start), 2.0);
}

} // namespace
