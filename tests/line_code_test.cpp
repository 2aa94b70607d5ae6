#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "line_code.hpp"
#include "wav_decode.hpp"

namespace {

using samples = std::vector<std::uint8_t>;

samples build(const samples& payload, std::int32_t count) {
    const std::int32_t length = waveform_length(payload.data(), count);
    std::uint8_t* wave = build_waveform(length, count, payload.data());
    EXPECT_NE(wave, nullptr);
    samples out(wave, wave + length);
    std::free(wave);
    return out;
}

samples build(const samples& payload) {
    return build(payload, static_cast<std::int32_t>(payload.size()));
}

void append_run(samples& out, std::uint8_t level, int length) {
    out.insert(out.end(), static_cast<std::size_t>(length), level);
}

} // namespace

TEST(LineCode, SingleByteA5MatchesTheWorkedExampleSampleBySample) {
    samples expected;
    for (int i = 0; i < 8; ++i) {
        expected.insert(expected.end(), {0xFF, 0xFF, 0x00, 0x00});
    }
    append_run(expected, 0xFF, 9);
    append_run(expected, 0x00, 9);
    const int runs[] = {3, 2, 3, 2, 2, 3, 2, 3};
    for (int r = 0; r < 8; ++r) {
        append_run(expected, r % 2 == 0 ? 0xFF : 0x00, runs[r]);
    }
    append_run(expected, 0xFF, 6);
    append_run(expected, 0x00, 6);
    ASSERT_EQ(expected.size(), 82U);
    EXPECT_EQ(build({0xA5}), expected);
    EXPECT_EQ(line_level, LEVEL_LOW);
}

TEST(LineCode, LengthsOfSmallPayloads) {
    struct {
        samples payload;
        std::int32_t count;
        std::int32_t length;
    } const cases[] = {
        {{}, 0, 62},
        {{0x00}, 0, 62},
        {{0x00}, -5, 62},
        {{0x00}, 1, 78},
        {{0xFF}, 1, 86},
        {{0x01}, 1, 79},
        {{0x01, 0x80, 0xFF}, 3, 62 + 17 + 17 + 24},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(waveform_length(c.payload.data(), c.count), c.length) << "count " << c.count;
        const samples wave = build(c.payload, c.count);
        EXPECT_EQ(static_cast<std::int32_t>(wave.size()), c.length);
        const decoded_signal decoded = decode_sent_samples(wave.data(), wave.size());
        EXPECT_EQ(decoded.error, "");
        EXPECT_EQ(decoded.payload, samples(c.payload.begin(), c.payload.begin() + std::max(c.count, 0)));
    }
}

TEST(LineCode, EveryByteValueDecodesBackAndMatchesBitByBitEncoding) {
    samples payload(512);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 167 + 13); // every value twice, scrambled order
    }
    const samples wave = build(payload);
    const decoded_signal decoded = decode_sent_samples(wave.data(), wave.size());
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.payload, payload);

    // The same samples written one bit at a time.
    samples reference(wave.size());
    line_level = LEVEL_LOW;
    std::uint8_t* out = put_byte_runs(reference.data(), 0x00);
    out = put_byte_runs(out, 0x00);
    out = std::fill_n(out, 9, std::uint8_t{0xFF});
    out = std::fill_n(out, 9, std::uint8_t{0x00});
    line_level = LEVEL_LOW;
    for (const std::uint8_t byte : payload) {
        out = put_byte_runs(out, byte);
    }
    out = std::fill_n(out, 6, std::uint8_t{0xFF});
    out = std::fill_n(out, 6, std::uint8_t{0x00});
    ASSERT_EQ(out, reference.data() + reference.size());
    EXPECT_EQ(wave, reference);
}

TEST(LineCode, EachWaveformStartsHighWhateverCameBefore) {
    const samples first = build({0x12, 0x34});
    const samples second = build({0x12, 0x34});
    EXPECT_EQ(first, second);
    EXPECT_EQ(second.front(), LEVEL_HIGH);

    // A stray byte written by hand leaves the level high; the next waveform still starts high.
    std::uint8_t scratch[24];
    line_level = LEVEL_LOW;
    put_byte_runs(scratch, 0x80);
    put_byte_runs(scratch, 0x00);
    put_byte_runs(scratch, 0x01);
    EXPECT_EQ(build({0x12, 0x34}), first);
}

TEST(LineCode, PutByteRunsAlternatesFromTheCurrentLevel) {
    std::uint8_t out[24] = {};
    line_level = LEVEL_HIGH;
    const std::uint8_t* end = put_byte_runs(out, 0xC0);
    ASSERT_EQ(end - out, 18);
    const samples expected = {0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF};
    EXPECT_EQ(samples(out, out + 18), expected);
    EXPECT_EQ(line_level, LEVEL_HIGH);
    line_level = LEVEL_LOW;
}

TEST(LineCode, LengthRefusesWaveformsPastTheSignedLimit) {
    EXPECT_EQ(MAX_PAYLOAD_BYTES, 134217724);
    // Zero-filled pages are not touched until read, so this costs little.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> zeros(
        static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(MAX_PAYLOAD_BYTES) + 1, 1)), &std::free);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(waveform_length(zeros.get(), MAX_PAYLOAD_BYTES), 62 + 16 * MAX_PAYLOAD_BYTES);
    EXPECT_EQ(waveform_length(zeros.get(), MAX_PAYLOAD_BYTES + 1), -1);
    EXPECT_EQ(waveform_length(zeros.get(), 2147483647), -1);
    // 62 + 16 * MAX is 2^31 - 2: one 1 bit reaches the limit exactly, two pass it.
    zeros.get()[0] = 0x01;
    EXPECT_EQ(waveform_length(zeros.get(), MAX_PAYLOAD_BYTES), 2147483647);
    zeros.get()[1] = 0x01;
    EXPECT_EQ(waveform_length(zeros.get(), MAX_PAYLOAD_BYTES), -1);
}

// The tests' recording decoder finds the signal whether silence comes before it or the
// recording begins with its first sample (a sink's recorder file grows a block at a
// time, and a stream is mixed in from a block's start).
TEST(LineCode, RecordingDecoderTakesASignalFromTheFirstSampleOn) {
    const samples payload = {0x5A, 0x00, 0xFF};
    const samples wave = build(payload);
    for (const std::size_t silence : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        // Two recorded samples per sent one, full scale, then silence after the signal.
        std::vector<float> recording(silence, 0.0F);
        for (const std::uint8_t sample : wave) {
            recording.insert(recording.end(), 2, sample == 0xFF ? 1.0F : -1.0F);
        }
        recording.resize(recording.size() + 100, 0.0F);
        const decoded_signal decoded = decode_recording(recording, 48000, 24000);
        EXPECT_EQ(decoded.error, "") << silence << " samples of silence first";
        EXPECT_EQ(decoded.payload, payload) << silence << " samples of silence first";
    }
}

// The byte whose runs hold a sample, against the waveform itself: every sample from the
// lead-in to past the end mark, for bytes of 16, 24 and 20 samples.
TEST(LineCode, ByteAtSampleFollowsTheWaveform) {
    const std::vector<std::uint8_t> payload = {0x00, 0xFF, 0x0F};
    const auto count = static_cast<std::int32_t>(payload.size());
    const std::int32_t length = waveform_length(payload.data(), count);
    ASSERT_EQ(length, FIXED_SAMPLES + 16 + 24 + 20);
    const std::int32_t first = LEAD_IN_SAMPLES + 2 * SYNC_RUN;
    for (std::int32_t sample = 0; sample < length + 10; ++sample) {
        std::int64_t expected = count;
        if (sample < first) {
            expected = -1;
        } else if (sample < first + 16) {
            expected = 0;
        } else if (sample < first + 16 + 24) {
            expected = 1;
        } else if (sample < first + 16 + 24 + 20) {
            expected = 2;
        }
        EXPECT_EQ(byte_at_sample(payload.data(), count, static_cast<std::uint64_t>(sample)), expected) << sample;
    }
}
