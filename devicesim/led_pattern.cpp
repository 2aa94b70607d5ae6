#include "led_pattern.hpp"

#include <cmath>
#include <cstdio>

namespace {

constexpr double TOLERANCE = 0.25;
constexpr double LISTEN_FLASH = 0.050;
constexpr double FAILURE_FLASH = 0.150;
constexpr double FAILURE_PAUSE = 1.000;
constexpr double PLAY_AGAIN_ON = 0.750;
constexpr double PLAY_AGAIN_OFF = 0.250;
// On longer than any flash: steadily on (a short frame keeps it on for 0.1 s or so).
constexpr double STEADY = 0.080;
constexpr double OPEN_STEADY = 0.400;
// Blinking is steady when at least this many full periods are seen, none more than 25 %
// from their mean.
constexpr std::size_t MIN_PERIODS = 2;

bool near(double value, double nominal) {
    return std::fabs(value - nominal) <= TOLERANCE * nominal;
}

struct pulse {
    double on;
    double off;
};

void add(std::vector<led_phase>& phases, led_phase p) {
    if (!phases.empty() && phases.back().kind == p.kind && phases.back().flashes == p.flashes) {
        return;
    }
    phases.push_back(p);
}

} // namespace

std::vector<led_phase> led_phases(const std::vector<led_edge>& edges, double from, double until) {
    std::vector<pulse> pulses;
    bool on = false;
    double since = from;
    for (const led_edge& e : edges) {
        if (e.seconds < from || e.seconds >= until) {
            continue;
        }
        if (e.on && !on) {
            since = e.seconds;
        } else if (!e.on && on) {
            pulses.push_back({since, e.seconds});
        }
        on = e.on;
    }
    // A light still on when the time looked at ends counts only when it has been on
    // long enough to be steady: a flash cut short says nothing.
    if (on && until - since >= OPEN_STEADY) {
        pulses.push_back({since, until});
    }
    std::vector<led_phase> phases;
    if (pulses.empty()) {
        phases.push_back({from, led_kind::dark, 0});
        return phases;
    }
    for (std::size_t i = 0; i < pulses.size();) {
        const double length = pulses[i].off - pulses[i].on;
        // A group of short flashes, each the same short time after the one before.
        std::size_t end = i + 1;
        while (near(length, FAILURE_FLASH) && end < pulses.size() &&
               near(pulses[end].off - pulses[end].on, FAILURE_FLASH) &&
               near(pulses[end].on - pulses[end - 1].off, FAILURE_FLASH)) {
            ++end;
        }
        const double pause = end < pulses.size() ? pulses[end].on - pulses[end - 1].off : until - pulses[end - 1].off;
        if (end - i >= 2 && pause >= (1 - TOLERANCE) * FAILURE_PAUSE) {
            add(phases, {pulses[i].on, led_kind::failure, static_cast<int>(end - i)});
            i = end;
            continue;
        }
        if (end == pulses.size() && near(length, FAILURE_FLASH) && pause < (1 - TOLERANCE) * FAILURE_PAUSE &&
            !phases.empty() && phases.back().kind == led_kind::failure) {
            break; // the next round of the failure pattern, cut off
        }
        if (end - i >= 2 && end == pulses.size()) {
            // A group that the end of the time looked at cuts off: its count is not
            // known, so it continues a failure pattern already seen, or is one.
            if (phases.empty() || phases.back().kind != led_kind::failure) {
                add(phases, {pulses[i].on, led_kind::failure, static_cast<int>(end - i)});
            }
            break;
        }
        if (i + 1 == pulses.size() && pulses[i].off >= until && !phases.empty() &&
            phases.back().kind == led_kind::play_again && length <= (1 + TOLERANCE) * PLAY_AGAIN_ON) {
            break; // the next round of play it again, cut off
        }
        // The light of play it again, and the dark after it (a steady light of receiving
        // may end after as long, but nothing follows it so soon): up to the next light,
        // or to the end of the time looked at.
        const double dark = i + 1 < pulses.size() ? pulses[i + 1].on - pulses[i].off : until - pulses[i].off;
        if (near(length, PLAY_AGAIN_ON) &&
            (near(dark, PLAY_AGAIN_OFF) || (i + 1 == pulses.size() && dark >= (1 - TOLERANCE) * PLAY_AGAIN_OFF))) {
            add(phases, {pulses[i].on, led_kind::play_again, 0});
        } else if (near(length, LISTEN_FLASH)) {
            add(phases, {pulses[i].on, led_kind::listening, 0});
        } else if (length >= STEADY) {
            add(phases, {pulses[i].on, led_kind::receiving, 0});
        } else {
            add(phases, {pulses[i].on, led_kind::irregular, 0});
        }
        ++i;
    }
    return phases;
}

std::string led_phase_name(const led_phase& p) {
    switch (p.kind) {
    case led_kind::dark:
        return "dark";
    case led_kind::listening:
        return "listening";
    case led_kind::receiving:
        return "receiving";
    case led_kind::failure: {
        char text[40];
        std::snprintf(text, sizeof text, "failure, %d flashes", p.flashes);
        return text;
    }
    case led_kind::play_again:
        return "play it again";
    case led_kind::irregular:
        break;
    }
    return "irregular";
}

blinking application_blinking(const std::vector<led_edge>& edges, double from) {
    // Each full period is the time from one change to the next in the same direction
    // (on to on, off to off), so the light may be on for longer or shorter than it is off.
    std::vector<double> periods;
    double last[2] = {-1, -1};
    for (const led_edge& e : edges) {
        if (e.seconds < from) {
            continue;
        }
        double& previous = last[e.on ? 1 : 0];
        if (previous >= 0) {
            periods.push_back(e.seconds - previous);
        }
        previous = e.seconds;
    }
    if (periods.size() < MIN_PERIODS) {
        return blinking{false, 0, periods.size()};
    }
    double sum = 0;
    for (const double p : periods) {
        sum += p;
    }
    const double mean = sum / static_cast<double>(periods.size());
    for (const double p : periods) {
        if (!near(p, mean)) {
            return blinking{false, 0, periods.size()};
        }
    }
    return blinking{true, 1 / mean, periods.size()};
}
