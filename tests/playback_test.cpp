// Live playback through the real ALSA library. No sound card is needed: ALSA's own
// configuration, named by ALSA_CONFIG_PATH, routes "default" into a capture file, to a
// device that cannot be opened, or to a private PulseAudio server that plays in real
// time into a null sink whose monitor we record.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "run_program.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string BYTEWARBLE = BYTEWARBLE_PATH;
const std::string PAGEWARBLE = PAGEWARBLE_PATH;
const std::string NO_DEVICE = "error opening the preferred Digital Audio Out device!\r\n";

std::map<std::string, std::string> alsa_config(const scratch_dir& dir, const std::string& text) {
    const std::string path = dir.write("asound.conf", text);
    return {{"ALSA_CONFIG_PATH", path}};
}

// "default" writes every sample it is given into `capture`, at no real-time pace.
std::map<std::string, std::string> capture_into(const scratch_dir& dir, const std::string& capture) {
    return alsa_config(dir, "pcm.!default { type file slave.pcm { type null } file \"" + capture +
                                "\" format \"raw\" }\n");
}

std::vector<std::uint8_t> wav_samples(const std::string& program, const std::vector<std::string>& args,
                                      const scratch_dir& dir) {
    EXPECT_EQ(run_program(program, args, dir.path()).status, 0);
    const wav_contents wav = read_wav(dir.file(args.back()));
    EXPECT_EQ(wav.error, "");
    return wav.samples;
}

// Playback that ends before the first look at the completion flag prints no progress
// line; otherwise the first one. Nothing paces the capture device, so either may happen.
void expect_timing_then_done(const std::string& out, const std::string& timing, const std::string& first_progress) {
    EXPECT_TRUE(out == timing + "\n" || out == timing + first_progress + "\n") << out;
}

} // namespace

TEST(LivePlayback, DevicePlaysExactlyTheWaveformOfAnOddLengthPayload) {
    const scratch_dir dir;
    dir.write("one.bin", std::string(1, '\x01'));
    const std::vector<std::uint8_t> expected = wav_samples(BYTEWARBLE, {"one.bin", "one.wav"}, dir);
    ASSERT_EQ(expected.size(), 79U);

    const std::string capture = dir.file("captured.raw");
    const program_result run = run_program(BYTEWARBLE, {"one.bin"}, dir.path(), capture_into(dir, capture));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_timing_then_done(run.out, "buffer size: 1 wave size: 79 time: 00:00 speed: 1 bytes/sec\n",
                            "\rTIME: 00:00 ETC: 00:00 100%");
    EXPECT_EQ(read_file(capture), expected);
}

TEST(LivePlayback, PagewarblePlaysTheSameFrameItWouldWrite) {
    const scratch_dir dir;
    dir.write("in.hex", ":0400100001020304E2\r\n:00000001FF\r\n");
    const std::vector<std::uint8_t> expected = wav_samples(PAGEWARBLE, {"-s", "8000", "in.hex", "in.wav"}, dir);

    const std::string capture = dir.file("captured.raw");
    const program_result run =
        run_program(PAGEWARBLE, {"-s", "8000", "in.hex"}, dir.path(), capture_into(dir, capture));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // 134 frame bytes holding nine 1 bits take 62 + 134 * 16 + 9 = 2215 samples: under a second.
    expect_timing_then_done(run.out,
                            "low = 0x0000 high = 0x0080 flash size = 0x0080\n!1!\n"
                            "buffer size: 134 wave size: 2215 time: 00:00 speed: 134 bytes/sec\n",
                            "\rTIME: 00:00 ETC: 00:00 100%");
    EXPECT_EQ(read_file(capture), expected);
}

TEST(LivePlayback, WholeZeroStreamReachesTheDeviceUnchanged) {
    const scratch_dir dir;
    const std::vector<std::uint8_t> expected = wav_samples(BYTEWARBLE, {"-c", "x", "zero.wav"}, dir);
    ASSERT_EQ(expected.size(), 160000062U);
    fs::remove(dir.file("zero.wav"));

    const std::string capture = dir.file("captured.raw");
    const program_result run = run_program(BYTEWARBLE, {"-c"}, dir.path(), capture_into(dir, capture));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string timing = "buffer size: 10000000 wave size: 160000062 time: 63:59 speed: 2604 bytes/sec\n";
    ASSERT_EQ(run.out.substr(0, timing.size()), timing);
    const std::string first_progress = "\rTIME: 00:00 ETC: 63:59   0%";
    EXPECT_EQ(run.out.substr(timing.size(), first_progress.size()), first_progress);
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_TRUE(read_file(capture) == expected) << "captured samples differ from the waveform";
}

TEST(LivePlayback, DeviceThatCannotBeOpenedFailsAtOnceWithoutTimingLines) {
    const scratch_dir dir;
    dir.write("in.bin", "data");
    dir.write("in.hex", ":0400100001020304E2\r\n");
    // An empty configuration defines no "default" device at all.
    const auto env = alsa_config(dir, "");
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
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, NO_DEVICE);
    }
}

// A device that breaks down while playing must not let the run pass as a success: the
// capture file here lands on a full disk.
TEST(LivePlayback, DeviceFailingInMidPlayEndsTheRunAsAFailure) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    const scratch_dir dir;
    dir.write("zeros.bin", std::string(100000, '\0'));
    const program_result run = run_program(BYTEWARBLE, {"zeros.bin"}, dir.path(), capture_into(dir, "/dev/full"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.substr(0, 12), "buffer size:");
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.err, "the audio device failed during playback (Input/output error); "
                       "the device did not receive the whole signal\n");
}

// A private PulseAudio server with a null sink at 8000 unsigned 8-bit mono samples per
// second: it plays in real time, and its monitor source records what was played.
class PulsePlayback : public testing::Test {
protected:
    static constexpr int RATE = 8000;

    static void SetUpTestSuite() {
        dir_ = new scratch_dir;
        socket_ = dir_->file("pulse.sock");
        env_ = {{"HOME", dir_->path()}, {"XDG_RUNTIME_DIR", dir_->path()}, {"PULSE_SERVER", "unix:" + socket_}};
        server_ = start_program("pulseaudio",
                                {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--disable-shm=yes", "-L",
                                 "module-null-sink sink_name=nul format=u8 rate=" + std::to_string(RATE) +
                                     " channels=1 norewinds=1",
                                 "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
                                env_, dir_->file("pulse.out"), dir_->file("pulse.err"));
        for (int i = 0; i < 200 && !fs::exists(socket_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        env_["ALSA_CONFIG_PATH"] =
            dir_->write("asound.conf", "pcm.!default { type pulse server \"unix:" + socket_ + "\" }\n");
    }

    static void TearDownTestSuite() {
        stop_program(server_, SIGTERM);
        delete dir_;
    }

    void SetUp() override {
        const std::vector<std::uint8_t> log = read_file(dir_->file("pulse.err"));
        ASSERT_TRUE(fs::exists(socket_)) << "the PulseAudio server did not start:\n"
                                         << std::string(log.begin(), log.end());
    }

    // Records the sink's monitor while `play` runs; returns the recording.
    template <typename Play>
    std::vector<std::uint8_t> record_while(Play play) {
        const std::string recording = dir_->file("recording.raw");
        const int recorder = start_program("pacat",
                                           {"-r", "--raw", "-d", "nul.monitor", "--format=u8",
                                            "--rate=" + std::to_string(RATE), "--channels=1"},
                                           env_, recording, dir_->file("pacat.err"));
        // The recorder writes silence as soon as it is connected.
        for (int i = 0; i < 200 && (!fs::exists(recording) || fs::file_size(recording) == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        play();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop_program(recorder, SIGINT);
        return read_file(recording);
    }

    static scratch_dir* dir_;
    static std::string socket_;
    static std::map<std::string, std::string> env_;
    static int server_;
};

scratch_dir* PulsePlayback::dir_ = nullptr;
std::string PulsePlayback::socket_;
std::map<std::string, std::string> PulsePlayback::env_;
int PulsePlayback::server_ = 0;

TEST_F(PulsePlayback, ThreeSecondsPlayInRealTimeWithProgressEverySecond) {
    const scratch_dir dir;
    dir.write("zeros.bin", std::string(1500, '\0')); // 62 + 1500 * 16 = 24062 samples: 3 s
    const std::vector<std::uint8_t> expected = wav_samples(BYTEWARBLE, {"-s", "8000", "zeros.bin", "z.wav"}, dir);

    program_result run;
    const std::vector<std::uint8_t> recording =
        record_while([&] { run = run_program(BYTEWARBLE, {"-s", "8000", "zeros.bin"}, dir.path(), env_); });

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string shown = "buffer size: 1500 wave size: 24062 time: 00:03 speed: 500 bytes/sec\n"
                              "\rTIME: 00:00 ETC: 00:03   0%"
                              "\rTIME: 00:01 ETC: 00:02  33%"
                              "\rTIME: 00:02 ETC: 00:01  66%"
                              "\rTIME: 00:03 ETC: 00:00 100%";
    // The device may report the end just after the fourth look: one more line then.
    EXPECT_TRUE(run.out == shown + "\n" || run.out == shown + "\rTIME: 00:04 ETC: 00:-1 133%\n") << run.out;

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
