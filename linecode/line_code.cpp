#include "line_code.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "platform_io.hpp"

std::uint8_t line_level = LEVEL_LOW;

namespace {

constexpr std::uint8_t opposite(std::uint8_t level) {
    return level == LEVEL_HIGH ? LEVEL_LOW : LEVEL_HIGH;
}

std::uint8_t* put_run(std::uint8_t* out, std::int32_t samples) {
    line_level = opposite(line_level);
    std::memset(out, line_level, static_cast<std::size_t>(samples));
    return out + samples;
}

// A byte always has eight runs, an even number, so every byte of a waveform starts
// with a high run. Its samples therefore depend on the byte alone, and a table of the
// 256 patterns lets the payload be copied instead of computed bit by bit.
constexpr std::int32_t MAX_BYTE_SAMPLES = 24;

struct byte_pattern {
    std::array<std::uint8_t, MAX_BYTE_SAMPLES> samples{};
    std::uint8_t length = 0;
};

constexpr std::array<byte_pattern, 256> make_patterns() {
    std::array<byte_pattern, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        byte_pattern& pattern = table[byte];
        std::uint8_t level = LEVEL_LOW;
        std::size_t at = 0;
        for (int bit = 7; bit >= 0; --bit) {
            level = opposite(level);
            const std::size_t run = ((byte >> bit) & 1U) != 0 ? 3 : 2;
            for (std::size_t k = 0; k < run; ++k) {
                pattern.samples[at++] = level;
            }
        }
        pattern.length = static_cast<std::uint8_t>(at);
    }
    return table;
}

constexpr std::array<byte_pattern, 256> PATTERNS = make_patterns();

} // namespace

std::int32_t waveform_length(const std::uint8_t* payload, std::int32_t count) {
    if (count <= 0) {
        return FIXED_SAMPLES;
    }
    if (count > MAX_PAYLOAD_BYTES) {
        return -1;
    }
    // 64-bit sum: at most MAX_PAYLOAD_BYTES * 24 samples, far from overflowing.
    std::int64_t length = FIXED_SAMPLES + std::int64_t{16} * count;
    // Count the 1 bits eight bytes at a time.
    std::int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, payload + i, sizeof word);
        length += std::popcount(word);
    }
    for (; i < count; ++i) {
        length += std::popcount(payload[i]);
    }
    return length > MAX_WAVEFORM_LENGTH ? -1 : static_cast<std::int32_t>(length);
}

std::int64_t byte_at_sample(const std::uint8_t* payload, std::int32_t count, std::uint64_t sample) {
    constexpr std::uint64_t PAYLOAD_START = LEAD_IN_SAMPLES + 2 * SYNC_RUN;
    if (sample < PAYLOAD_START) {
        return -1;
    }
    std::uint64_t at = PAYLOAD_START;
    for (std::int32_t i = 0; i < count; ++i) {
        at += PATTERNS[payload[i]].length;
        if (sample < at) {
            return i;
        }
    }
    return count;
}

std::uint8_t* put_byte_runs(std::uint8_t* out, std::uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        line_level = opposite(line_level);
        *out++ = line_level;
        *out++ = line_level;
        if (((byte >> bit) & 1U) != 0) {
            *out++ = line_level;
        }
    }
    return out;
}

std::uint8_t* build_waveform(std::int32_t length, std::int32_t count, const std::uint8_t* payload) {
    auto* const wave = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(length)));
    if (wave == nullptr) {
        return nullptr;
    }
    // Long waveforms are hundreds of megabytes, written once front to back: with huge
    // pages, most of the page faults that would cost more than the samples go away.
    prefer_huge_pages(wave, static_cast<std::size_t>(length));
    // Every waveform leaves the level low; start from low so each one begins high.
    line_level = LEVEL_LOW;
    std::uint8_t* out = put_byte_runs(wave, 0x00);
    out = put_byte_runs(out, 0x00);
    out = put_run(out, SYNC_RUN);
    out = put_run(out, SYNC_RUN);

    if (count > 0) {
        // All bytes but the last are copied as whole 24-sample blocks: the surplus lands
        // where the following byte (at least 16 samples) and the end mark (12) will go,
        // so the copy stays inside the buffer and is overwritten in order.
        for (std::int32_t i = 0; i + 1 < count; ++i) {
            const byte_pattern& pattern = PATTERNS[payload[i]];
            std::memcpy(out, pattern.samples.data(), MAX_BYTE_SAMPLES);
            out += pattern.length;
        }
        const byte_pattern& last = PATTERNS[payload[count - 1]];
        std::memcpy(out, last.samples.data(), last.length);
        out += last.length;
        // The patterns end on a low run, as put_byte_runs would have left it.
        line_level = LEVEL_LOW;
    }

    out = put_run(out, END_RUN);
    put_run(out, END_RUN);
    return wave;
}
