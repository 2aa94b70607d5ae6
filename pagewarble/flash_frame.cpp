#include "flash_frame.hpp"

#include <cstdio>
#include <cstdlib>

#include "intel_hex.hpp"

flash_frame build_flash_frame(std::FILE* lines) {
    const std::uint32_t start = image_low & ~(PAGE_SIZE - 1);
    const std::uint32_t end = (image_high / PAGE_SIZE + 1) * PAGE_SIZE;
    const std::uint32_t size = end - start;
    const std::uint32_t pages = size / PAGE_SIZE;
    image_low = start;
    image_high = end;
    if (lines != nullptr) {
        std::fprintf(lines, "low = 0x%04x high = 0x%04x flash size = 0x%04x\n", start, end, size);
    }

    const auto length = static_cast<std::int32_t>(FRAME_HEADER_SIZE + PAGE_RECORD_SIZE * pages);
    auto* const frame = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(length), 1));
    if (frame == nullptr) {
        if (lines != nullptr) {
            std::fflush(lines); // the range line before the error
        }
        std::perror("calloc");
        return {nullptr, 0};
    }
    frame[0] = FRAME_MARK;
    frame[1] = static_cast<std::uint8_t>(start >> 8);
    frame[2] = static_cast<std::uint8_t>(start);
    frame[3] = static_cast<std::uint8_t>(pages >> 8);
    frame[4] = static_cast<std::uint8_t>(pages);
    if (lines != nullptr) {
        std::fprintf(lines, "!%d!\n", static_cast<int>(static_cast<std::int8_t>(frame[4])));
    }

    std::uint8_t* out = frame + FRAME_HEADER_SIZE;
    for (std::uint32_t page = 0; page < pages; ++page) {
        const std::uint8_t* in = flash_image + start + page * PAGE_SIZE;
        std::uint8_t check = 0;
        for (std::uint32_t k = 0; k < PAGE_SIZE; ++k) {
            check ^= in[k];
            *out++ = in[k];
        }
        *out++ = check;
    }
    return {frame, length};
}

flash_frame flash_frame_from_hex(const char* path, std::FILE* lines) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::perror(path);
        return {nullptr, 0};
    }
    const flash_frame frame = flash_frame_from_hex_stream(file, path, lines);
    std::fclose(file);
    return frame;
}

bool image_from_hex_stream(std::FILE* file, const char* path) {
    reset_image();
    int status = read_intel_hex(file);
    // A read error ends the reader like the end of the file; a cut-off image must not be
    // flashed as if it were whole.
    if (status == 0 && std::ferror(file) != 0) {
        std::perror(path);
        status = -1;
    }
    return status == 0;
}

flash_frame flash_frame_from_hex_stream(std::FILE* file, const char* path, std::FILE* lines) {
    if (!image_from_hex_stream(file, path)) {
        return {nullptr, 0};
    }
    if (image_low > image_high) {
        std::fprintf(stderr, "%s: no data to send\n", path);
        return {nullptr, 0};
    }
    return build_flash_frame(lines);
}
