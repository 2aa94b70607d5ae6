// The waveform of a send, built once and described by the process-wide records
// pcm_format and wave_header, which the WAV writer and the output device read.
#pragma once

#include <cstdint>

// Clears both records, builds the waveform of `count` payload bytes and describes it as
// 8-bit mono PCM at `rate` samples per second. Returns 0, or -1 after reporting the
// failure on stderr (a payload too large for one waveform, a failed allocation). The
// waveform lives until the next call or the end of the process: a device reads it while
// it plays.
int prepare_waveform(const std::uint8_t* payload, std::int32_t count, std::int32_t rate);

// Writes the prepared waveform as a WAV file to `path`. Returns 0, or -1 after the
// writer's message.
int write_waveform_wav(const char* path);
