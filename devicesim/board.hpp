// The simulated board: an ATmega328P (simavr) running the bootloader from its boot
// section, or an ATtiny85 running it from the top of flash; its comparator input driven by the analog model's crossings at the exact CPU
// cycle, and what it does recorded with simulated times: the bootloader's status events,
// the LED (PB5 on the ATmega328P, PB4 on the ATtiny85), flash page erases and writes,
// the start of the application.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bootloader_elf.hpp"
#include "chip.hpp"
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
    bool failed = false; // a write that --fail-write made leave the page erased
};

// Why the chip reset. The MCU status register's flags: power-on clears the others, every
// other cause adds its own to those still set.
enum class reset_cause { power_on, external, brown_out, watchdog };

// "power-on", "external", "brown-out", "watchdog".
const char* reset_cause_name(reset_cause cause);

struct reset_event {
    double seconds;
    reset_cause cause;
    bool while_application; // the application ran when it came
};

struct board;

// A port pin's changes of level, in simulated seconds (pin_activity.hpp).
struct pin_trace {
    board* b;
    char port; // 'B', 'C' or 'D' (the ATtiny85: 'B')
    int bit;
    bool high;
    std::vector<double> changes;
};

struct board {
    const chip_model* chip = nullptr;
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
    // The CPU halted by it (on a chip without a boot section) until this absolute cycle.
    std::uint64_t halt_until = 0;
    // The ATtiny85's temporary page buffer (words), which devicesim keeps for it.
    std::vector<std::uint16_t> spm_buffer;

    std::vector<status_event> events;
    std::vector<led_edge> led;
    std::vector<flash_operation> flash_operations;
    std::vector<reset_event> resets; // after the first power-on
    std::string uart;           // every byte USART0 sent, from the first reset on
    std::deque<pin_trace> pins; // a deque: simavr holds pointers to its elements
    bool led_on = false;
    bool app_start_seen = false; // STATUS_APP_START written
    bool app_started = false;    // and then the PC in the application area, with no reset since
    double app_start_seconds = 0;
    int app_starts = 0;                // how often the application was started
    std::uint8_t app_reset_cause = 0;  // GPIOR2 at the last start: the cause handed on
    double app_last_reset_seconds = 0; // the last reset while the application ran

    // MCUSR as the chip keeps it across resets (simavr clears it at every reset).
    std::uint8_t mcusr = 0;
    bool reset_seen = false; // simavr reset the chip (set by the reset hook)
    // A page whose writes fail (the page stays erased), or -1.
    std::int64_t fail_write = -1;
    bool stopped = false; // the CPU stopped (crash, or sleep with interrupts off)
    std::string stop_reason;
    double stop_seconds = 0;
};

// Makes the bootloader's chip, puts the bootloader into flash and `application` (the
// chip's flash size, or empty for an erased application area) below it, and `eeprom`
// (its whole size, or empty for an erased EEPROM), and powers it on: on the ATmega328P
// the CPU starts at the boot section as with BOOTRST programmed, on the ATtiny85 at 0.
// Returns false after a message on failure.
bool board_open(board& b, const bootloader_image& bootloader, std::uint32_t clock,
                const std::vector<std::uint8_t>& application, const std::vector<std::uint8_t>& eeprom);
void board_close(board& b);

// Simulated seconds since the first reset.
double board_seconds(const board& b);

// Queues comparator changes (in time order, later than those queued before).
void board_input(board& b, const std::vector<crossing>& changes);

// Runs until `seconds` of simulated time, or until the CPU stops.
void board_run_until(board& b, double seconds);

// A reset at the current time from outside the chip (power loss and return, the reset
// pin, a brown-out): the CPU and its peripherals restart at the boot section; flash and
// EEPROM keep their contents, except that a page erase or write that was in progress
// leaves that page erased. The watchdog's resets come from the chip itself.
void board_reset(board& b, reset_cause cause);

// The flash as it is now.
std::vector<std::uint8_t> board_flash(const board& b);

// The EEPROM as it is now (the chip's EEPROM size).
std::vector<std::uint8_t> board_eeprom(board& b);
