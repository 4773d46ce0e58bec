#pragma once

// Reading members of a zip archive: the version file databases and the cache
// of the older updater generation.

#include "platform/path.hpp"
#include "platform/streams.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// One open archive. Its members are read one at a time through UnzipReader.
class UnzipFile {
public:
    UnzipFile();
    // Opens the archive at once.
    explicit UnzipFile(const NativeString& path);
    ~UnzipFile();
    UnzipFile(const UnzipFile&) = delete;
    UnzipFile& operator=(const UnzipFile&) = delete;

    // Throws std::logic_error when already open, FileOpenError with the
    // system's last error when the archive cannot be opened.
    void open(const NativeString& path);
    // Does nothing when not open.
    void close();

    bool is_open() const { return handle_ != nullptr; }
    // Empty while closed.
    const NativeString& path() const { return path_; }

private:
    friend class UnzipReader;

    struct Closer {
        void operator()(void* handle) const noexcept;
    };

    std::unique_ptr<void, Closer> handle_;
    bool reader_active_ = false;
    NativeString path_;
};

// Reads one member. The archive must outlive the reader, and only one reader
// may exist per archive at a time, because minizip keeps a single current
// member per archive.
class UnzipReader final : public Reader {
public:
    // Case sensitivity as minizip counts it, except that 0 compares names
    // without regard to ASCII case on every platform.
    //
    // Throws std::logic_error when the archive is closed or already has a
    // reader, FileOpenError with code -1 "File not found" for a missing
    // member, and FileOpenError with minizip's code when it cannot be opened.
    UnzipReader(UnzipFile& archive, const std::string& member, int case_sensitivity = 0);
    ~UnzipReader() override;
    UnzipReader(const UnzipReader&) = delete;
    UnzipReader& operator=(const UnzipReader&) = delete;

    // Throws FileReadError with minizip's code, for example -105 "CRC error"
    // with the last piece of a member whose checksum does not match.
    std::uint64_t read(void* buffer, std::size_t size) override;

    const std::string& member() const { return member_; }

private:
    UnzipFile& archive_;
    std::string member_;
    // The member's data is used up and the member closed.
    bool finished_ = false;
};

// Minizip's text for one of its result codes.
const char* unzip_result_text(int code);

} // namespace qv
