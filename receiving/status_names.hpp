// The bootloader's status codes (protocol.h) by name: the one table that devicesim's
// report and unwarble's board model print them from.
#pragma once

#include <cstdint>

// The code's name ("page written", "bad check byte"), or nullptr for a code the
// bootloader does not send.
const char* status_name(std::uint8_t code);

// Whether the code is one of the failures that end a frame (STATUS_FAIL_CHECK and after).
bool status_is_failure(std::uint8_t code);
