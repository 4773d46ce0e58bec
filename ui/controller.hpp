#pragma once

// The one object through which every part of the updater reports stages and
// progress, asks its questions and writes its log.

#include "platform/file_stream.hpp"
#include "platform/path.hpp"

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace qv::Updater {

// Derives from std::exception only, so that handlers of std::runtime_error
// never swallow a cancellation.
class UserCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Cancelled."; }
};

struct UpdateOffer {
    std::string installed_version;
    std::string new_version;
    std::string changelog_url;
};

class Controller {
public:
    Controller();
    virtual ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The cancel request of the current stage, without waiting.
    virtual bool is_cancelled() = 0;
    // Throws UserCancelled when a cancel request exists or arrives.
    virtual void sleep(float seconds) = 0;
    // Implementations call this base part first.
    virtual void start_stage(const std::string& text, bool cancellable, std::uint64_t total,
                             bool show_rate);
    virtual void show_progress(bool visible) = 0;
    virtual void show_window(bool visible);
    // Retries OSErrors with codes 32 and 5 while the user answers Retry.
    virtual void run_with_retry(const std::function<void()>& action) = 0;
    virtual void show_message(const std::string& text) = 0;
    virtual void show_error(const std::string& text) = 0;
    virtual bool ask_retry(const std::string& text) = 0;
    virtual bool ask_update(const UpdateOffer& offer) = 0;
    virtual void show_self_update_result(const std::string& version, const std::string& changelog) = 0;
    virtual bool ask_yes_no(const std::string& question) = 0;
    // True when the process has exited or cannot be opened; false on time-out.
    virtual bool wait_for_process(std::uint32_t process_id, float seconds) = 0;
    // Text, when not empty, replaces the status text at most once a second.
    virtual void update_progress(double fraction, const std::string& text) = 0;
    virtual void debug_output(const std::string& line) = 0;

    void log_debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log_info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log_plain(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log_status(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void write_log_banner();
    void open_log_file(const NativeString& path);
    void close_log_file() noexcept;
    void add_progress(std::uint64_t amount);

    // Draws the next number of the minimal-standard generator.
    std::uint32_t random();

    bool debug_enabled = false;

protected:
    const std::string& stage_text() const { return stage_text_; }
    std::uint64_t stage_total() const { return stage_total_; }
    std::uint64_t stage_done() const { return stage_done_; }
    // The rate line: "\n%.1f / %.1f MBytes  @  %.1f %s/s".
    std::string rate_text() const;
    // Folds a block that arrived at `now` (elapsed seconds) into the average.
    void update_rate(std::uint64_t amount, double now);
    double rate_time() const { return rate_time_; }
    // The behaviour every implementation's run_with_retry shares: retry
    // sharing violations and access denials while ask_retry says so.
    void run_with_retry_using_ask(const std::function<void()>& action);

private:
    void write_log_line(const char* level, const char* format, va_list arguments);

    std::uint32_t rng_;
    std::unique_ptr<FileWriter> log_file_;
    std::string pending_log_;
    std::string stage_text_;
    std::uint64_t stage_total_ = 1;
    std::uint64_t stage_done_ = 0;
    bool show_rate_ = false;
    double rate_time_ = 0;
    double rate_value_ = 0;
    double rate_decay_ = 0.2;
};

} // namespace qv::Updater
