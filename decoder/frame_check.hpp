// Checks a payload, as it arrives, against the layout of a flash frame: "$", the first
// page's address and the page count (both big-endian), then per page 128 bytes and their
// exclusive or. Bad pages are found while the payload is still arriving, and the seal's
// CRC (protocol.h) is computed on the way, so a frame of any length needs no buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol.hpp"

// The layout pagewarble builds, in the types the checks count in.
inline constexpr std::uint32_t FRAME_PAGE_BYTES = PAGE_SIZE;
inline constexpr std::uint32_t FRAME_RECORD_BYTES = PAGE_RECORD_SIZE; // a page and its check byte
inline constexpr auto FRAME_HEADER_BYTES = static_cast<std::uint64_t>(FRAME_HEADER_SIZE);
inline constexpr std::uint32_t FRAME_MAX_PAGES = IMAGE_SIZE / PAGE_SIZE;

struct frame_check {
    bool header_ok = false;         // the first five bytes are a frame header
    bool rejected = false;          // a header byte, or a byte past the last page, rules a frame out
    std::uint32_t start = 0;        // flash address of the first page
    std::uint32_t pages = 0;        // page count from the header
    std::uint16_t header_start = 0; // the two as the header's reader assembles them
    std::uint16_t header_pages = 0;
    std::uint32_t pages_checked = 0;
    std::vector<std::uint32_t> bad_pages; // 0-based, ascending; at most FRAME_MAX_PAGES
    double first_bad_time = 0;            // where the first bad check byte arrived (samples)
    std::uint8_t check = 0;               // exclusive or of the current page so far
    std::uint64_t seen = 0;               // payload bytes fed
    // The seal's CRC so far: the header's start and page count, then every page byte up
    // to the last page's CRC (seal_crc_byte; complemented when done). The last page's
    // SEAL_SIZE last bytes are kept: where a seal carries its marker and CRC.
    std::uint32_t seal_crc = SEAL_CRC_INIT;
    std::array<std::uint8_t, SEAL_SIZE> last_bytes{};
};

// What a frame's last page carries, known once every page has arrived.
enum class frame_seal_state {
    unknown, // the frame's pages have not all arrived
    none,    // no seal marker: an unsealed frame
    right,   // the marker and the CRC of the frame as it arrived
    wrong    // the marker and another CRC: the board starts nothing
};
frame_seal_state frame_seal_of(const frame_check& frame);
// The CRC the seal carries, and the one of the frame as it arrived (both meaningful once
// every page has arrived).
std::uint32_t frame_seal_carried(const frame_check& frame);
std::uint32_t frame_seal_computed(const frame_check& frame);

// Feeds `count` more payload bytes; `times` gives each byte's position in the recording.
void frame_feed(frame_check& frame, const std::uint8_t* bytes, const double* times, std::size_t count);

// Whether a payload of `length` bytes is a flash frame: its header is one and its length
// is the header's (or, for a signal that broke off, does not exceed it).
bool frame_parses(const frame_check& frame, std::uint64_t length, bool complete);

inline std::uint64_t frame_length(const frame_check& frame) {
    return FRAME_HEADER_BYTES + static_cast<std::uint64_t>(frame.pages) * FRAME_RECORD_BYTES;
}

// The page and flash address of payload byte `offset`; the header counts as page 0.
struct frame_position {
    std::uint32_t page;
    std::uint32_t address;
};
frame_position frame_position_of(const frame_check& frame, std::uint64_t offset);
