// Live playback: the same on every platform; only the device calls differ underneath.
#include <cstdio>

#include "send.hpp"

std::atomic<bool> playback_done{false};

void CALLBACK on_wave_out(HWAVEOUT /*device*/, UINT message, DWORD_PTR /*instance*/, DWORD_PTR /*param1*/,
                          DWORD_PTR /*param2*/) {
    if (message == WOM_DONE) {
        playback_done.store(true);
    }
}

int play_waveform(std::int32_t count) {
    HWAVEOUT device{};
    if (waveOutOpen(&device, WAVE_MAPPER, &pcm_format, reinterpret_cast<DWORD_PTR>(&on_wave_out), 0,
                    CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        std::fputs("error opening the preferred Digital Audio Out device!\r\n", stderr);
        return -1;
    }
    if (waveOutPrepareHeader(device, &wave_header, sizeof wave_header) != MMSYSERR_NOERROR) {
        std::fputs("error preparing wave header!\r\n", stderr);
        waveOutClose(device);
        return -1;
    }
    if (waveOutWrite(device, &wave_header, sizeof wave_header) != MMSYSERR_NOERROR) {
        std::fputs("error writing wave data!\r\n", stderr);
        waveOutClose(device);
        return -1;
    }

    // Whole seconds counted by the pauses of the loop below; no clock is read.
    const auto length = static_cast<std::int32_t>(wave_header.dwBufferLength);
    const auto rate = static_cast<std::int32_t>(pcm_format.nSamplesPerSec);
    const std::int32_t seconds = length / rate;
    std::printf("buffer size: %ld wave size: %d time: %02d:%02d speed: %d bytes/sec\n", static_cast<long>(count),
                length, seconds / 60, seconds % 60, count / (seconds == 0 ? 1 : seconds));

    std::int32_t elapsed = 0;
    std::int32_t remaining = seconds;
    while (!playback_done.load()) {
        const std::int32_t percent = seconds == 0 ? 100 : (100 * elapsed) / seconds;
        std::printf("\rTIME: %02d:%02d ETC: %02d:%02d %3d%%", elapsed / 60, elapsed % 60, remaining / 60,
                    remaining % 60, percent);
        std::fflush(stdout);
        Sleep(1000);
        ++elapsed;
        --remaining;
    }

    const char* const fault = wave_out_fault(device);
    std::printf("\n");
    std::fflush(stdout);
    // Reported before closing: the text belongs to the device.
    if (fault != nullptr) {
        std::fprintf(stderr, "%s\n", fault);
    }
    waveOutClose(device);
    return fault == nullptr ? 0 : -1;
}
