#include "metadata/unzip.hpp"

#include "platform/file_stream.hpp"
#include "platform/os_error.hpp"

#include <minizip/unzip.h>
#ifdef _WIN32
#include <minizip/iowin32.h>
#endif

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace qv {

namespace {

// minizip compares names with its case-insensitive mode 2 on Windows when
// asked for 0, but case-sensitively on POSIX; the archives are made for the
// Windows behaviour, so 0 means mode 2 everywhere.
constexpr int ignore_ascii_case = 2;

unzFile open_archive(const NativeString& path) {
#ifdef _WIN32
    // The wide-character file functions take the UTF-16 path unchanged and
    // open it for reading, sharing reading, and only when it exists.
    zlib_filefunc64_def functions;
    fill_win32_filefunc64W(&functions);
    return unzOpen2_64(path.c_str(), &functions);
#else
    return unzOpen64(path.c_str());
#endif
}

} // namespace

const char* unzip_result_text(int code) {
    switch (code) {
    case UNZ_OK:
        return "OK";
    case UNZ_END_OF_LIST_OF_FILE:
        return "End of list file";
    case UNZ_PARAMERROR:
        return "Invalid parameter";
    case UNZ_BADZIPFILE:
        return "Bad ZIP file";
    case UNZ_INTERNALERROR:
        return "Internal error";
    case UNZ_CRCERROR:
        return "CRC error";
    default:
        return "unzip error";
    }
}

void UnzipFile::Closer::operator()(void* handle) const noexcept { unzClose(handle); }

UnzipFile::UnzipFile() = default;

UnzipFile::UnzipFile(const NativeString& path) { open(path); }

UnzipFile::~UnzipFile() = default;

void UnzipFile::open(const NativeString& path) {
    if (handle_)
        throw std::logic_error("UnzipFile is already openeded");
    handle_.reset(open_archive(path));
    if (!handle_)
        throw FileOpenError(path);
    path_ = path;
}

void UnzipFile::close() {
    // minizip closes a member still being read together with the archive.
    handle_.reset();
    path_.clear();
}

UnzipReader::UnzipReader(UnzipFile& archive, const std::string& member, int case_sensitivity)
    : archive_(archive), member_(member) {
    if (!archive.handle_)
        throw std::logic_error("UnzipFile should be opened prior to using UnzipReader");
    if (archive.reader_active_)
        throw std::logic_error("only one UnzipReader can use UnzipFile at a time");

    void* const handle = archive.handle_.get();
    // minizip refuses names of 256 bytes or more with a parameter error;
    // such a member is as missing as any other that is not found.
    const int sensitivity = case_sensitivity == 0 ? ignore_ascii_case : case_sensitivity;
    if (unzLocateFile(handle, member.c_str(), sensitivity) != UNZ_OK)
        throw FileOpenError(from_utf8(member), static_cast<std::uint32_t>(-1), "File not found");
    const int result = unzOpenCurrentFile(handle);
    if (result != UNZ_OK)
        throw FileOpenError(from_utf8(member), static_cast<std::uint32_t>(result),
                            unzip_result_text(result));
    archive.reader_active_ = true;
}

UnzipReader::~UnzipReader() {
    // The archive may have been closed under the reader, and its member
    // with it.
    if (archive_.handle_ && !finished_)
        unzCloseCurrentFile(archive_.handle_.get());
    archive_.reader_active_ = false;
}

std::uint64_t UnzipReader::read(void* buffer, std::size_t size) {
    if (finished_)
        return 0;
    // minizip answers with an int, so one request stays below INT_MAX.
    const auto wanted = static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
    void* const handle = archive_.handle_.get();
    const int result = unzReadCurrentFile(handle, buffer, wanted);
    if (result < 0)
        throw FileReadError(from_utf8(member_), static_cast<std::uint32_t>(result),
                            unzip_result_text(result));
    // minizip compares the checksum only when the member is closed. Closing
    // it as soon as its data is used up reports a damaged member to the
    // caller, who may well stop reading after a short answer.
    if (unzeof(handle) == 1) {
        finished_ = true;
        const int closed = unzCloseCurrentFile(handle);
        if (closed == UNZ_CRCERROR)
            throw FileReadError(from_utf8(member_), static_cast<std::uint32_t>(closed),
                                unzip_result_text(closed));
    }
    return static_cast<std::uint64_t>(result);
}

} // namespace qv
