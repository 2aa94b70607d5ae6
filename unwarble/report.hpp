// The verdict on a decoded recording and its report, as text for a person or as one JSON
// object for scripts.
#pragma once

#include <string>

struct decoder;
struct expectation;

struct report_input {
    std::string path;
    int rate;
    int channels;
    int channel; // decoded, 1-based
    const decoder& d;
    const expectation& e;
};

// Prints the report on stdout and returns the exit status: 0 when a whole signal was
// decoded, every check byte of a frame is right and the payload is as expected; 1 if not;
// 2 after a message on stderr when the report could not be written.
int print_report(const report_input& in, bool json);
