/*
 * Pumps blocks from a source into a decoder, which is finished however the loop ends, and scales
 * 16-bit samples for it.
 */
#include "decode_loop.hpp"

#include "decoder.hpp"

bool decode_samples(const sample_source& source, decoder& d, block_callback on_block, void* context) {
    sample_block block;
    bool go_on = true;
    while (go_on && d.state != decoder_state::complete && source(block)) {
        decoder_feed(d, block.samples, block.frames, block.stride);
        go_on = on_block(d, context);
    }
    decoder_finish(d);
    return go_on;
}

void samples_from_int16(const std::int16_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // -32768 becomes exactly -1, 32767 just under 1.
        out[i] = static_cast<float>(in[i]) * (1.0F / 32768);
    }
}
