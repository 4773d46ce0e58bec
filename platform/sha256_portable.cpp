/*
 * Folds 64-byte blocks into the eight SHA-256 state words in plain C++. The round and expansion
 * macros refer by name to the working variables and the sixteen-word schedule ring of
 * compress_portable, so they only work inside it, and they are undefined again at the end. Each
 * block loads sixteen big-endian words and runs sixteen rounds on them unchanged. It then
 * alternates expanding eight words and running eight rounds up to round 64, and finally adds the
 * working variables into the state.
 */
#include "platform/sha256_compress.hpp"

// The portable compression function: plain C++ that any compiler turns into
// fast integer code. Used where the CPU has no SHA instructions.

namespace qv::sha256_detail {

// These are the 64 constants added one per round, indexed by round number, and declared extern in
// the header so other files can use them. The 16-byte alignment puts each run of four words that
// starts at a multiple of four into one aligned 16-byte unit.
alignas(16) const std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

constexpr std::size_t block_size = 64;

// Every call passes n from 2 to 25. An n of 0 would shift left by 32, which is undefined for a
// 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The result is big-endian whatever the host byte order: bytes 01 02 03 04 give 0x01020304.
inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint32_t big_sigma0(std::uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
// The small sigmas feed only the message schedule. Their last term is a plain shift, not a
// rotation.
inline std::uint32_t small_sigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// This takes y's bit where x has a 1 and z's bit where x has a 0. Masking y ^ z and xoring with z
// cancels z exactly where x is set, one operation fewer than (x & y) | (~x & z).
inline std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }

// One round with the working variables renamed instead of shifted: the eight
// calls of a group rotate the roles, so nothing is moved between rounds.
// Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the
// next round's b ^ c: carried in bc, it saves an operation per round.
#define QV_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                           \
    do {                                                                                                     \
        const std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + round_constants[i] + w[(i) & 15];     \
        const std::uint32_t ab = a ^ b;                                                                      \
        d += t1;                                                                                             \
        h = t1 + big_sigma0(a) + (b ^ (ab & bc));                                                            \
        bc = ab;                                                                                             \
    } while (0)

// The message schedule kept as a ring of sixteen words.
#define QV_SHA256_EXPAND(i)                                                                                  \
    (w[(i) & 15] += small_sigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + small_sigma0(w[((i) - 15) & 15]))

// After eight rounds every name is back in its starting role, so the next group again begins with
// a as the first variable. The rounds read w, bc and a to h from the caller's scope.
#define QV_SHA256_EIGHT_ROUNDS(i)                                                                            \
    do {                                                                                                     \
        QV_SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0);                                                    \
        QV_SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1);                                                    \
        QV_SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2);                                                    \
        QV_SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3);                                                    \
        QV_SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4);                                                    \
        QV_SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5);                                                    \
        QV_SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6);                                                    \
        QV_SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7);                                                    \
    } while (0)

// The expansion works in place. Before the update, w[i & 15] still holds word i - 16, which is the
// term the += adds. For i = 16, w[0] has small_sigma1(w[14]) + w[9] + small_sigma0(w[1]) added to
// it.
#define QV_SHA256_EXPAND_EIGHT(i)                                                                            \
    do {                                                                                                     \
        QV_SHA256_EXPAND((i) + 0);                                                                           \
        QV_SHA256_EXPAND((i) + 1);                                                                           \
        QV_SHA256_EXPAND((i) + 2);                                                                           \
        QV_SHA256_EXPAND((i) + 3);                                                                           \
        QV_SHA256_EXPAND((i) + 4);                                                                           \
        QV_SHA256_EXPAND((i) + 5);                                                                           \
        QV_SHA256_EXPAND((i) + 6);                                                                           \
        QV_SHA256_EXPAND((i) + 7);                                                                           \
    } while (0)

} // namespace

void compress_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // With zero blocks the state is left untouched. Otherwise data must hold 64 * blocks bytes.
    for (; blocks > 0; --blocks, data += block_size) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(data + 4 * i);
        // This seeds the carried b ^ c that the first round's majority needs.
        std::uint32_t bc = b ^ c;

        // Rounds 0 to 15 use the message words as loaded, with no expansion.
        QV_SHA256_EIGHT_ROUNDS(0);
        QV_SHA256_EIGHT_ROUNDS(8);
        // The two passes cover rounds 16 to 63. Each group of eight words is expanded before its
        // rounds read those slots. The expansion of words i + 8 onward reads words i + 1 to i + 7,
        // which were written by the group expanded just before.
        for (int i = 16; i < 64; i += 16) {
            QV_SHA256_EXPAND_EIGHT(i);
            QV_SHA256_EIGHT_ROUNDS(i);
            QV_SHA256_EXPAND_EIGHT(i + 8);
            QV_SHA256_EIGHT_ROUNDS(i + 8);
        }

        // This adds the block's result into the state, and the next block starts from that new
        // state.
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;
    }
}

#undef QV_SHA256_EXPAND_EIGHT
#undef QV_SHA256_EIGHT_ROUNDS
#undef QV_SHA256_EXPAND
#undef QV_SHA256_ROUND

} // namespace qv::sha256_detail
