#include "analog_input.hpp"

#include <algorithm>
#include <cmath>

void analog_start(analog_input& a, double rate, double tau) {
    a = analog_input{};
    a.rate = rate;
    a.tau = tau;
    a.decay = std::exp(-1.0 / (rate * tau));
}

void analog_feed(analog_input& a, const float* samples, std::size_t count, std::size_t stride,
                 std::vector<crossing>& out) {
    const double period = 1.0 / a.rate;
    for (std::size_t i = 0; i < count; ++i) {
        const double line = VOLTS_FULL_SCALE * static_cast<double>(samples[i * stride]);
        // Over one sample the line moves with slope s; the capacitor's current through the
        // bias resistance makes the coupled voltage y obey dy/dt = s - y / tau, so
        // y(t) = settled + (y0 - settled) exp(-t / tau) with settled = s tau: monotonic
        // in t, so it crosses each threshold at most once per sample.
        const double settled = (line - a.line) * a.rate * a.tau;
        const double start = a.coupled;
        const double end = settled + (start - settled) * a.decay;
        const double threshold = a.high ? -a.hysteresis : a.hysteresis;
        if (a.high ? end < threshold : end > threshold) {
            const double ratio = (threshold - settled) / (start - settled);
            double t = -a.tau * std::log(ratio);
            if (!(t >= 0)) { // rounding at the sample's start (or a NaN)
                t = 0;
            }
            t = std::min(t, period);
            a.high = !a.high;
            out.push_back({(static_cast<double>(a.samples) - 1.0) * period + t, a.high});
        }
        a.coupled = end;
        a.line = line;
        ++a.samples;
    }
}
