// What the ALSA output and capture files share: the device they open, and quiet
// diagnostics.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

// ALSA's "default" device, which a desktop routes to its sound server.
inline constexpr const char* ALSA_DEVICE_NAME = "default";

// Through PipeWire's ALSA plugin a stream's queue lies in this process, and the graph
// takes or gives one cycle of it at a time through a thread of this process that it
// wakes: a cycle that the thread does not finish in time (a machine that stops it for a
// moment) goes without the stream, however much the buffer holds. The latency a stream
// asks for does not help: the graph clamps it to its longest usual cycle (2048 samples,
// 43 ms at 48000 per second). Forcing the graph's longest cycle (8192 samples, 171 ms; a
// desktop's graph is capped there by default and clamps a larger figure) lets a stream
// survive a stop four times as long. Both directions force the same cycle, so that a
// sender that starts or stops does not change the cycle under a listener on the same
// graph, which drops part of what it recorded when the cycle shrinks. Other streams on the
// graph wait that long for their cycles meanwhile, which is of no harm here: nothing else
// should play into the line while the signal does. Asked through the stream properties
// that the plugin takes from the environment, unless the user has set their own; other
// devices do not read them.
inline void ask_for_long_graph_cycles() {
    setenv("PIPEWIRE_PROPS", "{ node.force-quantum = 8192 }", 0);
}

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
