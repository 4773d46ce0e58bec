#pragma once

// SHA-256 of everything written, passed on unchanged to the next writer.

#include "platform/streams.hpp"

#include <cstdint>
#include <string>

namespace qv {

class Sha256Writer final : public Writer {
public:
    explicit Sha256Writer(Writer& next);

    // Hashes the bytes, then passes them on (the hash includes them even if
    // the next writer throws).
    void write(const void* data, std::size_t size) override;

    // Finishes the hash: 64 lowercase hexadecimal characters. The writer must
    // not be used afterwards.
    std::string hex_digest();

private:
    void compress_blocks(const unsigned char* data, std::size_t blocks);

    Writer& next_;
    std::uint64_t length_ = 0; // bytes compressed so far
    unsigned char buffer_[128] = {};
    std::size_t buffered_ = 0;
    std::uint32_t state_[8];
};

} // namespace qv
