#pragma once

// The version block: how an executable without version resources carries its
// own file version. The updater's executable holds exactly one block;
// file_version finds the first valid block in any file, and a publishing tool
// may rewrite it in place.
//
// Layout, 32 bytes, no alignment required:
//   0..15   the magic (below)
//   16..23  four 16-bit groups, most significant first, each little-endian
//   24..31  the check: bytes 16..23, each with every bit inverted
// A block whose check does not match is not a block; the search goes on.
// A build with debug information may hold a second copy of the block there
// (after the program's data), so a tool that changes the version rewrites
// every valid block of the file.
//
// Only a block itself may hold the plain magic, or the search would find the
// searching program's own copy. The magic is therefore stored here with each
// byte XOR magic_key and decoded at run time by magic().

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::version_block {

constexpr std::size_t magic_size = 16;
constexpr std::size_t version_offset = 16;
constexpr std::size_t check_offset = 24;
constexpr std::size_t size = 32;

using Magic = std::array<unsigned char, magic_size>;
using Bytes = std::array<unsigned char, size>;

constexpr unsigned char magic_key = 0x5A;
constexpr Magic encoded_magic = {0x25, 0x11, 0x08, 0x0e, 0x77, 0x2c, 0x3f, 0x28,
                                 0x29, 0x33, 0x35, 0x34, 0x5a, 0xd4, 0x06, 0x89};

constexpr Magic decode(const Magic& encoded) {
    Magic plain{};
    for (std::size_t i = 0; i < magic_size; ++i)
        plain[i] = static_cast<unsigned char>(encoded[i] ^ magic_key);
    return plain;
}

// The volatile reads keep the compiler from folding the plain magic into the
// code as a constant.
inline Magic magic() {
    Magic plain{};
    const volatile unsigned char* encoded = encoded_magic.data();
    for (std::size_t i = 0; i < magic_size; ++i)
        plain[i] = static_cast<unsigned char>(encoded[i] ^ magic_key);
    return plain;
}

constexpr Bytes make(const Magic& magic, std::uint64_t version) {
    Bytes block{};
    for (std::size_t i = 0; i < magic_size; ++i)
        block[i] = magic[i];
    for (std::size_t group = 0; group < 4; ++group) {
        const auto value = static_cast<std::uint16_t>(version >> (48 - 16 * group));
        const std::size_t at = version_offset + 2 * group;
        block[at] = static_cast<unsigned char>(value & 0xff);
        block[at + 1] = static_cast<unsigned char>(value >> 8);
    }
    for (std::size_t i = 0; i < 8; ++i)
        block[check_offset + i] = static_cast<unsigned char>(~block[version_offset + i]);
    return block;
}

// Reads the version of a block whose magic has matched; false when the check
// fails.
constexpr bool read(const unsigned char* block, std::uint64_t& version) {
    for (std::size_t i = 0; i < 8; ++i)
        if (static_cast<unsigned char>(~block[version_offset + i]) != block[check_offset + i])
            return false;
    version = 0;
    for (std::size_t group = 0; group < 4; ++group) {
        const std::size_t at = version_offset + 2 * group;
        const auto value = static_cast<std::uint64_t>(block[at] | (block[at + 1] << 8));
        version |= value << (48 - 16 * group);
    }
    return true;
}

} // namespace qv::version_block
