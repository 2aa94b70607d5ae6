#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flash_frame.hpp"
#include "intel_hex.hpp"
#include "seal.hpp"
#include "test_files.hpp"

namespace {

// A sealed frame as pagewarble sends it: random program bytes at `start`, `length` of
// them, sealed in the memory image, then cut.
std::vector<std::uint8_t> sealed_frame(std::uint32_t start, std::uint32_t length, std::uint32_t seed) {
    reset_image();
    const std::string program = random_bytes(seed, length);
    for (std::uint32_t k = 0; k < length; ++k) {
        flash_image[start + k] = static_cast<std::uint8_t>(program[k]);
    }
    image_low = start;
    image_high = start + length - 1;
    EXPECT_EQ(seal_image(), seal_result::sealed);
    const flash_frame frame = build_flash_frame(nullptr);
    std::vector<std::uint8_t> bytes(frame.bytes, frame.bytes + frame.length);
    std::free(frame.bytes);
    return bytes;
}

// Whether every page's check byte is right: the damage below is the kind it misses.
bool check_bytes_right(const std::vector<std::uint8_t>& frame) {
    for (std::size_t page = FRAME_HEADER_SIZE; page < frame.size(); page += PAGE_RECORD_SIZE) {
        std::uint8_t check = 0;
        for (std::uint32_t k = 0; k < PAGE_SIZE; ++k) {
            check ^= frame[page + k];
        }
        if (check != frame[page + CHECK_BYTE_OFFSET]) {
            return false;
        }
    }
    return true;
}

bool in_marker(std::uint32_t offset) {
    return offset >= SEAL_OFFSET && offset < SEAL_OFFSET + SEAL_MARKER_SIZE;
}

seal_kind seal_of_frame(const std::vector<std::uint8_t>& frame) {
    return frame_seal(frame.data(), static_cast<std::int32_t>(frame.size()));
}

} // namespace

TEST(SealCrc, IsCrc32cByItsCheckValue) {
    std::uint32_t crc = SEAL_CRC_INIT;
    for (const char c : std::string("123456789")) {
        crc = seal_crc_byte(crc, static_cast<std::uint8_t>(c));
    }
    EXPECT_EQ(~crc, 0xE3069283U);
}

TEST(SealOf, TellsUnsealedIntactAndDamagedFramesApart) {
    std::vector<std::uint8_t> frame = sealed_frame(0x100, 300, 1);
    EXPECT_EQ(seal_of_frame(frame), seal_kind::right);
    frame.pop_back(); // a frame cut short: its seal is not where the header says
    EXPECT_NE(seal_of_frame(frame), seal_kind::right);
    std::vector<std::uint8_t> plain(FRAME_HEADER_SIZE + PAGE_RECORD_SIZE, 0);
    plain[0] = FRAME_MARK;
    plain[4] = 1; // page 0x0000, one page of zeros
    EXPECT_EQ(seal_of_frame(plain), seal_kind::none);
}

// Two flips in the same bit column of one page keep its check byte right; the seal sees
// them (a flip of a marker byte makes the frame look unsealed, which never starts after
// one play either). The pairs sampled cover every page and column of a three-page frame.
TEST(SealOf, SeesTwoFlipsInOneColumnOfAPage) {
    const std::vector<std::uint8_t> sealed = sealed_frame(0x2000, 2 * PAGE_SIZE + 50, 2);
    const std::size_t pages = (sealed.size() - FRAME_HEADER_SIZE) / PAGE_RECORD_SIZE;
    ASSERT_EQ(pages, 3U);
    int cases = 0;
    for (std::size_t page = 0; page < pages; ++page) {
        for (int column = 0; column < 8; ++column) {
            for (std::uint32_t first = column; first < PAGE_SIZE; first += 11) {
                for (std::uint32_t second = first + 1; second < PAGE_SIZE; second += 17) {
                    std::vector<std::uint8_t> frame = sealed;
                    const std::size_t at = FRAME_HEADER_SIZE + page * PAGE_RECORD_SIZE;
                    frame[at + first] ^= static_cast<std::uint8_t>(1U << column);
                    frame[at + second] ^= static_cast<std::uint8_t>(1U << column);
                    ASSERT_TRUE(check_bytes_right(frame));
                    const bool marker_hit = page + 1 == pages && (in_marker(first) || in_marker(second));
                    EXPECT_EQ(seal_of_frame(frame), marker_hit ? seal_kind::none : seal_kind::wrong)
                        << "page " << page << ", bit " << column << ", bytes " << first << " and " << second;
                    ++cases;
                }
            }
        }
    }
    EXPECT_GT(cases, 1000);
}

// A flip of start address bit 7 to 14 moves the frame by whole pages to a place where it
// may still fit: the seal covers the header's fields, so the moved frame reads wrong.
TEST(SealOf, SeesAHeaderAddressMovedByWholePages) {
    const std::vector<std::uint8_t> sealed = sealed_frame(0x0C00, 3 * PAGE_SIZE, 3);
    for (int bit = 7; bit <= 14; ++bit) {
        std::vector<std::uint8_t> frame = sealed;
        const auto flip = static_cast<std::uint16_t>(1U << bit);
        frame[1] ^= static_cast<std::uint8_t>(flip >> 8);
        frame[2] ^= static_cast<std::uint8_t>(flip);
        EXPECT_EQ(seal_of_frame(frame), seal_kind::wrong) << "address bit " << bit;
    }
}
