// Live playback: the messages, the timing line and the progress loop, the same on every
// platform; the device operations underneath are the platform's.
#include "playback.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "audio_device.hpp"

int play_waveform(std::int32_t count) {
    audio_output* const device = open_output(pcm_format);
    if (device == nullptr) {
        std::fputs("error opening the preferred Digital Audio Out device!\r\n", stderr);
        return -1;
    }
    switch (queue_output(device, wave_header)) {
    case queue_result::queued:
        break;
    case queue_result::not_prepared:
        std::fputs("error preparing wave header!\r\n", stderr);
        close_output(device);
        return -1;
    case queue_result::not_written:
        std::fputs("error writing wave data!\r\n", stderr);
        close_output(device);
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
    while (!output_done(device)) {
        const std::int32_t percent = seconds == 0 ? 100 : (100 * elapsed) / seconds;
        std::printf("\rTIME: %02d:%02d ETC: %02d:%02d %3d%%", elapsed / 60, elapsed % 60, remaining / 60,
                    remaining % 60, percent);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ++elapsed;
        --remaining;
    }
    std::printf("\n");
    std::fflush(stdout);

    const std::string fault = close_output(device);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        return -1;
    }
    return 0;
}
