// Feeds the receiver core, as the bootloader runs it, with any run lengths and any frame.
// The first byte picks the mode and the allowed range, the second the sender's rate, the
// timer's clock and the sender's clock error.
//
// Frame mode (first byte even): the rest is a payload, sent as the senders send it (the
// line code's own waveform, timed by the timer), so the receiver hears exactly those
// bytes: a header that a fuzzer may make anything, pages with right or wrong check bytes.
// Every page handed on must be the payload's, lie in the allowed range, and have its
// check byte right; a frame may start only with a header that fits the range, and be done
// only after every page it announced, with nothing after the last.
//
// Run mode (first byte odd): the rest is run lengths in ticks, two bytes each, with a
// timeout where a length is 0, behind a good lead-in and sync mark now and then, so the
// frame layer is reached. Every page handed on must lie in the allowed range, the pages
// of a frame come in order, and a frame is done only after every page it announced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "line_code.hpp"
#include "receiver.h"
#include "status_port.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

constexpr std::uint32_t PAGE = PAGE_SIZE;
constexpr std::uint32_t HEADER = 5;

// The receiver first, so that the callback finds the whole from its pointer.
struct harness {
    receiver rx{};
    std::uint32_t allowed_start = 0;
    std::uint32_t allowed_end = 0;
    const std::vector<std::uint8_t>* payload = nullptr; // frame mode: what was sent
    bool in_frame = false;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    std::uint32_t pages = 0; // pages handed on in this frame
};

void on_event(receiver* r, std::uint8_t event) {
    harness& h = *reinterpret_cast<harness*>(r);
    switch (event) {
    case RECEIVER_SYNC:
        h.in_frame = false;
        h.pages = 0;
        return;
    case RECEIVER_FRAME_START:
        h.start = r->address;
        h.count = r->page_count;
        require(h.start % PAGE == 0 && h.count > 0, "a frame of whole pages");
        require(h.start >= h.allowed_start && h.start + h.count * PAGE <= h.allowed_end,
                "a frame starts only inside the allowed range");
        h.in_frame = true;
        h.pages = 0;
        return;
    case RECEIVER_PAGE: {
        require(h.in_frame, "a page only inside a frame");
        require(r->page == h.pages && h.pages < h.count, "pages in order, no more than announced");
        const std::uint32_t address = r->address;
        require(address == h.start + h.pages * PAGE, "each page at its place");
        require(address >= h.allowed_start && address + PAGE <= h.allowed_end, "no page outside the allowed range");
        const std::uint8_t* data = receiver_data(r);
        if (h.payload != nullptr) {
            const std::vector<std::uint8_t>& p = *h.payload;
            const std::size_t at = HEADER + h.pages * (PAGE + 1);
            require(at + PAGE < p.size(), "a page that was sent whole");
            std::uint8_t check = 0;
            for (std::uint32_t i = 0; i < PAGE; ++i) {
                require(data[i] == p[at + i], "the page as sent");
                check = static_cast<std::uint8_t>(check ^ data[i]);
            }
            require(check == p[at + PAGE], "no page with a wrong check byte");
        }
        ++h.pages;
        return;
    }
    case RECEIVER_DONE:
        require(h.in_frame && h.pages == h.count, "a frame done only after every page");
        if (h.payload != nullptr) {
            require(h.payload->size() == HEADER + h.count * (PAGE + 1), "nothing sent after the last page");
        }
        h.in_frame = false;
        return;
    default:
        require(event >= RECEIVER_FAIL_CHECK && event <= RECEIVER_FAIL_RANGE, "a known event");
        h.in_frame = false;
        return;
    }
}

struct timing {
    std::int64_t rate;
    std::int64_t clock;
    std::int64_t error_permille;
};

// The sender's waveform as the timer sees it: each edge's time in ticks, rounded down.
std::vector<std::uint16_t> ticks_of(const std::vector<std::uint8_t>& payload, const timing& t) {
    const auto count = static_cast<std::int32_t>(payload.size());
    const std::int32_t length = waveform_length(payload.data(), count);
    std::uint8_t* wave = build_waveform(length, count, payload.data());
    require(wave != nullptr, "the waveform is built");
    std::vector<std::uint16_t> out;
    std::int64_t last = 0;
    for (std::int32_t i = 1; i <= length; ++i) {
        if (i == length || wave[i] != wave[i - 1]) {
            const std::int64_t at = i * t.clock * 1000 / (t.rate * (1000 + t.error_permille));
            out.push_back(static_cast<std::uint16_t>(at - last > 0xFFFF ? 0xFFFF : at - last));
            last = at;
        }
    }
    std::free(wave);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 8192) {
        return 0;
    }
    static const std::int64_t RATES[] = {8000, 22050, 41667, 44100};
    static const std::int64_t CLOCKS[] = {1000000, 8000000, 16000000, 20000000};
    const timing t{RATES[data[1] & 3], CLOCKS[(data[1] >> 2) & 3],
                   static_cast<std::int64_t>((data[1] >> 4) % 7) * 10 - 30};
    harness h;
    // The bootloader's range, or one that starts higher or ends at the top of 64 KiB.
    h.allowed_start = (data[0] & 0x10) != 0 ? 0x0100 : 0;
    h.allowed_end = (data[0] & 0x20) != 0 ? 0xFF80 : APP_END;
    receiver_init(&h.rx, on_event, static_cast<std::uint16_t>(h.allowed_start),
                  static_cast<std::uint16_t>(h.allowed_end));
    const std::vector<std::uint8_t> rest(data + 2, data + size);

    if ((data[0] & 1) == 0) {
        if (rest.empty()) {
            return 0;
        }
        h.payload = &rest;
        for (const std::uint16_t ticks : ticks_of(rest, t)) {
            receiver_run(&h.rx, ticks);
        }
        receiver_idle(&h.rx, 0xFFFF);
        return 0;
    }

    // A good lead-in and sync mark at this timing, fed before the runs where a length's
    // top bits ask for it.
    const std::vector<std::uint8_t> nothing{'$'};
    std::vector<std::uint16_t> start = ticks_of(nothing, t);
    start.resize(18);
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        const auto ticks = static_cast<std::uint16_t>(rest[i] << 8 | rest[i + 1]);
        if (ticks == 0) {
            receiver_idle(&h.rx, 0xFFFF);
        } else if ((ticks & 0xFFF0) == 0xFFF0) {
            for (const std::uint16_t s : start) {
                receiver_run(&h.rx, s);
            }
        } else {
            receiver_run(&h.rx, ticks);
        }
    }
    receiver_idle(&h.rx, 0xFFFF);
    return 0;
}
