// Live playback of the current waveform, with a timing line and a progress line.
#pragma once

#include <cstdint>

// Plays the waveform described by pcm_format and wave_header once on the preferred
// output device, with a timing line and a progress line redrawn every second. `count` is
// the payload's byte count, used for the printed figures only. Returns 0, or -1 after
// reporting the failure on stderr.
int play_waveform(std::int32_t count);
