// The decoder core driven directly, as a live listener drives it: blocks of any size,
// progress between blocks, and a signal that breaks off before the one that is whole;
// and the level meter's path for 8-bit samples against its path for floats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "level_meter.hpp"
#include "line_code.hpp"
#include "sha256.hpp"

namespace {

std::string sha256_of(const std::string& text, std::size_t piece) {
    sha256_state state = sha256_start();
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t n = std::min(piece, text.size() - at);
        sha256_update(state, reinterpret_cast<const std::uint8_t*>(text.data() + at), n);
    }
    return sha256_hex(state);
}

// The sender's waveform for `payload` as float samples at full scale.
std::vector<float> signal_of(const std::vector<std::uint8_t>& payload) {
    const auto count = static_cast<std::int32_t>(payload.size());
    const std::int32_t length = waveform_length(payload.data(), count);
    std::uint8_t* wave = build_waveform(length, count, payload.data());
    std::vector<float> samples;
    for (std::int32_t i = 0; i < length; ++i) {
        samples.push_back(wave[i] == 0xFF ? 0.8F : -0.8F);
    }
    std::free(wave);
    return samples;
}

// Samples of silence before and after a signal in these tests.
constexpr std::size_t SILENCE = 3000;

// The sender's waveform for `payload` with SILENCE samples of silence on either side.
std::vector<float> signal_in_silence(const std::vector<std::uint8_t>& payload) {
    std::vector<float> samples(SILENCE, 0.0F);
    const std::vector<float> signal = signal_of(payload);
    samples.insert(samples.end(), signal.begin(), signal.end());
    samples.insert(samples.end(), SILENCE, 0.0F);
    return samples;
}

// A frame of two pages whose second check byte is wrong.
std::vector<std::uint8_t> frame_with_bad_page() {
    std::vector<std::uint8_t> frame = {'$', 0x01, 0x00, 0x00, 0x02};
    for (int page = 0; page < 2; ++page) {
        std::uint8_t check = 0;
        for (int k = 0; k < 128; ++k) {
            const auto byte = static_cast<std::uint8_t>(page * 7 + k * 3);
            frame.push_back(byte);
            check ^= byte;
        }
        frame.push_back(page == 1 ? static_cast<std::uint8_t>(check ^ 1) : check);
    }
    return frame;
}

} // namespace

TEST(Sha256, KnownDigestsInAnyPieces) {
    EXPECT_EQ(sha256_of("", 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_of("abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_of(std::string(1000000, 'a'), 997),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Decoder, BlocksOfAnySizeGiveTheSameBytesAndProgress) {
    const std::vector<std::uint8_t> frame = frame_with_bad_page();
    const std::vector<float> samples = signal_in_silence(frame);

    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        decoder d;
        decoder_start(d, 44100);
        std::vector<std::uint8_t> bytes;
        bool saw_receiving = false;
        for (std::size_t at = 0; at < samples.size(); at += block) {
            decoder_feed(d, samples.data() + at, std::min(block, samples.size() - at));
            bytes.insert(bytes.end(), d.fresh.begin(), d.fresh.end());
            EXPECT_FALSE(d.restarted);
            EXPECT_EQ(d.result.bytes, bytes.size());
            saw_receiving = saw_receiving || d.state == decoder_state::receiving;
            if (at + block <= SILENCE) {
                EXPECT_EQ(d.state, decoder_state::waiting) << "block " << block << " at " << at;
            }
        }
        decoder_finish(d);
        EXPECT_TRUE(saw_receiving);
        EXPECT_EQ(d.state, decoder_state::complete);
        EXPECT_EQ(bytes, frame);
        EXPECT_EQ(d.result.frame.pages_checked, 2U);
        EXPECT_EQ(d.result.frame.bad_pages, std::vector<std::uint32_t>{1});
        EXPECT_TRUE(frame_parses(d.result.frame, d.result.bytes, true));
        EXPECT_NEAR(d.result.period, 1.0, 0.01);
        EXPECT_NEAR(payload_runs(d.result, false).margin, 0.5, 0.03);
    }
}

TEST(Decoder, ASignalThatBreaksOffIsReplacedByTheNextWholeOne) {
    const std::vector<float> first = signal_of(std::vector<std::uint8_t>(50, 0xA5));
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    const std::vector<float> second = signal_of(payload);
    std::vector<float> samples(first.begin(), first.begin() + 400); // cut inside the payload
    samples.insert(samples.end(), 2000, 0.0F);
    samples.insert(samples.end(), second.begin(), second.end());

    decoder d;
    decoder_start(d, 44100);
    decoder_feed(d, samples.data(), 600);
    EXPECT_EQ(d.state, decoder_state::waiting);
    EXPECT_EQ(d.result.failure, decode_failure::lost);
    decoder_feed(d, samples.data() + 600, samples.size() - 600);
    EXPECT_TRUE(d.restarted);
    EXPECT_EQ(d.fresh, payload);
    EXPECT_EQ(d.attempts, 2U);
    EXPECT_EQ(d.state, decoder_state::complete);
    EXPECT_EQ(d.result.failure, decode_failure::none);
}

namespace {

struct window_counts {
    std::size_t before = 0; // edges at or before the point
    std::size_t after = 0;
};

window_counts count_edges(const failure_window& w) {
    window_counts counts;
    for (const window_edge& edge : w.edges) {
        ++(edge.time <= w.point ? counts.before : counts.after);
    }
    return counts;
}

// The bits of the `count` runs that end at the edges from `from` on, as a byte.
unsigned bits_from(const failure_window& w, std::size_t from, std::size_t count) {
    unsigned byte = 0;
    for (std::size_t i = from; i < from + count && i < w.edges.size(); ++i) {
        EXPECT_NE(w.edges[i].ended, run_kind::other) << "edge " << i;
        byte = byte << 1 | (w.edges[i].ended == run_kind::one ? 1U : 0U);
    }
    return byte;
}

} // namespace

TEST(DecoderWindow, HoldsTheSamplesAndRunsAroundTheFirstBadCheckByte) {
    const std::vector<std::uint8_t> frame = frame_with_bad_page();
    const std::vector<float> samples = signal_in_silence(frame);

    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, samples.size()}) {
        SCOPED_TRACE(block);
        decoder d;
        decoder_start(d, 44100, true);
        for (std::size_t at = 0; at < samples.size(); at += block) {
            decoder_feed(d, samples.data() + at, std::min(block, samples.size() - at));
        }
        decoder_finish(d);
        const failure_window& w = d.result.window;
        ASSERT_TRUE(w.present);
        EXPECT_EQ(w.point, d.result.frame.first_bad_time);
        ASSERT_LE(w.first + w.samples.size(), samples.size());
        EXPECT_TRUE(std::equal(w.samples.begin(), w.samples.end(), samples.begin() + static_cast<long>(w.first)));
        // 20 runs before the check byte's first edge; after it the check byte's 8 runs and
        // the end mark.
        const window_counts counts = count_edges(w);
        EXPECT_EQ(counts.before, WINDOW_RUNS_BEFORE + 1);
        EXPECT_GE(counts.after, 9U);
        EXPECT_EQ(bits_from(w, counts.before, 8), frame.back());
        EXPECT_EQ(bits_from(w, counts.before - 8, 8), frame[frame.size() - 2]);
        EXPECT_FALSE(w.levels.empty());
    }
}

TEST(DecoderWindow, HoldsTheRunsAroundARunThatIsNoBitAndOnlyWhenAsked) {
    std::vector<std::uint8_t> payload(40, 0x5A);
    std::vector<float> samples = signal_in_silence(payload);
    // A click in the middle of the payload holds the line high for 5 samples.
    const std::size_t click = samples.size() / 2;
    std::fill(samples.begin() + static_cast<long>(click), samples.begin() + static_cast<long>(click + 5), 0.8F);

    for (const bool keep : {false, true}) {
        decoder d;
        decoder_start(d, 44100, keep);
        decoder_feed(d, samples.data(), samples.size());
        decoder_finish(d);
        EXPECT_EQ(d.result.failure, decode_failure::bad_run);
        const failure_window& w = d.result.window;
        ASSERT_EQ(w.present, keep);
        if (!keep) {
            EXPECT_TRUE(w.samples.empty() && w.edges.empty());
            continue;
        }
        EXPECT_EQ(w.point, d.result.failure_time);
        const window_counts counts = count_edges(w);
        EXPECT_EQ(counts.before, WINDOW_RUNS_BEFORE + 1);
        EXPECT_EQ(counts.after, WINDOW_RUNS_AFTER + 1);
        // The run that broke it is no bit; the payload's bits before it.
        EXPECT_EQ(w.edges[counts.before].ended, run_kind::other);
        EXPECT_NEAR((w.edges[counts.before].time - w.point) / d.result.period, d.result.failure_run, 1e-9);
        EXPECT_TRUE(std::equal(w.samples.begin(), w.samples.end(), samples.begin() + static_cast<long>(w.first)));
    }
}

namespace {

// Every figure of two meters, exactly.
void expect_same_levels(const level_meter& a, const level_meter& b) {
    ASSERT_EQ(a.channels.size(), b.channels.size());
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.bucket_frames, b.bucket_frames);
    for (std::size_t c = 0; c < a.channels.size(); ++c) {
        EXPECT_EQ(a.channels[c].peak, b.channels[c].peak);
        EXPECT_EQ(a.channels[c].sum_squares, b.channels[c].sum_squares);
        EXPECT_EQ(a.channels[c].samples, b.channels[c].samples);
        ASSERT_EQ(a.channels[c].envelope.size(), b.channels[c].envelope.size());
        for (std::size_t i = 0; i < a.channels[c].envelope.size(); ++i) {
            EXPECT_EQ(a.channels[c].envelope[i].low, b.channels[c].envelope[i].low) << i;
            EXPECT_EQ(a.channels[c].envelope[i].high, b.channels[c].envelope[i].high) << i;
        }
    }
}

struct u8_levels_case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t block;                 // bytes fed at a time
    std::uint64_t bucket_frames = 1;   // as the meter starts, or as a long recording leaves it
};

std::vector<std::uint8_t> bytes_of(std::size_t count, std::uint8_t (*at)(std::size_t)) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = at(i);
    }
    return bytes;
}

} // namespace

// unwarble meters an 8-bit mono recording from its bytes; every figure must be what the
// float samples the decoder sees, (b - 128) / 128, give: the envelope, peak and RMS that
// the reports print, through bucket merges, runs of any length and block edges.
TEST(LevelMeter, EightBitSamplesGiveTheFiguresOfTheirFloats) {
    const auto every_value = [](std::size_t i) { return static_cast<std::uint8_t>(i * 37 + i / 256); };
    const auto square = [](std::size_t i) { return static_cast<std::uint8_t>(i % 4 < 2 ? 0xFF : 0x00); };
    const auto quiet = [](std::size_t i) { return static_cast<std::uint8_t>(126 + i % 5); };
    const auto low_only = [](std::size_t i) { return static_cast<std::uint8_t>(i % 7); };
    const std::vector<u8_levels_case> cases = {
        {"every value, one block", bytes_of(5000, every_value), 5000},
        {"every value, blocks of 7", bytes_of(5000, every_value), 7},
        {"every value, blocks of 4096", bytes_of(70001, every_value), 4096},
        {"full-scale square, bucket merges", bytes_of(300000, square), 32768},
        {"silence", std::vector<std::uint8_t>(20000, 128), 1000},
        {"quiet", bytes_of(33333, quiet), 32768},
        {"below zero only", bytes_of(1000, low_only), 100},
        {"shorter than a vector", bytes_of(15, every_value), 15},
        // One run of full-scale samples longer than 32-bit sums of squares hold (2^16
        // steps of 16 bytes), in a bucket as long as a recording of hours makes them.
        {"one run of 1100000", bytes_of(1100000, square), 1100000, std::uint64_t{1} << 21},
    };
    for (const u8_levels_case& c : cases) {
        SCOPED_TRACE(c.name);
        level_meter from_bytes;
        level_meter from_floats;
        level_meter_start(from_bytes, 1);
        level_meter_start(from_floats, 1);
        from_bytes.bucket_frames = c.bucket_frames;
        from_floats.bucket_frames = c.bucket_frames;
        std::vector<float> floats;
        for (const std::uint8_t b : c.bytes) {
            floats.push_back(static_cast<float>(b - 128) * (1.0F / 128));
        }
        for (std::size_t at = 0; at < c.bytes.size(); at += c.block) {
            const std::size_t n = std::min(c.block, c.bytes.size() - at);
            level_meter_feed_u8(from_bytes, c.bytes.data() + at, n);
            level_meter_feed(from_floats, floats.data() + at, n, 1);
        }
        expect_same_levels(from_bytes, from_floats);
    }
}
