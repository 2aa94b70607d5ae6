// Live playback: the messages, the timing line and the progress loop, the same on every
// platform; the device operations underneath are the platform's.
#include "playback.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "audio_device.hpp"
#include "line_code.hpp"

namespace {

// Says on stderr where the signal broke off: its time into the signal and the payload
// byte whose runs were playing.
void report_break(const output_end& end, const std::uint8_t* payload, std::int32_t count, std::uint32_t rate) {
    const double seconds = static_cast<double>(end.break_sample) / rate;
    const auto whole = static_cast<long>(seconds);
    const std::int64_t byte = byte_at_sample(payload, count, end.break_sample);
    std::fprintf(stderr, "the signal broke off %.3f s (%02ld:%02ld) into it, ", seconds, whole / 60, whole % 60);
    if (byte < 0) {
        std::fprintf(stderr, "before its first payload byte\n");
    } else if (byte >= count) {
        std::fprintf(stderr, "after its last payload byte\n");
    } else {
        std::fprintf(stderr, "in payload byte %lld of %ld (the first is byte 0)\n", static_cast<long long>(byte),
                     static_cast<long>(count));
    }
}

} // namespace

int play_waveform(const std::uint8_t* payload, std::int32_t count) {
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
        stop_output(device);
        close_output(device);
        return -1;
    case queue_result::not_written:
        std::fputs("error writing wave data!\r\n", stderr);
        stop_output(device);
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
    // How it ended is told before the device is closed, which a sound server that has
    // stopped working holds up.
    const output_end end = stop_output(device);
    if (!end.fault.empty()) {
        // The progress line, as drawn when the signal broke, says so.
        std::printf(" signal broken");
        if (end.break_known) {
            const auto at = static_cast<std::int32_t>(end.break_sample / pcm_format.nSamplesPerSec);
            std::printf(" at %02d:%02d", at / 60, at % 60);
        }
    }
    std::printf("\n");
    std::fflush(stdout);

    if (!end.fault.empty()) {
        std::fprintf(stderr, "%s\n", end.fault.c_str());
        if (end.break_known) {
            report_break(end, payload, count, pcm_format.nSamplesPerSec);
        }
    }
    close_output(device);
    return end.fault.empty() ? 0 : -1;
}
