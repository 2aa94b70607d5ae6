// Reads a written WAV file or a recording of a played signal back and undoes the line
// code, so that tests can compare what a program sent with what it was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct decoded_signal {
    std::string error; // empty when the samples are a well-formed waveform
    std::vector<std::uint8_t> payload;
};

struct wav_contents {
    std::string error; // empty when the file has the canonical 44-byte PCM header
    std::uint32_t rate = 0;
    std::uint32_t bytes_per_second = 0;
    std::vector<std::uint8_t> samples;
};

// Checks every rule of the waveform: levels 0x00/0xFF only, alternating runs starting
// high, the lead-in, the sync and end marks, and runs of 2 or 3 in between.
decoded_signal decode_sent_samples(const std::uint8_t* samples, std::size_t length);

// Decodes a recording, at `recording_rate` samples per second, of a signal sent at
// `rate`, as a sound server delivers it: resampled, between stretches of silence
// (0.0), at full level (-1.0 to 1.0). Runs are timed between interpolated crossings of
// the middle level (of half the level where the signal meets silence) and rounded to
// whole sent samples; a length more than 0.35 samples from a whole number is an error.
decoded_signal decode_recording(const std::vector<float>& recording, double recording_rate, double rate);

wav_contents read_wav(const std::string& path);

// The payload of a sender's WAV file, read straight from its samples (empty when the
// file or its signal is not right).
std::vector<std::uint8_t> payload_of(const std::string& wav_path);
