/*
 * Windows side of Event: a manual-reset kernel event, created unsignalled, whose waits turn
 * fractional seconds into whole milliseconds through wait_milliseconds. The process wait opens the
 * process for synchronisation only and waits on its handle and the event together.
 */
#include "platform/event.hpp"

#include "platform/os_error.hpp"
#include "platform/unique_handle_win32.hpp"

namespace qv {

namespace win32 {

// NaN or non-positive seconds give 0, a check without waiting; longer waits stop at INFINITE - 1,
// so no time-out becomes endless. For example, 1.5 s gives 1500 ms, and 0.0004 s truncates to 0.
DWORD wait_milliseconds(double seconds) {
    if (!(seconds > 0))
        return 0;
    const double milliseconds = seconds * 1000.0;
    constexpr DWORD longest = INFINITE - 1;
    return milliseconds >= longest ? longest : static_cast<DWORD>(milliseconds);
}

} // namespace win32

namespace {

using win32::UniqueHandle;

} // namespace

Event::Event() : handle_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (handle_ == nullptr)
        throw OSError("Can't create event", ::GetLastError());
}

Event::~Event() { ::CloseHandle(handle_); }

void Event::set() noexcept { ::SetEvent(handle_); }

void Event::reset() noexcept { ::ResetEvent(handle_); }

// A zero time-out tests the state without blocking, and a manual-reset event stays set afterwards.
bool Event::is_set() const noexcept { return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

bool Event::wait(double seconds) const {
    switch (::WaitForSingleObject(handle_, win32::wait_milliseconds(seconds))) {
    case WAIT_OBJECT_0:
        return true;
    case WAIT_TIMEOUT:
        return false;
    default:
        throw OSError("Wait for event", ::GetLastError());
    }
}

// The process handle comes first, so that it wins when both are signalled.
ProcessWait wait_for_process_or_event(std::uint32_t process_id, double seconds, const Event& event) {
    const UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, process_id));
    // A process that cannot be opened counts as exited.
    if (!process.valid())
        return ProcessWait::exited;
    const HANDLE handles[2] = {process.get(), event.native_handle()};
    switch (::WaitForMultipleObjects(2, handles, FALSE, win32::wait_milliseconds(seconds))) {
    case WAIT_OBJECT_0:
        return ProcessWait::exited;
    case WAIT_OBJECT_0 + 1:
        return ProcessWait::cancelled;
    case WAIT_TIMEOUT:
        return ProcessWait::timed_out;
    default:
        throw OSError("Wait for process", ::GetLastError());
    }
}

} // namespace qv
