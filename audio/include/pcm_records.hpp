// The two process-wide records that describe the current waveform: its PCM format and
// the buffer that hands it to the audio device. They are Windows' own WAVEFORMATEX and
// WAVEHDR, which the wave-out device takes as they are; elsewhere the definitions below
// give them the same fields.
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// mmsystem.h builds on the types of windows.h.
#include <mmsystem.h>

#else

#include <cstdint>

struct WAVEFORMATEX {
    std::uint16_t wFormatTag;
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize;
};

struct WAVEHDR {
    char* lpData;
    std::uint32_t dwBufferLength;
    std::uint32_t dwBytesRecorded;
    std::uintptr_t dwUser;
    std::uint32_t dwFlags;
    std::uint32_t dwLoops;
    WAVEHDR* lpNext;
    std::uintptr_t reserved;
};

#endif

// Filled by prepare_waveform for every waveform (the senders reach it through
// send_waveform, the browser's module directly); they live for the whole process because
// the audio device reads them until it is closed.
extern WAVEFORMATEX pcm_format;
extern WAVEHDR wave_header;
