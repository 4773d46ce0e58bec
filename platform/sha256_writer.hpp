#pragma once

// SHA-256 of everything written, passed on unchanged to the next writer.

#include "platform/streams.hpp"

#include <cstdint>
#include <string>

namespace qv {

// How the blocks are hashed. automatic takes the CPU's SHA instructions when
// it has them; the others exist so that tests can run each path.
enum class Sha256Path { automatic, portable, sha_extensions };

class Sha256Writer final : public Writer {
public:
    // sha_extensions throws std::invalid_argument on a CPU without them.
    explicit Sha256Writer(Writer& next, Sha256Path path = Sha256Path::automatic);

    // Whether Sha256Path::sha_extensions runs on this CPU.
    static bool sha_extensions_available();

    // Hashes the bytes, then passes them on (the hash includes them even if
    // the next writer throws).
    void write(const void* data, std::size_t size) override;

    // Finishes the hash: 64 lowercase hexadecimal characters. The writer must
    // not be used afterwards.
    std::string hex_digest();

private:
    using Compress = void (*)(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);

    Writer& next_;
    Compress compress_;
    std::uint64_t length_ = 0; // bytes compressed so far
    unsigned char buffer_[128] = {};
    std::size_t buffered_ = 0;
    std::uint32_t state_[8];
};

} // namespace qv
