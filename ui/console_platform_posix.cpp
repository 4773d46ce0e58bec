#include "ui/console_platform.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace qv::Updater::console {

namespace {

// A signal handler can reach nothing but globals.
Event* cancel_target = nullptr;
struct sigaction previous_int {};
struct sigaction previous_term {};

extern "C" void on_cancel_signal(int) {
    if (cancel_target)
        cancel_target->set();
}

} // namespace

void install_cancel_handler(Event& event) {
    cancel_target = &event;
    struct sigaction action {};
    action.sa_handler = on_cancel_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read of an answer returns so that the
    // cancellation is noticed at once.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);
}

void remove_cancel_handler() {
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    cancel_target = nullptr;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::optional<std::string> read_input_line() {
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            if (c == '\n')
                return line;
            line += c;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (cancel_target && cancel_target->is_set())
                return std::nullopt;
            continue;
        }
        // End of input (or an unreadable one): a partial last line still counts.
        if (line.empty())
            return std::nullopt;
        return line;
    }
}

void debugger_output(const std::string&) {
    // No debugger channel here: the log file holds every line.
}

} // namespace qv::Updater::console
