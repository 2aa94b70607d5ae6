// The protocol in numbers for the C++ side: every number of protocol.h (levels, runs,
// marks, the frame's layout, the application area, the status codes and the frame-header
// reader), and the senders' own limits on top of them.
#pragma once

#include <cstdint>

#include "protocol.h"

// Sample rates the senders accept (-s), in samples per second.
inline constexpr std::int32_t DEFAULT_SAMPLE_RATE = 41667;
inline constexpr std::int32_t MIN_SAMPLE_RATE = 8000;
inline constexpr std::int32_t MAX_SAMPLE_RATE = 44100;

// The longest waveform a signed 32-bit length can describe, and the largest payload
// that can ever fit in it (every byte takes at least 16 samples).
inline constexpr std::int32_t MAX_WAVEFORM_LENGTH = 2147483647;
inline constexpr std::int32_t MAX_PAYLOAD_BYTES = (MAX_WAVEFORM_LENGTH - FIXED_SAMPLES) / 16;

// bytewarble -c: this many zero bytes.
inline constexpr std::int32_t ZERO_STREAM_LENGTH = 10000000;
