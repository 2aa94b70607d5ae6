// SHA-256 of a byte stream fed in pieces, so that a payload of any length is hashed as it
// is decoded, without being kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct sha256_state {
    std::array<std::uint32_t, 8> hash;
    std::array<std::uint8_t, 64> block;
    std::size_t block_used;
    std::uint64_t total_bytes;
};

sha256_state sha256_start();
void sha256_update(sha256_state& state, const std::uint8_t* bytes, std::size_t count);
// The digest of everything fed so far, as 64 lower-case hex digits; the state is left as
// it was, so hashing can go on.
std::string sha256_hex(const sha256_state& state);
