// Test helper for the web page's tests: seals an Intel HEX file with pagewarble_core's
// seal_image() and writes the sealed memory image as Intel HEX, which pagewarble then
// sends as the page sends its own sealed frame.
// seal_hex IN.hex OUT.hex: exit 0, or 1 after a message.
#include <cstdint>
#include <cstdio>

#include "flash_frame.hpp"
#include "intel_hex.hpp"
#include "seal.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: seal_hex IN.hex OUT.hex\n", stderr);
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const int status = read_hex_image(in, argv[1]);
    std::fclose(in);
    if (status != 0) {
        return 1;
    }
    const seal_result result = seal_image();
    if (result == seal_result::damaged_seal || result == seal_result::too_big) {
        std::fprintf(stderr, "%s: %s\n", argv[1],
                     result == seal_result::too_big ? "no room for the seal" : "its seal is wrong");
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    // Every byte from the lowest address written to the seal's end, 16 to a data record.
    constexpr std::uint32_t RECORD = 16;
    for (std::uint32_t address = image_low; address <= image_high; address += RECORD) {
        const std::uint32_t count = image_high + 1 - address < RECORD ? image_high + 1 - address : RECORD;
        std::uint32_t sum = count + (address >> 8) + (address & 0xFF);
        std::fprintf(out, ":%02X%04X00", static_cast<unsigned>(count), static_cast<unsigned>(address));
        for (std::uint32_t k = 0; k < count; ++k) {
            sum += flash_image[address + k];
            std::fprintf(out, "%02X", static_cast<unsigned>(flash_image[address + k]));
        }
        std::fprintf(out, "%02X\n", static_cast<unsigned>(-sum & 0xFF));
    }
    std::fputs(":00000001FF\n", out);
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
