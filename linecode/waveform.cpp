#include "waveform.hpp"

#include <cstdio>
#include <cstdlib>

#include "line_code.hpp"
#include "pcm_records.hpp"
#include "wav_file.hpp"

WAVEFORMATEX pcm_format;
WAVEHDR wave_header;

namespace {
// Kept until the next call or the end of the process: the device reads it while playing.
std::uint8_t* waveform = nullptr;
} // namespace

int prepare_waveform(const std::uint8_t* payload, std::int32_t count, std::int32_t rate) {
    pcm_format = WAVEFORMATEX{};
    wave_header = WAVEHDR{};

    const std::int32_t length = waveform_length(payload, count);
    if (length < 0) {
        std::fprintf(stderr, "payload too large: %ld bytes do not fit in one waveform of at most %ld samples\n",
                     static_cast<long>(count), static_cast<long>(MAX_WAVEFORM_LENGTH));
        return -1;
    }
    // Any earlier waveform has been played or written by now, and its device closed.
    std::free(waveform);
    waveform = build_waveform(length, count, payload);
    if (waveform == nullptr) {
        std::perror("malloc");
        return -1;
    }

    pcm_format.wFormatTag = 1; // PCM
    pcm_format.nChannels = 1;
    pcm_format.nSamplesPerSec = static_cast<std::uint32_t>(rate);
    pcm_format.nAvgBytesPerSec = static_cast<std::uint32_t>(rate);
    pcm_format.nBlockAlign = 1;
    pcm_format.wBitsPerSample = 8;
    pcm_format.cbSize = 0;

    wave_header.lpData = reinterpret_cast<char*>(waveform);
    wave_header.dwBufferLength = static_cast<std::uint32_t>(length);
    return 0;
}

int write_waveform_wav(const char* path) {
    return write_wav(waveform, static_cast<std::int32_t>(wave_header.dwBufferLength), path, pcm_format);
}
