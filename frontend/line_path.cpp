#include "line_path.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The zeroth-order modified Bessel function, by its series (converges for the window's
// arguments, up to beta = 20, in some 40 terms).
double bessel_i0(double x) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        const double half = x / (2.0 * k);
        term *= half * half;
        sum += term;
    }
    return sum;
}

// Kernel table entries per period of the lower rate; between them the kernel is
// interpolated linearly (an error far below the 16-bit step at this density).
constexpr int PHASES = 512;

struct kernel_table {
    std::vector<double> values; // values[i]: the kernel at i / PHASES periods from its centre

    explicit kernel_table(const resampler_design& d) {
        const auto count = static_cast<std::size_t>(std::ceil(d.half_width * PHASES)) + 2;
        values.resize(count);
        const double norm = bessel_i0(d.beta);
        for (std::size_t i = 0; i < count; ++i) {
            const double x = static_cast<double>(i) / PHASES; // periods of the lower rate
            const double arg = std::numbers::pi * d.bandwidth * x;
            const double sinc = x == 0 ? 1.0 : std::sin(arg) / arg;
            const double r = x / d.half_width;
            const double window = r >= 1 ? 0.0 : bessel_i0(d.beta * std::sqrt(1 - r * r)) / norm;
            values[i] = d.bandwidth * sinc * window;
        }
    }

    double at(double periods) const {
        const double x = std::abs(periods) * PHASES;
        const auto i = static_cast<std::size_t>(x);
        if (i + 1 >= values.size()) {
            return 0;
        }
        const double f = x - static_cast<double>(i);
        return values[i] + (values[i + 1] - values[i]) * f;
    }
};

void biquad(std::vector<float>& samples, double b0, double b1, double b2, double a0, double a1, double a2) {
    double x1 = 0;
    double x2 = 0;
    double y1 = 0;
    double y2 = 0;
    for (float& s : samples) {
        const double x = s;
        const double y = (b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        s = static_cast<float>(y);
    }
}

} // namespace

std::vector<float> resample(const std::vector<float>& in, double from, double to, const resampler_design& design) {
    const kernel_table kernel(design);
    // Kernel positions are in periods of the lower rate; `scale` turns input samples into them.
    const double scale = std::min(1.0, to / from);
    const double reach = design.half_width / scale; // input samples to each side
    const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(in.size()) * to / from));
    std::vector<float> out(count);
    const auto last = static_cast<long long>(in.size()) - 1;
    for (std::size_t n = 0; n < count; ++n) {
        const double centre = static_cast<double>(n) * from / to; // in input samples
        const auto first = std::max(0LL, static_cast<long long>(std::ceil(centre - reach)));
        const auto end = std::min(last, static_cast<long long>(std::floor(centre + reach)));
        double sum = 0;
        for (long long k = first; k <= end; ++k) {
            sum += kernel.at((static_cast<double>(k) - centre) * scale) *
                   static_cast<double>(in[static_cast<std::size_t>(k)]);
        }
        // The kernel's integral is one lower-rate period: scaled, a gain of 1 at DC
        // (silence taken beyond the input's ends).
        out[n] = static_cast<float>(sum * scale);
    }
    return out;
}

void low_pass(std::vector<float>& samples, double rate, double hz) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double alpha = std::sin(w) / (2 * std::numbers::sqrt2 / 2);
    const double c = std::cos(w);
    biquad(samples, (1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

void high_pass(std::vector<float>& samples, double rate, double hz) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double alpha = std::sin(w) / (2 * std::numbers::sqrt2 / 2);
    const double c = std::cos(w);
    biquad(samples, (1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}
