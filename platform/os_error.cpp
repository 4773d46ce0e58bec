/*
 * Builds the standard error text, the message followed by the code in decimal in parentheses and
 * the system's text, for OSError and for the runtime errors that carry no code.
 */
#include "platform/os_error.hpp"

namespace qv {

std::string os_error_message(const std::string& message, long long code, const std::string& text) {
    return message + ": (" + std::to_string(code) + ") " + text;
}

OSError::OSError(const std::string& message, std::uint32_t code)
    : std::runtime_error(os_error_message(message, code, system_error_text(code))), code_(code) {}

void throw_runtime_os_error(const std::string& message, std::uint32_t code) {
    throw std::runtime_error(os_error_message(message, code, system_error_text(code)));
}

} // namespace qv
