#pragma once

// Files as streams, and the file exceptions.

#include "platform/os_error.hpp"
#include "platform/path.hpp"
#include "platform/streams.hpp"

#include <cstdint>
#include <string>

namespace qv {

// Message: the path in UTF-8, ": (", the code in signed decimal, ") " and the
// system's text for the code.
class FileError : public OSError {
public:
    FileError(const NativeString& path, std::uint32_t code);
    // Uses the calling thread's last error.
    explicit FileError(const NativeString& path);
    // For codes that are not the system's (a zip library's results): the
    // text that explains the code is given.
    FileError(const NativeString& path, std::uint32_t code, const std::string& text);
};

class FileReadError : public FileError {
public:
    using FileError::FileError;
};

// Also raised by a FileWriter that cannot open its file, so that a handler
// for FileReadError catches it too.
class FileOpenError : public FileReadError {
public:
    using FileReadError::FileReadError;
};

class FileWriteError : public FileError {
public:
    using FileError::FileError;
};

// Shares reading only: a file that another handle is writing cannot be opened
// (code 32).
class FileReader final : public Reader {
public:
    explicit FileReader(const NativeString& path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    std::uint64_t read(void* buffer, std::size_t size) override;
    const NativeString& path() const { return path_; }

private:
    NativeString path_;
#ifdef _WIN32
    void* handle_;
#else
    int fd_;
#endif
};

// A writer destroyed without close() deletes its file: that is how every
// half-written download disappears.
class FileWriter final : public Writer {
public:
    enum Flags : int { none = 0, append = 1 };

    FileWriter(const NativeString& path, int flags);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Ignored once closed.
    void write(const void* data, std::size_t size) override;
    // True when it closed the file; false when it was closed already.
    bool close();

    std::uint64_t bytes_written() const { return bytes_written_; }
    const NativeString& path() const { return path_; }

private:
#ifdef _WIN32
    void* handle_;
#else
    int fd_;
    // The first bytes written, to recognise programs (ELF or "#!"), which
    // get their execute bits on close since file lists carry no mode.
    unsigned char head_[4] = {};
    std::size_t head_size_ = 0;
#endif
    NativeString path_;
    std::uint64_t bytes_written_ = 0;
    int flags_;
};

// Opens a FileReader and returns read_all of it.
std::string read_file(const NativeString& path, std::size_t limit);

} // namespace qv
