// The capture device on Linux: ALSA's "default" device, which a desktop connects to its
// sound server's default source. Samples are read as they arrive, in the caller's
// blocks; ALSA keeps half a second of them while the caller decodes.
#include "alsa_common.hpp"
#include "audio_device.hpp"

struct audio_input {
    snd_pcm_t* pcm = nullptr;
};

namespace {

// Room for the samples that arrive while a block is being decoded.
constexpr unsigned DEVICE_LATENCY_US = 500000;

std::string input_fault(const char* what, long error) {
    return std::string(what) + " (" + snd_strerror(static_cast<int>(error)) + ")";
}

} // namespace

audio_input* open_input(std::uint32_t rate) {
    silence_alsa_errors();
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, ALSA_DEVICE_NAME, SND_PCM_STREAM_CAPTURE, 0) < 0) {
        return nullptr;
    }
    // Where the device runs at another rate, ALSA converts: the decoder only needs a rate
    // well above the sender's.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1, DEVICE_LATENCY_US) < 0 ||
        snd_pcm_start(pcm) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return new audio_input{pcm};
}

std::string read_input(audio_input* device, std::int16_t* samples, std::size_t frames) {
    while (frames > 0) {
        const snd_pcm_sframes_t got = snd_pcm_readi(device->pcm, samples, frames);
        if (got == -EPIPE) {
            return "the capture overran: samples were lost because they were not read in time";
        }
        if (got < 0) {
            return input_fault("the audio input failed", got);
        }
        if (got == 0) {
            // A blocking read returns nothing only when the source has ended.
            return "the audio input ended";
        }
        samples += got;
        frames -= static_cast<std::size_t>(got);
    }
    return {};
}

void close_input(audio_input* device) {
    snd_pcm_drop(device->pcm);
    snd_pcm_close(device->pcm);
    delete device;
}
