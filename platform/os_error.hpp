#pragma once

// OSError: an operating-system failure with its Windows error code.
//
// The updater's logic tests Windows codes (2 file not found, 3 path not
// found, 5 access denied, 32 sharing violation, 39 disk full, 80/183 already
// exists...). On POSIX the errno values are mapped onto those codes so that
// the same logic holds; errno values without a Windows counterpart keep their
// number with bit 29 set, which Windows reserves for codes of applications.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv {

namespace win_error {
constexpr std::uint32_t success = 0;
constexpr std::uint32_t file_not_found = 2;
constexpr std::uint32_t path_not_found = 3;
constexpr std::uint32_t access_denied = 5;
constexpr std::uint32_t invalid_handle = 6;
constexpr std::uint32_t not_enough_memory = 8;
constexpr std::uint32_t not_same_device = 17;
constexpr std::uint32_t sharing_violation = 32;
constexpr std::uint32_t lock_violation = 33;
constexpr std::uint32_t handle_disk_full = 39;
constexpr std::uint32_t file_exists = 80;
constexpr std::uint32_t invalid_parameter = 87;
constexpr std::uint32_t disk_full = 112;
constexpr std::uint32_t buffer_overflow = 111;
constexpr std::uint32_t invalid_name = 123;
constexpr std::uint32_t dir_not_empty = 145;
constexpr std::uint32_t already_exists = 183;
constexpr std::uint32_t filename_exced_range = 206;
constexpr std::uint32_t directory = 267;
constexpr std::uint32_t errno_flag = 0x20000000;
} // namespace win_error

// message + ": (" + code in decimal + ") " + text.
std::string os_error_message(const std::string& message, long long code, const std::string& text);

// The system's text for a code, as the system gives it.
std::string system_error_text(std::uint32_t code);

// The calling thread's last error as a Windows code (errno mapped on POSIX).
std::uint32_t last_error_code();

#ifndef _WIN32
// errno value -> Windows code, and back for the system text.
std::uint32_t error_code_from_errno(int err);
int errno_from_error_code(std::uint32_t code);
#endif

class OSError : public std::runtime_error {
public:
    // The standard form: os_error_message(message, code, system_error_text(code)).
    OSError(const std::string& message, std::uint32_t code);

    // A message that is already complete (for the fixed Recycle Bin texts).
    struct Formatted {};
    OSError(Formatted, const std::string& full_message, std::uint32_t code)
        : std::runtime_error(full_message), code_(code) {}

    std::uint32_t code() const noexcept { return code_; }
    bool is_retryable() const noexcept {
        return code_ == win_error::sharing_violation || code_ == win_error::access_denied;
    }

private:
    std::uint32_t code_;
};

// A std::runtime_error whose text has the standard form but carries no code
// for callers to inspect (directory creation and removal, the temp directory).
[[noreturn]] void throw_runtime_os_error(const std::string& message, std::uint32_t code);

} // namespace qv
