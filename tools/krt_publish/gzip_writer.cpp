/*
 * Compresses a stream of bytes with zlib's deflate into one gzip member and hands each block of
 * compressed output on to the next writer. write feeds the input to zlib in pieces, and finish
 * flushes the remainder with Z_FINISH. Both go through deflate_input, which fills a 64 KiB output
 * buffer and drains it until zlib needs no more room. finish belongs after the last write, and a
 * write after it throws. The destructor releases zlib's state whether or not finish ran.
 */
#include "tools/krt_publish/gzip_writer.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace qv::Publish {

namespace {

constexpr std::size_t output_size = 65536;
// 15 + 16: the largest window, with the gzip wrapper that the updater's
// decompression recognises by its first two bytes.
constexpr int gzip_window_bits = 31;
constexpr int memory_level = 8;

// Prefers the message zlib left in the stream; otherwise it uses zError's text for codes within
// zlib's range Z_VERSION_ERROR to Z_NEED_DICT, and a fixed text for anything else.
std::string zlib_message(const z_stream& stream, int code) {
    if (stream.msg && *stream.msg)
        return stream.msg;
    return code >= Z_VERSION_ERROR && code <= Z_NEED_DICT ? zError(code) : "unknown error";
}

} // namespace

GzipWriter::GzipWriter(Writer& next, int level) : next_(next) {
    const int result = deflateInit2(&stream_, level, Z_DEFLATED, gzip_window_bits, memory_level, Z_DEFAULT_STRATEGY);
    if (result != Z_OK)
        throw GzipError("deflateInit2", result, zlib_message(stream_, result));
    output_ = std::make_unique<unsigned char[]>(output_size);
}

GzipWriter::~GzipWriter() { deflateEnd(&stream_); }

void GzipWriter::write(const void* data, std::size_t size) {
    if (finished_)
        throw std::logic_error("GzipWriter written after finish");
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // zlib counts input in 32 bits.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        stream_.next_in = const_cast<Bytef*>(bytes);
        stream_.avail_in = piece;
        deflate_input(Z_NO_FLUSH);
        bytes += piece;
        size -= piece;
    }
}

void GzipWriter::finish() {
    if (finished_)
        return;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    deflate_input(Z_FINISH);
    finished_ = true;
}

void GzipWriter::deflate_input(int flush) {
    for (;;) {
        stream_.next_out = output_.get();
        stream_.avail_out = output_size;
        const int result = deflate(&stream_, flush);
        // Z_BUF_ERROR only means deflate could make no progress in this round, for instance
        // because the previous round already drained everything, so it is not treated as a
        // failure.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            throw GzipError("deflate", result, zlib_message(stream_, result));
        const std::size_t produced = output_size - stream_.avail_out;
        if (produced > 0) {
            next_.write(output_.get(), produced);
            bytes_out_ += produced;
        }
        // Without Z_FINISH the loop ends once all input is consumed and the output buffer was not
        // filled, so zlib held nothing back. With Z_FINISH it repeats until zlib reports the
        // stream end, which can take several full buffers.
        if (flush == Z_FINISH ? result == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out > 0)
            return;
    }
}

} // namespace qv::Publish
