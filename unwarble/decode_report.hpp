// The verdict on a decoded recording and its report. The report is built once, as plain
// data, from the decoder's result and the expectation; the text for a person and the JSON
// object for scripts are both rendered from it. A value that is not known (no signal, no
// runs, silence) is empty here: null in JSON, a word in the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis.hpp"

struct decoder;
struct expectation;

struct report_input {
    std::string path;
    int rate;
    int channels;
    int channel; // decoded, 1-based
    const decoder& d;
    const expectation& e;
    // Every channel's level over the recording (or the capture); none: not measured.
    const level_meter* levels = nullptr;
};

struct report_runs {
    std::uint64_t count = 0;
    std::optional<double> min, max, mean, sd; // in T; empty without runs
};

struct report_place {
    double seconds = 0;
    std::uint64_t byte = 0;
    std::optional<std::uint32_t> page;    // inside a frame only
    std::optional<std::uint32_t> address; // flash address of that byte
    bool in_header = false;               // the byte is one of the frame header's
};

// What the board would do with the recording (--device): see device.hpp.
struct report_device {
    std::string chip;
    std::uint32_t clock = 0;
    double offset_millivolts = 0;
    int channel = 1;
    bool signal = false; // a lead-in and sync mark
    bool frame = false;
    std::uint32_t start = 0, pages = 0, written = 0;
    bool started = false;
    std::string failure; // empty without one
    std::uint8_t failure_code = 0;
    std::optional<std::uint32_t> failure_page;
    bool compared = false;                    // pages compared with --hex's image
    std::optional<std::uint32_t> first_wrong; // address of the first page written wrong
    int status = 1;
    std::string reason;
    std::string detail;
    bool wrong_flash = false; // started, with a page that differs from the image
    bool play_again = false;  // an unsealed frame written, waiting for the same sound again
    // Frames' pages must lie below it.
    std::uint32_t application_end = APPLICATION_END;
};

// A seam the live capture saw in its own recording: its count of samples moved against
// the clock (see input_jumps).
struct report_jump {
    double at_seconds = 0; // where in the recording it was seen
    double moved_ms = 0;   // positive: the capture dropped that much; negative: repeated
};

struct report {
    // The recording.
    std::string path;
    int rate = 0;
    int channels = 0;
    int channel = 0;
    std::uint64_t lost_samples = 0; // samples that were not a number or infinite
    // Listening live: every seam the capture saw (none: an empty list); empty for a file.
    std::optional<std::vector<report_jump>> capture_jumps;

    // The signal.
    bool found = false;
    bool complete = false;
    std::optional<double> start_seconds, end_seconds;
    std::optional<double> sender_rate; // samples per second
    // What the rate was measured over: "whole signal" (sync mark to end mark), "part"
    // (sync mark to the last whole byte before a break) or "lead-in" (the first runs).
    std::string sender_rate_over;
    std::optional<bool> inverted;
    std::optional<double> peak_dbfs; // empty for a silent signal
    std::optional<double> clipped_fraction;

    // The payload.
    std::uint64_t bytes = 0;
    std::string sha256;
    bool is_frame = false;
    std::uint32_t frame_start = 0, frame_pages = 0, frame_pages_checked = 0;
    std::vector<std::uint32_t> bad_pages;
    // The frame's seal once every page arrived: "none", "right" or "wrong" (empty before),
    // with the CRC it carries and the one of the frame as it arrived.
    std::string seal;
    std::uint32_t seal_carried = 0, seal_computed = 0;

    // Timing of the payload's runs; only with a signal.
    report_runs zero_runs, one_runs;
    std::optional<double> margin;

    // The expectation, when there was one.
    std::optional<std::string> expected_kind; // "hex", "raw" or "zero"
    std::string expected_source;
    bool expected_equal = true;
    std::optional<std::uint64_t> first_difference;

    // The verdict.
    int status = 0;            // 0 when right, 1 when not
    std::string reason = "ok"; // the short reason scripts read
    std::string detail;        // the text report's explanation
    std::optional<report_place> where;
    // With --device the verdict above is the board's, the decoder's is kept here.
    std::optional<report_device> device;
    int decoded_status = 0;
    std::string decoded_reason;
    // The level, rate and margin in a word, the cause by the name devicesim gives it too,
    // and the advice.
    diagnosis diag;
    // Where the decoder saw it go wrong (samples): a failure, or the first bad check byte;
    // negative for other verdicts. The picture's second panel shows this place.
    double point = -1;
};

report build_report(const report_input& in);
// Makes the board's answer the report's verdict, status and cause; the board hears
// `levels`' channel `channel` (levels may be null). A sender faster than the board's
// clock keeps up with (cycles_per_sample) makes it refuse, whatever its model heard.
void add_device(report& r, report_device device, const level_meter* levels);
std::string report_text(const report& r);
std::string report_json(const report& r);

// Prints the report on stdout and returns its exit status: 0 when a whole signal was
// decoded, every check byte of a frame is right, a sealed frame's seal is right and the
// payload is as expected; 1 if not;
// 2 after a message on stderr when the report could not be written.
int print_decode_report(const report& r, bool json);
