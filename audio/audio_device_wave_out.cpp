// The audio device on Windows: wave-out on the preferred output device (WAVE_MAPPER).
// The waveform and the silence after it are queued as two buffers that play from
// memory; wave-out reports the end of each with WOM_DONE to on_wave_out, on a thread of
// its own, which sets playback_done when the silence, the last buffer, has been played.
#include <atomic>
#include <vector>

#include "audio_device.hpp"

struct audio_output {
    HWAVEOUT handle;
    std::vector<char> silence;
    WAVEHDR silence_header;
};

namespace {

// Set once the queued buffers have been played.
std::atomic<bool> playback_done{false};

// Marks the buffer whose end is the end of playback.
constexpr DWORD_PTR LAST_BUFFER = 1;

// The completion function wave-out calls; its open and close notices are of no interest.
void CALLBACK on_wave_out(HWAVEOUT /*device*/, UINT message, DWORD_PTR /*instance*/, DWORD_PTR param1,
                          DWORD_PTR /*param2*/) {
    if (message == WOM_DONE && reinterpret_cast<const WAVEHDR*>(param1)->dwUser == LAST_BUFFER) {
        playback_done.store(true);
    }
}

queue_result queue_buffer(HWAVEOUT handle, WAVEHDR& buffer) {
    if (waveOutPrepareHeader(handle, &buffer, sizeof buffer) != MMSYSERR_NOERROR) {
        return queue_result::not_prepared;
    }
    if (waveOutWrite(handle, &buffer, sizeof buffer) != MMSYSERR_NOERROR) {
        return queue_result::not_written;
    }
    return queue_result::queued;
}

} // namespace

audio_output* open_output(const WAVEFORMATEX& format) {
    HWAVEOUT handle{};
    if (waveOutOpen(&handle, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&on_wave_out), 0, CALLBACK_FUNCTION) !=
        MMSYSERR_NOERROR) {
        return nullptr;
    }
    auto* device = new audio_output{handle, std::vector<char>(tail_silence_samples(format), SILENCE_LEVEL), {}};
    device->silence_header.lpData = device->silence.data();
    device->silence_header.dwBufferLength = static_cast<DWORD>(device->silence.size());
    device->silence_header.dwUser = LAST_BUFFER;
    return device;
}

queue_result queue_output(audio_output* device, WAVEHDR& buffer) {
    const queue_result queued = queue_buffer(device->handle, buffer);
    return queued != queue_result::queued ? queued : queue_buffer(device->handle, device->silence_header);
}

bool output_done(const audio_output* /*device*/) {
    return playback_done.load();
}

// A queued buffer is played from memory and cannot starve, so the signal has no gaps.
std::string close_output(audio_output* device) {
    // A waveform whose silence could not be queued is still playing: stop it, or the
    // device would refuse to close.
    if (!playback_done.load()) {
        waveOutReset(device->handle);
    }
    waveOutClose(device->handle);
    delete device;
    return {};
}
