#include "platform/file_system.hpp"

#include "platform/os_error.hpp"
#include "platform/unique_handle_win32.hpp"

#include <shellapi.h>
#include <shlobj.h>

namespace qv {

namespace {

[[noreturn]] void throw_last_error(const std::string& message) {
    throw OSError(message, ::GetLastError());
}

// Unbuffered copies keep large files out of the cache; systems before Vista
// copy slowly with the flag. Decided once: every thread computes the same value.
DWORD copy_flags() {
    static const DWORD flags = LOBYTE(LOWORD(::GetVersion())) >= 6 ? COPY_FILE_NO_BUFFERING : 0;
    return flags;
}

// A drive root ("C:\") or the root of the current drive ("\") names a
// different place without its separator, so it keeps it.
bool is_root(const NativeString& path) {
    return path.size() == 1 || (path.size() == 3 && path[1] == L':');
}

// The queries ignore one trailing separator: Windows refuses "file\".
NativeString without_trailing_separator(const NativeString& path) {
    if (path.size() > 1 && is_separator(path.back()) && !is_root(path))
        return path.substr(0, path.size() - 1);
    return path;
}

DWORD attributes_of(const NativeString& path) {
    return ::GetFileAttributesW(without_trailing_separator(path).c_str());
}

// The full form of a path, with backslashes only: the shell's functions take
// nothing else. Empty when it cannot be resolved into the buffer.
NativeString full_path(const NativeString& path, DWORD& result) {
    wchar_t buffer[MAX_PATH];
    result = ::GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
    if (result == 0 || result >= MAX_PATH)
        return NativeString();
    return NativeString(buffer, result);
}

[[noreturn]] void throw_shell_failure(const NativeString& path, std::uint32_t code, const char* text) {
    throw OSError(OSError::Formatted{}, os_error_message("Can't delete " + to_utf8(path), code, text),
                  code);
}

} // namespace

void copy_file(const NativeString& source, const NativeString& target) {
    if (!::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, copy_flags()))
        throw_last_error("Can't copy " + to_utf8(source) + " to " + to_utf8(target));
}

// Whatever keeps the link from being made (another volume, a file system
// without links, an existing target), a copy does the job.
void hardlink_or_copy(const NativeString& source, const NativeString& target) {
    if (::CreateHardLinkW(target.c_str(), source.c_str(), nullptr))
        return;
    copy_file(source, target);
}

void move_file(const NativeString& source, const NativeString& target) {
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        throw_last_error("Can't move " + to_utf8(source) + " to " + to_utf8(target));
}

// MOVEFILE_WRITE_THROUGH makes each move durable before it returns: there is
// nothing left for the batch to do.
MoveBatch::~MoveBatch() = default;

void MoveBatch::move(const NativeString& source, const NativeString& target) { move_file(source, target); }

void MoveBatch::sync() noexcept {}

void replace_file(const NativeString& source, const NativeString& target) {
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING))
        throw_last_error("Can't replace " + to_utf8(target) + " with " + to_utf8(source));
}

void delete_file(const NativeString& path) {
    if (::DeleteFileW(path.c_str()))
        return;
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND)
        throw OSError("Can't delete " + to_utf8(path), code);
}

void delete_to_recycle_bin(const NativeString& path) {
    DWORD length = 0;
    NativeString from = full_path(path, length);
    if (length >= MAX_PATH)
        throw OSError("Can't delete " + to_utf8(path), win_error::buffer_overflow);
    if (length == 0)
        throw_last_error("Can't delete " + to_utf8(path));
    // The shell takes a list of names that ends with an empty one.
    from.push_back(L'\0');
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_ALLOWUNDO;
    const int result = ::SHFileOperationW(&operation);
    if (result != 0)
        throw_shell_failure(path, static_cast<std::uint32_t>(result), "SHFileOperation() failed");
    if (operation.fAnyOperationsAborted)
        throw_shell_failure(path, 0, "SHFileOperation() was aborted");
}

bool create_lock_file(const NativeString& path, bool throw_if_locked) {
    const HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                      FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    // The handle is never closed: while this process runs nobody else can
    // open the file, and the system deletes it when the process ends, for
    // whatever reason.
    if (handle != INVALID_HANDLE_VALUE)
        return true;
    const DWORD code = ::GetLastError();
    const bool held_elsewhere = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (held_elsewhere && !throw_if_locked)
        return false;
    throw OSError("Can't create lock file " + to_utf8(path), code);
}

void create_directories(const NativeString& path) {
    // The shell wants a full path; a relative one or forward slashes would fail.
    DWORD length = 0;
    NativeString full = full_path(path, length);
    if (full.empty())
        full = path;
    const int result = ::SHCreateDirectoryExW(nullptr, full.c_str(), nullptr);
    if (result == ERROR_SUCCESS)
        return;
    // "Exists" is success only for a directory: a file of that name would
    // make every later step below it fail.
    const bool exists = result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS;
    if (exists && is_directory(full))
        return;
    throw_runtime_os_error("Can't create directory " + to_utf8(path), static_cast<std::uint32_t>(result));
}

void remove_directory(const NativeString& path) {
    if (!::RemoveDirectoryW(path.c_str()))
        throw_runtime_os_error("Can't remove directory " + to_utf8(path), ::GetLastError());
}

bool path_exists(const NativeString& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const NativeString& path) {
    const DWORD attributes = attributes_of(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_regular_file(const NativeString& path) {
    const DWORD attributes = attributes_of(path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool get_size_and_time(const NativeString& path, std::uint64_t* size, std::uint64_t* time) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(without_trailing_separator(path).c_str(), GetFileExInfoStandard, &data))
        return false;
    if (size)
        *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (time)
        *time = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                data.ftLastWriteTime.dwLowDateTime;
    return true;
}

NativeString temp_directory() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, buffer);
    if (length == 0)
        throw_runtime_os_error("GetTempPath failed", ::GetLastError());
    // A longer result is the size the path would need: it did not fit.
    if (length >= MAX_PATH)
        throw_runtime_os_error("GetTempPath failed", win_error::buffer_overflow);
    return NativeString(buffer, length);
}

NativeString current_directory() {
    wchar_t buffer[1024];
    const DWORD length = ::GetCurrentDirectoryW(1024, buffer);
    if (length == 0 || length >= 1024)
        return NativeString();
    return NativeString(buffer, length);
}

} // namespace qv
