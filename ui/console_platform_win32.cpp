#include "ui/console_platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

namespace qv::Updater::console {

namespace {

// The handler runs on a thread of its own that the system starts; it can
// reach nothing but globals.
std::atomic<Event*> cancel_target{nullptr};

// Ctrl+C, Ctrl+Break and closing the console window cancel like the Cancel
// button; log-off and shutdown are left to the default handling.
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (Event* event = cancel_target.load())
            event->set();
        return TRUE;
    default:
        return FALSE;
    }
}

// After Ctrl+C a console read returns without a line, and the handler runs
// on its own thread a moment later: give it that moment.
constexpr double handler_delay_seconds = 0.25;

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

bool cancel_requested(HANDLE input) {
    Event* event = cancel_target.load();
    if (event == nullptr)
        return false;
    return is_console(input) ? event->wait(handler_delay_seconds) : event->is_set();
}

} // namespace

void install_cancel_handler(Event& event) {
    cancel_target = &event;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_cancel_handler() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    cancel_target = nullptr;
}

bool stderr_is_terminal() { return is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

// One byte per read, from a console or a pipe alike, so that nothing after
// the line is taken from a shared input. A console line ends in "\r\n".
std::optional<std::string> read_input_line() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    for (;;) {
        char c = 0;
        DWORD got = 0;
        if (::ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
            if (c == '\n')
                break;
            line += c;
            continue;
        }
        // End of input, a broken pipe, or a read cut short by Ctrl+C.
        if (cancel_requested(input) || line.empty())
            return std::nullopt;
        break;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void debugger_output(const std::string& line) { ::OutputDebugStringA(line.c_str()); }

} // namespace qv::Updater::console
