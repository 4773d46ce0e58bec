#include "platform/file_stream.hpp"

namespace qv {

namespace {

std::string file_error_message(const NativeString& path, std::uint32_t code) {
    // The code is printed signed, so a value with the top bit set reads as a
    // negative number, as it does in the system's own messages.
    return os_error_message(to_utf8(path), static_cast<std::int32_t>(code), system_error_text(code));
}

} // namespace

FileError::FileError(const NativeString& path, std::uint32_t code)
    : OSError(OSError::Formatted{}, file_error_message(path, code), code) {}

FileError::FileError(const NativeString& path) : FileError(path, last_error_code()) {}

FileError::FileError(const NativeString& path, std::uint32_t code, const std::string& text)
    : OSError(OSError::Formatted{},
              os_error_message(to_utf8(path), static_cast<std::int32_t>(code), text), code) {}

std::string read_file(const NativeString& path, std::size_t limit) {
    FileReader reader(path);
    return read_all(reader, limit);
}

} // namespace qv
