// What the ALSA output and capture files share: the device they open, and quiet
// diagnostics.
#pragma once

#include <alsa/asoundlib.h>

// ALSA's "default" device, which a desktop routes to its sound server.
inline constexpr const char* ALSA_DEVICE_NAME = "default";

// ALSA prints its own diagnostics on stderr; users should see our messages only.
inline void ignore_alsa_error(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                              const char* /*fmt*/, ...) {
}

inline void silence_alsa_errors() {
    snd_lib_error_set_handler(ignore_alsa_error);
}
