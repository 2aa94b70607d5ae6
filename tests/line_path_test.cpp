// The front end model's rate converters (frontend/line_path.hpp) against a real one: on
// the senders' square wave the steep converter gives what sox's `rate -v` gives, at every
// route the benchmarks take, and the short one is a different converter, not a copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

#include "line_path.hpp"
#include "run_program.hpp"
#include "test_files.hpp"

namespace {

void write_float_wav(const std::string& path, const std::vector<float>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

std::vector<float> read_wav(const std::string& path, int& rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return {};
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    rate = info.samplerate;
    return samples;
}

// The senders' signal shape: runs of 2 and 3 samples, alternating levels of +-0.5, with
// silence around (the runs' lengths from a fixed seed).
std::vector<float> square_of_runs(std::uint32_t seed) {
    const std::string bits = random_bytes(seed, 400);
    std::vector<float> out(2000, 0.0f);
    float level = 0.5f;
    for (const char byte : bits) {
        for (int bit = 7; bit >= 0; --bit) {
            const int run = ((static_cast<unsigned char>(byte) >> bit) & 1) != 0 ? 3 : 2;
            out.insert(out.end(), static_cast<std::size_t>(run), level);
            level = -level;
        }
    }
    out.insert(out.end(), 2000, 0.0f);
    return out;
}

// The rms difference of `a` from `b` over their common middle, against b's rms.
double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double diff = 0;
    double power = 0;
    for (std::size_t i = n / 8; i < n - n / 8; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        diff += d * d;
        power += static_cast<double>(b[i]) * static_cast<double>(b[i]);
    }
    return std::sqrt(diff / power);
}

TEST(LinePath, TheSteepConverterGivesWhatSoxRateVGives) {
    const int routes[][2] = {{8000, 48000}, {22050, 48000}, {41667, 48000}, {44100, 48000}, {41667, 44100}};
    for (const auto& route : routes) {
        const std::string name = std::to_string(route[0]) + " to " + std::to_string(route[1]);
        const scratch_dir dir;
        const std::vector<float> sent = square_of_runs(34);
        write_float_wav(dir.file("sent.wav"), sent, route[0]);
        const program_result sox = run_program(
            "sox", {"-V1", "sent.wav", "-e", "float", "-b", "32", "sox.wav", "rate", "-v", std::to_string(route[1])},
            dir.path());
        ASSERT_EQ(sox.status, 0) << sox.err;
        int rate = 0;
        const std::vector<float> real = read_wav(dir.file("sox.wav"), rate);
        ASSERT_EQ(rate, route[1]) << name;
        const std::vector<float> steep = resample(sent, route[0], route[1], STEEP_RESAMPLER);
        EXPECT_NEAR(static_cast<double>(steep.size()), static_cast<double>(real.size()), 1.0) << name;
        EXPECT_LT(relative_difference(steep, real), 0.005) << name;
        EXPECT_GT(relative_difference(resample(sent, route[0], route[1], SHORT_RESAMPLER), real), 0.05) << name;
    }
}

} // namespace
