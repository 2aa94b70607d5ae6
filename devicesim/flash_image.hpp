// Flash contents from and to Intel HEX: the pages a firmware's frame carries, and the
// flash written out after a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The pages that pagewarble's frame for a HEX file carries: `start` (a page address),
// then 128 bytes per page, as the frame holds them (bytes the file does not set are 0).
struct frame_pages {
    std::uint32_t start = 0;
    std::vector<std::uint8_t> bytes;
};

// Reads `path` with pagewarble's reader and builds its frame. On failure pagewarble's
// message is on stderr and it returns false.
bool read_frame_pages(const std::string& path, frame_pages& pages);

// Reads `path` with pagewarble's reader as memory: the bytes the file sets, 0xFF (erased)
// everywhere else, `size` bytes from address 0; `highest` is the highest address it sets.
// On failure the reader's message is on stderr and it returns false.
bool read_memory_image(const std::string& path, std::size_t size, std::vector<std::uint8_t>& memory,
                       std::uint32_t& highest);

// Writes the frame's pages into `flash` (a device that took the frame whole holds this).
void apply_frame(const frame_pages& pages, std::vector<std::uint8_t>& flash);

// Writes `flash` to `path` as Intel HEX: 16-byte data records, leaving out those that are
// all 0xFF (erased), then the end record. Returns false after a message on failure.
bool write_intel_hex(const std::string& path, const std::vector<std::uint8_t>& flash);
