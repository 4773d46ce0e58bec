#pragma once

// Helpers shared by the test programs: scratch directories and small files.

#include "platform/path.hpp"

#include <filesystem>
#include <string>

namespace krt_test {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The directory as a native path string, with a trailing separator.
    qv::NativeString native() const;
    // The native path of a name inside the directory.
    qv::NativeString operator/(const std::string& name) const;

private:
    std::filesystem::path path_;
};

void write_text_file(const std::filesystem::path& path, const std::string& content);
std::string read_text_file(const std::filesystem::path& path);

qv::NativeString native(const std::filesystem::path& path);

} // namespace krt_test
