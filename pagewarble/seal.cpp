// The standard header first: after protocol.h, Emscripten's <limits.h> would take
// PAGE_SIZE for its own memory page (protocol.h).
#include <vector>

#include "intel_hex.hpp"
#include "seal.hpp"

// Computes and checks the seal in a flash image's last page, both for a finished frame and for the
// image in memory. Every path goes through seal_crc, so writing and checking cover the same bytes.
// frame_seal strips a frame down to bare page bytes and lets seal_of judge them, while seal_image
// works on the shared flash_image, image_low and image_high and, on success, moves image_high.
static_assert(PAGE_SIZE == 128u, "PAGE_SIZE is the flash page's size here");

std::uint32_t seal_crc(std::uint16_t start, std::uint16_t pages, const std::uint8_t* bytes) {
    std::uint32_t crc = SEAL_CRC_INIT;
    crc = seal_crc_byte(crc, static_cast<std::uint8_t>(start >> 8));
    crc = seal_crc_byte(crc, static_cast<std::uint8_t>(start));
    crc = seal_crc_byte(crc, static_cast<std::uint8_t>(pages >> 8));
    crc = seal_crc_byte(crc, static_cast<std::uint8_t>(pages));
    // Everything but the four CRC bytes: 2 pages give 256 - 4 = 252. `pages` must be at least 1,
    // or the unsigned subtraction wraps to a huge count.
    const std::uint32_t covered = static_cast<std::uint32_t>(pages) * PAGE_SIZE - (SEAL_SIZE - SEAL_MARKER_SIZE);
    for (std::uint32_t k = 0; k < covered; ++k) {
        crc = seal_crc_byte(crc, bytes[k]);
    }
    return ~crc;
}

seal_kind seal_of(std::uint16_t start, std::uint16_t pages, const std::uint8_t* bytes) {
    const std::uint8_t* seal = bytes + static_cast<std::uint32_t>(pages) * PAGE_SIZE - SEAL_SIZE;
    if (pages == 0 || seal_marked(seal) == 0) {
        return seal_kind::none;
    }
    return seal_crc_carried(seal) == seal_crc(start, pages, bytes) ? seal_kind::right : seal_kind::wrong;
}

seal_kind frame_seal(const std::uint8_t* frame, std::int32_t length) {
    if (length < FRAME_HEADER_SIZE + static_cast<std::int32_t>(PAGE_RECORD_SIZE)) {
        return seal_kind::none;
    }
    std::uint16_t start = 0;
    std::uint16_t pages = 0;
    frame_header_read(frame, &start, &pages);
    // Rounds down, so a partly received page doesn't count: 300 bytes give 295 / 129 = 2.
    const std::int32_t whole = (length - FRAME_HEADER_SIZE) / static_cast<std::int32_t>(PAGE_RECORD_SIZE);
    // The header may claim more pages than arrived: the seal is looked for in the last
    // page the frame holds, and a CRC over fewer pages than claimed is wrong.
    const auto held = static_cast<std::uint16_t>(whole < pages ? whole : pages);
    if (held == 0) {
        return seal_kind::none;
    }
    // The CRC skips the check byte that follows each page in the frame, so the pages are copied
    // together without it.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(held) * PAGE_SIZE);
    for (std::uint16_t page = 0; page < held; ++page) {
        const std::uint8_t* in = frame + FRAME_HEADER_SIZE + page * PAGE_RECORD_SIZE;
        for (std::uint32_t k = 0; k < PAGE_SIZE; ++k) {
            bytes[page * PAGE_SIZE + k] = in[k];
        }
    }
    const seal_kind kind = seal_of(start, held, bytes.data());
    return kind == seal_kind::right && held != pages ? seal_kind::wrong : kind;
}

seal_result seal_image() {
    const std::uint32_t start = image_low & ~(PAGE_SIZE - 1);
    // One past the last page: an image_high of 0x1F7 gives 0x200.
    std::uint32_t end = (image_high / PAGE_SIZE + 1) * PAGE_SIZE;
    const auto pages_of = [&](std::uint32_t to) { return static_cast<std::uint16_t>((to - start) / PAGE_SIZE); };
    const std::uint8_t* last = flash_image + end - SEAL_SIZE;
    if (seal_marked(last) != 0) {
        return seal_crc_carried(last) == seal_crc(static_cast<std::uint16_t>(start), pages_of(end), flash_image + start)
                   ? seal_result::already_sealed
                   : seal_result::damaged_seal;
    }
    // With `end` at 0x200 the seal needs 0x1F8 to 0x1FF, so an image_high of 0x1F7 still fits and
    // 0x1F8 takes another page.
    if (image_high >= end - SEAL_SIZE) {
        end += PAGE_SIZE; // the program's own bytes fill the last page's end
    }
    // Tested before the first write, so a refused image stays unchanged.
    if (end > APPLICATION_END) {
        return seal_result::too_big;
    }
    std::uint8_t* seal = flash_image + end - SEAL_SIZE;
    for (std::uint32_t k = 0; k < SEAL_SIZE; ++k) {
        seal[k] = 0;
    }
    seal[0] = SEAL_MARKER_0;
    seal[1] = SEAL_MARKER_1;
    seal[2] = SEAL_MARKER_2;
    seal[3] = SEAL_MARKER_3;
    // The marker must already be in place, as the CRC covers it; the page count includes an added
    // page.
    const std::uint32_t crc = seal_crc(static_cast<std::uint16_t>(start), pages_of(end), flash_image + start);
    for (std::uint32_t k = 0; k < 4; ++k) {
        seal[SEAL_MARKER_SIZE + k] = static_cast<std::uint8_t>(crc >> (8 * k));
    }
    // Takes the seal into the image's range, so that a second call finds it and returns
    // already_sealed.
    image_high = end - 1;
    return seal_result::sealed;
}
