#pragma once

// The SHA-256 compression functions behind Sha256Writer: each folds whole
// 64-byte blocks into the eight state words.

#include <cstddef>
#include <cstdint>

namespace qv::sha256_detail {

using CompressFunction = void (*)(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);

// Plain C++, for every CPU.
void compress_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);

// The x86 SHA extensions; only to be called when sha_extensions_available().
void compress_sha_extensions(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);

// Whether this CPU runs compress_sha_extensions (SHA, SSE4.1 and SSSE3), asked
// of cpuid once per process. Always false on other architectures.
bool sha_extensions_available();

extern const std::uint32_t round_constants[64];

} // namespace qv::sha256_detail
