// How the decoder's fuzz target reads its input, shared with the test digest that replays
// an input on both of the decoder's paths: the first byte picks the block size (and, with
// its top bit, that some samples are not numbers or infinite), the second the recording's
// rate and whether the failure window is kept, the rest are unsigned 8-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "decode_loop.hpp"

struct fuzz_recording {
    std::vector<float> samples;
    double rate = 0;
    std::size_t block = 1;
    bool keep_window = false;
};

// False for an input too short to hold a recording.
inline bool read_fuzz_recording(const std::uint8_t* data, std::size_t size, fuzz_recording& out) {
    if (size < 2) {
        return false;
    }
    static constexpr double RATES[] = {8000, 22050, 41667, 44100, 48000, 96000, 192000, 11025};
    out.block = 1 + data[0] % 128;
    out.rate = RATES[data[1] % 8];
    out.keep_window = (data[1] & 8) != 0;
    const bool nonfinite = (data[0] & 0x80) != 0;
    out.samples.clear();
    for (std::size_t i = 2; i < size; ++i) {
        out.samples.push_back((static_cast<float>(data[i]) - 128) / 128);
        if (nonfinite && i % 97 == 0) {
            out.samples.back() =
                i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        }
    }
    return true;
}

// The recording's blocks, one after another, as the decode loop reads them.
struct fuzz_blocks {
    const fuzz_recording* recording;
    std::size_t at = 0;
    bool operator()(sample_block& block) {
        const std::vector<float>& samples = recording->samples;
        if (at >= samples.size()) {
            return false;
        }
        const std::size_t count = samples.size() - at < recording->block ? samples.size() - at : recording->block;
        block = {samples.data() + at, count, 1};
        at += count;
        return true;
    }
};
