// What lies between the sender's file and the board's input on a real path: a sample
// rate converter (a file made at one rate played through an output running at another),
// the filters of an output stage or codec, and a level set by a volume control. The
// benchmarks put recordings through these before the front end model (front_end.hpp).
#pragma once

#include <cstddef>
#include <vector>

// A sample rate converter: a windowed-sinc interpolator, linear phase, its cutoff a
// fraction of the lower rate's Nyquist frequency and its kernel `half_width` periods of
// the lower rate to each side, under a Kaiser window of `beta`.
struct resampler_design {
    double bandwidth;  // the cutoff (the window's -6 dB point) over the lower Nyquist
    double half_width; // kernel half length in periods of the lower rate
    double beta;       // Kaiser window: about (stopband dB - 8.7) / 9.1
};

// As steep as a high-quality converter of an audio editor: the cutoff at 95.5 % of
// Nyquist, a kernel of 2 x 130 periods, 175 dB down in the stopband; on the senders'
// signals it gives sox's `rate -v` to within 0.3 % rms at every rate pagewarble sends and
// 44100 and 48000. A square wave through it keeps its harmonics up to the band edge and
// rings at every edge (up to 13.6 % of the step beyond the level, as the ideal
// interpolation of a sampled step does).
inline constexpr resampler_design STEEP_RESAMPLER{0.955, 130.0, 18.3};
// A short one as sound servers and browsers run by default (16 taps, about 60 dB down,
// the cutoff at 85 % of Nyquist): its response falls from about 60 % of Nyquist and
// reaches the stopband only beyond it, so edges come out rounder, with less ringing and
// some aliasing.
inline constexpr resampler_design SHORT_RESAMPLER{0.85, 8.0, 6.0};

// `in` at `from` samples per second, converted to `to`: floor(size * to / from) samples,
// silence taken before and after.
std::vector<float> resample(const std::vector<float>& in, double from, double to, const resampler_design& design);

// Second-order Butterworth sections (Q = 1/sqrt 2, the bilinear transform), as audio
// tools' lowpass and highpass effects apply them, in place.
void low_pass(std::vector<float>& samples, double rate, double hz);
void high_pass(std::vector<float>& samples, double rate, double hz);
