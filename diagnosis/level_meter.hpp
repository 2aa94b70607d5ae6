// The level of every channel of a recording, and its envelope: the lowest and highest
// sample of each stretch of it, in at most ENVELOPE_BUCKETS stretches of equal length
// (two neighbours merge when the recording outgrows them), in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

inline constexpr std::size_t ENVELOPE_BUCKETS = 1024;

struct envelope_bucket {
    float low = 0;
    float high = 0;
};

struct channel_level {
    float peak = 0; // largest magnitude
    double sum_squares = 0;
    std::uint64_t samples = 0;             // finite samples counted
    std::vector<envelope_bucket> envelope; // from the first frame on
};

struct level_meter {
    std::vector<channel_level> channels;
    std::uint64_t frames = 0;
    std::uint64_t bucket_frames = 1; // frames in each envelope bucket
};

void level_meter_start(level_meter& m, std::size_t channels);
// Counts `frames` frames of `channels` interleaved samples (full scale +-1). Samples that
// are not a number or infinite are left out.
void level_meter_feed(level_meter& m, const float* samples, std::size_t frames, std::size_t channels);
// The same for a mono recording of unsigned 8-bit samples as stored (128 is zero), with
// the same figures as level_meter_feed of the samples as floats, (b - 128) / 128.
void level_meter_feed_u8(level_meter& m, const std::uint8_t* samples, std::size_t frames);

// The levels in dBFS (a full-scale sine's RMS is -3 dBFS); empty for a silent channel.
std::optional<double> peak_dbfs(const channel_level& c);
std::optional<double> rms_dbfs(const channel_level& c);
// The 1-based channel with the highest RMS level (1 when none has any).
int loudest_of(const level_meter& m);
