// Feeds arbitrary files to the Intel HEX reader. Besides the sanitizers' checks, it
// asserts that the bounds stay inside the image and that every accepted file gives a
// well-formed frame of whole pages with correct check bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_frame.hpp"
#include "intel_hex.hpp"

namespace {
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_image();
    // fmemopen refuses an empty buffer; an empty file reads the same as /dev/null.
    std::FILE* file = size == 0 ? std::fopen("/dev/null", "rb") : fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (file == nullptr) {
        return 0;
    }
    const int result = read_intel_hex(file);
    std::fclose(file);

    const bool has_data = image_low <= image_high;
    if (has_data) {
        require(image_high <= 0xFFFF, "highest address inside the image");
    } else {
        require(image_low == 0xFFFF && image_high == 0, "bounds untouched without data");
    }
    if (result != 0) {
        return 0;
    }
    // An accepted file is made of record lines only: colons, hex digits and line endings.
    for (std::size_t k = 0; k < size; ++k) {
        const char c = static_cast<char>(data[k]);
        const bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        require(digit || c == ':' || c == '\r' || c == '\n', "accepted file holds only record characters");
    }
    if (!has_data) {
        return 0;
    }

    const std::uint32_t low = image_low;
    const std::uint32_t high = image_high;
    const flash_frame frame = build_flash_frame();
    require(frame.bytes != nullptr, "frame allocated");
    const std::uint32_t start = low & ~(PAGE_SIZE - 1);
    std::uint16_t header_start = 0;
    std::uint16_t header_pages = 0;
    require(frame_header_read(frame.bytes, &header_start, &header_pages) != 0, "frame starts with $");
    require(std::uint32_t{header_start} == start, "start in header");
    const std::uint32_t pages = header_pages;
    require(pages >= 1 && pages <= 512, "page count");
    require(frame.length == static_cast<std::int32_t>(FRAME_HEADER_SIZE + pages * (PAGE_SIZE + 1)), "frame length");
    require(start + pages * PAGE_SIZE > high && start + pages * PAGE_SIZE <= 0x10000, "range covers the data");
    for (std::uint32_t p = 0; p < pages; ++p) {
        const std::uint8_t* page = frame.bytes + FRAME_HEADER_SIZE + p * (PAGE_SIZE + 1);
        require(std::memcmp(page, flash_image + start + p * PAGE_SIZE, PAGE_SIZE) == 0, "page copied from image");
        std::uint8_t check = 0;
        for (std::uint32_t k = 0; k < PAGE_SIZE; ++k) {
            check ^= page[k];
        }
        require(page[PAGE_SIZE] == check, "check byte");
    }
    std::free(frame.bytes);
    return 0;
}
