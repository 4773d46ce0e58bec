#pragma once

// Compresses everything written into one gzip member for the next writer:
// the form in which objects travel when compression pays.

#include "platform/gunzip_writer.hpp"
#include "platform/streams.hpp"

#include <cstdint>
#include <memory>

#include <zlib.h>

namespace qv::Publish {

class GzipWriter final : public Writer {
public:
    explicit GzipWriter(Writer& next, int level = Z_BEST_COMPRESSION);
    ~GzipWriter() override;
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Throws GzipError when zlib fails, std::logic_error after finish.
    void write(const void* data, std::size_t size) override;
    // Ends the member; the next writer has then received all of it.
    void finish();

    // Compressed bytes handed to the next writer so far.
    std::uint64_t bytes_out() const { return bytes_out_; }

private:
    void deflate_input(int flush);

    Writer& next_;
    z_stream stream_{};
    std::unique_ptr<unsigned char[]> output_;
    std::uint64_t bytes_out_ = 0;
    bool finished_ = false;
};

} // namespace qv::Publish
