// Flash frame: whole 128-byte pages of the memory image, each followed by the exclusive
// or of its bytes, behind "$", the first page's address and the page count.
#pragma once

#include <cstdint>
#include <cstdio>

#include "protocol.hpp"

struct flash_frame {
    std::uint8_t* bytes; // calloc'ed; null when the allocation failed
    std::int32_t length;
};

// Widens image_low/image_high to whole pages (stored back), prints the range and the
// page count on `lines` (nothing when it is null), and builds the frame. Needs
// image_low <= image_high. On a failed allocation it reports "calloc" and returns a
// null frame.
flash_frame build_flash_frame(std::FILE* lines = stdout);

// Reads the Intel HEX file at `path` into a fresh memory image and builds its frame as
// pagewarble sends it, the range and page-count lines going to `lines` (nothing when it
// is null). A file that cannot be opened or read, a rejected line and a file without
// data end with a message on stderr (pagewarble's, naming `path`) and a null frame.
flash_frame flash_frame_from_hex(const char* path, std::FILE* lines);

// Reads the Intel HEX stream already open for reading (a file, or a memory stream), which
// the caller closes, into a fresh memory image (intel_hex.hpp). A read error and a
// rejected line end with a message on stderr (a read error's naming `path`) and false;
// a file without data is read (image_low > image_high) and left to the caller.
bool image_from_hex_stream(std::FILE* file, const char* path);

// The same for a stream already open for reading (a file, or a memory stream), which
// the caller closes; messages name it `path`.
flash_frame flash_frame_from_hex_stream(std::FILE* file, const char* path, std::FILE* lines);
