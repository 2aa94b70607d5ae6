#include "wav_decode.hpp"

#include <cmath>
#include <cstring>

#include "test_files.hpp"

namespace {

std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint32_t get_u16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | static_cast<std::uint32_t>(bytes[at + 1]) << 8;
}

} // namespace

namespace {

// Undoes the line code on the run lengths of a signal whose first run is high, one run
// at a time, so that a signal of any length keeps only its payload: a lead-in of 16 runs
// of 2, the sync mark 9 and 9, eight runs of 2 or 3 per payload byte, and the end mark 6
// and 6 as the last two runs.
class run_parser {
public:
    void feed(std::size_t run) {
        const std::size_t index = runs_++;
        if (!error_.empty()) {
            return;
        }
        if (index < 16) {
            expect(run == 2, "lead-in run is not 2 samples", index);
        } else if (index < 18) {
            expect(run == 9, "no sync mark", index);
        } else if (end_runs_ > 0) {
            expect(end_runs_ == 1 && run == 6, "bad end mark or runs after it", index);
            ++end_runs_;
        } else if (bits_ == 0 && run == 6) {
            end_runs_ = 1;
        } else if (expect(run == 2 || run == 3, "payload run of " + std::to_string(run) + " samples", index)) {
            byte_ = byte_ << 1 | (run == 3 ? 1U : 0U);
            if (++bits_ == 8) {
                out_.payload.push_back(static_cast<std::uint8_t>(byte_));
                bits_ = 0;
                byte_ = 0;
            }
        }
    }

    // The payload, or why the runs are not a signal; a signal that stops early fails as
    // if a run of 0 samples came next.
    decoded_signal finish() {
        if (error_.empty() && end_runs_ != 2) {
            feed(0);
            --runs_;
        }
        if (!error_.empty()) {
            out_.error = error_ + " (run " + std::to_string(error_run_) + " of " + std::to_string(runs_) + ")";
            out_.payload.clear();
        }
        return out_;
    }

private:
    bool expect(bool condition, const std::string& what, std::size_t index) {
        if (!condition) {
            error_ = what;
            error_run_ = index;
        }
        return condition;
    }

    decoded_signal out_;
    std::size_t runs_ = 0;
    std::string error_;
    std::size_t error_run_ = 0;
    unsigned byte_ = 0;
    unsigned bits_ = 0;
    int end_runs_ = 0;
};

} // namespace

decoded_signal decode_sent_samples(const std::uint8_t* samples, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (samples[i] != 0x00 && samples[i] != 0xFF) {
            return {"sample " + std::to_string(i) + " is neither 0x00 nor 0xFF", {}};
        }
    }
    if (length == 0 || samples[0] != 0xFF) {
        return {"the waveform does not start with a high run", {}};
    }
    // Runs are maximal, so with two levels they alternate.
    run_parser runs;
    for (std::size_t at = 0; at < length;) {
        const std::size_t begin = at;
        while (at < length && samples[at] == samples[begin]) {
            ++at;
        }
        runs.feed(at - begin);
    }
    return runs.finish();
}

decoded_signal decode_recording(const std::vector<float>& recording, double recording_rate, double rate) {
    // Sent samples per recorded sample, and the levels that tell signal from silence.
    const double scale = rate / recording_rate;
    constexpr float HALF = 0.5F;
    constexpr float QUIET = 0.25F;
    // The signal has ended when it stays this quiet for longer than any run.
    const auto quiet_end = static_cast<std::size_t>(12.0 / scale) + 1;

    // Where the signal value `x` passes `level` between samples j - 1 and j. A sink mixes
    // a new stream in from the start of a block and its recorder's file grows a block at a
    // time, so a recording may begin with the signal's first sample: before it is silence.
    const auto crossing = [&](std::size_t j, float level) {
        const float before = j == 0 ? 0.0F : recording[j - 1];
        const float after = recording[j];
        return static_cast<double>(j) - 1.0 + static_cast<double>((before - level) / (before - after));
    };

    std::size_t j = 0;
    while (j < recording.size() && std::abs(recording[j]) <= HALF) {
        ++j;
    }
    if (j >= recording.size()) {
        return {"no signal in the recording", {}};
    }
    if (recording[j] < 0) {
        return {"the signal does not start with a high run", {}};
    }
    // From silence a run starts where the signal passes half its level, which is where
    // it would pass 0 from the opposite level; between runs it passes 0.
    float level = 1.0F;
    double start = crossing(j, HALF);
    double half_way_down = start;
    std::size_t quiet = 0;
    run_parser runs;
    std::size_t run_count = 0;
    std::string measured;
    const auto end_run = [&](double end) {
        const double length = (end - start) * scale;
        const auto whole = static_cast<std::size_t>(std::lround(length));
        runs.feed(whole);
        if (std::abs(length - static_cast<double>(whole)) > 0.35) {
            measured += " run " + std::to_string(run_count) + " measured " + std::to_string(length) + ";";
        }
        ++run_count;
        start = end;
    };
    for (++j; j < recording.size(); ++j) {
        const float now = recording[j] * level;
        const float before = recording[j - 1] * level;
        if (now < HALF && before >= HALF) {
            half_way_down = crossing(j, HALF * level);
        }
        if (now < -HALF) {
            // The opposite level is reached: the run ended where the signal passed 0.
            std::size_t k = j;
            while (recording[k - 1] * level < 0) {
                --k;
            }
            end_run(crossing(k, 0.0F));
            level = -level;
            quiet = 0;
            continue;
        }
        quiet = std::abs(recording[j]) < QUIET ? quiet + 1 : 0;
        if (quiet > quiet_end) {
            end_run(half_way_down);
            break;
        }
    }
    decoded_signal decoded = runs.finish();
    if (!decoded.error.empty() || !measured.empty()) {
        decoded.error += measured.empty() ? "" : " uncertain lengths:" + measured;
        decoded.payload.clear();
    }
    return decoded;
}

wav_contents read_wav(const std::string& path) {
    wav_contents wav;
    const std::vector<std::uint8_t> bytes = read_file(path);
    if (bytes.size() < 44) {
        wav.error = "file shorter than a WAV header: " + std::to_string(bytes.size()) + " bytes";
        return wav;
    }
    const auto tag = [&](std::size_t at, const char* text) { return std::memcmp(&bytes[at], text, 4) == 0; };
    const std::uint32_t data_size = get_u32(bytes, 40);
    if (!tag(0, "RIFF") || !tag(8, "WAVE") || !tag(12, "fmt ") || !tag(36, "data")) {
        wav.error = "chunk tags are not RIFF/WAVE/fmt /data";
    } else if (get_u32(bytes, 16) != 16 || get_u16(bytes, 20) != 1 || get_u16(bytes, 22) != 1 ||
               get_u16(bytes, 32) != 1 || get_u16(bytes, 34) != 8) {
        wav.error = "format chunk is not 8-bit mono PCM";
    } else if (data_size != bytes.size() - 44 || get_u32(bytes, 4) != data_size + 36) {
        wav.error = "sizes in the header do not match a file of " + std::to_string(bytes.size()) + " bytes";
    }
    wav.rate = get_u32(bytes, 24);
    wav.bytes_per_second = get_u32(bytes, 28);
    wav.samples.assign(bytes.begin() + 44, bytes.end());
    return wav;
}

std::vector<std::uint8_t> payload_of(const std::string& wav_path) {
    const wav_contents wav = read_wav(wav_path);
    return decode_sent_samples(wav.samples.data(), wav.samples.size()).payload;
}
