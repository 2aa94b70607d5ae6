#include "front_end.hpp"

#include <algorithm>
#include <cmath>

normal_source::normal_source(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL | 1) {
}

double normal_source::uniform() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t bits = (state * 0x2545F4914F6CDD1DULL) >> 11; // 53 bits
    return (static_cast<double>(bits) + 0.5) * (2.0 / 9007199254740992.0) - 1.0;
}

double normal_source::next() {
    if (has_spare) {
        has_spare = false;
        return spare;
    }
    double u = 0;
    double v = 0;
    double r = 0;
    do {
        u = uniform();
        v = uniform();
        r = u * u + v * v;
    } while (r >= 1.0 || r == 0.0);
    const double scale = std::sqrt(-2.0 * std::log(r) / r);
    spare = v * scale;
    has_spare = true;
    return u * scale;
}

void front_end_start(front_end& f, double rate, const front_end_settings& settings) {
    f = front_end{};
    f.s = settings;
    f.rate = rate;
    f.period = 1.0 / rate;
    f.decay = std::exp(-1.0 / (rate * settings.tau));
    f.noise = normal_source(settings.seed);
    f.high = settings.offset_volts > 0; // the idle line: the offset alone decides
    f.passed = f.high;
}

namespace {

// The comparator's output changed at `seconds`: through the canceller (if on) to `out`.
void comparator_change(front_end& f, double seconds, bool high, std::vector<crossing>& out) {
    f.high = high;
    if (!f.s.noise_canceller) {
        out.push_back({seconds, high});
        return;
    }
    // The canceller samples the output at each clock; the first clock at or after the
    // change sees the new level.
    const auto cycle = static_cast<std::int64_t>(std::ceil(seconds * f.s.clock));
    if (f.pending) {
        if (cycle - f.pending_cycle < static_cast<std::int64_t>(CANCELLER_CLOCKS)) {
            // Back to the level passed on before it held: neither change gets through.
            f.pending = false;
            return;
        }
        out.push_back({static_cast<double>(f.pending_cycle + CANCELLER_CLOCKS) / f.s.clock, !f.passed});
        f.passed = !f.passed;
        f.pending = false;
    }
    if (high != f.passed) {
        f.pending = true;
        f.pending_cycle = cycle;
    }
}

// Passes on a held change once the stream has gone past its four clocks.
void settle(front_end& f, double seconds, std::vector<crossing>& out) {
    if (f.pending && seconds * f.s.clock >= static_cast<double>(f.pending_cycle + CANCELLER_CLOCKS)) {
        out.push_back({static_cast<double>(f.pending_cycle + CANCELLER_CLOCKS) / f.s.clock, !f.passed});
        f.passed = !f.passed;
        f.pending = false;
    }
}

} // namespace

void front_end_feed(front_end& f, const float* samples, std::size_t count, std::size_t stride,
                    std::vector<crossing>& out) {
    const double reach = 6.0 * f.s.noise_volts; // beyond this the noise never flips the output
    const double threshold = -f.s.offset_volts; // the output is high where coupled > threshold
    for (std::size_t i = 0; i < count; ++i) {
        const double line = VOLTS_FULL_SCALE * static_cast<double>(samples[i * stride]);
        // Over one sample the line moves with slope s; the capacitor's current through the
        // bias resistance makes the coupled voltage y obey dy/dt = s - y / tau, so
        // y(t) = settled + (y0 - settled) exp(-t / tau) with settled = s tau.
        const double settled = (line - f.line) * f.rate * f.s.tau;
        const double y0 = f.coupled - threshold;
        const double y1 = settled + (f.coupled - settled) * f.decay - threshold;
        const double start = (static_cast<double>(f.samples) - 1.0) * f.period;
        const double low_end = std::min(y0, y1);
        const double high_end = std::max(y0, y1);
        if (low_end > reach || high_end < -reach || reach == 0) {
            // Far from the threshold, or no noise: at most one clean crossing.
            if ((y1 > 0) != f.high && (y0 > 0) != (y1 > 0)) {
                const double t = y0 / (y0 - y1) * f.period;
                comparator_change(f, start + t, y1 > 0, out);
            } else if ((y1 > 0) != f.high) { // noise left the output on the other side
                comparator_change(f, start, y1 > 0, out);
            }
        } else {
            // Near the threshold: step through the part of the sample within reach of it,
            // with fresh noise at each step.
            double from = 0;
            double to = f.period;
            const double slope = (y1 - y0) / f.period;
            if (slope != 0) {
                const double a = (-reach - y0) / slope;
                const double b = (reach - y0) / slope;
                from = std::max(0.0, std::min(a, b));
                to = std::min(f.period, std::max(a, b));
            }
            if ((y0 + slope * from > 0) != f.high && std::abs(y0 + slope * from) > reach) {
                comparator_change(f, start + from, !f.high, out);
            }
            for (double t = from; t <= to; t += NOISE_STEP_SECONDS) {
                const bool high = y0 + slope * t + f.s.noise_volts * f.noise.next() > 0;
                if (high != f.high) {
                    comparator_change(f, start + t, high, out);
                }
            }
            if ((y1 > 0) != f.high && std::abs(y1) > reach) {
                comparator_change(f, start + std::min(to, f.period), y1 > 0, out);
            }
        }
        f.coupled = y1 + threshold;
        f.line = line;
        ++f.samples;
        if (f.pending) {
            settle(f, static_cast<double>(f.samples - 1) * f.period, out);
        }
    }
}

double front_end_known(const front_end& f) {
    const double fed = (static_cast<double>(f.samples) - 1.0) * f.period;
    if (f.pending) {
        return std::min(fed, static_cast<double>(f.pending_cycle) / f.s.clock);
    }
    return fed;
}

void capture_start(capture_unit& c, std::uint32_t clock) {
    c = capture_unit{};
    c.clock = clock;
}

namespace {

constexpr std::int64_t OVERFLOW_TICKS = 65536;

// The interrupt reads the capture: the run since the last one goes to the receiver (the
// first edge after reset has none before it: as long as the counter's range).
void read_capture(capture_unit& c, std::vector<capture_event>& out) {
    c.waiting_read = false;
    const std::int64_t run = c.any ? c.captured - c.last : 0xFFFF;
    out.push_back({static_cast<std::uint16_t>(std::min<std::int64_t>(run, 0xFFFF)), false, c.captured});
    c.any = true;
    c.idle_told = false;
    c.last = c.captured;
    c.cleared = c.captured + static_cast<std::int64_t>(CAPTURE_CLEAR_CLOCKS);
    c.rising = !c.rising;
}

// The main loop tells the receiver when two overflows passed with no edge.
void idle_until(capture_unit& c, std::int64_t cycle, std::vector<capture_event>& out) {
    if (!c.any || c.idle_told) {
        return;
    }
    const std::int64_t second_overflow = (c.last / OVERFLOW_TICKS + 2) * OVERFLOW_TICKS;
    if (cycle >= second_overflow) {
        c.idle_told = true;
        out.push_back({0xFFFF, true, second_overflow});
    }
}

} // namespace

void capture_feed(capture_unit& c, const std::vector<crossing>& changes, std::vector<capture_event>& out) {
    for (const crossing& change : changes) {
        const auto cycle = static_cast<std::int64_t>(std::llround(change.seconds * c.clock));
        if (c.waiting_read && cycle >= c.captured + static_cast<std::int64_t>(CAPTURE_READ_CLOCKS)) {
            read_capture(c, out);
        }
        if (!c.waiting_read) {
            idle_until(c, cycle, out);
        }
        if (change.high != c.rising || (!c.waiting_read && c.any && cycle < c.cleared)) {
            if (!c.waiting_read) {
                ++c.lost_edges;
            }
            continue; // the other polarity is selected, or the flag is cleared after it
        }
        // The selected polarity: a new timestamp, or a later one in ICR1 before the read.
        c.captured = cycle;
        c.waiting_read = true;
    }
}

void capture_until(capture_unit& c, double seconds, std::vector<capture_event>& out) {
    const auto cycle = static_cast<std::int64_t>(std::llround(seconds * c.clock));
    if (c.waiting_read && cycle >= c.captured + static_cast<std::int64_t>(CAPTURE_READ_CLOCKS)) {
        read_capture(c, out);
    }
    if (!c.waiting_read) {
        idle_until(c, cycle, out);
    }
}

void receiver_tell(receiver* rx, const std::vector<capture_event>& events) {
    for (const capture_event& e : events) {
        if (e.idle) {
            receiver_idle(rx, e.ticks);
        } else {
            receiver_run(rx, e.ticks);
        }
    }
}
