// What the receiver core refuses rather than guesses: runs pushed near the 2.5 T decision
// so that deciding each run alone would flip two bits in one bit column of a page, which
// the page's check byte cannot see; and what a single flipped bit in the header does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "edge_damage.hpp"
#include "line_code.hpp"
#include "receiver.h"
#include "test_files.hpp"

namespace {

using edge_damage::bytes;
using edge_damage::HEADER;
using edge_damage::read_alone;
using edge_damage::run_of_bit;
using edge_damage::widen_run;

// What the receiver reported: event codes in order, and the pages it handed over.
struct harness {
    receiver rx{};
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> page_addresses;
    std::vector<bytes> pages;

    harness() { receiver_init(&rx, on_event, 0, APPLICATION_END); }
    harness(const harness&) = delete;
    harness& operator=(const harness&) = delete;

    static void on_event(receiver* r, std::uint8_t code) {
        auto* const self = reinterpret_cast<harness*>(r);
        self->codes.push_back(code);
        if (code == RECEIVER_PAGE) {
            self->page_addresses.push_back(r->address);
            self->pages.emplace_back(receiver_data(r), receiver_data(r) + PAGE_SIZE);
        }
    }
    bool done() const { return !codes.empty() && codes.back() == RECEIVER_DONE; }
};

// The frame of `image` at `start`: '$', address and count big-endian, pages with their
// check bytes (the senders' format).
bytes frame_of(std::uint16_t start, const bytes& image) {
    const std::size_t count = image.size() / PAGE_SIZE;
    bytes f = {'$', static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
               static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    for (std::size_t p = 0; p < count; ++p) {
        std::uint8_t check = 0;
        for (std::size_t i = 0; i < PAGE_SIZE; ++i) {
            f.push_back(image[p * PAGE_SIZE + i]);
            check ^= image[p * PAGE_SIZE + i];
        }
        f.push_back(check);
    }
    return f;
}

// The runs of the senders' waveform of `frame`, in samples.
std::vector<double> runs_of(const bytes& frame) {
    const std::int32_t length = waveform_length(frame.data(), static_cast<std::int32_t>(frame.size()));
    std::uint8_t* wave = build_waveform(length, static_cast<std::int32_t>(frame.size()), frame.data());
    const std::vector<std::uint8_t> samples(wave, wave + length);
    std::free(wave);
    return edge_damage::runs_of(samples, std::uint8_t{0x7F});
}

// Timer ticks of each run, at `rate` samples per second and a `clock` Hz timer, edges
// timestamped by rounding down as the capture unit does.
std::vector<std::uint16_t> ticks_of(const std::vector<double>& runs, double rate, double clock) {
    std::vector<std::uint16_t> out;
    double at = 0;
    auto last = std::int64_t{0};
    for (const double run : runs) {
        at += run;
        const auto edge = static_cast<std::int64_t>(at * clock / rate);
        out.push_back(static_cast<std::uint16_t>(std::min<std::int64_t>(edge - last, 0xFFFF)));
        last = edge;
    }
    return out;
}

struct timing {
    double rate;
    double clock;
};
const timing TIMINGS[] = {{44100, 8e6}, {44100, 16e6}, {41667, 16e6}, {22050, 8e6}, {8000, 16e6}, {8000, 8e6}};

// Two 0 bits of one column in two bytes of a page each lengthened to 2.57 T by moving
// the edges on either side of it 0.285 T outwards, as noise on two edges does. Deciding
// each run alone reads both as 1 bits; the check byte still fits, so a receiver that
// guessed would write and start a wrong page. Judged against the grid the runs land
// within T/16 of 2.5 T: the page fails as a run that is no bit, and nothing is written.
TEST(ReceiverConfidence, RefusesTwoFlipsInOneColumnThatTheCheckByteCannotSee) {
    bytes image(2 * PAGE_SIZE);
    const std::string random = random_bytes(23, image.size());
    std::memcpy(image.data(), random.data(), image.size());
    // Bytes 10 and 70 of the second page are 0: every column holds 0 bits there.
    const std::size_t first = HEADER + (PAGE_SIZE + 1) + 10;
    const std::size_t second = HEADER + (PAGE_SIZE + 1) + 70;
    image[PAGE_SIZE + 10] = 0;
    image[PAGE_SIZE + 70] = 0;
    const bytes frame = frame_of(0x0800, image);
    std::vector<double> runs = runs_of(frame);
    for (const std::size_t byte : {first, second}) {
        widen_run(runs, run_of_bit(byte, 4), 0.285);
    }

    // Deciding alone: bit 4 of both bytes flipped, the check byte unchanged.
    const bytes alone = read_alone(runs);
    ASSERT_EQ(alone.size(), frame.size());
    bytes wrong = frame;
    wrong[first] ^= 0x10;
    wrong[second] ^= 0x10;
    ASSERT_EQ(alone, wrong);

    for (const timing t : TIMINGS) {
        harness h;
        for (const std::uint16_t ticks : ticks_of(runs, t.rate, t.clock)) {
            receiver_run(&h.rx, ticks);
        }
        receiver_idle(&h.rx, 0xFFFF);
        const std::vector<std::uint8_t> expected = {RECEIVER_SYNC, RECEIVER_FRAME_START, RECEIVER_PAGE,
                                                    RECEIVER_FAIL_NOT_A_BIT};
        EXPECT_EQ(h.codes, expected) << t.rate << " Hz, " << t.clock << " Hz clock";
        ASSERT_EQ(h.pages.size(), 1U);
        EXPECT_TRUE(std::equal(h.pages[0].begin(), h.pages[0].end(), image.begin()));
        EXPECT_EQ(h.rx.page, 1) << "the failure names the damaged page";
    }
}

// The same edges moved by 0.2 T either way are no doubt: the frame arrives whole, at
// the slowest and fastest rates and both clocks.
TEST(ReceiverConfidence, TakesEdgesThatStayClearOfTheDecision) {
    bytes image(PAGE_SIZE, 0);
    const bytes frame = frame_of(0x0000, image);
    std::vector<double> runs = runs_of(frame);
    for (std::size_t byte = HEADER; byte < frame.size(); byte += 3) {
        widen_run(runs, run_of_bit(byte, 4), 0.2);
    }
    for (const timing t : TIMINGS) {
        harness h;
        for (const std::uint16_t ticks : ticks_of(runs, t.rate, t.clock)) {
            receiver_run(&h.rx, ticks);
        }
        receiver_idle(&h.rx, 0xFFFF);
        EXPECT_TRUE(h.done()) << t.rate << " Hz, " << t.clock << " Hz clock";
        ASSERT_EQ(h.pages.size(), 1U);
        EXPECT_EQ(h.pages[0], image);
    }
}

// An edge moved by a whole sample period (a click or a noise spike on the sample beside
// it) keeps both runs on the grid. Where that makes a run of 1 T or 4 T the receiver
// refuses it; where it swaps a 0 run and a 1 run (2 T and 3 T become 3 T and 2 T), no
// timing can tell, and the page's check byte sees the two bits in neighbouring columns.
// Moved by 0.47 T between two 0 runs, it leaves the first nearer 1.5 T than 2 T, as a
// glitch leaves a run it cuts short: refused too, although both runs judged against the
// grid would still give their bits.
TEST(ReceiverConfidence, AnEdgeMovedByAWholeSamplePeriod) {
    struct edge_case {
        const char* name;
        std::uint8_t byte; // the page's byte 40; bits 4 and 3 are the runs around the edge
        double move;       // samples, later when positive
        std::uint8_t failure;
    };
    const edge_case cases[] = {
        {"3 T and 2 T become 4 T and 1 T", 0x10, 1.0, RECEIVER_FAIL_NOT_A_BIT},
        {"2 T and 2 T become 3 T and 1 T", 0x00, 1.0, RECEIVER_FAIL_NOT_A_BIT},
        {"3 T and 3 T become 4 T and 2 T", 0x18, 1.0, RECEIVER_FAIL_NOT_A_BIT},
        {"2 T and 3 T become 1 T and 4 T", 0x08, -1.0, RECEIVER_FAIL_NOT_A_BIT},
        {"2 T and 3 T become 3 T and 2 T: a swap the check byte sees", 0x08, 1.0, RECEIVER_FAIL_CHECK},
        {"2 T and 2 T become 1.53 T and 2.47 T", 0x00, -0.47, RECEIVER_FAIL_NOT_A_BIT},
    };
    for (const edge_case& c : cases) {
        bytes image(PAGE_SIZE, 0x55);
        image[40] = c.byte;
        const bytes frame = frame_of(0x0000, image);
        std::vector<double> runs = runs_of(frame);
        const std::size_t k = run_of_bit(HEADER + 40, 4);
        runs[k] += c.move;
        runs[k + 1] -= c.move;
        for (const timing t : TIMINGS) {
            harness h;
            for (const std::uint16_t ticks : ticks_of(runs, t.rate, t.clock)) {
                receiver_run(&h.rx, ticks);
            }
            receiver_idle(&h.rx, 0xFFFF);
            const std::vector<std::uint8_t> expected = {RECEIVER_SYNC, RECEIVER_FRAME_START, c.failure};
            EXPECT_EQ(h.codes, expected) << c.name << ", " << t.rate << " Hz, " << t.clock << " Hz clock";
        }
    }
}

// Every single flipped bit of a header (3 pages at 0x1000): the frame is never taken
// whole, except where the flip moves the first page's address to another page that
// still leaves the frame inside the application's flash. No check can see that one: the
// format has no check over the header, and any page-aligned start that fits is one a
// HEX file can make. Flips in the count are caught by the frame's length; pages before
// the point where that shows may have been written, but the application is not started.
TEST(ReceiverConfidence, AFlippedHeaderBitIsCaughtUnlessItMovesTheFrameWithinFlash) {
    const std::uint16_t start = 0x1000;
    const std::uint16_t count = 3;
    bytes image(count * PAGE_SIZE);
    const std::string random = random_bytes(24, image.size());
    std::memcpy(image.data(), random.data(), image.size());
    const bytes frame = frame_of(start, image);
    int moved = 0;
    for (std::size_t byte = 0; byte < HEADER; ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            bytes damaged = frame;
            damaged[byte] = static_cast<std::uint8_t>(damaged[byte] ^ (1U << bit));
            harness h;
            for (const std::uint16_t ticks : ticks_of(runs_of(damaged), 44100, 16e6)) {
                receiver_run(&h.rx, ticks);
            }
            receiver_idle(&h.rx, 0xFFFF);
            std::uint16_t address = 0;
            std::uint16_t pages = 0;
            frame_header_read(damaged.data(), &address, &pages);
            const bool moves_within =
                (byte == 1 || byte == 2) && address % PAGE_SIZE == 0 && address + count * PAGE_SIZE <= APPLICATION_END;
            const std::string what = "byte " + std::to_string(byte) + ", bit " + std::to_string(bit);
            if (moves_within) {
                ++moved;
                EXPECT_TRUE(h.done()) << what;
                ASSERT_FALSE(h.page_addresses.empty()) << what;
                EXPECT_EQ(h.page_addresses[0], address) << what;
                continue;
            }
            EXPECT_FALSE(h.done()) << what;
            if (byte != 3 && byte != 4) {
                EXPECT_TRUE(h.pages.empty()) << what << ": nothing is written before the header is refused";
            }
        }
    }
    // Address bits 7 to 14 (0x1080 ... 0x0000, 0x3000, 0x5000); bit 15 (0x9000) reaches
    // past the application and is refused, bits 0 to 6 make no page's address.
    EXPECT_EQ(moved, 8);
}

} // namespace
