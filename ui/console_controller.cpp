/*
 * Runs the updater from a console. Stage text and a progress bar go to standard error, and answers
 * are read as lines from standard input. A cancel event, set through the console cancel handler,
 * interrupts sleeps, process waits and prompts with UserCancelled. On a terminal the status line
 * is redrawn in place and stays open until something else must print; end_status_line first closes
 * it with a newline. Without a terminal, each accepted status text is printed on its own line. The
 * constructor installs the cancel handler, and the destructor closes the line and the log file and
 * then removes the handler.
 */
#include "ui/console_controller.hpp"

#include "platform/system.hpp"
#include "ui/console_platform.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace qv::Updater {

namespace {

// Trims trailing whitespace of any kind and leading spaces and tabs, then compares without case. "
// YES\r" counts as yes, while "yep" or an empty line counts as no.
bool is_yes(std::string answer) {
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
        answer.pop_back();
    const auto first = answer.find_first_not_of(" \t");
    answer.erase(0, first == std::string::npos ? answer.size() : first);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes";
}

// The status text may carry the rate on a second row; one terminal line
// shows both.
std::string one_line(const std::string& text) {
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    return line;
}

// Characters between the brackets of the bar: at fraction 0.5, 15 are '#' and 15 are '-'.
constexpr int bar_width = 30;

} // namespace

ConsoleController::ConsoleController() : terminal_(console::stderr_is_terminal()) {
    console::install_cancel_handler(cancel_event_);
    write_log_banner();
}

ConsoleController::~ConsoleController() {
    end_status_line();
    close_log_file();
    console::remove_cancel_handler();
}

bool ConsoleController::is_cancelled() { return cancel_event_.is_set(); }

void ConsoleController::sleep(float seconds) {
    // Rounded up to whole milliseconds, so a tiny positive wait never becomes zero: 0.0004 s waits
    // 1 ms. When the wait reports the event set, the sleep ends early with UserCancelled.
    const float milliseconds = std::ceil(seconds * 1000.0f);
    if (cancel_event_.wait(milliseconds / 1000.0))
        throw UserCancelled();
}

void ConsoleController::start_stage(const std::string& text, bool cancellable, std::uint64_t total,
                                    bool show_rate) {
    Controller::start_stage(text, cancellable, total, show_rate);
    // Each stage starts uncancelled, so a Ctrl+C from an earlier stage does not carry over.
    // Resetting last_text_time_ to -1 lets the new stage's text past the one-second throttle at
    // once.
    cancel_event_.reset();
    last_text_time_ = -1;
    end_status_line();
    update_progress(0, text);
}

void ConsoleController::show_progress(bool visible) {
    progress_visible_ = visible;
    if (terminal_ && status_line_open_)
        draw_status_line();
}

void ConsoleController::run_with_retry(const std::function<void()>& action) {
    run_with_retry_using_ask(action);
}

void ConsoleController::show_message(const std::string& text) {
    log_status("%s", text.c_str());
    print_block(text);
}

void ConsoleController::show_error(const std::string& text) {
    log_error("%s", text.c_str());
    print_block(text);
}

bool ConsoleController::ask_retry(const std::string& text) {
    const bool retry = ask(text + "\nRetry? [y/N] ");
    log_status("Got %s when asked to retry: %s", retry ? "RETRY" : "CANCEL", text.c_str());
    return retry;
}

bool ConsoleController::ask_update(const UpdateOffer& offer) {
    log_status("Asking to update to %s. Changelog: %s", offer.new_version.c_str(),
               offer.changelog_url.c_str());
    std::string prompt = "Do you want to update to " + offer.new_version +
                         " ?\n\nCurrently installed version is " + offer.installed_version + "\n";
    // An empty changelog URL gets a sentence of its own instead of an empty "Changelog:" line.
    prompt += offer.changelog_url.empty() ? "Changelog is not available\n"
                                          : "Changelog: " + offer.changelog_url + "\n";
    const bool update = ask(prompt + "Update now? [y/N] ");
    log_status("Got %s", update ? "YES" : "NO");
    return update;
}

void ConsoleController::show_self_update_result(const std::string& version,
                                                const std::string& changelog) {
    log_status("Successfully updated to %s", version.c_str());
    print_block("Welcome to KRT Updater " + version + "\n\n" + changelog);
}

bool ConsoleController::ask_yes_no(const std::string& question) {
    log_status("Asking Yes/No: %s", question.c_str());
    const bool yes = ask(question + " [y/N] ");
    log_status("Got %s when asked: %s", yes ? "YES" : "NO", question.c_str());
    return yes;
}

bool ConsoleController::wait_for_process(std::uint32_t process_id, float seconds) {
    // An exit answers true and a timeout answers false, leaving the caller to decide; a cancel
    // throws.
    switch (wait_for_process_or_event(process_id, seconds, cancel_event_)) {
    case ProcessWait::exited:
        return true;
    case ProcessWait::cancelled:
        throw UserCancelled();
    case ProcessWait::timed_out:
        break;
    }
    return false;
}

void ConsoleController::update_progress(double fraction, const std::string& text) {
    fraction_ = fraction;
    bool text_changed = false;
    if (!text.empty()) {
        const double now = elapsed_seconds();
        // Text changes are limited to one per second; a text that comes too soon is dropped, but
        // the fraction is still stored and drawn. Texts at 0.0 s, 0.5 s and 1.2 s show the first
        // and the third.
        if (last_text_time_ < 0 || now - last_text_time_ > 1.0) {
            status_text_ = text;
            last_text_time_ = now;
            text_changed = true;
        }
    }
    // Without a terminal no bar is printed and only accepted texts appear, one per line, so
    // redirected output stays readable.
    if (terminal_)
        draw_status_line();
    else if (text_changed)
        std::fprintf(stderr, "%s\n", one_line(status_text_).c_str());
}

void ConsoleController::debug_output(const std::string& line) { console::debugger_output(line); }

bool ConsoleController::ask(const std::string& prompt) {
    end_status_line();
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    const auto answer = console::read_input_line();
    // No line means end of input or a cancel: a set cancel event throws, and a plain end of input
    // answers no.
    if (!answer) {
        std::fprintf(stderr, "\n");
        if (cancel_event_.is_set())
            throw UserCancelled();
        return false;
    }
    return is_yes(*answer);
}

void ConsoleController::print_block(const std::string& text) {
    end_status_line();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void ConsoleController::draw_status_line() {
    // "\r" returns to the start of the line and ESC[K erases the rest, so a shorter text leaves
    // nothing of a longer one behind.
    std::string line = "\r\x1b[K";
    if (progress_visible_) {
        const double shown = std::clamp(fraction_, 0.0, 1.0);
        // Truncates toward zero, so the bar is full only at fraction 1: 0.99 fills 29 of 30.
        const int filled = static_cast<int>(shown * bar_width);
        line += "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "] ";
    }
    line += one_line(status_text_);
    std::fprintf(stderr, "%s", line.c_str());
    std::fflush(stderr);
    status_line_open_ = true;
}

void ConsoleController::end_status_line() {
    // Only an open status line needs the newline, so repeated calls print nothing extra.
    if (status_line_open_) {
        std::fprintf(stderr, "\n");
        status_line_open_ = false;
    }
}

} // namespace qv::Updater
