#include "listen.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio_device.hpp"
#include "decode_loop.hpp"
#include "decoder.hpp"

namespace {

// Blocks of a tenth of a second: Ctrl-C and the time limit are noticed within one.
constexpr std::uint32_t BLOCKS_PER_SECOND = 10;

volatile std::sig_atomic_t interrupted = 0;

// Only sets the flag, since printing or closing files is not allowed in a signal handler; the
// capture lambda acts on it before its next read.
void on_interrupt(int /*signal*/) {
    interrupted = 1;
}

// The status line, redrawn in place on standard error.
class status_line {
public:
    void draw(const decoder& d, std::uint64_t samples, std::uint32_t rate) {
        const std::uint64_t seconds = samples / rate;
        std::string text;
        char part[128];
        // The width pads but never cuts: 125 seconds shows as 02:05, 6000 as 100:00.
        std::snprintf(part, sizeof part, "listening %02llu:%02llu ", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
        text = part;
        if (d.state == decoder_state::waiting) {
            text += "waiting for a signal";
        } else {
            const signal_result& r = d.result;
            std::snprintf(part, sizeof part, "%s %llu bytes",
                          d.state == decoder_state::complete ? "received" : "receiving",
                          static_cast<unsigned long long>(r.bytes));
            text += part;
            if (r.frame.header_ok && !r.frame.rejected) {
                std::snprintf(part, sizeof part, ", %u pages, %u checked", static_cast<unsigned>(r.frame.pages),
                              static_cast<unsigned>(r.frame.pages_checked));
                text += part;
            }
        }
        // Blank out what is left of a longer line before.
        const std::size_t length = text.size();
        // Going from "waiting for a signal" to "receiving 7 bytes" shortens the line from 36 to 33
        // characters, so 3 spaces are added. The length kept for next time excludes them, as they
        // leave nothing to erase.
        if (length < drawn_) {
            text.append(drawn_ - length, ' ');
        }
        drawn_ = length;
        std::fprintf(stderr, "\r%s", text.c_str());
        std::fflush(stderr);
    }
    void end() const { std::fputc('\n', stderr); }

private:
    std::size_t drawn_ = 0;
};

// Where the signal broke off (or, for a payload that began to differ, where listening
// stopped) in samples of the recording, and the capture jumped within a second of it,
// says so: the sound server dropped or repeated part of what it recorded there, so the
// break may lie in the recording rather than in the signal that was played.
void report_capture_jump(const std::vector<input_jump>& jumps, double at, std::uint32_t rate) {
    const input_jump* nearest = nullptr;
    for (const input_jump& j : jumps) {
        const double apart = static_cast<double>(j.frame) - at;
        if (apart >= -static_cast<double>(rate) && apart <= static_cast<double>(rate) &&
            (nearest == nullptr || std::abs(apart) < std::abs(static_cast<double>(nearest->frame) - at))) {
            nearest = &j;
        }
    }
    if (nearest != nullptr) {
        std::fprintf(stderr,
                     "the capture %s %.1f ms of what it recorded (seen at %.3f s), by the break: the break may lie in the "
                     "recording, not in the signal played\n",
                     nearest->seconds > 0 ? "dropped" : "repeated", std::abs(nearest->seconds) * 1000,
                     static_cast<double>(nearest->frame) / rate);
    }
}

// Returns a handle the caller must close, or null after printing the reason.
SNDFILE* open_save(const listen_options& o) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(o.rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(o.save.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot write: %s\n", o.save.c_str(), sf_strerror(nullptr));
    }
    return file;
}

} // namespace

listen_end listen_and_decode(const listen_options& o, decoder& d, block_callback on_block, void* context) {
    audio_input* device = open_input(o.rate);
    if (device == nullptr) {
        std::fprintf(stderr, "no audio input: the default capture device cannot be opened\n");
        return listen_end::no_device;
    }
    SNDFILE* save = nullptr;
    if (!o.save.empty() && (save = open_save(o)) == nullptr) {
        close_input(device);
        return listen_end::trouble;
    }
    interrupted = 0;
    const auto previous_handler = std::signal(SIGINT, on_interrupt);

    const std::size_t block = std::max<std::size_t>(1, o.rate / BLOCKS_PER_SECOND);
    const std::uint64_t limit = static_cast<std::uint64_t>(o.rate) * static_cast<std::uint64_t>(o.seconds);
    std::vector<std::int16_t> samples(block);
    std::vector<float> floats(block);
    std::uint64_t recorded = 0;
    listen_end end = listen_end::stopped;
    std::string fault;
    status_line status;
    status.draw(d, recorded, o.rate);
    const auto start = std::chrono::steady_clock::now();
    auto drawn = start;
    // The capture as a source of samples: it ends at Ctrl-C, at the time limit, or when
    // the device or the --save copy fails. The time limit counts both the samples
    // recorded and the time passed: a source that delivers faster than real time ends as
    // soon as its samples say so. The status line is redrawn once a second.
    const auto capture = [&](sample_block& next) {
        const auto now = std::chrono::steady_clock::now();
        if (now - drawn >= std::chrono::seconds(1)) {
            status.draw(d, recorded, o.rate);
            drawn = now;
        }
        if (interrupted != 0 || recorded >= limit || now - start >= std::chrono::seconds(o.seconds)) {
            return false;
        }
        fault = read_input(device, samples.data(), block);
        if (!fault.empty()) {
            end = listen_end::lost;
            return false;
        }
        recorded += block;
        if (save != nullptr &&
            sf_write_short(save, samples.data(), static_cast<sf_count_t>(block)) != static_cast<sf_count_t>(block)) {
            fault = o.save + ": cannot write: " + sf_strerror(save);
            end = listen_end::trouble;
            return false;
        }
        samples_from_int16(samples.data(), floats.data(), block);
        if (o.levels != nullptr) {
            level_meter_feed(*o.levels, floats.data(), block, 1);
        }
        next = {floats.data(), block, 1};
        return true;
    };
    if (!decode_samples(capture, d, on_block, context) && end == listen_end::stopped) {
        end = listen_end::given_up;
    }
    std::signal(SIGINT, previous_handler);
    const std::vector<input_jump> jumps = input_jumps(device);
    if (o.jumps != nullptr) {
        for (const input_jump& j : jumps) {
            o.jumps->push_back({static_cast<double>(j.frame) / o.rate, j.seconds * 1000});
        }
    }
    close_input(device);
    status.draw(d, recorded, o.rate);
    status.end();
    if (end == listen_end::given_up || (d.result.found && d.result.failure != decode_failure::none)) {
        const bool broke = d.result.found && d.result.failure != decode_failure::none;
        report_capture_jump(jumps, broke ? d.result.failure_time : static_cast<double>(recorded), o.rate);
    }
    if (interrupted != 0) {
        std::fprintf(stderr, "stopped by Ctrl-C\n");
    } else if (end == listen_end::stopped && d.state != decoder_state::complete) {
        std::fprintf(stderr, "no whole signal within %d seconds\n", o.seconds);
    }
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
    }
    if (save != nullptr && sf_close(save) != 0 && (end == listen_end::stopped || end == listen_end::given_up)) {
        std::fprintf(stderr, "%s: cannot write: %s\n", o.save.c_str(), sf_strerror(nullptr));
        end = listen_end::trouble;
    }
    return end;
}
