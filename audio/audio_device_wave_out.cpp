// The audio device on Windows: wave-out on the preferred output device (WAVE_MAPPER).
// The waveform and the silence after it are queued as two buffers that play from
// memory; wave-out reports the end of each with WOM_DONE to on_wave_out, on a thread of
// its own, which sets playback_done when the silence, the last buffer, has been played.
//
// A buffer plays from memory, but the sound system behind wave-out may still be fed by
// this process (Wine's is): a stopped process can leave a gap. Every look at the end
// also compares the position played with the clock; a position later than the clock
// allows is reported as a gap, and playing ends there: the rest would be of no use to
// the receiver.
#include <atomic>
#include <chrono>
#include <vector>

#include "audio_device.hpp"

struct audio_output {
    HWAVEOUT handle;
    std::vector<char> silence;
    WAVEHDR silence_header;
    DWORD rate = 0;
    DWORD samples = 0; // the waveform's and the silence's
    // What the looks at the position found (output_done is asked from the progress loop).
    mutable double earliest_start = 0; // the earliest start of playing the position has shown, in seconds
    mutable bool started = false;
    mutable bool gap = false;
    mutable DWORD whole_sample = 0; // the position at the last look that showed no gap
};

namespace {

// Set once the queued buffers have been played.
std::atomic<bool> playback_done{false};

// Marks the buffer whose end is the end of playback.
constexpr DWORD_PTR LAST_BUFFER = 1;

// How far the position may fall behind the clock before it is taken for a gap: well
// above the jitter of Wine's position (about 15 ms through PulseAudio, 45 ms through
// PipeWire).
constexpr double GAP_SECONDS = 0.1;

// Compares the position played with the clock, as the ALSA device does: a playing
// stream whose position shows a later start than it showed before has paused. Before
// the first sample and after the last the position says nothing.
void look_at_position(const audio_output& device) {
    MMTIME position{};
    position.wType = TIME_SAMPLES;
    if (waveOutGetPosition(device.handle, &position, sizeof position) != MMSYSERR_NOERROR ||
        position.wType != TIME_SAMPLES || position.u.sample == 0 || position.u.sample >= device.samples) {
        return;
    }
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const double start = now - static_cast<double>(position.u.sample) / device.rate;
    if (!device.started || start < device.earliest_start) {
        device.earliest_start = start;
        device.started = true;
    } else if (start - device.earliest_start > GAP_SECONDS) {
        device.gap = true;
        return;
    }
    device.whole_sample = position.u.sample;
}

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
    device->rate = format.nSamplesPerSec;
    device->silence_header.lpData = device->silence.data();
    device->silence_header.dwBufferLength = static_cast<DWORD>(device->silence.size());
    device->silence_header.dwUser = LAST_BUFFER;
    return device;
}

queue_result queue_output(audio_output* device, WAVEHDR& buffer) {
    device->samples = buffer.dwBufferLength + device->silence_header.dwBufferLength;
    const queue_result queued = queue_buffer(device->handle, buffer);
    return queued != queue_result::queued ? queued : queue_buffer(device->handle, device->silence_header);
}

bool output_done(const audio_output* device) {
    if (playback_done.load()) {
        return true;
    }
    look_at_position(*device);
    return device->gap;
}

output_end stop_output(audio_output* device) {
    // A waveform whose silence could not be queued, or whose signal has a gap, is still
    // playing: stop it, or the device would refuse to close.
    if (!playback_done.load()) {
        waveOutReset(device->handle);
    }
    output_end end;
    if (device->gap) {
        end.fault = "playback underran, leaving a gap in the signal; the device did not receive the whole signal";
        end.break_known = true;
        end.break_sample = device->whole_sample;
    }
    return end;
}

void close_output(audio_output* device) {
    waveOutClose(device->handle);
    delete device;
}
