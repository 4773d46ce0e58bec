#include "platform/event.hpp"

#include "platform/file_system_posix.hpp"
#include "platform/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv {

namespace {

using posix::UniqueFd;
using Clock = std::chrono::steady_clock;

// A deadline for waits of fractional seconds, in whole milliseconds as poll
// takes them: the time-out is seconds * 1000, truncated.
class Deadline {
public:
    explicit Deadline(double seconds) {
        const double milliseconds = std::floor(std::max(seconds, 0.0) * 1000.0);
        // A time-out beyond any real wait is kept finite.
        const double limit = static_cast<double>(INT_MAX);
        end_ = Clock::now() + std::chrono::milliseconds(
                                  static_cast<long long>(std::min(milliseconds, limit)));
    }
    // What is left, for poll.
    int remaining_milliseconds() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    }

private:
    Clock::time_point end_;
};

// poll() until something is ready or the deadline passes, across signals.
// Answers poll's result; -1 with errno on failure.
int poll_until(pollfd* fds, nfds_t count, const Deadline& deadline) {
    for (;;) {
        const int ready = ::poll(fds, count, deadline.remaining_milliseconds());
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

// A descriptor that becomes readable when the process ends; invalid with
// errno set when there is none.
UniqueFd open_process(std::uint32_t process_id) {
    if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT_MAX)) {
        errno = ESRCH;
        return UniqueFd();
    }
    // pidfd_open descriptors are always close-on-exec.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0)));
}

// For kernels without process descriptors: look at the process now and then,
// and at the event meanwhile. A zombie still counts as running here.
ProcessWait poll_for_process(pid_t pid, const Deadline& deadline, const Event& event) {
    constexpr int interval_milliseconds = 50;
    for (;;) {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return ProcessWait::exited;
        const int left = deadline.remaining_milliseconds();
        if (left == 0)
            return ProcessWait::timed_out;
        pollfd entry = {event.native_handle(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, std::min(left, interval_milliseconds));
        if (ready < 0 && errno != EINTR)
            throw OSError("Wait for process", last_error_code());
        if (ready > 0) {
            if (::kill(pid, 0) != 0 && errno == ESRCH)
                return ProcessWait::exited;
            return ProcessWait::cancelled;
        }
    }
}

} // namespace

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        throw OSError("Can't create event", last_error_code());
}

Event::~Event() { ::close(fd_); }

// Only write() and a lock-free store happen, both async-signal-safe; a
// counter that cannot grow any further is set already, so a failure changes
// nothing. set() writes the descriptor before the flag and reset() clears
// the flag before the descriptor: however a signal falls between the steps
// of reset(), the flag is never clear while the descriptor is set, and the
// waits look at the flag first.
void Event::set() noexcept {
    const std::uint64_t one = 1;
    const int saved_errno = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(fd_, &one, sizeof one);
    errno = saved_errno;
    set_.store(true);
}

// One read empties the counter; it fails with EAGAIN when it is empty.
void Event::reset() noexcept {
    set_.store(false);
    std::uint64_t count;
    ssize_t n;
    do {
        n = ::read(fd_, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}

bool Event::is_set() const noexcept { return set_.load(); }

bool Event::wait(double seconds) const {
    if (set_.load())
        return true;
    if (seconds <= 0)
        return false;
    const Deadline deadline(seconds);
    pollfd entry = {fd_, POLLIN, 0};
    const int ready = poll_until(&entry, 1, deadline);
    if (ready < 0)
        throw OSError("Wait for event", last_error_code());
    return ready > 0;
}

namespace {

ProcessWait wait_for_process_or_descriptor(std::uint32_t process_id, const Deadline& deadline,
                                           const Event& event) {
    const UniqueFd process = open_process(process_id);
    if (!process.valid()) {
        if (errno == ENOSYS)
            return poll_for_process(static_cast<pid_t>(process_id), deadline, event);
        return ProcessWait::exited;
    }
    pollfd entries[2] = {{process.get(), POLLIN, 0}, {event.native_handle(), POLLIN, 0}};
    const int ready = poll_until(entries, 2, deadline);
    if (ready < 0)
        throw OSError("Wait for process", last_error_code());
    if (entries[0].revents != 0)
        return ProcessWait::exited;
    if (entries[1].revents != 0)
        return ProcessWait::cancelled;
    return ProcessWait::timed_out;
}

} // namespace

ProcessWait wait_for_process_or_event(std::uint32_t process_id, double seconds, const Event& event) {
    // A set() between the two steps of reset() leaves the flag set and the
    // descriptor empty: the event counts as set, and there is no waiting.
    const bool set_before = event.is_set();
    const Deadline deadline(set_before ? 0 : seconds);
    const ProcessWait result = wait_for_process_or_descriptor(process_id, deadline, event);
    if (result == ProcessWait::timed_out && (set_before || event.is_set()))
        return ProcessWait::cancelled;
    return result;
}

} // namespace qv
