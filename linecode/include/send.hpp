// The sending stage shared by both programs: payload -> waveform -> WAV file or device.
#pragma once

#include <cstdint>

// Builds the waveform of `count` payload bytes at `rate` samples per second and writes
// it as a WAV file to `out_path`, or plays it live when `out_path` is null. Returns 0,
// or -1 after reporting the failure on stderr.
int send_waveform(const std::uint8_t* payload, std::int32_t count, std::int32_t rate, const char* out_path);
