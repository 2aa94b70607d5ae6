// The application's other pins: every change of level on the pins of ports B, C and D
// (the LED's pin has its own reading), and from those the rate at which a pin toggles,
// as tone(), a PWM output or a software clock makes it.
#pragma once

#include <string>
#include <vector>

struct board;

// Records, from now on, the simulated time of every change of each pin of ports B, C
// and D (the ATtiny85: B) but the LED's pin into b.pins.
void watch_pins(board& b);

struct pin_rate {
    std::string name;    // "PB0"
    std::size_t changes; // changes of level since `from`
    double hz;           // full periods per second between the first and last change
};

// The pins that changed level at least three times since `from`, in port and bit order.
std::vector<pin_rate> pin_rates(const board& b, double from);
