// The verdict on a decoded recording and its report, as text for a person or as one JSON
// object for scripts.
#pragma once

#include <cstdint>
#include <string>

#include "frame_check.hpp"

struct decoder;
struct expectation;
struct run_stats;

struct report_input {
    std::string path;
    int rate;
    int channels;
    int channel; // decoded, 1-based
    const decoder& d;
    const expectation& e;
};

// Where decoding went wrong, as far as it is known.
struct place {
    bool known = false;
    double seconds = 0;
    std::uint64_t byte = 0;
    bool in_frame = false;
    frame_position frame{};
};

struct verdict {
    int status = 0;
    const char* reason = "ok"; // the short reason scripts read
    std::string detail;        // the text report's explanation
    place where;
    // Where the decoder saw it go wrong (samples): a failure, or the first bad check byte;
    // negative for other verdicts.
    double point = -1;
};

// What the report concludes: 0 when a whole signal was decoded, every check byte of a
// frame is right and the payload is as expected; 1 if not.
verdict judge(const report_input& in);

// The smallest margin of either kind of run, or a negative number when there were none.
double margin_of(const run_stats& zeros, const run_stats& ones);

// The sender's rate, in samples per second, as the report gives it.
double sender_rate(const report_input& in);

// Prints the report on stdout and returns the verdict's exit status, or 2 after a message
// on stderr when the report could not be written.
int print_report(const report_input& in, const verdict& v, bool json);
