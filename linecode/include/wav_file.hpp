// The WAV file writer: the waveform behind the canonical 44-byte PCM header.
#pragma once

#include <cstdint>

#include "pcm_records.hpp"

// Writes a canonical 44-byte-header PCM WAV file. Returns 0, or -1 after reporting the
// failure; a file left incomplete by a failed write is removed.
int write_wav(const std::uint8_t* samples, std::int32_t length, const char* path, const WAVEFORMATEX& format);

// Removes a file that a failed run left incomplete, so that it is not mistaken for a good
// one later: through a symbolic link the file it leads to, never the link itself, and
// only a regular file, so that a device such as /dev/full or /dev/stdout stays.
void discard_incomplete(const char* path);
