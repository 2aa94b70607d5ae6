// The audio device as the rest of the program sees it, the same on every platform.
// One file per platform implements it: audio_device_alsa.cpp on Linux (ALSA's
// "default" device) and audio_device_wave_out.cpp on Windows (wave-out, WAVE_MAPPER).
// Each direction has its own handle and operations, so an input direction can stand
// beside the output one without changing it.
#pragma once

#include <string>

#include "pcm_records.hpp"

// An open output device; what it holds is the platform file's business.
struct audio_output;

enum class queue_result {
    queued,
    not_prepared, // the device refused the buffer record
    not_written,  // the device did not take the buffer for playing
};

// Opens the preferred output device for `format` (8-bit mono PCM at its rate), or
// returns null when it cannot be opened.
audio_output* open_output(const WAVEFORMATEX& format);

// Hands one buffer to the device to be played once, and returns at once. The record and
// its samples must stay in place until the device is closed.
queue_result queue_output(audio_output* device, WAVEHDR& buffer);

// Whether the device has played the queued buffer to its end. Set by the device's own
// thread; cheap to ask.
bool output_done(const audio_output* device);

// Waits until the queued buffer has been played, closes the device and frees its handle.
// Returns an empty text when the whole signal went out, or why it did not (a gap from an
// underrun, a device failure in mid-play).
std::string close_output(audio_output* device);
