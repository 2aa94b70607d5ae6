// The -s option shared by both programs.
#pragma once

#include <cstdint>

inline constexpr std::int32_t DEFAULT_SAMPLE_RATE = 41667;
inline constexpr std::int32_t MIN_SAMPLE_RATE = 8000;
inline constexpr std::int32_t MAX_SAMPLE_RATE = 44100;

// Reads a number as atoi does (leading white space, one optional sign, then decimal
// digits up to the first other character; no digits gives 0), except that values beyond
// the 32-bit range are clamped to it instead of being undefined.
std::int32_t text_to_int(const char* text);

// Converts the value of -s. Out of range: prints the "invalid value of samples" message
// naming `program` and the text as typed, and returns -1. Otherwise stores it, returns 0.
int read_sample_rate(const char* program, const char* text, std::int32_t* rate);
