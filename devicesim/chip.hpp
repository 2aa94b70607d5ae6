// The chips devicesim simulates, and what differs between them: memories, the bootloader's
// layout and status registers, the LED's pin, how self-programming behaves.
#pragma once

#include <cstdint>
#include <vector>

struct chip_model {
    const char* name;        // "ATmega328P"
    const char* simavr_name; // simavr's name of the core
    unsigned elf_arch;       // the ELF header's EF_AVR_MACH of programs built for it
    std::uint32_t flash_size;
    std::uint32_t spm_page; // flash page in bytes
    std::uint32_t eeprom_size;
    // A boot section that keeps running while the application's pages are erased or
    // written (read-while-write), and a reset vector there (BOOTRST) with the interrupt
    // vectors movable to it (IVSEL). Without it every SPM page erase and write halts the
    // CPU, and every reset starts at address 0.
    bool boot_section;
    bool input_capture;          // the comparator drives a timer's input capture
    std::uint32_t app_end;       // frames' pages lie below this
    std::uint32_t record_address; // the bootloader's record of a verified application
    // Where the first page's words that the bootloader keeps are held as the frame sent
    // them (the application's view of flash), or 0 for none.
    std::uint32_t trampoline_address;
    std::uint16_t status_code_address; // data-space addresses
    std::uint16_t status_page_address;
    std::uint16_t reset_cause_address;
    std::uint16_t watchdog_address; // WDTCSR or WDTCR
    char led_port;
    int led_bit;
    const char* ports; // the I/O ports whose pins are watched
    bool uart;         // a USART whose output is captured
    // A page erase or write by SPM, from the datasheet: the ATmega328P 3.7 to 4.5 ms
    // (held for the longest); the ATtiny85 4.5 ms (t_WD_FLASH).
    double page_operation_seconds;
};

const chip_model& atmega328p();
const chip_model& attiny85();

// The chip a bootloader's ELF architecture (EF_AVR_MACH) is built for, or null.
const chip_model* chip_for_arch(unsigned arch);

// Flash as the application sees it: on the ATtiny85 the first page's two words that the
// bootloader keeps are the application's own, from the trampoline page (when it holds
// any); elsewhere flash as it is.
std::vector<std::uint8_t> application_view(const chip_model& chip, const std::vector<std::uint8_t>& flash);
