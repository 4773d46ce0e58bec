#pragma once

// Helpers shared by the POSIX file-system sources; not part of the portable
// interface.

#include "platform/path.hpp"

#include <cstdint>
#include <string>

namespace qv::posix {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// The path without one trailing separator ("/" stays as it is).
std::string without_trailing_separator(const std::string& path);

// errno -> Windows code for an operation on path: a missing file whose parent
// directory is missing too is "path not found" (3), as Windows reports it.
std::uint32_t path_error_code(int err, const std::string& path);

// Makes completed renames durable by syncing the directory (empty: the
// current one), or the one that holds path.
void sync_directory(const std::string& directory);
void sync_parent_directory(const std::string& path);

} // namespace qv::posix
