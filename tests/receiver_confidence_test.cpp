// What the receiver core makes of damage no timing can see, and what keeps it from
// starting: runs pushed across the 2.5 T decision so that two bits in one bit column of
// a page flip, which the page's check byte cannot see; an edge moved by a whole sample
// period; and what a single flipped bit in the header does.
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
#include "verified_start.h"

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

// The verified start's verdict on the pages the receiver handed over, as the bootloader
// makes it: the CRC over the header's fields and the pages as written, then the seal as
// the last page holds it; flash held nothing of the frame before (a first play).
std::uint8_t verdict_on(const harness& h, std::uint16_t start) {
    verify_state check{};
    const auto count = static_cast<std::uint16_t>(h.pages.size());
    verify_begin(&check, start, count);
    check.differs = 1;
    for (std::uint16_t i = 0; i < count; ++i) {
        for (std::uint8_t k = 0; k < verify_covered(&check, i); ++k) {
            check.crc = seal_crc_byte(check.crc, h.pages[i][k]);
        }
    }
    std::uint8_t record[BOOT_STATE_SIZE];
    std::memset(record, 0xFF, sizeof record);
    return verify_verdict(&check, h.pages.back().data() + SEAL_OFFSET, record);
}

// Two 0 bits of one column in two bytes of a page each lengthened to 2.7 T by moving
// the edges on either side of it 0.35 T outwards, as noise on two edges does. The
// receiver reads both as 1 bits, as any decoder would: the check byte still fits, so
// the page is handed on with two flipped bits. Nothing starts on the receiver's word:
// sealed, the CRC over the pages as written differs from the seal; unsealed, the board
// asks for the same sound again, which must bring the same damage to start it.
TEST(ReceiverConfidence, TwoFlipsInOneColumnPassTheCheckByteAndNothingStartsOnThem) {
    // Bytes 10 and 70 of the second page are 0: every column holds 0 bits there.
    const std::size_t first = HEADER + (PAGE_SIZE + 1) + 10;
    const std::size_t second = HEADER + (PAGE_SIZE + 1) + 70;
    const std::uint16_t start = 0x0800;
    for (const bool sealed : {true, false}) {
        bytes image(2 * PAGE_SIZE);
        const std::string random = random_bytes(23, image.size());
        std::memcpy(image.data(), random.data(), image.size());
        image[PAGE_SIZE + 10] = 0;
        image[PAGE_SIZE + 70] = 0;
        if (sealed) {
            std::uint8_t* seal = image.data() + PAGE_SIZE + SEAL_OFFSET;
            const std::uint8_t marker[] = {SEAL_MARKER_0, SEAL_MARKER_1, SEAL_MARKER_2, SEAL_MARKER_3};
            std::memcpy(seal, marker, SEAL_MARKER_SIZE);
            verify_state check{};
            verify_begin(&check, start, 2);
            for (std::size_t i = 0; i < PAGE_SIZE + SEAL_OFFSET + SEAL_MARKER_SIZE; ++i) {
                check.crc = seal_crc_byte(check.crc, image[i]);
            }
            for (unsigned k = 0; k < 4; ++k) {
                seal[SEAL_MARKER_SIZE + k] = static_cast<std::uint8_t>(~check.crc >> (8 * k));
            }
        }
        const bytes frame = frame_of(start, image);
        std::vector<double> runs = runs_of(frame);
        for (const std::size_t byte : {first, second}) {
            widen_run(runs, run_of_bit(byte, 4), 0.35);
        }
        bytes wrong = image;
        wrong[PAGE_SIZE + 10] ^= 0x10;
        wrong[PAGE_SIZE + 70] ^= 0x10;
        for (const timing t : TIMINGS) {
            SCOPED_TRACE(std::string(sealed ? "sealed" : "unsealed") + ", " + std::to_string(int(t.rate)) + " Hz, " +
                         std::to_string(int(t.clock)) + " Hz clock");
            harness h;
            for (const std::uint16_t ticks : ticks_of(runs, t.rate, t.clock)) {
                receiver_run(&h.rx, ticks);
            }
            receiver_idle(&h.rx, 0xFFFF);
            ASSERT_TRUE(h.done());
            ASSERT_EQ(h.pages.size(), 2U);
            EXPECT_TRUE(std::equal(h.pages[1].begin(), h.pages[1].end(), wrong.begin() + PAGE_SIZE))
                << "both flips read, the check byte blind to them";
            EXPECT_EQ(verdict_on(h, start), sealed ? START_SEAL_WRONG : START_PLAY_AGAIN);
        }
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
// it) keeps both runs on the grid. Judged against the grid, a 1 T or 4 T run that it
// makes next to a 2 T or 3 T one still gives the bits that were sent (the run after a
// late edge is judged from that edge's grid point), or flips one bit, which the page's
// check byte sees; so does a swap of a 0 run and a 1 run (2 T and 3 T become 3 T and
// 2 T), which no timing can tell. Moved by 0.47 T between two 0 runs, both are still 0
// runs: 1.53 T, as a steep resampler makes a 0 run between two 1 runs, is a 0 bit.
TEST(ReceiverConfidence, AnEdgeMovedByAWholeSamplePeriod) {
    struct edge_case {
        const char* name;
        std::uint8_t byte;    // the page's byte 40; bits 4 and 3 are the runs around the edge
        double move;          // samples, later when positive
        std::uint8_t outcome; // RECEIVER_DONE: the page arrives as sent
    };
    const edge_case cases[] = {
        {"3 T and 2 T become 4 T and 1 T", 0x10, 1.0, RECEIVER_DONE},
        {"2 T and 2 T become 3 T and 1 T", 0x00, 1.0, RECEIVER_FAIL_CHECK},
        {"3 T and 3 T become 4 T and 2 T", 0x18, 1.0, RECEIVER_FAIL_CHECK},
        {"2 T and 3 T become 1 T and 4 T", 0x08, -1.0, RECEIVER_DONE},
        {"2 T and 3 T become 3 T and 2 T: a swap the check byte sees", 0x08, 1.0, RECEIVER_FAIL_CHECK},
        {"2 T and 2 T become 1.53 T and 2.47 T", 0x00, -0.47, RECEIVER_DONE},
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
            std::vector<std::uint8_t> expected = {RECEIVER_SYNC, RECEIVER_FRAME_START, c.outcome};
            if (c.outcome == RECEIVER_DONE) {
                expected.insert(expected.end() - 1, RECEIVER_PAGE);
                ASSERT_EQ(h.pages.size(), 1U);
                EXPECT_EQ(h.pages[0], image) << c.name << ", " << t.rate << " Hz";
            }
            EXPECT_EQ(h.codes, expected) << c.name << ", " << t.rate << " Hz, " << t.clock << " Hz clock";
        }
    }
}

// A run of the frame header pushed to within T/16 of 2.5 T, as noise on its two edges
// does: the header fails there rather than guess. The header has no check byte, and this
// one is address bit 9, which read as a 1 would move the whole frame to 0x1200, pages
// that still fit; an unsealed frame is started by the same sound heard twice, and the
// same header bit read wrong twice is far likelier than a page's two flips twice.
TEST(ReceiverConfidence, AHeaderRunNear2Point5TFailsTheHeader) {
    bytes image(2 * PAGE_SIZE);
    const std::string random = random_bytes(25, image.size());
    std::memcpy(image.data(), random.data(), image.size());
    const bytes frame = frame_of(0x1000, image);
    std::vector<double> runs = runs_of(frame);
    widen_run(runs, run_of_bit(1, 1), 0.3);
    for (const timing t : TIMINGS) {
        harness h;
        for (const std::uint16_t ticks : ticks_of(runs, t.rate, t.clock)) {
            receiver_run(&h.rx, ticks);
        }
        receiver_idle(&h.rx, 0xFFFF);
        const std::vector<std::uint8_t> expected = {RECEIVER_SYNC, RECEIVER_FAIL_NOT_A_BIT};
        EXPECT_EQ(h.codes, expected) << t.rate << " Hz, " << t.clock << " Hz clock";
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
