// Prints everything the decoder found in a recording, numbers to the last bit (hex
// floats), so that two builds of the decoder can be compared exactly. Built once with the
// SSE path and once with the scalar path.
//
// decode_digest AUDIO_FILE        every channel of a recording libsndfile reads
// decode_digest --fuzz-input FILE a fuzz input of the decoder's fuzz target
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sndfile.h>

#include "decoder.hpp"

namespace {

constexpr std::size_t BLOCK_FRAMES = 4096;

void print_stats(const char* name, const run_stats& s) {
    std::printf("%s count %llu min %a max %a mean %a sd %a margin %a\n", name, static_cast<unsigned long long>(s.count),
                s.min, s.max, s.mean, s.sd, s.margin);
}

void print_digest(const decoder& d) {
    const signal_result& r = d.result;
    std::printf("state %d attempts %u nonfinite %llu position %llu\n", static_cast<int>(d.state), d.attempts,
                static_cast<unsigned long long>(d.nonfinite), static_cast<unsigned long long>(d.position));
    std::printf("found %d complete %d inverted %d failure %d\n", r.found, r.complete, r.inverted,
                static_cast<int>(r.failure));
    std::printf("start %a sync %a period %a whole %a end %a end_mark %a\n", r.start_time, r.sync_time, r.period,
                r.whole_period, r.end_time, r.end_mark_time);
    std::printf("failure_time %a failure_run %a\n", r.failure_time, r.failure_run);
    std::printf("peak %a clipped %llu samples %llu bytes %llu payload_t %llu\n", static_cast<double>(r.peak),
                static_cast<unsigned long long>(r.clipped), static_cast<unsigned long long>(r.samples),
                static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(r.payload_t));
    std::printf("sha256 %s\n", sha256_hex(r.sha).c_str());
    std::printf("frame header %d rejected %d start %u pages %u checked %u first_bad %a bad", r.frame.header_ok,
                r.frame.rejected, r.frame.start, r.frame.pages, r.frame.pages_checked, r.frame.first_bad_time);
    for (const std::uint32_t page : r.frame.bad_pages) {
        std::printf(" %u", page);
    }
    std::printf("\n");
    // Every counter of the run-length tables, as a checksum and by the count of nonzero ones.
    std::uint64_t hash = 1469598103934665603ULL;
    std::size_t nonzero = 0;
    for (const std::uint64_t n : r.run_counts) {
        hash = (hash ^ n) * 1099511628211ULL;
        nonzero += n != 0 ? 1 : 0;
    }
    std::printf("run_counts %016llx nonzero %zu\n", static_cast<unsigned long long>(hash), nonzero);
    print_stats("zeros", payload_runs(r, false));
    print_stats("ones", payload_runs(r, true));
}

int digest_audio(const char* path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::printf("unreadable: %s\n", sf_strerror(nullptr));
        return 0;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> samples;
    std::vector<float> block(BLOCK_FRAMES * channels);
    for (sf_count_t read; (read = sf_readf_float(file, block.data(), BLOCK_FRAMES)) > 0;) {
        samples.insert(samples.end(), block.begin(), block.begin() + read * static_cast<sf_count_t>(channels));
    }
    sf_close(file);
    const std::size_t frames = samples.size() / channels;
    for (std::size_t channel = 0; channel < channels; ++channel) {
        std::printf("channel %zu\n", channel + 1);
        decoder d;
        decoder_start(d, info.samplerate);
        for (std::size_t at = 0; at < frames && d.state != decoder_state::complete; at += BLOCK_FRAMES) {
            const std::size_t count = frames - at < BLOCK_FRAMES ? frames - at : BLOCK_FRAMES;
            decoder_feed(d, samples.data() + at * channels + channel, count, channels);
        }
        decoder_finish(d);
        print_digest(d);
    }
    return 0;
}

// As the fuzz target reads its input: block size, rate, then unsigned 8-bit samples.
int digest_fuzz_input(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::perror(path);
        return 2;
    }
    std::vector<std::uint8_t> data;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        data.push_back(static_cast<std::uint8_t>(c));
    }
    std::fclose(file);
    if (data.size() < 2) {
        return 0;
    }
    const std::size_t block = 1 + data[0] % 128;
    const double rates[] = {8000, 22050, 41667, 44100, 48000, 96000, 192000, 11025};
    std::vector<float> samples;
    for (std::size_t i = 2; i < data.size(); ++i) {
        samples.push_back((static_cast<float>(data[i]) - 128) / 128);
    }
    decoder d;
    decoder_start(d, rates[data[1] % 8]);
    for (std::size_t at = 0; at < samples.size(); at += block) {
        decoder_feed(d, samples.data() + at, samples.size() - at < block ? samples.size() - at : block);
    }
    decoder_finish(d);
    print_digest(d);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--fuzz-input") {
        return digest_fuzz_input(argv[2]);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: decode_digest AUDIO_FILE | decode_digest --fuzz-input FILE\n");
        return 2;
    }
    return digest_audio(argv[1]);
}
