// The whole link, as a user builds it: pagewarble's signal, what sox, ffmpeg and a sound
// server make of it, into devicesim's simulated ATmega328P running the bootloader this
// build made; then the flash compared with the HEX image (--hex), the report and the
// exit status. Faults check that a transfer that did not finish never starts a program.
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
const std::string EXAMPLES = EXAMPLES_DIR;
const std::string BLINK_16 = EXAMPLES + "/blink-16000000.hex";
const std::string BLINK_8 = EXAMPLES + "/blink-8000000.hex";
const std::string BIG = EXAMPLES + "/big-16000000.hex";
const std::string RECORDINGS = RECORDINGS_DIR;

// The seconds of every JSON object in `json` whose text after "seconds" holds `marker`
// before the object ends, in order.
std::vector<double> seconds_of(const std::string& json, const std::string& marker) {
    std::vector<double> found;
    const std::regex object("\\{\"seconds\":([0-9.]+)([^{}]*)\\}");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), object); it != std::sregex_iterator(); ++it) {
        if (contains((*it)[2].str(), marker)) {
            found.push_back(std::stod((*it)[1].str()));
        }
    }
    return found;
}

// Addresses of the data records in an Intel HEX file that devicesim dumped.
std::vector<unsigned> dumped_addresses(const std::string& path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    std::vector<unsigned> addresses;
    const std::regex record(":10([0-9A-F]{4})00");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it) {
        addresses.push_back(static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 16)));
    }
    return addresses;
}

// Checks what every good transfer shows: exit 0, the application equal to the image,
// started and blinking.
void expect_flashed(const program_result& run, const std::string& what) {
    EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "application area equal")) << what << "\n" << run.out;
    EXPECT_TRUE(contains(run.out, "runs: the LED blinks at 1.00 Hz")) << what << "\n" << run.out;
    EXPECT_TRUE(contains(run.out, "verdict      ok")) << what << "\n" << run.out;
}

// ---- the example at every rate limit and the sender's default, at both clocks

struct rate_case {
    int rate;
    int clock;
};

void PrintTo(const rate_case& c, std::ostream* os) {
    *os << c.rate << " Hz at " << c.clock << " Hz";
}

class DevicesimRates : public testing::TestWithParam<rate_case> {};

TEST_P(DevicesimRates, TheBoardTakesTheExample) {
    const rate_case& c = GetParam();
    const scratch_dir dir;
    const std::string hex = c.clock == 16000000 ? BLINK_16 : BLINK_8;
    run_ok(PAGEWARBLE, {"-s", std::to_string(c.rate), hex, "signal.wav"}, dir.path());
    const program_result run =
        run_program(DEVICESIM, {"--clock", std::to_string(c.clock), "--hex", hex, "signal.wav"}, dir.path());
    expect_flashed(run, "");
    EXPECT_TRUE(contains(run.out, "pages        2 written and checked, frame done")) << run.out;
    EXPECT_TRUE(contains(run.out, "led          receiving from")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Devicesim, DevicesimRates,
                         testing::Values(rate_case{8000, 16000000}, rate_case{22050, 16000000},
                                         rate_case{41667, 16000000}, rate_case{44100, 16000000},
                                         rate_case{8000, 8000000}, rate_case{22050, 8000000}, rate_case{41667, 8000000},
                                         rate_case{44100, 8000000}));

// ---- the chains users have between the sender and the board

struct chain_case {
    const char* name;
    std::vector<std::string> program; // turns signal.wav into r.wav
};

void PrintTo(const chain_case& c, std::ostream* os) {
    *os << c.name;
}

class DevicesimChains : public testing::TestWithParam<chain_case> {};

TEST_P(DevicesimChains, TheBoardTakesTheExample) {
    const chain_case& c = GetParam();
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {BLINK_16, "signal.wav"}, dir.path());
    // White noise of RMS 0.1 for the noise case (fixed seed), made beside the signal.
    run_ok("sox", {"-R", "signal.wav", "-b", "16", "noise.wav", "synth", "whitenoise", "vol", "0.173"}, dir.path());
    const std::vector<std::string> args(c.program.begin() + 1, c.program.end());
    run_ok(c.program.front(), args, dir.path());
    expect_flashed(run_program(DEVICESIM, {"--hex", BLINK_16, "r.wav"}, dir.path()), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Devicesim, DevicesimChains,
    testing::Values(
        chain_case{"sox_48000", {"sox", "signal.wav", "-b", "16", "r.wav", "rate", "-h", "48000"}},
        chain_case{"sox_44100", {"sox", "signal.wav", "-b", "16", "r.wav", "rate", "-h", "44100"}},
        chain_case{"ffmpeg_48000",
                   {"ffmpeg", "-v", "error", "-i", "signal.wav", "-ar", "48000", "-c:a", "pcm_s16le", "r.wav"}},
        chain_case{"ffmpeg_44100",
                   {"ffmpeg", "-v", "error", "-i", "signal.wav", "-ar", "44100", "-c:a", "pcm_s16le", "r.wav"}},
        // A sound card's own output coupling, in front of the board's.
        chain_case{"ac_coupled_100_hz", {"sox", "signal.wav", "-b", "16", "r.wav", "highpass", "-1", "100"}},
        chain_case{"quieter_30_db", {"sox", "signal.wav", "-b", "16", "r.wav", "gain", "-30"}},
        // Noise 20 dB below the signal, both at 0.8 so that the sum does not clip.
        chain_case{"noise_20_db_snr",
                   {"sox", "-m", "-v", "0.8", "signal.wav", "-v", "0.8", "noise.wav", "-b", "16", "r.wav"}}),
    [](const testing::TestParamInfo<chain_case>& param) { return std::string(param.param.name); });

// ---- over an older application, and an application that is already there

TEST(Devicesim, LargeFirmwareReplacesAnOlderApplication) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", BIG, "signal.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"--flash", BLINK_16, "--hex", BIG, "signal.wav"}, dir.path());
    expect_flashed(run, "16 KiB over the example");
    EXPECT_TRUE(contains(run.out, "pages        130 written and checked, frame done")) << run.out;
}

TEST(Devicesim, AWholeApplicationStartsWhenNoSignalComes) {
    const scratch_dir dir;
    run_ok("sox", {"-n", "-r", "48000", "-b", "16", "silence.wav", "trim", "0", "1"}, dir.path());
    const program_result run =
        run_program(DEVICESIM, {"--json", "--flash", BLINK_16, "--dump", "flash.hex", "silence.wav"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<double> starts = seconds_of(run.out, "application start");
    ASSERT_EQ(starts.size(), 1U) << run.out;
    EXPECT_GE(starts[0], 2.9) << "the bootloader waits about 3 s for a signal";
    EXPECT_LE(starts[0], 3.5);
    EXPECT_TRUE(contains(run.out, "\"runs\":true")) << run.out;
    EXPECT_FALSE(dumped_addresses(dir.file("flash.hex")).empty());
}

// ---- faults: nothing half-written ever starts

// The big firmware's frame with one bit flipped in its third page, sent by bytewarble.
TEST(Devicesim, OneFlippedBitStopsTheTransferAtItsPage) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", BIG, "signal.wav"}, dir.path());
    run_ok(UNWARBLE, {"-o", "frame.bin", "signal.wav"}, dir.path());
    std::vector<std::uint8_t> frame = read_file(dir.file("frame.bin"));
    constexpr std::size_t HEADER = 5;
    constexpr std::size_t PAGE = 129;
    ASSERT_GT(frame.size(), HEADER + 3 * PAGE);
    frame[HEADER + 2 * PAGE + 40] ^= 0x10;
    dir.write("flipped.bin", std::string(frame.begin(), frame.end()));
    run_ok(BYTEWARBLE, {"-s", "44100", "flipped.bin", "flipped.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"--json", "--dump", "flash.hex", "flipped.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"pages_written\":2,")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"failures\":[{\"seconds\":")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"failure\":\"bad check byte\",\"page\":2}]")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"led_pattern\":\"failure, 2 flashes\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"application\":{\"started\":false")) << run.out;
    for (const unsigned address : dumped_addresses(dir.file("flash.hex"))) {
        EXPECT_TRUE(address < 0x100 || address >= 0x7000) << "written past page 1: " << std::hex << address;
    }
}

// A transfer cut off in the middle, the board then reset with no signal: the older
// application's mark went with the first page, so it does not start either.
TEST(Devicesim, ACutTransferThenAResetStaysInTheBootloader) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", BIG, "signal.wav"}, dir.path());
    run_ok("sox", {"signal.wav", "cut.wav", "trim", "0", "2"}, dir.path());
    const program_result run =
        run_program(DEVICESIM, {"--json", "--flash", BLINK_16, "--reset-at", "3", "cut.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"resets\":[3.000000]")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"failure\":\"signal lost\"")) << run.out;
    const std::vector<double> listening = seconds_of(run.out, "\"event\":\"listening\"");
    ASSERT_FALSE(listening.empty());
    EXPECT_GT(listening.back(), 3.0) << "the bootloader runs again after the reset";
    EXPECT_TRUE(contains(run.out, "\"led_pattern\":\"listening\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"application\":{\"started\":false")) << run.out;
}

// Power lost while a page is being written: the bootloader comes back, the application
// (old or new) does not start.
TEST(Devicesim, AResetDuringAPageWriteNeverStartsTheApplication) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", BIG, "signal.wav"}, dir.path());
    const program_result first = run_program(DEVICESIM, {"--json", "signal.wav"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.out;
    const std::vector<double> writes = seconds_of(first.out, "\"operation\":\"write\"");
    ASSERT_GT(writes.size(), 3U);
    const std::string reset_at = std::to_string(writes[3] + 0.002);
    const program_result run =
        run_program(DEVICESIM, {"--json", "--flash", BLINK_16, "--reset-at", reset_at, "signal.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"interrupted\":true")) << run.out;
    const std::vector<double> listening = seconds_of(run.out, "\"event\":\"listening\"");
    ASSERT_FALSE(listening.empty());
    EXPECT_GT(listening.back(), writes[3]) << "the bootloader runs again after the reset";
    EXPECT_TRUE(contains(run.out, "\"application\":{\"started\":false")) << run.out;
}

// A frame whose pages reach into the boot section is refused before anything is written.
TEST(Devicesim, AFrameReachingIntoTheBootSectionIsRefused) {
    const scratch_dir dir;
    dir.write("into_boot.hex", ":02770000FFCFB9\n"
                               ":04780000FFCFFFCFE8\n"
                               ":00000001FF\n");
    run_ok(PAGEWARBLE, {"-s", "44100", "into_boot.hex", "signal.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"--json", "--dump", "flash.hex", "signal.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"failure\":\"frame outside the application area\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"pages_written\":0,")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"flash_operations\":[]")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"led_pattern\":\"failure, 6 flashes\"")) << run.out;
    for (const unsigned address : dumped_addresses(dir.file("flash.hex"))) {
        EXPECT_GE(address, 0x7000U) << "something written below the boot section";
    }
}

// bytewarble's signal carries no frame header.
TEST(Devicesim, ASignalThatIsNoFrameIsRefused) {
    const scratch_dir dir;
    dir.write("data.bin", random_bytes(7, 600));
    run_ok(BYTEWARBLE, {"-s", "44100", "data.bin", "signal.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"--json", "signal.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"failure\":\"not a frame\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"flash_operations\":[]")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"led_pattern\":\"failure, 5 flashes\"")) << run.out;
}

// ---- trouble: exit status 2, a message, no report

struct trouble_case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const trouble_case& c, std::ostream* os) {
    *os << c.name;
}

class DevicesimTrouble : public testing::TestWithParam<trouble_case> {};

TEST_P(DevicesimTrouble, IsStatusTwo) {
    const trouble_case& c = GetParam();
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {BLINK_16, "signal.wav"}, dir.path());
    dir.write("text.wav", "not audio at all\n");
    dir.write("bad.hex", ":0100000000FE\n");
    dir.write("into_boot.hex", ":02780000FFCFB8\n:00000001FF\n");
    // An AVR program for another chip family (avr6), and one not in a boot section.
    dir.write("other.c", "int main(void) { for (;;) { } }\n");
    run_ok(AVR_GCC, {"-mmcu=atmega2560", "-Os", "other.c", "-o", "avr6.elf"}, dir.path());
    run_ok(AVR_GCC, {"-mmcu=atmega328p", "-Os", "other.c", "-o", "at_zero.elf"}, dir.path());
    const program_result run = run_program(DEVICESIM, c.args, dir.path());
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Devicesim, DevicesimTrouble,
    testing::Values(
        trouble_case{"missing_recording", {"missing.wav"}, "missing.wav: cannot read as audio"},
        trouble_case{"not_audio", {"text.wav"}, "text.wav: cannot read as audio"},
        trouble_case{"no_recording", {}, "RECORDING is required"},
        trouble_case{"unknown_option", {"--speed", "2", "signal.wav"}, "--speed"},
        trouble_case{"clock_out_of_range", {"--clock", "0", "signal.wav"}, "--clock"},
        trouble_case{"clock_without_bootloader", {"--clock", "12000000", "signal.wav"}, "name one for 12000000 Hz"},
        trouble_case{"negative_reset", {"--reset-at", "-1", "signal.wav"}, "--reset-at"},
        trouble_case{"bad_hex", {"--hex", "bad.hex", "signal.wav"}, "line ':0100000000FE' not ok"},
        trouble_case{"bad_flash", {"--flash", "bad.hex", "signal.wav"}, "line ':0100000000FE' not ok"},
        trouble_case{"flash_into_boot_section",
                     {"--flash", "into_boot.hex", "signal.wav"},
                     "into_boot.hex: reaches into the boot section"},
        trouble_case{"bootloader_missing", {"--bootloader", "none.elf", "signal.wav"}, "none.elf"},
        trouble_case{"bootloader_not_elf", {"--bootloader", "text.wav", "signal.wav"}, "text.wav: not an ELF file"},
        trouble_case{
            "bootloader_for_the_host", {"--bootloader", DEVICESIM_PATH, "signal.wav"}, "not a program for the AVR"},
        trouble_case{
            "bootloader_for_another_chip", {"--bootloader", "avr6.elf", "signal.wav"}, "not built for the ATmega328P"},
        trouble_case{"bootloader_not_in_boot_section",
                     {"--bootloader", "at_zero.elf", "signal.wav"},
                     "not at a boot section start"}),
    [](const testing::TestParamInfo<trouble_case>& param) { return std::string(param.param.name); });

// ---- agreement with unwarble on the recordings its own tests read

// Recordings on which the board and unwarble are expected to disagree, with the reason.
struct known_disagreement {
    const char* name;
    const char* reason;
};
const known_disagreement DISAGREEMENTS[] = {
    {"stereo_second_channel", "the board's input is the first channel (the cable's tip); unwarble picks the loudest"},
    {"gain_minus_40_db", "10 mV peaks against the comparator's input offset (5 mV): high and low runs differ by "
                         "about T, which the board's receiver refuses; unwarble --hex has no offset"},
    {"dc_offset", "the DC step at the signal's start (60 % of its amplitude) passes the coupling capacitor: the "
                  "first payload run lies within T/16 of 2.5 T, which the board's receiver refuses"},
};

TEST(Devicesim, AgreesWithUnwarbleOnWhetherTheFrameArrivesWhole) {
    const std::string firmware = RECORDINGS + "/firmware.hex";
    int compared = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(RECORDINGS)) {
        if (!entry.is_directory()) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        for (const fs::directory_entry& file : fs::directory_iterator(entry.path())) {
            const std::string stem = file.path().stem().string();
            if (stem != "r" && stem != "cut" && stem != "silence" && stem != "noise") {
                continue;
            }
            if (name.rfind("noise_20", 0) == 0 && stem == "noise") {
                continue; // the noise that was mixed in, not a recording of the case
            }
            const std::string path = file.path().string();
            const program_result heard = run_program(UNWARBLE, {"--hex", firmware, path}, RECORDINGS);
            const program_result board = run_program(DEVICESIM, {"--hex", firmware, path}, RECORDINGS);
            ASSERT_NE(heard.status, 2) << name << ": " << heard.err;
            ASSERT_NE(board.status, 2) << name << ": " << board.err;
            bool known = false;
            for (const known_disagreement& d : DISAGREEMENTS) {
                known = known || name == d.name;
            }
            if (known) {
                EXPECT_NE(heard.status, board.status) << name << " agrees now: drop it from the list";
            } else {
                EXPECT_EQ(heard.status, board.status)
                    << name << ": unwarble " << heard.status << ", board " << board.status << "\n"
                    << board.out;
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 20);
}

} // namespace
