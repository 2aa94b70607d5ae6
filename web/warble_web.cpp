// The signal code of pagewarble and bytewarble as WebAssembly exports for the web page.
// Every export takes and returns plain bytes in the module's memory. The HEX reader reads
// the file's bytes through a memory stream; the WAV writer writes into the module's
// in-memory file system, so it runs unchanged. Their messages reach the page through the
// module's stdout and stderr.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_frame.hpp"
#include "intel_hex.hpp"
#include "line_code.hpp"
#include "options.hpp"
#include "seal.hpp"
#include "waveform.hpp"

namespace {

// Messages must reach the page before the export returns; stdout is not a terminal here.
template <typename T> T flushed(T result) {
    std::fflush(stdout);
    std::fflush(stderr);
    return result;
}

} // namespace

extern "C" {

// The protocol's numbers that the page shows or works with, in this order: the default,
// lowest and highest sample rate, the page size, the frame header's size, the zero
// stream's length, the end of the board's application area, the longest waveform, the
// samples every waveform has besides its bytes', the samples of a 1 bit and of a 0 bit,
// and of the end mark's last run. Stores them at `out` (room for all of them).
void warble_protocol(std::int32_t* out) {
    const std::int32_t numbers[] = {DEFAULT_SAMPLE_RATE,
                                    MIN_SAMPLE_RATE,
                                    MAX_SAMPLE_RATE,
                                    static_cast<std::int32_t>(PAGE_SIZE),
                                    FRAME_HEADER_SIZE,
                                    ZERO_STREAM_LENGTH,
                                    static_cast<std::int32_t>(APPLICATION_END),
                                    MAX_WAVEFORM_LENGTH,
                                    FIXED_SAMPLES,
                                    ONE_BIT_RUN,
                                    ZERO_BIT_RUN,
                                    END_RUN};
    std::memcpy(out, numbers, sizeof numbers);
}

// The first page's address and the page count of the flash frame header at `header`
// (FRAME_HEADER_SIZE bytes), stored at `out`; returns whether it begins with the frame mark.
int warble_frame_header(const std::uint8_t* header, std::int32_t* out) {
    std::uint16_t start = 0;
    std::uint16_t pages = 0;
    const int marked = frame_header_read(header, &start, &pages);
    out[0] = start;
    out[1] = pages;
    return marked;
}

// The -s option of `program` given as `text`: the rate, or -1 after the program's message.
std::int32_t warble_sample_rate(const char* program, const char* text) {
    std::int32_t rate = DEFAULT_SAMPLE_RATE;
    return flushed(read_sample_rate(program, text, &rate) == 0 ? rate : -1);
}

// What a frame's last page says of its seal, as warble_frame_from_hex reports it.
enum frame_seal_state : std::int32_t {
    UNSEALED = 0,     // no seal: the board confirms the frame by a second play
    SEALED_NOW = 1,   // sealed here
    ALREADY_SEALED = 2,
    DAMAGED_SEAL = 3, // the file's seal does not match its bytes: the board refuses it
    NO_ROOM = 4       // sealing was asked, but the seal would reach APPLICATION_END: unsealed
};

// Reads the `count` bytes of an Intel HEX file, named `name` in messages, as pagewarble
// does and builds its flash frame, printing the range and page-count lines; with `seal`,
// seals the memory image first, so that the frame carries the seal in its last page.
// Returns the frame (the caller frees it) and stores its length and its frame_seal_state,
// or returns null after pagewarble's message.
std::uint8_t* warble_frame_from_hex(std::uint8_t* bytes, std::int32_t count, const char* name, int seal,
                                    std::int32_t* length, std::int32_t* seal_state) {
    *length = 0;
    std::FILE* file = fmemopen(bytes, static_cast<std::size_t>(count), "rb");
    if (file == nullptr) {
        std::perror(name);
        return flushed<std::uint8_t*>(nullptr);
    }
    const bool read = image_from_hex_stream(file, name);
    std::fclose(file);
    if (!read) {
        return flushed<std::uint8_t*>(nullptr);
    }
    if (image_low > image_high) {
        std::fprintf(stderr, "%s: no data to send\n", name); // as pagewarble says it
        return flushed<std::uint8_t*>(nullptr);
    }
    const bool sealed_now = seal != 0 && seal_image() == seal_result::sealed;
    const flash_frame frame = build_flash_frame(stdout);
    *length = frame.length;
    switch (frame.bytes == nullptr ? seal_kind::none : frame_seal(frame.bytes, frame.length)) {
    case seal_kind::right:
        *seal_state = sealed_now ? SEALED_NOW : ALREADY_SEALED;
        break;
    case seal_kind::wrong:
        *seal_state = DAMAGED_SEAL;
        break;
    case seal_kind::none:
        *seal_state = seal != 0 ? NO_ROOM : UNSEALED;
        break;
    }
    return flushed(frame.bytes);
}

// Length in samples of the payload's waveform, or -1 when it does not fit in one.
std::int32_t warble_waveform_length(const std::uint8_t* payload, std::int32_t count) {
    return waveform_length(payload, count);
}

// The samples that payload bytes [first, last) contribute to the waveform of all `count`
// bytes: with the lead-in and sync mark in front when first is 0, and the end mark behind
// when last is count. Every byte's runs start high, so a slice's samples are the same in
// the whole waveform. Returns the samples (the caller frees them) and stores how many,
// or returns null after the sending stage's message.
std::uint8_t* warble_waveform_part(const std::uint8_t* payload, std::int32_t count, std::int32_t first,
                                   std::int32_t last, std::int32_t* length) {
    const std::int32_t bytes = last - first;
    const std::int32_t slice_length = waveform_length(payload + first, bytes);
    std::uint8_t* const slice = slice_length < 0 ? nullptr : build_waveform(slice_length, bytes, payload + first);
    if (slice == nullptr) {
        std::perror("malloc");
        return flushed<std::uint8_t*>(nullptr);
    }
    constexpr std::int32_t FRONT = FIXED_SAMPLES - 2 * END_RUN;
    const std::int32_t from = first == 0 ? 0 : FRONT;
    const std::int32_t to = last == count ? slice_length : slice_length - 2 * END_RUN;
    std::memmove(slice, slice + from, static_cast<std::size_t>(to - from));
    *length = to - from;
    return flushed(slice);
}

// Writes the WAV file of the payload at `rate` to `path` exactly as the console programs
// do with an output file. Returns 0, or -1 after their message.
int warble_write_wav(const std::uint8_t* payload, std::int32_t count, std::int32_t rate, const char* path) {
    return flushed(prepare_waveform(payload, count, rate) == 0 ? write_waveform_wav(path) : -1);
}

} // extern "C"
