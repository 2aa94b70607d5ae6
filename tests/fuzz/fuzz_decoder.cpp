// Feeds arbitrary recordings (decoder_input.hpp) to the streaming decoder through the
// decode loop, block by block, until the signal is complete, as every program feeds it. Besides the sanitizers' checks,
// it asserts that the decoder's progress always agrees with itself and that its report, in JSON, is always valid JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode_loop.hpp"
#include "decode_report.hpp"
#include "decoder.hpp"
#include "decoder_input.hpp"
#include "expectation.hpp"

namespace {
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Whether `word` stands in `text` as printf prints a non-finite number: not inside a word.
bool has_word(const std::string& text, const char* word) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const std::size_t length = std::char_traits<char>::length(word);
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool before = at > 0 && letter(text[at - 1]);
        const bool after = at + length < text.size() && letter(text[at + length]);
        if (!before && !after) {
            return true;
        }
    }
    return false;
}

void check(const decoder& d, std::uint64_t bytes_seen) {
    const signal_result& r = d.result;
    require(r.bytes == bytes_seen, "bytes counted as handed out");
    require(r.bytes == r.frame.seen, "every byte frame-checked");
    require(r.sha.total_bytes == r.bytes, "every byte hashed");
    require(d.fresh.size() == d.fresh_times.size(), "a time per byte");
    require(r.frame.bad_pages.size() <= r.frame.pages_checked, "bad pages among the checked");
    require(!r.frame.header_ok || r.frame.pages_checked <= r.frame.pages, "no more pages checked than sent");
    require(d.state != decoder_state::complete || (r.complete && r.failure == decode_failure::none),
            "a complete signal has no failure");
    require(d.state != decoder_state::receiving || (r.found && r.period > 0), "receiving a found signal");
    require(r.clipped <= r.samples, "clipped samples among the counted");
    const failure_window& w = r.window;
    require(!w.present || r.failure != decode_failure::none || !r.frame.bad_pages.empty(),
            "a window only where something went wrong");
    require(w.samples.size() <= WINDOW_RING_SAMPLES && w.edges.size() <= WINDOW_RING_EDGES &&
                w.levels.size() <= WINDOW_RING_LEVELS,
            "the window bounded");
    require(w.first + w.samples.size() <= d.position, "the window's samples were fed");
    for (std::size_t i = 0; i < w.edges.size(); ++i) {
        require(w.edges[i].time >= static_cast<double>(w.first) &&
                    w.edges[i].time < static_cast<double>(w.first + w.samples.size()) &&
                    (i == 0 || w.edges[i - 1].time <= w.edges[i].time),
                "the window's edges in order inside its samples");
    }
}

// After every block: the bytes handed out so far (counted again from a restart) agree
// with the decoder's own counts.
bool check_block(decoder& d, void* context) {
    auto& bytes_seen = *static_cast<std::uint64_t*>(context);
    bytes_seen = (d.restarted ? 0 : bytes_seen) + d.fresh.size();
    check(d, bytes_seen);
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_recording input;
    if (!read_fuzz_recording(data, size, input)) {
        return 0;
    }
    decoder d;
    decoder_start(d, input.rate, input.keep_window);
    std::uint64_t bytes_seen = 0;
    decode_samples(fuzz_blocks{&input}, d, check_block, &bytes_seen);
    check(d, bytes_seen);
    const run_stats zeros = payload_runs(d.result, false);
    const run_stats ones = payload_runs(d.result, true);
    require(zeros.count == 0 || (zeros.min >= SHORTEST_RUN && zeros.max < BIT_THRESHOLD), "0-runs in range");
    require(ones.count == 0 || (ones.min >= BIT_THRESHOLD && ones.max < END_RUN_MIN), "1-runs in range");

    const expectation none;
    const report r = build_report({"fuzz.wav", static_cast<int>(input.rate), 1, 1, d, none});
    const std::string json = report_json(r);
    require(nlohmann::json::accept(json), "the JSON report is valid JSON");
    const std::string text = report_text(r);
    require(!has_word(text, "nan") && !has_word(text, "inf"), "no value in the text report is nan or inf");
    return 0;
}
