#include "platform/sha256_compress.hpp"

// The compression function on the x86 SHA extensions. The file is built for
// the baseline CPU: only compress_sha_extensions is compiled for the newer
// instructions, and it runs only after cpuid has confirmed them.

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <stdexcept>

namespace qv::sha256_detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

bool ask_cpuid() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    // __get_cpuid_count checks that leaf 7 exists before asking it.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

} // namespace

bool sha_extensions_available() {
    static const bool available = ask_cpuid();
    return available;
}

// The two state registers hold the words in the order the instructions
// expect (ABEF and CDGH); four rounds take one schedule register of four
// words plus their constants, two rounds per instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_extensions(std::uint32_t state[8],
                                                                          const unsigned char* data,
                                                                          std::size_t blocks) {
    // Message words are big-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i* constants = reinterpret_cast<const __m128i*>(round_constants);

    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        // A ring of the last sixteen schedule words, four per register.
        __m128i w[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            if (group >= 4) {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
                const __m128i previous = w[(group + 3) & 3];
                const __m128i t7 = _mm_alignr_epi8(previous, w[(group + 2) & 3], 4);
                const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[group & 3], w[(group + 1) & 3]), t7);
                w[group & 3] = _mm_sha256msg2_epu32(partial, previous);
            }
            // Each instruction answers the new ABEF; the old ABEF is then the
            // new CDGH, so the two registers trade roles and are back in
            // place after the pair.
            __m128i message = _mm_add_epi32(w[group & 3], _mm_load_si128(constants + group));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0e);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool sha_extensions_available() { return false; }

void compress_sha_extensions(std::uint32_t*, const unsigned char*, std::size_t) {
    throw std::logic_error("SHA extensions are x86 instructions");
}

#endif

} // namespace qv::sha256_detail
