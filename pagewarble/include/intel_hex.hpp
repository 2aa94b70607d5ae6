// Intel HEX reader: checks a firmware file line by line and copies its data bytes into
// a 64 KiB memory image, keeping the lowest and highest address written.
#pragma once

#include <cstdint>
#include <cstdio>

#include "protocol.hpp"

extern std::uint8_t flash_image[IMAGE_SIZE];
// Lowest and highest address written; 0xFFFF and 0 while nothing has been written.
extern std::uint32_t image_low;
extern std::uint32_t image_high;

// Back to the start state: image all zero, bounds 0xFFFF and 0.
void reset_image();

// Decodes two hexadecimal characters (either case) into a byte; any other character
// counts as 0 for its half.
std::uint8_t hex_pair(const char* text);

// Reads the opened file to its end. Returns 0 when every line was accepted, or -1 at
// the first rejected line after printing why on stderr. After its colon a record line
// holds only hexadecimal digits up to its line end; any other character, a zero byte
// included, rejects the line. Only lines that pass every
// check change the image.
int read_intel_hex(std::FILE* file);

// Writes one data record line: `count` bytes (1 to 255) from `bytes` at `address` (the
// record ends below 0x10000), in capitals, with its checksum and a line feed.
void write_hex_data_record(std::FILE* file, std::uint32_t address, const std::uint8_t* bytes, std::uint32_t count);

// The end-of-file record's line.
inline constexpr char HEX_END_OF_FILE[] = ":00000001FF\n";
