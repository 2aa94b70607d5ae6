// Streaming decoder for the line code: float samples of one channel go in, in blocks of
// any size; runs, payload bytes, frame checks and timing figures come out. It keeps only a
// few numbers per recording, so a recording of any length decodes in constant memory, and
// it does no I/O: a file reader, a live capture or a fuzzer drives it the same way.
//
// How it hears the signal: the mean is removed (slow DC tracking), a Schmitt trigger with
// thresholds at half the tracked mean level decides which level the line is at (so gain and
// polarity do not matter), and each edge is timed at the zero crossing, interpolated
// between the two samples around it. Run lengths are then measured in units of the
// sender's sample period T, estimated from the lead-in and the sync mark, so a sender or
// player whose clock is off by a few percent still decodes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_check.hpp"
#include "sha256.hpp"

// Decision points, in units of T.
inline constexpr double BIT_THRESHOLD = 2.5; // a 0 bit (2 T) below, a 1 bit (3 T) above
inline constexpr double SHORTEST_RUN = 1.0;  // shorter is no bit at all
inline constexpr double END_RUN_MIN = 4.5;   // the end mark's runs (6 T) from here ...
inline constexpr double LONGEST_RUN = 7.5;   // ... to here; longer and the signal stopped

enum class decoder_state {
    waiting,   // listening for a lead-in and sync mark
    receiving, // inside a signal
    complete,  // the end mark arrived; further samples are ignored
};

enum class decode_failure {
    none,
    cut_off, // the recording ended inside the signal
    lost,    // no edge for longer than any run of the signal
    bad_run, // a run that is no bit, or an end mark that is not two long runs
};

// Payload runs are counted in steps of 1/RUN_STEPS_PER_T T from SHORTEST_RUN to
// END_RUN_MIN: one counter per step is all the timing figures need, and counting is far
// cheaper than keeping sums per run.
inline constexpr std::size_t RUN_STEPS_PER_T = 1024;
inline constexpr std::size_t RUN_STEPS = static_cast<std::size_t>((END_RUN_MIN - SHORTEST_RUN) * RUN_STEPS_PER_T);
inline constexpr std::size_t ZERO_RUN_STEPS =
    static_cast<std::size_t>((BIT_THRESHOLD - SHORTEST_RUN) * RUN_STEPS_PER_T);

inline constexpr std::size_t RUN_COUNT_TABLES = 4;

// The stretch of the recording around the point where decoding went wrong, or where the
// first bad check byte began, kept for a picture of it: from WINDOW_RUNS_BEFORE runs
// before the point to WINDOW_RUNS_AFTER runs after it, or WINDOW_AFTER_T after it when
// the edges stop.
inline constexpr std::size_t WINDOW_RUNS_BEFORE = 20;
inline constexpr std::size_t WINDOW_RUNS_AFTER = 10;
inline constexpr double WINDOW_AFTER_T = 40;
// What the decoder keeps to cut such a window from: the latest samples, thresholds and
// edges. A bad check byte is found at most WINDOW_COMMIT_SAMPLES (and a stretch) after it
// ended, so the rings cover its window for any T up to about 80 samples; beyond that the
// window starts later.
inline constexpr std::size_t WINDOW_RING_SAMPLES = 8192;
inline constexpr std::size_t WINDOW_RING_EDGES = 4096;
inline constexpr std::size_t WINDOW_RING_LEVELS = 512;
inline constexpr std::size_t WINDOW_COMMIT_SAMPLES = 2048;

// What the run that ended at an edge was decoded as.
enum class run_kind : std::uint8_t {
    zero,  // a 0 bit of the payload
    one,   // a 1 bit
    other, // no payload bit: lead-in, sync or end mark, noise, or the run that broke it
};

struct window_edge {
    double time = 0; // samples from the recording's start
    run_kind ended = run_kind::other;
};

// The trigger's thresholds, centre +- threshold, from sample `from` on.
struct window_level {
    std::uint64_t from = 0;
    float centre = 0;
    float threshold = 0;
};

struct failure_window {
    bool present = false;
    double point = 0;        // where it went wrong (samples)
    std::uint64_t first = 0; // the position of samples[0]
    std::vector<float> samples;
    std::vector<window_edge> edges;   // inside the samples' span, in order
    std::vector<window_level> levels; // from the one in force at `first`, if still kept
};

// Durations of one kind of run, in T, from the counts (to within a step).
struct run_stats {
    std::uint64_t count = 0;
    double min = 0;
    double max = 0;
    double mean = 0;
    double sd = 0;
    double margin = 0; // smallest distance from the decision points on either side
};

// One signal, from its sync mark on. Times are in samples from the recording's start.
struct signal_result {
    bool found = false;
    bool complete = false;
    double start_time = 0; // start of the lead-in, estimated from the sync mark
    double sync_time = 0;  // start of the sync mark
    double period = 0;     // T, in samples of the recording
    bool inverted = false;
    float peak = 0;            // largest magnitude inside the signal
    std::uint64_t clipped = 0; // samples at full scale inside the signal
    std::uint64_t samples = 0; // samples that peak and clipped looked at
    std::uint64_t bytes = 0;   // payload bytes decoded
    sha256_state sha = sha256_start();
    frame_check frame;
    // Payload runs by length, counted in RUN_COUNT_TABLES tables by the bit's position in
    // its byte, so that runs of the same length in a row do not wait on one counter;
    // payload_runs adds them up.
    std::array<std::uint64_t, RUN_COUNT_TABLES * RUN_STEPS> run_counts{};
    double end_time = 0;
    // T measured over the whole signal, from the sync mark to the end mark, once the end
    // mark has arrived (0 before): far closer to the sender's clock than `period`, which
    // the first runs give and with which the bits are told apart. For a signal that broke
    // off, the same over the payload bytes that arrived whole, from the sync mark to the
    // end of the last of them (partial_period is then set).
    double whole_period = 0;
    bool partial_period = false;
    std::uint64_t payload_t = 0; // the payload's length in T so far (2 per 0 bit, 3 per 1)
    double end_mark_time = 0;    // where the end mark's first run ended
    decode_failure failure = decode_failure::none;
    double failure_time = 0; // where decoding went wrong
    double failure_run = 0;  // the length of the run that broke it, in T (0 when none did)
    // Where it went wrong, when decoder_start was asked to keep it: the failure, or else
    // the first bad check byte.
    failure_window window;
};

struct decoder {
    decoder_state state = decoder_state::waiting;
    // Signals found so far. After a signal breaks off the decoder listens again, and the
    // next one found replaces it: the first complete signal wins.
    unsigned attempts = 0;
    signal_result result;
    // Payload bytes decoded by the last decoder_feed and where each began (samples). When
    // `restarted` is set a new signal began during that call: what was taken from earlier
    // calls belongs to the replaced signal.
    std::vector<std::uint8_t> fresh;
    std::vector<double> fresh_times;
    bool restarted = false;

    // Front end.
    std::uint64_t position = 0; // samples consumed
    double dc = 0;
    double level = 0; // mean magnitude after DC removal
    double dc_alpha = 0;
    double level_alpha = 0;
    float previous = 0;
    bool high = false;
    double change_time = 0; // the last sign change, interpolated
    bool any_edge = false;
    double edge_time = 0; // the last edge: start of the current run

    // Sync search: the latest runs, oldest first.
    std::array<double, 14> recent{};
    std::array<bool, 14> recent_high{};
    std::size_t recent_count = 0;

    // Inside a signal.
    double inverse_period = 0;
    unsigned bits = 0;
    std::uint8_t byte = 0;
    double byte_time = 0;
    double byte_end = 0;         // where the last whole payload byte ended
    bool end_first = false;      // the end mark's first run has arrived
    std::size_t fresh_count = 0; // bytes in fresh while a block is decoded
    std::size_t committed = 0;   // fresh bytes already hashed and frame-checked
    std::vector<float> channel;  // one stretch of a channel taken out of interleaved frames
    std::vector<float> centred;  // one stretch with DC removed, after the sample before it

    // For the failure window: the latest samples, thresholds and edges (rings indexed by
    // position, count and count), and the point whose window is still being filled.
    bool keep_window = false;
    std::vector<float> ring;
    std::vector<window_level> level_ring;
    std::vector<window_edge> edge_ring;
    std::uint64_t ring_end = 0; // samples in `ring` so far
    std::uint64_t levels_seen = 0;
    std::uint64_t edges_seen = 0;
    std::uint64_t committed_at = 0; // position of the last commit
    bool window_pending = false;
    double window_point = 0;
    std::vector<float> held;     // one stretch with its non-finite samples held
    float last_sample = 0;       // the last sample decoded, as it came
    std::uint64_t nonfinite = 0; // samples that were not a number or infinite: lost
};

// The payload's 0-runs (ones = false) or 1-runs, in the T the decoder decided with; the
// margin of a perfect signal is 0.5.
run_stats payload_runs(const signal_result& result, bool ones);
// The same in the T of the whole signal, where the end mark gave it; the margin is then
// taken against the decision points in that T.
run_stats payload_runs_whole(const signal_result& result, bool ones);
// T in samples of the recording: over the whole signal where known, else from its start.
double signal_period(const signal_result& result);

// Ready for a recording of `rate` samples per second. With `keep_window` the result also
// gets the failure window (about 100 KB more memory, and a little more time).
void decoder_start(decoder& d, double rate, bool keep_window = false);
// Decodes `count` samples, taking every `stride`-th value from `samples` (the channel of
// interleaved frames). Samples are full scale at +-1.
void decoder_feed(decoder& d, const float* samples, std::size_t count, std::size_t stride = 1);
// The recording has ended: a signal still open is cut off, unless its end mark was there.
void decoder_finish(decoder& d);
