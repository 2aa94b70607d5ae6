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

// Called after every block with the decoder, as it stands; returns false when decoding
// should stop there (nothing more can make the run a success).
using block_callback = bool (*)(decoder&, void*);

// Feeds the source's blocks to the decoder until the source ends, the signal is complete
// or `on_block` asks to stop, calling `on_block` after each block, then finishes the
// decoder. Returns false when `on_block` stopped it.
bool decode_samples(const sample_source& source, decoder& d, block_callback on_block, void* context);

// 16-bit signed samples as floats at full scale +-1.
void samples_from_int16(const std::int16_t* in, float* out, std::size_t count);
