#pragma once

// File-system operations over whole paths. Each either succeeds or throws
// OSError (or std::runtime_error where noted); the queries answer false.

#include "platform/path.hpp"

#include <cstdint>
#include <set>

namespace qv {

// Overwrites an existing target and keeps the last-write time and mode bits.
void copy_file(const NativeString& source, const NativeString& target);
// A hard link when the file system allows one, otherwise a copy.
void hardlink_or_copy(const NativeString& source, const NativeString& target);
// Fails with code 183 when the target exists, and across volumes.
void move_file(const NativeString& source, const NativeString& target);
// Moves as move_file does, with the directories made durable once per batch
// instead of once per file. They are synced by sync() and at the latest when
// the batch ends: declare it after the transaction that records the moves,
// so that the files are durably in place before the records are.
class MoveBatch {
public:
    MoveBatch() = default;
    ~MoveBatch();
    MoveBatch(const MoveBatch&) = delete;
    MoveBatch& operator=(const MoveBatch&) = delete;

    void move(const NativeString& source, const NativeString& target);
    void sync() noexcept;

private:
    std::set<NativeString> directories_; // of the targets not yet synced
};
// Renames over the target, durably.
void replace_file(const NativeString& source, const NativeString& target);
// A missing file is success.
void delete_file(const NativeString& path);
// Files and whole directory trees alike, so that the user can restore them.
void delete_to_recycle_bin(const NativeString& path);
// Held until the process ends; false when another process holds it (unless
// throw_if_locked, which throws instead).
bool create_lock_file(const NativeString& path, bool throw_if_locked);
// Creates every missing level; an existing directory is fine.
// Throws std::runtime_error "Can't create directory " + path.
void create_directories(const NativeString& path);
// The directory must be empty. Throws std::runtime_error "Can't remove directory " + path.
void remove_directory(const NativeString& path);

// Queries ignore one trailing separator.
bool path_exists(const NativeString& path);
bool is_directory(const NativeString& path);
bool is_regular_file(const NativeString& path);
// Either output may be null. Time is a FILETIME value (100 ns since 1601 UTC).
bool get_size_and_time(const NativeString& path, std::uint64_t* size, std::uint64_t* time);

// With a trailing separator. Throws std::runtime_error "GetTempPath failed".
NativeString temp_directory();
// Empty when it cannot be read.
NativeString current_directory();

} // namespace qv
