// Reading a recording through libsndfile, block by block, into the decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <sndfile.h>

#include "decode_loop.hpp"
#include "level_meter.hpp"

struct recording {
    std::string path; // as given; "-" is standard input
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::FILE* spool = nullptr; // the copy of standard input that `file` reads, if any
};

// Opens an audio file, or standard input for "-". On failure prints why on stderr and
// returns false.
bool open_recording(const std::string& path, recording& rec);
// Closes the recording and the copy of standard input, if one was made.
void close_recording(recording& rec);

// Reads the whole recording once, handing each block (`frames` frames of interleaved
// channels, full scale +-1) to `each`, and rewinds it; standard input is first copied
// to a temporary file that takes its place. Returns false after printing why on stderr.
bool read_whole(recording& rec, const std::function<void(const float*, std::size_t)>& each);

// Measures every channel's level and envelope over the whole recording into `levels`
// (level_meter.hpp: loudest_of gives the channel with the highest RMS level). Reads the
// whole recording once; a file is then rewound, standard input is first copied to a
// temporary file that takes its place. Returns false after printing why on stderr when
// that fails.
bool measure_levels(recording& rec, level_meter& levels);

// Decodes channel `channel` (1-based) until the recording or the signal ends, calling
// `on_block` after every block. Returns false after printing why on stderr when the
// recording cannot be read to its end.
bool decode_recording(recording& rec, int channel, decoder& d, block_callback on_block, void* context);
