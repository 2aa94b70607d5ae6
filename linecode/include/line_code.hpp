// Pulse-length line code: a payload becomes a square wave of 8-bit samples whose
// half-period lengths carry the bits (2 samples for a 0 bit, 3 for a 1 bit).
#pragma once

#include <cstdint>

#include "protocol.hpp"

// Level of the last run written. Low before a waveform starts, and low again after it.
extern std::uint8_t line_level;

// Length in samples of the waveform of the first `count` payload bytes (62 when count
// is 0 or less), or -1 when it would exceed MAX_WAVEFORM_LENGTH.
std::int32_t waveform_length(const std::uint8_t* payload, std::int32_t count);

// Allocates exactly `length` samples with malloc and fills them with the waveform of the
// first `count` payload bytes; `length` must be waveform_length(payload, count). Returns
// null, having written nothing, when the allocation fails. The caller frees the buffer.
std::uint8_t* build_waveform(std::int32_t length, std::int32_t count, const std::uint8_t* payload);

// The payload byte whose runs hold sample `sample` of the waveform of the first `count`
// payload bytes: -1 for a sample of the lead-in or the sync mark, `count` for one of the
// end mark or after it.
std::int64_t byte_at_sample(const std::uint8_t* payload, std::int32_t count, std::uint64_t sample);

// Writes the eight runs of one byte, most significant bit first, at `out`; returns the
// position just after the last sample written.
std::uint8_t* put_byte_runs(std::uint8_t* out, std::uint8_t byte);
