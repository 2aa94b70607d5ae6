#include "decode_loop.hpp"

#include "decoder.hpp"

void decode_samples(const sample_source& source, decoder& d, block_callback on_block, void* context) {
    sample_block block;
    while (d.state != decoder_state::complete && source(block)) {
        decoder_feed(d, block.samples, block.frames, block.stride);
        on_block(d, context);
    }
    decoder_finish(d);
}

void samples_from_int16(const std::int16_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(in[i]) * (1.0F / 32768);
    }
}
