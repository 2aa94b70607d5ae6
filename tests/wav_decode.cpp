#include "wav_decode.hpp"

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

decoded_signal decode_samples(const std::uint8_t* samples, std::size_t length) {
    decoded_signal out;
    std::size_t at = 0;
    std::size_t index = 0;
    // Runs are maximal, so with two levels they alternate; only the first must be high.
    const auto next_run = [&]() -> std::size_t {
        if (at >= length) {
            return 0;
        }
        const std::uint8_t level = samples[at];
        const std::size_t begin = at;
        while (at < length && samples[at] == level) {
            ++at;
        }
        ++index;
        return at - begin;
    };
    const auto fail = [&](const std::string& what) {
        out.error = what + " (run " + std::to_string(index - 1) + ", sample " + std::to_string(at) + ")";
        out.payload.clear();
        return out;
    };
    for (std::size_t i = 0; i < length; ++i) {
        if (samples[i] != 0x00 && samples[i] != 0xFF) {
            out.error = "sample " + std::to_string(i) + " is neither 0x00 nor 0xFF";
            return out;
        }
    }
    if (length == 0 || samples[0] != 0xFF) {
        return fail("the waveform does not start with a high run");
    }
    for (int r = 0; r < 16; ++r) {
        if (next_run() != 2) {
            return fail("lead-in run is not 2 samples");
        }
    }
    if (next_run() != 9 || next_run() != 9) {
        return fail("no sync mark");
    }
    for (;;) {
        std::size_t run = next_run();
        if (run == 6) {
            if (next_run() != 6 || at != length) {
                return fail("bad end mark or samples after it");
            }
            return out;
        }
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k) {
            if (k > 0) {
                run = next_run();
            }
            if (run != 2 && run != 3) {
                return fail("payload run of " + std::to_string(run) + " samples");
            }
            byte = byte << 1 | (run == 3 ? 1U : 0U);
        }
        out.payload.push_back(static_cast<std::uint8_t>(byte));
    }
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
