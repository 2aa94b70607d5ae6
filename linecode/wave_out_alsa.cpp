// The wave-out calls of the playback code, on ALSA's "default" output.
// waveOutWrite hands the buffer to a thread that writes it to the device in chunks,
// waits until the device has played it, and then reports WOM_DONE.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "wave_out.hpp"

struct wave_out_device {
    snd_pcm_t* pcm = nullptr;
    wave_out_proc callback = nullptr;
    DWORD_PTR instance = 0;
    std::thread player;
    std::atomic<bool> faulty{false};
    char fault[200] = {};
};

namespace {

constexpr const char* DEVICE_NAME = "default";
// A generous device buffer: the writer thread must never let the stream run dry.
constexpr unsigned DEVICE_LATENCY_US = 1000000;
constexpr snd_pcm_uframes_t CHUNK_FRAMES = 16384;

// ALSA prints its own diagnostics on stderr; users should see our messages only.
void silent_alsa_error(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/, const char* /*fmt*/,
                       ...) {
}

void note_fault(wave_out_device& device, const char* what, int error) {
    if (!device.faulty.load()) {
        std::snprintf(device.fault, sizeof device.fault, "%s (%s); the device did not receive the whole signal", what,
                      snd_strerror(error));
        device.faulty.store(true);
    }
}

void play_buffer(wave_out_device* device, WAVEHDR* header) {
    const auto* data = reinterpret_cast<const unsigned char*>(header->lpData);
    snd_pcm_uframes_t left = header->dwBufferLength;
    while (left > 0) {
        const snd_pcm_uframes_t chunk = std::min(left, CHUNK_FRAMES);
        const snd_pcm_sframes_t written = snd_pcm_writei(device->pcm, data, chunk);
        if (written >= 0) {
            data += written;
            left -= static_cast<snd_pcm_uframes_t>(written);
            continue;
        }
        // An underrun leaves a gap in the signal; a suspend or other failure breaks it.
        note_fault(*device,
                   written == -EPIPE ? "playback underran, leaving a gap in the signal"
                                     : "the audio device failed during playback",
                   static_cast<int>(written));
        if (snd_pcm_recover(device->pcm, static_cast<int>(written), 1) < 0) {
            break;
        }
    }
    if (left == 0) {
        const int drained = snd_pcm_drain(device->pcm);
        if (drained < 0) {
            note_fault(*device, "the audio device failed while finishing playback", drained);
        }
    } else {
        snd_pcm_drop(device->pcm);
    }
    header->dwFlags |= WHDR_DONE;
    device->callback(device, WOM_DONE, device->instance, reinterpret_cast<DWORD_PTR>(header), 0);
}

} // namespace

MMRESULT waveOutOpen(HWAVEOUT* device, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
    if (device == nullptr || format == nullptr || device_id != WAVE_MAPPER || flags != CALLBACK_FUNCTION ||
        callback == 0) {
        return MMSYSERR_INVALPARAM;
    }
    if (format->wFormatTag != WAVE_FORMAT_PCM || format->nChannels != 1 || format->wBitsPerSample != 8) {
        return WAVERR_BADFORMAT;
    }
    snd_lib_error_set_handler(silent_alsa_error);

    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, DEVICE_NAME, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        return MMSYSERR_ERROR;
    }
    // The rate must be exact: the receiver tells bits apart by half-period lengths.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, format->nSamplesPerSec, 1,
                           DEVICE_LATENCY_US) < 0) {
        snd_pcm_close(pcm);
        return MMSYSERR_ERROR;
    }
    auto* opened = new wave_out_device;
    opened->pcm = pcm;
    opened->callback = reinterpret_cast<wave_out_proc>(callback);
    opened->instance = instance;
    *device = opened;
    opened->callback(opened, WOM_OPEN, instance, 0, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT header_size) {
    if (device == nullptr || header == nullptr || header_size != sizeof(WAVEHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT header_size) {
    if (device == nullptr || header == nullptr || header_size != sizeof(WAVEHDR) ||
        (header->dwFlags & WHDR_PREPARED) == 0 || device->player.joinable()) {
        return MMSYSERR_INVALPARAM;
    }
    device->player = std::thread(play_buffer, device, header);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT device) {
    if (device == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    if (device->player.joinable()) {
        device->player.join();
    }
    snd_pcm_close(device->pcm);
    device->callback(device, WOM_CLOSE, device->instance, 0, 0);
    delete device;
    return MMSYSERR_NOERROR;
}

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const char* wave_out_fault(HWAVEOUT device) {
    return device != nullptr && device->faulty.load() ? device->fault : nullptr;
}
