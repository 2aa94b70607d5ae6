// The text the program on the simulated chip sends on its UART (USART0, TXD on PD1),
// kept for the report instead of simavr's own printing of it on standard error.
#pragma once

#include <string>

struct avr_t;

// From now on every byte USART0 sends is appended to `text` (which must outlive the
// chip), and simavr no longer prints it.
void uart_capture(avr_t* avr, std::string& text);

// The bytes as UTF-8 text for the JSON report: ASCII as it is, bytes from 0x80 up as the
// characters U+0080 to U+00FF.
std::string uart_text(const std::string& text);

// The bytes as one line of text in double quotes, escaped as in C (\n, \r, \t, \", \\,
// \xHH for any other byte outside printable ASCII).
std::string uart_quoted(const std::string& text);
