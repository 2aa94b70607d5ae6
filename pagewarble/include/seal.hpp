// The seal: a CRC-32C of the whole frame that a sealed image carries in the last bytes of
// its last page (protocol.h has the layout). Computing it, finding it in a frame and
// putting it into the memory image before the frame is cut.
#pragma once

#include <cstdint>

#include "protocol.hpp"

// What the last page of a frame carries.
enum class seal_kind {
    none,  // no seal marker: an unsealed frame
    right, // the marker and the CRC of the frame as received
    wrong  // the marker and a CRC that differs from the frame's
};

// The seal's CRC of a frame whose header holds `start` and `pages`: over the header's
// four bytes and the `pages` * PAGE_SIZE page bytes at `bytes` (check bytes left out)
// up to the CRC's place in the last page. Needs pages >= 1.
std::uint32_t seal_crc(std::uint16_t start, std::uint16_t pages, const std::uint8_t* bytes);

// The seal of that frame, from the last SEAL_SIZE bytes of its last page.
seal_kind seal_of(std::uint16_t start, std::uint16_t pages, const std::uint8_t* bytes);

// The seal of a whole flash frame as sent (header, then each page with its check byte),
// `length` bytes at `frame`: none for one too short to hold a page.
seal_kind frame_seal(const std::uint8_t* frame, std::int32_t length);

// Where sealing the image would fail, or did not need to.
enum class seal_result {
    sealed,         // the seal is in the image; image_high covers it
    already_sealed, // the image's last page already carries a right seal: unchanged
    damaged_seal,   // the last page carries the marker with a wrong CRC: unchanged
    too_big         // the seal would reach APPLICATION_END or beyond: unchanged
};

// Seals the process-wide memory image (intel_hex.hpp) as build_flash_frame will cut it:
// the frame from image_low's page to image_high's page, with the seal in the last page's
// last SEAL_SIZE bytes, or in one more page when the image's own bytes reach into them.
// Needs image_low <= image_high.
seal_result seal_image();
