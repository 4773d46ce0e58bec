#pragma once

// Identity of the running program and system, times and version numbers.

#include "platform/path.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Four 16-bit groups, most significant first; compared as plain integers.
using PackedVersion = std::uint64_t;

// Throws std::invalid_argument text + " is not a valid version number".
PackedVersion parse_version(const std::string& text);
std::string format_version(PackedVersion version);

// 0 when the path is empty or carries no version.
PackedVersion file_version(const NativeString& path);
PackedVersion own_file_version();

NativeString module_file_name();
std::uint32_t current_process_id();
const char* arch_name();
PackedVersion os_version_number();
std::string os_description();
std::string locale_name();

// The current UTC time as a FILETIME value (100 ns units since 1601-01-01).
std::uint64_t system_time_filetime();
std::uint64_t performance_counter();
// Seconds since the first call in the process.
double elapsed_seconds();

// The process's whole command line as UTF-8 (for the log) and split into
// arguments by the system's rules; the first element is the program.
std::string command_line_text();
std::vector<NativeString> command_line_arguments();

} // namespace qv
