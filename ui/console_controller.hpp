#pragma once

// The controller of headless and scripted runs: stages and progress go to
// standard error, questions are answered through standard input, and Ctrl+C
// is the Cancel button.

#include "platform/event.hpp"
#include "ui/controller.hpp"

#include <optional>
#include <string>

namespace qv::Updater {

class ConsoleController final : public Controller {
public:
    ConsoleController();
    ~ConsoleController() override;

    bool is_cancelled() override;
    void sleep(float seconds) override;
    void start_stage(const std::string& text, bool cancellable, std::uint64_t total,
                     bool show_rate) override;
    void show_progress(bool visible) override;
    void run_with_retry(const std::function<void()>& action) override;
    void show_message(const std::string& text) override;
    void show_error(const std::string& text) override;
    bool ask_retry(const std::string& text) override;
    bool ask_update(const UpdateOffer& offer) override;
    void show_self_update_result(const std::string& version, const std::string& changelog) override;
    bool ask_yes_no(const std::string& question) override;
    bool wait_for_process(std::uint32_t process_id, float seconds) override;
    void update_progress(double fraction, const std::string& text) override;
    void debug_output(const std::string& line) override;

    // The cancel request, for whoever stands in for the Cancel button.
    Event& cancel_event() { return cancel_event_; }

private:
    // Prints the prompt and reads the answer: "y" or "yes" in any case.
    bool ask(const std::string& prompt);
    void print_block(const std::string& text);
    void draw_status_line();
    void end_status_line();

    Event cancel_event_;
    bool terminal_;
    bool progress_visible_ = true;
    bool status_line_open_ = false;
    double fraction_ = 0;
    double last_text_time_ = -1;
    std::string status_text_;
};

} // namespace qv::Updater
