#pragma once

// A controller that cancels once a moment has passed, whatever the command
// thread is doing: the way to cancel a transfer whose server never sends
// anything, without a second thread touching the controller.

#include "support/silent_controller.hpp"

#include <chrono>

namespace krt_test {

class DeadlineController final : public SilentController {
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

private:
    std::chrono::steady_clock::time_point deadline_;
};

} // namespace krt_test
