// What the LED's on and off times mean: the bootloader's patterns (listening, receiving,
// a failure's flashes, play it again) and the application's blinking.
#pragma once

#include <string>
#include <vector>

#include "board.hpp"

enum class led_kind { dark, listening, receiving, failure, play_again, irregular };

struct led_phase {
    double seconds; // when the pattern began
    led_kind kind;
    int flashes; // for a failure: how many short flashes before each pause
};

// The bootloader's patterns between `from` and `until`, in order, repeats merged. Times
// are taken as the bootloader's own with a tolerance of 25 %: a 50 ms flash is listening;
// a group of two or more 150 ms flashes 150 ms apart, ending in a pause of about 1 s (or
// the end of the time looked at), is a failure pattern with that many flashes; any other
// light of 750 ms followed by 250 ms dark asks for the same sound again; any other
// light of 80 ms or more is receiving (on steadily). No light at all is dark.
std::vector<led_phase> led_phases(const std::vector<led_edge>& edges, double from, double until);

// "listening", "receiving", "failure, 2 flashes", ...
std::string led_phase_name(const led_phase& p);

struct blinking {
    bool runs = false; // steady blinking: at least two full periods, each within 25 % of their mean
    double hz = 0;     // full on-off periods per second
    std::size_t periods = 0; // periods measured, on to on and off to off
};

// The application's blinking after `from`, at whatever rate.
blinking application_blinking(const std::vector<led_edge>& edges, double from);
