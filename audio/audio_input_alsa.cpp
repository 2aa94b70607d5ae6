// The capture device on Linux: ALSA's "default" device, which a desktop connects to its
// sound server's default source. Samples are read as they arrive, in the caller's
// blocks; ALSA keeps half a second of them while the caller decodes.
//
// Lost samples are found from the count of samples recorded against the clock, because
// a sound server that drops them need not report an overrun: a recording that falls
// behind the time since it started has a hole. A smaller move of the count against the
// clock that stays (a graph cycle dropped or given twice) is kept as a jump: where the
// signal breaks off there, the break may be the recording's.
#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "alsa_common.hpp"
#include "audio_device.hpp"

struct audio_input {
    snd_pcm_t* pcm = nullptr;
    std::uint32_t rate = 0;
    std::uint64_t read = 0;    // frames read so far
    double earliest_start = 0; // the earliest start of recording that the count has shown, in seconds
    bool started = false;      // earliest_start holds a value
    // Where the latest reads put the start of recording, in seconds: a ring of the last
    // few, whose median is the usual start that a jump moves away from.
    std::array<double, 8> starts{};
    std::size_t looks = 0;
    bool pending = false; // the last read moved away from the usual start
    input_jump candidate;
    std::vector<input_jump> jumps;
};

namespace {

// Room for the samples that arrive while a block is being decoded.
constexpr unsigned DEVICE_LATENCY_US = 500000;
// How far the recording may fall behind the clock before samples are taken for lost:
// more than the jitter of a server's delay reports (PulseAudio's first is up to 20 ms
// early) and than the shift of a PipeWire graph that changes its usual cycle when
// another stream joins it (one cycle, up to 2048 samples at 48000 per second; the longest
// cycle that both directions force keeps such changes away while they run, and a cycle
// of it that the capture misses is lost samples).
constexpr double LOST_SECONDS = 0.1;
// How far the start of recording must move from the usual one, at two reads in a row,
// to count as a jump: more than the jitter of a server's delay reports at one read, less
// than the shortest cycle a desktop's graph runs a stream with (1024 samples at 48000
// per second, 21 ms).
constexpr double JUMP_SECONDS = 0.015;

std::string input_fault(const char* what, long error) {
    return std::string(what) + " (" + snd_strerror(static_cast<int>(error)) + ")";
}

// Looks at where this read puts the start of recording against the usual start: a move
// that the next read confirms is a jump, after which the new start is the usual one.
void note_jump(audio_input& device, double start) {
    const std::size_t kept = std::min(device.looks, device.starts.size());
    if (kept > 0) {
        std::array<double, std::tuple_size_v<decltype(device.starts)>> sorted = device.starts;
        const auto middle = sorted.begin() + static_cast<long>(kept / 2);
        std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<long>(kept));
        const double moved = start - *middle;
        if (moved > JUMP_SECONDS || moved < -JUMP_SECONDS) {
            if (!device.pending || (moved > 0) != (device.candidate.seconds > 0)) {
                device.pending = true;
                device.candidate = {device.read, moved};
                return; // not counted among the usual starts unless the next read agrees
            }
            device.jumps.push_back(device.candidate);
            device.pending = false;
            device.looks = 0; // the new start is the usual one from now on
        } else {
            device.pending = false;
        }
    }
    device.starts[device.looks % device.starts.size()] = start;
    ++device.looks;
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
    note_jump(device, start);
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
    ask_for_long_graph_cycles();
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
    auto* device = new audio_input{};
    device->pcm = pcm;
    device->rate = rate;
    return device;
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

std::vector<input_jump> input_jumps(const audio_input* device) {
    // A move seen at the last read has had no read after it to confirm it: a recording
    // that stops at a break stops right there.
    std::vector<input_jump> jumps = device->jumps;
    if (device->pending) {
        jumps.push_back(device->candidate);
    }
    return jumps;
}

void close_input(audio_input* device) {
    snd_pcm_drop(device->pcm);
    snd_pcm_close(device->pcm);
    delete device;
}
