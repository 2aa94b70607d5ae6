// What the payload must be: the flash frame of an Intel HEX file (built by pagewarble's own
// reader and frame builder), a file's bytes, or the zero stream. Checked as the payload is
// decoded, so neither side is ever held whole (a HEX frame is at most 66 KB).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class expectation_kind { none, hex, raw, zero };

struct expectation {
    expectation_kind kind = expectation_kind::none;
    std::string source;              // the file, or "zero stream"
    std::vector<std::uint8_t> frame; // hex: the whole frame
    std::FILE* raw = nullptr;        // raw: the open file
    std::uint64_t checked = 0;       // payload bytes compared so far
    bool differs = false;
    std::uint64_t first_difference = 0;
    double difference_time = 0; // where the differing byte began in the recording (samples)
};

// Reads the Intel HEX file as pagewarble does and builds its frame; on a file pagewarble
// refuses, its message is on stderr and the result is false.
bool expect_hex(expectation& e, const std::string& path);
// Opens the file whose bytes the payload must be; false after a message on stderr.
bool expect_raw(expectation& e, const std::string& path);
void expect_zero(expectation& e);

// Back to the start, for a payload that begins again.
void expectation_rewind(expectation& e);
// Compares the next payload bytes (each with its time in the recording); false after a
// message on stderr when the expected file cannot be read.
bool expectation_check(expectation& e, const std::uint8_t* bytes, const double* times, std::size_t count);
// The payload ended after `length` bytes at `end_time`: an expectation with bytes left
// differs there. False after a message on stderr when the expected file cannot be read.
bool expectation_finish(expectation& e, std::uint64_t length, double end_time);
