// unwarble as a user runs it: senders' WAV files, the same files after real audio software
// (sox) has resampled, filtered, mixed or converted them, and the failures a user meets.
// unwarble_recordings.sh makes sox's recordings natively before these tests, one folder
// per case, so that the Windows build reads the same files under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli_case.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string RECORDINGS = native_path(RECORDINGS_DIR);
// The firmware sent by pagewarble at its default rate: the recording every impairment and
// failure starts from.
const std::string FIRMWARE_WAV = (fs::path(RECORDINGS) / "firmware.wav").string();
constexpr std::size_t ZERO_STREAM_LENGTH = 10000000;

// Copies the recordings made for the named case, if any, into `dir`.
void copy_recordings(const std::string& name, const scratch_dir& dir) {
    const fs::path made = fs::path(RECORDINGS) / name;
    if (fs::exists(made)) {
        for (const fs::directory_entry& file : fs::directory_iterator(made)) {
            fs::copy_file(file.path(), fs::path(dir.path()) / file.path().filename());
        }
    }
}

// The frame in the firmware's recording, read once for all tests.
class Recordings : public testing::Test {
protected:
    static void SetUpTestSuite() { frame_ = payload_of(FIRMWARE_WAV); }

    static std::vector<std::uint8_t> frame_;
};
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
        dir.write("data.bin", random_bytes(12345, 5000));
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
    EXPECT_TRUE(contains(run.out, "\"rate\":" + rate + ",\"channels\":1,\"channel\":1")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"found\":true,\"complete\":true")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"sender_rate\":" + rate + ".0,\"polarity\":\"normal\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"equal\":true,\"first_difference\":null")) << run.out;
    EXPECT_TRUE(run.out.ends_with(native_text("\"verdict\":\"ok\",\"where\":null}\n"))) << run.out;
    const std::vector<std::uint8_t> decoded = read_file(dir.file("payload.bin"));
    if (kind == "zero") {
        EXPECT_EQ(decoded, std::vector<std::uint8_t>(ZERO_STREAM_LENGTH, 0));
        EXPECT_TRUE(contains(run.out, "\"frame\":null")) << run.out;
    } else {
        EXPECT_EQ(decoded, payload_of(dir.file("signal.wav")));
    }
    if (kind == "hex") {
        EXPECT_TRUE(contains(run.out, "\"frame\":{\"start\":0,\"pages\":2,\"pages_checked\":2,\"bad_pages\":[]}"))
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
    const char* name; // also the folder of unwarble_recordings.sh that holds the recording
    const char* recording;
    std::string expect_in_json; // besides the verdict
};

void PrintTo(const impairment& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleImpairment : public Recordings, public testing::WithParamInterface<impairment> {};

TEST_P(UnwarbleImpairment, StillDecodesToTheExactFrame) {
    const impairment& c = GetParam();
    const scratch_dir dir;
    copy_recordings(c.name, dir);
    const program_result run =
        run_program(UNWARBLE, {"--json", "--hex", FIRMWARE, "-o", "payload.bin", c.recording}, dir.path());
#ifdef _WIN32
    // The Windows build's libsndfile has no codec libraries, so no FLAC: it says so.
    if (std::string(c.recording).ends_with(".flac")) {
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, native_text(std::string(c.recording) +
                                       ": cannot read as audio: File contains data in an unimplemented format.\n"));
        return;
    }
#endif
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, "\"verdict\":\"ok\"")) << run.out;
    EXPECT_TRUE(contains(run.out, c.expect_in_json)) << run.out;
    EXPECT_EQ(read_file(dir.file("payload.bin")), frame_);
}

const std::string NORMAL = "\"polarity\":\"normal\"";

INSTANTIATE_TEST_SUITE_P(Sox, UnwarbleImpairment,
                         testing::Values(impairment{"resampled_44100", "r.wav", "\"rate\":44100"},
                                         impairment{"resampled_48000", "r.wav", "\"rate\":48000"},
                                         impairment{"resampled_96000", "r.wav", "\"rate\":96000"},
                                         impairment{"linear_44100", "r.wav", "\"rate\":44100"},
                                         impairment{"linear_48000", "r.wav", "\"rate\":48000"},
                                         impairment{"linear_96000", "r.wav", "\"rate\":96000"},
                                         impairment{"pcm_16", "r.wav", NORMAL}, impairment{"pcm_24", "r.wav", NORMAL},
                                         impairment{"float", "r.wav", NORMAL}, impairment{"flac", "r.flac", NORMAL},
                                         impairment{"stereo_second_channel", "r.wav", "\"channels\":2,\"channel\":2"},
                                         impairment{"gain_minus_40_db", "r.wav", "\"peak_dbfs\":-39.9"},
                                         impairment{"inverted", "r.wav", "\"polarity\":\"inverted\""},
                                         impairment{"dc_offset", "r.wav", NORMAL},
                                         impairment{"high_pass_20_hz", "r.wav", NORMAL},
                                         impairment{"high_pass_300_hz", "r.wav", NORMAL},
                                         impairment{"low_pass_10_khz", "r.wav", NORMAL},
                                         impairment{"noise_20_db_snr", "r.wav", NORMAL},
                                         impairment{"silence_before_and_after", "r.wav", "\"start_seconds\":0.9999"}),
                         case_name<impairment>);

// ---- failures: what went wrong, where, and the exit status

struct failure_case {
    const char* name;              // as for impairments
    std::vector<std::string> args; // "{in}" is the firmware's HEX file
    int status;
    std::string verdict; // the report's last line; empty: nothing on stdout
    std::string err;
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleFailure : public Recordings, public testing::WithParamInterface<failure_case> {
protected:
    // The firmware's frame with one data byte of page 1 changed, sent as raw bytes: made
    // once for all cases.
    static void SetUpTestSuite() {
        Recordings::SetUpTestSuite();
        damaged_ = std::make_unique<scratch_dir>();
        std::vector<std::uint8_t> damaged = frame_;
        damaged[5 + 129 + 10] ^= 0x10;
        damaged_->write("damaged.bin", std::string(damaged.begin(), damaged.end()));
        run_ok(BYTEWARBLE, {"damaged.bin", "damaged.wav"}, damaged_->path());
    }
    static void TearDownTestSuite() { damaged_.reset(); }

    static std::unique_ptr<scratch_dir> damaged_;
};
std::unique_ptr<scratch_dir> UnwarbleFailure::damaged_;

TEST_P(UnwarbleFailure, SaysWhatAndWhere) {
    const failure_case& c = GetParam();
    const scratch_dir dir;
    copy_recordings(c.name, dir);
    dir.write("notes.txt", "these are not samples\n");
    dir.write("bad.hex", ":10000000\r\n");
    dir.write("other.hex", ":0400000001020304F2\r\n");
    for (const char* name : {"damaged.bin", "damaged.wav"}) {
        fs::copy_file(damaged_->file(name), dir.file(name));
    }
    fs::copy_file(FIRMWARE_WAV, dir.file("firmware.wav"));

    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("{in}"), FIRMWARE);
    const program_result run = run_program(UNWARBLE, args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, native_text(c.err));
    // Whatever went wrong, the files read are left as they were.
    EXPECT_EQ(read_file(dir.file("firmware.wav")), read_file(FIRMWARE_WAV));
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
                     {"--hex", "{in}", "cut.wav"},
                     1,
                     "verdict    signal ends before its end mark: the recording ends at 0.100 s, in byte 229 (page 1, "
                     "flash address 0x00df)",
                     ""},
        failure_case{"one_corrupted_page",
                     {"damaged.wav"},
                     1,
                     "verdict    bad check byte: page 1 (flash address 0x0080) at 0.113 s",
                     ""},
        failure_case{
            "hex_that_does_not_match",
            {"--hex", "other.hex", "firmware.wav"},
            1,
            "verdict    payload differs from the expectation: byte 4 (frame header) at 0.003 s differs from other.hex",
            ""},
        failure_case{"silence_only", {"silence.wav"}, 1, "verdict    no signal found", ""},
        failure_case{"noise_only", {"noise.wav"}, 1, "verdict    no signal found", ""},
        failure_case{"text_file", {"notes.txt"}, 2, "", "notes.txt: cannot read as audio: Format not recognised.\n"},
        failure_case{"missing_file", {"missing.wav"}, 2, "", "missing.wav: No such file or directory\n"},
        failure_case{"hex_that_pagewarble_refuses",
                     {"--hex", "bad.hex", "firmware.wav"},
                     2,
                     "",
                     "invalid INTEL HEX format, len: 9\nline ':10000000' not ok\n"},
        failure_case{"channel_the_recording_lacks",
                     {"--channel", "2", "firmware.wav"},
                     2,
                     "",
                     "firmware.wav: there is no channel 2: the recording has 1\n"},
        failure_case{"channel_zero",
                     {"--channel", "0", "firmware.wav"},
                     2,
                     "",
                     "--channel: Value 0 not in range 1 to 1073741824\n" + RUN_HELP},
        failure_case{"two_expectations",
                     {"--zero", "--raw", "notes.txt", "firmware.wav"},
                     2,
                     "",
                     "--raw excludes --zero\n" + RUN_HELP},
        failure_case{"unknown_option",
                     {"--fast", "firmware.wav"},
                     2,
                     "",
                     "The following argument was not expected: --fast\n" + RUN_HELP},
        failure_case{"no_recording", {}, 2, "", "RECORDING is required\n" + RUN_HELP},
        // Opening the output would empty the file before it is read.
        failure_case{"output_is_the_recording",
                     {"-o", "firmware.wav", "firmware.wav"},
                     2,
                     "",
                     "firmware.wav: is also an input; it would be overwritten\n"},
        failure_case{"output_is_the_expected_file",
                     {"--raw", "notes.txt", "-o", "notes.txt", "firmware.wav"},
                     2,
                     "",
                     "notes.txt: is also an input; it would be overwritten\n"}),
    case_name<failure_case>);

} // namespace

TEST(UnwarbleVersion, IsTheProjectVersion) {
    const program_result run = run_program(UNWARBLE, {"--version"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, native_text("unwarble " PROJECT_VERSION "\n"));
}

TEST(UnwarbleStdin, ReadsARecordingFromStandardInput) {
    const program_result run = run_program(UNWARBLE, {"--hex", FIRMWARE, "-"}, "", {}, FIRMWARE_WAV);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, native_text("recording  -: 41667 Hz, 1 channel, channel 1 decoded\n"))) << run.out;
    EXPECT_TRUE(run.out.ends_with(native_text("verdict    ok\n"))) << run.out;
}
