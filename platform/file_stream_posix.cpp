#include "platform/file_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Windows share modes, emulated among this system's own processes with
// open-file-description locks: a writer holds an exclusive lock on the whole
// file, a reader a shared one. So two readers coexist, while a reader and a
// writer, or two writers, exclude each other with a sharing violation (32),
// exactly as FILE_SHARE_READ behaves on Windows.

namespace qv {

namespace {

// A single system call moves at most this much; callers see no difference.
constexpr std::size_t max_io = std::size_t{1} << 30;

int open_file(const NativeString& path, int flags) {
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void close_file(int fd) {
    // Retrying close after EINTR could close a descriptor another thread has
    // just been given; the descriptor is released either way.
    ::close(fd);
}

// Takes the lock without waiting. False on a conflict; a file system without
// lock support leaves the file unlocked rather than unusable.
bool lock_file(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // the whole file, however far it grows
    int result;
    do
        result = ::fcntl(fd, F_OFD_SETLK, &lock);
    while (result < 0 && errno == EINTR);
    return result == 0 || (errno != EAGAIN && errno != EACCES);
}

[[noreturn]] void throw_open_error(const NativeString& path, int fd, std::uint32_t code) {
    if (fd >= 0)
        close_file(fd);
    throw FileOpenError(path, code);
}

bool is_program_head(const unsigned char* head, std::size_t size) {
    if (size >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0)
        return true;
    return size >= 2 && head[0] == '#' && head[1] == '!';
}

} // namespace

// --- FileReader ------------------------------------------------------------

FileReader::FileReader(const NativeString& path) : path_(path), fd_(open_file(path, O_RDONLY)) {
    if (fd_ < 0)
        throw_open_error(path_, -1, last_error_code());
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        throw_open_error(path_, fd_, last_error_code());
    // A directory opens for reading here but never as a file on Windows.
    if (S_ISDIR(info.st_mode))
        throw_open_error(path_, fd_, win_error::access_denied);
    if (!lock_file(fd_, F_RDLCK))
        throw_open_error(path_, fd_, win_error::sharing_violation);
}

FileReader::~FileReader() { close_file(fd_); }

std::uint64_t FileReader::read(void* buffer, std::size_t size) {
    const std::size_t count = std::min(size, max_io);
    ssize_t got;
    do
        got = ::read(fd_, buffer, count);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        throw FileReadError(path_);
    return static_cast<std::uint64_t>(got);
}

// --- FileWriter ------------------------------------------------------------

FileWriter::FileWriter(const NativeString& path, int flags)
    : fd_(open_file(path, O_WRONLY | O_CREAT)), path_(path), flags_(flags) {
    if (fd_ < 0)
        throw_open_error(path_, -1, last_error_code());
    // The lock comes before any change, so a file in use is not emptied.
    if (!lock_file(fd_, F_WRLCK))
        throw_open_error(path_, fd_, win_error::sharing_violation);
    if (flags_ & append) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0)
            throw_open_error(path_, fd_, last_error_code());
        bytes_written_ = static_cast<std::uint64_t>(end);
    } else if (::ftruncate(fd_, 0) != 0) {
        throw_open_error(path_, fd_, last_error_code());
    }
}

FileWriter::~FileWriter() {
    if (fd_ < 0)
        return;
    // Unlinking while the lock is still held: no other process can have
    // opened the half-written file, nor put a new one in its place.
    ::unlink(path_.c_str());
    close_file(fd_);
}

void FileWriter::write(const void* data, std::size_t size) {
    if (fd_ < 0 || size == 0)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!(flags_ & append) && head_size_ < sizeof head_) {
        const std::size_t take = std::min(size, sizeof head_ - head_size_);
        std::memcpy(head_ + head_size_, bytes, take);
        head_size_ += take;
    }
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, std::min(size, max_io));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw FileWriteError(path_);
        }
        if (written == 0)
            throw FileWriteError(path_, win_error::handle_disk_full);
        bytes_written_ += static_cast<std::uint64_t>(written);
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

bool FileWriter::close() {
    if (fd_ < 0)
        return false;
    // File lists carry no mode, so programs are recognised by their content:
    // without execute bits an installation could start nothing.
    if (is_program_head(head_, head_size_)) {
        struct stat info {};
        if (::fstat(fd_, &info) == 0) {
            const mode_t mode = info.st_mode & 07777;
            ::fchmod(fd_, mode | ((mode & 0444) >> 2));
        }
    }
    close_file(fd_);
    fd_ = -1;
    return true;
}

} // namespace qv
