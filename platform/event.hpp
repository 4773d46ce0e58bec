#pragma once

// A manual-reset event that a signal handler or another thread may set, and
// waits that wake on it: the cancel request of the controller.

#include <atomic>
#include <cstdint>

namespace qv {

class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // set() is async-signal-safe on POSIX.
    void set() noexcept;
    void reset() noexcept;
    bool is_set() const noexcept;
    // True when the event is set within the time.
    bool wait(double seconds) const;

#ifdef _WIN32
    void* native_handle() const { return handle_; }
#else
    int native_handle() const { return fd_; }
#endif

private:
#ifdef _WIN32
    void* handle_;
#else
    int fd_; // an eventfd: readable while set, for the waits
    // The same state for the checks that do not wait: loops that look at
    // every file ask without a system call. Lock-free, so set() may store it
    // from a signal handler.
    std::atomic<bool> set_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
#endif
};

enum class ProcessWait { exited, cancelled, timed_out };

// Waits for any process (not only children) to exit, or for the event. A
// process that cannot be opened counts as exited; when both are signalled the
// process wins. Throws OSError "Wait for process" when the wait itself fails.
ProcessWait wait_for_process_or_event(std::uint32_t process_id, double seconds, const Event& event);

} // namespace qv
