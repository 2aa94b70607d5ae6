// The audio device on Linux: ALSA's "default" device, which a desktop routes to its
// sound server. A queued buffer and the silence after it are written by a thread of the
// device in chunks; once the device has played them, the thread sets playback_done.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "alsa_common.hpp"
#include "audio_device.hpp"

struct audio_output {
    snd_pcm_t* pcm = nullptr;
    std::vector<unsigned char> silence;
    std::thread player;
    std::string fault; // written by the player thread, read after it has been joined
};

namespace {

// A generous device buffer: the writer thread must never let the stream run dry.
constexpr unsigned DEVICE_LATENCY_US = 1000000;
constexpr snd_pcm_uframes_t CHUNK_FRAMES = 16384;

// Set once the queued buffer has been played.
std::atomic<bool> playback_done{false};

void note_fault(audio_output& device, const char* what, int error) {
    if (device.fault.empty()) {
        device.fault =
            std::string(what) + " (" + snd_strerror(error) + "); the device did not receive the whole signal";
    }
}

// Writes `length` frames, recovering from an underrun or a suspend so that the rest
// still plays, but noting that the signal has a gap. Returns false when the device
// cannot go on.
bool write_frames(audio_output& device, const unsigned char* data, snd_pcm_uframes_t length) {
    while (length > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(device.pcm, data, std::min(length, CHUNK_FRAMES));
        if (written >= 0) {
            data += written;
            length -= static_cast<snd_pcm_uframes_t>(written);
            continue;
        }
        note_fault(device,
                   written == -EPIPE ? "playback underran, leaving a gap in the signal"
                                     : "the audio device failed during playback",
                   static_cast<int>(written));
        if (snd_pcm_recover(device.pcm, static_cast<int>(written), 1) < 0) {
            return false;
        }
    }
    return true;
}

void play(audio_output* device, const WAVEHDR* buffer) {
    const auto* samples = reinterpret_cast<const unsigned char*>(buffer->lpData);
    if (write_frames(*device, samples, buffer->dwBufferLength) &&
        write_frames(*device, device->silence.data(), device->silence.size())) {
        const int drained = snd_pcm_drain(device->pcm);
        if (drained < 0) {
            note_fault(*device, "the audio device failed while finishing playback", drained);
        }
    } else {
        snd_pcm_drop(device->pcm);
    }
    playback_done.store(true);
}

} // namespace

audio_output* open_output(const WAVEFORMATEX& format) {
    silence_alsa_errors();
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, ALSA_DEVICE_NAME, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        return nullptr;
    }
    // The rate must be exact: the receiver tells bits apart by half-period lengths.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels,
                           format.nSamplesPerSec, 1, DEVICE_LATENCY_US) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return new audio_output{pcm, std::vector<unsigned char>(tail_silence_samples(format), SILENCE_LEVEL), {}, {}};
}

queue_result queue_output(audio_output* device, WAVEHDR& buffer) {
    device->player = std::thread(play, device, &buffer);
    return queue_result::queued;
}

bool output_done(const audio_output* /*device*/) {
    return playback_done.load();
}

std::string close_output(audio_output* device) {
    if (device->player.joinable()) {
        device->player.join();
    }
    snd_pcm_close(device->pcm);
    std::string fault = std::move(device->fault);
    delete device;
    return fault;
}
