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

std::string uart_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += hex_escape("\\x%02x", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string uart_text(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else { // U+0080 to U+00FF in UTF-8
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
