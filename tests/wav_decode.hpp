// Reads a written WAV file back and undoes the line code, so that tests can compare
// what a program sent with what it was given.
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
decoded_signal decode_samples(const std::uint8_t* samples, std::size_t length);

wav_contents read_wav(const std::string& path);
