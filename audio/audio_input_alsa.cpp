// The capture device on Linux: ALSA's "default" device, which a desktop connects to its
// sound server's default source. Samples are read as they arrive, in the caller's
// blocks; ALSA keeps half a second of them while the caller decodes.
//
// Lost samples are found from the count of samples recorded against the clock, because
// a sound server that drops them need not report an overrun: a recording that falls
// behind the time since it started has a hole.
#include <chrono>

#include "alsa_common.hpp"
#include "audio_device.hpp"

struct audio_input {
    snd_pcm_t* pcm = nullptr;
    std::uint32_t rate = 0;
    std::uint64_t read = 0;    // frames read so far
    double earliest_start = 0; // the earliest start of recording that the count has shown, in seconds
    bool started = false;      // earliest_start holds a value
};

namespace {

// Room for the samples that arrive while a block is being decoded.
constexpr unsigned DEVICE_LATENCY_US = 500000;
// How far the recording may fall behind the clock before samples are taken for lost:
// more than the jitter of a server's delay reports (PulseAudio's first is up to 20 ms
// early) and than the shift of a PipeWire graph that changes its cycle when another
// stream joins it (one cycle, up to 2048 samples at 48000 per second).
constexpr double LOST_SECONDS = 0.1;

std::string input_fault(const char* what, long error) {
    return std::string(what) + " (" + snd_strerror(static_cast<int>(error)) + ")";
}

// Whether the samples recorded so far, `delay` of them not read yet, keep up with the
// clock since recording started.
bool recording_is_whole(audio_input& device, snd_pcm_sframes_t delay) {
    const double now = std::chrono::duration<double>(boot_clock::now().time_since_epoch()).count();
    const double recorded = static_cast<double>(device.read) + static_cast<double>(delay);
    if (recorded <= 0) {
        return true;
    }
    const double start = now - recorded / device.rate;
    if (!device.started || start < device.earliest_start) {
        device.earliest_start = start;
        device.started = true;
        return true;
    }
    return start - device.earliest_start <= LOST_SECONDS;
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
    return new audio_input{pcm, rate, 0, 0, false};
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
        device->read += static_cast<std::uint64_t>(got);
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(device->pcm, &delay) == 0 && !recording_is_whole(*device, delay)) {
            return "the capture lost samples: the recording fell behind the clock";
        }
    }
    return {};
}

void close_input(audio_input* device) {
    snd_pcm_drop(device->pcm);
    snd_pcm_close(device->pcm);
    delete device;
}
