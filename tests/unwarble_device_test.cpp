// unwarble --device against the simulated board: on every impairment recording the
// tests make, unwarble's answer for the board (the front end model and the receiver
// core) is devicesim's (the bootloader on the simulated chip behind the same front end):
// the same exit status and, where the board refuses, the same failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

const std::string DEVICESIM = DEVICESIM_PATH;
const std::string RECORDINGS = RECORDINGS_DIR;

// The failure devicesim names in its verdict ("the application did not start: X"), or
// its whole verdict.
std::string board_failure(const std::string& out) {
    std::smatch m;
    const std::regex verdict("verdict +(?:the application did not start: )?([^\n]*)");
    return std::regex_search(out, m, verdict) ? m[1].str() : "";
}

std::string device_verdict(const std::string& out) {
    std::smatch m;
    const std::regex verdict("verdict +(?:the board refuses it: )?([^:\n]*)");
    return std::regex_search(out, m, verdict) ? m[1].str() : "";
}

TEST(UnwarbleDevice, AnswersAsTheSimulatedBoardOnEveryImpairmentRecording) {
    const std::string firmware = RECORDINGS + "/firmware.hex";
    int compared = 0;
    int refused = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(RECORDINGS)) {
        if (!entry.is_directory()) {
            continue;
        }
        for (const fs::directory_entry& file : fs::directory_iterator(entry.path())) {
            if (file.path().extension() != ".wav") {
                continue;
            }
            const std::string name = entry.path().filename().string() + "/" + file.path().filename().string();
            const std::string path = file.path().string();
            const program_result heard =
                run_program(UNWARBLE, {"--device", "atmega328p", "--hex", firmware, path}, RECORDINGS);
            const program_result board = run_program(DEVICESIM, {"--hex", firmware, path}, RECORDINGS);
            ASSERT_NE(heard.status, 2) << name << ": " << heard.err;
            ASSERT_NE(board.status, 2) << name << ": " << board.err;
            EXPECT_EQ(heard.status, board.status) << name << "\n" << heard.out << board.out;
            if (board.status == 1 && contains(board.out, "a run that is no bit")) {
                EXPECT_EQ(device_verdict(heard.out), board_failure(board.out)) << name << "\n" << heard.out;
                ++refused;
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 25);
    EXPECT_GT(refused, 1);
}

// The same at 8 MHz, and the report names the chip, its clock and the comparator's
// offset; JSON carries the board's answer as its verdict and keeps the decoder's.
TEST(UnwarbleDevice, ReportsTheBoardItModels) {
    const scratch_dir dir;
    run_ok(WARBLESEAL, {EXAMPLES_DIR "/blink-8000000.hex", "sealed.hex"}, dir.path());
    const std::string hex = dir.file("sealed.hex");
    run_ok(PAGEWARBLE, {"-s", "22050", hex, "signal.wav"}, dir.path());
    const program_result text = run_program(
        UNWARBLE, {"--device", "atmega328p", "--clock", "8000000", "--offset", "-20", "--hex", hex, "signal.wav"},
        dir.path());
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(contains(text.out, "device     atmega328p at 8000000 Hz, comparator offset -20.0 mV, channel 1: "
                                   "frame start 0x0000, "))
        << text.out;
    EXPECT_TRUE(contains(text.out, " written, application started\n"))
        << text.out;
    EXPECT_TRUE(contains(text.out, "verdict    ok\n")) << text.out;
    const program_result board = run_program(DEVICESIM, {"--clock", "8000000", "--hex", hex, "signal.wav"}, dir.path());
    EXPECT_EQ(board.status, 0) << board.out;

    // Cut inside the second page: the decoder and the board both say no, each in its words.
    const std::vector<std::uint8_t> whole = read_file(dir.file("signal.wav"));
    const std::string cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 3 / 4));
    dir.write("cut.wav", cut);
    const program_result json =
        run_program(UNWARBLE, {"--device", "atmega328p", "--clock", "8000000", "--json", "cut.wav"}, dir.path());
    EXPECT_EQ(json.status, 1) << json.out << json.err;
    EXPECT_TRUE(contains(json.out, "\"device\":{\"chip\":\"atmega328p\",\"clock\":8000000")) << json.out;
    EXPECT_TRUE(contains(json.out, "\"failure\":\"signal lost\",\"failure_page\":1")) << json.out;
    EXPECT_TRUE(contains(json.out, "\"verdict\":\"the board refuses it: signal lost\"")) << json.out;
    const program_result cut_board = run_program(DEVICESIM, {"--clock", "8000000", "cut.wav"}, dir.path());
    EXPECT_EQ(cut_board.status, 1);
    EXPECT_TRUE(contains(cut_board.out, "signal lost (page 1 of the frame)")) << cut_board.out;
    EXPECT_TRUE(contains(json.out, "\"decoded_verdict\":\"signal ends before its end mark")) << json.out;
}

// The comparator's offset decides what a quiet signal (about 10 mV on the line) does: an
// offset near half its peak makes high runs about T longer or shorter than low ones,
// which the board corrects; nearer its peak, edges go missing; one beyond its peak leaves
// the comparator still. devicesim and unwarble take the same --offset and give the same
// answer.
TEST(UnwarbleDevice, TakesTheOffsetAsTheSimulatedBoard) {
    const std::string firmware = RECORDINGS + "/firmware.hex";
    const std::string quiet = RECORDINGS + "/gain_minus_40_db/r.wav";
    struct offset_case {
        const char* millivolts;
        int status;
        const char* failure; // devicesim's words
    };
    // The recordings carry pagewarble's unsealed frame: taken whole, it waits for the
    // same sound again (status 3).
    for (const offset_case& c : {offset_case{"2", 3, "written, waiting for the same sound again"},
                                 offset_case{"-5", 3, "written, waiting for the same sound again"},
                                 offset_case{"5", 3, "written, waiting for the same sound again"},
                                 offset_case{"8", 1, "bad check byte"},
                                 offset_case{"-12", 1,
                                             "no frame received, and the bootloader's record does not mark an "
                                             "application verified"}}) {
        const program_result heard = run_program(
            UNWARBLE, {"--device", "atmega328p", "--offset", c.millivolts, "--hex", firmware, quiet}, RECORDINGS);
        const program_result board =
            run_program(DEVICESIM, {"--offset", c.millivolts, "--hex", firmware, quiet}, RECORDINGS);
        EXPECT_EQ(board.status, c.status) << c.millivolts << "\n" << board.out << board.err;
        EXPECT_EQ(board_failure(board.out), c.failure) << c.millivolts << "\n" << board.out;
        EXPECT_EQ(heard.status, c.status) << c.millivolts << "\n" << heard.out << heard.err;
        EXPECT_TRUE(contains(heard.out, "comparator offset " + std::string(c.millivolts) + ".0 mV")) << heard.out;
    }
    const program_result wrong = run_program(DEVICESIM, {"--offset", "150", quiet}, RECORDINGS);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(contains(wrong.err, "--offset")) << wrong.err;
}

// A sender faster than the chip's clock keeps up with: on an ATmega328P running its
// 8 MHz bootloader at 6 MHz, 41667 samples per second are taken and 44100 are not (the
// board keeps up with about 42000 there). The board model has no such limit of its own;
// unwarble gives the board's answer from the sender's rate, with devicesim's cause.
TEST(UnwarbleDevice, RefusesASenderTooFastForTheBoardsClockAsTheSimulatedBoard) {
    const std::string hex = std::string(EXAMPLES_DIR) + "/blink-8000000.sealed.hex";
    const std::string bootloader = std::string(BOOTLOADER_DIR) + "/bootloader-8000000.elf";
    const std::string advice =
        "send at a lower rate (pagewarble -s 22050): at 6.00 MHz the board keeps up with at most 41958 samples per "
        "second\n";
    for (const int rate : {41667, 44100}) {
        const scratch_dir dir;
        run_ok(PAGEWARBLE, {"-s", std::to_string(rate), hex, "signal.wav"}, dir.path());
        const program_result board = run_program(
            DEVICESIM, {"--bootloader", bootloader, "--clock", "6000000", "--hex", hex, "signal.wav"}, dir.path());
        const program_result heard =
            run_program(UNWARBLE, {"--device", "atmega328p", "--clock", "6000000", "--hex", hex, "signal.wav"},
                        dir.path());
        const int status = rate == 41667 ? 0 : 1;
        EXPECT_EQ(board.status, status) << rate << "\n" << board.out << board.err;
        EXPECT_EQ(heard.status, status) << rate << "\n" << heard.out << heard.err;
        if (status == 1) {
            EXPECT_TRUE(contains(board.out, "cause        too fast for the board's clock\nadvice       " + advice))
                << board.out;
            EXPECT_TRUE(contains(heard.out, "cause      too fast for the board's clock\nadvice     " + advice))
                << heard.out;
            EXPECT_TRUE(contains(heard.out, ": no signal\n")) << heard.out; // the device line: no lead-in taken
        }
    }
}

struct trouble_case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const trouble_case& c, std::ostream* os) {
    *os << c.name;
}

class UnwarbleDeviceTrouble : public testing::TestWithParam<trouble_case> {};

TEST_P(UnwarbleDeviceTrouble, IsStatusTwo) {
    const trouble_case& c = GetParam();
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {EXAMPLES_DIR "/blink-16000000.hex", "signal.wav"}, dir.path());
    const program_result run = run_program(UNWARBLE, c.args, dir.path());
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwarbleDeviceTrouble,
    testing::Values(trouble_case{"unknown_chip", {"--device", "atmega8", "signal.wav"}, "--device"},
                    trouble_case{"clock_without_device", {"--clock", "8000000", "signal.wav"}, "--clock"},
                    trouble_case{"offset_without_device", {"--offset", "3", "signal.wav"}, "--offset"},
                    trouble_case{
                        "clock_out_of_range", {"--device", "atmega328p", "--clock", "100", "signal.wav"}, "--clock"},
                    trouble_case{"with_listen", {"--device", "atmega328p", "--listen"}, "--listen"}));

} // namespace
