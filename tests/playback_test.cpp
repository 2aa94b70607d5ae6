// Live playback through the real ALSA library. No sound card is needed: ALSA's own
// configuration, named by ALSA_CONFIG_PATH, routes "default" into a capture file, to a
// device that cannot be opened, or to a private PulseAudio server or PipeWire graph that
// plays in real time into a null sink whose output we record.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli_case.hpp"
#include "live_support.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string NO_DEVICE = "error opening the preferred Digital Audio Out device!\r\n";

// "default" writes every sample it is given into the Unix file `capture`; the null
// device behind it sets no real-time pace.
std::map<std::string, std::string> capture_into(const std::string& capture) {
    return alsa_config("pcm.!default { type file slave.pcm { type null } file \"" + capture + "\" format \"raw\" }\n");
}

std::vector<std::uint8_t> wav_samples(const std::string& program, const std::vector<std::string>& args,
                                      const live_dir& dir) {
    EXPECT_EQ(run_program(program, args, dir.path()).status, 0);
    const wav_contents wav = read_wav(dir.file(args.back()));
    EXPECT_EQ(wav.error, "");
    return wav.samples;
}

// The first `lines` progress lines of a waveform lasting `seconds` (truncated).
std::string progress_lines(int seconds, int lines) {
    std::string text;
    for (int elapsed = 0; elapsed < lines; ++elapsed) {
        const int remaining = seconds - elapsed;
        const int percent = seconds == 0 ? 100 : 100 * elapsed / seconds;
        char line[64];
        std::snprintf(line, sizeof line, "\rTIME: %02d:%02d ETC: %02d:%02d %3d%%", elapsed / 60, elapsed % 60,
                      remaining / 60, remaining % 60, percent);
        text += line;
    }
    return text;
}

// `before`, the timing line, a run of at most `most_lines` progress lines and the final
// line feed.
void expect_timing_and_progress(const std::string& out, const std::string& before, int seconds, int most_lines) {
    bool matched = false;
    for (int lines = 0; lines <= most_lines && !matched; ++lines) {
        matched = out == native_text(before) + progress_lines(seconds, lines) + native_text("\n");
    }
    EXPECT_TRUE(matched) << out;
}

// The device must have received exactly the waveform, followed only by silence (0x80):
// the stretch that playback adds, at least 50 ms of it, and under Wine whatever its
// device plays until it is closed.
void expect_captured(const std::vector<std::uint8_t>& captured, const std::vector<std::uint8_t>& expected, int rate) {
    ASSERT_GE(captured.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), captured.begin())) << "the waveform differs";
    const std::size_t silence = captured.size() - expected.size();
    EXPECT_GE(silence, static_cast<std::size_t>(rate / 20)) << "less than 50 ms of silence after the waveform";
    EXPECT_TRUE(std::all_of(captured.begin() + static_cast<long>(expected.size()), captured.end(), [](std::uint8_t s) {
        return s == 0x80;
    })) << "samples after the waveform are not silence";
}

#ifdef _WIN32
// Wine's wave-out plays at its own real-time pace and with its own latency.
constexpr int SHORT_RUN_LINES = 10;
#else
// Nothing paces the capture device: playback may even end before the first look.
constexpr int SHORT_RUN_LINES = 1;
#endif

// One live run into the capture file, against the WAV file the same input gives.
struct capture_case {
    const char* name;
    std::string program;
    std::vector<std::string> args;    // the live run
    std::vector<std::string> written; // the same input written to "expected.wav"
    std::size_t samples;              // the waveform's length
    int rate;                         // its sample rate
    std::string shown;                // stdout up to the timing line
    int seconds = 0;                  // the timing line's time
    int most_progress_lines = SHORT_RUN_LINES;
    bool too_long_for_wine = false; // Wine plays at real-time pace
};

void PrintTo(const capture_case& c, std::ostream* os) {
    *os << c.name;
}

class LiveCapture : public testing::TestWithParam<capture_case> {};

} // namespace

TEST_P(LiveCapture, DevicePlaysExactlyTheWaveform) {
    const capture_case& c = GetParam();
#ifdef _WIN32
    if (c.too_long_for_wine) {
        GTEST_SKIP() << "Wine plays at real-time pace: this waveform would take too long";
    }
#endif
    const live_dir dir;
    dir.write("one.bin", std::string(1, '\x01'));
    dir.write("in.hex", ":0400100001020304E2\r\n:00000001FF\r\n");
    const std::vector<std::uint8_t> expected = wav_samples(c.program, c.written, dir);
    ASSERT_EQ(expected.size(), c.samples);
    fs::remove(dir.file("expected.wav"));

    const program_result run = run_program(c.program, c.args, dir.path(), capture_into(dir.unix_file("captured.raw")));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_timing_and_progress(run.out, c.shown, c.seconds, c.most_progress_lines);
    expect_captured(read_file(dir.file("captured.raw")), expected, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiveCapture,
    testing::Values(capture_case{.name = "odd_length_payload",
                                 .program = BYTEWARBLE,
                                 .args = {"one.bin"},
                                 .written = {"one.bin", "expected.wav"},
                                 .samples = 79,
                                 .rate = 41667,
                                 .shown = "buffer size: 1 wave size: 79 time: 00:00 speed: 1 bytes/sec\n"},
                    // 134 frame bytes holding nine 1 bits take 62 + 134 * 16 + 9 = 2215 samples: under a second.
                    capture_case{.name = "pagewarble_frame",
                                 .program = PAGEWARBLE,
                                 .args = {"-s", "8000", "in.hex"},
                                 .written = {"-s", "8000", "in.hex", "expected.wav"},
                                 .samples = 2215,
                                 .rate = 8000,
                                 .shown = "low = 0x0000 high = 0x0080 flash size = 0x0080\n!1!\n"
                                          "buffer size: 134 wave size: 2215 time: 00:00 speed: 134 bytes/sec\n"},
                    // The whole zero stream, as fast as the capture file takes it.
                    capture_case{
                        .name = "whole_zero_stream",
                        .program = BYTEWARBLE,
                        .args = {"-c"},
                        .written = {"-c", "x", "expected.wav"},
                        .samples = 160000062,
                        .rate = 41667,
                        .shown = "buffer size: 10000000 wave size: 160000062 time: 63:59 speed: 2604 bytes/sec\n",
                        .seconds = 3839,
                        .most_progress_lines = 300,
                        .too_long_for_wine = true}),
    case_name<capture_case>);
TEST(LivePlayback, DeviceThatCannotBeOpenedFailsAtOnceWithoutTimingLines) {
    const live_dir dir;
    dir.write("in.bin", "data");
    dir.write("in.hex", ":0400100001020304E2\r\n");
    // An empty configuration defines no device at all; ALSA's own complaints about that
    // must not reach the user.
    const auto env = alsa_config("");
    struct {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    } const cases[] = {
        {BYTEWARBLE, {"in.bin"}, ""},
        {BYTEWARBLE, {"-c", "a", "b", "c"}, ""},
        {PAGEWARBLE, {"in.hex"}, "low = 0x0000 high = 0x0080 flash size = 0x0080\n!1!\n"},
    };
    for (const auto& c : cases) {
        const program_result run = run_program(c.program, c.args, dir.path(), env);
        EXPECT_EQ(run.status, 1) << c.program;
        EXPECT_EQ(run.out, native_text(c.out));
        EXPECT_EQ(run.err, native_text(NO_DEVICE));
    }
}

// A device that breaks down while playing must not let the run pass as a success: the
// capture file here lands on a full disk.
#ifndef _WIN32
TEST(LivePlayback, DeviceFailingInMidPlayEndsTheRunAsAFailure) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    const live_dir dir;
    dir.write("zeros.bin", std::string(100000, '\0'));
    const program_result run = run_program(BYTEWARBLE, {"zeros.bin"}, dir.path(), capture_into("/dev/full"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.substr(0, 12), "buffer size:");
    EXPECT_EQ(run.out.back(), '\n');
    // Where it broke off follows on a line of its own.
    const std::string failed = "the audio device failed during playback (Input/output error); "
                               "the device did not receive the whole signal\nthe signal broke off ";
    EXPECT_EQ(run.err.substr(0, failed.size()), failed);
    EXPECT_TRUE(run.err.ends_with(" into it, before its first payload byte\n") ||
                run.err.ends_with(" of 100000 (the first is byte 0)\n"))
        << run.err;
}

#endif

// The private PulseAudio server that the test run starts (pulse_rig.sh). It plays in
// real time into two null sinks, and records each sink's monitor into a file while it
// runs: "exact" at 8000 unsigned 8-bit mono samples per second, which a sender at that
// rate reaches unchanged, and "desktop" at 48000, the usual desktop rate, which the
// tests of every server below share (ServerPlayback).
class PulsePlayback : public testing::Test {
protected:
    static constexpr int EXACT_RATE = 8000;
    const std::string& rig = PULSE_RIG;

    void SetUp() override {
        const std::vector<std::uint8_t> log = read_file(native_path(rig + "/server.log"));
        ASSERT_TRUE(fs::exists(native_path(rig + "/desktop.raw"))) << "the PulseAudio server did not start:\n"
                                                                   << std::string(log.begin(), log.end());
    }

    // Plays `program` into the "exact" sink; returns the run and what the sink's monitor
    // recorded meanwhile, one unsigned 8-bit sample a byte.
    std::pair<program_result, std::vector<std::uint8_t>>
    play_and_record(const std::string& program, const std::vector<std::string>& args, const live_dir& dir) {
        const auto env =
            alsa_config("pcm.!default { type pulse server \"unix:" + rig + "/pulse.sock\" device \"exact\" }\n");
        return record_while(native_path(rig + "/exact.raw"), EXACT_RATE, 1,
                            [&] { return run_program(program, args, dir.path(), env); });
    }
};

TEST_F(PulsePlayback, ThreeSecondsPlayInRealTimeWithProgressEverySecond) {
    const live_dir dir;
    dir.write("zeros.bin", std::string(1500, '\0')); // 62 + 1500 * 16 = 24062 samples: 3 s
    const std::vector<std::uint8_t> expected = wav_samples(BYTEWARBLE, {"-s", "8000", "zeros.bin", "z.wav"}, dir);

    const auto [run, recording] = play_and_record(BYTEWARBLE, {"-s", "8000", "zeros.bin"}, dir);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string shown = "buffer size: 1500 wave size: 24062 time: 00:03 speed: 500 bytes/sec\n"
                              "\rTIME: 00:00 ETC: 00:03   0%"
                              "\rTIME: 00:01 ETC: 00:02  33%"
                              "\rTIME: 00:02 ETC: 00:01  66%"
                              "\rTIME: 00:03 ETC: 00:00 100%";
    // The device may report the end just after the fourth look: one more line then.
    EXPECT_TRUE(run.out == native_text(shown + "\n") ||
                run.out == native_text(shown + "\rTIME: 00:04 ETC: 00:-1 133%\n"))
        << run.out;

    // The waveform appears whole and without gaps, surrounded by silence (0x80).
    std::size_t first = 0;
    while (first < recording.size() && recording[first] == 0x80) {
        ++first;
    }
    ASSERT_GE(recording.size(), first + expected.size()) << "recording too short";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), recording.begin() + static_cast<long>(first)))
        << "the recorded signal differs from the waveform";
    EXPECT_TRUE(std::all_of(recording.begin() + static_cast<long>(first + expected.size()), recording.end(),
                            [](std::uint8_t s) { return s == 0x80; }))
        << "samples after the waveform are not silence";
}

// A sound server's 48000 Hz sink (PulseAudio's and PipeWire's), the usual desktop rate,
// which every sender's rate reaches through the server's resampler. What the sink
// played is decoded by the test's own decoder, which checks every byte and the end mark.
class ServerPlayback : public testing::TestWithParam<sound_server> {
protected:
    static constexpr int DESKTOP_RATE = 48000;

    void SetUp() override {
        if (skip_pipewire_under_wine(GetParam())) {
            GTEST_SKIP() << "Wine's wave-out through PipeWire cuts the end of the signal (see live_support.hpp)";
        }
        ASSERT_TRUE(server_started(GetParam()));
    }

    // Plays `program` into the sink, stopped for `stall_ms` from `after_ms` into the run
    // when stall_ms is not 0, with `more_env` added to its environment; returns the run
    // and what the sink played meanwhile.
    std::pair<program_result, std::vector<float>> play(const std::string& program, const std::vector<std::string>& args,
                                                       const live_dir& dir, int after_ms = 0, int stall_ms = 0,
                                                       const std::map<std::string, std::string>& more_env = {}) {
        auto env = alsa_config(server_alsa_config(GetParam()));
        env.insert(more_env.begin(), more_env.end());
        const auto [run, bytes] = record_while(sink_recording(GetParam()), DESKTOP_RATE, sizeof(float), [&] {
            return stall_ms == 0 ? run_program(program, args, dir.path(), env)
                                 : run_program_stalled(program, args, dir.path(), env, after_ms, stall_ms);
        });
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return {run, samples};
    }
};

#ifdef _WIN32
// Into the signal also under Wine, whose programs take their time to start.
constexpr int STALL_AFTER_MS = 2000;
#else
constexpr int STALL_AFTER_MS = 1000;
#endif

const std::string GAP = "playback underran, leaving a gap in the signal; the device did not receive the whole signal\n";

// Where the sender said its signal broke off.
struct break_report {
    bool found = false;
    double seconds = 0;
    long byte = 0;
    long count = 0;
};

// The line after the gap's message: "the signal broke off S s (MM:SS) into it, in payload
// byte B of N (the first is byte 0)".
break_report break_after_gap(const std::string& err) {
    break_report r;
    const std::string gap = native_text(GAP);
    if (!err.starts_with(gap)) {
        return r;
    }
    int minutes = 0;
    int seconds = 0;
    char end = 0;
    r.found =
        std::sscanf(err.c_str() + gap.size(),
                    "the signal broke off %lf s (%d:%d) into it, in payload byte %ld of %ld (the first is byte 0%c",
                    &r.seconds, &minutes, &seconds, &r.byte, &r.count, &end) == 6 &&
        end == ')' && err.ends_with(native_text(")\n")) && minutes * 60 + seconds == static_cast<int>(r.seconds);
    return r;
}

// The samples that hold the signal (at more than half its level), and how long the signal
// ran whole from its first sample: up to the first silence longer than 10 ms, far longer
// than any run of it.
struct heard_signal {
    double seconds_whole = 0;
    double seconds_in_all = 0;
};

heard_signal heard(const std::vector<float>& recording, double rate) {
    heard_signal h;
    std::size_t first = 0;
    while (first < recording.size() && std::abs(recording[first]) < 0.5F) {
        ++first;
    }
    std::size_t quiet = 0;
    std::size_t whole_end = recording.size();
    std::size_t loud = 0;
    for (std::size_t i = first; i < recording.size(); ++i) {
        if (std::abs(recording[i]) >= 0.5F) {
            ++loud;
            quiet = 0;
        } else if (static_cast<double>(++quiet) > rate / 100 && whole_end == recording.size()) {
            whole_end = i - quiet + 1;
        }
    }
    h.seconds_whole = static_cast<double>(whole_end - first) / rate;
    h.seconds_in_all = static_cast<double>(loud) / rate;
    return h;
}

#ifndef _WIN32
// The ALSA writer's trace (WARBLE_PLAYBACK_TRACE): every line holds seconds since opening,
// the event, the stream's state, avail, delay and frames written; the times never go
// back, every state is one of ALSA's (0, open, to 8, disconnected), and the last two
// lines are the close, the line after it repeating the state before it.
void expect_trace(const std::string& path) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no trace written";
    std::string line;
    std::vector<std::string> events;
    std::vector<int> states;
    double last = 0;
    while (std::getline(in, line)) {
        double seconds = 0;
        char event[32] = {};
        int state = -1;
        long avail = 0;
        long delay = 0;
        unsigned long long written = 0;
        char extra = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %31s %d %ld %ld %llu %c", &seconds, event, &state, &avail, &delay,
                              &written, &extra),
                  6)
            << line;
        EXPECT_GE(seconds, last) << line;
        last = seconds;
        EXPECT_TRUE(state >= 0 && state <= 8) << line;
        events.emplace_back(event);
        states.push_back(state);
    }
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[events.size() - 2], "close");
    EXPECT_EQ(events.back(), "closed");
    EXPECT_EQ(states.back(), states[states.size() - 2]);
}
#endif

// Through the resampler into the desktop rate the signal arrives whole: lead-in, every
// payload byte and both runs of the end mark, timed from the recording. The plays run
// with the diagnostics the soak benchmark turns on: the writer's trace, and PipeWire's
// log of its client at info level.
TEST_P(ServerPlayback, WholeSignalSurvivesTheResamplerOfADesktopRate) {
    const live_dir dir;
    const std::map<std::string, std::string> diagnostics = {{"WARBLE_PLAYBACK_TRACE", dir.unix_file("trace")},
                                                            {"PIPEWIRE_LOG", dir.unix_file("client-pw.log")},
                                                            {"PIPEWIRE_DEBUG", "3"}};
    const std::string data = random_bytes(37, 300);
    dir.write("data.bin", data);
    dir.write("in.hex", ":100000000102030405060708090A0B0C0D0E0F1068\r\n:0400F000DEADBEEFD4\r\n:00000001FF\r\n");
    struct {
        std::string program;
        std::vector<std::string> args; // the live run; the WAV run adds "expected.wav"
        int rate;
    } const cases[] = {{PAGEWARBLE, {"in.hex"}, 41667}, {BYTEWARBLE, {"-s", "22050", "data.bin"}, 22050}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " at " + std::to_string(c.rate));
        std::vector<std::string> written = c.args;
        written.push_back("expected.wav");
        const std::vector<std::uint8_t> expected_samples = wav_samples(c.program, written, dir);
        const decoded_signal expected = decode_sent_samples(expected_samples.data(), expected_samples.size());
        ASSERT_EQ(expected.error, "");

        const auto [run, recording] = play(c.program, c.args, dir, 0, 0, diagnostics);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const decoded_signal heard = decode_recording(recording, DESKTOP_RATE, c.rate);
        EXPECT_EQ(heard.error, "");
        EXPECT_EQ(heard.payload, expected.payload);
#ifndef _WIN32
        expect_trace(dir.file("trace"));
#endif
    }
}

// A sender stopped for 2 s in mid-play of a 30 s signal, as a starved machine stops it,
// leaves a gap in what the sink plays: its queue runs dry (PulseAudio), or the stream stops
// with it (PipeWire, and Wine's audio, which this process feeds). Whether or not the server
// reports an underrun, the sender says so, says where the signal broke off, stops playing
// at once and fails, every time: it ends well before the signal would have, and nothing
// of the rest reaches the line.
TEST_P(ServerPlayback, StalledSenderStopsAtTheGapAndSaysWhere) {
    const live_dir dir;
    const std::string data = random_bytes(41, 33000); // about 660000 samples at 22050: 30 s
    dir.write("data.bin", data);
#ifdef _WIN32
    // Wine's wave-out is looked at once a second: the position before the gap may be a
    // second older.
    constexpr double LOOK_SECONDS = 1.5;
#else
    constexpr double LOOK_SECONDS = 0.5;
#endif
    for (int run_number = 1; run_number <= 3; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        const auto started = std::chrono::steady_clock::now();
        const auto [run, recording] = play(BYTEWARBLE, {"-s", "22050", "data.bin"}, dir, STALL_AFTER_MS, 2000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.substr(0, 12), "buffer size:");
        EXPECT_TRUE(run.out.ends_with(native_text("\n"))) << run.out;
        EXPECT_TRUE(contains(run.out, " signal broken at 00:0")) << run.out;
        const break_report at = break_after_gap(run.err);
        ASSERT_TRUE(at.found) << run.err;
        EXPECT_EQ(at.count, 33000);
        EXPECT_GT(at.byte, 0);
        // Ends within a few seconds of the stall, far from the 30 s of the signal; the
        // recording includes the half second record_while waits after the run.
        EXPECT_LT(took, STALL_AFTER_MS / 1000.0 + 2 + 8) << "the sender did not stop at the gap";
        const heard_signal h = heard(recording, DESKTOP_RATE);
        EXPECT_LT(h.seconds_in_all, 8) << "the rest of the signal was played after the gap";
        // The sender never claims more than the line got whole, but for a graph cycle that
        // PipeWire skipped after the position passed it, and is not far behind it.
        EXPECT_LE(at.seconds, h.seconds_whole + 0.1) << run.err;
        EXPECT_GE(at.seconds, h.seconds_whole - LOOK_SECONDS) << run.err;
    }
}

// A stop of the sender's threads shorter than a cycle of the graph costs nothing: the
// thread that the graph wakes serves the cycle when it goes on, in time. Through
// PipeWire the sender forces the graph's longest cycle (8192 samples, 171 ms) while it
// plays, so a stop of 100 ms passes; with the user's own stream properties instead
// (PIPEWIRE_PROPS, here empty) the graph keeps its usual longest cycle (2048 samples,
// 43 ms), which a stop of 100 ms always outlasts twice over: a cycle goes without the
// stream, and the sender says so and where. PulseAudio holds the queue in the server,
// which a stopped sender does not hold up.
struct short_stall_case {
    const char* name;
    sound_server server;
    std::map<std::string, std::string> env;
    bool whole; // the signal arrives whole and the run succeeds; else the gap is reported
};

void PrintTo(const short_stall_case& c, std::ostream* os) {
    *os << c.name;
}

class ShortStall : public testing::TestWithParam<short_stall_case> {};

TEST_P(ShortStall, SenderStoppedFor100msLosesNothingUnlessTheGraphCycleIsShorter) {
#ifdef _WIN32
    GTEST_SKIP() << "what a stop costs under Wine depends on the queue Wine's own audio keeps, not on this sender";
#endif
    const short_stall_case& c = GetParam();
    ASSERT_TRUE(server_started(c.server));
    const live_dir dir;
    const std::string data = random_bytes(47, 5000); // about 100000 samples at 22050: 4.5 s
    dir.write("data.bin", data);
    auto env = alsa_config(server_alsa_config(c.server));
    env.insert(c.env.begin(), c.env.end());
    constexpr int DESKTOP_RATE = 48000;
    const auto [run, bytes] = record_while(sink_recording(c.server), DESKTOP_RATE, sizeof(float), [&] {
        return run_program_stalled(BYTEWARBLE, {"-s", "22050", "data.bin"}, dir.path(), env, STALL_AFTER_MS, 100);
    });
    std::vector<float> recording(bytes.size() / sizeof(float));
    std::memcpy(recording.data(), bytes.data(), recording.size() * sizeof(float));
    const decoded_signal heard = decode_recording(recording, DESKTOP_RATE, 22050);
    if (c.whole) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(heard.error, "");
        EXPECT_EQ(heard.payload, std::vector<std::uint8_t>(data.begin(), data.end()));
    } else {
        EXPECT_EQ(run.status, 1);
        const break_report at = break_after_gap(run.err);
        ASSERT_TRUE(at.found) << run.err;
        EXPECT_GT(at.byte, 0);
        EXPECT_NE(heard.error, "") << "the line got the whole signal, yet the sender called a gap";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortStall,
    testing::Values(short_stall_case{"PipeWire_with_the_longest_cycle", PIPEWIRE, {}, true},
                    short_stall_case{"PipeWire_with_the_users_own_properties", PIPEWIRE, {{"PIPEWIRE_PROPS", "{ }"}}, false},
                    short_stall_case{"PulseAudio", PULSEAUDIO, {}, true}),
    case_name<short_stall_case>);

// Healthy plays are never called a gap: every play whose signal the sink played whole
// is a success. A machine so busy that the server's cycle passed a program by can put
// a real gap on the line, the sender's or the recorder's, which the recording cannot
// tell apart: such plays are counted, not judged (the stalled sender above shows that a
// gap is reported).
TEST_P(ServerPlayback, TwentyPlaysInARowRaiseNoFalseAlarm) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's wave-out reports the last buffer done once it has passed it on, and closing then "
                    "may cut the end of the signal on a busy machine, which no clock shows";
#endif
    const live_dir dir;
    const std::string data = random_bytes(43, 1500); // about 30000 samples at 22050: 1.4 s
    dir.write("data.bin", data);
    int false_alarms = 0;
    int missed_gaps = 0;
    int gaps = 0;
    for (int run_number = 1; run_number <= 20; ++run_number) {
        SCOPED_TRACE("play " + std::to_string(run_number));
        const auto [run, recording] = play(BYTEWARBLE, {"-s", "22050", "data.bin"}, dir);
        const decoded_signal heard = decode_recording(recording, DESKTOP_RATE, 22050);
        const bool whole = heard.error.empty() && heard.payload == std::vector<std::uint8_t>(data.begin(), data.end());
        if (whole) {
            false_alarms += run.status != 0 ? 1 : 0;
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        } else {
            ++gaps;
            missed_gaps += run.status == 0 ? 1 : 0;
            EXPECT_TRUE(run.status == 0 || break_after_gap(run.err).found) << run.err;
        }
    }
    std::printf("%s: 20 plays, %d false alarms, %d with a gap on the line (%d of them not reported by the sender)\n",
                GetParam().name, false_alarms, gaps, missed_gaps);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerPlayback, testing::Values(PULSEAUDIO, PIPEWIRE), case_name<sound_server>);
