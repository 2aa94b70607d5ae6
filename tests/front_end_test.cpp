// The board's front end model (frontend/) against what the ATmega328P's datasheet says of
// its parts: a comparator without hysteresis chatters on a slow, noisy crossing; the
// input capture's noise canceller passes a level only after four equal samples of the CPU
// clock; the capture unit timestamps only the selected edge, and a later edge of that
// polarity replaces the timestamp until the interrupt has read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "front_end.hpp"
#include "line_path.hpp"

namespace {

std::vector<crossing> changes_of(const std::vector<float>& samples, double rate, const front_end_settings& s) {
    front_end f;
    front_end_start(f, rate, s);
    std::vector<crossing> out;
    front_end_feed(f, samples.data(), samples.size(), 1, out);
    const std::vector<float> quiet(8, samples.back());
    front_end_feed(f, quiet.data(), quiet.size(), 1, out);
    return out;
}

// A slow crossing (20 mV in 1 ms at the comparator) with the comparator's own noise: the
// output changes many times around it, and the canceller does not remove pulses that
// last microseconds; with no noise it changes once.
TEST(FrontEnd, ASlowNoisyCrossingChatters) {
    const double rate = 44100;
    std::vector<float> ramp;
    for (int i = 0; i < 44; ++i) {
        ramp.push_back(static_cast<float>(-0.010 + 0.020 * i / 43.0));
    }
    front_end_settings s;
    s.offset_volts = 0;
    const std::vector<crossing> noisy = changes_of(ramp, rate, s);
    EXPECT_GT(noisy.size(), 5U);
    EXPECT_EQ(noisy.size() % 2, 1U) << "it ends high";
    s.noise_volts = 0;
    EXPECT_EQ(changes_of(ramp, rate, s).size(), 1U);
}

// At 8 million samples per second and a 16 MHz clock a sample is two clocks: a pulse of
// one sample (two clocks) never passes the canceller; one of three samples (six clocks)
// does, four clocks late.
TEST(FrontEnd, TheNoiseCancellerDropsPulsesShorterThanFourClocks) {
    front_end_settings s;
    s.noise_volts = 0;
    s.offset_volts = 0;
    s.clock = 16000000;
    std::vector<float> line(64, -0.5f);
    line[20] = 0.5f;
    EXPECT_TRUE(changes_of(line, 8e6, s).empty());
    line[21] = line[22] = 0.5f;
    const std::vector<crossing> passed = changes_of(line, 8e6, s);
    ASSERT_EQ(passed.size(), 2U);
    EXPECT_TRUE(passed[0].high);
    // The rise halfway between samples 19 and 20 (at clock 39; the coupling capacitor
    // moves it by a hair), seen at the next clock, then 4 more; the pulse as long as sent,
    // to the clock.
    EXPECT_NEAR(passed[0].seconds * s.clock, 39.0 + 4.0, 1.0);
    EXPECT_NEAR((passed[1].seconds - passed[0].seconds) * s.clock, 6.0, 1.5);
    s.noise_canceller = false;
    line[21] = line[22] = -0.5f;
    EXPECT_EQ(changes_of(line, 8e6, s).size(), 2U);
}

// Chatter within the interrupt's reaction time: the falling edge is not selected and is
// lost, the second rise moves the timestamp; the run the receiver gets ends there.
TEST(FrontEnd, TheCaptureUnitKeepsTheLastSelectedEdgeUntilItIsRead) {
    const double clock = 16e6;
    capture_unit c;
    capture_start(c, 16000000);
    std::vector<capture_event> events;
    const std::vector<crossing> changes = {
        {1000 / clock, true}, {1010 / clock, false}, {1020 / clock, true}, {5000 / clock, false}};
    capture_feed(c, changes, events);
    capture_until(c, 6000 / clock, events);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].ticks, 0xFFFF); // the first edge: no run before it
    EXPECT_EQ(events[0].cycle, 1020);
    EXPECT_EQ(events[1].ticks, 5000 - 1020);
    EXPECT_FALSE(events[1].idle);
    // No edge for two overflows: the receiver is told the signal stopped.
    capture_until(c, 200000 / clock, events);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_TRUE(events[2].idle);
    EXPECT_EQ(events[2].cycle, 131072);
}

// ---- the path before the board: rate converters and an output stage's filters

std::vector<float> tone(double hz, double rate, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return out;
}

// The largest difference from a tone of `hz` at `rate`, amplitude `gain` * 0.5, away from
// both ends (where the converter's kernel reaches into the silence around the input).
double error_from_tone(const std::vector<float>& got, double hz, double rate, double gain) {
    double worst = 0;
    for (std::size_t i = got.size() / 4; i < got.size() * 3 / 4; ++i) {
        const double want = gain * 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want));
    }
    return worst;
}

double peak_of(const std::vector<float>& samples) {
    double peak = 0;
    for (std::size_t i = samples.size() / 4; i < samples.size() * 3 / 4; ++i) {
        peak = std::max(peak, std::abs(static_cast<double>(samples[i])));
    }
    return peak;
}

struct converter_case {
    const char* name;
    const resampler_design* design;
    double from;
    double to;
    double passed_hz;  // a tone that comes through at full level, in time
    double tolerance;  // of that tone's samples, in full scale
    double stopped_hz; // one beyond the lower Nyquist frequency: gone (0: none to try)
    double stopped_peak;
};

// Each converter passes a tone of its passband in time and at its level (linear phase, no
// delay, a gain of 1), and the steep one removes what lies beyond the lower Nyquist
// frequency when it converts down, where the short one lets some of it alias.
TEST(LinePath, ConvertersPassTheirBandInTimeAndStopWhatLiesBeyond) {
    const converter_case cases[] = {
        {"steep up", &STEEP_RESAMPLER, 44100, 48000, 10000, 1e-3, 0, 0},
        {"steep up from 8000", &STEEP_RESAMPLER, 8000, 48000, 3000, 1e-3, 0, 0},
        {"steep down", &STEEP_RESAMPLER, 48000, 44100, 10000, 1e-3, 23000, 1e-3},
        {"short up", &SHORT_RESAMPLER, 44100, 48000, 4000, 0.02, 0, 0},
        {"short down", &SHORT_RESAMPLER, 48000, 44100, 4000, 0.02, 23000, 0.05},
    };
    for (const converter_case& c : cases) {
        const std::vector<float> in = tone(c.passed_hz, c.from, 20000);
        const std::vector<float> out = resample(in, c.from, c.to, *c.design);
        EXPECT_EQ(out.size(), static_cast<std::size_t>(std::floor(20000 * c.to / c.from))) << c.name;
        EXPECT_LT(error_from_tone(out, c.passed_hz, c.to, 1), c.tolerance) << c.name;
        if (c.stopped_hz > 0) {
            EXPECT_LT(peak_of(resample(tone(c.stopped_hz, c.from, 20000), c.from, c.to, *c.design)), c.stopped_peak)
                << c.name;
        }
    }
    // What tells them apart on the sender's square wave: the steep one keeps every
    // harmonic up to the band edge and rings as the ideal band-limited interpolation of
    // the sampled step does (its peak 13.6 % of the step above the level: 0.636 for a
    // step from -0.5 to 0.5, summed from the sinc at its cutoff), the short one rounds
    // it off.
    std::vector<float> square(20000);
    for (std::size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 200) % 2 == 0 ? 0.5f : -0.5f;
    }
    const double steep = peak_of(resample(square, 44100, 48000, STEEP_RESAMPLER));
    const double soft = peak_of(resample(square, 44100, 48000, SHORT_RESAMPLER));
    EXPECT_NEAR(steep, 0.636, 0.003);
    EXPECT_LT(soft, steep - 0.015);
}

// The second-order Butterworth sections are 3 dB down at their corner, flat inside it
// and falling 12 dB an octave outside.
TEST(LinePath, FiltersAreThreeDecibelsDownAtTheirCorner) {
    struct filter_case {
        const char* name;
        void (*apply)(std::vector<float>&, double, double);
        double corner;
        double hz;
        double gain_db;
        double tolerance_db;
    };
    const filter_case cases[] = {
        {"low-pass at its corner", low_pass, 12000, 12000, -3.01, 0.05},
        {"low-pass an octave inside", low_pass, 8000, 4000, -0.3, 0.3},
        {"low-pass two octaves beyond", low_pass, 2000, 8000, -25.0, 1.0}, // 24 dB, a little more warped
        {"high-pass at its corner", high_pass, 120, 120, -3.01, 0.05},
        {"high-pass well inside", high_pass, 120, 2000, 0, 0.05},
    };
    const double rate = 48000;
    for (const filter_case& c : cases) {
        std::vector<float> s = tone(c.hz, rate, 96000);
        c.apply(s, rate, c.corner);
        EXPECT_NEAR(20 * std::log10(peak_of(s) / 0.5), c.gain_db, c.tolerance_db) << c.name;
    }
}

} // namespace
