#include "decoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "protocol.hpp"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(WARBLE_DECODER_SCALAR)
#include <emmintrin.h>
#define WARBLE_SSE2 1
#endif

namespace {

// DC and level are tracked once per stretch of this many samples; the per-sample work is
// then only the trigger and the zero-crossing test.
constexpr std::size_t STRETCH = 64;      // one bit per sample in a 64-bit mask
constexpr double DC_CUTOFF_HZ = 5;       // far below the signal, so it barely shapes the runs
constexpr double LEVEL_SECONDS = 0.001;  // follows a signal that starts within a few runs
constexpr float TRIGGER_FRACTION = 0.5F; // hysteresis: half the mean level either side
constexpr float TRIGGER_FLOOR = 0.0005F; // about -66 dBFS: quieter than this is silence
constexpr float FULL_SCALE = 0.999F;     // a sample this large sits at the converter's limit

// Lead-in runs that must agree before a sync mark, and how closely.
constexpr std::size_t LEAD_IN_RUNS = 12;
constexpr double LEAD_IN_SPREAD = 0.2;
constexpr double SYNC_TO_LEAD_IN = 4.5; // 9 T against 2 T
constexpr double SYNC_SPREAD = 0.2;
// The sender writes one sample per T, so its run lengths in samples are lengths in T.
constexpr double LEAD_IN_T = ZERO_BIT_RUN; // a 0 bit
constexpr double SYNC_T = SYNC_RUN;
constexpr double END_MARK_T = END_RUN;
constexpr double LEAD_IN_START_T = LEAD_IN_SAMPLES; // the lead-in's length before the sync mark

// ---- the failure window: rings of the latest samples, thresholds and edges, and the
// window cut from them once enough has arrived after the point

void note_samples(decoder& d, const float* x, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        d.ring[(d.ring_end + k) % WINDOW_RING_SAMPLES] = x[k];
    }
    d.ring_end += count;
}

void note_level(decoder& d, float centre, float threshold) {
    d.level_ring[d.levels_seen++ % WINDOW_RING_LEVELS] = {d.position, centre, threshold};
}

void note_edge(decoder& d, double time, run_kind ended) {
    d.edge_ring[d.edges_seen++ % WINDOW_RING_EDGES] = {time, ended};
}

// Starts a window around `point` (samples), in place of any earlier one.
void open_window(decoder& d, double point) {
    d.window_pending = true;
    d.window_point = point;
    d.result.window = failure_window{};
}

// Cuts the pending window out of the rings once they hold WINDOW_RUNS_AFTER runs after the
// point, or WINDOW_AFTER_T; when `last`, no more samples come and it is cut as it is.
void update_window(decoder& d, bool last) {
    if (!d.window_pending) {
        return;
    }
    const double point = d.window_point;
    const double period = d.result.period;
    const auto edge = [&](std::uint64_t i) { return d.edge_ring[i % WINDOW_RING_EDGES]; };
    const std::uint64_t oldest_edge = d.edges_seen > WINDOW_RING_EDGES ? d.edges_seen - WINDOW_RING_EDGES : 0;
    std::uint64_t after = d.edges_seen; // the first edge after the point
    while (after > oldest_edge && edge(after - 1).time > point) {
        --after;
    }
    const double limit = point + WINDOW_AFTER_T * period;
    const auto available = static_cast<double>(d.ring_end);
    double end = 0;
    if (d.edges_seen - after > WINDOW_RUNS_AFTER) {
        end = std::min(limit, edge(after + WINDOW_RUNS_AFTER).time + period);
    } else if (available >= limit || last) {
        end = std::min(limit, available);
    } else {
        return;
    }
    double start = point - WINDOW_RUNS_BEFORE * 3 * period; // no edge before the point is left
    if (after > oldest_edge) {
        const std::uint64_t first_edge =
            after - 1 - std::min<std::uint64_t>(after - 1 - oldest_edge, WINDOW_RUNS_BEFORE);
        start = edge(first_edge).time - period;
    }
    const std::uint64_t oldest_sample = d.ring_end > WINDOW_RING_SAMPLES ? d.ring_end - WINDOW_RING_SAMPLES : 0;
    const auto first = std::max(oldest_sample, static_cast<std::uint64_t>(std::max(0.0, std::ceil(start))));
    const auto stop = std::min(d.ring_end, static_cast<std::uint64_t>(std::max(0.0, std::floor(end))) + 1);

    failure_window& w = d.result.window;
    w = failure_window{};
    w.present = true;
    w.point = point;
    w.first = first;
    for (std::uint64_t p = first; p < stop; ++p) {
        w.samples.push_back(d.ring[p % WINDOW_RING_SAMPLES]);
    }
    const auto from = static_cast<double>(first);
    const auto to = static_cast<double>(stop);
    for (std::uint64_t i = oldest_edge; i < d.edges_seen; ++i) {
        if (edge(i).time >= from && edge(i).time < to) {
            w.edges.push_back(edge(i));
        }
    }
    const std::uint64_t oldest_level = d.levels_seen > WINDOW_RING_LEVELS ? d.levels_seen - WINDOW_RING_LEVELS : 0;
    for (std::uint64_t i = oldest_level; i < d.levels_seen; ++i) {
        const window_level& level = d.level_ring[i % WINDOW_RING_LEVELS];
        const bool next_too_early = i + 1 < d.levels_seen && d.level_ring[(i + 1) % WINDOW_RING_LEVELS].from <= first;
        if (level.from < stop && !next_too_early) {
            w.levels.push_back(level);
        }
    }
    d.window_pending = false;
}

// The 1 bits of a byte, in a few instructions: std::popcount is a library call where
// the processor's own instruction is not assumed.
unsigned ones_in(std::uint8_t byte) {
    unsigned x = byte;
    x -= (x >> 1) & 0x55U;
    x = (x & 0x33U) + ((x >> 2) & 0x33U);
    return (x + (x >> 4)) & 0x0FU;
}

// The 1 bits of `count` bytes, eight bytes at a time.
std::uint64_t ones_in(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t ones = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, bytes + i, 8);
        x -= (x >> 1) & 0x5555555555555555U;
        x = (x & 0x3333333333333333U) + ((x >> 2) & 0x3333333333333333U);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FU;
        ones += (x * 0x0101010101010101U) >> 56;
    }
    for (; i < count; ++i) {
        ones += ones_in(bytes[i]);
    }
    return ones;
}

// Hashes and frame-checks the fresh bytes not yet seen by the result.
void commit(decoder& d) {
    const std::size_t count = d.fresh_count - d.committed;
    // A 0 bit lasts 2 T, a 1 bit 3 T.
    d.result.payload_t += 2 * 8 * count + ones_in(d.fresh.data() + d.committed, count);
    sha256_update(d.result.sha, d.fresh.data() + d.committed, count);
    frame_feed(d.result.frame, d.fresh.data() + d.committed, d.fresh_times.data() + d.committed, count);
    d.committed = d.fresh_count;
    d.result.bytes += count;
    if (d.keep_window && !d.result.frame.bad_pages.empty() && d.result.failure == decode_failure::none &&
        !d.window_pending && !d.result.window.present) {
        open_window(d, d.result.frame.first_bad_time);
    }
}

void fail(decoder& d, decode_failure failure, double time, double run) {
    commit(d);
    signal_result& r = d.result;
    if (r.payload_t > 0 && d.byte_end > r.sync_time) {
        r.whole_period = (d.byte_end - r.sync_time) / (2 * SYNC_T + static_cast<double>(r.payload_t));
        r.partial_period = true;
    }
    d.result.failure = failure;
    d.result.failure_time = time;
    d.result.failure_run = run;
    d.state = decoder_state::waiting;
    d.recent_count = 0;
    if (d.keep_window) {
        open_window(d, time);
    }
}

// The end mark's second run ended at `end` (samples).
void finish_signal(decoder& d, double end) {
    commit(d);
    signal_result& r = d.result;
    r.whole_period = (r.end_mark_time - r.sync_time) / (2 * SYNC_T + static_cast<double>(r.payload_t) + END_MARK_T);
    d.result.complete = true;
    d.result.end_time = end;
    d.state = decoder_state::complete;
    update_window(d, true); // no more samples are looked at
}

// Looks for a lead-in of equal runs followed by the two long runs of the sync mark among
// the latest runs; starts a signal when they are there.
void search(decoder& d, double duration, bool was_high) {
    if (d.recent_count == d.recent.size()) {
        std::copy(d.recent.begin() + 1, d.recent.end(), d.recent.begin());
        std::copy(d.recent_high.begin() + 1, d.recent_high.end(), d.recent_high.begin());
        --d.recent_count;
    }
    d.recent[d.recent_count] = duration;
    d.recent_high[d.recent_count] = was_high;
    if (++d.recent_count < d.recent.size()) {
        return;
    }
    double lead_in = 0;
    for (std::size_t i = 0; i < LEAD_IN_RUNS; ++i) {
        lead_in += d.recent[i];
    }
    const double run = lead_in / LEAD_IN_RUNS;
    if (run < 1) {
        return; // runs under a sample: noise, or a signal too fast for this recording
    }
    for (std::size_t i = 0; i < LEAD_IN_RUNS; ++i) {
        if (std::abs(d.recent[i] - run) > LEAD_IN_SPREAD * run) {
            return;
        }
    }
    const double sync_low = run * SYNC_TO_LEAD_IN * (1 - SYNC_SPREAD);
    const double sync_high = run * SYNC_TO_LEAD_IN * (1 + SYNC_SPREAD);
    const double first = d.recent[LEAD_IN_RUNS];
    const double second = d.recent[LEAD_IN_RUNS + 1];
    if (first < sync_low || first > sync_high || second < sync_low || second > sync_high) {
        return;
    }

    if (d.attempts > 0) {
        d.fresh_count = 0;
        d.committed = 0;
        d.restarted = true;
    }
    ++d.attempts;
    d.result = signal_result{};
    d.window_pending = false;
    d.result.found = true;
    d.result.period = (lead_in + first + second) / (LEAD_IN_T * LEAD_IN_RUNS + 2 * SYNC_T);
    d.result.sync_time = d.edge_time - first - second;
    d.result.start_time = std::max(0.0, d.result.sync_time - LEAD_IN_START_T * d.result.period);
    d.result.inverted = !d.recent_high[LEAD_IN_RUNS];
    d.inverse_period = 1 / d.result.period;
    d.bits = 0;
    d.byte = 0;
    d.end_first = false;
    d.state = decoder_state::receiving;
}

// A run that is no payload bit, or any run after the end mark's first: `t` is its length
// in T, `start` where it began.
void receive_other(decoder& d, double t, double start) {
    if (d.end_first) {
        if (t >= END_RUN_MIN) {
            finish_signal(d, start + t * d.result.period);
        } else {
            fail(d, decode_failure::bad_run, start, t);
        }
    } else if (d.bits == 0 && t >= END_RUN_MIN && t < LONGEST_RUN) {
        d.end_first = true;
        d.result.end_mark_time = start + t * d.result.period;
    } else {
        fail(d, t >= LONGEST_RUN ? decode_failure::lost : decode_failure::bad_run, start, t);
    }
}

// An edge at `time` outside a signal: the run that was `was_high` has ended.
void edge_outside(decoder& d, double time, bool was_high) {
    const double start = d.edge_time;
    d.edge_time = time;
    if (!d.any_edge) {
        d.any_edge = true; // the first edge only starts a run
    } else if (d.state == decoder_state::waiting) {
        search(d, time - start, was_high);
    }
}

// Decides on the run still open at `now` (samples): an end mark whose second run is long
// enough completes the signal; a run longer than any in the signal means it stopped.
bool settle_open_run(decoder& d, double now) {
    const double open = (now - d.edge_time) * d.inverse_period;
    if (d.end_first && open >= END_RUN_MIN) {
        // Silence may follow the end mark: its last run ends where the signal said.
        finish_signal(d, d.edge_time + END_MARK_T * d.result.period);
        return true;
    }
    if (open >= LONGEST_RUN) {
        fail(d, decode_failure::lost, d.edge_time, 0);
        return true;
    }
    return false;
}

// What one pass over a stretch finds. Bit k of each mask tells about sample k, DC removed.
// (Left uninitialised by default: scan_stretch sets every field.)
struct stretch_scan {
    std::uint64_t above;    // over the upper threshold
    std::uint64_t below;    // under the lower threshold
    std::uint64_t positive; // over zero
    float sums[4];          // of the samples, in four lanes
    float magnitudes[4];    // of the samples' magnitudes, DC removed
    float peaks[4];         // largest magnitude
    std::uint32_t clipped[4];
};

// One sample into lane k % 4; the vector path below does exactly the same per lane.
inline void scan_sample(stretch_scan& s, std::size_t k, float x, float centre, float threshold, float* y) {
    y[k] = x - centre;
    const float magnitude = std::abs(x);
    s.above |= static_cast<std::uint64_t>(y[k] > threshold) << k;
    s.below |= static_cast<std::uint64_t>(y[k] < -threshold) << k;
    s.positive |= static_cast<std::uint64_t>(y[k] > 0) << k;
    s.sums[k % 4] += x;
    s.magnitudes[k % 4] += std::abs(y[k]);
    s.peaks[k % 4] = std::max(s.peaks[k % 4], magnitude);
    s.clipped[k % 4] += magnitude >= FULL_SCALE ? 1U : 0U;
}

#ifdef WARBLE_SSE2
// Sixteen comparison results (all ones or zero per lane) as sixteen bits.
inline std::uint64_t bits_of(__m128 a, __m128 b, __m128 c, __m128 d) {
    const __m128i low = _mm_packs_epi32(_mm_castps_si128(a), _mm_castps_si128(b));
    const __m128i high = _mm_packs_epi32(_mm_castps_si128(c), _mm_castps_si128(d));
    return static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

// The per-lane sums of a stretch, in vector registers.
struct lanes {
    __m128 sums = _mm_setzero_ps();
    __m128 magnitudes = _mm_setzero_ps();
    __m128 peaks = _mm_setzero_ps();
    __m128i clipped = _mm_setzero_si128();
};

// Four samples with DC removed, and their magnitudes.
struct centred_four {
    __m128 values;
    __m128 magnitudes;
};

// Four samples: adds them to the lanes, stores them with DC removed and returns those.
inline centred_four scan_four(lanes& l, const float* x, float* y, __m128 centre) {
    const __m128 sign = _mm_set1_ps(-0.0F);
    const __m128 v = _mm_loadu_ps(x);
    const __m128 centred = _mm_sub_ps(v, centre);
    _mm_storeu_ps(y, centred);
    const __m128 magnitude = _mm_andnot_ps(sign, v);
    const __m128 centred_magnitude = _mm_andnot_ps(sign, centred);
    l.sums = _mm_add_ps(l.sums, v);
    l.magnitudes = _mm_add_ps(l.magnitudes, centred_magnitude);
    l.peaks = _mm_max_ps(l.peaks, magnitude);
    l.clipped = _mm_sub_epi32(l.clipped, _mm_castps_si128(_mm_cmpge_ps(magnitude, _mm_set1_ps(FULL_SCALE))));
    return {centred, centred_magnitude};
}
#endif

// Scans `count` samples (at most STRETCH) and writes them, DC removed, to `y`.
stretch_scan scan_stretch(const float* x, std::size_t count, float centre, float threshold, float* y) {
    stretch_scan s;
    std::size_t k = 0;
#ifdef WARBLE_SSE2
    // A sample is beyond a threshold when its magnitude is over the threshold, above when
    // it is also over zero, below when not: the same as comparing with either threshold,
    // which is over zero, for any sample that is a number.
    const __m128 c = _mm_set1_ps(centre);
    const __m128 upper = _mm_set1_ps(threshold);
    const __m128 zero = _mm_setzero_ps();
    lanes l;
    std::uint64_t beyond = 0;
    std::uint64_t positive = 0;
    for (; k + 16 <= count; k += 16) {
        const centred_four a = scan_four(l, x + k, y + k, c);
        const centred_four b = scan_four(l, x + k + 4, y + k + 4, c);
        const centred_four e = scan_four(l, x + k + 8, y + k + 8, c);
        const centred_four f = scan_four(l, x + k + 12, y + k + 12, c);
        beyond |= bits_of(_mm_cmpgt_ps(a.magnitudes, upper), _mm_cmpgt_ps(b.magnitudes, upper),
                          _mm_cmpgt_ps(e.magnitudes, upper), _mm_cmpgt_ps(f.magnitudes, upper))
                  << k;
        positive |= bits_of(_mm_cmpgt_ps(a.values, zero), _mm_cmpgt_ps(b.values, zero), _mm_cmpgt_ps(e.values, zero),
                            _mm_cmpgt_ps(f.values, zero))
                    << k;
    }
    s.above = beyond & positive;
    s.below = beyond & ~positive;
    s.positive = positive;
    _mm_storeu_ps(s.sums, l.sums);
    _mm_storeu_ps(s.magnitudes, l.magnitudes);
    _mm_storeu_ps(s.peaks, l.peaks);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.clipped), l.clipped);
#else
    s = stretch_scan{};
#endif
    for (; k < count; ++k) {
        scan_sample(s, k, x[k], centre, threshold, y);
    }
    return s;
}

// The trigger's level after each sample, given where the samples passed the thresholds
// and its level before the first: a set-reset latch on 64 samples at once. Adding `set`
// to the positions without a reset carries a 1 from every set up to the next reset, so
// the carry into each bit is the level before that sample.
std::uint64_t trigger_levels(std::uint64_t set, std::uint64_t reset, bool high_before) {
    const std::uint64_t no_reset = ~reset;
    const std::uint64_t carries = (set + no_reset + (high_before ? 1 : 0)) ^ set ^ no_reset;
    return set | (carries & no_reset);
}

// The four lanes of a stretch's sum added up, always in the same order.
float lane_total(const float (&lanes)[4]) {
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Follows DC and level with what a stretch of `count` samples held, and the peak inside a
// signal.
void track_levels(decoder& d, const stretch_scan& s, std::size_t count) {
    const float sum = lane_total(s.sums);
    const float magnitude = lane_total(s.magnitudes);
    const double share = static_cast<double>(count) / STRETCH;
    d.dc += d.dc_alpha * share * (sum / static_cast<double>(count) - d.dc);
    d.level += d.level_alpha * share * (magnitude / static_cast<double>(count) - d.level);
    if (d.state == decoder_state::receiving) {
        signal_result& r = d.result;
        for (std::size_t j = 0; j < 4; ++j) {
            r.peak = std::max(r.peak, s.peaks[j]);
            r.clipped += s.clipped[j];
        }
        r.samples += count;
    }
}

// The payload decoder's state, in locals while a stretch is decoded.
struct payload_state {
    double edge_time;
    double byte_time;
    double byte_end;
    unsigned bits;
    unsigned byte;
    double steps_per_sample; // run length steps per sample of the recording
    double step_limit;       // RUN_STEPS, or 0 after the end mark's first run
    std::size_t fresh;       // bytes in d.fresh

    payload_state(const decoder& d, std::size_t fresh_count)
        : edge_time(d.edge_time), byte_time(d.byte_time), byte_end(d.byte_end), bits(d.bits), byte(d.byte),
          steps_per_sample(d.inverse_period * RUN_STEPS_PER_T),
          step_limit(d.end_first ? 0 : static_cast<double>(RUN_STEPS)), fresh(fresh_count) {}
    void store(decoder& d) const {
        d.edge_time = edge_time;
        d.byte_time = byte_time;
        d.byte_end = byte_end;
        d.bits = bits;
        d.byte = static_cast<std::uint8_t>(byte);
        d.fresh_count = fresh;
    }
};

// A payload bit ends at `time`; anything else goes to receive_other (and false comes
// back). The run's length is counted in the table of its bit's position in the byte, so
// that runs of one length in a row do not all wait on one counter.
inline bool receive_edge(decoder& d, payload_state& p, double time) {
    const double step = (time - p.edge_time) * p.steps_per_sample - SHORTEST_RUN * RUN_STEPS_PER_T;
    if (!(step >= 0 && step < p.step_limit)) {
        const double start = p.edge_time;
        p.edge_time = time;
        p.store(d);
        receive_other(d, (time - start) * d.inverse_period, start);
        p = payload_state(d, d.fresh_count);
        return false;
    }
    const auto index = static_cast<std::size_t>(step);
    ++d.result.run_counts[(p.bits % RUN_COUNT_TABLES) * RUN_STEPS + index];
    p.byte_time = p.bits == 0 ? p.edge_time : p.byte_time;
    p.byte = p.byte << 1 | (index >= ZERO_RUN_STEPS ? 1U : 0U);
    p.edge_time = time;
    if (++p.bits == 8) {
        d.fresh[p.fresh] = static_cast<std::uint8_t>(p.byte);
        d.fresh_times[p.fresh] = p.byte_time;
        p.byte_end = time;
        ++p.fresh;
        p.bits = 0;
    }
    return true;
}

// Each byte with its bits in reverse order: a byte's first run is its highest bit, and
// the masks hold the first run in their lowest bit.
constexpr std::array<std::uint8_t, 256> REVERSED = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b) {
            r |= (v >> b & 1U) << (7 - b);
        }
        table[v] = static_cast<std::uint8_t>(r);
    }
    return table;
}();

// The first entry of each run-length table, by the bit's position in its byte, twice
// over, so that two positions in a row are read at once.
constexpr std::array<std::int32_t, 8> TABLE_START = {0, RUN_STEPS, 2 * RUN_STEPS, 3 * RUN_STEPS,
                                                     0, RUN_STEPS, 2 * RUN_STEPS, 3 * RUN_STEPS};

// Decodes every edge of a stretch inside a signal at once, in the common case that each
// ends a payload bit: the edges are timed together (four divisions in one instruction),
// their run lengths measured and checked together, then counted and assembled into
// bytes. The arithmetic is receive_edge's, operation for operation, so the results are
// the same to the last bit. False, with nothing changed, when some run is no payload bit
// (or an edge has no sign change of its own in the stretch): receive_edge then takes the
// stretch edge by edge.
//
// Each edge is timed at the last sign change up to it. On a clean line the trigger
// follows every sign change before the next: when no sign change comes while the sign
// and the trigger disagree (`apart`, bit k: before sample k), the sign changes up to the
// last edge are exactly one per edge, in order, and need no search per edge.
bool receive_payload_edges(decoder& d, payload_state& p, std::uint64_t flips, std::uint64_t changes,
                           std::uint64_t apart, const float* y, double base) {
    // Room for a whole vector past the last edge; those lanes are computed and ignored.
    constexpr std::size_t ROOM = STRETCH + 4;
    alignas(16) std::int32_t sample[ROOM]; // the sign change k that times each edge
    alignas(16) double times[ROOM + 1];    // times[i + 1]: edge i; times[0]: the run's start
    alignas(16) std::int32_t counter[ROOM];
    std::size_t n = 0;
    times[0] = p.edge_time;
    bool carried = false; // the first edge's sign change was in an earlier stretch
    const std::uint64_t up_to_last = (std::uint64_t{2} << (63 - std::countl_zero(flips))) - 1;
    if ((apart & 1) == 0 && (changes & apart & up_to_last) == 0) {
        for (std::uint64_t c = changes & up_to_last; c != 0; c &= c - 1) {
            sample[n++] = std::countr_zero(c);
        }
    } else {
        while (flips != 0) {
            const auto at = static_cast<std::size_t>(std::countr_zero(flips));
            flips &= flips - 1;
            const std::uint64_t earlier = changes & ((std::uint64_t{2} << at) - 1);
            if (earlier == 0) {
                if (n != 0) {
                    return false;
                }
                carried = true; // timed below; sample 0 stands in
            }
            sample[n++] = earlier == 0 ? 0 : 63 - std::countl_zero(earlier);
        }
    }
    for (std::size_t i = n; i < (n + 3) / 4 * 4; ++i) {
        sample[i] = 0;
    }
    // The crossings, base + k + y[k] / (y[k] - y[k + 1]) as crossing() in decode_stretch
    // times them, and the run lengths in steps as receive_edge measures them: each must be
    // a payload bit.
    const std::uint64_t all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    std::uint64_t good = 0;
    std::uint64_t ones = 0;
    const auto first_table = p.bits % RUN_COUNT_TABLES;
#ifdef WARBLE_SSE2
    const __m128d start = _mm_set1_pd(base);
    const __m128d per_sample = _mm_set1_pd(p.steps_per_sample);
    const __m128d shortest = _mm_set1_pd(SHORTEST_RUN * RUN_STEPS_PER_T);
    const __m128d zero = _mm_setzero_pd();
    const __m128d limit = _mm_set1_pd(p.step_limit);
    const __m128d one = _mm_set1_pd(static_cast<double>(ZERO_RUN_STEPS));
    // Four edges at a time start at the same table.
    const __m128i tables = _mm_loadu_si128(reinterpret_cast<const __m128i*>(TABLE_START.data() + first_table));
    // Two comparisons of two lanes each as four bits, in edge order.
    const auto four_bits = [](__m128d first, __m128d second) {
        return static_cast<std::uint64_t>(
            _mm_movemask_ps(_mm_shuffle_ps(_mm_castpd_ps(first), _mm_castpd_ps(second), _MM_SHUFFLE(2, 0, 2, 0))));
    };
    __m128d previous = _mm_set1_pd(p.edge_time); // its second lane: the edge before
    for (std::size_t i = 0; i < n; i += 4) {
        // y[k] and y[k + 1] of each edge in one load, then sorted into the y[k] and the y[k + 1].
        const auto pair = [&](std::size_t j) {
            return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + sample[j])));
        };
        const __m128 first = _mm_movelh_ps(pair(i), pair(i + 1));
        const __m128 second = _mm_movelh_ps(pair(i + 2), pair(i + 3));
        const __m128 a = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 fraction = _mm_div_ps(a, _mm_sub_ps(a, b));
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(sample + i));
        __m128d low = _mm_add_pd(_mm_add_pd(start, _mm_cvtepi32_pd(k)), _mm_cvtps_pd(fraction));
        const __m128d high =
            _mm_add_pd(_mm_add_pd(start, _mm_cvtepi32_pd(_mm_shuffle_epi32(k, _MM_SHUFFLE(1, 0, 3, 2)))),
                       _mm_cvtps_pd(_mm_movehl_ps(fraction, fraction)));
        if (carried && i == 0) {
            low = _mm_move_sd(low, _mm_set_sd(d.change_time));
        }
        _mm_storeu_pd(times + i + 1, low);
        _mm_storeu_pd(times + i + 3, high);
        const __m128d step_low =
            _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(low, _mm_shuffle_pd(previous, low, 1)), per_sample), shortest);
        const __m128d step_high =
            _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(high, _mm_shuffle_pd(low, high, 1)), per_sample), shortest);
        previous = high;
        good |= four_bits(_mm_and_pd(_mm_cmpge_pd(step_low, zero), _mm_cmplt_pd(step_low, limit)),
                          _mm_and_pd(_mm_cmpge_pd(step_high, zero), _mm_cmplt_pd(step_high, limit)))
                << i;
        ones |= four_bits(_mm_cmpge_pd(step_low, one), _mm_cmpge_pd(step_high, one)) << i;
        const __m128i index = _mm_unpacklo_epi64(_mm_cvttpd_epi32(step_low), _mm_cvttpd_epi32(step_high));
        _mm_store_si128(reinterpret_cast<__m128i*>(counter + i), _mm_add_epi32(index, tables));
    }
    if ((good & all) != all) {
        return false;
    }
    ones &= all;
#else
    for (std::size_t i = carried ? 1 : 0; i < n; ++i) {
        const auto k = sample[i];
        const float fraction = y[k] / (y[k] - y[k + 1]);
        times[i + 1] = base + static_cast<double>(k) + static_cast<double>(fraction);
    }
    if (carried) {
        times[1] = d.change_time;
    }
    double steps[ROOM];
    for (std::size_t i = 0; i < n; ++i) {
        steps[i] = (times[i + 1] - times[i]) * p.steps_per_sample - SHORTEST_RUN * RUN_STEPS_PER_T;
        good |= static_cast<std::uint64_t>(steps[i] >= 0 && steps[i] < p.step_limit) << i;
    }
    if (good != all) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::int32_t>(steps[i]);
        ones |= static_cast<std::uint64_t>(index >= static_cast<std::int32_t>(ZERO_RUN_STEPS)) << i;
        counter[i] = index + TABLE_START[(first_table + i) % 4];
    }
#endif
    // Four runs in a row fall in the four tables; on a clean line the next four often
    // land on the same four counters. Such groups are counted together, so that a counter
    // is not read back right after each write.
    std::uint64_t* const counts = d.result.run_counts.data();
    std::size_t e = 0;
    if (n >= 4) {
        std::size_t group = 0; // the first of the groups alike
        std::uint64_t alike = 1;
        const auto count_group = [&] {
            for (std::size_t l = group; l < group + 4; ++l) {
                counts[counter[l]] += alike;
            }
        };
        for (e = 4; e + 4 <= n; e += 4) {
#ifdef WARBLE_SSE2
            const __m128i now = _mm_load_si128(reinterpret_cast<const __m128i*>(counter + e));
            const __m128i then = _mm_load_si128(reinterpret_cast<const __m128i*>(counter + group));
            const bool same = _mm_movemask_epi8(_mm_cmpeq_epi32(now, then)) == 0xFFFF;
#else
            const bool same = counter[e] == counter[group] && counter[e + 1] == counter[group + 1] &&
                              counter[e + 2] == counter[group + 2] && counter[e + 3] == counter[group + 3];
#endif
            if (same) {
                ++alike;
            } else {
                count_group();
                group = e;
                alike = 1;
            }
        }
        count_group();
    }
    for (; e < n; ++e) {
        ++counts[counter[e]];
    }
    // The bits into bytes: the byte in progress, then whole bytes, then the start of the
    // next. A byte's first bit is its highest; its time is where its first run began.
    e = 0;
    if (p.bits != 0) {
        e = std::min<std::size_t>(8 - p.bits, n);
        const auto chunk = static_cast<unsigned>(ones) & ((1U << e) - 1);
        p.byte = p.byte << e | static_cast<unsigned>(REVERSED[chunk] >> (8 - e));
        p.bits += static_cast<unsigned>(e);
    }
    if (p.bits == 8 || p.bits == 0) {
        if (p.bits == 8) {
            d.fresh[p.fresh] = static_cast<std::uint8_t>(p.byte);
            d.fresh_times[p.fresh] = p.byte_time;
            p.byte_end = times[e];
            ++p.fresh;
            p.bits = 0;
        }
        for (; e + 8 <= n; e += 8) {
            p.byte = REVERSED[(ones >> e) & 0xFFU];
            d.fresh[p.fresh] = static_cast<std::uint8_t>(p.byte);
            d.fresh_times[p.fresh] = times[e];
            p.byte_end = times[e + 8];
            ++p.fresh;
        }
        if (e < n) {
            const std::size_t rest = n - e;
            const auto chunk = static_cast<unsigned>(ones >> e) & ((1U << rest) - 1);
            p.byte_time = times[e];
            p.byte = p.byte << rest | static_cast<unsigned>(REVERSED[chunk] >> (8 - rest));
            p.bits = static_cast<unsigned>(rest);
        }
    }
    p.edge_time = times[n];
    return true;
}

// A sample that is not a number, or infinite, carries no level: it counts as lost and
// the line keeps the level of the sample before it, so the timing around it survives.
// Writes the stretch so mended to d.held; false when every sample was finite.
bool hold_nonfinite(decoder& d, const float* x, std::size_t count) {
    const std::uint64_t before = d.nonfinite;
    float last = d.last_sample;
    for (std::size_t k = 0; k < count; ++k) {
        if (std::isfinite(x[k])) {
            last = x[k];
        } else {
            ++d.nonfinite;
        }
        d.held[k] = last;
    }
    return d.nonfinite != before;
}

// Decodes one stretch of at most STRETCH consecutive samples of the channel. The trigger
// changes level at the first sample beyond the other threshold; the edge is timed at the
// last sign change up to there, interpolated between the two samples around it.
void decode_stretch(decoder& d, const float* x, std::size_t count) {
    if (d.position == 0) {
        // Nothing before: start from this stretch's own mean and level, so that a signal
        // with an offset that starts at once is heard from its first run.
        const stretch_scan first = scan_stretch(x, count, 0, 0, d.centred.data());
        d.dc = lane_total(first.sums) / static_cast<double>(count);
        const stretch_scan second = scan_stretch(x, count, static_cast<float>(d.dc), 0, d.centred.data());
        d.level = lane_total(second.magnitudes) / static_cast<double>(count);
    }
    // DC and threshold come from the stretches before: one pass does all per-sample work.
    // y[k + 1] is sample k with DC removed, y[0] the sample before the stretch.
    float* const y = d.centred.data();
    y[0] = d.previous;
    const auto centre = static_cast<float>(d.dc);
    const float threshold = std::max(TRIGGER_FRACTION * static_cast<float>(d.level), TRIGGER_FLOOR);
    const stretch_scan scan = scan_stretch(x, count, centre, threshold, y + 1);
    // A non-finite sample anywhere makes the stretch's sum non-finite: then the stretch is
    // decoded again with such samples held (nothing of the decoder has changed yet).
    if (!std::isfinite(lane_total(scan.sums)) && hold_nonfinite(d, x, count)) {
        decode_stretch(d, d.held.data(), count);
        return;
    }
    if (d.keep_window) {
        note_samples(d, x, count);
        note_level(d, centre, threshold);
    }
    track_levels(d, scan, count);

    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    const std::uint64_t changes = (scan.positive ^ (scan.positive << 1 | (y[0] > 0 ? 1 : 0))) & all;
    const std::uint64_t levels = trigger_levels(scan.above, scan.below, d.high);
    std::uint64_t flips = (levels ^ (levels << 1 | (d.high ? 1 : 0))) & all;
    const auto base = static_cast<double>(d.position) - 1;
    // The sign change just before sample k, interpolated.
    const auto crossing = [&](std::size_t k) { return base + static_cast<double>(k) + y[k] / (y[k] - y[k + 1]); };

    payload_state p(d, d.fresh_count);
    bool receiving = d.state == decoder_state::receiving;
    // Where the sign and the trigger disagree before each sample.
    const std::uint64_t apart = (scan.positive << 1 | (y[0] > 0 ? 1 : 0)) ^ (levels << 1 | (d.high ? 1 : 0));
    if (receiving && !d.keep_window && flips != 0 &&
        receive_payload_edges(d, p, flips, changes, apart, y, base)) {
        flips = 0;
    }
    while (flips != 0) {
        const auto at = static_cast<std::size_t>(std::countr_zero(flips));
        flips &= flips - 1;
        // All bits up to `at`; at 63 the shift leaves 0 and the subtraction all ones.
        const std::uint64_t earlier = changes & ((std::uint64_t{2} << at) - 1);
        const double time =
            earlier == 0 ? d.change_time : crossing(static_cast<std::size_t>(63 - std::countl_zero(earlier)));
        if (receiving && receive_edge(d, p, time)) {
            if (d.keep_window) {
                note_edge(d, time, (p.byte & 1U) != 0 ? run_kind::one : run_kind::zero);
            }
            continue;
        }
        if (d.keep_window) {
            note_edge(d, time, run_kind::other);
        }
        if (!receiving) {
            p.store(d);
            edge_outside(d, time, (levels >> at & 1) == 0);
            p = payload_state(d, d.fresh_count);
        }
        receiving = d.state == decoder_state::receiving;
        if (d.state == decoder_state::complete) {
            break;
        }
    }
    p.store(d);
    d.high = (levels >> (count - 1) & 1) != 0;
    if (changes != 0) {
        d.change_time = crossing(static_cast<std::size_t>(63 - std::countl_zero(changes)));
    }
    d.previous = y[count];
    d.last_sample = x[count - 1];
    d.position += count;
}

} // namespace

void decoder_start(decoder& d, double rate, bool keep_window) {
    d = decoder{};
    if (keep_window) {
        d.keep_window = true;
        d.ring.resize(WINDOW_RING_SAMPLES);
        d.level_ring.resize(WINDOW_RING_LEVELS);
        d.edge_ring.resize(WINDOW_RING_EDGES);
    }
    d.dc_alpha = 1 - std::exp(-2 * std::numbers::pi * DC_CUTOFF_HZ * STRETCH / rate);
    d.level_alpha = 1 - std::exp(-static_cast<double>(STRETCH) / (LEVEL_SECONDS * rate));
}

run_stats payload_runs(const signal_result& result, bool ones) {
    const std::size_t first = ones ? ZERO_RUN_STEPS : 0;
    const std::size_t last = ones ? RUN_STEPS : ZERO_RUN_STEPS;
    const double low = ones ? BIT_THRESHOLD : SHORTEST_RUN;
    const double high = ones ? END_RUN_MIN : BIT_THRESHOLD;
    run_stats stats;
    double sum = 0;
    double sum_squares = 0;
    for (std::size_t i = first; i < last; ++i) {
        std::uint64_t n = 0;
        for (std::size_t table = 0; table < RUN_COUNT_TABLES; ++table) {
            n += result.run_counts[table * RUN_STEPS + i];
        }
        if (n == 0) {
            continue;
        }
        // A step's runs count at its middle.
        const double t = SHORTEST_RUN + (static_cast<double>(i) + 0.5) / RUN_STEPS_PER_T;
        if (stats.count == 0) {
            stats.min = t;
        }
        stats.max = t;
        stats.count += n;
        sum += static_cast<double>(n) * t;
        sum_squares += static_cast<double>(n) * t * t;
    }
    if (stats.count > 0) {
        stats.mean = sum / static_cast<double>(stats.count);
        const double variance = sum_squares / static_cast<double>(stats.count) - stats.mean * stats.mean;
        stats.sd = variance > 0 ? std::sqrt(variance) : 0;
        stats.margin = std::min(stats.min - low, high - stats.max);
    }
    return stats;
}

double signal_period(const signal_result& result) {
    return result.whole_period > 0 ? result.whole_period : result.period;
}

run_stats payload_runs_whole(const signal_result& result, bool ones) {
    run_stats stats = payload_runs(result, ones);
    if (stats.count == 0 || result.whole_period <= 0) {
        return stats;
    }
    const double scale = result.period / result.whole_period;
    stats.min *= scale;
    stats.max *= scale;
    stats.mean *= scale;
    stats.sd *= scale;
    const double low = ones ? BIT_THRESHOLD : SHORTEST_RUN;
    const double high = ones ? END_RUN_MIN : BIT_THRESHOLD;
    stats.margin = std::min(stats.min - low, high - stats.max);
    return stats;
}

void decoder_feed(decoder& d, const float* samples, std::size_t count, std::size_t stride) {
    // Room for every byte the block can hold: a byte takes at least 16 T, and T is at
    // least half a sample.
    d.fresh.resize(count / 8 + 1);
    d.fresh_times.resize(count / 8 + 1);
    d.fresh_count = 0;
    d.committed = 0;
    d.restarted = false;
    d.channel.resize(STRETCH);
    d.held.resize(STRETCH);
    d.centred.resize(STRETCH + 1);
    for (std::size_t done = 0; done < count && d.state != decoder_state::complete; done += STRETCH) {
        const std::size_t n = std::min(STRETCH, count - done);
        const float* stretch = samples + done * stride;
        if (stride != 1) {
            for (std::size_t k = 0; k < n; ++k) {
                d.channel[k] = stretch[k * stride];
            }
            stretch = d.channel.data();
        }
        decode_stretch(d, stretch, n);
        if (d.keep_window) {
            // A bad check byte is found when its bytes are committed: often enough that
            // the rings still hold what came before it.
            if (d.position - d.committed_at >= WINDOW_COMMIT_SAMPLES) {
                commit(d);
                d.committed_at = d.position;
            }
            update_window(d, false);
        }
    }
    if (d.state == decoder_state::receiving) {
        settle_open_run(d, static_cast<double>(d.position) - 0.5);
    }
    commit(d);
    update_window(d, false);
    d.fresh.resize(d.fresh_count);
    d.fresh_times.resize(d.fresh_count);
}

void decoder_finish(decoder& d) {
    if (d.state == decoder_state::receiving) {
        const double now = static_cast<double>(d.position) - 0.5;
        if (!settle_open_run(d, now)) {
            fail(d, decode_failure::cut_off, now, 0);
        }
    }
    update_window(d, true);
}
