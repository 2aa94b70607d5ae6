// The board's front end model (frontend/) against what the ATmega328P's datasheet says of
// its parts: a comparator without hysteresis chatters on a slow, noisy crossing; the
// input capture's noise canceller passes a level only after four equal samples of the CPU
// clock; the capture unit timestamps only the selected edge, and a later edge of that
// polarity replaces the timestamp until the interrupt has read it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "front_end.hpp"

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

} // namespace
