#include "platform/file_stream.hpp"

#include "platform/unique_handle_win32.hpp"

#include <algorithm>

// Readers and writers share reading only: a file that another handle writes
// cannot be read (code 32), and a file being read cannot be opened for writing.

namespace qv {

namespace {

using win32::UniqueHandle;

// One ReadFile or WriteFile moves a 32-bit count; larger requests are split.
constexpr std::size_t max_io = std::size_t{1} << 30;

UniqueHandle open_file(const NativeString& path, DWORD access, DWORD creation) {
    UniqueHandle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, creation,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        throw FileOpenError(path);
    return file;
}

// Positions a new writer: at the end in append mode (answering the file's
// size), else on an emptied file. Answers the bytes already in the file.
std::uint64_t prepare_for_writing(const NativeString& path, HANDLE file, bool append) {
    if (append) {
        LARGE_INTEGER end{};
        if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END))
            throw FileOpenError(path);
        return static_cast<std::uint64_t>(end.QuadPart);
    }
    if (!::SetEndOfFile(file))
        throw FileOpenError(path);
    return 0;
}

} // namespace

// --- FileReader ------------------------------------------------------------

FileReader::FileReader(const NativeString& path)
    : path_(path), handle_(open_file(path, GENERIC_READ, OPEN_EXISTING).release()) {}

FileReader::~FileReader() { ::CloseHandle(handle_); }

std::uint64_t FileReader::read(void* buffer, std::size_t size) {
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer, static_cast<DWORD>(std::min(size, max_io)), &got, nullptr))
        throw FileReadError(path_);
    return got;
}

// --- FileWriter ------------------------------------------------------------

FileWriter::FileWriter(const NativeString& path, int flags)
    : handle_(INVALID_HANDLE_VALUE), path_(path), flags_(flags) {
    UniqueHandle file = open_file(path, GENERIC_WRITE, (flags & append) ? OPEN_ALWAYS : CREATE_ALWAYS);
    bytes_written_ = prepare_for_writing(path_, file.get(), (flags & append) != 0);
    handle_ = file.release();
}

// The handle goes first: Windows refuses to delete a file that is open
// without delete sharing.
FileWriter::~FileWriter() {
    if (handle_ == INVALID_HANDLE_VALUE)
        return;
    ::CloseHandle(handle_);
    ::DeleteFileW(path_.c_str());
}

void FileWriter::write(const void* data, std::size_t size) {
    if (handle_ == INVALID_HANDLE_VALUE)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const auto asked = static_cast<DWORD>(std::min(size, max_io));
        DWORD written = 0;
        if (!::WriteFile(handle_, bytes, asked, &written, nullptr))
            throw FileWriteError(path_);
        bytes_written_ += written;
        // A write that takes less than asked means the disk is full; code 39
        // makes the message say so.
        if (written != asked)
            throw FileWriteError(path_, win_error::handle_disk_full);
        bytes += written;
        size -= written;
    }
}

bool FileWriter::close() {
    if (handle_ == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return true;
}

} // namespace qv
