// The board's answer for a recording: the recording's channel played into the board's
// analog input (frontend/: the coupling, the ATmega328P's comparator with its offset and
// noise, the capture noise canceller, Timer1's capture unit) and the receiver core that
// the bootloader runs, with the bootloader's page range. devicesim runs the bootloader
// itself on a simulated chip; this is the same front end and core without the chip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording.hpp"

struct expectation;

struct device_options {
    std::string chip;         // "atmega328p"; empty: no device verdict
    std::uint32_t clock = 0;  // the chip's clock, Hz
    double offset_millivolts; // the comparator's input offset
};

// The exit status of a board that wrote an unsealed frame and waits for the same sound
// again to confirm it, as devicesim's.
inline constexpr int DEVICE_PLAY_AGAIN = 3;

struct device_result {
    std::string chip;
    std::uint32_t clock = 0;
    double offset_millivolts = 0;
    int channel = 1;
    bool sync = false;         // a lead-in and sync mark were found
    bool frame = false;        // a header was accepted
    std::uint16_t start = 0;   // its first page's address
    std::uint16_t pages = 0;   // and page count
    std::uint32_t written = 0; // pages handed over for writing (check byte right)
    bool started = false;      // a frame verified: the application would start
    bool seal = false;         // the last whole frame carried a seal marker
    bool play_again = false;   // an unsealed frame written, waiting for the same sound again
    int plays_written = 0;     // whole frames written and left waiting for confirmation
    std::uint8_t failure = 0;  // the last failure (receiver event), 0 for none
    std::uint16_t failure_page = 0;
    double failure_seconds = 0;
    bool compared = false;                    // the pages were compared with --hex's frame
    std::optional<std::uint32_t> first_wrong; // address of the first page written wrong
    std::uint32_t application_end = 0;        // frames' pages must lie below it
    int status = 1;                           // 0: the board takes the recording (and its flash is right)
    std::string reason;                       // short, as the report's verdict
    std::string detail;
};

// Plays channel `channel` (1-based) of the whole recording into the board and leaves the
// recording rewound for the decoder. False after a message on stderr when it cannot be
// read.
bool device_hears(recording& rec, int channel, const device_options& o, const expectation& e, device_result& out);

// The receiver's failure in words, by the names devicesim gives the bootloader's.
const char* device_failure_name(std::uint8_t event);
