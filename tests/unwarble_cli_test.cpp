// unwarble as a user runs it: senders' WAV files, the same files after real audio software
// (sox) has resampled, filtered, mixed or converted them, and the failures a user meets.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli_case.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string UNWARBLE = native_path(UNWARBLE_PATH);
const std::string PAGEWARBLE = native_path(PAGEWARBLE_PATH);
const std::string BYTEWARBLE = native_path(BYTEWARBLE_PATH);
const std::string FIRMWARE = native_path(FIRMWARE_HEX);
constexpr std::size_t ZERO_STREAM_LENGTH = 10000000;

void run_ok(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    const program_result run = run_program(program, args, cwd);
    ASSERT_EQ(run.status, 0) << program << " failed: " << run.err;
}

// Random bytes from a fixed seed, the same on every run.
std::string random_bytes(std::size_t count) {
    std::string bytes;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525 + 1013904223;
        bytes += static_cast<char>(state >> 24);
    }
    return bytes;
}

// What a sender's WAV file carries, read straight from its samples.
std::vector<std::uint8_t> payload_of(const std::string& wav_path) {
    const wav_contents wav = read_wav(wav_path);
    return decode_samples(wav.samples.data(), wav.samples.size()).payload;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The firmware sent by pagewarble at its default rate: the recording every impairment and
// failure starts from. Made once for all tests.
class Recordings : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<scratch_dir>();
        run_ok(PAGEWARBLE, {FIRMWARE, "firmware.wav"}, dir_->path());
        frame_ = payload_of(dir_->file("firmware.wav"));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string source() { return dir_->file("firmware.wav"); }

    static std::unique_ptr<scratch_dir> dir_;
    static std::vector<std::uint8_t> frame_;
};
std::unique_ptr<scratch_dir> Recordings::dir_;
std::vector<std::uint8_t> Recordings::frame_;

// ---- round trips: the senders' own files decode to exactly what was sent

struct round_trip {
    const char* name;
    const char* payload; // "hex", "raw" or "zero"
    int rate;
};

void PrintTo(const round_trip& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleRoundTrip : public testing::TestWithParam<round_trip> {};

TEST_P(UnwarbleRoundTrip, DecodesTheSendersFileExactly) {
    const round_trip& c = GetParam();
    const scratch_dir dir;
    const std::string rate = std::to_string(c.rate);
    const std::string kind = c.payload;
    std::vector<std::string> expect;
    if (kind == "hex") {
        run_ok(PAGEWARBLE, {"-s", rate, FIRMWARE, "signal.wav"}, dir.path());
        expect = {"--hex", FIRMWARE};
    } else if (kind == "raw") {
        dir.write("data.bin", random_bytes(5000));
        run_ok(BYTEWARBLE, {"-s", rate, "data.bin", "signal.wav"}, dir.path());
        expect = {"--raw", "data.bin"};
    } else {
        run_ok(BYTEWARBLE, {"-c", "-s", rate, "x", "signal.wav"}, dir.path());
        expect = {"--zero"};
    }
    std::vector<std::string> args = {"--json", "-o", "payload.bin", "signal.wav"};
    args.insert(args.end(), expect.begin(), expect.end());
    const program_result run = run_program(UNWARBLE, args, dir.path());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(has(run.out, "\"rate\":" + rate + ",\"channels\":1,\"channel\":1")) << run.out;
    EXPECT_TRUE(has(run.out, "\"found\":true,\"complete\":true")) << run.out;
    EXPECT_TRUE(has(run.out, "\"sender_rate\":" + rate + ".0,\"polarity\":\"normal\"")) << run.out;
    EXPECT_TRUE(has(run.out, "\"equal\":true,\"first_difference\":null")) << run.out;
    EXPECT_TRUE(has(run.out, "\"verdict\":\"ok\",\"where\":null}\n")) << run.out;
    const std::vector<std::uint8_t> decoded = read_file(dir.file("payload.bin"));
    if (kind == "zero") {
        EXPECT_EQ(decoded, std::vector<std::uint8_t>(ZERO_STREAM_LENGTH, 0));
        EXPECT_TRUE(has(run.out, "\"frame\":null")) << run.out;
    } else {
        EXPECT_EQ(decoded, payload_of(dir.file("signal.wav")));
    }
    if (kind == "hex") {
        EXPECT_TRUE(has(run.out, "\"frame\":{\"start\":0,\"pages\":3,\"pages_checked\":3,\"bad_pages\":[]}"))
            << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, UnwarbleRoundTrip,
                         testing::Values(round_trip{"hex_8000", "hex", 8000}, round_trip{"hex_22050", "hex", 22050},
                                         round_trip{"hex_41667", "hex", 41667}, round_trip{"hex_44100", "hex", 44100},
                                         round_trip{"raw_8000", "raw", 8000}, round_trip{"raw_22050", "raw", 22050},
                                         round_trip{"raw_41667", "raw", 41667}, round_trip{"raw_44100", "raw", 44100},
                                         round_trip{"zero_8000", "zero", 8000}, round_trip{"zero_22050", "zero", 22050},
                                         round_trip{"zero_41667", "zero", 41667},
                                         round_trip{"zero_44100", "zero", 44100}),
                         case_name<round_trip>);

// ---- impairments: what real audio software does to the signal, decoded exactly

struct impairment {
    const char* name;
    // sox runs, in order; "{in}" is the sender's file. The last writes the recording.
    std::vector<std::vector<std::string>> sox;
    const char* recording;
    std::string expect_in_json; // besides the verdict
};

void PrintTo(const impairment& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleImpairment : public Recordings, public testing::WithParamInterface<impairment> {};

std::vector<std::string> with_input(std::vector<std::string> args, const std::string& input) {
    for (std::string& arg : args) {
        if (arg == "{in}") {
            arg = input;
        }
    }
    return args;
}

TEST_P(UnwarbleImpairment, StillDecodesToTheExactFrame) {
    const impairment& c = GetParam();
    const scratch_dir dir;
    for (const std::vector<std::string>& args : c.sox) {
        run_ok("sox", with_input(args, source()), dir.path());
    }
    const program_result run =
        run_program(UNWARBLE, {"--json", "--hex", FIRMWARE, "-o", "payload.bin", c.recording}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(has(run.out, "\"verdict\":\"ok\"")) << run.out;
    EXPECT_TRUE(has(run.out, c.expect_in_json)) << run.out;
    EXPECT_EQ(read_file(dir.file("payload.bin")), frame_);
}

const std::string NORMAL = "\"polarity\":\"normal\"";

INSTANTIATE_TEST_SUITE_P(
    Sox, UnwarbleImpairment,
    testing::Values(
        impairment{
            "resampled_44100", {{"{in}", "-b", "16", "r.wav", "rate", "-h", "44100"}}, "r.wav", "\"rate\":44100"},
        impairment{
            "resampled_48000", {{"{in}", "-b", "16", "r.wav", "rate", "-h", "48000"}}, "r.wav", "\"rate\":48000"},
        impairment{
            "resampled_96000", {{"{in}", "-b", "16", "r.wav", "rate", "-h", "96000"}}, "r.wav", "\"rate\":96000"},
        impairment{"linear_44100", {{"{in}", "-b", "16", "r.wav", "rate", "-q", "44100"}}, "r.wav", "\"rate\":44100"},
        impairment{"linear_48000", {{"{in}", "-b", "16", "r.wav", "rate", "-q", "48000"}}, "r.wav", "\"rate\":48000"},
        impairment{"linear_96000", {{"{in}", "-b", "16", "r.wav", "rate", "-q", "96000"}}, "r.wav", "\"rate\":96000"},
        impairment{"pcm_16", {{"{in}", "-b", "16", "r.wav"}}, "r.wav", NORMAL},
        impairment{"pcm_24", {{"{in}", "-b", "24", "r.wav"}}, "r.wav", NORMAL},
        impairment{"float", {{"{in}", "-e", "floating-point", "-b", "32", "r.wav"}}, "r.wav", NORMAL},
        impairment{"flac", {{"{in}", "-b", "16", "r.flac"}}, "r.flac", NORMAL},
        impairment{"stereo_second_channel",
                   {{"{in}", "-b", "16", "r.wav", "remix", "0", "1"}},
                   "r.wav",
                   "\"channels\":2,\"channel\":2"},
        impairment{"gain_minus_40_db", {{"{in}", "-b", "16", "r.wav", "gain", "-40"}}, "r.wav", "\"peak_dbfs\":-39.9"},
        impairment{"inverted", {{"{in}", "-b", "16", "r.wav", "vol", "-1"}}, "r.wav", "\"polarity\":\"inverted\""},
        impairment{"dc_offset", {{"{in}", "-b", "16", "r.wav", "vol", "0.5", "dcshift", "0.3"}}, "r.wav", NORMAL},
        impairment{"high_pass_20_hz", {{"{in}", "-b", "16", "r.wav", "highpass", "-1", "20"}}, "r.wav", NORMAL},
        impairment{"high_pass_300_hz", {{"{in}", "-b", "16", "r.wav", "highpass", "-1", "300"}}, "r.wav", NORMAL},
        impairment{"low_pass_10_khz", {{"{in}", "-b", "16", "r.wav", "lowpass", "-1", "10000"}}, "r.wav", NORMAL},
        // White noise 20 dB below the signal (uniform noise of RMS 0.577 * 0.173 = 0.1).
        impairment{"noise_20_db_snr",
                   {{"-R", "{in}", "-b", "16", "noise.wav", "synth", "whitenoise", "vol", "0.173"},
                    {"-m", "-v", "0.8", "{in}", "-v", "0.8", "noise.wav", "-b", "16", "r.wav"}},
                   "r.wav",
                   NORMAL},
        impairment{"silence_before_and_after",
                   {{"{in}", "-b", "16", "r.wav", "pad", "1", "1"}},
                   "r.wav",
                   "\"start_seconds\":0.9999"}),
    case_name<impairment>);

// ---- failures: what went wrong, where, and the exit status

struct failure_case {
    const char* name;
    std::vector<std::vector<std::string>> sox; // as for impairments
    std::vector<std::string> args;
    int status;
    std::string verdict; // the report's last line; empty: nothing on stdout
    std::string err;
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleFailure : public Recordings, public testing::WithParamInterface<failure_case> {};

TEST_P(UnwarbleFailure, SaysWhatAndWhere) {
    const failure_case& c = GetParam();
    const scratch_dir dir;
    for (const std::vector<std::string>& args : c.sox) {
        run_ok("sox", with_input(args, source()), dir.path());
    }
    dir.write("notes.txt", "these are not samples\n");
    dir.write("bad.hex", ":10000000\r\n");
    dir.write("other.hex", ":0400000001020304F2\r\n");
    // The firmware's frame with one data byte of page 1 changed, sent as raw bytes.
    std::vector<std::uint8_t> damaged = frame_;
    damaged[5 + 129 + 10] ^= 0x10;
    dir.write("damaged.bin", std::string(damaged.begin(), damaged.end()));
    run_ok(BYTEWARBLE, {"damaged.bin", "damaged.wav"}, dir.path());
    fs::copy_file(source(), dir.file("firmware.wav"));

    const program_result run = run_program(UNWARBLE, with_input(c.args, FIRMWARE), dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, native_text(c.err));
    if (c.verdict.empty()) {
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_TRUE(run.out.ends_with(native_text(c.verdict + "\n"))) << run.out;
    }
}

const std::string RUN_HELP = "Run with --help for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, UnwarbleFailure,
    testing::Values(
        failure_case{"cut_off_inside_the_payload",
                     {{"{in}", "cut.wav", "trim", "0", "0.1"}},
                     {"--hex", "{in}", "cut.wav"},
                     1,
                     "verdict    signal ends before its end mark: the recording ends at 0.100 s, in byte 237 (page 1, "
                     "flash address 0x00e7)",
                     ""},
        failure_case{"one_corrupted_page",
                     {},
                     {"damaged.wav"},
                     1,
                     "verdict    bad check byte: page 1 (flash address 0x0080) at 0.109 s",
                     ""},
        failure_case{
            "hex_that_does_not_match",
            {},
            {"--hex", "other.hex", "firmware.wav"},
            1,
            "verdict    payload differs from the expectation: byte 4 (frame header) at 0.003 s differs from other.hex",
            ""},
        failure_case{"silence_only",
                     {{"-n", "-r", "44100", "-b", "16", "silence.wav", "trim", "0", "2"}},
                     {"silence.wav"},
                     1,
                     "verdict    no signal found",
                     ""},
        failure_case{"noise_only",
                     {{"-R", "-n", "-r", "44100", "-b", "16", "noise.wav", "synth", "2", "whitenoise", "vol", "0.5"}},
                     {"noise.wav"},
                     1,
                     "verdict    no signal found",
                     ""},
        failure_case{
            "text_file", {}, {"notes.txt"}, 2, "", "notes.txt: cannot read as audio: Format not recognised.\n"},
        failure_case{"missing_file", {}, {"missing.wav"}, 2, "", "missing.wav: No such file or directory\n"},
        failure_case{"hex_that_pagewarble_refuses",
                     {},
                     {"--hex", "bad.hex", "firmware.wav"},
                     2,
                     "",
                     "invalid INTEL HEX format, len: 9\nline ':10000000' not ok\n"},
        failure_case{"channel_the_recording_lacks",
                     {},
                     {"--channel", "2", "firmware.wav"},
                     2,
                     "",
                     "firmware.wav: there is no channel 2: the recording has 1\n"},
        failure_case{"channel_zero",
                     {},
                     {"--channel", "0", "firmware.wav"},
                     2,
                     "",
                     "--channel: Value 0 not in range 1 to 1073741824\n" + RUN_HELP},
        failure_case{"two_expectations",
                     {},
                     {"--zero", "--raw", "notes.txt", "firmware.wav"},
                     2,
                     "",
                     "--raw excludes --zero\n" + RUN_HELP},
        failure_case{"unknown_option",
                     {},
                     {"--fast", "firmware.wav"},
                     2,
                     "",
                     "The following argument was not expected: --fast\n" + RUN_HELP},
        failure_case{"no_recording", {}, {}, 2, "", "RECORDING is required\n" + RUN_HELP}),
    case_name<failure_case>);

} // namespace

TEST(UnwarbleVersion, IsTheProjectVersion) {
    const program_result run = run_program(UNWARBLE, {"--version"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, native_text("unwarble " PROJECT_VERSION "\n"));
}

#ifndef _WIN32
TEST(UnwarbleStdin, ReadsARecordingFromStandardInput) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {FIRMWARE, "firmware.wav"}, dir.path());
    const program_result run =
        run_program("sh", {"-c", "\"$0\" --hex \"$1\" - < firmware.wav", UNWARBLE, FIRMWARE}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.out, "recording  -: 41667 Hz, 1 channel, channel 1 decoded\n")) << run.out;
    EXPECT_TRUE(run.out.ends_with("verdict    ok\n")) << run.out;
}
#endif
