#include "platform/os_error.hpp"

#include "platform/path.hpp"
#include "platform/unique_handle_win32.hpp"

namespace qv {

namespace {

constexpr const char* unknown_error = "? Error";

} // namespace

// The text keeps the line end the system puts at its end: messages are shown
// and logged exactly as Windows words them.
std::string system_error_text(std::uint32_t code) {
    wchar_t buffer[1024] = L"? Error";
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buffer,
                                          static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0)
        return unknown_error;
    try {
        return to_utf8(NativeString(buffer, length));
    } catch (const std::range_error&) {
        return unknown_error;
    }
}

std::uint32_t last_error_code() { return ::GetLastError(); }

} // namespace qv
