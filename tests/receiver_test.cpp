// The receiver core as a device runs it: run lengths in timer ticks, from the senders' own
// waveforms timed by a timer of a given clock, with the sender's clock off by up to 3 %.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "flash_frame.hpp"
#include "intel_hex.hpp"
#include "line_code.hpp"
#include "receiver.h"
#include "run_program.hpp"
#include "status_port.h"
#include "test_files.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// What the callback saw, one entry per event.
struct event {
    std::uint8_t code;
    std::uint16_t page;
    std::uint16_t page_count;
    std::uint16_t address;
    bytes data; // the page, for RECEIVER_PAGE

    bool operator==(const event&) const = default;
};

void PrintTo(const event& e, std::ostream* out) {
    *out << "{event 0x" << std::hex << int{e.code} << std::dec << ", page " << e.page << ", count " << e.page_count
         << ", address 0x" << std::hex << e.address << std::dec << ", " << e.data.size() << " bytes}";
}

event sync_event() {
    return {RECEIVER_SYNC, 0, 0, 0, {}};
}

// A receiver and what it reported. The receiver comes first, so the callback finds the
// whole from the pointer it is given.
struct harness {
    receiver rx{};
    std::vector<event> events;
    std::uint16_t smallest_margin = 0xFFFF; // ticks between a payload run and 2.5 T

    harness(std::uint16_t allowed_start, std::uint16_t allowed_end) {
        receiver_init(&rx, on_event, allowed_start, allowed_end);
    }
    harness(const harness&) = delete;
    harness& operator=(const harness&) = delete;

    static void on_event(receiver* r, std::uint8_t code) {
        auto* const self = reinterpret_cast<harness*>(r);
        event e{code, r->page, r->page_count, r->address, {}};
        if (code == RECEIVER_SYNC) {
            e = sync_event(); // the other fields say nothing yet
        } else if (code == RECEIVER_PAGE) {
            e.data.assign(receiver_data(r), receiver_data(r) + PAGE_SIZE);
        }
        self->events.push_back(std::move(e));
    }

    void feed(const std::vector<std::uint16_t>& runs) {
        for (const std::uint16_t ticks : runs) {
            if (rx.state == 2 || rx.state == 3 /* payload bits: of pages, of the header */) {
                const int margin = std::abs(int{ticks} - int{rx.at_two_and_half});
                smallest_margin = static_cast<std::uint16_t>(std::min<int>(smallest_margin, margin));
            }
            receiver_run(&rx, ticks);
        }
    }
};

// Run lengths are counted in quarters of a sample, so that faults can be shorter than one.
constexpr std::int32_t QUARTERS = 4;

// The run lengths of the waveform that the senders make of `payload`, in quarter samples.
std::vector<std::int32_t> waveform_runs(const bytes& payload) {
    const auto count = static_cast<std::int32_t>(payload.size());
    const std::int32_t length = waveform_length(payload.data(), count);
    std::uint8_t* wave = build_waveform(length, count, payload.data());
    EXPECT_NE(wave, nullptr);
    std::vector<std::int32_t> runs;
    std::int32_t run = 1;
    for (std::int32_t i = 1; i < length; ++i) {
        if (wave[i] == wave[i - 1]) {
            ++run;
        } else {
            runs.push_back(run * QUARTERS);
            run = 1;
        }
    }
    runs.push_back(run * QUARTERS);
    std::free(wave);
    return runs;
}

// The sender's timing as a device's timer sees it: each edge's time counted in ticks of
// `clock` Hz (rounded down, as a capture register does), the sender playing at `rate`
// samples per second with its clock off by `error_permille`.
struct timing {
    std::int64_t rate;
    std::int64_t clock;
    std::int64_t error_permille;
};

std::vector<std::uint16_t> ticks_of(const std::vector<std::int32_t>& runs, const timing& t) {
    std::vector<std::uint16_t> out;
    std::int64_t samples = 0;
    std::int64_t last = 0;
    for (const std::int32_t run : runs) {
        samples += run;
        const std::int64_t at = samples * t.clock * 1000 / (t.rate * QUARTERS * (1000 + t.error_permille));
        out.push_back(static_cast<std::uint16_t>(std::min<std::int64_t>(at - last, 0xFFFF)));
        last = at;
    }
    return out;
}

bytes to_bytes(const flash_frame& frame) {
    bytes out(frame.bytes, frame.bytes + frame.length);
    std::free(frame.bytes);
    return out;
}

// pagewarble's flash frame of `data` written at `start`.
bytes frame_of(std::uint16_t start, const std::string& data) {
    reset_image();
    std::memcpy(flash_image + start, data.data(), data.size());
    image_low = start;
    image_high = start + static_cast<std::uint32_t>(data.size()) - 1;
    return to_bytes(build_flash_frame(nullptr));
}

bytes frame_of_example() {
    return to_bytes(flash_frame_from_hex(FIRMWARE_HEX, nullptr));
}

bytes page_of(const bytes& frame, std::size_t index) {
    const auto at = static_cast<std::ptrdiff_t>(FRAME_HEADER_SIZE + index * (PAGE_SIZE + 1));
    return {frame.begin() + at, frame.begin() + at + PAGE_SIZE};
}

// The events of a whole frame received without fault.
std::vector<event> whole_frame_events(const bytes& frame) {
    std::uint16_t start = 0;
    std::uint16_t count = 0;
    frame_header_read(frame.data(), &start, &count);
    std::vector<event> out{sync_event(), {RECEIVER_FRAME_START, 0, count, start, {}}};
    for (std::uint16_t i = 0; i < count; ++i) {
        out.push_back({RECEIVER_PAGE, i, count, static_cast<std::uint16_t>(start + i * PAGE_SIZE), page_of(frame, i)});
    }
    out.push_back({RECEIVER_DONE, count, count, static_cast<std::uint16_t>(start + count * PAGE_SIZE), {}});
    return out;
}

// APP_END (status_port.h): the application area's end, where the bootloader's section
// starts; the bootloader allows pages below it.

const std::int64_t RATES[] = {8000, 22050, 41667, 44100};
const std::int64_t CLOCKS[] = {1000000, 8000000, 16000000, 20000000};
const std::int64_t ERRORS[] = {-30, 0, 30};

} // namespace

// Every sender rate limit and the usual ones, with timer clocks from 1 to 20 MHz and the
// sender's clock 3 % slow, exact and 3 % fast: the frame arrives whole, page by page.
TEST(Receiver, TakesTheFrameAtEveryRateClockAndClockError) {
    const bytes frame = frame_of(0x0100, random_bytes(16, 3 * PAGE_SIZE));
    const std::vector<std::int32_t> runs = waveform_runs(frame);
    for (const std::int64_t rate : RATES) {
        for (const std::int64_t clock : CLOCKS) {
            for (const std::int64_t error : ERRORS) {
                SCOPED_TRACE("rate " + std::to_string(rate) + ", clock " + std::to_string(clock) +
                             ", sender clock error " + std::to_string(error) + " permille");
                harness h(0, APP_END);
                h.feed(ticks_of(runs, {rate, clock, error}));
                EXPECT_EQ(h.events, whole_frame_events(frame));
            }
        }
    }
}

// The decision at 2.5 T sits half a sample period from both bit lengths, whatever the
// rate: at 16 MHz no payload run comes closer to it than 0.45 T (0.5 T less the rounding
// of the timer and of the estimate). The smallest distance seen is kept as a figure.
TEST(Receiver, PayloadRunsStayHalfASamplePeriodFromTheDecisionAtSixteenMegahertz) {
    const bytes frame = frame_of_example();
    const std::vector<std::int32_t> runs = waveform_runs(frame);
    std::uint16_t smallest = 0xFFFF;
    for (const std::int64_t rate : RATES) {
        for (const std::int64_t error : ERRORS) {
            const timing t{rate, 16000000, error};
            harness h(0, APP_END);
            h.feed(ticks_of(runs, t));
            ASSERT_EQ(h.events, whole_frame_events(frame));
            const std::int64_t period = t.clock * 1000 / (t.rate * (1000 + t.error_permille));
            EXPECT_GE(h.smallest_margin * 100, period * 45) << "rate " << rate << ", error " << error;
            smallest = std::min(smallest, h.smallest_margin);
        }
    }
    RecordProperty("smallest_margin_ticks_16MHz", smallest);
}

// Edges that wander (every edge moved by up to 0.2 of a sample period either way, as a
// resampling player and noise do), or every high run longer than sent and every low one
// shorter by the same amount (a comparator whose threshold is off the signal's middle):
// by 0.3 T, or by 0.46 T, where a 0 high run and a 1 low run come within 0.04 T of 2.5 T
// and the frame header's first runs fail unless the lead-in has measured the difference.
// At the ends of the rate and clock ranges.
TEST(Receiver, ToleratesWanderingEdgesAndUnequalHighAndLowRuns) {
    const bytes frame = frame_of(0x0400, random_bytes(21, 4 * PAGE_SIZE));
    const std::vector<std::int32_t> runs = waveform_runs(frame);
    // Per edge in hundredths of a sample period: how far it wanders either way, or how
    // early rising and how late falling edges come.
    struct moves {
        const char* name;
        bool wander;
        std::int64_t hundredths;
    };
    for (const moves m : {moves{"wandering", true, 20}, moves{"high runs 0.3 T longer, low ones shorter", false, 15},
                          moves{"high runs 0.46 T longer, low ones shorter", false, 23},
                          moves{"high runs 0.46 T shorter, low ones longer", false, -23}}) {
        for (const timing t : {timing{8000, 1000000, 30}, timing{44100, 1000000, -30}, timing{44100, 16000000, 30},
                               timing{8000, 20000000, -30}}) {
            std::vector<std::uint16_t> ticks = ticks_of(runs, t);
            const std::int64_t period = t.clock * 1000 / (t.rate * (1000 + t.error_permille));
            // Each edge moves by an offset of its own; a run gains its end's offset and
            // loses its start's.
            const std::string wanders = random_bytes(22, ticks.size() + 1);
            auto offset = [&](std::size_t edge) -> std::int64_t {
                if (m.wander) {
                    return (static_cast<std::uint8_t>(wanders[edge]) - 128) * period * m.hundredths / 100 / 128;
                }
                return (edge % 2 == 0 ? -period : period) * m.hundredths / 100;
            };
            for (std::size_t i = 0; i < ticks.size(); ++i) {
                ticks[i] = static_cast<std::uint16_t>(ticks[i] + offset(i + 1) - offset(i));
            }
            harness h(0, APP_END);
            h.feed(ticks);
            EXPECT_EQ(h.events, whole_frame_events(frame)) << m.name << " at " << t.rate << " Hz, clock " << t.clock;
        }
    }
}

namespace {

// A signal on its way to the board: the senders' waveform at `sender_rate`, with
// SILENCE samples of silence (the mid level) on either side, through sox's effects
// `effects` (its steepest resampler to 48000 Hz, gain, filters) as 32-bit floats, 1.0 on
// the line being 1 V. The comparator switches where the line, taken as linear between
// samples, crosses -offset (its input offset, AIN0 against AIN1), without noise; the
// edges are timed at a board's clock as its capture unit does.
struct line_path {
    const char* name;
    std::int64_t sender_rate;
    std::vector<std::string> effects;
    double offset_volts;
    bool quiet; // claimed: high and low runs differ; else: 0 runs near 1.5 T
};

constexpr double OUT_RATE = 48000;
constexpr std::size_t SILENCE = 200; // samples of the sender

std::vector<double> through_sox(const bytes& frame, const line_path& p) {
    const auto count = static_cast<std::int32_t>(frame.size());
    const std::int32_t length = waveform_length(frame.data(), count);
    std::uint8_t* wave = build_waveform(length, count, frame.data());
    std::string samples(SILENCE, '\x80');
    samples.append(reinterpret_cast<const char*>(wave), static_cast<std::size_t>(length));
    samples.append(SILENCE, '\x80');
    std::free(wave);
    const scratch_dir dir;
    dir.write("in.u8", samples);
    std::vector<std::string> args = {"-t",  "raw",      "-r",    std::to_string(p.sender_rate),
                                     "-e",  "unsigned", "-b",    "8",
                                     "-c",  "1",        "in.u8", "-t",
                                     "raw", "-e",       "float", "-b",
                                     "32",  "out.f32"};
    args.insert(args.end(), p.effects.begin(), p.effects.end());
    const program_result sox = run_program("sox", args, dir.path());
    EXPECT_EQ(sox.status, 0) << sox.err;
    const std::vector<std::uint8_t> raw = read_file(dir.file("out.f32"));
    std::vector<double> line(raw.size() / sizeof(float));
    for (std::size_t i = 0; i < line.size(); ++i) {
        float v = 0;
        std::memcpy(&v, raw.data() + i * sizeof(float), sizeof v);
        line[i] = v;
    }
    return line;
}

// The edges' times in seconds where the line crosses the comparator's threshold.
struct edges {
    std::vector<double> seconds;
};

edges crossings(const std::vector<double>& line, double offset_volts) {
    edges e;
    const double threshold = -offset_volts;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if ((line[i - 1] > threshold) != (line[i] > threshold)) {
            const double f = (threshold - line[i - 1]) / (line[i] - line[i - 1]);
            e.seconds.push_back((static_cast<double>(i - 1) + f) / OUT_RATE);
        }
    }
    return e;
}

std::vector<std::uint16_t> ticks_between(const std::vector<double>& seconds, std::int64_t clock) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 1; i < seconds.size(); ++i) {
        const auto from = static_cast<std::int64_t>(seconds[i - 1] * static_cast<double>(clock));
        const auto to = static_cast<std::int64_t>(seconds[i] * static_cast<double>(clock));
        out.push_back(static_cast<std::uint16_t>(std::min<std::int64_t>(to - from, 0xFFFF)));
    }
    return out;
}

// -24 dB, 120 Hz to 12 kHz: peaks of some 60 mV, against which an offset of 5 or 15 mV
// lengthens every high run and shortens every low run (or the other way round) by a
// tenth of a sample period or more.
const std::vector<std::string> STEEP = {"rate", "-v", "48000"};
const std::vector<std::string> QUIET = {"rate", "-v", "48000", "gain", "-24", "highpass", "120", "lowpass", "12000"};

const line_path PATHS[] = {
    {"44100 through sox's steepest resampler to 48000, -5 mV", 44100, STEEP, -0.005, false},
    {"44100 through sox's steepest resampler to 48000, +5 mV", 44100, STEEP, 0.005, false},
    {"41667 to 48000, -24 dB, 120 Hz to 12 kHz, -5 mV", 41667, QUIET, -0.005, true},
    {"41667 to 48000, -24 dB, 120 Hz to 12 kHz, +5 mV", 41667, QUIET, 0.005, true},
    {"41667 to 48000, -24 dB, 120 Hz to 12 kHz, -15 mV", 41667, QUIET, -0.015, true},
    {"41667 to 48000, -24 dB, 120 Hz to 12 kHz, +15 mV", 41667, QUIET, 0.015, true},
};

} // namespace

// The paths of issue-like recordings: resampled from the sender's rate to 48000, steep
// enough that a 0 run between two 1 runs comes out near 1.5 T, and quiet and band-limited
// with the comparator's offset, which makes high and low runs differ. Each path is shown
// to be what it claims (its shortest 0 run, or how much longer its high runs are than its
// low ones), then taken whole by the receiver at 16 and 8 MHz.
TEST(Receiver, TakesResampledQuietAndOffsetSignals) {
#ifdef _WIN32
    GTEST_SKIP() << "sox runs on the build machine, not beside the Windows build under Wine";
#endif
    // 48 pages: enough that the patterns which sox's resampler narrows most occur.
    const bytes frame = frame_of(0x0200, random_bytes(41, 48 * PAGE_SIZE));
    const std::vector<std::int32_t> runs = waveform_runs(frame);
    for (const line_path& p : PATHS) {
        SCOPED_TRACE(p.name);
        const edges e = crossings(through_sox(frame, p), p.offset_volts);
        // Each run's edges among the crossings (the resampler rings before and after the
        // signal; where the silence reads as the first or the last run's level, the
        // signal's first or last edge is none), in sample periods of the sender: the
        // shortest 0 run, and the mean of high runs less that of low ones.
        const double period = 1.0 / static_cast<double>(p.sender_rate);
        // The filters delay the signal: the delay (in steps of T/20, up to 2 T) at which
        // the most edges lie within 0.7 T of where they were sent.
        auto edges_at = [&](double delay) {
            std::vector<double> found;
            std::int64_t at = SILENCE;
            for (std::size_t j = 0; j <= runs.size(); ++j) {
                const double expected = (static_cast<double>(at) - 0.5 + delay) * period; // between two samples
                const auto near = std::lower_bound(e.seconds.begin(), e.seconds.end(), expected - 0.7 * period);
                found.push_back(near != e.seconds.end() && *near < expected + 0.7 * period ? *near : -1);
                if (j < runs.size()) {
                    at += runs[j] / QUARTERS;
                }
            }
            return found;
        };
        std::vector<double> edge_at;
        std::ptrdiff_t most = -1;
        for (int step = 0; step <= 40; ++step) {
            std::vector<double> found = edges_at(step / 20.0);
            const std::ptrdiff_t matched = std::count_if(found.begin(), found.end(), [](double t) { return t >= 0; });
            if (matched > most) {
                most = matched;
                edge_at = std::move(found);
            }
        }
        double shortest_zero = 9;
        double high_less_low = 0;
        int counted = 0;
        for (std::size_t j = 18; j + 2 < runs.size(); ++j) {
            ASSERT_GE(edge_at[j], 0) << "edge " << j;
            ASSERT_GE(edge_at[j + 1], 0) << "edge " << j + 1;
            const double run = (edge_at[j + 1] - edge_at[j]) / period;
            if (runs[j] == 2 * QUARTERS) {
                shortest_zero = std::min(shortest_zero, run);
            }
            high_less_low += j % 2 == 0 ? run : -run;
            ++counted;
        }
        high_less_low /= counted;
        if (p.quiet) {
            EXPECT_GT(std::abs(high_less_low), 0.1) << "high and low runs differ by the offset";
        } else {
            EXPECT_LT(shortest_zero, 1.6) << "a 0 run between two 1 runs, near 1.5 T";
        }
        for (const std::int64_t clock : {16000000, 8000000}) {
            harness h(0, APP_END);
            h.feed(ticks_between(e.seconds, clock));
            receiver_idle(&h.rx, 0xFFFF);
            EXPECT_EQ(h.events, whole_frame_events(frame)) << "at " << clock << " Hz; shortest 0 run " << shortest_zero
                                                           << " T, high runs longer by " << high_less_low << " T";
        }
    }
}

// The last run of the end mark may never end in an edge (the line falls silent): the
// timeout that the device's timer gives instead ends the frame just the same.
TEST(Receiver, EndMarkCompletedByTheTimeoutWhenNoLastEdgeComes) {
    const bytes frame = frame_of_example();
    for (const std::int64_t rate : RATES) {
        std::vector<std::uint16_t> ticks = ticks_of(waveform_runs(frame), {rate, 16000000, 0});
        ticks.pop_back();
        harness h(0, APP_END);
        h.feed(ticks);
        receiver_idle(&h.rx, 0xFFFF);
        EXPECT_EQ(h.events, whole_frame_events(frame)) << "rate " << rate;
    }
}

// Noise and a false start before the signal, and a second signal after the first: each
// frame is found by its own lead-in and sync mark.
TEST(Receiver, FindsTheSignalAfterNoiseAndReceivesTheNextOne) {
    const bytes first = frame_of(0x0000, random_bytes(1, 2 * PAGE_SIZE));
    const bytes second = frame_of(0x1000, random_bytes(2, PAGE_SIZE));
    const timing t{44100, 16000000, 10};
    std::vector<std::uint16_t> noise;
    for (const char c : random_bytes(3, 200)) {
        noise.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) * 40 + 1));
    }
    // A lead-in that breaks off, then a pause.
    const std::vector<std::uint16_t> broken_lead_in(12, 725);
    harness h(0, APP_END);
    h.feed(noise);
    h.feed(broken_lead_in);
    receiver_idle(&h.rx, 0xFFFF);
    h.feed(ticks_of(waveform_runs(first), t));
    h.feed(noise);
    h.feed(ticks_of(waveform_runs(second), t));
    std::vector<event> expected = whole_frame_events(first);
    const std::vector<event> then = whole_frame_events(second);
    expected.insert(expected.end(), then.begin(), then.end());
    EXPECT_EQ(h.events, expected);
}

namespace {

// A fault put into a frame's runs, and what the receiver must say about it.
struct fault_case {
    const char* name;
    std::uint16_t start;         // the frame: its first page's address
    std::size_t pages;           //   and page count
    std::uint16_t allowed_start; // pages are allowed from here to APP_END
    // Changes the frame's payload before it becomes a waveform.
    void (*payload)(bytes& frame);
    // Changes the runs (in quarter samples); run 0 is the first lead-in run, the
    // payload's runs start at PAYLOAD_RUN.
    void (*runs)(std::vector<std::int32_t>& runs);
    bool idle_at_end; // no edge after the last run: the timeout follows
    // Expected: the events after the frame's start (or after the sync mark, when no
    // header is accepted), ending with the failure.
    std::vector<std::uint8_t> pages_then; // pages delivered before the failure
    std::uint8_t failure;
    std::uint16_t failure_page;
};

constexpr std::size_t PAYLOAD_RUN = 16 + 2;

// The index of the first run of payload byte `byte` (every byte has eight runs).
constexpr std::size_t run_of_byte(std::size_t byte) {
    return PAYLOAD_RUN + 8 * byte;
}

constexpr std::size_t byte_of_page(std::size_t page, std::size_t at) {
    return FRAME_HEADER_SIZE + page * (PAGE_SIZE + 1) + at;
}

void no_change(bytes&) {
}
void no_run_change(std::vector<std::int32_t>&) {
}

const fault_case FAULTS[] = {
    {"bad check byte in the third page",
     0x0000,
     5,
     0,
     [](bytes& f) { f[byte_of_page(2, 17)] ^= 0x10; },
     no_run_change,
     false,
     {0, 1},
     RECEIVER_FAIL_CHECK,
     2},
    {"bad check byte in the first page",
     0x0200,
     2,
     0,
     [](bytes& f) { f[byte_of_page(0, PAGE_SIZE)] ^= 0x01; },
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_CHECK,
     0},
    {"a run of half a sample in the second page",
     0x0000,
     3,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) { r[run_of_byte(byte_of_page(1, 40)) + 3] = QUARTERS / 2; },
     false,
     {0},
     RECEIVER_FAIL_NOT_A_BIT,
     1},
    {"a run of five samples inside a byte of the first page",
     0x0000,
     3,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) { r[run_of_byte(byte_of_page(0, 3)) + 4] = 5 * QUARTERS; },
     false,
     {},
     RECEIVER_FAIL_NOT_A_BIT,
     0},
    {"a short run after the end mark's first run",
     0x0000,
     1,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) { r.back() = 2 * QUARTERS; },
     false,
     {0},
     RECEIVER_FAIL_NOT_A_BIT,
     1},
    {"the signal stops in the second page",
     0x0000,
     3,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) { r.resize(run_of_byte(byte_of_page(1, 60)) + 5); },
     true,
     {0},
     RECEIVER_FAIL_LOST,
     1},
    {"the signal stops at a byte boundary",
     0x0000,
     3,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) { r.resize(run_of_byte(byte_of_page(2, 0))); },
     true,
     {0, 1},
     RECEIVER_FAIL_LOST,
     2},
    {"the end mark comes before the last page",
     0x0000,
     3,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) {
         r.resize(run_of_byte(byte_of_page(2, 0)));
         r.insert(r.end(), {6 * QUARTERS, 6 * QUARTERS});
     },
     false,
     {0, 1},
     RECEIVER_FAIL_LOST,
     2},
    {"an end mark inside a byte",
     0x0000,
     3,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) {
         r.resize(run_of_byte(byte_of_page(1, 10)) + 3);
         r.insert(r.end(), {6 * QUARTERS, 6 * QUARTERS});
     },
     false,
     {0},
     RECEIVER_FAIL_NOT_A_BIT,
     1},
    {"a long run at a byte boundary, then a short one",
     0x0000,
     3,
     0,
     no_change,
     [](std::vector<std::int32_t>& r) {
         const auto at = static_cast<std::ptrdiff_t>(run_of_byte(byte_of_page(2, 9)));
         r.insert(r.begin() + at, {10 * QUARTERS, 3 * QUARTERS});
     },
     false,
     {0, 1},
     RECEIVER_FAIL_NOT_A_BIT,
     2},
    {"a payload that does not start with $",
     0x0000,
     1,
     0,
     [](bytes& f) { f[0] = 0x00; },
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_NOT_FRAME,
     0},
    {"a first page address that is no page's",
     0x0000,
     1,
     0,
     [](bytes& f) { f[2] = 0x40; },
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_NOT_FRAME,
     0},
    {"a page count of 0",
     0x0000,
     1,
     0,
     [](bytes& f) { f[4] = 0; },
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_NOT_FRAME,
     0},
    {"a byte after the last page",
     0x0000,
     1,
     0,
     [](bytes& f) { f.push_back(0x55); },
     no_run_change,
     false,
     {0},
     RECEIVER_FAIL_NOT_FRAME,
     1},
    {"a header cut short by the end mark",
     0x0000,
     1,
     0,
     [](bytes& f) { f.resize(3); },
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_NOT_FRAME,
     0},
    {"pages reaching into the bootloader's section",
     0x6F00,
     3,
     0,
     no_change,
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_RANGE,
     0},
    {"pages starting in the bootloader's section",
     0x7000,
     1,
     0,
     no_change,
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_RANGE,
     0},
    {"pages below the allowed range", 0x0000, 1, 0x0100, no_change, no_run_change, false, {}, RECEIVER_FAIL_RANGE, 0},
    {"a page count far beyond flash",
     0x0000,
     1,
     0,
     [](bytes& f) { f[3] = 0xFF; },
     no_run_change,
     false,
     {},
     RECEIVER_FAIL_RANGE,
     0},
};

} // namespace

// Each fault is reported once, with its page, after exactly the good pages before it;
// nothing follows it. The same at the slowest and fastest sender with the slowest and
// fastest timer, so every decision point is exercised at both ends.
TEST(Receiver, ReportsEachFaultWithItsPage) {
    for (const fault_case& c : FAULTS) {
        bytes frame = frame_of(c.start, random_bytes(7, c.pages * PAGE_SIZE));
        const bytes original = frame;
        c.payload(frame);
        std::vector<std::int32_t> runs = waveform_runs(frame);
        c.runs(runs);
        std::uint16_t start = 0;
        std::uint16_t count = 0;
        if (frame.size() >= FRAME_HEADER_SIZE) {
            frame_header_read(frame.data(), &start, &count);
        }
        for (const timing t : {timing{8000, 1000000, 30}, timing{44100, 1000000, -30}, timing{8000, 20000000, -30},
                               timing{44100, 20000000, 30}, timing{41667, 16000000, 0}}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(t.rate) + " Hz with a " +
                         std::to_string(t.clock) + " Hz timer");
            harness h(c.allowed_start, APP_END);
            std::vector<std::uint16_t> ticks = ticks_of(runs, t);
            if (c.idle_at_end) {
                h.feed(ticks);
                receiver_idle(&h.rx, 0xFFFF);
            } else {
                h.feed(ticks);
            }
            ASSERT_FALSE(h.events.empty());
            EXPECT_EQ(h.events.front(), sync_event());
            const bool header_accepted = c.failure != RECEIVER_FAIL_NOT_FRAME && c.failure != RECEIVER_FAIL_RANGE;
            std::size_t at = 1;
            if (header_accepted || !c.pages_then.empty()) {
                ASSERT_GT(h.events.size(), at);
                EXPECT_EQ(h.events[at].code, RECEIVER_FRAME_START);
                ++at;
            }
            for (const std::uint8_t page : c.pages_then) {
                ASSERT_GT(h.events.size(), at);
                EXPECT_EQ(h.events[at].code, RECEIVER_PAGE);
                EXPECT_EQ(h.events[at].page, page);
                EXPECT_EQ(h.events[at].data, page_of(original, page));
                ++at;
            }
            ASSERT_EQ(h.events.size(), at + 1);
            EXPECT_EQ(h.events[at].code, c.failure);
            EXPECT_EQ(h.events[at].page, c.failure_page);
            if (c.failure == RECEIVER_FAIL_RANGE) {
                EXPECT_EQ(h.events[at].page_count, count);
                EXPECT_EQ(h.events[at].address, c.start);
            }
            // Looking for a lead-in again: a good frame after the fault is received.
            const bytes next = frame_of(0x0100, random_bytes(8, PAGE_SIZE));
            h.events.clear();
            receiver_idle(&h.rx, 0xFFFF);
            h.feed(ticks_of(waveform_runs(next), t));
            EXPECT_EQ(h.events, whole_frame_events(next));
        }
    }
}

namespace {

// A header's range against the allowed one, [0, APP_END) as the bootloader has it.
struct range_case {
    const char* name;
    std::uint16_t start; // the header's first page address
    std::uint16_t pages; // and page count
    bool accepted;
};

const range_case RANGES[] = {
    {"the last page exactly", APP_END - PAGE_SIZE, 1, true},
    {"the whole application area", 0x0000, APP_END / PAGE_SIZE, true},
    {"one page past the end", APP_END - PAGE_SIZE, 2, false},
    {"the whole area and one page more", 0x0000, APP_END / PAGE_SIZE + 1, false},
    {"starting at the end", APP_END, 1, false},
    {"starting inside the boot section", 0x7780, 1, false},
    {"the last page of flash", 0x7F80, 1, false},
    // Past the end, the space left wraps around: 2 pages from 0xFF80 would be written
    // at 0xFF80 and then at 0x0000.
    {"a start past the end that wraps to 0x0000", 0xFF80, 2, false},
    {"a start past flash with a count of every page", 0x8000, 0xFFFF / PAGE_SIZE, false},
};

} // namespace

// Where the frame may write: exactly the application area, not a page more, wherever the
// header says it starts. A refused header is refused before any page.
TEST(Receiver, AcceptsExactlyTheFramesThatFitTheApplicationArea) {
    for (const range_case& c : RANGES) {
        SCOPED_TRACE(c.name);
        bytes frame = frame_of(0x0000, random_bytes(31, std::size_t{c.pages} * PAGE_SIZE));
        frame[1] = static_cast<std::uint8_t>(c.start >> 8);
        frame[2] = static_cast<std::uint8_t>(c.start & 0xFF);
        frame[3] = static_cast<std::uint8_t>(c.pages >> 8);
        frame[4] = static_cast<std::uint8_t>(c.pages & 0xFF);
        if (!c.accepted) {
            frame.resize(FRAME_HEADER_SIZE + PAGE_SIZE + 1); // the header decides
        }
        harness h(0, APP_END);
        h.feed(ticks_of(waveform_runs(frame), {44100, 16000000, 0}));
        if (c.accepted) {
            EXPECT_EQ(h.events, whole_frame_events(frame));
            continue;
        }
        // Refused as outside the range (or, where the header itself cannot be right, as
        // no frame): no page is handed on.
        ASSERT_EQ(h.events.size(), 2U);
        EXPECT_EQ(h.events[0], sync_event());
        EXPECT_TRUE(h.events[1].code == RECEIVER_FAIL_RANGE || h.events[1].code == RECEIVER_FAIL_NOT_FRAME)
            << "event 0x" << std::hex << int{h.events[1].code};
    }
}

// The sync mark's second run must match its first (within a quarter): a lead-in and a
// first sync run followed by a run of another length is no signal, whatever follows.
TEST(Receiver, TheSyncMarksSecondRunMustMatchItsFirst) {
    const bytes frame = frame_of(0x0100, random_bytes(32, PAGE_SIZE));
    const std::vector<std::int32_t> good = waveform_runs(frame);
    ASSERT_EQ(good[PAYLOAD_RUN - 1], 9 * QUARTERS);
    for (const std::int32_t second : {5 * QUARTERS, 6 * QUARTERS, 12 * QUARTERS, 14 * QUARTERS}) {
        std::vector<std::int32_t> runs = good;
        runs[PAYLOAD_RUN - 1] = second;
        for (const timing t : {timing{8000, 1000000, 0}, timing{44100, 16000000, 0}}) {
            harness h(0, APP_END);
            h.feed(ticks_of(runs, t));
            receiver_idle(&h.rx, 0xFFFF);
            EXPECT_TRUE(h.events.empty()) << "a second sync run of " << second / QUARTERS << " samples at " << t.rate
                                          << " Hz: " << h.events.size() << " events";
        }
    }
}

// The end mark's runs are 6 T; runs of 4 T after the last page are no end mark (4.5 T
// is the least one), so the frame is not done: the signal is lost after its last page.
TEST(Receiver, RunsShorterThanTheEndMarkDoNotEndTheFrame) {
    const bytes frame = frame_of(0x0100, random_bytes(33, 2 * PAGE_SIZE));
    std::vector<std::int32_t> runs = waveform_runs(frame);
    ASSERT_EQ(runs.back(), 6 * QUARTERS);
    runs[runs.size() - 1] = 4 * QUARTERS;
    runs[runs.size() - 2] = 4 * QUARTERS;
    for (const timing t : {timing{8000, 1000000, 30}, timing{44100, 16000000, -30}}) {
        harness h(0, APP_END);
        h.feed(ticks_of(runs, t));
        receiver_idle(&h.rx, 0xFFFF);
        std::vector<event> expected = whole_frame_events(frame);
        expected.pop_back();
        ASSERT_EQ(h.events.size(), expected.size() + 1) << "rate " << t.rate;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), h.events.begin()));
        EXPECT_NE(h.events.back().code, RECEIVER_DONE);
        EXPECT_GE(h.events.back().code, RECEIVER_FAIL_CHECK) << "a failure ends it";
    }
}
