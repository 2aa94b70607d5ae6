// unwarble as a user runs it: senders' WAV files, the same files after real audio software
// (sox) has resampled, filtered, mixed or converted them, and the failures a user meets.
// unwarble_recordings.sh makes sox's recordings natively before these tests, one folder
// per case, so that the Windows build reads the same files under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_case.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The report printed by --json; a parse error fails the test with the text.
json parsed_report(const std::string& out) {
    json report = json::parse(out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "not JSON: " << out;
    return report;
}

// Every field of `expected` is in `actual` with the same value; numbers within
// `tolerance`.
void expect_fields(const json& actual, const json& expected, double tolerance, const std::string& where = "") {
    if (expected.is_object()) {
        ASSERT_TRUE(actual.is_object()) << where << " is " << actual.dump();
        for (const auto& [key, value] : expected.items()) {
            ASSERT_TRUE(actual.contains(key)) << where << "/" << key << " is missing";
            expect_fields(actual[key], value, tolerance, where + "/" + key);
        }
    } else if (expected.is_number() && actual.is_number()) {
        EXPECT_NEAR(actual.get<double>(), expected.get<double>(), tolerance) << where;
    } else {
        EXPECT_EQ(actual, expected) << where;
    }
}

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
    const json report = parsed_report(run.out);
    expect_fields(report,
                  {{"recording", {{"rate", c.rate}, {"channels", 1}, {"channel", 1}}},
                   {"signal", {{"found", true}, {"complete", true}, {"sender_rate", c.rate}, {"polarity", "normal"}}},
                   {"expected", {{"equal", true}, {"first_difference", nullptr}}},
                   {"verdict", "ok"},
                   {"where", nullptr}},
                  0);
    EXPECT_TRUE(run.out.ends_with(native_text("}\n"))) << run.out;
    const std::vector<std::uint8_t> decoded = read_file(dir.file("payload.bin"));
    if (kind == "zero") {
        EXPECT_EQ(decoded, std::vector<std::uint8_t>(ZERO_STREAM_LENGTH, 0));
        EXPECT_EQ(report["frame"], nullptr);
    } else {
        EXPECT_EQ(decoded, payload_of(dir.file("signal.wav")));
    }
    if (kind == "hex") {
        expect_fields(report["frame"], {{"start", 0}, {"pages", 2}, {"pages_checked", 2}, {"bad_pages", json::array()}},
                      0);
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
    json expect_in_json;  // fields of the report besides the verdict
    double tolerance = 0; // for its numbers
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
    const json report = parsed_report(run.out);
    EXPECT_EQ(report["verdict"], "ok");
    expect_fields(report, c.expect_in_json, c.tolerance);
    EXPECT_EQ(read_file(dir.file("payload.bin")), frame_);
}

const json NORMAL = {{"signal", {{"polarity", "normal"}}}};

json rate_of(int rate) {
    return {{"recording", {{"rate", rate}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Sox, UnwarbleImpairment,
    testing::Values(
        impairment{"resampled_44100", "r.wav", rate_of(44100)}, impairment{"resampled_48000", "r.wav", rate_of(48000)},
        impairment{"resampled_96000", "r.wav", rate_of(96000)}, impairment{"linear_44100", "r.wav", rate_of(44100)},
        impairment{"linear_48000", "r.wav", rate_of(48000)}, impairment{"linear_96000", "r.wav", rate_of(96000)},
        impairment{"pcm_16", "r.wav", NORMAL}, impairment{"pcm_24", "r.wav", NORMAL},
        impairment{"float", "r.wav", NORMAL}, impairment{"flac", "r.flac", NORMAL},
        impairment{"stereo_second_channel", "r.wav", {{"recording", {{"channels", 2}, {"channel", 2}}}}},
        // -39.90 to -39.99 dBFS.
        impairment{"gain_minus_40_db", "r.wav", {{"signal", {{"peak_dbfs", -39.945}}}}, 0.046},
        impairment{"inverted", "r.wav", {{"signal", {{"polarity", "inverted"}}}}},
        impairment{"dc_offset", "r.wav", NORMAL}, impairment{"high_pass_20_hz", "r.wav", NORMAL},
        impairment{"high_pass_300_hz", "r.wav", NORMAL}, impairment{"low_pass_10_khz", "r.wav", NORMAL},
        impairment{"noise_20_db_snr", "r.wav", NORMAL},
        // The sender's clock off: its rate read to within 0.05 %.
        impairment{"clock_plus_2_percent", "r.wav", {{"signal", {{"sender_rate", 41667 * 1.02}}}}, 21},
        impairment{"clock_minus_2_percent", "r.wav", {{"signal", {{"sender_rate", 41667 * 0.98}}}}, 21},
        impairment{"clock_plus_5_percent", "r.wav", {{"signal", {{"sender_rate", 41667 * 1.05}}}}, 21},
        impairment{"clock_minus_5_percent", "r.wav", {{"signal", {{"sender_rate", 41667 * 0.95}}}}, 21},
        // 0.9999 to 0.99999 s.
        impairment{"silence_before_and_after", "r.wav", {{"signal", {{"start_seconds", 0.999945}}}}, 0.000046}),
    case_name<impairment>);

// ---- a signal that breaks off: its rate is read from the whole bytes before the break

struct cut_impairment {
    const char* name;   // as for impairments: the recording is cut/NAME.wav
    double clock = 1.0; // the sender's clock against its nominal rate
};

void PrintTo(const cut_impairment& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleCutImpairment : public testing::TestWithParam<cut_impairment> {};

TEST_P(UnwarbleCutImpairment, RateOfThePartBeforeTheCut) {
    const cut_impairment& c = GetParam();
    const scratch_dir dir;
    const std::string cut = (fs::path(RECORDINGS) / "cut" / (std::string(c.name) + ".wav")).string();
    const program_result run = run_program(UNWARBLE, {"--json", "--hex", FIRMWARE, cut}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.err, "");
    const json report = parsed_report(run.out);
    EXPECT_EQ(report["signal"]["complete"], false);
    EXPECT_EQ(report["signal"]["sender_rate_over"], "part");
    EXPECT_GT(report["payload"]["bytes"].get<int>(), 100);
    const double rate = 41667 * c.clock;
    ASSERT_TRUE(report["signal"]["sender_rate"].is_number()) << run.out;
    EXPECT_NEAR(report["signal"]["sender_rate"].get<double>(), rate, rate * 0.0005);
}

INSTANTIATE_TEST_SUITE_P(
    Sox, UnwarbleCutImpairment,
    testing::Values(cut_impairment{"resampled_44100"}, cut_impairment{"resampled_48000"},
                    cut_impairment{"resampled_96000"}, cut_impairment{"linear_44100"}, cut_impairment{"linear_48000"},
                    cut_impairment{"linear_96000"}, cut_impairment{"pcm_16"}, cut_impairment{"pcm_24"},
                    cut_impairment{"float"}, cut_impairment{"flac"}, cut_impairment{"stereo_second_channel"},
                    cut_impairment{"gain_minus_40_db"}, cut_impairment{"inverted"}, cut_impairment{"dc_offset"},
                    cut_impairment{"high_pass_20_hz"}, cut_impairment{"high_pass_300_hz"},
                    cut_impairment{"low_pass_10_khz"}, cut_impairment{"noise_20_db_snr"},
                    cut_impairment{"clock_plus_2_percent", 1.02}, cut_impairment{"clock_minus_2_percent", 0.98},
                    cut_impairment{"clock_plus_5_percent", 1.05}, cut_impairment{"clock_minus_5_percent", 0.95},
                    cut_impairment{"silence_before_and_after"}, cut_impairment{"low_pass_12500_at_48000"}),
    case_name<cut_impairment>);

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

class UnwarbleFailure : public Recordings, public testing::WithParamInterface<failure_case> {};

TEST_P(UnwarbleFailure, SaysWhatAndWhere) {
    const failure_case& c = GetParam();
    const scratch_dir dir;
    copy_recordings(c.name, dir);
    dir.write("notes.txt", "these are not samples\n");
    dir.write("bad.hex", ":10000000\r\n");
    dir.write("damaged.hex", ":01010000zzFE\r\n:00000001FF\r\n");
    dir.write("other.hex", ":0400000001020304F2\r\n");
    // The firmware's frame with one data byte of page 1 changed, and its recording.
    copy_recordings("damaged", dir);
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
        failure_case{"hex_with_a_damaged_line",
                     {"--hex", "damaged.hex", "firmware.wav"},
                     2,
                     "",
                     "invalid character 'z' in column 10\nline ':01010000zzFE' not ok\n"},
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
                     "notes.txt: is also an input; it would be overwritten\n"},
        failure_case{"plot_is_the_recording",
                     {"--plot", "firmware.wav", "firmware.wav"},
                     2,
                     "",
                     "firmware.wav: is also an input; it would be overwritten\n"},
        failure_case{"plot_is_the_hex_file",
                     {"--hex", "other.hex", "--plot", "other.hex", "firmware.wav"},
                     2,
                     "",
                     "other.hex: is also an input; it would be overwritten\n"},
        // The picture would replace the payload file, or the other way round.
        failure_case{"plot_is_the_output",
                     {"-o", "same.out", "--plot", "same.out", "firmware.wav"},
                     2,
                     "",
                     "same.out: is named for two outputs; one would overwrite the other\n"},
        failure_case{"plot_is_the_output_by_another_path",
                     {"-o", "same.out", "--plot", "./same.out", "firmware.wav"},
                     2,
                     "",
                     "./same.out: is named for two outputs; one would overwrite the other\n"}),
    case_name<failure_case>);

// ---- what to change: the level and channel, the sender's rate, the margin's word, the
// cause and its advice

struct diagnosis_case {
    const char* name;
    std::vector<std::string> args; // in the recordings' folder
    json expect;                   // fields of the report's diagnosis, numbers within 0.05
};

void PrintTo(const diagnosis_case& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleDiagnosis : public testing::TestWithParam<diagnosis_case> {};

TEST_P(UnwarbleDiagnosis, SaysWhatToChange) {
    const diagnosis_case& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const program_result run = run_program(UNWARBLE, args, RECORDINGS);
    ASSERT_NE(run.status, 2) << run.err;
    const json report = parsed_report(run.out);
    const json& d = report["diagnosis"];
    expect_fields(d, c.expect, 0.05, "diagnosis");
    // The rate and margin are the ones the report measured.
    if (report["signal"]["found"] == true) {
        EXPECT_EQ(d["sender_rate"], report["signal"]["sender_rate"]);
        EXPECT_EQ(d["margin"], report["quality"]["margin"]);
    }
    // Advice comes with a cause, or with a margin that is not solid.
    const bool advised = !d["cause"].is_null() || (d["margin_word"].is_string() && d["margin_word"] != "solid");
    EXPECT_EQ(d["advice"].is_string(), advised) << d.dump();
    EXPECT_EQ(d["cause"].is_null(), report["verdict"] == "ok") << d.dump();
    // The text report says the same, before its verdict.
    const program_result text = run_program(UNWARBLE, c.args, RECORDINGS);
    EXPECT_TRUE(contains(text.out, "\ninput      channel " + std::to_string(d["channel"].get<int>()) + ", "))
        << text.out;
    if (d["cause"].is_string()) {
        EXPECT_TRUE(contains(text.out, native_text("\ncause      " + d["cause"].get<std::string>() + "\n")))
            << text.out;
    }
    if (advised) {
        EXPECT_TRUE(contains(text.out, native_text("\nadvice     " + d["advice"].get<std::string>() + "\n")))
            << text.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, UnwarbleDiagnosis,
    testing::Values(
        diagnosis_case{"senders_file",
                       {"--hex", "firmware.hex", "firmware.wav"},
                       {{"channel", 1},
                        {"peak_dbfs", 0.0},
                        {"louder_channel", nullptr},
                        {"sender_rate", 41667.0},
                        {"margin_word", "solid"},
                        {"cause", nullptr}}},
        diagnosis_case{"clock_minus_5_percent",
                       {"--hex", "firmware.hex", "clock_minus_5_percent/r.wav"},
                       {{"sender_rate", 39584.6}, {"margin", 0.1307}, {"margin_word", "thin"}}},
        diagnosis_case{"gain_minus_40_db",
                       {"gain_minus_40_db/r.wav"},
                       {{"peak_dbfs", -39.97}, {"rms_dbfs", -40.03}, {"margin_word", "solid"}, {"cause", nullptr}}},
        // The loudest channel is decoded: nothing louder to warn of.
        diagnosis_case{"stereo_second_channel",
                       {"stereo_second_channel/r.wav"},
                       {{"channel", 2}, {"louder_channel", nullptr}, {"cause", nullptr}}},
        diagnosis_case{"stereo_second_channel_first_named",
                       {"--channel", "1", "stereo_second_channel/r.wav"},
                       {{"channel", 1},
                        {"peak_dbfs", nullptr},
                        {"rms_dbfs", nullptr},
                        {"louder_channel", 2},
                        {"cause", "wrong channel"}}},
        // The board hears the first channel whatever the decoder reads.
        diagnosis_case{"stereo_second_channel_on_the_board",
                       {"--device", "atmega328p", "stereo_second_channel/r.wav"},
                       {{"channel", 1}, {"louder_channel", 2}, {"sender_rate", 41667.0}, {"cause", "wrong channel"}}},
        diagnosis_case{
            "silence_only",
            {"silence_only/silence.wav"},
            {{"sender_rate", nullptr}, {"margin", nullptr}, {"margin_word", nullptr}, {"cause", "level too low"}}},
        diagnosis_case{"noise_only", {"noise_only/noise.wav"}, {{"peak_dbfs", -1.21}, {"cause", "no signal"}}},
        diagnosis_case{"dropout", {"--hex", "firmware.hex", "dropout/r.wav"}, {{"cause", "unreadable run"}}},
        diagnosis_case{"cut_off",
                       {"--hex", "firmware.hex", "cut_off_inside_the_payload/cut.wav"},
                       {{"cause", "recording cut off"}}},
        diagnosis_case{"one_corrupted_page", {"damaged/damaged.wav"}, {{"cause", "bad check byte"}}},
        diagnosis_case{"payload_differs", {"--raw", "firmware.hex", "firmware.wav"}, {{"cause", "payload differs"}}}),
    case_name<diagnosis_case>);

// ---- the seal: none, right or wrong, in the text and in JSON

// The recordings: blink.hex as pagewarble sends it, sealed by warbleseal, and the sealed
// frame sent by bytewarble with damage the check bytes miss (two flips in one bit column
// of page 0, or the header's start moved by a page).
struct seal_report_case {
    const char* name;
    const char* recording;         // plain, sealed, column or moved (.wav)
    std::vector<std::string> args; // besides the recording
    int status;
    const char* seal;         // the frame's "seal" in JSON
    std::string seal_line;    // the text's seal line from its start; "{crc}": the sealed file's CRC
    std::string verdict_line; // the text's last line from its start
    json cause;
};

void PrintTo(const seal_report_case& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleSeal : public testing::TestWithParam<seal_report_case> {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<scratch_dir>();
        const std::string& at = dir_->path();
        const program_result sealed = run_program(WARBLESEAL, {FIRMWARE, "sealed.hex"}, at);
        ASSERT_EQ(sealed.status, 0) << sealed.err;
        const std::size_t crc_at = sealed.out.find("CRC-32C ");
        ASSERT_NE(crc_at, std::string::npos) << sealed.out;
        crc_ = sealed.out.substr(crc_at + 8, 10);
        run_ok(PAGEWARBLE, {FIRMWARE, "plain.wav"}, at);
        run_ok(PAGEWARBLE, {"sealed.hex", "sealed.wav"}, at);
        const std::vector<std::uint8_t> frame = payload_of(dir_->file("sealed.wav"));
        ASSERT_GT(frame.size(), 5U + 129);
        std::string column(frame.begin(), frame.end());
        column[5 + 3] = static_cast<char>(column[5 + 3] ^ 0x04);
        column[5 + 77] = static_cast<char>(column[5 + 77] ^ 0x04);
        std::string moved(frame.begin(), frame.end());
        moved[2] = static_cast<char>(moved[2] ^ 0x80);
        for (const auto& [name, bytes] : {std::pair{"column", column}, std::pair{"moved", moved}}) {
            dir_->write(std::string(name) + ".bin", bytes);
            run_ok(BYTEWARBLE, {std::string(name) + ".bin", std::string(name) + ".wav"}, at);
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<scratch_dir> dir_;
    static std::string crc_;
};
std::unique_ptr<scratch_dir> UnwarbleSeal::dir_;
std::string UnwarbleSeal::crc_;

std::string with_crc(std::string text, const std::string& crc) {
    const std::size_t at = text.find("{crc}");
    return at == std::string::npos ? text : text.replace(at, 5, crc);
}

TEST_P(UnwarbleSeal, SaysWhatTheFrameCarries) {
    const seal_report_case& c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back(std::string(c.recording) + ".wav");
    const program_result text = run_program(UNWARBLE, args, dir_->path());
    EXPECT_EQ(text.status, c.status) << text.err;
    EXPECT_TRUE(contains(text.out, native_text("\nframe      start 0x")) &&
                contains(text.out, native_text("\nseal       " + with_crc(c.seal_line, crc_))))
        << text.out;
    EXPECT_TRUE(contains(text.out, native_text("\nverdict    " + with_crc(c.verdict_line, crc_)))) << text.out;
    args.insert(args.begin(), "--json");
    const program_result run = run_program(UNWARBLE, args, dir_->path());
    EXPECT_EQ(run.status, c.status);
    const json report = parsed_report(run.out);
    EXPECT_EQ(report["frame"]["seal"], c.seal);
    EXPECT_EQ(report["diagnosis"]["cause"], c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, UnwarbleSeal,
    testing::Values(seal_report_case{"unsealed",
                                     "plain",
                                     {"--hex", FIRMWARE},
                                     0,
                                     "none",
                                     "none: the board writes it and starts it when the same sound plays again\n",
                                     "ok\n",
                                     nullptr},
                    seal_report_case{"sealed",
                                     "sealed",
                                     {"--hex", "sealed.hex"},
                                     0,
                                     "right",
                                     "right: CRC-32C {crc}; the board starts it after one play\n",
                                     "ok\n",
                                     nullptr},
                    seal_report_case{"two_flips_in_one_column",
                                     "column",
                                     {},
                                     1,
                                     "wrong",
                                     "wrong: it carries CRC-32C {crc}, the frame's is 0x",
                                     "seal wrong: the frame's CRC-32C is 0x",
                                     "seal wrong"},
                    seal_report_case{"header_moved_by_a_page",
                                     "moved",
                                     {},
                                     1,
                                     "wrong",
                                     "wrong: it carries CRC-32C {crc}, the frame's is 0x",
                                     "seal wrong: the frame's CRC-32C is 0x",
                                     "seal wrong"},
                    // Compared with the file, the damage is found where it is first.
                    seal_report_case{"two_flips_against_the_file",
                                     "column",
                                     {"--hex", "sealed.hex"},
                                     1,
                                     "wrong",
                                     "wrong: it carries CRC-32C {crc}, the frame's is 0x",
                                     "payload differs from the expectation: byte 8 (page 0, flash address 0x0003)",
                                     "payload differs"}),
    case_name<seal_report_case>);

// A picture that cannot be written is trouble, as a report that cannot be: no report, and
// no payload file left behind.
TEST(UnwarblePlot, ThatCannotBeWrittenIsTroubleAndLeavesNoPayload) {
    std::vector<std::pair<std::string, std::string>> plots = {{"missing/plot.svg", "No such file or directory"},
                                                              {".", DIRECTORY_ERROR}};
#ifndef _WIN32
    plots.emplace_back("/dev/full", "No space left on device");
#endif
    for (const auto& [plot, error] : plots) {
        const scratch_dir dir;
        const program_result run =
            run_program(UNWARBLE, {"--hex", FIRMWARE, "-o", "payload.bin", "--plot", plot, FIRMWARE_WAV}, dir.path());
        EXPECT_EQ(run.status, 2) << plot;
        EXPECT_EQ(run.out, "") << plot;
        EXPECT_EQ(run.err, native_text(plot + ": " + error + "\n"));
        EXPECT_FALSE(fs::exists(dir.file("payload.bin"))) << plot;
    }
}

#ifndef _WIN32
// A report lost to a full standard output is trouble, not a verdict, and the run leaves
// neither its payload file nor its picture behind.
TEST(UnwarbleReport, ThatCannotBeWrittenIsTroubleAndLeavesNoFiles) {
    const scratch_dir dir;
    const program_result run =
        run_program("/bin/sh",
                    {"-c", "exec \"$0\" --hex \"$1\" -o payload.bin --plot plot.svg \"$2\" >/dev/full", UNWARBLE,
                     FIRMWARE, FIRMWARE_WAV},
                    dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "standard output: No space left on device\n");
    EXPECT_FALSE(fs::exists(dir.file("payload.bin")));
    EXPECT_FALSE(fs::exists(dir.file("plot.svg")));
}
#endif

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

// ---- samples that are not numbers: lost samples, never a poisoned decoder or bad JSON

namespace {

// A 32-bit float WAV file of `samples` (`channels` interleaved) at `rate`.
std::string float_wav(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels = 1) {
    std::string out;
    const auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>(value >> (8 * i) & 0xFF);
        }
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    out += "RIFF";
    put(36 + data_bytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(3, 2); // IEEE float
    put(channels, 2);
    put(rate, 4);
    put(rate * 4 * channels, 4);
    put(4U * channels, 2);
    put(32, 2);
    out += "data";
    put(data_bytes, 4);
    for (const float sample : samples) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &sample, 4);
        put(bits, 4);
    }
    return out;
}

struct nonfinite_case {
    const char* name;
    std::vector<std::size_t> at; // sample positions made non-finite, in the signal's sample count
    std::size_t silence;         // samples of silence before the signal
    bool whole_silence;          // the signal is left out: only silence
    int status;
    std::uint64_t lost;
};

void PrintTo(const nonfinite_case& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleNonFinite : public Recordings, public testing::WithParamInterface<nonfinite_case> {};

} // namespace

// The firmware's recording, each sample held for three (so T is 3 samples), with some
// samples replaced by NaN or an infinity.
TEST_P(UnwarbleNonFinite, CountsThemAsLostAndReportsInValidJson) {
    const nonfinite_case& c = GetParam();
    const wav_contents sent = read_wav(FIRMWARE_WAV);
    ASSERT_EQ(sent.error, "");
    std::vector<float> samples(c.silence, 0.0F);
    if (!c.whole_silence) {
        for (const std::uint8_t level : sent.samples) {
            samples.insert(samples.end(), 3, (static_cast<float>(level) - 128) / 128);
        }
    }
    for (std::size_t k = 0; k < c.at.size(); ++k) {
        samples.at(c.at[k]) =
            k % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::infinity();
    }
    const scratch_dir dir;
    dir.write("r.wav", float_wav(samples, 3 * sent.rate));
    const program_result run = run_program(UNWARBLE, {"--json", "--hex", FIRMWARE, "r.wav"}, dir.path());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const json report = parsed_report(run.out);
    EXPECT_EQ(report["recording"]["lost_samples"], c.lost);
    EXPECT_EQ(report["verdict"], c.status == 0 ? "ok" : "no signal found");
    if (c.status == 0) {
        EXPECT_NEAR(report["signal"]["sender_rate"].get<double>(), 3.0 * sent.rate / 3, 0.5);
    } else {
        EXPECT_EQ(report["signal"]["sender_rate"], nullptr);
    }

    const program_result text = run_program(UNWARBLE, {"r.wav"}, dir.path());
    EXPECT_TRUE(contains(text.out, "lost       " + std::to_string(c.lost) + " sample")) << text.out;
    EXPECT_FALSE(contains(text.out, "nan") || contains(text.out, "inf ")) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Table, UnwarbleNonFinite,
                         testing::Values(nonfinite_case{"ten_inside_the_signal",
                                                        {3000, 3601, 4202, 4803, 5404, 6005, 6606, 7207, 7808, 8409},
                                                        0,
                                                        false,
                                                        0,
                                                        10},
                                         nonfinite_case{"in_the_silence_before", {100, 2000}, 4000, false, 0, 2},
                                         nonfinite_case{"first_sample", {0}, 4000, false, 0, 1},
                                         nonfinite_case{"only_silence", {10, 11, 12}, 4000, true, 1, 3}),
                         case_name<nonfinite_case>);

// ---- a recording is read once

#ifdef __linux__
namespace {

// The bytes this process and the programs it has waited for have read: the kernel's
// count, which takes in a child's once it has been waited for.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

} // namespace
#endif

// The levels of a mono recording, or of the channel named, ride along the decoding pass,
// and standard input is decoded as it comes, without a copy: the recording is read once.
// Only several channels with none named take a pass of their own first, to choose the
// loudest. Counted in the bytes the run read, never in time, so a second pass cannot come
// back unnoticed.
TEST(UnwarbleReading, ARecordingIsReadOnceUnlessTheChannelIsChosen) {
#ifndef __linux__
    GTEST_SKIP() << "the count of bytes a program read is Linux's";
#else
    const scratch_dir dir;
    dir.write("data.bin", random_bytes(35, 100000)); // 1,600,062 samples
    run_ok(BYTEWARBLE, {"data.bin", "mono.wav"}, dir.path());
    const wav_contents mono = read_wav(dir.file("mono.wav"));
    ASSERT_EQ(mono.error, "");
    // The signal on both channels, the second at half the level.
    std::vector<float> stereo;
    for (const std::uint8_t level : mono.samples) {
        const float v = (static_cast<float>(level) - 128) / 128;
        stereo.insert(stereo.end(), {v, v / 2});
    }
    dir.write("stereo.wav", float_wav(stereo, mono.rate, 2));
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string input; // standard input
        std::string recording;
        int passes;
    } const cases[] = {
        {"mono", {"--raw", "data.bin", "mono.wav"}, "", "mono.wav", 1},
        {"mono from standard input", {"--raw", "data.bin", "-"}, "mono.wav", "mono.wav", 1},
        {"stereo, channel named", {"--channel", "1", "--raw", "data.bin", "stereo.wav"}, "", "stereo.wav", 1},
        {"stereo from standard input, channel named",
         {"--channel", "1", "--raw", "data.bin", "-"},
         "stereo.wav",
         "stereo.wav",
         1},
        {"stereo, loudest channel chosen", {"--raw", "data.bin", "stereo.wav"}, "", "stereo.wav", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = static_cast<std::uint64_t>(fs::file_size(dir.file(c.recording)));
        const std::uint64_t before = bytes_read();
        const program_result run =
            run_program(UNWARBLE, c.args, dir.path(), {}, c.input.empty() ? "" : dir.file(c.input));
        const std::uint64_t read = bytes_read() - before;
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // Besides the recording: the expected payload (100,000 bytes), the program's
        // libraries' headers and what it printed.
        EXPECT_GE(read, c.passes * size);
        EXPECT_LT(read, c.passes * size + size / 2) << read << " bytes read of a recording of " << size;
    }
#endif
}
