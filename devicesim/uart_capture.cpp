#include "uart_capture.hpp"

#include <cstdint>
#include <cstdio>

#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_io.h>
#include <sim_irq.h>

namespace {

void on_byte(avr_irq_t*, std::uint32_t value, void* param) {
    static_cast<std::string*>(param)->push_back(static_cast<char>(value & 0xFF));
}

std::string hex_escape(const char* pattern, unsigned char c) {
    char text[8];
    std::snprintf(text, sizeof text, pattern, static_cast<unsigned>(c));
    return text;
}

} // namespace

void uart_capture(avr_t* avr, std::string& text) {
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), on_byte, &text);
}

namespace {

// The text in double quotes, quotes and backslashes escaped and a line feed as \n; for the
// text report also CR and tab by name; any other byte outside printable ASCII as `other`
// formats it.
std::string quote(const std::string& text, bool named_controls, const char* other) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (named_controls && c == '\r') {
            out += "\\r";
        } else if (named_controls && c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += hex_escape(other, c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

} // namespace

std::string uart_json(const std::string& text) {
    return quote(text, false, "\\u%04x");
}

std::string uart_quoted(const std::string& text) {
    return quote(text, true, "\\x%02x");
}
