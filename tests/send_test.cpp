#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "line_code.hpp"
#include "pcm_records.hpp"
#include "send.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

TEST(SendWaveform, RefusesAPayloadWhoseWaveformWouldPassTheSignedLimitBeforeWritingAnything) {
    std::unique_ptr<std::uint8_t, decltype(&std::free)> payload(
        static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(MAX_PAYLOAD_BYTES), 1)), &std::free);
    ASSERT_NE(payload, nullptr);
    payload.get()[0] = 0x03; // two 1 bits: one sample past the limit
    const scratch_dir dir;
    const std::string out = dir.file("out.wav");
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_waveform(payload.get(), MAX_PAYLOAD_BYTES, 8000, out.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "payload too large: 134217724 bytes do not fit in one waveform of at most 2147483647 samples\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(SendWaveform, FillsTheFormatRecordsAndWritesTheWaveformUnchanged) {
    const std::uint8_t payload[] = {0x01, 0xFE};
    const scratch_dir dir;
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(send_waveform(payload, 2, 22050, out.c_str()), 0);
    EXPECT_EQ(pcm_format.wFormatTag, 1);
    EXPECT_EQ(pcm_format.nChannels, 1);
    EXPECT_EQ(pcm_format.nSamplesPerSec, 22050U);
    EXPECT_EQ(pcm_format.nAvgBytesPerSec, 22050U);
    EXPECT_EQ(pcm_format.nBlockAlign, 1);
    EXPECT_EQ(pcm_format.wBitsPerSample, 8);
    EXPECT_EQ(pcm_format.cbSize, 0);
    EXPECT_EQ(wave_header.dwBufferLength, 62U + 17 + 23);
    EXPECT_EQ(wave_header.dwFlags, 0U);

    const wav_contents wav = read_wav(out);
    ASSERT_EQ(wav.error, "");
    const auto* data = reinterpret_cast<const std::uint8_t*>(wave_header.lpData);
    EXPECT_EQ(wav.samples, std::vector<std::uint8_t>(data, data + wave_header.dwBufferLength));
}
