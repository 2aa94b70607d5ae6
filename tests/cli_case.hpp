// Shared shape of the command-line tables: argv in, everything a user sees out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// A payload too large to spell out in a table: `length` copies of `byte`.
struct filled_payload {
    std::size_t length = 0;
    std::uint8_t byte = 0;
};

// One row: a run and what it must show. Rows name only what differs from the defaults:
// a run that exits with status 0, prints nothing and writes no "out.wav".
struct cli_case {
    const char* name;
    std::vector<std::string> args;
    int status = 0;
    std::string out = "";
    std::string err = "";                   // "{prog}" stands for the program's name as invoked
    const char* wav = nullptr;              // the WAV file the run must write, or null when it must write none
    std::vector<std::uint8_t> payload = {}; // what that file must carry...
    filled_payload filled = {};             // ...or, when its length is not 0, this
    std::uint32_t rate = 41667;             // at this rate
};

inline void PrintTo(const cli_case& c, std::ostream* os) {
    *os << c.name;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

inline std::string too_low(const std::string& value) {
    return "{prog}: invalid value of samples: " + value + ", minimum is 8000.\n";
}

inline std::string too_high(const std::string& value) {
    return "{prog}: invalid value of samples: " + value + ", maximum is 44100.\n";
}

// What a sender's runs in the sample-rate table take and show.
struct sender_runs {
    std::string input;                 // the input file in the case's folder
    std::string usage;                 // its usage text, "{prog}" for its name
    std::string sent;                  // what a run that sends prints on stdout
    std::vector<std::uint8_t> payload; // and sends
};

// The -s rows: both senders read -s with the same option parser, and each program's
// table runs every row with its own input.
std::vector<cli_case> sample_rate_cases(const sender_runs& s);

#ifdef _WIN32
// Windows does not open a folder as a file at all: fopen fails with EACCES.
inline const std::string DIRECTORY_ERROR = "Permission denied";
#else
inline const std::string DIRECTORY_ERROR = "Is a directory";
#endif

// Skips a case on platforms without the full device that it writes to.
inline bool needs_missing_device(const std::vector<std::string>& args) {
#ifdef _WIN32
    for (const std::string& arg : args) {
        if (arg == "/dev/full") {
            return true;
        }
    }
#else
    (void)args;
#endif
    return false;
}

// One Intel HEX record line without its line ending, with a correct checksum.
std::string hex_record(unsigned address, const std::vector<unsigned>& data, unsigned type = 0);
// The end-of-file record's line, with the line ending HEX files usually have.
inline const std::string HEX_END = ":00000001FF\r\n";

// Names a table's generated tests after its cases.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

class scratch_dir;

// Runs `program` with the case's arguments in `dir` and checks its status, its output
// and the WAV file it had to write (decoded back into its payload), or that it wrote
// no "out.wav".
void expect_run(const std::string& program, const cli_case& c, const scratch_dir& dir);

// Replaces every "{prog}" in `text` with `program`.
std::string with_program(std::string text, const std::string& program);
