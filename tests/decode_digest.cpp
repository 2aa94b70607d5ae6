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

#include "decode_loop.hpp"
#include "decoder.hpp"
#include "decoder_input.hpp"
#include "recording.hpp"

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

bool go_on(decoder&, void*) {
    return true;
}

// Every channel of the recording in turn, through the reader and the decode loop in
// small blocks, so that the decoder meets many block edges.
int digest_audio(const char* path) {
    recording rec;
    if (!open_recording(path, rec)) {
        std::printf("unreadable\n");
        return 0;
    }
    rec.block_frames = BLOCK_FRAMES;
    int status = 0;
    for (int channel = 1; channel <= rec.info.channels && status == 0; ++channel) {
        std::printf("channel %d\n", channel);
        decoder d;
        decoder_start(d, rec.info.samplerate);
        if (!decode_recording(rec, channel, d, go_on, nullptr) || !rewind_recording(rec)) {
            status = 2;
        }
        print_digest(d);
    }
    close_recording(rec);
    return status;
}

// A fuzz input, replayed as the decoder's fuzz target reads it.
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
    fuzz_recording input;
    if (!read_fuzz_recording(data.data(), data.size(), input)) {
        return 0;
    }
    decoder d;
    decoder_start(d, input.rate, input.keep_window);
    decode_samples(fuzz_blocks{&input}, d, go_on, nullptr);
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
