// The audio device as the rest of the program sees it, the same on every platform.
// One file per platform and direction implements it: for output audio_device_alsa.cpp
// on Linux (ALSA's "default" device) and audio_device_wave_out.cpp on Windows
// (wave-out, WAVE_MAPPER); for input audio_input_alsa.cpp and audio_input_wave_in.cpp
// (wave-in, WAVE_MAPPER). Each direction has its own handle and operations, and its own
// files, so a program links only the direction it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcm_records.hpp"

// What an output device plays after the queued buffer, before it reports the end: a
// stretch of mid-level silence. A sound server that converts the rate holds back the
// last milliseconds of a stream in its resampler and drops them when the stream ends;
// with the silence behind it, what is dropped is silence and the signal arrives whole.
// It is not part of the waveform: nothing else counts it.
inline constexpr std::uint8_t SILENCE_LEVEL = 0x80;
inline constexpr std::uint32_t TAIL_SILENCE_MS = 100;

// The number of samples of that silence at the format's rate.
inline std::uint32_t tail_silence_samples(const WAVEFORMATEX& format) {
    return static_cast<std::uint32_t>(format.nSamplesPerSec) * TAIL_SILENCE_MS / 1000;
}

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

// Hands one buffer to the device to be played once, followed by the tail of silence,
// and returns at once. The record and its samples must stay in place until the device
// is closed.
queue_result queue_output(audio_output* device, WAVEHDR& buffer);

// Whether the device has played the queued buffer and the silence after it to their
// end, or has stopped playing because the signal broke off (a gap, or a failure of the
// device): what would follow a break is of no use to the receiver, so nothing more is
// played. Set by the device's own thread; cheap to ask. Asked about once a second while
// the buffer plays (wave-out then also looks at the position for a gap).
bool output_done(const audio_output* device);

// How playback ended.
struct output_end {
    // Empty when the whole signal went out, or why it did not (a gap, found from the
    // stream's progress against the clock whether or not the sound system reported an
    // underrun; a device failure in mid-play).
    std::string fault;
    // With a fault: whether it is known where the signal broke off, and where, in samples
    // from the start of the queued buffer (the silence after it continues the count).
    bool break_known = false;
    std::uint64_t break_sample = 0;
};

// Ends playing: once output_done says so, or at once after a failed queue_output (what
// may still play then is stopped). Says how playing ended; quick, whatever state the
// sound system is in.
output_end stop_output(audio_output* device);

// Closes the device and frees its handle, after stop_output. A sound server that has
// stopped working may hold this up until it goes on again, so what stop_output said is
// best told before.
void close_output(audio_output* device);

// An open input device; what it holds is the platform file's business.
struct audio_input;

// Opens the preferred capture device for 16-bit signed mono samples at `rate` per
// second, recording from then on, or returns null when it cannot be opened.
audio_input* open_input(std::uint32_t rate);

// Waits for the next `frames` samples and stores them at `samples`. Returns an empty
// text, or why the samples could not be read: an overrun (samples were lost because
// they were not read in time) or a device failure. After a failure the recording has a
// gap, so the caller stops.
std::string read_input(audio_input* device, std::int16_t* samples, std::size_t frames);

// A place where the recording's count of samples moved against the clock and stayed
// moved, by less than counts as samples lost: a sound server's graph that dropped a
// cycle of what it recorded (the count falls behind: a later start), or gave one twice
// (an earlier start). A graph that changes its cycle moves the count too, so a jump is
// only a hint: it says where the recording may have a seam.
struct input_jump {
    std::uint64_t frame = 0; // frames read when it was seen (it lies in the block before)
    double seconds = 0;      // how far the start of the recording moved: later is positive
};

// Every jump seen so far, in order, the last one also when only the last read saw it;
// none where the device does not compare its count with the clock (wave-in).
std::vector<input_jump> input_jumps(const audio_input* device);

// Stops recording, closes the device and frees its handle.
void close_input(audio_input* device);
