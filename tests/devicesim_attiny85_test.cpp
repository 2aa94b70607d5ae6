// The ATtiny85 board as a user drives it: pagewarble's signal into devicesim running the
// ATtiny85 bootloader this build made (the chip chosen from the bootloader's ELF), the
// flash compared with the HEX image, the report and the exit status. A run's --dump is
// the next run's --flash: the board as the last play left it, for the next play.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "layout.h"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"

namespace {

const std::string DEVICESIM = DEVICESIM_PATH;
const std::string EXAMPLES = EXAMPLES_DIR;
const std::string BOOTLOADERS = TINY_BOOTLOADER_DIR;

std::string bootloader(int clock) {
    return BOOTLOADERS + "/bootloader-" + std::to_string(clock) + ".elf";
}

std::string blink(int clock, bool sealed) {
    return EXAMPLES + "/blink_attiny85-" + std::to_string(clock) + (sealed ? ".sealed.hex" : ".hex");
}

// devicesim on the ATtiny85 at `clock` with `args` before the recording.
program_result simulate(const scratch_dir& dir, int clock, std::vector<std::string> args, const std::string& wav) {
    std::vector<std::string> all = {"--bootloader", bootloader(clock), "--clock", std::to_string(clock)};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(wav);
    return run_program(DEVICESIM, all, dir.path());
}

// An Intel HEX data record of `data` at `address`.
std::string hex_record(unsigned address, const std::vector<unsigned>& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X00", static_cast<unsigned>(data.size()), address);
    std::string line = text;
    for (const unsigned byte : data) {
        std::snprintf(text, sizeof text, "%02X", byte);
        line += text;
        sum += byte;
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + text;
}

// The example blink with 64 bytes more from 0x0160, so that its sealed frame has four
// pages.
std::string four_pages_text() {
    const std::vector<std::uint8_t> bytes = read_file(EXAMPLES + "/blink_attiny85-8000000.hex");
    std::string text(bytes.begin(), bytes.end());
    const std::string end = ":00000001FF";
    text = text.substr(0, text.find(end));
    for (unsigned i = 0; i < 4; ++i) {
        std::vector<unsigned> data;
        for (unsigned j = 0; j < 16; ++j) {
            data.push_back((i * 31 + j * 7) & 0xFF);
        }
        text += hex_record(0x160 + 16 * i, data);
    }
    return text + end + "\n";
}

void expect_started(const program_result& run, const std::string& what) {
    EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "board        ATtiny85 at")) << what << "\n" << run.out;
    EXPECT_TRUE(contains(run.out, "application area equal")) << what << "\n" << run.out;
    EXPECT_TRUE(contains(run.out, "runs: the LED blinks at 1.00 Hz")) << what << "\n" << run.out;
    EXPECT_TRUE(contains(run.out, "verdict      ok")) << what << "\n" << run.out;
}

// ---- a sealed blink starts in one play, at each clock and at the rates' limits

struct rate_case {
    int rate;
    int clock;
};

void PrintTo(const rate_case& c, std::ostream* os) {
    *os << c.rate << " Hz at " << c.clock << " Hz";
}

class Attiny85Rates : public testing::TestWithParam<rate_case> {};

TEST_P(Attiny85Rates, ASealedBlinkStartsInOnePlay) {
    const rate_case& c = GetParam();
    const scratch_dir dir;
    const std::string hex = blink(c.clock, true);
    run_ok(PAGEWARBLE, {"-s", std::to_string(c.rate), hex, "signal.wav"}, dir.path());
    const program_result run = simulate(dir, c.clock, {"--hex", hex}, "signal.wav");
    expect_started(run, "");
    EXPECT_TRUE(contains(run.out, "pages        1 written and checked, frame done")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Attiny85, Attiny85Rates,
                         testing::Values(rate_case{8000, 16000000}, rate_case{22050, 16000000},
                                         rate_case{44100, 16000000}, rate_case{8000, 8000000},
                                         rate_case{41667, 8000000}, rate_case{44100, 8000000}));

// ---- the internal RC clock as far off as its factory calibration allows (±10 %)

struct off_clock_case {
    const char* name;
    int built; // the clock the bootloader and the blink are built for
    int clock; // the chip's
    int rate;
    int status; // devicesim's and unwarble's
};

void PrintTo(const off_clock_case& c, std::ostream* os) {
    *os << c.name;
}

class Attiny85OffClock : public testing::TestWithParam<off_clock_case> {};

// The 8 MHz clock is the RC oscillator's and the 16 MHz one its PLL's, and the datasheet
// holds the oscillator's factory calibration to ±10 % only. At every rate a chip 10 %
// slow or fast keeps up with, a sealed blink starts in one play. Above it (an 8 MHz chip
// 10 % slow, at 44100) the board takes no frame, and devicesim and unwarble's model both
// say that the sender is too fast for its clock, and the highest rate it keeps up with.
TEST_P(Attiny85OffClock, ASealedBlinkStartsWhereTheClockKeepsUp) {
    const off_clock_case& c = GetParam();
    const scratch_dir dir;
    const std::string hex = blink(c.built, true);
    const std::string clock = std::to_string(c.clock);
    run_ok(PAGEWARBLE, {"-s", std::to_string(c.rate), hex, "signal.wav"}, dir.path());
    const program_result board = run_program(
        DEVICESIM, {"--bootloader", bootloader(c.built), "--clock", clock, "--hex", hex, "signal.wav"}, dir.path());
    const program_result heard =
        run_program(UNWARBLE, {"--device", "attiny85", "--clock", clock, "--hex", hex, "signal.wav"}, dir.path());
    EXPECT_EQ(board.status, c.status) << board.out << board.err;
    EXPECT_EQ(heard.status, c.status) << heard.out << heard.err;
    if (c.status == 0) {
        EXPECT_TRUE(contains(board.out, "application area equal")) << board.out;
        EXPECT_TRUE(contains(board.out, "verdict      ok")) << board.out;
        return;
    }
    const std::string advice = "send at a lower rate (pagewarble -s 22050): at 7.20 MHz the board keeps up with at "
                               "most 43113 samples per second\n";
    EXPECT_TRUE(contains(board.out, "cause        too fast for the board's clock\nadvice       " + advice))
        << board.out;
    EXPECT_TRUE(contains(board.out, "verdict      the application did not start: no frame received")) << board.out;
    EXPECT_TRUE(contains(heard.out, "cause      too fast for the board's clock\nadvice     " + advice)) << heard.out;
    EXPECT_TRUE(contains(heard.out, "verdict    the board refuses it: too fast for its clock: the sender's 44100 "
                                    "samples per second are more than the 43113 its bootloader keeps up with\n"))
        << heard.out;
}

INSTANTIATE_TEST_SUITE_P(
    Attiny85, Attiny85OffClock,
    testing::Values(off_clock_case{"rc_10_percent_slow_at_8000", 8000000, 7200000, 8000, 0},
                    off_clock_case{"rc_10_percent_slow_at_41667", 8000000, 7200000, 41667, 0},
                    off_clock_case{"rc_10_percent_slow_at_44100_too_fast", 8000000, 7200000, 44100, 1},
                    off_clock_case{"rc_10_percent_fast_at_44100", 8000000, 8800000, 44100, 0},
                    off_clock_case{"pll_10_percent_slow_at_44100", 16000000, 14400000, 44100, 0},
                    off_clock_case{"pll_10_percent_fast_at_8000", 16000000, 17600000, 8000, 0}),
    [](const testing::TestParamInfo<off_clock_case>& param) { return std::string(param.param.name); });

// ---- what takes more than one play

// An unsealed blink: the first play writes it and asks for the same sound again (exit 3);
// the second, on the board the first left, confirms and starts it.
TEST(Attiny85, AnUnsealedBlinkStartsAfterTheSecondPlay) {
    const scratch_dir dir;
    const std::string hex = blink(16000000, false);
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "signal.wav"}, dir.path());
    const program_result first = simulate(dir, 16000000, {"--dump", "after.hex"}, "signal.wav");
    EXPECT_EQ(first.status, 3) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "written, waiting for the same sound again")) << first.out;
    EXPECT_TRUE(contains(first.out, "application  not started")) << first.out;
    expect_started(simulate(dir, 16000000, {"--flash", "after.hex", "--hex", hex}, "signal.wav"), "second play");
}

// A frame whose pages differing from flash are more than the receiver's buffers can hold
// until the frame's end: the first play writes the first two pages and lets the rest go
// (the same sound again, exit 3, nothing started); the second finds them equal, holds
// the last two to the end and starts the sealed image.
TEST(Attiny85, AFrameLongerThanItsBuffersTakesAPlayMore) {
    const scratch_dir dir;
    dir.write("four.hex", four_pages_text());
    run_ok(WARBLESEAL, {"four.hex", "four.sealed.hex"}, dir.path());
    run_ok(PAGEWARBLE, {"-s", "41667", "four.sealed.hex", "signal.wav"}, dir.path());
    const program_result first = simulate(dir, 8000000, {"--dump", "after.hex"}, "signal.wav");
    EXPECT_EQ(first.status, 3) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "pages        2 written and checked\n")) << first.out;
    EXPECT_TRUE(contains(first.out, "application  not started")) << first.out;
    const program_result second =
        simulate(dir, 8000000, {"--flash", "after.hex", "--hex", dir.file("four.sealed.hex")}, "signal.wav");
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "pages        4 written and checked, frame done")) << second.out;
    EXPECT_TRUE(contains(second.out, "verdict      ok")) << second.out;
}

// The largest firmware: the whole application area (24 frame pages, every one differing
// from the erased flash: the 8 MHz blink and data after it), unsealed; with
// `last_page_changed`, other data in its last frame page.
std::string whole_area_text(bool last_page_changed = false) {
    const std::vector<std::uint8_t> bytes = read_file(blink(8000000, false));
    std::string text(bytes.begin(), bytes.end());
    text = text.substr(0, text.find(":00000001FF"));
    for (unsigned address = 0x80; address < TINY_APP_END - 16; address += 16) {
        std::vector<unsigned> data;
        for (unsigned j = 0; j < 16; ++j) {
            data.push_back((address * 7 + j * 13 + (address >> 4)) & 0xFF);
            if (last_page_changed && address >= TINY_APP_END - 128) {
                data.back() ^= 0x55;
            }
        }
        text += hex_record(address, data);
    }
    return text + ":00000001FF\n";
}

// The whole application area, sealed, at 8 MHz and 44100, one play per run (each run's
// --dump the next one's --flash): each play but the last writes two more pages and asks
// for the sound again without starting anything; the twelfth starts it, the flash equal
// to the image.
TEST(Attiny85, TheWholeApplicationAreaTakesAPlayForEveryTwoPages) {
    const scratch_dir dir;
    dir.write("whole.hex", whole_area_text());
    run_ok(WARBLESEAL, {"whole.hex", "sealed.hex"}, dir.path());
    run_ok(PAGEWARBLE, {"-s", "44100", "sealed.hex", "signal.wav"}, dir.path());
    int plays = 0;
    program_result run;
    do {
        std::vector<std::string> args = {"--hex", dir.file("sealed.hex"), "--dump", "after.hex"};
        if (plays > 0) {
            run_ok("cp", {"after.hex", "before.hex"}, dir.path());
            args.insert(args.end(), {"--flash", "before.hex"});
        }
        run = simulate(dir, 8000000, args, "signal.wav");
        ++plays;
        if (run.status == 3) {
            EXPECT_TRUE(contains(run.out, "pages        " + std::to_string(2 * plays) + " written and checked\n"))
                << "play " << plays << "\n" << run.out;
        }
    } while (run.status == 3 && plays < 20);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(plays, static_cast<int>(TINY_APP_END / 128 + 1) / 2); // 24 frame pages: 12 plays
    EXPECT_TRUE(contains(run.out, "application area equal")) << run.out;
}

// ---- the whole application area in one sitting: the sound on repeat

struct repeat_case {
    const char* name;
    bool sealed;
    double gap; // seconds of silence after each repetition
    int frames; // repetitions the bootloader takes in: the last one starts the application
    int missed; // the repetition lost while the bootloader writes, or 0
};

void PrintTo(const repeat_case& c, std::ostream* os) {
    *os << c.name;
}

class Attiny85Repeats : public testing::TestWithParam<repeat_case> {};

// The whole application area at 8 MHz and 44100, its sound repeated 16 times in one
// recording, as a player on repeat or the web page's play-N-times plays it: one
// devicesim run starts the application, the flash equal to the image, after these
// repetitions. Each repetition but the last writes the two differing pages it holds when
// the third arrives and lets the rest of its sound go, so the bootloader is listening
// again long before the next lead-in: it takes every repetition, 12 for 24 pages,
// sealed, with or without a gap. Unsealed, the 12th holds the last two pages to the
// frame's end and writes them, then computes the frame's CRC over the 3072 bytes and
// writes the record (about 0.2 s at 8 MHz in all), and the 13th, every page equal,
// confirms it. Back to back, the 13th's 32-sample lead-in plays while that runs: it is
// lost, and the 14th confirms. The 0.5 s gap (the web page's) ends well after the bootloader
// listens again.
TEST_P(Attiny85Repeats, TheWholeApplicationAreaStartsInOneRecording) {
    const repeat_case& c = GetParam();
    const scratch_dir dir;
    dir.write("whole.hex", whole_area_text());
    std::string hex = dir.file("whole.hex");
    if (c.sealed) {
        run_ok(WARBLESEAL, {"whole.hex", "sealed.hex"}, dir.path());
        hex = dir.file("sealed.hex");
    }
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "signal.wav"}, dir.path());
    std::vector<std::string> repeat = {"-D", "signal.wav", "repeated.wav"};
    if (c.gap > 0) {
        repeat.insert(repeat.end(), {"pad", "0", std::to_string(c.gap)});
    }
    repeat.insert(repeat.end(), {"repeat", "15"});
    run_ok("sox", repeat, dir.path());
    const program_result samples = run_program("sox", {"--i", "-s", "signal.wav"}, dir.path());
    ASSERT_EQ(samples.status, 0) << samples.err;
    const double period = std::stod(samples.out) / 44100 + c.gap; // seconds from one repetition to the next

    const program_result run = simulate(dir, 8000000, {"--hex", hex, "--json"}, "repeated.wav");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["verdict"], "ok") << run.out;
    EXPECT_TRUE(report["expected"]["equal"].get<bool>()) << run.out;
    EXPECT_TRUE(report["application"]["runs"].get<bool>()) << run.out;
    EXPECT_EQ(report["application"]["starts"].get<int>(), 1) << run.out;
    // The repetitions whose frame the bootloader began, counted from 1.
    std::vector<int> taken;
    for (const nlohmann::json& e : report["events"]) {
        if (e["event"] == "frame start") {
            taken.push_back(static_cast<int>(e["seconds"].get<double>() / period) + 1);
        }
    }
    std::vector<int> expected;
    for (int r = 1; static_cast<int>(expected.size()) < c.frames; ++r) {
        if (r != c.missed) {
            expected.push_back(r);
        }
    }
    EXPECT_EQ(taken, expected) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Attiny85, Attiny85Repeats,
                         testing::Values(repeat_case{"sealed_with_gaps", true, 0.5, 12, 0},
                                         repeat_case{"sealed_back_to_back", true, 0, 12, 0},
                                         repeat_case{"unsealed_with_gaps", false, 0.5, 13, 0},
                                         repeat_case{"unsealed_back_to_back", false, 0, 13, 13}));

// A board that runs the sealed whole area (taken from its sound with 0.5 s gaps) gets the
// same area with other data in its last page, sealed, from 2 s after a reset: its frame
// plays on past the end of the bootloader's 3 s wait for a signal, and holds the verified
// application back. The 23 pages before the last read equal and the last waits in its
// buffer to the frame's end, so that one play writes it and starts the new image.
TEST(Attiny85, AFramePlayingAtTheEndOfTheWaitHoldsTheVerifiedApplicationBack) {
    const scratch_dir dir;
    dir.write("whole.hex", whole_area_text());
    dir.write("changed.hex", whole_area_text(true));
    run_ok(WARBLESEAL, {"whole.hex", "sealed.hex"}, dir.path());
    run_ok(WARBLESEAL, {"changed.hex", "changed.sealed.hex"}, dir.path());
    run_ok(PAGEWARBLE, {"-s", "44100", "sealed.hex", "whole.wav"}, dir.path());
    run_ok(PAGEWARBLE, {"-s", "44100", "changed.sealed.hex", "changed.wav"}, dir.path());
    run_ok("sox", {"-D", "whole.wav", "repeated.wav", "pad", "0", "0.5", "repeat", "15"}, dir.path());
    run_ok("sox", {"-D", "changed.wav", "late.wav", "pad", "2", "0"}, dir.path());
    const program_result board =
        simulate(dir, 8000000, {"--hex", dir.file("sealed.hex"), "--dump", "board.hex"}, "repeated.wav");
    ASSERT_EQ(board.status, 0) << board.out << board.err;
    const program_result run =
        simulate(dir, 8000000, {"--flash", "board.hex", "--hex", dir.file("changed.sealed.hex")}, "late.wav");
    expect_started(run, "");
    EXPECT_TRUE(contains(run.out, "pages        24 written and checked, frame done")) << run.out;
}

// ---- the application's own comparator interrupt

// The comparator's vector is the bootloader's; an application that takes the interrupt
// gets it through the bootloader's entry. After the sealed example has started, a
// 1000 Hz square wave plays (no dither: a dithered silence makes the comparator, which
// has no hysteresis, chatter): the application's handler toggles PB3 on each of the
// comparator's 2000 toggles a second.
TEST(Attiny85, TheApplicationTakesTheComparatorsInterrupt) {
    const scratch_dir dir;
    const std::string hex = EXAMPLES + "/comparator_attiny85-16000000.sealed.hex";
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "frame.wav"}, dir.path());
    const std::vector<std::string> format = {"-r", "44100", "-c", "1", "-b", "8", "-e", "unsigned-integer"};
    std::vector<std::string> gap = {"-D", "-n"};
    gap.insert(gap.end(), format.begin(), format.end());
    std::vector<std::string> tone = gap;
    gap.insert(gap.end(), {"gap.wav", "trim", "0", "0.5"});
    tone.insert(tone.end(), {"tone.wav", "synth", "2", "square", "1000", "vol", "0.5"});
    run_ok("sox", gap, dir.path());
    run_ok("sox", tone, dir.path());
    run_ok("sox", {"frame.wav", "gap.wav", "tone.wav", "signal.wav"}, dir.path());
    const program_result run = simulate(dir, 16000000, {"--hex", hex, "--json"}, "signal.wav");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["verdict"], "ok") << run.out;
    ASSERT_EQ(report["pins"].size(), 1u) << run.out;
    EXPECT_EQ(report["pins"][0]["pin"], "PB3") << run.out;
    EXPECT_NEAR(report["pins"][0]["hz"].get<double>(), 1000.0, 0.5) << run.out;
}

// ---- resets and the EEPROM, as for the ATmega328P

// A reset after the blink has started: the bootloader waits its 3 s, starts the verified
// blink again and hands the cause on (GPIOR2).
TEST(Attiny85, AResetStartsTheVerifiedApplicationAgainWithItsCause) {
    const scratch_dir dir;
    const std::string hex = blink(16000000, true);
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "signal.wav"}, dir.path());
    for (const char* cause : {"external", "brown-out"}) {
        const program_result run =
            simulate(dir, 16000000, {"--hex", hex, "--reset-at", "1.0", "--reset-cause", cause}, "signal.wav");
        expect_started(run, cause);
        EXPECT_TRUE(contains(run.out, std::string(cause) + " reset at 1.000 s")) << run.out;
        EXPECT_TRUE(contains(run.out, std::string("(reset cause handed on: ") + cause + ")")) << run.out;
    }
}

// A board that runs the verified blink hears the blink's sound cut short inside its page
// (0.05 s of its 0.057 s): the frame fails without writing anything, and that failure
// ends the hold a frame puts on the verified application, which starts after the 3 s
// wait.
TEST(Attiny85, AFrameCutShortLetsTheVerifiedApplicationStart) {
    const scratch_dir dir;
    const std::string hex = blink(16000000, true);
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "signal.wav"}, dir.path());
    ASSERT_EQ(simulate(dir, 16000000, {"--dump", "board.hex"}, "signal.wav").status, 0);
    run_ok("sox", {"-D", "signal.wav", "cut.wav", "trim", "0", "0.05"}, dir.path());
    const program_result run = simulate(dir, 16000000, {"--flash", "board.hex", "--hex", hex, "--json"}, "cut.wav");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["failures"].size(), 1u) << run.out;
    EXPECT_TRUE(report["flash_operations"].empty()) << run.out;
    EXPECT_TRUE(report["application"]["runs"].get<bool>()) << run.out;
    EXPECT_EQ(report["verdict"], "ok") << run.out;
}

// The EEPROM is the ATtiny85's 512 bytes: kept through a transfer, and a file of the
// ATmega328P's 1024 refused before the run.
TEST(Attiny85, TheEepromIsTheChipsOwnSize) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", blink(16000000, true), "signal.wav"}, dir.path());
    std::string eeprom;
    for (unsigned i = 0; i < TINY_EEPROM_SIZE; ++i) {
        eeprom.push_back(static_cast<char>(i * 37 + 11));
    }
    dir.write("in.eep", eeprom);
    const program_result kept =
        simulate(dir, 16000000, {"--eeprom", "in.eep", "--dump-eeprom", "out.eep"}, "signal.wav");
    EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
    EXPECT_EQ(read_file(dir.file("out.eep")), read_file(dir.file("in.eep")));
    dir.write("long.eep", eeprom + eeprom);
    const program_result refused = simulate(dir, 16000000, {"--eeprom", "long.eep"}, "signal.wav");
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, "long.eep: holds more than 512 bytes")) << refused.err;
}

// ---- a page that does not write

// A 64-byte page of the blink's frame that stays erased when written (as on a chip whose
// SELFPRGEN fuse is not programmed): the bootloader reads it back, reports the failed
// write with the LED's 7 flashes and starts nothing.
TEST(Attiny85, APageThatDoesNotWriteStopsTheTransfer) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", blink(16000000, true), "signal.wav"}, dir.path());
    const program_result run = simulate(dir, 16000000, {"--json", "--fail-write", "0x0040"}, "signal.wav");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    ASSERT_EQ(report["failures"].size(), 1u) << run.out;
    EXPECT_EQ(report["failures"][0]["failure"], "page write failed") << run.out;
    EXPECT_EQ(report["failures"][0]["page"], 0) << run.out;
    EXPECT_EQ(report["led_pattern"], "failure, 7 flashes") << run.out;
    EXPECT_FALSE(report["application"]["started"].get<bool>()) << run.out;
}

// ---- frames the board refuses before it writes anything

struct refused_case {
    const char* name;
    std::string hex;     // the file sent
    const char* failure; // the report's failure line
};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.name;
}

class Attiny85Refuses : public testing::TestWithParam<refused_case> {};

TEST_P(Attiny85Refuses, NothingIsWritten) {
    const refused_case& c = GetParam();
    const scratch_dir dir;
    dir.write("frame.hex", c.hex);
    run_ok(PAGEWARBLE, {"-s", "44100", "frame.hex", "signal.wav"}, dir.path());
    const program_result run = simulate(dir, 16000000, {"--json"}, "signal.wav");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    ASSERT_FALSE(report["failures"].empty()) << run.out;
    EXPECT_EQ(report["failures"].back()["failure"], c.failure) << run.out;
    EXPECT_TRUE(report["flash_operations"].empty()) << run.out;
    EXPECT_FALSE(report["application"]["started"].get<bool>()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Attiny85, Attiny85Refuses,
    testing::Values(
        // The record's page, right after the application area.
        refused_case{"record_page", hex_record(TINY_APP_END, {1, 2, 3, 4}) + ":00000001FF\n",
                     "frame outside the application area"},
        // The bootloader's first page.
        refused_case{"bootloader", hex_record(TINY_BOOT_START, {1, 2, 3, 4}) + ":00000001FF\n",
                     "frame outside the application area"},
        // A frame from the application area into the bootloader's pages.
        refused_case{"into_the_bootloader", hex_record(0, {0x0E, 0xC0}) + hex_record(TINY_BOOT_START + 2, {9, 9}) +
                                                ":00000001FF\n",
                     "frame outside the application area"},
        // A first word that cannot run from the trampoline (the first of an LDS).
        refused_case{"first_word_two_words_long", hex_record(0, {0x00, 0x91, 0x60, 0x00}) + ":00000001FF\n",
                     "frame outside the application area"},
        // A first word that is a conditional branch (BREQ .+2), which would branch from
        // the trampoline to a word there.
        refused_case{"first_word_a_branch", hex_record(0, {0x11, 0xF0}) + ":00000001FF\n",
                     "frame outside the application area"},
        // A first word that runs, and a comparator vector (word 7) that cannot: an LDS.
        refused_case{"comparator_word_two_words_long",
                     hex_record(0, {0x0E, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0x00, 0x91, 0x60, 0x00}) +
                         ":00000001FF\n",
                     "frame outside the application area"}));

// ---- unwarble --device attiny85: the board's answer without the chip

struct answer_case {
    const char* name;
    int clock;
    int rate;
    std::string hex; // a file in the examples, or written into the test's folder
    std::string text; // the file's text when not an example
    int status;       // devicesim's and unwarble's exit status
};

void PrintTo(const answer_case& c, std::ostream* os) {
    *os << c.name;
}

class Attiny85Answers : public testing::TestWithParam<answer_case> {};

// On each recording unwarble's model of the board (the front end without a noise
// canceller, the comparator's interrupt reading Timer0, the pages held and written as
// the bootloader does) gives devicesim's exit status, and the same failure.
TEST_P(Attiny85Answers, UnwarbleAnswersAsTheSimulatedBoard) {
    const answer_case& c = GetParam();
    const scratch_dir dir;
    std::string hex = c.hex;
    if (!c.text.empty()) {
        hex = dir.write(c.hex, c.text);
    }
    if (c.name == std::string("four_pages")) {
        run_ok(WARBLESEAL, {hex, "sealed.hex"}, dir.path());
        hex = dir.file("sealed.hex");
    }
    run_ok(PAGEWARBLE, {"-s", std::to_string(c.rate), hex, "signal.wav"}, dir.path());
    const program_result board = simulate(dir, c.clock, {"--hex", hex}, "signal.wav");
    const program_result heard = run_program(
        UNWARBLE, {"--device", "attiny85", "--clock", std::to_string(c.clock), "--hex", hex, "signal.wav"}, dir.path());
    EXPECT_EQ(board.status, c.status) << board.out << board.err;
    EXPECT_EQ(heard.status, c.status) << heard.out << heard.err;
    if (c.status == 1) {
        // The advice names this board's limit, not the ATmega328P's.
        const std::string advice = "build the firmware without a bootloader: it must stay below 0x0c00\n";
        EXPECT_TRUE(contains(board.out, "frame outside the application area")) << board.out;
        EXPECT_TRUE(contains(board.out, "advice       " + advice)) << board.out;
        EXPECT_TRUE(contains(heard.out, "frame outside the application area")) << heard.out;
        EXPECT_TRUE(contains(heard.out, "advice     " + advice)) << heard.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attiny85, Attiny85Answers,
    testing::Values(answer_case{"sealed_16_mhz", 16000000, 44100, blink(16000000, true), "", 0},
                    answer_case{"sealed_8_mhz", 8000000, 8000, blink(8000000, true), "", 0},
                    answer_case{"unsealed", 16000000, 44100, blink(16000000, false), "", 3},
                    answer_case{"four_pages", 8000000, 41667, "four.hex", four_pages_text(), 3},
                    answer_case{"record_page", 16000000, 22050, "record.hex",
                                hex_record(TINY_APP_END, {1, 2, 3, 4}) + ":00000001FF\n", 1}));

// ---- power lost while pages are written

// The power fails in the middle of each page erase and write of a sealed blink's frame
// (the trampoline, the second 64-byte page made jumps to the bootloader, the first page,
// the second page's own bytes, the record): that run starts nothing unverified, and the
// board it leaves takes the same sound again and starts the blink.
TEST(Attiny85, PowerLostWhilePagesAreWrittenLeavesABoardThatTakesTheNextPlay) {
    const scratch_dir dir;
    const std::string hex = blink(16000000, true);
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "signal.wav"}, dir.path());
    const program_result clean = simulate(dir, 16000000, {"--json"}, "signal.wav");
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const nlohmann::json operations = nlohmann::json::parse(clean.out)["flash_operations"];
    // Trampoline, second page (jumps), first page, second page, record: erase and write each.
    const std::vector<unsigned> pages = {TINY_TRAMPOLINE_ADDRESS, 64, 0, 64, TINY_RECORD_ADDRESS};
    ASSERT_EQ(operations.size(), 2 * pages.size()) << clean.out;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const nlohmann::json& o = operations[i];
        EXPECT_EQ(o["address"].get<unsigned>(), pages[i / 2]) << i;
        EXPECT_EQ(o["operation"], i % 2 == 0 ? "erase" : "write") << i;
        // Half way through it (an operation takes 4.5 ms).
        char at[32];
        std::snprintf(at, sizeof at, "%.6f", o["seconds"].get<double>() + 2.25e-3);
        const std::string what = "power lost at " + std::string(at) + " s, " + o["operation"].get<std::string>() +
                                 " of 0x" + std::to_string(pages[i / 2]);
        const program_result lost = simulate(dir, 16000000, {"--reset-at", at, "--json", "--dump", "lost.hex"},
                                             "signal.wav");
        const nlohmann::json report = nlohmann::json::parse(lost.out);
        EXPECT_TRUE(report["flash_operations"][i]["interrupted"].get<bool>()) << what << "\n" << lost.out;
        EXPECT_FALSE(report["application"]["started"].get<bool>()) << what << "\n" << lost.out;
        EXPECT_EQ(report["stopped"], nullptr) << what << "\n" << lost.out;
        expect_started(simulate(dir, 16000000, {"--flash", "lost.hex", "--hex", hex}, "signal.wav"), what);
    }
}

// The power fails while a board that runs a verified blink takes another sealed
// application, in the middle of each of its page erases and writes (the record's erase
// first, then the trampoline, the two frame pages, the record): the half-written flash
// never starts, neither the old application nor the new, and the board takes the same
// sound again and starts the new one.
TEST(Attiny85, PowerLostWhileAVerifiedApplicationIsReplacedStartsNothingHalfWritten) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", blink(16000000, true), "blink.wav"}, dir.path());
    ASSERT_EQ(simulate(dir, 16000000, {"--dump", "board.hex"}, "blink.wav").status, 0);
    const std::string hex = EXAMPLES + "/comparator_attiny85-16000000.sealed.hex";
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "signal.wav"}, dir.path());
    const program_result clean = simulate(dir, 16000000, {"--flash", "board.hex", "--json"}, "signal.wav");
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const nlohmann::json operations = nlohmann::json::parse(clean.out)["flash_operations"];
    ASSERT_GT(operations.size(), 8u) << clean.out;
    EXPECT_EQ(operations[0]["address"].get<unsigned>(), TINY_RECORD_ADDRESS) << "the record is erased first";
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const nlohmann::json& o = operations[i];
        char at[32];
        std::snprintf(at, sizeof at, "%.6f", o["seconds"].get<double>() + 2.25e-3);
        const std::string what = "power lost at " + std::string(at) + " s, " + o["operation"].get<std::string>() +
                                 " of " + std::to_string(o["address"].get<unsigned>());
        const program_result lost =
            simulate(dir, 16000000, {"--flash", "board.hex", "--reset-at", at, "--json", "--dump", "lost.hex"},
                     "signal.wav");
        const nlohmann::json report = nlohmann::json::parse(lost.out);
        EXPECT_TRUE(report["flash_operations"][i]["interrupted"].get<bool>()) << what << "\n" << lost.out;
        EXPECT_FALSE(report["application"]["started"].get<bool>()) << what << "\n" << lost.out;
        EXPECT_EQ(report["application"]["starts"].get<int>(), 0) << what << "\n" << lost.out;
        EXPECT_EQ(report["stopped"], nullptr) << what << "\n" << lost.out;
        const program_result again = simulate(dir, 16000000, {"--flash", "lost.hex", "--hex", hex}, "signal.wav");
        EXPECT_EQ(again.status, 0) << what << "\n" << again.out << again.err;
        EXPECT_TRUE(contains(again.out, "application area equal")) << what << "\n" << again.out;
    }
}

} // namespace
