// Live decoding: records from the default audio input and feeds the decoder while it
// records, with a status line on standard error, until the signal's end mark, the time
// limit or Ctrl-C.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode_loop.hpp"
#include "decode_report.hpp"
#include "level_meter.hpp"

struct decoder;

// What the report names as the recording.
inline constexpr const char* LIVE_INPUT_NAME = "default audio input";

struct listen_options {
    std::uint32_t rate = 48000;    // samples per second
    int seconds = 120;             // the whole wait, at most
    std::string save;              // also write the captured audio here as a WAV file
    level_meter* levels = nullptr; // measures the captured audio, if given (started for 1 channel)
    // Given: filled with the seams the capture saw in its recording (input_jumps).
    std::vector<report_jump>* jumps = nullptr;
};

enum class listen_end {
    stopped,   // the end mark, the time limit or Ctrl-C: the decoder has the result
    given_up,  // the block callback stopped it: the decoder has the result so far
    lost,      // the capture lost samples or failed; said on stderr; the result so far
    no_device, // no capture device; said on stderr, nothing recorded
    trouble,   // the WAV file could not be written; said on stderr
};

// Records and decodes into `d` (started at the options' rate), calling `on_block` after
// every block as decode_recording does, until it returns false (given_up); the decoder is
// finished when it returns, except after no_device and trouble.
listen_end listen_and_decode(const listen_options& o, decoder& d, block_callback on_block, void* context);
