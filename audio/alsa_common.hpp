// What the ALSA output and capture files share: the device they open, and quiet
// diagnostics.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <ctime>

// ALSA's "default" device, which a desktop routes to its sound server.
inline constexpr const char* ALSA_DEVICE_NAME = "default";

// ALSA prints its own diagnostics on stderr; users should see our messages only.
inline void ignore_alsa_error(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                              const char* /*fmt*/, ...) {
}

inline void silence_alsa_errors() {
    snd_lib_error_set_handler(ignore_alsa_error);
}

// The clock that streams are held to: CLOCK_BOOTTIME, which runs on while the machine is
// suspended. A stream plays nothing then, so the time counts as a gap or as samples lost;
// the monotonic clock would not see it.
struct boot_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<boot_clock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_BOOTTIME, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};
