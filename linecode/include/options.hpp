// The command-line options shared by both programs: -s samples, and -c where a program
// sends the zero stream.
#pragma once

#include <cstdint>

#include "protocol.hpp"

// Reads a number as atoi does (leading white space, one optional sign, then decimal
// digits up to the first other character; no digits gives 0), except that values beyond
// the 32-bit range are clamped to it instead of being undefined.
std::int32_t text_to_int(const char* text);

// Converts the value of -s. Out of range: prints the "invalid value of samples" message
// naming `program` and the text as typed, and returns -1. Otherwise stores it, returns 0.
int read_sample_rate(const char* program, const char* text, std::int32_t* rate);

// What a program's command line looks like.
struct command_syntax {
    const char* name;       // the program's name when the command line gives none
    const char* usage;      // usage text, a format with one %s for the program's name
    bool takes_zero_stream; // whether -c is an option
};

// The options in front of a program's paths.
struct options {
    const char* program; // the program's name as invoked, for messages
    std::int32_t rate;   // -s, or DEFAULT_SAMPLE_RATE
    bool zero_stream;    // -c was given
    int first_path;      // index in argv of the first argument after the options
};

// Prints the usage text on stderr and exits with status 1.
[[noreturn]] void exit_with_usage(const command_syntax& syntax, const char* program);

// Reads the options: while an argument follows and begins with "-", it is "-c" (where
// the syntax takes it), or "-s" with the next argument as its value, whatever that looks
// like. Each is handled when it is met: an unknown option or "-s" without a value ends
// the process with the usage text, a sample rate out of range with its message, both
// with status 1.
options read_options(int argc, char** argv, const command_syntax& syntax);
