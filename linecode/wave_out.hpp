// The audio device as the playback code sees it: the wave-out calls of Windows.
// On Windows these are the real API from winmm. Elsewhere the declarations below stand
// in for it, with the same names and the behaviour playback relies on, backed by ALSA.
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

#define CALLBACK

using UINT = unsigned int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = UINT;

// Format of the samples handed to the device; only 8-bit mono PCM is supported.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

// One buffer of samples to play once.
struct WAVEHDR {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};

struct wave_out_device;
using HWAVEOUT = wave_out_device*;

// Completion function: called on the device's own thread.
using wave_out_proc = void (*)(HWAVEOUT device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1);
inline constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
inline constexpr WORD WAVE_FORMAT_PCM = 1;
inline constexpr DWORD WHDR_DONE = 0x1;
inline constexpr DWORD WHDR_PREPARED = 0x2;
inline constexpr UINT WOM_OPEN = 0x3BB;
inline constexpr UINT WOM_CLOSE = 0x3BC;
inline constexpr UINT WOM_DONE = 0x3BD;

// Opens the default output for the given format; `callback` (a wave_out_proc) receives
// WOM_OPEN, WOM_DONE once the queued buffer has been played, and WOM_CLOSE.
MMRESULT waveOutOpen(HWAVEOUT* device, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT header_size);
// Queues the buffer and returns at once; the samples are played on a thread of the device.
MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT header_size);
// Waits for the device's thread and releases the device.
MMRESULT waveOutClose(HWAVEOUT device);
void Sleep(DWORD milliseconds);

#endif

// Why the played signal cannot be trusted (a gap from an underrun, a device failure in
// mid-play), or null when it went out whole. Valid until the device is closed. A queued
// Windows buffer is played from memory and cannot starve, so there it is always null.
const char* wave_out_fault(HWAVEOUT device);
