#pragma once

// Decompresses a gzip member on its way through, or passes any other content
// unchanged; the first two bytes decide.

#include "platform/streams.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <zlib.h>

namespace qv {

class GzipError : public std::runtime_error {
public:
    // step + ": (" + code + ") " + detail.
    GzipError(const std::string& step, int code, const std::string& detail);
    int code() const noexcept { return code_; }

private:
    int code_;
};

class GunzipWriter final : public Writer {
public:
    explicit GunzipWriter(Writer& next);
    ~GunzipWriter() override;
    GunzipWriter(const GunzipWriter&) = delete;
    GunzipWriter& operator=(const GunzipWriter&) = delete;

    void write(const void* data, std::size_t size) override;

private:
    enum class Mode { undecided, gzip, raw };
    void inflate_piece(const unsigned char* data, std::size_t size);

    Writer& next_;
    z_stream stream_{};
    Mode mode_ = Mode::undecided;
    unsigned char sniff_[2] = {};
    unsigned char sniffed_ = 0;
    // The member has ended; whatever follows it is ignored.
    bool finished_ = false;
    // 64 KiB of inflate output, allocated once the content turns out to be gzip.
    std::unique_ptr<unsigned char[]> output_;
};

} // namespace qv
