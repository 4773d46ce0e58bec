/*
 * Computes a SHA-256 digest over everything written while forwarding each write unchanged to the
 * next writer. The constructor picks the block compression routine once, either the portable one
 * or the CPU's SHA instructions, and loads the starting state. write keeps any partial block in
 * buffer_ and compresses whole blocks directly from the caller's memory; length_ counts only the
 * bytes already compressed. hex_digest pads the buffered tail, compresses the last block or two
 * and formats state_, which changes the state for good.
 */
#include "platform/sha256_writer.hpp"

#include "platform/sha256_compress.hpp"

#include <cstring>
#include <stdexcept>

namespace qv {

namespace {

constexpr std::size_t block_size = 64;

// Starting hash state; the constructor copies it into state_, so every writer begins from the same
// values.
constexpr std::uint32_t initial_state[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Writes v as four bytes, most significant first, as the length field of the final block needs.
inline void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Runs once per writer. automatic, and any value outside the switch, falls to the check at the
// end, which prefers the SHA instructions when the CPU has them.
sha256_detail::CompressFunction choose_compress(Sha256Path path) {
    switch (path) {
    case Sha256Path::portable:
        return sha256_detail::compress_portable;
    case Sha256Path::sha_extensions:
        if (!sha256_detail::sha_extensions_available())
            throw std::invalid_argument("this CPU has no SHA extensions");
        return sha256_detail::compress_sha_extensions;
    case Sha256Path::automatic:
        break;
    }
    return sha256_detail::sha_extensions_available() ? sha256_detail::compress_sha_extensions
                                                     : sha256_detail::compress_portable;
}

} // namespace

Sha256Writer::Sha256Writer(Writer& next, Sha256Path path) : next_(next), compress_(choose_compress(path)) {
    std::memcpy(state_, initial_state, sizeof state_);
}

bool Sha256Writer::sha_extensions_available() { return sha256_detail::sha_extensions_available(); }

void Sha256Writer::write(const void* data, std::size_t size) {
    // A zero-length write leaves the hash untouched but is still forwarded.
    if (size == 0) {
        next_.write(data, size);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t left = size;
    // Example: with 10 bytes buffered and 150 written, the else branch copies 54 to complete the
    // buffer and compresses it, then compresses 1 whole block of the remaining 96, then keeps the
    // last 32 bytes buffered.
    if (buffered_ + left < block_size) {
        std::memcpy(buffer_ + buffered_, bytes, left);
        buffered_ += left;
    } else {
        if (buffered_ > 0) {
            const std::size_t fill = block_size - buffered_;
            std::memcpy(buffer_ + buffered_, bytes, fill);
            compress_(state_, buffer_, 1);
            length_ += block_size;
            bytes += fill;
            left -= fill;
        }
        // Whole blocks straight from the caller's data, without a copy.
        const std::size_t blocks = left / block_size;
        if (blocks > 0)
            compress_(state_, bytes, blocks);
        length_ += blocks * block_size;
        bytes += blocks * block_size;
        left -= blocks * block_size;
        // Fewer than 64 bytes remain here, so buffered_ stays below a block and the partial block
        // always starts at buffer_[0].
        std::memcpy(buffer_, bytes, left);
        buffered_ = left;
    }
    next_.write(data, size);
}

std::string Sha256Writer::hex_digest() {
    // The full 64-bit length in bits, as every other SHA-256 implementation
    // writes it, so that files of 512 MiB and more match the server's lists.
    const std::uint64_t bits = (length_ + buffered_) * 8;
    // The 0x80 marker and the 8 length bytes must fit after the data. With 55 bytes buffered one
    // block is enough: the marker goes at 55 and the length at 56..63. From 56 bytes on, a second
    // block is needed, which the 128-byte buffer holds.
    const std::size_t blocks = buffered_ < block_size - 8 ? 1 : 2;
    const std::size_t end = blocks * block_size;
    std::memset(buffer_ + buffered_, 0, end - buffered_);
    buffer_[buffered_] = 0x80;
    store_be32(buffer_ + end - 8, static_cast<std::uint32_t>(bits >> 32));
    store_be32(buffer_ + end - 4, static_cast<std::uint32_t>(bits));
    compress_(state_, buffer_, blocks);

    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    // Each state word becomes eight hex digits, highest nibble first, which gives 64 characters in
    // all.
    for (const std::uint32_t word : state_) {
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += digits[(word >> shift) & 0xf];
    }
    return hex;
}

} // namespace qv
