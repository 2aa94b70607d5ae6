// The sending stage shared by both programs: payload -> waveform -> WAV file or device.
#pragma once

#include <atomic>
#include <cstdint>

#include "wave_out.hpp"

// Format record and buffer record of the current waveform. They live for the whole
// process because the audio device reads them until it is closed.
extern WAVEFORMATEX pcm_format;
extern WAVEHDR wave_header;

// Set once by on_wave_out when the device has played the buffer.
extern std::atomic<bool> playback_done;

// Builds the waveform of `count` payload bytes at `rate` samples per second and writes
// it as a WAV file to `out_path`, or plays it live when `out_path` is null. Returns 0,
// or -1 after reporting the failure on stderr.
int send_waveform(const std::uint8_t* payload, std::int32_t count, std::int32_t rate, const char* out_path);

// Writes a canonical 44-byte-header PCM WAV file. Returns 0, or -1 after reporting the
// failure; a file left incomplete by a failed write is removed.
int write_wav(const std::uint8_t* samples, std::int32_t length, const char* path, const WAVEFORMATEX& format);

// Plays the waveform described by pcm_format and wave_header once on the default output,
// with a timing line and a progress line redrawn every second. `count` is the payload's
// byte count, used for the printed figures only. Returns 0, or -1 after reporting.
int play_waveform(std::int32_t count);

void CALLBACK on_wave_out(HWAVEOUT device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);
