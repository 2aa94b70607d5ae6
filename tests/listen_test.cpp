// unwarble --listen as a user runs it, recording through the real audio library: ALSA's
// file plugin feeding prepared samples as the default capture device, a configuration
// without any device, and the whole chain through a private PulseAudio server and a
// private PipeWire graph, where a sender plays into a null sink at the desktop rate while
// unwarble records what it plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_case.hpp"
#include "live_support.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string NO_INPUT = "no audio input: the default capture device cannot be opened\n";

// The status line's last state, as the run leaves it on stderr.
std::string last_status(const std::string& err) {
    const std::size_t end = err.find('\n');
    const std::size_t start = err.rfind('\r', end);
    return start == std::string::npos || end == std::string::npos ? "" : err.substr(start + 1, end - start - 1);
}

// The file plugin reads a raw file of 16-bit samples at the capture rate as what the
// device records; its null device behind it sets no real-time pace.
std::map<std::string, std::string> record_from(const std::string& raw) {
    return alsa_config("pcm.!default { type file slave.pcm { type null } file \"/dev/null\" infile \"" + raw +
                       "\" format \"raw\" }\n");
}

// A sender's WAV file as the raw input of the file plugin at `rate`, converted by sox,
// with half a second of silence before and a second after it. Once the file is read to
// its end the plugin repeats its last block: silence.
void make_input(const live_dir& dir, const std::string& wav, int rate) {
    run_ok("sox",
           {"-R", wav, "-t", "raw", "-e", "signed", "-b", "16", "-r", std::to_string(rate), "input.raw", "pad", "0.5",
            "1"},
           dir.path());
}

struct file_case {
    const char* name;
    std::string sender;
    std::vector<std::string> sender_args; // writes "sent.wav"
    std::vector<std::string> listen_args; // before -o and --save
    int rate;                             // of the capture
    bool exact;                           // the capture has the sender's own rate: its samples arrive unchanged
};

void PrintTo(const file_case& c, std::ostream* os) {
    *os << c.name;
}

class ListenToFile : public testing::TestWithParam<file_case> {};

} // namespace

// Wine's capture reads 100 ms at a time from a device buffer of 40 ms, and the file
// plugin refuses to read its input file for a request larger than its buffer: under
// Wine it records silence. Wine's capture is tested through PulseAudio below.
void skip_file_plugin_under_wine() {
#ifdef _WIN32
    GTEST_SKIP() << "the file plugin gives Wine's capture no samples";
#endif
}

TEST_P(ListenToFile, DecodesWhatTheDeviceRecords) {
    skip_file_plugin_under_wine();
    if (testing::Test::IsSkipped()) {
        return;
    }
    const file_case& c = GetParam();
    const live_dir dir;
    dir.write("data.bin", random_bytes(2024, 3000));
    run_ok(c.sender, c.sender_args, dir.path());
    make_input(dir, dir.file("sent.wav"), c.rate);

    std::vector<std::string> args = c.listen_args;
    args.insert(args.end(), {"-o", "payload.bin", "--save", "saved.wav", "--plot", "plot.svg"});
    const program_result run = run_program(UNWARBLE, args, dir.path(), record_from(dir.unix_file("input.raw")));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "recording  default audio input: " + std::to_string(c.rate) + " Hz")) << run.out;
    const std::vector<std::uint8_t> payload = payload_of(dir.file("sent.wav"));
    EXPECT_EQ(read_file(dir.file("payload.bin")), payload);
    // The picture of what was heard, as for a file.
    const std::vector<std::uint8_t> plot = read_file(dir.file("plot.svg"));
    const std::string svg(plot.begin(), plot.end());
    EXPECT_TRUE(contains(svg, "id=\"recording\">default audio input</text>")) << svg;
    EXPECT_TRUE(contains(svg, "id=\"verdict\">verdict: ok; sender at ")) << svg;
    EXPECT_TRUE(svg.ends_with("</svg>\n"));

    // The status line ends with the whole payload received, and for a flash frame all pages checked.
    std::string status = "received " + std::to_string(payload.size()) + " bytes";
    if (c.sender == PAGEWARBLE) {
        const std::size_t pages = (payload.size() - 5) / 129;
        status += ", " + std::to_string(pages) + " pages, " + std::to_string(pages) + " checked";
    }
    EXPECT_TRUE(contains(last_status(run.err), status)) << run.err;
    EXPECT_EQ(run.err.substr(run.err.find('\n') + 1), "") << run.err;

    // The saved WAV file holds what was recorded: the input from its start, 16-bit mono.
    const std::vector<std::uint8_t> input = read_file(dir.file("input.raw"));
    const std::vector<std::uint8_t> saved = read_file(dir.file("saved.wav"));
    ASSERT_GT(saved.size(), 44U);
    EXPECT_TRUE(std::equal(saved.begin() + 44, saved.end(), input.begin(),
                           input.begin() + static_cast<long>(std::min(input.size(), saved.size() - 44))));
    if (c.exact) {
        // With the sender's own rate the recorded samples are the sender's, level for level,
        // after the silence in front of them.
        const wav_contents sent = read_wav(dir.file("sent.wav"));
        std::size_t first = 44;
        while (first + 1 < saved.size() && saved[first] == 0 && saved[first + 1] == 0) {
            first += 2;
        }
        ASSERT_GE(saved.size(), first + 2 * sent.samples.size());
        for (std::size_t i = 0; i < sent.samples.size(); ++i) {
            ASSERT_EQ(saved[first + 2 * i + 1], static_cast<std::uint8_t>(sent.samples[i] ^ 0x80)) << "sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ListenToFile,
                         testing::Values(
                             // The sender's rate: every sample as it was sent.
                             file_case{"firmware_at_the_senders_rate",
                                       PAGEWARBLE,
                                       {FIRMWARE, "sent.wav"},
                                       {"--listen", "--rate", "41667", "--hex", FIRMWARE},
                                       41667,
                                       true},
                             // The default 48000 from a sender at 22050, resampled by sox.
                             file_case{"random_bytes_resampled",
                                       BYTEWARBLE,
                                       {"-s", "22050", "data.bin", "sent.wav"},
                                       {"--listen", "--raw", "data.bin"},
                                       48000,
                                       false}),
                         case_name<file_case>);

// A payload that differs from the expected one can no longer arrive whole: listening
// stops at the first differing byte and says so, long before the signal's end.
TEST(Listen, PayloadThatDiffersFromTheExpectationStopsListening) {
    skip_file_plugin_under_wine();
    if (testing::Test::IsSkipped()) {
        return;
    }
    const live_dir dir;
    std::string data = random_bytes(2027, 20000);
    dir.write("data.bin", data);
    data[100] = static_cast<char>(data[100] ^ 0x01);
    dir.write("other.bin", data);
    run_ok(BYTEWARBLE, {"-s", "22050", "data.bin", "sent.wav"}, dir.path());
    make_input(dir, dir.file("sent.wav"), 48000);
    const program_result run = run_program(UNWARBLE, {"--listen", "--raw", "other.bin", "-o", "payload.bin"},
                                           dir.path(), record_from(dir.unix_file("input.raw")));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "\nlistening stopped: the payload differs from the expected one from byte 100 (at "))
        << run.err;
    EXPECT_TRUE(contains(run.out, "expected   other.bin: differs from byte 100\n")) << run.out;
    // Stopped within a block (a tenth of a second, about 110 bytes here) of the difference.
    const std::vector<std::uint8_t> payload = read_file(dir.file("payload.bin"));
    EXPECT_GT(payload.size(), 100U);
    EXPECT_LT(payload.size(), 1000U);
}

// A device that delivers only silence: the time limit ends the wait with the report of a
// recording without a signal, and status 1.
TEST(Listen, TimeLimitEndsAWaitWithoutSignal) {
    skip_file_plugin_under_wine();
    if (testing::Test::IsSkipped()) {
        return;
    }
    const live_dir dir;
    run_ok("sox",
           {"-n", "-t", "raw", "-e", "signed", "-b", "16", "-r", "8000", "-c", "1", "input.raw", "trim", "0", "1"},
           dir.path());
    const program_result run = run_program(UNWARBLE, {"--listen", "--rate", "8000", "--seconds", "3"}, dir.path(),
                                           record_from(dir.unix_file("input.raw")));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "no signal found")) << run.out;
    EXPECT_EQ(last_status(run.err), "listening 00:03 waiting for a signal") << run.err;
    EXPECT_TRUE(contains(run.err, "\nno whole signal within 3 seconds\n")) << run.err;
}

TEST(Listen, NoCaptureDeviceFailsAtOnce) {
    const live_dir dir;
    // An empty configuration defines no device at all; ALSA's own complaints about that
    // must not reach the user.
    const auto env = alsa_config("");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--listen"},
          {"--listen", "--hex", FIRMWARE, "--save", "saved.wav", "-o", "p.bin"}}) {
        const program_result run = run_program(UNWARBLE, args, dir.path(), env);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, native_text(NO_INPUT));
    }
    EXPECT_FALSE(fs::exists(dir.file("saved.wav")));
    EXPECT_FALSE(fs::exists(dir.file("p.bin")));
}

// The whole chain through each private sound server: a sender plays live into the
// server's "desktop" sink at 48000 samples per second, which resamples it, while
// unwarble records what the sink plays through ALSA as its default capture device.
class ListenThroughServer : public testing::TestWithParam<sound_server> {
protected:
    void SetUp() override {
        if (skip_pipewire_under_wine(GetParam())) {
            GTEST_SKIP() << "Wine's wave-out through PipeWire cuts the end of the signal (see live_support.hpp)";
        }
        ASSERT_TRUE(server_started(GetParam()));
    }
};

TEST_P(ListenThroughServer, SenderToServerToCaptureToDecoder) {
    const live_dir dir;
    dir.write("data.bin", random_bytes(2024, 2000));
    const auto env = alsa_config(server_alsa_config(GetParam()));
    struct {
        std::string sender;
        std::vector<std::string> sender_args;
        std::vector<std::string> listen_args;
    } const cases[] = {
        {PAGEWARBLE, {FIRMWARE}, {"--listen", "--seconds", "30", "--hex", FIRMWARE}},
        {BYTEWARBLE,
         {"data.bin"},
         {"--listen", "--seconds", "30", "--raw", "data.bin", "-o", "payload.bin", "--save", "saved.wav", "--plot",
          "plot.svg"}},
    };
    // The listener runs with PipeWire's log of its client at info level, as the soak
    // benchmark runs it; the second case also saves what it records and draws it.
    auto listen_env = env;
    listen_env.insert({{"PIPEWIRE_LOG", dir.unix_file("client-pw.log")}, {"PIPEWIRE_DEBUG", "3"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        program_result listened;
        std::thread listener([&] { listened = run_program(UNWARBLE, c.listen_args, dir.path(), listen_env); });
        // Time for the listener to start recording before the signal begins.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const program_result sent = run_program(c.sender, c.sender_args, dir.path(), env);
        listener.join();
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(listened.status, 0) << listened.out << listened.err;
        EXPECT_TRUE(contains(listened.out, "recording  default audio input: 48000 Hz")) << listened.out;
    }
    EXPECT_EQ(read_file(dir.file("payload.bin")), read_file(dir.file("data.bin")));
    // What was saved holds the whole signal.
    const program_result saved = run_program(UNWARBLE, {"--raw", "data.bin", "saved.wav"}, dir.path());
    EXPECT_EQ(saved.status, 0) << saved.out << saved.err;
    const std::vector<std::uint8_t> plot = read_file(dir.file("plot.svg"));
    EXPECT_TRUE(std::string(plot.begin(), plot.end()).ends_with("</svg>\n"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ListenThroughServer, testing::Values(PULSEAUDIO, PIPEWIRE), case_name<sound_server>);

// unwarble stopped for 2 s while the signal plays, as a starved machine stops it. Where
// the server drops what the stopped listener did not take (PipeWire), the recording
// falls behind the clock: lost samples are reported, status 1, and the hole is not
// decoded as a broken signal. PulseAudio keeps what its source recorded meanwhile and
// hands it over afterwards: nothing is lost, and the signal decodes whole.
struct stall_case {
    const char* name;
    sound_server server;
    bool loses_samples;
};

void PrintTo(const stall_case& c, std::ostream* os) {
    *os << c.name;
}

class StalledListener : public testing::TestWithParam<stall_case> {};

TEST_P(StalledListener, LostSamplesAreReported) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows capture (wave-in) does not compare its samples with the clock";
#endif
    const stall_case& c = GetParam();
    ASSERT_TRUE(server_started(c.server));
    const live_dir dir;
    dir.write("data.bin", random_bytes(2025, 3000)); // 60126 samples at 22050: 2.7 s
    const auto env = alsa_config(server_alsa_config(c.server));
    program_result listened;
    // Stopped half a second into the signal.
    std::thread listener([&] {
        listened = run_program_stalled(UNWARBLE, {"--listen", "--seconds", "30", "--raw", "data.bin"}, dir.path(), env,
                                       2500, 2000);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const program_result sent = run_program(BYTEWARBLE, {"-s", "22050", "data.bin"}, dir.path(), env);
    listener.join();
    EXPECT_EQ(sent.status, 0) << sent.err;
    if (c.loses_samples) {
        EXPECT_EQ(listened.status, 1) << listened.out << listened.err;
        EXPECT_TRUE(contains(listened.err, "\nthe capture lost samples: the recording fell behind the clock\n"))
            << listened.err;
    } else {
        EXPECT_EQ(listened.status, 0) << listened.out << listened.err;
        EXPECT_TRUE(contains(listened.out, "verdict    ok")) << listened.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StalledListener,
                         testing::Values(stall_case{"PipeWire", PIPEWIRE, true},
                                         stall_case{"PulseAudio", PULSEAUDIO, false}),
                         case_name<stall_case>);

// unwarble stopped for 100 ms while the signal plays. Through PipeWire the listener
// forces the graph's longest cycle (171 ms), so the thread the graph wakes serves its
// cycle in time when it goes on and nothing is lost; PulseAudio keeps what its source
// recorded meanwhile. With the user's own stream properties (PIPEWIRE_PROPS, here
// empty) the graph keeps its usual cycle (43 ms), which the stop outlasts: the capture
// drops a cycle or two while the sink plays the signal whole. The listener then says the
// break may be its recording's (or, past 100 ms, that samples were lost), never only
// that the signal broke off.
struct short_listener_stall_case {
    const char* name;
    sound_server server;
    std::map<std::string, std::string> env; // of both programs
    bool whole;                             // else the capture drops a cycle
};

void PrintTo(const short_listener_stall_case& c, std::ostream* os) {
    *os << c.name;
}

class ShortListenerStall : public testing::TestWithParam<short_listener_stall_case> {};

TEST_P(ShortListenerStall, CaptureThatDropsACycleIsToldFromABrokenSignal) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows capture (wave-in) does not compare its samples with the clock";
#endif
    const short_listener_stall_case& c = GetParam();
    ASSERT_TRUE(server_started(c.server));
    const live_dir dir;
    const std::string data = random_bytes(2028, 5000); // about 100000 samples at 22050: 4.5 s
    dir.write("data.bin", data);
    auto env = alsa_config(server_alsa_config(c.server));
    env.insert(c.env.begin(), c.env.end());
    program_result listened;
    // Stopped about 1.5 s into the signal.
    std::thread listener([&] {
        listened = run_program_stalled(UNWARBLE, {"--listen", "--seconds", "30", "--raw", "data.bin", "--json"},
                                       dir.path(), env, 3500, 100);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto [sent, bytes] = record_while(sink_recording(c.server), 48000, sizeof(float), [&] {
        return run_program(BYTEWARBLE, {"-s", "22050", "data.bin"}, dir.path(), env);
    });
    listener.join();
    EXPECT_EQ(sent.status, 0) << sent.err;
    // The sink played the signal whole: whatever the listener lost, it lost itself.
    std::vector<float> recording(bytes.size() / sizeof(float));
    std::memcpy(recording.data(), bytes.data(), recording.size() * sizeof(float));
    const decoded_signal heard = decode_recording(recording, 48000, 22050);
    EXPECT_EQ(heard.error, "");
    EXPECT_EQ(heard.payload, std::vector<std::uint8_t>(data.begin(), data.end()));
    const nlohmann::json report = nlohmann::json::parse(listened.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << listened.out << listened.err;
    // The report lists the seams the capture saw, each as the stderr message tells it.
    const nlohmann::json& jumps = report["recording"]["capture_jumps"];
    ASSERT_TRUE(jumps.is_array()) << listened.out;
    if (c.whole) {
        EXPECT_EQ(listened.status, 0) << listened.out << listened.err;
        EXPECT_EQ(report["verdict"], "ok") << listened.out;
    } else {
        EXPECT_EQ(listened.status, 1) << listened.out << listened.err;
        const bool jumped = contains(listened.err, "\nthe capture dropped ") &&
                            contains(listened.err, " by the break: the break may lie in the recording, not in the "
                                                   "signal played\nlistening stopped: ");
        const bool lost = contains(listened.err, "\nthe capture lost samples: the recording fell behind the clock");
        EXPECT_TRUE(jumped || lost) << listened.err;
        if (jumped) {
            EXPECT_TRUE(std::any_of(jumps.begin(), jumps.end(),
                                    [](const nlohmann::json& j) { return j["moved_ms"].get<double>() > 0; }))
                << listened.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortListenerStall,
    testing::Values(short_listener_stall_case{"PipeWire_with_the_longest_cycle", PIPEWIRE, {}, true},
                    short_listener_stall_case{
                        "PipeWire_with_the_users_own_properties", PIPEWIRE, {{"PIPEWIRE_PROPS", "{ }"}}, false},
                    short_listener_stall_case{"PulseAudio", PULSEAUDIO, {}, true}),
    case_name<short_listener_stall_case>);

// A sender that joins the graph under a listener and leaves it again does not change the
// graph's cycle, since both force the longest: a cycle that shrinks when the sender
// leaves drops part of what the capture holds, which is the end of the signal (seen in
// two of three such plays before the listener forced the cycle too). Three plays, each
// heard whole.
TEST(ListenThroughPipeWire, SenderComingAndGoingCostsTheListenerNothing) {
    if (skip_pipewire_under_wine(PIPEWIRE)) {
        GTEST_SKIP() << "Wine's wave-out through PipeWire cuts the end of the signal (see live_support.hpp)";
    }
    ASSERT_TRUE(server_started(PIPEWIRE));
    const live_dir dir;
    dir.write("data.bin", random_bytes(2029, 5000)); // about 100000 samples at 22050: 4.5 s
    const auto env = alsa_config(server_alsa_config(PIPEWIRE));
    for (int play = 1; play <= 3; ++play) {
        SCOPED_TRACE("play " + std::to_string(play));
        program_result listened;
        std::thread listener([&] {
            listened = run_program(UNWARBLE, {"--listen", "--seconds", "30", "--raw", "data.bin"}, dir.path(), env);
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const program_result sent = run_program(BYTEWARBLE, {"-s", "22050", "data.bin"}, dir.path(), env);
        listener.join();
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(listened.status, 0) << listened.out << listened.err;
    }
}

// A sender stopped for 2 s in mid-play of a 30 s signal breaks the signal off. A listener
// that expects a payload stops as soon as it can no longer arrive whole, says where the
// signal broke off and fails, well before the signal would have ended; one without an
// expectation listens on for the next signal until its time limit, as before.
class BrokenSignal : public testing::TestWithParam<sound_server> {
protected:
    void SetUp() override {
        if (skip_pipewire_under_wine(GetParam())) {
            GTEST_SKIP() << "Wine's wave-out through PipeWire cuts the end of the signal (see live_support.hpp)";
        }
        ASSERT_TRUE(server_started(GetParam()));
    }
};

TEST_P(BrokenSignal, ListenerWithAnExpectationStopsAtTheBreak) {
    const live_dir dir;
    dir.write("data.bin", random_bytes(2026, 33000)); // about 660000 samples at 22050: 30 s
    const auto env = alsa_config(server_alsa_config(GetParam()));
    struct {
        std::vector<std::string> args;
        bool expects;
    } const cases[] = {
        {{"--listen", "--seconds", "60", "--raw", "data.bin"}, true},
        {{"--listen", "--seconds", "12"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expects ? "with an expectation" : "without an expectation");
        program_result listened;
        double took = 0;
        std::thread listener([&] {
            const auto started = std::chrono::steady_clock::now();
            listened = run_program(UNWARBLE, c.args, dir.path(), env);
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        });
        // Time for the listener to start recording before the signal begins.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const program_result sent =
            run_program_stalled(BYTEWARBLE, {"-s", "22050", "data.bin"}, dir.path(), env, 1000, 2000);
        listener.join();
        EXPECT_EQ(sent.status, 1) << sent.err;
        EXPECT_EQ(listened.status, 1) << listened.out << listened.err;
        // The stall cuts the signal where the audio path's last buffer ended: between two
        // runs the decoder finds no edge after it, inside one it finds that run cut short.
        EXPECT_TRUE(contains(listened.out, "verdict    signal ends before its end mark: no edge after ") ||
                    contains(listened.out, "verdict    unreadable run: a run of "))
            << listened.out;
        EXPECT_TRUE(contains(listened.out, "(measured over the part before the break)")) << listened.out;
        if (c.expects) {
            EXPECT_TRUE(contains(listened.err, "\nlistening stopped: the signal broke off at ")) << listened.err;
            // 2 s before the signal, 1 s into it, the 2 s stall: it ends within a few seconds
            // of the break, far before the 32 s the signal would have taken.
            EXPECT_LT(took, 2 + 1 + 2 + 8) << listened.err;
        } else {
            // It listens on past the break, to its time limit; a busy machine may make the
            // capture lose samples first, which ends it too, but never the break itself.
            EXPECT_FALSE(contains(listened.err, "listening stopped:")) << listened.err;
            // No line end in the texts looked for: on Windows standard error ends lines in CR LF.
            const bool lost = contains(listened.err, "\nthe capture lost samples: the recording fell behind the clock");
            EXPECT_TRUE(lost || contains(listened.err, "\nno whole signal within 12 seconds")) << listened.err;
            if (!lost) {
                EXPECT_GE(took, 11.5) << listened.err;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, BrokenSignal, testing::Values(PULSEAUDIO, PIPEWIRE), case_name<sound_server>);
