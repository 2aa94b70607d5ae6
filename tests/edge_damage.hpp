// Damage put into the senders' signal at chosen edges, as noise on those edges would:
// run lengths with edges moved by a fraction of a sample, the recording with the samples
// beside those edges changed so that the line crosses its middle where the edge moved
// to, and the payload as a receiver that decides each run alone at 2.5 T reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace edge_damage {

using bytes = std::vector<std::uint8_t>;
constexpr std::size_t PAGE = 128;
constexpr std::size_t HEADER = 5;

// Payload runs start after the lead-in (16 runs) and the sync mark (2 runs); each byte
// takes 8, most significant bit first.
constexpr std::size_t FIRST_PAYLOAD_RUN = 18;
inline std::size_t run_of_bit(std::size_t frame_byte, unsigned bit) {
    return FIRST_PAYLOAD_RUN + frame_byte * 8 + (7 - bit);
}

// Runs of a waveform (samples of one sign in a row), in samples.
template <typename Sample> std::vector<double> runs_of(const std::vector<Sample>& wave, Sample middle) {
    std::vector<double> runs;
    double run = 0;
    for (std::size_t i = 0; i < wave.size(); ++i) {
        if (i > 0 && (wave[i] > middle) != (wave[i - 1] > middle)) {
            runs.push_back(run);
            run = 0;
        }
        ++run;
    }
    runs.push_back(run);
    return runs;
}

// The payload as a receiver that decides every run alone at 2.5 T reads it, up to the
// end mark.
inline bytes read_alone(const std::vector<double>& runs) {
    bytes out;
    unsigned shift = 1;
    for (std::size_t k = FIRST_PAYLOAD_RUN; k < runs.size() && runs[k] < 4.5; ++k) {
        shift = shift << 1 | (runs[k] >= 2.5 ? 1U : 0U);
        if (shift >= 0x100) {
            out.push_back(static_cast<std::uint8_t>(shift));
            shift = 1;
        }
    }
    return out;
}

// A bit column and two bytes of one page of `frame` (frame offsets) that both hold a 0
// there, not in the page's first or last byte.
struct column_pair {
    unsigned bit;
    std::size_t first;
    std::size_t second;
};
inline std::optional<column_pair> zero_column_pair(const bytes& frame, std::size_t page) {
    const std::size_t start = HEADER + page * (PAGE + 1);
    for (unsigned bit = 6; bit > 0; --bit) {
        std::optional<std::size_t> first;
        for (std::size_t i = start + 8; i + 8 < start + PAGE; ++i) {
            if ((frame[i] >> bit & 1U) == 0) {
                if (first && i - *first >= 8) {
                    return column_pair{bit, *first, i};
                }
                if (!first) {
                    first = i;
                }
            }
        }
    }
    return std::nullopt;
}

// Lengthens run `k` by moving the edges on either side of it `samples` outwards.
inline void widen_run(std::vector<double>& runs, std::size_t k, double samples) {
    runs[k - 1] -= samples;
    runs[k] += 2 * samples;
    runs[k + 1] -= samples;
}

// Moves the edge of a sender's recording (samples at +-level) that ends the run ending
// just before sample `at` by `shift` samples (|shift| < 0.5; later when positive), by
// changing the one sample beside it: the line, linear between samples, then crosses 0
// there.
inline void move_edge(std::vector<float>& samples, std::size_t at, double shift) {
    const double before = samples[at - 1];
    if (shift > 0) {
        samples[at] = static_cast<float>(before * (shift - 0.5) / (0.5 + shift));
    } else {
        samples[at - 1] = static_cast<float>(before * (0.5 + shift) / (0.5 - shift));
    }
}

// The sample at which run `k` starts in a recording whose first run starts at `offset`.
inline std::size_t start_of_run(const std::vector<double>& runs, std::size_t k, std::size_t offset) {
    double at = static_cast<double>(offset);
    for (std::size_t i = 0; i < k; ++i) {
        at += runs[i];
    }
    return static_cast<std::size_t>(at);
}

} // namespace edge_damage
