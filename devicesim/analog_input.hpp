// The board's analog input: the audio line through a coupling capacitor into AIN0, which
// a resistor divider biases to half the supply, against AIN1 held at half the supply.
// The comparator's output changes where the coupled signal crosses the bias by more than
// its hysteresis; those crossing times are found in continuous time between samples.
#pragma once

#include <cstddef>
#include <vector>

// Circuit values (README, "The device's side"): C1 100 nF into the Thevenin resistance of
// R1 = R2 = 100 kOhm, so a high-pass corner of 1 / (2 pi 50 kOhm 100 nF) = 31.8 Hz.
inline constexpr double COUPLING_SECONDS = 50e3 * 100e-9;
// The comparator switches this far above (rising) or below (falling) AIN1.
inline constexpr double HYSTERESIS_VOLTS = 0.002;
// A full-scale sample (1.0) is this many volts on the line.
inline constexpr double VOLTS_FULL_SCALE = 1.0;
// Supply and bias in millivolts, as simavr's comparator takes its inputs.
inline constexpr unsigned VCC_MILLIVOLTS = 5000;
inline constexpr unsigned BIAS_MILLIVOLTS = VCC_MILLIVOLTS / 2;

struct crossing {
    double seconds; // since the recording's first sample
    bool high;      // the comparator's output from then on (AIN0 above AIN1)
};

struct analog_input {
    double rate = 0; // samples per second
    double tau = COUPLING_SECONDS;
    double hysteresis = HYSTERESIS_VOLTS;
    double decay = 0;               // exp(-1 / (rate tau)): the coupled voltage's decay over one sample
    double line = 0;                // the line voltage at the last sample (silence before the first)
    double coupled = 0;             // AIN0 minus the bias at the last sample
    unsigned long long samples = 0; // samples fed so far
    bool high = false;              // comparator output
};

// Starts the model at `rate` samples per second, with the capacitor settled (no signal
// before the recording). `tau` is the coupling's time constant in seconds.
void analog_start(analog_input& a, double rate, double tau = COUPLING_SECONDS);

// Feeds `count` samples (full scale +-1, every `stride`-th value of `samples`) and appends
// the comparator's changes to `out`. The line voltage is taken as linear between samples;
// the coupled voltage then follows the capacitor's exact response.
void analog_feed(analog_input& a, const float* samples, std::size_t count, std::size_t stride,
                 std::vector<crossing>& out);
