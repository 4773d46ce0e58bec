#pragma once

// A controller that shows nothing, answers no to every question and keeps
// the log lines; the controllers built on it decide when to cancel.

#include "ui/controller.hpp"

#include <string>
#include <vector>

namespace krt_test {

class SilentController : public qv::Updater::Controller {
public:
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
};

} // namespace krt_test
