#include "level_meter.hpp"

#include <algorithm>
#include <cmath>

void level_meter_start(level_meter& m, std::size_t channels) {
    m = level_meter{};
    m.channels.assign(channels, channel_level{});
}

namespace {

// Halves the buckets: each pair becomes one of twice the length.
void merge_buckets(level_meter& m) {
    for (channel_level& c : m.channels) {
        std::vector<envelope_bucket>& e = c.envelope;
        for (std::size_t i = 0; i < e.size() / 2; ++i) {
            e[i] = {std::min(e[2 * i].low, e[2 * i + 1].low), std::max(e[2 * i].high, e[2 * i + 1].high)};
        }
        if (e.size() % 2 == 1) {
            e[e.size() / 2] = e.back();
        }
        e.resize((e.size() + 1) / 2);
    }
    m.bucket_frames *= 2;
}

} // namespace

void level_meter_feed(level_meter& m, const float* samples, std::size_t frames, std::size_t channels) {
    for (std::size_t f = 0; f < frames; ++f, ++m.frames) {
        if (m.frames / m.bucket_frames >= ENVELOPE_BUCKETS) {
            merge_buckets(m);
        }
        const bool fresh = m.frames % m.bucket_frames == 0;
        for (std::size_t c = 0; c < channels && c < m.channels.size(); ++c) {
            channel_level& level = m.channels[c];
            if (fresh) {
                level.envelope.push_back({});
            }
            const float v = samples[f * channels + c];
            if (!std::isfinite(v)) {
                continue;
            }
            level.peak = std::max(level.peak, std::abs(v));
            level.sum_squares += static_cast<double>(v) * v;
            ++level.samples;
            envelope_bucket& b = level.envelope.back();
            b.low = std::min(b.low, v);
            b.high = std::max(b.high, v);
        }
    }
}

std::optional<double> peak_dbfs(const channel_level& c) {
    if (c.peak <= 0) {
        return std::nullopt;
    }
    return 20 * std::log10(static_cast<double>(c.peak));
}

std::optional<double> rms_dbfs(const channel_level& c) {
    if (c.samples == 0 || c.sum_squares <= 0) {
        return std::nullopt;
    }
    // A full-scale square wave is 0 dBFS, a full-scale sine -3 dBFS.
    return 10 * std::log10(c.sum_squares / static_cast<double>(c.samples));
}

int loudest_of(const level_meter& m) {
    std::size_t loudest = 0;
    for (std::size_t c = 1; c < m.channels.size(); ++c) {
        if (m.channels[c].sum_squares > m.channels[loudest].sum_squares) {
            loudest = c;
        }
    }
    return static_cast<int>(loudest) + 1;
}
