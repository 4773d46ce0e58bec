#include "platform/gunzip_writer.hpp"

#include <algorithm>
#include <climits>

namespace qv {

namespace {

constexpr std::size_t output_size = 65536;

// zlib's text for a code; zError indexes a fixed table and must not be asked
// about codes outside it.
std::string zlib_text(int code) {
    if (code < Z_VERSION_ERROR || code > Z_NEED_DICT)
        return "unknown error";
    const char* text = zError(code);
    return text && *text ? std::string(text) : std::string("unknown error");
}

} // namespace

GzipError::GzipError(const std::string& step, int code, const std::string& detail)
    : std::runtime_error(step + ": (" + std::to_string(code) + ") " + detail), code_(code) {}

GunzipWriter::GunzipWriter(Writer& next) : next_(next) {
    // 15 + 16: a 32 KiB window and the gzip wrapper only.
    const int result = inflateInit2(&stream_, 31);
    if (result != Z_OK)
        throw GzipError("inflateInit2", result, zlib_text(result));
}

GunzipWriter::~GunzipWriter() { inflateEnd(&stream_); }

void GunzipWriter::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    switch (mode_) {
    case Mode::gzip:
        inflate_piece(bytes, size);
        return;
    case Mode::raw:
        next_.write(bytes, size);
        return;
    case Mode::undecided:
        break;
    }

    // Nothing is passed on before two bytes have arrived.
    while (sniffed_ < sizeof sniff_ && size > 0) {
        sniff_[sniffed_++] = *bytes++;
        --size;
    }
    if (sniffed_ < sizeof sniff_)
        return;

    if (sniff_[0] == 0x1f && sniff_[1] == 0x8b) {
        mode_ = Mode::gzip;
        output_ = std::make_unique<unsigned char[]>(output_size);
        inflate_piece(sniff_, sizeof sniff_);
        inflate_piece(bytes, size);
    } else {
        mode_ = Mode::raw;
        next_.write(sniff_, sizeof sniff_);
        if (size > 0)
            next_.write(bytes, size);
    }
}

void GunzipWriter::inflate_piece(const unsigned char* data, std::size_t size) {
    while (size > 0 && !finished_) {
        // zlib counts input in 32 bits.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = piece;
        do {
            stream_.next_out = output_.get();
            stream_.avail_out = static_cast<uInt>(output_size);
            const int result = inflate(&stream_, Z_SYNC_FLUSH);
            const std::size_t produced = output_size - stream_.avail_out;
            if (produced > 0)
                next_.write(output_.get(), produced);
            if (result == Z_STREAM_END) {
                // Only the first member counts: a second one or padding
                // after it is not an error.
                finished_ = true;
                return;
            }
            if (result != Z_OK)
                throw GzipError("inflate", result, stream_.msg && *stream_.msg ? std::string(stream_.msg) : zlib_text(result));
        } while (stream_.avail_in > 0);
        data += piece;
        size -= piece;
    }
}

} // namespace qv
