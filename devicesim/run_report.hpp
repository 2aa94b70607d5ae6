// devicesim's report: what the board did with the recording, as text or one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board.hpp"
#include "diagnosis.hpp"

struct expected_flash {
    std::string source; // the HEX file
    bool equal = false;
    std::uint32_t first_difference = 0;
    std::uint8_t found = 0;  // flash byte there
    std::uint8_t wanted = 0; // and what it should be
};

struct run_report {
    std::string recording;
    int rate = 0;
    int channels = 0;
    double recording_seconds = 0;
    std::string bootloader;
    std::uint32_t bootloader_bytes = 0;
    std::uint32_t clock = 0;
    std::uint32_t bootloader_clock = 0; // the clock it was built for; 0: not known
    const board* b = nullptr;
    double simulated_seconds = 0;
    bool marked_whole = false; // the bootloader's record at the end of the run says verified
    std::optional<expected_flash> expected;
    // The first channel's level (and a louder one), the sender's rate and the margin as
    // the decoder measured them on it; the cause is the report's to set.
    diagnosis diag;
    cause decoded = cause::none; // the decoder's failure on that channel
};

// The exit status for a board that wrote an unsealed frame and waits for the same sound
// again to confirm it.
inline constexpr int EXIT_PLAY_AGAIN = 3;

// Prints the report on stdout and returns the exit status: 0 when the application
// started (and the flash is as expected), 1 when the device did not take the firmware,
// 2 when the report could not be written, EXIT_PLAY_AGAIN when it waits for the same
// sound again.
int print_run_report(const run_report& r, bool json);
