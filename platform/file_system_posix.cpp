#include "platform/file_system.hpp"

#include "platform/file_system_posix.hpp"
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv {

namespace posix {

void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string without_trailing_separator(const std::string& path) {
    if (path.size() > 1 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

std::uint32_t path_error_code(int err, const std::string& path) {
    if (err == ENOENT) {
        const std::string parent = parent_path(without_trailing_separator(path));
        if (!parent.empty() && !is_directory(parent))
            return win_error::path_not_found;
    }
    return error_code_from_errno(err);
}

void sync_directory(const std::string& directory) {
    const char* const name = directory.empty() ? "." : directory.c_str();
    const UniqueFd dir(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The renames have happened; a directory that cannot be synced does not undo them.
    if (dir.valid())
        ::fsync(dir.get());
}

void sync_parent_directory(const std::string& path) {
    sync_directory(parent_path(without_trailing_separator(path)));
}

} // namespace posix

namespace {

using posix::UniqueFd;

constexpr std::size_t copy_buffer_size = 256 * 1024;

// A file time as Windows keeps it: 100 ns units since 1601-01-01 UTC.
std::uint64_t filetime_from_timespec(const timespec& time) {
    constexpr long long seconds_1601_to_1970 = 11644473600LL;
    const long long ticks = (static_cast<long long>(time.tv_sec) + seconds_1601_to_1970) * 10000000LL +
                            time.tv_nsec / 100;
    return static_cast<std::uint64_t>(ticks);
}

bool stat_path(const NativeString& path, struct stat& info) {
    return ::stat(posix::without_trailing_separator(path).c_str(), &info) == 0;
}

bool exists_no_follow(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Copies the rest of in to out; answers errno, or 0 on success.
int copy_content(int in, int out) {
    // copy_file_range lets the file system share or clone the data; where it
    // cannot, plain reads and writes take over from the current offsets.
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, copy_buffer_size, 0);
        if (copied == 0)
            return 0;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
            return errno;
        break;
    }
    std::vector<char> buffer(copy_buffer_size);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += put;
        }
    }
}

// renameat2 with RENAME_NOREPLACE: the rename fails with EEXIST when the
// target exists, atomically. Answers errno, or 0 on success.
int rename_no_replace(const std::string& source, const std::string& target) {
#ifdef SYS_renameat2
    constexpr unsigned rename_noreplace = 1;
    if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), rename_noreplace) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // The file system does not know the flag. A new link fails on an existing
    // target just as atomically; directories and file systems without links
    // fall back to a check before the rename.
    if (::link(source.c_str(), target.c_str()) == 0)
        return ::unlink(source.c_str()) == 0 ? 0 : errno;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK)
        return errno;
    if (exists_no_follow(target))
        return EEXIST;
    return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

[[noreturn]] void throw_os_error(const std::string& message, std::uint32_t code) {
    throw OSError(message, code);
}

} // namespace

void copy_file(const NativeString& source, const NativeString& target) {
    const std::string message = "Can't copy " + source + " to " + target;
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        throw_os_error(message, posix::path_error_code(errno, source));
    struct stat source_info;
    if (::fstat(in.get(), &source_info) != 0)
        throw_os_error(message, last_error_code());
    if (S_ISDIR(source_info.st_mode))
        throw_os_error(message, win_error::access_denied);

    // Truncating the source through another name of it would destroy it;
    // Windows refuses such a copy as a sharing violation.
    struct stat target_info;
    if (::stat(target.c_str(), &target_info) == 0 && target_info.st_dev == source_info.st_dev &&
        target_info.st_ino == source_info.st_ino)
        throw_os_error(message, win_error::sharing_violation);

    // Writing into the existing file (not replacing it) makes a running
    // executable answer "busy", as Windows does.
    const mode_t mode = source_info.st_mode & 07777;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out.valid())
        throw_os_error(message, posix::path_error_code(errno, target));
    if (const int err = copy_content(in.get(), out.get()))
        throw_os_error(message, error_code_from_errno(err));

    // An existing target keeps the mode it had from open(); the copy carries
    // the source's. Only its owner may change it, which is no reason to fail.
    ::fchmod(out.get(), mode);
    const timespec times[2] = {{0, UTIME_OMIT}, source_info.st_mtim};
    if (::futimens(out.get(), times) != 0)
        throw_os_error(message, last_error_code());
    // Some file systems report write errors only when the file is closed.
    if (::close(out.release()) != 0)
        throw_os_error(message, last_error_code());
}

void hardlink_or_copy(const NativeString& source, const NativeString& target) {
    if (::link(source.c_str(), target.c_str()) == 0)
        return;
    copy_file(source, target);
}

namespace {

void move_without_sync(const NativeString& source, const NativeString& target) {
    if (const int err = rename_no_replace(source, target)) {
        std::uint32_t code = error_code_from_errno(err);
        if (err == ENOENT)
            code = exists_no_follow(source) ? posix::path_error_code(err, target)
                                            : posix::path_error_code(err, source);
        throw_os_error("Can't move " + source + " to " + target, code);
    }
}

} // namespace

void move_file(const NativeString& source, const NativeString& target) {
    move_without_sync(source, target);
    posix::sync_parent_directory(target);
}

MoveBatch::~MoveBatch() { sync(); }

void MoveBatch::move(const NativeString& source, const NativeString& target) {
    move_without_sync(source, target);
    directories_.insert(parent_path(posix::without_trailing_separator(target)));
}

void MoveBatch::sync() noexcept {
    for (const NativeString& directory : directories_)
        posix::sync_directory(directory);
    directories_.clear();
}

void replace_file(const NativeString& source, const NativeString& target) {
    // The content must be on disk before the name points at it, or a crash
    // could leave an empty file where the old one stood.
    {
        const UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.valid())
            ::fsync(file.get());
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
        const int err = errno;
        std::uint32_t code = error_code_from_errno(err);
        if (err == ENOENT)
            code = exists_no_follow(source) ? posix::path_error_code(err, target)
                                            : posix::path_error_code(err, source);
        throw_os_error("Can't replace " + target + " with " + source, code);
    }
    posix::sync_parent_directory(target);
}

void delete_file(const NativeString& path) {
    if (::unlink(path.c_str()) == 0)
        return;
    const std::uint32_t code = posix::path_error_code(errno, path);
    if (code == win_error::file_not_found)
        return;
    throw_os_error("Can't delete " + path, code);
}

void create_directories(const NativeString& path) {
    const std::string message = "Can't create directory " + path;
    const std::string target = posix::without_trailing_separator(path);
    if (::mkdir(target.c_str(), 0777) == 0)
        return;
    int err = errno;
    if (err == ENOENT) {
        const std::string parent = parent_path(target);
        if (!parent.empty() && parent != target) {
            create_directories(parent);
            if (::mkdir(target.c_str(), 0777) == 0)
                return;
            err = errno;
        }
    }
    // Another process may have made it meanwhile; that is as good.
    if (err == EEXIST && is_directory(target))
        return;
    throw_runtime_os_error(message, posix::path_error_code(err, target));
}

void remove_directory(const NativeString& path) {
    if (::rmdir(path.c_str()) == 0)
        return;
    const int err = errno;
    // Some systems say EEXIST for a directory that still holds entries.
    const std::uint32_t code =
        err == EEXIST ? win_error::dir_not_empty : posix::path_error_code(err, path);
    throw_runtime_os_error("Can't remove directory " + path, code);
}

bool path_exists(const NativeString& path) {
    struct stat info;
    return stat_path(path, info);
}

bool is_directory(const NativeString& path) {
    struct stat info;
    return stat_path(path, info) && S_ISDIR(info.st_mode);
}

bool is_regular_file(const NativeString& path) {
    struct stat info;
    if (!stat_path(path, info))
        return false;
    // Like the device attribute on Windows: devices, pipes and sockets are not files.
    return !S_ISDIR(info.st_mode) && !S_ISCHR(info.st_mode) && !S_ISBLK(info.st_mode) &&
           !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode);
}

bool get_size_and_time(const NativeString& path, std::uint64_t* size, std::uint64_t* time) {
    struct stat info;
    if (!stat_path(path, info))
        return false;
    // Windows gives directories no size.
    if (size)
        *size = S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
    if (time)
        *time = filetime_from_timespec(info.st_mtim);
    return true;
}

NativeString temp_directory() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp/";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

NativeString current_directory() {
    std::vector<char> buffer(1024);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return NativeString(buffer.data());
        if (errno != ERANGE || buffer.size() >= 65536)
            return NativeString();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace qv
