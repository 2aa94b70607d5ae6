#include "frame_check.hpp"

namespace {

// Header bytes go to the frame header's reader as they come; a first byte that is no
// FRAME_MARK rules a frame out at once.
void header_byte(frame_check& frame, std::uint8_t byte, std::uint64_t index) {
    frame.rejected =
        frame_header_byte(static_cast<std::uint8_t>(index), byte, &frame.header_start, &frame.header_pages) == 0;
    frame.start = frame.header_start;
    frame.pages = frame.header_pages;
    if (index > 0) {
        frame.seal_crc = seal_crc_byte(frame.seal_crc, byte); // the start and count as sent
    }
    if (index + 1 < FRAME_HEADER_BYTES) {
        return;
    }
    const bool fits = frame.start % FRAME_PAGE_BYTES == 0 && frame.pages >= 1 &&
                      frame.start + frame.pages * FRAME_PAGE_BYTES <= FRAME_MAX_PAGES * FRAME_PAGE_BYTES;
    frame.header_ok = !frame.rejected && fits;
    frame.rejected = !frame.header_ok;
}

// A page byte into the seal's CRC, or into the kept seal bytes of the last page (whose
// marker the CRC covers and whose CRC it does not).
void seal_byte(frame_check& frame, std::uint8_t byte, std::uint64_t inside) {
    const std::uint64_t page = inside / FRAME_RECORD_BYTES;
    const auto offset = static_cast<std::uint32_t>(inside % FRAME_RECORD_BYTES);
    const bool last_page = page + 1 == frame.pages;
    if (last_page && offset >= SEAL_OFFSET) {
        frame.last_bytes[offset - SEAL_OFFSET] = byte;
    }
    if (!last_page || offset < SEAL_OFFSET + SEAL_MARKER_SIZE) {
        frame.seal_crc = seal_crc_byte(frame.seal_crc, byte);
    }
}

} // namespace

void frame_feed(frame_check& frame, const std::uint8_t* bytes, const double* times, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t index = frame.seen++;
        if (frame.rejected) {
            continue;
        }
        if (index < FRAME_HEADER_BYTES) {
            header_byte(frame, bytes[i], index);
            continue;
        }
        if (index >= frame_length(frame)) {
            frame.rejected = true;
            continue;
        }
        if ((index - FRAME_HEADER_BYTES) % FRAME_RECORD_BYTES != CHECK_BYTE_OFFSET) {
            frame.check ^= bytes[i];
            seal_byte(frame, bytes[i], index - FRAME_HEADER_BYTES);
            continue;
        }
        if (bytes[i] != frame.check) {
            if (frame.bad_pages.empty()) {
                frame.first_bad_time = times[i];
            }
            frame.bad_pages.push_back(frame.pages_checked);
        }
        ++frame.pages_checked;
        frame.check = 0;
    }
}

bool frame_parses(const frame_check& frame, std::uint64_t length, bool complete) {
    if (!frame.header_ok || frame.rejected) {
        return false;
    }
    return complete ? length == frame_length(frame) : length <= frame_length(frame);
}

frame_position frame_position_of(const frame_check& frame, std::uint64_t offset) {
    if (offset < FRAME_HEADER_BYTES) {
        return {0, frame.start};
    }
    const std::uint64_t inside = offset - FRAME_HEADER_BYTES;
    const auto page = static_cast<std::uint32_t>(inside / FRAME_RECORD_BYTES);
    const auto byte = static_cast<std::uint32_t>(inside % FRAME_RECORD_BYTES);
    // The check byte has no address of its own: it belongs to the end of its page.
    const std::uint32_t in_page = byte < FRAME_PAGE_BYTES ? byte : FRAME_PAGE_BYTES - 1;
    return {page, frame.start + page * FRAME_PAGE_BYTES + in_page};
}

frame_seal_state frame_seal_of(const frame_check& frame) {
    if (!frame.header_ok || frame.rejected || frame.pages_checked != frame.pages) {
        return frame_seal_state::unknown;
    }
    if (seal_marked(frame.last_bytes.data()) == 0) {
        return frame_seal_state::none;
    }
    return frame_seal_carried(frame) == frame_seal_computed(frame) ? frame_seal_state::right : frame_seal_state::wrong;
}

std::uint32_t frame_seal_carried(const frame_check& frame) {
    return seal_crc_carried(frame.last_bytes.data());
}

std::uint32_t frame_seal_computed(const frame_check& frame) {
    return ~frame.seal_crc;
}
