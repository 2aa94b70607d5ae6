#include "flash_image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_frame.hpp"
#include "intel_hex.hpp"

bool read_frame_pages(const std::string& path, frame_pages& pages) {
    const flash_frame frame = flash_frame_from_hex(path.c_str(), nullptr);
    if (frame.bytes == nullptr) {
        return false;
    }
    std::uint16_t start = 0;
    std::uint16_t count = 0;
    frame_header_read(frame.bytes, &start, &count);
    pages.start = start;
    pages.bytes.clear();
    pages.bytes.reserve(std::size_t{count} * PAGE_SIZE);
    for (std::uint32_t page = 0; page < count; ++page) {
        const std::uint8_t* data = frame.bytes + FRAME_HEADER_SIZE + page * PAGE_RECORD_SIZE;
        pages.bytes.insert(pages.bytes.end(), data, data + PAGE_SIZE);
    }
    std::free(frame.bytes);
    return true;
}

bool read_memory_image(const std::string& path, std::size_t size, std::vector<std::uint8_t>& memory,
                       std::uint32_t& highest) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    reset_image();
    std::memset(flash_image, 0xFF, sizeof flash_image); // what the file does not set stays erased
    int status = read_intel_hex(file);
    if (status == 0 && std::ferror(file) != 0) {
        std::perror(path.c_str());
        status = -1;
    }
    std::fclose(file);
    if (status != 0) {
        return false;
    }
    if (image_low > image_high) {
        std::fprintf(stderr, "%s: no data\n", path.c_str());
        return false;
    }
    memory.assign(flash_image, flash_image + std::min(size, sizeof flash_image));
    highest = image_high;
    return true;
}

void apply_frame(const frame_pages& pages, std::vector<std::uint8_t>& flash) {
    for (std::size_t i = 0; i < pages.bytes.size() && pages.start + i < flash.size(); ++i) {
        flash[pages.start + i] = pages.bytes[i];
    }
}

bool write_intel_hex(const std::string& path, const std::vector<std::uint8_t>& flash) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    constexpr std::size_t RECORD = 16;
    for (std::size_t address = 0; address < flash.size(); address += RECORD) {
        bool erased = true;
        for (std::size_t i = 0; i < RECORD; ++i) {
            erased = erased && flash[address + i] == 0xFF;
        }
        if (erased) {
            continue;
        }
        write_hex_data_record(file, static_cast<std::uint32_t>(address), flash.data() + address, RECORD);
    }
    std::fputs(HEX_END_OF_FILE, file);
    const bool written = std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write the flash dump\n", path.c_str());
        std::remove(path.c_str());
        return false;
    }
    return true;
}
