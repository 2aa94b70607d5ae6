// The protocol in numbers: what the senders put on the line, what the decoder, the web
// page and the device expect there. Every other file takes these from here.
#pragma once

#include <cstdint>

// Sample rates the senders accept (-s), in samples per second.
inline constexpr std::int32_t DEFAULT_SAMPLE_RATE = 41667;
inline constexpr std::int32_t MIN_SAMPLE_RATE = 8000;
inline constexpr std::int32_t MAX_SAMPLE_RATE = 44100;

// The two levels of the waveform's 8-bit samples.
inline constexpr std::uint8_t LEVEL_HIGH = 0xFF;
inline constexpr std::uint8_t LEVEL_LOW = 0x00;

// Run lengths in samples: a 0 bit, a 1 bit; the lead-in (two 0x00 bytes, 32 samples),
// the sync mark (9 + 9) and the end mark (6 + 6).
inline constexpr std::int32_t ZERO_BIT_RUN = 2;
inline constexpr std::int32_t ONE_BIT_RUN = 3;
inline constexpr std::int32_t LEAD_IN_SAMPLES = 32;
inline constexpr std::int32_t SYNC_RUN = 9;
inline constexpr std::int32_t END_RUN = 6;
inline constexpr std::int32_t FIXED_SAMPLES = LEAD_IN_SAMPLES + 2 * SYNC_RUN + 2 * END_RUN;

// The longest waveform a signed 32-bit length can describe, and the largest payload
// that can ever fit in it (every byte takes at least 16 samples).
inline constexpr std::int32_t MAX_WAVEFORM_LENGTH = 2147483647;
inline constexpr std::int32_t MAX_PAYLOAD_BYTES = (MAX_WAVEFORM_LENGTH - FIXED_SAMPLES) / 16;

// The flash frame: FRAME_MARK, the first page's address (2 bytes, big-endian), the page
// count (2 bytes, big-endian), then per page PAGE_SIZE bytes and at CHECK_BYTE_OFFSET
// the exclusive or of those bytes. Pages are cut from a 64 KiB memory image.
inline constexpr std::uint8_t FRAME_MARK = '$';
inline constexpr std::int32_t FRAME_HEADER_SIZE = 5;
inline constexpr std::uint32_t PAGE_SIZE = 128;
inline constexpr std::uint32_t CHECK_BYTE_OFFSET = PAGE_SIZE;
inline constexpr std::uint32_t PAGE_RECORD_SIZE = PAGE_SIZE + 1;
inline constexpr std::uint32_t IMAGE_SIZE = 0x10000;

// bytewarble -c: this many zero bytes.
inline constexpr std::int32_t ZERO_STREAM_LENGTH = 10000000;

// The board's application area ends here: our ATmega328P bootloader takes pages below
// this address only (its own 4 KiB section follows) and refuses a frame reaching beyond.
inline constexpr std::uint32_t APPLICATION_END = 0x7000;
