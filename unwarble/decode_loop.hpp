// The one loop that feeds a decoder: samples come from a source (a recording read from a
// file, or live capture), block by block, into the decoder until the source ends or the
// signal is complete; after every block the caller sees the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct decoder;

// One block of a source: `frames` samples of the decoded channel, every `stride`-th
// value from `samples`, full scale at +-1.
struct sample_block {
    const float* samples = nullptr;
    std::size_t frames = 0;
    std::size_t stride = 1;
};

// Reads the next block; false when the source has ended (or stopped, or failed: the
// source keeps why).
using sample_source = std::function<bool(sample_block&)>;

// Called after every block with the decoder, as it stands.
using block_callback = void (*)(decoder&, void*);

// Feeds the source's blocks to the decoder until the source ends or the signal is
// complete, calling `on_block` after each, then finishes the decoder.
void decode_samples(const sample_source& source, decoder& d, block_callback on_block, void* context);

// 16-bit signed samples as floats at full scale +-1.
void samples_from_int16(const std::int16_t* in, float* out, std::size_t count);
