#pragma once

// A controller that cancels once a moment has passed, whatever the command
// thread is doing: the way to cancel a transfer whose server never sends
// anything, without a second thread touching the controller.

#include "ui/controller.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace krt_test {

class DeadlineController final : public qv::Updater::Controller {
public:
    explicit DeadlineController(double seconds)
        : deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds))) {}

    bool is_cancelled() override { return std::chrono::steady_clock::now() >= deadline_; }
    void sleep(float) override {
        if (is_cancelled())
            throw qv::Updater::UserCancelled();
    }
    void show_progress(bool) override {}
    void run_with_retry(const std::function<void()>& action) override { action(); }
    void show_message(const std::string&) override {}
    void show_error(const std::string&) override {}
    bool ask_retry(const std::string&) override { return false; }
    bool ask_update(const qv::Updater::UpdateOffer&) override { return false; }
    void show_self_update_result(const std::string&, const std::string&) override {}
    bool ask_yes_no(const std::string&) override { return false; }
    bool wait_for_process(std::uint32_t, float) override { return true; }
    void update_progress(double, const std::string&) override {}
    void debug_output(const std::string& line) override { lines.push_back(line); }

    std::vector<std::string> lines;

private:
    std::chrono::steady_clock::time_point deadline_;
};

} // namespace krt_test
