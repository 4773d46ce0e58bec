#pragma once

// A controller that asks nothing and shows nothing: the benchmarks measure
// the engine, not the user interface. The log goes to a file, as in the
// updater, so that it does not pile up in memory.

#include "ui/controller.hpp"

#include <string>

namespace krt_bench {

class QuietController final : public qv::Updater::Controller {
public:
    explicit QuietController(const std::string& log_path);
    ~QuietController() override;

    bool is_cancelled() override { return false; }
    void sleep(float) override {}
    void show_progress(bool) override {}
    void run_with_retry(const std::function<void()>& action) override { action(); }
    void show_message(const std::string&) override {}
    void show_error(const std::string& text) override;
    bool ask_retry(const std::string&) override { return false; }
    bool ask_update(const qv::Updater::UpdateOffer&) override { return false; }
    void show_self_update_result(const std::string&, const std::string&) override {}
    bool ask_yes_no(const std::string&) override { return false; }
    bool wait_for_process(std::uint32_t, float) override { return true; }
    void update_progress(double, const std::string&) override {}
    void debug_output(const std::string&) override {}
};

} // namespace krt_bench
