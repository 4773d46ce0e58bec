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

// A file error about a zip member. FileError builds its text from the
// system's message for the code, but these codes are minizip's own, so the
// text is minizip's instead.
template <class Base>
class MemberError final : public Base {
public:
    MemberError(const std::string& member, int code, const char* text)
        : Base(from_utf8(member), static_cast<std::uint32_t>(code)),
          message_(os_error_message(member, code, text)) {}

    const char* what() const noexcept override { return message_.what(); }

private:
    // A runtime_error shares its text when copied, as an exception must.
    std::runtime_error message_;
};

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
        throw MemberError<FileOpenError>(member, -1, "File not found");
    const int result = unzOpenCurrentFile(handle);
    if (result != UNZ_OK)
        throw MemberError<FileOpenError>(member, result, unzip_result_text(result));
    archive.reader_active_ = true;
}

UnzipReader::~UnzipReader() {
    // The archive may have been closed under the reader, and its member
    // with it.
    if (archive_.handle_)
        unzCloseCurrentFile(archive_.handle_.get());
    archive_.reader_active_ = false;
}

std::uint64_t UnzipReader::read(void* buffer, std::size_t size) {
    // minizip answers with an int, so one request stays below INT_MAX.
    const auto wanted = static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
    const int result = unzReadCurrentFile(archive_.handle_.get(), buffer, wanted);
    if (result < 0)
        throw MemberError<FileReadError>(member_, result, unzip_result_text(result));
    return static_cast<std::uint64_t>(result);
}

} // namespace qv
