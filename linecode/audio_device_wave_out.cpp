// The audio device on Windows: wave-out on the preferred output device (WAVE_MAPPER).
// The queued buffer plays from memory; wave-out reports its end with WOM_DONE to
// on_wave_out, on a thread of its own, which sets playback_done.
#include <atomic>

#include "audio_device.hpp"

struct audio_output {
    HWAVEOUT handle;
};

namespace {

// Set once the queued buffer has been played.
std::atomic<bool> playback_done{false};

// The completion function wave-out calls; its open and close notices are of no interest.
void CALLBACK on_wave_out(HWAVEOUT /*device*/, UINT message, DWORD_PTR /*instance*/, DWORD_PTR /*param1*/,
                          DWORD_PTR /*param2*/) {
    if (message == WOM_DONE) {
        playback_done.store(true);
    }
}

} // namespace

audio_output* open_output(const WAVEFORMATEX& format) {
    HWAVEOUT handle{};
    if (waveOutOpen(&handle, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&on_wave_out), 0, CALLBACK_FUNCTION) !=
        MMSYSERR_NOERROR) {
        return nullptr;
    }
    return new audio_output{handle};
}

queue_result queue_output(audio_output* device, WAVEHDR& buffer) {
    if (waveOutPrepareHeader(device->handle, &buffer, sizeof buffer) != MMSYSERR_NOERROR) {
        return queue_result::not_prepared;
    }
    if (waveOutWrite(device->handle, &buffer, sizeof buffer) != MMSYSERR_NOERROR) {
        return queue_result::not_written;
    }
    return queue_result::queued;
}

bool output_done(const audio_output* /*device*/) {
    return playback_done.load();
}

// A queued buffer is played from memory and cannot starve, so the signal has no gaps.
std::string close_output(audio_output* device) {
    waveOutClose(device->handle);
    delete device;
    return {};
}
