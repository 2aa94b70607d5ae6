// The one reader of recordings: any file libsndfile reads (or standard input), block by
// block, as floats at full scale +-1, to a callback or into the decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <sndfile.h>

#include "decode_loop.hpp"

struct recording {
    std::string path; // as given; "-" is standard input
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::FILE* spool = nullptr; // the copy of standard input that `file` reads, if any
    // Frames read at a time. The simulated board runs up to the end of each block, so
    // devicesim sets its own, and the decoder's test digest a small one to meet block
    // edges often.
    std::size_t block_frames = 32768;
    // The last block read as it is stored, when that is unsigned 8-bit samples (128 is
    // zero) of a WAV file; null for any other format. Valid while the block is handed on.
    const std::uint8_t* stored_u8 = nullptr;
};

// Hands a block (`frames` frames of interleaved channels, full scale +-1) to its reader;
// false stops the reading (the reader has said why).
using block_reader = std::function<bool(const float*, std::size_t)>;

// Opens an audio file, or standard input for "-". On failure prints why on stderr and
// returns false.
bool open_recording(const std::string& path, recording& rec);
// Closes the recording and the copy of standard input, if one was made.
void close_recording(recording& rec);

// Reads the recording from where it stands to its end, handing each block to `each`.
// Returns false after printing why on stderr when it cannot be read to its end, or when
// `each` stopped it.
bool read_blocks(recording& rec, const block_reader& each);

// Reads the whole recording once, handing each block to `each`, and rewinds it; standard
// input is first copied to a temporary file that takes its place. Returns false after
// printing why on stderr.
bool read_whole(recording& rec, const std::function<void(const float*, std::size_t)>& each);

// Back to the first frame. Returns false after printing why on stderr (standard input
// rewinds only after read_whole has copied it).
bool rewind_recording(recording& rec);

// Decodes channel `channel` (1-based) until the recording or the signal ends, calling
// `on_block` after every block. `each`, when given, sees every block read, all channels,
// and then the rest of the recording after the signal: the recording is read once to its
// end. Returns false after printing why on stderr when the recording cannot be read to
// its end.
bool decode_recording(recording& rec, int channel, decoder& d, block_callback on_block, void* context,
                      const std::function<void(const float*, std::size_t)>& each = {});
