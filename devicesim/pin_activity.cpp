#include "pin_activity.hpp"

#include <cstdint>

#include <avr_ioport.h>
#include <sim_avr.h>
#include <sim_io.h>
#include <sim_irq.h>

#include "board.hpp"

namespace {

constexpr std::size_t MIN_CHANGES = 3;

void on_pin(avr_irq_t*, std::uint32_t value, void* param) {
    pin_trace& pin = *static_cast<pin_trace*>(param);
    const bool high = value != 0;
    if (high != pin.high) {
        pin.high = high;
        pin.changes.push_back(board_seconds(*pin.b));
    }
}

} // namespace

void watch_pins(board& b) {
    for (const char* p = b.chip->ports; *p != '\0'; ++p) {
        const char port = *p;
        for (int bit = 0; bit < 8; ++bit) {
            if (port == b.chip->led_port && bit == b.chip->led_bit) {
                continue;
            }
            b.pins.push_back(pin_trace{&b, port, bit, false, {}});
            // The port's letter is a variable here, so simavr's ioctl macro yields an int.
            const auto ioctl = static_cast<std::uint32_t>(AVR_IOCTL_IOPORT_GETIRQ(port));
            avr_irq_register_notify(avr_io_getirq(b.avr, ioctl, bit), on_pin, &b.pins.back());
        }
    }
}

std::vector<pin_rate> pin_rates(const board& b, double from) {
    std::vector<pin_rate> rates;
    for (const pin_trace& pin : b.pins) {
        std::size_t changes = 0;
        double first = 0;
        double last = 0;
        for (const double t : pin.changes) {
            if (t < from) {
                continue;
            }
            if (changes == 0) {
                first = t;
            }
            last = t;
            ++changes;
        }
        if (changes >= MIN_CHANGES && last > first) {
            const double periods = static_cast<double>(changes - 1) / 2;
            rates.push_back(
                {std::string{'P', pin.port, static_cast<char>('0' + pin.bit)}, changes, periods / (last - first)});
        }
    }
    return rates;
}
