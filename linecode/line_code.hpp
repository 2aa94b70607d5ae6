// Pulse-length line code: a payload becomes a square wave of 8-bit samples whose
// half-period lengths carry the bits (2 samples for a 0 bit, 3 for a 1 bit).
#pragma once

#include <cstdint>

inline constexpr std::uint8_t LEVEL_HIGH = 0xFF;
inline constexpr std::uint8_t LEVEL_LOW = 0x00;

// Lead-in (two 0x00 bytes, 32 samples), sync mark (9 + 9) and end mark (6 + 6).
inline constexpr std::int32_t LEAD_IN_SAMPLES = 32;
inline constexpr std::int32_t SYNC_RUN = 9;
inline constexpr std::int32_t END_RUN = 6;
inline constexpr std::int32_t FIXED_SAMPLES = LEAD_IN_SAMPLES + 2 * SYNC_RUN + 2 * END_RUN;

// The longest waveform a signed 32-bit length can describe, and the largest payload
// that can ever fit in it (every byte takes at least 16 samples).
inline constexpr std::int32_t MAX_WAVEFORM_LENGTH = 2147483647;
inline constexpr std::int32_t MAX_PAYLOAD_BYTES = (MAX_WAVEFORM_LENGTH - FIXED_SAMPLES) / 16;

// Level of the last run written. Low before a waveform starts, and low again after it.
extern std::uint8_t line_level;

// Length in samples of the waveform of the first `count` payload bytes (62 when count
// is 0 or less), or -1 when it would exceed MAX_WAVEFORM_LENGTH.
std::int32_t waveform_length(const std::uint8_t* payload, std::int32_t count);

// Allocates exactly `length` samples with malloc and fills them with the waveform of the
// first `count` payload bytes; `length` must be waveform_length(payload, count). Returns
// null, having written nothing, when the allocation fails. The caller frees the buffer.
std::uint8_t* build_waveform(std::int32_t length, std::int32_t count, const std::uint8_t* payload);

// Writes the eight runs of one byte, most significant bit first, at `out`; returns the
// position just after the last sample written.
std::uint8_t* put_byte_runs(std::uint8_t* out, std::uint8_t byte);
