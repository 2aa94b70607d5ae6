// The audio device on Linux: ALSA's "default" device, which a desktop routes to its
// sound server. A queued buffer and the silence after it are written by a thread of the
// device in chunks; once the device has played them, the thread sets playback_done.
//
// A gap in the signal is found by the thread itself, from the stream's progress against
// the clock, because sound servers report an underrun late, sometimes or never: the
// queued audio running out while samples remain to be written, or the stream's position
// falling behind the clock, for good, against where it stood a moment before (a stream
// whose queue lies in this process, as PipeWire's does, stops when the process stops,
// and PipeWire plays nothing of it for a cycle that the process did not serve in time).
// A position that lags for a moment and catches up again is a late report, not a gap: on
// a busy machine servers report late by up to tens of milliseconds.
// Once the signal has a gap, or the device fails, the rest is of no use to the receiver:
// the thread drops what is queued, plays nothing more and notes where the signal broke.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <vector>

#include "alsa_common.hpp"
#include "audio_device.hpp"

// What the writer thread knows about the stream's progress.
struct stream_clock {
    unsigned rate = 0;
    snd_pcm_uframes_t written = 0;      // frames handed to the device so far
    snd_pcm_uframes_t played = 0;       // frames played whole, as of the last look
    bool running = false;               // the device was playing at the last look
    boot_clock::time_point looked_at{}; // the time of the last look
    boot_clock::time_point dry_at{};    // when the queued audio runs out, as of the last write
    // When playing started, judging by the position at each of the latest looks (a
    // stream that pauses starts later), in seconds; a ring of the last 64.
    std::array<double, 64> starts{};
    std::size_t looks = 0;
    bool behind = false;                   // the position lags at this look
    boot_clock::time_point behind_since{}; // since when it lags
};

struct audio_output {
    snd_pcm_t* pcm = nullptr;
    std::vector<unsigned char> silence;
    std::thread player;
    // Written by the player thread, read after it has been joined: why the signal did not
    // go out whole, and where it broke off (in frames from the buffer's start).
    std::string fault;
    snd_pcm_uframes_t break_frame = 0;
    stream_clock clock;
    // With WARBLE_PLAYBACK_TRACE naming a file, every look at the stream is appended to
    // it, for the soak benchmark: seconds since opening, state, avail, delay, written.
    std::FILE* trace = nullptr;
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
};

namespace {

// A generous device buffer: the writer thread must never let the stream run dry.
constexpr unsigned DEVICE_LATENCY_US = 1000000;
constexpr snd_pcm_uframes_t CHUNK_FRAMES = 16384;
// The longest wait for room in the device buffer before the progress is looked at again.
constexpr int WAIT_MS = 50;
// How far the stream's position may fall behind the clock, against the latest looks (the
// median of the last 64, one to three seconds), before it is taken for a gap: more than
// the jitter of a server's position reports, less than a PipeWire graph cycle, the least a
// stopped stream falls behind there (the forced 8192 samples at 48000 per second, or the
// 2048 the graph grants this buffer's long periods where the user's own properties
// apply).
constexpr double GAP_SECONDS = 0.03;
// How long the position must lag so before it is taken for a gap: longer than a late
// report of a busy server lasts (a quarter of a second seen under PipeWire), short enough
// to stop within a second. A gap never catches up.
constexpr double LAG_CONFIRM_SECONDS = 0.5;
// How long after the queued audio should have run out a look may come before the queue
// is taken to have run dry: the jitter of a server's delay report.
constexpr double DRY_SECONDS = 0.01;

const char* const GAP = "playback underran, leaving a gap in the signal";

// Set once the queued buffer has been played.
std::atomic<bool> playback_done{false};

// One trace line with the state given: the state of a stream that is still open, or the
// last one seen before it was closed.
void trace_state(const audio_output& device, const char* what, int state, long avail, long delay) {
    if (device.trace != nullptr) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - device.opened).count();
        std::fprintf(device.trace, "%.3f %s %d %ld %ld %llu\n", t, what, state, avail, delay,
                     static_cast<unsigned long long>(device.clock.written));
    }
}

// One trace line for the open stream.
void trace(const audio_output& device, const char* what, long avail, long delay) {
    if (device.trace != nullptr) {
        trace_state(device, what, static_cast<int>(snd_pcm_state(device.pcm)), avail, delay);
    }
}

void note_fault(audio_output& device, const char* what, int error, snd_pcm_uframes_t at) {
    if (device.fault.empty()) {
        device.fault =
            std::string(what) + " (" + snd_strerror(error) + "); the device did not receive the whole signal";
        device.break_frame = at;
    }
}

// Notes a gap in the signal, which is whole up to frame `at`.
void note_gap(audio_output& device, snd_pcm_uframes_t at) {
    if (device.fault.empty()) {
        device.fault = std::string(GAP) + "; the device did not receive the whole signal";
        device.break_frame = at;
    }
}

double seconds_of(boot_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Looks at the stream's progress now, with `delay` frames still to be heard. Returns
// false when it shows a gap: the queue ran out while `more_to_write`, or the position is
// later than the clock allows.
bool progress_is_whole(stream_clock& c, snd_pcm_sframes_t delay, bool running, bool more_to_write) {
    const auto now = boot_clock::now();
    c.looked_at = now;
    const bool dry =
        running && c.running && more_to_write && now > c.dry_at + std::chrono::duration<double>(DRY_SECONDS);
    bool late = false;
    const auto played = static_cast<double>(c.written) - static_cast<double>(delay);
    if (running && played > 0) {
        const double start = seconds_of(now) - played / c.rate;
        // Where the latest looks put the start: their median, since a server that
        // interpolates its position between reports (PulseAudio) runs ahead of the clock
        // and is set back in steps of tens of milliseconds, around the true start.
        const std::size_t kept = std::min(c.looks, c.starts.size());
        double usual = start;
        if (kept > 0) {
            std::array<double, std::tuple_size_v<decltype(c.starts)>> sorted = c.starts;
            const auto middle = sorted.begin() + static_cast<long>(kept / 2);
            std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<long>(kept));
            usual = *middle;
        }
        const bool behind = start - usual > GAP_SECONDS;
        if (behind && !c.behind) {
            c.behind_since = now;
        }
        c.behind = behind;
        late = behind && now - c.behind_since >= std::chrono::duration<double>(LAG_CONFIRM_SECONDS);
        c.starts[c.looks % c.starts.size()] = start;
        ++c.looks;
    }
    // Where the signal is known to be whole up to: everything written when the queue ran
    // out and is empty now (a server's queue that ran dry, as PulseAudio's does while this
    // process stops); else the position, as long as it shows no gap (a position after a
    // gap is not where the gap began: a stream that stops with this process, as
    // PipeWire's does, holds its queue, and goes on from there later).
    if (dry && delay * 10 < static_cast<snd_pcm_sframes_t>(c.rate)) {
        c.played = c.written;
    } else if (!c.behind && played > 0) {
        c.played = static_cast<snd_pcm_uframes_t>(played);
    }
    c.running = running;
    return !dry && !late;
}

// Counts `added` frames written after the last look, which found `delay` frames queued.
void remember_queue(stream_clock& c, snd_pcm_sframes_t delay, snd_pcm_uframes_t added) {
    c.written += added;
    const double queued =
        static_cast<double>(std::max<snd_pcm_sframes_t>(delay, 0) + static_cast<snd_pcm_sframes_t>(added));
    c.dry_at =
        c.looked_at + std::chrono::duration_cast<boot_clock::duration>(std::chrono::duration<double>(queued / c.rate));
}

// Notes an error of the device: an underrun is a gap after everything written, any other
// error breaks the signal where it was last seen playing.
void note_error(audio_output& device, long error) {
    trace(device, "error", error, 0);
    if (error == -EPIPE) {
        note_gap(device, device.clock.written);
    } else {
        note_fault(device, "the audio device failed during playback", static_cast<int>(error), device.clock.played);
    }
}

// Writes `length` frames as room appears in the device buffer, watching the progress;
// after the `last` frames the queue may run out. Returns false when the signal broke
// off (a gap, or a failure of the device), which is noted.
bool write_frames(audio_output& device, const unsigned char* data, snd_pcm_uframes_t length, bool last) {
    stream_clock& c = device.clock;
    while (length > 0) {
        // Before the device plays, a write only fills its buffer, and starts it when full;
        // some plugins know no position until then.
        const bool running = snd_pcm_state(device.pcm) == SND_PCM_STATE_RUNNING;
        snd_pcm_sframes_t avail = static_cast<snd_pcm_sframes_t>(CHUNK_FRAMES);
        snd_pcm_sframes_t delay = 0;
        if (running) {
            const int looked = snd_pcm_avail_delay(device.pcm, &avail, &delay);
            if (looked < 0) {
                note_error(device, looked);
                return false;
            }
            trace(device, "look", avail, delay);
            if (!progress_is_whole(c, delay, true, !last)) {
                trace(device, "gap", avail, delay);
                note_gap(device, c.played);
                return false;
            }
            if (avail <= 0) {
                const int waited = snd_pcm_wait(device.pcm, WAIT_MS);
                if (waited < 0) {
                    note_error(device, waited);
                    return false;
                }
                continue;
            }
        } else {
            c.running = false;
        }
        const snd_pcm_sframes_t written =
            snd_pcm_writei(device.pcm, data, std::min({length, static_cast<snd_pcm_uframes_t>(avail), CHUNK_FRAMES}));
        if (written < 0) {
            note_error(device, written);
            return false;
        }
        remember_queue(c, delay, static_cast<snd_pcm_uframes_t>(written));
        data += written;
        length -= static_cast<snd_pcm_uframes_t>(written);
    }
    return true;
}

// Waits until all but the last of the silence has been heard, watching the progress,
// then lets the device finish. Returns false when the signal broke off meanwhile.
bool finish(audio_output& device) {
    const auto rest = static_cast<snd_pcm_sframes_t>(device.silence.size() / 2);
    for (;;) {
        snd_pcm_sframes_t avail = 0;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_avail_delay(device.pcm, &avail, &delay) < 0 || snd_pcm_state(device.pcm) != SND_PCM_STATE_RUNNING ||
            delay <= rest) {
            break;
        }
        trace(device, "finish", avail, delay);
        if (!progress_is_whole(device.clock, delay, true, false)) {
            trace(device, "gap", avail, delay);
            note_gap(device, device.clock.played);
            return false;
        }
        // A device whose delay never falls that far is left to drain once everything
        // written should long have been heard.
        if (boot_clock::now() > device.clock.dry_at + std::chrono::seconds(1)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS));
    }
    trace(device, "drain", 0, 0);
    const int drained = snd_pcm_drain(device.pcm);
    trace(device, "drained", drained, 0);
    if (drained < 0) {
        note_fault(device, "the audio device failed while finishing playback", drained, device.clock.played);
        return false;
    }
    return true;
}

// Plays the buffer and the silence; at a break, drops what is still queued at once.
void play(audio_output* device, const WAVEHDR* buffer) {
    const auto* samples = reinterpret_cast<const unsigned char*>(buffer->lpData);
    if (!write_frames(*device, samples, buffer->dwBufferLength, false) ||
        !write_frames(*device, device->silence.data(), device->silence.size(), true) || !finish(*device)) {
        snd_pcm_drop(device->pcm);
        trace(*device, "dropped", 0, 0);
    }
    playback_done.store(true);
}

} // namespace

audio_output* open_output(const WAVEFORMATEX& format) {
    silence_alsa_errors();
    ask_for_long_graph_cycles();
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
    auto* device = new audio_output{};
    device->pcm = pcm;
    device->silence.assign(tail_silence_samples(format), SILENCE_LEVEL);
    device->clock.rate = format.nSamplesPerSec;
    if (const char* path = std::getenv("WARBLE_PLAYBACK_TRACE"); path != nullptr && *path != '\0') {
        device->trace = std::fopen(path, "w");
        if (device->trace != nullptr) {
            std::setvbuf(device->trace, nullptr, _IOLBF, 0);
        }
    }
    return device;
}

queue_result queue_output(audio_output* device, WAVEHDR& buffer) {
    device->player = std::thread(play, device, &buffer);
    return queue_result::queued;
}

bool output_done(const audio_output* /*device*/) {
    return playback_done.load();
}

output_end stop_output(audio_output* device) {
    if (device->player.joinable()) {
        device->player.join();
    }
    output_end end;
    end.fault = std::move(device->fault);
    end.break_known = !end.fault.empty();
    end.break_sample = device->break_frame;
    return end;
}

void close_output(audio_output* device) {
    trace(*device, "close", 0, 0);
    // The closed stream is freed: its line repeats the state it had before.
    const int last_state = device->trace != nullptr ? static_cast<int>(snd_pcm_state(device->pcm)) : 0;
    snd_pcm_close(device->pcm);
    device->pcm = nullptr;
    trace_state(*device, "closed", last_state, 0, 0);
    if (device->trace != nullptr) {
        std::fclose(device->trace);
    }
    delete device;
}
