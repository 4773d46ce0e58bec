/*
 * Writes a zip archive through minizip: the constructor creates the file, each add call writes one
 * complete deflated member, and close writes the central directory and gives up the handle. After
 * close the handle is null, so add throws and a second close does nothing; a handle still held at
 * destruction is passed to zipClose by the Closer.
 */
#include "tools/krt_publish/zip_writer.hpp"

#include "platform/file_stream.hpp"

#include <minizip/zip.h>
#ifdef _WIN32
#include <minizip/iowin32.h>
#endif

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace qv::Publish {

namespace {

zipFile create_archive(const NativeString& path) {
#ifdef _WIN32
    zlib_filefunc64_def functions;
    fill_win32_filefunc64W(&functions);
    // On Windows the wide-character file functions let minizip open the native wide path.
    return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
#else
    return zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
#endif
}

[[noreturn]] void zip_failure(const std::string& what, const NativeString& path, int code) {
    throw std::runtime_error("Can't " + what + " in " + to_utf8(path) + ": zip error " + std::to_string(code));
}

} // namespace

void ZipWriter::Closer::operator()(void* handle) const noexcept { zipClose(handle, nullptr); }

ZipWriter::ZipWriter(const NativeString& path) : handle_(create_archive(path)), path_(path) {
    if (!handle_)
        throw FileOpenError(path);
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::add(const std::string& name, std::string_view data) {
    if (!handle_)
        throw std::logic_error("ZipWriter is closed");
    zip_fileinfo info{};
    // 1980-01-01 00:00, the earliest time a zip entry can hold.
    info.tmz_date.tm_mday = 1;
    info.tmz_date.tm_year = 1980;
    // Members above 4 GiB need the 64-bit extension.
    const int zip64 = data.size() >= 0xffffffffu ? 1 : 0;
    int result = zipOpenNewFileInZip64(handle_.get(), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, Z_BEST_COMPRESSION, zip64);
    if (result != ZIP_OK)
        zip_failure("add " + name, path_, result);
    const char* bytes = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // zipWriteInFileInZip takes an unsigned length, so larger data goes in pieces of at most
        // UINT_MAX bytes; with a 32-bit unsigned, 5 GiB is written as 4294967295 bytes and then
        // the rest.
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(left, UINT_MAX));
        result = zipWriteInFileInZip(handle_.get(), bytes, piece);
        if (result != ZIP_OK)
            zip_failure("write " + name, path_, result);
        bytes += piece;
        left -= piece;
    }
    result = zipCloseFileInZip(handle_.get());
    if (result != ZIP_OK)
        zip_failure("finish " + name, path_, result);
}

void ZipWriter::close() {
    if (!handle_)
        return;
    // Released before zipClose, so the Closer does not close the same handle again when a failure
    // throws.
    const int result = zipClose(handle_.release(), nullptr);
    if (result != ZIP_OK)
        zip_failure("finish the archive", path_, result);
}

} // namespace qv::Publish
