#include "level_meter.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Counts one sample the careful way: left out when it is not a number or infinite.
void count_sample(channel_level& level, envelope_bucket& b, float v) {
    if (!std::isfinite(v)) {
        return;
    }
    level.peak = std::max(level.peak, std::abs(v));
    level.sum_squares += static_cast<double>(v) * v;
    ++level.samples;
    b.low = std::min(b.low, v);
    b.high = std::max(b.high, v);
}

// Independent accumulators, eight samples at a time.
constexpr std::size_t LANES = 8;

// Where one channel's samples lie in a run of frames: every `stride`-th value from
// `offset`. Mono and stereo runs have a fixed layout, which the vector path reads.
template <std::size_t STRIDE, std::size_t OFFSET>
struct fixed_layout {
    static constexpr std::size_t stride = STRIDE;
    static constexpr std::size_t offset = OFFSET;
};
struct any_layout {
    std::size_t stride;
    std::size_t offset;
};

#if defined(__SSE2__)
// Four samples of the channel from frame `i` on.
template <typename Layout>
inline __m128 load_four(const float* frames, std::size_t i) {
    if constexpr (Layout::stride == 1) {
        return _mm_loadu_ps(frames + i);
    } else {
        const __m128 first = _mm_loadu_ps(frames + 2 * i);
        const __m128 second = _mm_loadu_ps(frames + 2 * i + 4);
        if constexpr (Layout::offset == 0) {
            return _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
        } else {
            return _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
        }
    }
}

template <typename Layout>
constexpr bool has_vector_path = false;
template <std::size_t STRIDE, std::size_t OFFSET>
constexpr bool has_vector_path<fixed_layout<STRIDE, OFFSET>> = STRIDE == 1 || (STRIDE == 2 && OFFSET < 2);
#endif

// Counts one channel's samples in `count` frames that all fall into the channel's last
// envelope bucket. Every sample is taken for finite first, without a branch: their
// squares' sum is finite exactly when they all were, and only then are the figures kept;
// else the run is counted again the careful way. The comparisons are those of std::min
// and std::max, so the figures are the ones that counting sample by sample gives; the
// squares are summed in four sums of pairs and those in order, the same in both paths.
template <typename Layout>
void count_run(channel_level& level, const float* frames, std::size_t count, Layout layout) {
    envelope_bucket& b = level.envelope.back();
    const auto sample = [&](std::size_t i) { return frames[i * layout.stride + layout.offset]; };
    float peak[LANES];
    float low[LANES];
    float high[LANES];
    double sum[LANES / 2] = {};
    for (std::size_t l = 0; l < LANES; ++l) {
        peak[l] = level.peak;
        low[l] = b.low;
        high[l] = b.high;
    }
    const std::size_t whole = count - count % LANES;
    std::size_t i = 0;
#if defined(__SSE2__)
    // The same lanes in SSE registers, where GCC leaves the loop scalar: maxps and minps
    // compare as the loop below does, and the squares are summed in doubles as it sums them.
    if constexpr (has_vector_path<Layout>) {
        const __m128 sign = _mm_set1_ps(-0.0F);
        __m128 peak0 = _mm_set1_ps(level.peak);
        __m128 peak1 = peak0;
        __m128 low0 = _mm_set1_ps(b.low);
        __m128 low1 = low0;
        __m128 high0 = _mm_set1_ps(b.high);
        __m128 high1 = high0;
        __m128d sum0 = _mm_setzero_pd();
        __m128d sum1 = sum0;
        for (; i < whole; i += LANES) {
            const __m128 v0 = load_four<Layout>(frames, i);
            const __m128 v1 = load_four<Layout>(frames, i + 4);
            peak0 = _mm_max_ps(_mm_andnot_ps(sign, v0), peak0);
            peak1 = _mm_max_ps(_mm_andnot_ps(sign, v1), peak1);
            low0 = _mm_min_ps(v0, low0);
            low1 = _mm_min_ps(v1, low1);
            high0 = _mm_max_ps(v0, high0);
            high1 = _mm_max_ps(v1, high1);
            const __m128d d0 = _mm_cvtps_pd(v0);
            const __m128d d1 = _mm_cvtps_pd(_mm_movehl_ps(v0, v0));
            const __m128d d2 = _mm_cvtps_pd(v1);
            const __m128d d3 = _mm_cvtps_pd(_mm_movehl_ps(v1, v1));
            sum0 = _mm_add_pd(sum0, _mm_add_pd(_mm_mul_pd(d0, d0), _mm_mul_pd(d1, d1)));
            sum1 = _mm_add_pd(sum1, _mm_add_pd(_mm_mul_pd(d2, d2), _mm_mul_pd(d3, d3)));
        }
        _mm_storeu_ps(peak, peak0);
        _mm_storeu_ps(peak + 4, peak1);
        _mm_storeu_ps(low, low0);
        _mm_storeu_ps(low + 4, low1);
        _mm_storeu_ps(high, high0);
        _mm_storeu_ps(high + 4, high1);
        _mm_storeu_pd(sum, sum0);
        _mm_storeu_pd(sum + 2, sum1);
    }
#endif
    for (; i < whole; i += LANES) {
        for (std::size_t l = 0; l < LANES; ++l) {
            const float v = sample(i + l);
            const float a = std::abs(v);
            peak[l] = peak[l] < a ? a : peak[l];
            low[l] = v < low[l] ? v : low[l];
            high[l] = high[l] < v ? v : high[l];
        }
        // Squares in four sums, each of two samples at a time, as the vector path adds them.
        for (std::size_t l = 0; l < LANES / 2; ++l) {
            const std::size_t first = i + l / 2 * 4 + l % 2;
            const auto v = static_cast<double>(sample(first));
            const auto w = static_cast<double>(sample(first + 2));
            sum[l] += v * v + w * w;
        }
    }
    for (; i < count; ++i) {
        const float v = sample(i);
        const float a = std::abs(v);
        peak[0] = peak[0] < a ? a : peak[0];
        low[0] = v < low[0] ? v : low[0];
        high[0] = high[0] < v ? v : high[0];
        sum[0] += static_cast<double>(v) * v;
    }
    double total = 0;
    for (const double part : sum) {
        total += part;
    }
    if (!std::isfinite(total)) {
        for (std::size_t k = 0; k < count; ++k) {
            count_sample(level, b, sample(k));
        }
        return;
    }
    for (std::size_t l = 0; l < LANES; ++l) {
        level.peak = std::max(level.peak, peak[l]);
        b.low = std::min(b.low, low[l]);
        b.high = std::max(b.high, high[l]);
    }
    level.sum_squares += total;
    level.samples += count;
}

// The same figures for a run of unsigned 8-bit samples of one channel, each (b - 128) / 128
// as the recording reader makes it: the lowest and highest byte give the envelope and the
// peak, and the squares are summed as integers. Every square of such a sample, and every
// sum of them below 2^39, is a multiple of 2^-14 that a double holds exactly, so the
// float path's sums, in whatever order, come to this integer sum / 16384 exactly.
void count_run_u8(channel_level& level, const std::uint8_t* bytes, std::size_t count) {
    envelope_bucket& b = level.envelope.back();
    unsigned low = 255;
    unsigned high = 0;
    std::uint64_t squares = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (count >= 16) {
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        __m128i lows = _mm_set1_epi8(static_cast<char>(0xFF));
        __m128i highs = _mm_setzero_si128();
        while (i + 16 <= count) {
            // Each 32-bit lane gains at most 4 * 128^2 = 2^16 a step: 2^14 steps stay below 2^31.
            const std::size_t steps = std::min<std::size_t>((count - i) / 16, std::size_t{1} << 14);
            __m128i sums = _mm_setzero_si128();
            for (std::size_t s = 0; s < steps; ++s, i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
                lows = _mm_min_epu8(lows, v);
                highs = _mm_max_epu8(highs, v);
                const __m128i centred = _mm_xor_si128(v, bias); // b - 128 as a signed byte
                const __m128i first = _mm_srai_epi16(_mm_unpacklo_epi8(centred, centred), 8);
                const __m128i second = _mm_srai_epi16(_mm_unpackhi_epi8(centred, centred), 8);
                sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_madd_epi16(first, first), _mm_madd_epi16(second, second)));
            }
            alignas(16) std::uint32_t lanes[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
            squares += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
        }
        alignas(16) std::uint8_t l[16];
        alignas(16) std::uint8_t h[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(l), lows);
        _mm_store_si128(reinterpret_cast<__m128i*>(h), highs);
        for (std::size_t k = 0; k < 16; ++k) {
            low = std::min<unsigned>(low, l[k]);
            high = std::max<unsigned>(high, h[k]);
        }
    }
#endif
    for (; i < count; ++i) {
        const int v = bytes[i] - 128;
        low = std::min<unsigned>(low, bytes[i]);
        high = std::max<unsigned>(high, bytes[i]);
        squares += static_cast<std::uint64_t>(v * v);
    }
    if (count == 0) {
        return;
    }
    const auto sample = [](unsigned byte) { return static_cast<float>(static_cast<int>(byte) - 128) * (1.0F / 128); };
    const float lowest = sample(low);
    const float highest = sample(high);
    level.peak = std::max(level.peak, std::max(std::abs(lowest), std::abs(highest)));
    b.low = std::min(b.low, lowest);
    b.high = std::max(b.high, highest);
    level.sum_squares += static_cast<double>(squares) * (1.0 / 16384);
    level.samples += count;
}

// Splits `frames` frames into runs that each fall into one envelope bucket and hands each
// run, by its first frame and length, to `count`.
template <typename Count>
void feed_runs(level_meter& m, std::size_t frames, std::size_t metered, const Count& count) {
    std::size_t f = 0;
    while (f < frames) {
        // The bucket's boundary is found once for the run of frames that fall into it.
        if (m.frames / m.bucket_frames >= ENVELOPE_BUCKETS) {
            merge_buckets(m);
        }
        const std::uint64_t into = m.frames % m.bucket_frames;
        if (into == 0) {
            for (std::size_t c = 0; c < metered; ++c) {
                m.channels[c].envelope.push_back({});
            }
        }
        const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(frames - f, m.bucket_frames - into));
        count(f, run);
        f += run;
        m.frames += run;
    }
}

} // namespace

void level_meter_feed_u8(level_meter& m, const std::uint8_t* samples, std::size_t frames) {
    if (m.channels.empty()) {
        return;
    }
    feed_runs(m, frames, 1, [&](std::size_t f, std::size_t run) { count_run_u8(m.channels[0], samples + f, run); });
}

void level_meter_feed(level_meter& m, const float* samples, std::size_t frames, std::size_t channels) {
    const std::size_t metered = std::min(channels, m.channels.size());
    feed_runs(m, frames, metered, [&](std::size_t f, std::size_t run) {
        const float* const frames_in = samples + f * channels;
        if (channels == 1 && metered == 1) {
            count_run(m.channels[0], frames_in, run, fixed_layout<1, 0>{});
        } else if (channels == 2 && metered == 2) {
            count_run(m.channels[0], frames_in, run, fixed_layout<2, 0>{});
            count_run(m.channels[1], frames_in, run, fixed_layout<2, 1>{});
        } else {
            for (std::size_t c = 0; c < metered; ++c) {
                count_run(m.channels[c], frames_in, run, any_layout{channels, c});
            }
        }
    });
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
