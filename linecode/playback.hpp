// Live playback of the current waveform, with a timing line and a progress line.
#pragma once

#include <cstdint>

// Plays the waveform described by pcm_format and wave_header once on the preferred
// output device, with a timing line and a progress line redrawn every second. `payload`
// and `count` are the bytes the waveform was built from, used for the printed figures
// and to tell in which byte the signal broke off. A broken signal ends playing at once.
// Returns 0, or -1 after reporting the failure on stderr.
int play_waveform(const std::uint8_t* payload, std::int32_t count);
