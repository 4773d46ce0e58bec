#pragma once

// Real zip archives for the tests, made by the zip command and by Python's
// zipfile module from members given in memory.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace krt_test {

using Members = std::vector<std::pair<std::string, std::string>>;

enum class ZipMaker {
    zip_tool,        // the zip command, deflated, with directory entries
    python_deflated, // Python's zipfile, deflated, members only
    python_stored,   // Python's zipfile, stored without compression
};

void make_zip(ZipMaker maker, const std::filesystem::path& archive, const Members& members);

// Runs a shell command; throws std::runtime_error when it fails.
void run_shell(const std::string& command);
std::string shell_quote(const std::string& text);

// Offset of a member's data in an archive, read from its local header.
std::size_t member_data_offset(const std::string& archive_bytes, const std::string& member);

} // namespace krt_test
