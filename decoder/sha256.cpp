#include "sha256.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) &&                      \
    !defined(WARBLE_DECODER_SCALAR)
#include <cpuid.h>
#include <immintrin.h>
#define WARBLE_SHA_INSTRUCTIONS 1
#endif

namespace {

constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotate_right(std::uint32_t value, int bits) {
    return value >> bits | value << (32 - bits);
}

void compress_portable(std::array<std::uint32_t, 8>& hash, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w;
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 | static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    }
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    std::uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choose + ROUND_CONSTANTS[i] + w[i];
        const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
}

#ifdef WARBLE_SHA_INSTRUCTIONS
// The same blocks through the processor's SHA-256 instructions, where it has them: the
// rounds two at a time on the state held as (a, b, e, f) and (c, d, g, h), and the
// message schedule four words at a time.
__attribute__((target("sha,ssse3,sse4.1"))) void compress_instructions(std::array<std::uint32_t, 8>& hash,
                                                                       const std::uint8_t* blocks,
                                                                       std::size_t count) {
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash.data()));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash.data() + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint8_t* const block = blocks + 64 * b;
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w[4];
        for (std::size_t g = 0; g < 16; ++g) {
            __m128i& m = w[g % 4];
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), byte_order);
            } else {
                // w[t - 16] + s0(w[t - 15]) + w[t - 7], then + s1(w[t - 2]).
                const __m128i part = _mm_add_epi32(_mm_sha256msg1_epu32(m, w[(g + 1) % 4]),
                                                   _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
                m = _mm_sha256msg2_epu32(part, w[(g + 3) % 4]);
            }
            const __m128i words = _mm_add_epi32(
                m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS.data() + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(words, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash.data()), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash.data() + 4), hgfe);
}

// CPUID: leaf 7's EBX bit 29 is SHA; leaf 1's ECX bits 9 and 19 are SSSE3 and SSE4.1.
bool has_sha_instructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c >> 9 & 1U) == 0 || (c >> 19 & 1U) == 0) {
        return false;
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b >> 29 & 1U) != 0;
}
#endif

// Hashes `count` whole blocks of 64 bytes.
void compress(std::array<std::uint32_t, 8>& hash, const std::uint8_t* blocks, std::size_t count) {
#ifdef WARBLE_SHA_INSTRUCTIONS
    static const bool instructions = has_sha_instructions();
    if (instructions) {
        compress_instructions(hash, blocks, count);
        return;
    }
#endif
    for (std::size_t b = 0; b < count; ++b) {
        compress_portable(hash, blocks + 64 * b);
    }
}

} // namespace

sha256_state sha256_start() {
    return {{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}, {}, 0, 0};
}

void sha256_update(sha256_state& state, const std::uint8_t* bytes, std::size_t count) {
    state.total_bytes += count;
    while (count > 0) {
        if (state.block_used == 0 && count >= 64) {
            const std::size_t blocks = count / 64;
            compress(state.hash, bytes, blocks);
            bytes += 64 * blocks;
            count -= 64 * blocks;
            continue;
        }
        const std::size_t take = count < 64 - state.block_used ? count : 64 - state.block_used;
        for (std::size_t i = 0; i < take; ++i) {
            state.block[state.block_used + i] = bytes[i];
        }
        state.block_used += take;
        bytes += take;
        count -= take;
        if (state.block_used == 64) {
            compress(state.hash, state.block.data(), 1);
            state.block_used = 0;
        }
    }
}

std::string sha256_hex(const sha256_state& state) {
    // Padding: a 1 bit, zeros, and the length in bits as a big-endian 64-bit number.
    sha256_state last = state;
    const std::uint64_t bits = state.total_bytes * 8;
    const std::uint8_t one = 0x80;
    sha256_update(last, &one, 1);
    const std::uint8_t zero = 0;
    while (last.block_used != 56) {
        sha256_update(last, &zero, 1);
    }
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    sha256_update(last, length, 8);

    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint32_t word : last.hash) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            hex += DIGITS[(word >> shift) & 0xF];
        }
    }
    return hex;
}
