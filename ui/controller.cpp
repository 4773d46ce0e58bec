/*
 * Serves as the base every controller shares: it formats log lines and sends each to debug_output
 * and to the log file, tracks the current stage's progress with a smoothed transfer rate, and
 * retries failing OS actions. Lines logged before open_log_file are held in memory and written
 * into the file after its header. start_stage resets the counters and the rate clock that
 * add_progress and update_rate read.
 */
#include "ui/controller.hpp"

#include "platform/system.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace qv::Updater {

namespace {

// The seed and every draw stay between 1 and rng_modulus − 1, because this modulus is prime.
constexpr std::uint32_t rng_modulus = 2147483647;
constexpr std::size_t message_limit = 1024;

std::uint32_t seed_from_counter() {
    const auto low = static_cast<std::uint32_t>(performance_counter());
    // A zero seed would make every draw zero, so it is replaced by 1.
    const std::uint32_t seed = low % rng_modulus;
    return seed == 0 ? 1 : seed;
}

} // namespace

Controller::Controller() : rng_(seed_from_counter()) {}

Controller::~Controller() = default;

std::uint32_t Controller::random() {
    // The multiplication is done in 64 bits because the product can exceed 32 bits. From a state
    // of 1 the draws are 16807, then 282475249.
    rng_ = static_cast<std::uint32_t>(std::uint64_t{rng_} * 16807 % rng_modulus);
    return rng_;
}

void Controller::write_log_line(const char* level, const char* format, va_list arguments) {
    char message[message_limit];
    // Longer output is cut to 1023 characters plus the terminator, and a formatting error leaves
    // an empty message.
    const int length = std::vsnprintf(message, sizeof message, format, arguments);
    if (length < 0)
        message[0] = '\0';

    std::string line;
    if (level) {
        line = level;
        line += ": ";
    }
    line += message;
    // A line that already ends in a newline is kept as it is; any other line, even an empty one,
    // gets "\r\n". So level "INFO " with text "done" gives "INFO : done\r\n".
    if (line.empty() || line.back() != '\n')
        line += "\r\n";

    debug_output(line);
    // Until a log file is open, lines collect in pending_log_, so nothing logged at start-up is
    // lost.
    if (log_file_)
        log_file_->write(line.data(), line.size());
    else
        pending_log_ += line;
}

// va_end also runs on the exception path, before the exception is rethrown.
#define QV_LOG_FUNCTION(name, level)                                                               \
    void Controller::name(const char* format, ...) {                                               \
        va_list arguments;                                                                         \
        va_start(arguments, format);                                                               \
        try {                                                                                      \
            write_log_line(level, format, arguments);                                              \
        } catch (...) {                                                                            \
            va_end(arguments);                                                                     \
            throw;                                                                                 \
        }                                                                                          \
        va_end(arguments);                                                                         \
    }

QV_LOG_FUNCTION(log_error, "ERROR")
QV_LOG_FUNCTION(log_info, "INFO ")
QV_LOG_FUNCTION(log_plain, nullptr)
QV_LOG_FUNCTION(log_status, "STATUS")

#undef QV_LOG_FUNCTION

// DEBUG lines cost nothing while debugging is off: not even formatted.
void Controller::log_debug(const char* format, ...) {
    if (!debug_enabled)
        return;
    va_list arguments;
    va_start(arguments, format);
    try {
        write_log_line("DEBUG", format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

void Controller::write_log_banner() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    // gmtime counts years from 1900 and months from 0.
    log_plain("=== Log opened UTC %04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
              utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void Controller::open_log_file(const NativeString& path) {
    if (log_file_) {
        log_file_->close();
        log_file_.reset();
    }
    // Append mode keeps earlier runs. The path header is logged only when the writer reports no
    // bytes written, and it goes in ahead of the buffered lines.
    log_file_ = std::make_unique<FileWriter>(path, FileWriter::append);
    if (log_file_->bytes_written() == 0)
        log_plain("--- Log file: %s\r\n", to_utf8(path).c_str());
    if (!pending_log_.empty()) {
        log_file_->write(pending_log_.data(), pending_log_.size());
        pending_log_.clear();
    }
}

void Controller::close_log_file() noexcept {
    try {
        if (log_file_) {
            log_plain("=== Log closed.\r\n\r\n");
            log_file_->close();
        }
    } catch (...) {
        // Closing the log must never fail the process.
    }
    // The reset runs even after a failed close, so a failed writer is never kept.
    log_file_.reset();
}

void Controller::start_stage(const std::string& text, bool /*cancellable*/, std::uint64_t total,
                             bool show_rate) {
    stage_text_ = text;
    show_rate_ = show_rate;
    // A zero total is stored as 1, so the division in add_progress stays defined.
    stage_total_ = total == 0 ? 1 : total;
    rate_time_ = elapsed_seconds();
    rate_value_ = 0;
    stage_done_ = 0;
    log_status("%s", text.c_str());
}

void Controller::show_window(bool /*visible*/) {}

void Controller::add_progress(std::uint64_t amount) {
    // A zero amount still counts but redraws nothing. With 250 of 1000 done, the fraction is 0.25.
    stage_done_ += amount;
    if (amount == 0)
        return;
    const double fraction = static_cast<double>(stage_done_) / static_cast<double>(stage_total_);
    if (show_rate_) {
        update_rate(amount, elapsed_seconds());
        update_progress(fraction, stage_text_ + rate_text());
    } else {
        update_progress(fraction, std::string());
    }
}

void Controller::update_rate(std::uint64_t amount, double now) {
    const double dt = now - rate_time_;
    // A zero or negative interval changes neither the rate nor its clock.
    if (dt <= 0)
        return;
    const double instant = static_cast<double>(amount) / dt;
    // This is an exponential average weighted by elapsed time. With rate_decay_ 0.2, an old rate
    // of 1000 and 2000 bytes per second over one second, the result is 2000 + (1000 − 2000) ×
    // e^−0.2 ≈ 1181.
    rate_value_ = instant + (rate_value_ - instant) * std::exp(-rate_decay_ * dt);
    rate_time_ = now;
}

std::string Controller::rate_text() const {
    const double rate = rate_value_;
    // Sizes always show in MBytes, but the rate switches from KB to MB at 500000 bytes per second,
    // so 1500000 reads "1.5 MB/s".
    const bool megabytes = rate >= 500000;
    const double divisor = megabytes ? 1000000.0 : 1000.0;
    char text[128];
    std::snprintf(text, sizeof text, "\n%.1f / %.1f MBytes  @  %.1f %s/s",
                  static_cast<double>(stage_done_) / 1000000, static_cast<double>(stage_total_) / 1000000,
                  rate / divisor, megabytes ? "MB" : "KB");
    return text;
}

void Controller::run_with_retry_using_ask(const std::function<void()>& action) {
    for (;;) {
        try {
            action();
            return;
        } catch (const OSError& error) {
            // A non-retryable error, or a No from ask_retry, is logged and rethrown; exceptions
            // other than OSError pass through unlogged.
            if (error.is_retryable() && ask_retry(error.what()))
                continue;
            log_error("%s", error.what());
            throw;
        }
    }
}

} // namespace qv::Updater
