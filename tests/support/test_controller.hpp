/*
 * A test double for the updater's Controller that records what the updater does and answers its
 * questions from a script, while logging and rate arithmetic stay with the base class. Questions
 * (retry, update, yes/no) pop the next scripted answer from `answers`, so a test fills that deque
 * before the call that will ask. Messages, errors, stage names and the last progress values each
 * land in their own public field for tests to check. The `cancelled` flag makes `sleep` throw, and
 * each new stage clears it. The constructor writes the log banner and the destructor closes the
 * log file, so `lines` is never empty at first.
 */
#pragma once

// A controller for tests: keeps every log line, answers questions from a
// script, and cancels when told to. Nothing else of the system is faked.

#include "ui/controller.hpp"

#include <deque>
#include <string>
#include <vector>

namespace krt_test {

class TestController final : public qv::Updater::Controller {
public:
    // The banner is written here, so `lines.front()` is the banner; tests that compare whole line
    // lists clear `lines` first.
    TestController() { write_log_banner(); }
    // Closing here is what appends the "=== Log closed." trailer to an open log file when a test's
    // controller leaves scope.
    ~TestController() override { close_log_file(); }

    bool is_cancelled() override { return cancelled; }
    // Cancellation is only noticed at a sleep: a loop that waits through `sleep` stops with
    // UserCancelled once a test sets `cancelled`.
    void sleep(float) override {
        if (cancelled)
            throw qv::Updater::UserCancelled();
    }
    void start_stage(const std::string& text, bool cancellable, std::uint64_t total,
                     bool show_rate) override {
        // The base runs first; `cancelled` is cleared after it, so a cancel set before this call
        // never carries into the new stage.
        Controller::start_stage(text, cancellable, total, show_rate);
        cancelled = false;
        stages.push_back(text);
    }
    void show_progress(bool) override {}
    void run_with_retry(const std::function<void()>& action) override {
        // Goes through the base retry loop, which calls `ask_retry` and so uses the scripted
        // answers.
        run_with_retry_using_ask(action);
    }
    void show_message(const std::string& text) override {
        log_status("%s", text.c_str());
        messages.push_back(text);
    }
    void show_error(const std::string& text) override {
        log_error("%s", text.c_str());
        errors.push_back(text);
    }
    bool ask_retry(const std::string& text) override {
        // With no scripted answer left this is false, so an unscripted retry question cancels.
        const bool retry = next_answer();
        log_status("Got %s when asked to retry: %s", retry ? "RETRY" : "CANCEL", text.c_str());
        return retry;
    }
    bool ask_update(const qv::Updater::UpdateOffer& offer) override {
        log_status("Asking to update to %s. Changelog: %s", offer.new_version.c_str(),
                   offer.changelog_url.c_str());
        // An update offer is declined unless the test scripted a true answer for it.
        const bool yes = next_answer();
        log_status("Got %s", yes ? "YES" : "NO");
        return yes;
    }
    void show_self_update_result(const std::string& version, const std::string&) override {
        log_status("Successfully updated to %s", version.c_str());
    }
    bool ask_yes_no(const std::string& question) override {
        log_status("Asking Yes/No: %s", question.c_str());
        const bool yes = next_answer();
        log_status("Got %s when asked: %s", yes ? "YES" : "NO", question.c_str());
        return yes;
    }
    bool wait_for_process(std::uint32_t, float) override { return true; }
    void update_progress(double fraction, const std::string& text) override {
        // The fraction is always kept; the text only when non-empty, so a progress call without
        // text leaves the previous text visible to the test.
        last_fraction = fraction;
        if (!text.empty())
            last_text = text;
    }
    // Every finished log line, whatever its level, reaches the controller through this override.
    void debug_output(const std::string& line) override { lines.push_back(line); }

    // Exposed for tests of the rate arithmetic.
    using Controller::rate_text;
    using Controller::rate_time;
    using Controller::update_rate;

    // Answers are taken first in, first out; an empty deque answers false, which reads as no or
    // cancel in every asking method.
    bool next_answer() {
        if (answers.empty())
            return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // True when a finished log line contains the text.
    bool logged(const std::string& text) const {
        // A substring match, so a test can name part of a line, including its level prefix and
        // line ending.
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    bool cancelled = false;
    std::deque<bool> answers;
    std::vector<std::string> lines;
    std::vector<std::string> stages;
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    double last_fraction = 0;
    std::string last_text;
};

} // namespace krt_test
