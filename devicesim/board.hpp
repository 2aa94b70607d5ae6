// The simulated board: an ATmega328P (simavr) running the bootloader from its boot
// section, its comparator input driven by the analog model's crossings at the exact CPU
// cycle, and what it does recorded with simulated times: the bootloader's status events,
// the LED (PB5), flash page erases and writes, the start of the application.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bootloader_elf.hpp"
#include "front_end.hpp"

struct avr_t;

struct status_event {
    double seconds;
    std::uint8_t code; // status_port.h
    std::uint8_t page; // GPIOR1 when the code was written
};

struct led_edge {
    double seconds;
    bool on;
};

// A page erase or write by SPM, from its start; `interrupted` when a reset came before
// it finished.
struct flash_operation {
    double seconds;
    bool write; // false: erase
    std::uint32_t address;
    bool interrupted;
};

struct board {
    avr_t* avr = nullptr;
    void* watch = nullptr; // the SPM observer registered with simavr
    std::uint32_t clock = 0;
    std::uint32_t boot_start = 0;
    // simavr counts cycles from its last reset: the cycles before it are kept here.
    std::uint64_t cycle_base = 0;

    // Comparator changes still to come, as absolute cycles.
    struct change {
        std::uint64_t cycle;
        bool high;
    };
    std::deque<change> pending;
    bool input_armed = false;

    // A page erase or write in progress (the SPM busy time) until this absolute cycle.
    std::uint64_t busy_until = 0;
    std::uint32_t busy_address = 0;

    std::vector<status_event> events;
    std::vector<led_edge> led;
    std::vector<flash_operation> flash_operations;
    std::vector<double> resets;
    bool led_on = false;
    bool app_start_seen = false; // STATUS_APP_START written
    bool app_started = false;    // and then the PC in the application area
    double app_start_seconds = 0;
    bool stopped = false; // the CPU stopped (crash, or sleep with interrupts off)
    std::string stop_reason;
    double stop_seconds = 0;
};

// Makes the chip, puts the bootloader into flash and `application` (FLASH_SIZE bytes, or
// empty for an erased application area) below it, sets the EEPROM mark that says the
// application is whole when `application_whole`, and resets it: the CPU starts at the
// boot section as with BOOTRST programmed. Returns false after a message on failure.
bool board_open(board& b, const bootloader_image& bootloader, std::uint32_t clock,
                const std::vector<std::uint8_t>& application, bool application_whole);
void board_close(board& b);

// Simulated seconds since the first reset.
double board_seconds(const board& b);

// Queues comparator changes (in time order, later than those queued before).
void board_input(board& b, const std::vector<crossing>& changes);

// Runs until `seconds` of simulated time, or until the CPU stops.
void board_run_until(board& b, double seconds);

// A power loss and return at the current time: the CPU and its peripherals restart at
// the boot section; flash and EEPROM keep their contents, except that a page erase or
// write that was in progress leaves that page erased.
void board_reset(board& b);

// The flash as it is now.
std::vector<std::uint8_t> board_flash(const board& b);
