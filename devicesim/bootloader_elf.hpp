// Reading the bootloader's ELF file with libelf: the chip it is built for (from its
// architecture), and a check that it sits where that chip's bootloader must.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chip.hpp"
#include "protocol.h"

inline constexpr std::uint32_t FLASH_SIZE = 0x8000;    // ATmega328P: 32 KiB
inline constexpr std::uint32_t BOOT_AREA_LOW = 0x7000; // the largest boot section's start
// Flash page in bytes: the frame's page, which the bootloader holds to the chip's own.
inline constexpr std::uint32_t SPM_PAGE = PAGE_SIZE;

struct bootloader_image {
    const chip_model* chip = nullptr; // the chip it is built for
    std::uint32_t boot_start = 0;     // its code's start (on the ATmega328P where BOOTRST starts)
    std::vector<std::uint8_t> flash;  // the chip's flash size, 0xFF where it has nothing
    std::uint32_t code_bytes = 0;    // bytes of flash it occupies
    std::uint32_t clock = 0;         // the clock it was built for (Hz); 0: the file does not say
};

// The symbol whose value is the clock a bootloader was built for: the build defines it
// for the linker (-Wl,--defsym=bootloader_clock_hz=16000000), so it costs no flash.
inline constexpr const char* CLOCK_SYMBOL = "bootloader_clock_hz";

// Reads `path`. On failure prints why on stderr (naming the file) and returns false: a
// file that cannot be read, not an ELF file for the AVR, built for another architecture
// than avr5 (the ATmega328P's) or avr25 (the ATtiny85's), or code that is not where the
// chip's bootloader sits: on the ATmega328P inside one of its boot sections (0x7000,
// 0x7800, 0x7C00 or 0x7E00 to the end of flash); on the ATtiny85 from TINY_BOOT_START
// (layout.h) to the end of flash, with at most the first page's vector words besides.
// Its clock comes from CLOCK_SYMBOL, where the file has it.
bool read_bootloader(const std::string& path, bootloader_image& image);
