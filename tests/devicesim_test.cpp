// The whole link, as a user builds it: pagewarble's signal, what sox, ffmpeg and a sound
// server make of it, into devicesim's simulated ATmega328P running the bootloader this
// build made; then the flash compared with the HEX image (--hex), the report and the
// exit status. Faults check that a transfer that did not finish never starts a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
const std::string WATCHDOG = EXAMPLES + "/watchdog-16000000.hex";
const std::string RECORDINGS = RECORDINGS_DIR;
const std::string BOOTLOADERS = BOOTLOADER_DIR;

// The seconds of every JSON object in `json` whose text after "seconds" holds `marker`
// before the object ends, in order.
std::vector<double> seconds_of(const std::string& json, const std::string& marker) {
    std::vector<double> found;
    const std::regex object("\\{\"seconds\":([0-9.eE+-]+)([^{}]*)\\}");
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

// `hex` sealed by warbleseal into `dir`, as our senders send it: the sealed file's path.
std::string sealed(const scratch_dir& dir, const std::string& hex) {
    const std::string name = "sealed-" + fs::path(hex).filename().string();
    run_ok(WARBLESEAL, {hex, name}, dir.path());
    return dir.file(name);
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
    const std::string hex = sealed(dir, c.clock == 16000000 ? BLINK_16 : BLINK_8);
    run_ok(PAGEWARBLE, {"-s", std::to_string(c.rate), hex, "signal.wav"}, dir.path());
    const program_result run =
        run_program(DEVICESIM, {"--clock", std::to_string(c.clock), "--hex", hex, "signal.wav"}, dir.path());
    expect_flashed(run, "");
    EXPECT_TRUE(contains(run.out, "pages        2 written and checked, frame done")) << run.out;
    EXPECT_TRUE(contains(run.out, "led          receiving from")) << run.out;
}

// 41667 at 8 MHz and 43000 at 16 MHz also have edges that come just after Timer1 wraps,
// while its overflow interrupt still waits behind the capture interrupt: that wrap
// belongs to the run that the edge ends, not to the next.
INSTANTIATE_TEST_SUITE_P(Devicesim, DevicesimRates,
                         testing::Values(rate_case{8000, 16000000}, rate_case{22050, 16000000},
                                         rate_case{41667, 16000000}, rate_case{43000, 16000000},
                                         rate_case{44100, 16000000}, rate_case{8000, 8000000},
                                         rate_case{22050, 8000000}, rate_case{41667, 8000000},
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
    const std::string hex = sealed(dir, BLINK_16);
    run_ok(PAGEWARBLE, {hex, "signal.wav"}, dir.path());
    // White noise of RMS 0.1 for the noise case (fixed seed), made beside the signal.
    run_ok("sox", {"-R", "signal.wav", "-b", "16", "noise.wav", "synth", "whitenoise", "vol", "0.173"}, dir.path());
    const std::vector<std::string> args(c.program.begin() + 1, c.program.end());
    run_ok(c.program.front(), args, dir.path());
    expect_flashed(run_program(DEVICESIM, {"--hex", hex, "r.wav"}, dir.path()), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Devicesim, DevicesimChains,
    testing::Values(
        chain_case{"sox_48000", {"sox", "-R", "signal.wav", "-b", "16", "r.wav", "rate", "-h", "48000"}},
        chain_case{"sox_44100", {"sox", "-R", "signal.wav", "-b", "16", "r.wav", "rate", "-h", "44100"}},
        chain_case{"ffmpeg_48000",
                   {"ffmpeg", "-v", "error", "-i", "signal.wav", "-ar", "48000", "-c:a", "pcm_s16le", "r.wav"}},
        chain_case{"ffmpeg_44100",
                   {"ffmpeg", "-v", "error", "-i", "signal.wav", "-ar", "44100", "-c:a", "pcm_s16le", "r.wav"}},
        // A sound card's own output coupling, in front of the board's.
        chain_case{"ac_coupled_100_hz", {"sox", "-R", "signal.wav", "-b", "16", "r.wav", "highpass", "-1", "100"}},
        chain_case{"quieter_30_db", {"sox", "-R", "signal.wav", "-b", "16", "r.wav", "gain", "-30"}},
        // Noise 20 dB below the signal, both at 0.8 so that the sum does not clip.
        chain_case{"noise_20_db_snr",
                   {"sox", "-R", "-m", "-v", "0.8", "signal.wav", "-v", "0.8", "noise.wav", "-b", "16", "r.wav"}}),
    [](const testing::TestParamInfo<chain_case>& param) { return std::string(param.param.name); });

// ---- over an older application, and an application that is already there

TEST(Devicesim, LargeFirmwareReplacesAnOlderApplication) {
    const scratch_dir dir;
    const std::string hex = sealed(dir, BIG);
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "signal.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"--flash", BLINK_16, "--hex", hex, "signal.wav"}, dir.path());
    expect_flashed(run, "16 KiB over the example");
    EXPECT_TRUE(contains(run.out, "pages        130 written and checked, frame done")) << run.out;
}

TEST(Devicesim, AWholeApplicationStartsWhenNoSignalComes) {
    const scratch_dir dir;
    run_ok("sox", {"-n", "-r", "48000", "-b", "16", "silence.wav", "trim", "0", "1"}, dir.path());
    const program_result run = run_program(
        DEVICESIM, {"--json", "--flash", BLINK_16, "--whole", "--dump", "flash.hex", "silence.wav"},
        dir.path());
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
    const program_result run = run_program(
        DEVICESIM, {"--json", "--flash", BLINK_16, "--whole", "--reset-at", "3", "cut.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"resets\":[{\"seconds\":3.0,\"cause\":\"power-on\"")) << run.out;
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
    run_ok(PAGEWARBLE, {"-s", "44100", sealed(dir, BIG), "signal.wav"}, dir.path());
    const program_result first = run_program(DEVICESIM, {"--json", "signal.wav"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.out;
    const std::vector<double> writes = seconds_of(first.out, "\"operation\":\"write\"");
    ASSERT_GT(writes.size(), 3U);
    const std::string reset_at = std::to_string(writes[3] + 0.002);
    const program_result run = run_program(
        DEVICESIM, {"--json", "--flash", BLINK_16, "--whole", "--reset-at", reset_at, "signal.wav"},
        dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"interrupted\":true")) << run.out;
    const std::vector<double> listening = seconds_of(run.out, "\"event\":\"listening\"");
    ASSERT_FALSE(listening.empty());
    EXPECT_GT(listening.back(), writes[3]) << "the bootloader runs again after the reset";
    EXPECT_TRUE(contains(run.out, "\"application\":{\"started\":false")) << run.out;
}

// ---- the verified start: a sealed frame by its CRC, an unsealed one by the same sound again

// Damage that each page's check byte cannot see, made in the frame as unwarble reads it
// and sent by bytewarble: two bits flipped in the same bit column of one page, or the
// header's start moved by a page (address bit 7). Sealed, the board refuses the frame
// (seal wrong); unsealed, it writes it and waits for the same sound again. Nothing starts.
struct damage_case {
    const char* name;
    bool seal;
    bool header; // the header moved, else two bits of page 0
    int status;
    const char* led;
};

void PrintTo(const damage_case& c, std::ostream* os) {
    *os << c.name;
}

class DevicesimDamage : public testing::TestWithParam<damage_case> {};

TEST_P(DevicesimDamage, NeverStarts) {
    const damage_case& c = GetParam();
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", c.seal ? sealed(dir, BLINK_16) : BLINK_16, "signal.wav"}, dir.path());
    run_ok(UNWARBLE, {"-o", "frame.bin", "signal.wav"}, dir.path());
    std::vector<std::uint8_t> frame = read_file(dir.file("frame.bin"));
    ASSERT_GT(frame.size(), 5U + 129U);
    if (c.header) {
        frame[2] ^= 0x80;
    } else {
        frame[5 + 10] ^= 0x04;
        frame[5 + 20] ^= 0x04;
    }
    dir.write("damaged.bin", std::string(frame.begin(), frame.end()));
    run_ok(BYTEWARBLE, {"-s", "44100", "damaged.bin", "damaged.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"--json", "damaged.wav"}, dir.path());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"application\":{\"started\":false")) << run.out;
    EXPECT_TRUE(contains(run.out, std::string("\"led_pattern\":\"") + c.led + "\"")) << run.out;
    const program_result model = run_program(UNWARBLE, {"--device", "atmega328p", "damaged.wav"}, dir.path());
    EXPECT_EQ(model.status, c.status) << model.out << model.err;
}

INSTANTIATE_TEST_SUITE_P(Devicesim, DevicesimDamage,
                         testing::Values(damage_case{"sealed_column", true, false, 1, "failure, 8 flashes"},
                                         damage_case{"sealed_header", true, true, 1, "failure, 8 flashes"},
                                         damage_case{"unsealed_column", false, false, 3, "play it again"},
                                         damage_case{"unsealed_header", false, true, 3, "play it again"}),
                         [](const testing::TestParamInfo<damage_case>& param) { return std::string(param.param.name); });

// An unsealed frame: one play writes it and asks for the same sound again; a recording
// with the frame twice starts it on the second; a second play cut short starts nothing.
struct replay_case {
    const char* name;
    const char* recording;
    int status;
};

TEST(Devicesim, AnUnsealedFrameStartsOnTheSameSoundAgain) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", BLINK_16, "frame.wav"}, dir.path());
    // A gap long enough for the LED to show its answer in full.
    run_ok("sox", {"-D", "-n", "-r", "44100", "-b", "8", "gap.wav", "trim", "0", "2.5"}, dir.path());
    run_ok("sox", {"frame.wav", "half.wav", "trim", "0", "0.05"}, dir.path());
    run_ok("sox", {"frame.wav", "gap.wav", "frame.wav", "twice.wav"}, dir.path());
    run_ok("sox", {"frame.wav", "gap.wav", "half.wav", "cut.wav"}, dir.path());
    for (const replay_case& c : {replay_case{"once", "frame.wav", 3}, replay_case{"twice", "twice.wav", 0},
                                 replay_case{"second cut short", "cut.wav", 1}}) {
        SCOPED_TRACE(c.name);
        const program_result run = run_program(DEVICESIM, {"--hex", BLINK_16, c.recording}, dir.path());
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "play it again from")) << run.out;
        const program_result model =
            run_program(UNWARBLE, {"--device", "atmega328p", "--hex", BLINK_16, c.recording}, dir.path());
        EXPECT_EQ(model.status, c.status) << model.out << model.err;
    }
    const program_result once = run_program(DEVICESIM, {"frame.wav"}, dir.path());
    EXPECT_TRUE(contains(once.out, "verdict      the application did not start: written, waiting for the same sound"))
        << once.out;
    // Written once, then power lost and back: the frame is still not verified.
    const program_result reset = run_program(DEVICESIM, {"--json", "--reset-at", "1", "frame.wav"}, dir.path());
    EXPECT_EQ(reset.status, 3) << reset.out << reset.err;
    EXPECT_TRUE(contains(reset.out, "\"application\":{\"started\":false")) << reset.out;
    // The frame written once, then its record half written (kind and complement 0, the
    // frame's start and page count right), as a power loss during its write can leave
    // it: it reads as no record, so the same sound once more does not start the frame.
    ASSERT_EQ(run_program(DEVICESIM, {"--dump", "once.hex", "frame.wav"}, dir.path()).status, 3);
    const std::vector<std::uint8_t> dumped = read_file(dir.file("once.hex"));
    std::string flash(dumped.begin(), dumped.end());
    const std::size_t record = flash.find(":106F8000A55A000000");
    ASSERT_NE(record, std::string::npos) << flash;
    flash.replace(record, 43, ":106F8000000000000002FFFFFFFFFFFFFFFFFFFF09");
    dir.write("half.hex", flash);
    const program_result half = run_program(DEVICESIM, {"--flash", "half.hex", "frame.wav"}, dir.path());
    EXPECT_EQ(half.status, 3) << half.out << half.err;
}

// Frames back to back, with no silence between them: the next header arrives while the
// board still writes the last page, and each frame is decided on its own. A sealed frame
// played twice starts on the first play. On the 8 MHz board, an unsealed frame written
// with two bits flipped in one column of its second page, then a one-page frame equal to
// flash followed at once by the whole frame: the one-page frame is not the frame written
// before, and the whole one rewrites the damaged page, so both ask for the same sound
// again and nothing starts.
TEST(Devicesim, FramesBackToBackAreEachDecidedOnTheirOwn) {
    const scratch_dir dir;
    for (const std::string& clock : {std::string("16000000"), std::string("8000000")}) {
        SCOPED_TRACE(clock);
        const std::string hex = sealed(dir, clock == "16000000" ? BLINK_16 : BLINK_8);
        run_ok(PAGEWARBLE, {"-s", "44100", hex, "sealed.wav"}, dir.path());
        run_ok("sox", {"sealed.wav", "sealed.wav", "twice.wav"}, dir.path());
        const program_result run =
            run_program(DEVICESIM, {"--json", "--clock", clock, "--hex", hex, "twice.wav"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "\"failures\":[]")) << run.out;
    }
    run_ok(PAGEWARBLE, {"-s", "44100", BLINK_8, "signal.wav"}, dir.path());
    run_ok(UNWARBLE, {"-o", "frame.bin", "signal.wav"}, dir.path());
    std::vector<std::uint8_t> frame = read_file(dir.file("frame.bin"));
    ASSERT_EQ(frame.size(), 5U + 2 * 129U);
    std::vector<std::uint8_t> damaged = frame;
    damaged[5 + 129 + 10] ^= 0x04;
    damaged[5 + 129 + 20] ^= 0x04;
    dir.write("damaged.bin", std::string(damaged.begin(), damaged.end()));
    std::vector<std::uint8_t> one(frame.begin(), frame.begin() + 5 + 129);
    one[4] = 1;
    dir.write("one.bin", std::string(one.begin(), one.end()));
    run_ok(BYTEWARBLE, {"-s", "44100", "damaged.bin", "damaged.wav"}, dir.path());
    run_ok(BYTEWARBLE, {"-s", "44100", "one.bin", "one.wav"}, dir.path());
    run_ok("sox", {"one.wav", "signal.wav", "combo.wav"}, dir.path());
    const program_result first =
        run_program(DEVICESIM, {"--clock", "8000000", "--dump", "flash.hex", "damaged.wav"}, dir.path());
    ASSERT_EQ(first.status, 3) << first.out << first.err;
    const program_result run = run_program(
        DEVICESIM, {"--json", "--clock", "8000000", "--flash", "flash.hex", "--hex", BLINK_8, "combo.wav"}, dir.path());
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"application\":{\"started\":false")) << run.out;
    EXPECT_EQ(seconds_of(run.out, "\"event\":\"written, waiting for the same sound again\"").size(), 2U) << run.out;
}

// Power lost during the write of the record that marks a sealed frame verified: the
// record is not whole, so the next power-on starts nothing.
TEST(Devicesim, PowerLostWhileTheRecordIsWrittenStartsNothing) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", sealed(dir, BLINK_16), "signal.wav"}, dir.path());
    const program_result first = run_program(DEVICESIM, {"--json", "signal.wav"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.out;
    const std::vector<double> record = seconds_of(first.out, "\"address\":28544");
    ASSERT_FALSE(record.empty()) << first.out;
    const program_result run = run_program(
        DEVICESIM, {"--json", "--reset-at", std::to_string(record.back() + 0.002), "signal.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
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

// ---- the watchdog, resets and their causes

// An application that turns the watchdog on and hangs, already whole in flash: after
// 3.5 s of silence (the application started, the watchdog reset the chip) the example
// arrives and replaces it. The bootloader turns the watchdog off before anything else,
// else WDRF would keep it on at 16 ms and reset the bootloader for ever.
TEST(Devicesim, AnApplicationThatTheWatchdogResetsIsReplacedByAudio) {
    const scratch_dir dir;
    const std::string hex = sealed(dir, BLINK_16);
    run_ok(PAGEWARBLE, {"-s", "44100", hex, "frame.wav"}, dir.path());
    run_ok("sox", {"-D", "-n", "-r", "44100", "-b", "8", "silence.wav", "trim", "0", "3.5"}, dir.path());
    run_ok("sox", {"silence.wav", "frame.wav", "signal.wav"}, dir.path());
    const program_result run =
        run_program(DEVICESIM, {"--json", "--flash", WATCHDOG, "--whole", "--hex", hex, "signal.wav"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"cause\":\"watchdog\",\"while_application\":true}]")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"pages_written\":2,")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"reset_cause\":\"watchdog\"")) << "the cause handed on\n" << run.out;
    EXPECT_TRUE(contains(run.out, "\"runs\":true")) << run.out;
    EXPECT_EQ(seconds_of(run.out, "\"event\":\"listening\"").size(), 2U) << "one start per reset\n" << run.out;
}

// The same application alone: it starts, the watchdog resets it, the bootloader starts it
// again 3 s later. It is not an application that runs.
TEST(Devicesim, AnApplicationThatKeepsResettingIsNotOneThatRuns) {
    const scratch_dir dir;
    run_ok("sox", {"-D", "-n", "-r", "44100", "-b", "8", "silence.wav", "trim", "0", "3.5"}, dir.path());
    const program_result run =
        run_program(DEVICESIM, {"--flash", WATCHDOG, "--whole", "silence.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "; watchdog reset at 3.")) << run.out;
    EXPECT_TRUE(contains(run.out, "reset cause handed on: watchdog")) << run.out;
    EXPECT_TRUE(contains(run.out, "verdict      the application does not keep running: the watchdog reset it 2 times"))
        << run.out;
}

// A reset of each cause from outside the chip, one second in: the bootloader starts
// again, hands the cause on, and starts the whole application 3 s later.
struct reset_case {
    const char* cause;
    const char* handed_on; // the reset flags the application finds in GPIOR2 (the bootloader
                           // cleared those of the power-on)
};

void PrintTo(const reset_case& c, std::ostream* os) {
    *os << c.cause;
}

class DevicesimResets : public testing::TestWithParam<reset_case> {};

TEST_P(DevicesimResets, AreReportedAndHandedOn) {
    const reset_case& c = GetParam();
    const scratch_dir dir;
    run_ok("sox", {"-D", "-n", "-r", "44100", "-b", "8", "silence.wav", "trim", "0", "1"}, dir.path());
    const program_result run = run_program(DEVICESIM,
                                           {"--json", "--flash", BLINK_16, "--whole", "--reset-at", "1",
                                            "--reset-cause", c.cause, "silence.wav"},
                                           dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, std::string("\"resets\":[{\"seconds\":1.0,\"cause\":\"") + c.cause + "\""))
        << run.out;
    EXPECT_TRUE(contains(run.out, std::string("\"reset_cause\":\"") + c.handed_on + "\"")) << run.out;
    const std::vector<double> starts = seconds_of(run.out, "application start");
    ASSERT_EQ(starts.size(), 1U) << run.out;
    EXPECT_GE(starts[0], 3.9) << "3 s after the reset";
}

INSTANTIATE_TEST_SUITE_P(Devicesim, DevicesimResets,
                         testing::Values(reset_case{"power-on", "power-on"}, reset_case{"external", "external"},
                                         reset_case{"brown-out", "brown-out"}),
                         [](const testing::TestParamInfo<reset_case>& param) {
                             std::string name = param.param.cause;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---- a noisy idle line

// A board on an output that hisses: white noise makes the receiver find lead-ins and
// sync marks now and then, which fail before any header. The whole application still
// starts 3 s after the reset by the bootloader's clock (732 Timer1 overflows at 16 MHz:
// 2.998 s); an overflow lost while a capture interrupt runs would make it later.
TEST(Devicesim, AWholeApplicationStartsOnAHissingLine) {
    const scratch_dir dir;
    run_ok("sox", {"-R", "-n", "-r", "44100", "-b", "8", "hiss.wav", "synth", "10", "whitenoise", "vol", "0.1"},
           dir.path());
    const program_result run =
        run_program(DEVICESIM, {"--json", "--flash", BLINK_16, "--whole", "hiss.wav"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(seconds_of(run.out, "\"failure\":").empty()) << "the noise looked like signals\n" << run.out;
    const std::vector<double> starts = seconds_of(run.out, "application start");
    ASSERT_EQ(starts.size(), 1U) << run.out;
    EXPECT_NEAR(starts[0], 2.9984, 0.001);
    EXPECT_TRUE(contains(run.out, "\"runs\":true")) << run.out;
}

// A frame that arrives as the 3 s wait runs out (at 2.998 s on the 16 MHz board), over a
// whole application: once its sync mark is in, the bootloader does not start the old
// application before the header can arrive. Either the new firmware is taken, or the old
// one started before the sync mark was complete. The frame's start moves in 1 ms steps
// across the end of the wait; the silence before it is exact (no dither), so that nothing
// but the frame reaches the receiver.
TEST(Devicesim, AFrameArrivingAsTheWaitEndsIsNotCutOffBetweenSyncAndHeader) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", sealed(dir, BLINK_16), "frame.wav"}, dir.path());
    constexpr double LEAD_IN_AND_SYNC = 50.0 / 44100; // 32 + 18 samples
    int taken = 0;
    for (int ms = 2990; ms <= 3000; ++ms) {
        const std::string offset = std::to_string(ms / 1000.0);
        SCOPED_TRACE("the frame at " + offset + " s");
        run_ok("sox", {"-D", "-n", "-r", "44100", "-b", "8", "silence.wav", "trim", "0", offset}, dir.path());
        run_ok("sox", {"silence.wav", "frame.wav", "signal.wav"}, dir.path());
        const program_result run =
            run_program(DEVICESIM, {"--json", "--flash", BIG, "--whole", "signal.wav"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        if (contains(run.out, "\"frames_done\":1,")) {
            ++taken;
            continue;
        }
        const std::vector<double> starts = seconds_of(run.out, "application start");
        ASSERT_EQ(starts.size(), 1U) << run.out;
        EXPECT_LT(starts[0], ms / 1000.0 + LEAD_IN_AND_SYNC) << run.out;
    }
    EXPECT_GT(taken, 0);
}

// ---- a page that does not write, and the board's state from one run to the next

// Every write of the example's second page fails (the page stays erased): the read-back
// finds it, the transfer fails there, and nothing is started or marked whole.
// devicesim reads a recording in blocks of 16384 frames and runs the chip to the last
// sample of each before it queues the next block's comparator changes. In this recording
// (44100 Hz through a steep converter to 48000 Hz, -6 dB, 8 MHz, -5 mV) the bootloader's
// SLEEP ends on exactly that cycle at the first block's end; the chip must still wake at
// the next block's first edge, not thousands of cycles later at its own next timer.
TEST(Devicesim, ASleepEndingOnABlocksLastCycleWakesAtTheNextEdge) {
    const std::string data = TEST_DATA_DIR;
    scratch_dir dir;
    const program_result run = run_program(DEVICESIM, {"--clock", "8000000", "--offset", "-5", "--hex",
                                                       data + "/sleep-on-block-end.hex",
                                                       data + "/sleep-on-block-end.flac"},
                                           dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "32 written and checked, frame done")) << run.out;
    EXPECT_TRUE(contains(run.out, "application area equal")) << run.out;
}

TEST(Devicesim, APageThatDoesNotWriteStopsTheTransfer) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", sealed(dir, BLINK_16), "signal.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"--json", "--fail-write", "0x0080", "signal.wav"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "\"failures\":[{\"seconds\":")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"failure\":\"page write failed\",\"page\":1}]")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"operation\":\"write\",\"address\":128,\"interrupted\":false,\"failed\":true"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "\"led_pattern\":\"failure, 7 flashes\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"application\":{\"started\":false")) << run.out;
}

// A board's flash, with the bootloader's record, carried from one run to the next: a
// transfer cut off by a power loss leaves a half-written application that the next
// power-on does not start; a verified one starts.
TEST(Devicesim, FlashCarriesFromOneRunToTheNext) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", sealed(dir, BIG), "big.wav"}, dir.path());
    run_ok(PAGEWARBLE, {"-s", "44100", sealed(dir, BLINK_16), "blink.wav"}, dir.path());
    run_ok("sox", {"-D", "-n", "-r", "44100", "-b", "8", "silence.wav", "trim", "0", "1"}, dir.path());
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole" : "cut off");
        const program_result first = run_program(
            DEVICESIM,
            whole ? std::vector<std::string>{"--dump", "flash.hex", "blink.wav"}
                  : std::vector<std::string>{"--reset-at", "2", "--dump", "flash.hex", "big.wav"},
            dir.path());
        ASSERT_EQ(first.status, whole ? 0 : 1) << first.out << first.err;
        const program_result second =
            run_program(DEVICESIM, {"--json", "--flash", "flash.hex", "silence.wav"}, dir.path());
        EXPECT_EQ(second.status, whole ? 0 : 1) << second.out << second.err;
        EXPECT_EQ(contains(second.out, "\"application\":{\"started\":true"), whole) << second.out;
    }
}

// Without --hex nothing says the flash holds what was meant: the verdict says so, and
// the exit status is still that of a started application.
TEST(Devicesim, WithoutAnImageTheVerdictSaysTheFlashWasNotCompared) {
    const scratch_dir dir;
    run_ok(PAGEWARBLE, {"-s", "44100", sealed(dir, BLINK_16), "signal.wav"}, dir.path());
    const program_result run = run_program(DEVICESIM, {"signal.wav"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "verdict      started, flash not compared with an image (no --hex)")) << run.out;
    EXPECT_FALSE(contains(run.out, "verdict      ok")) << run.out;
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
    dir.write("short.eep", std::string(1000, '\xFF'));
    dir.write("long.eep", std::string(1025, '\xFF'));
    const program_result run = run_program(DEVICESIM, c.args, dir.path());
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Devicesim, DevicesimTrouble,
    testing::Values(
        trouble_case{"missing_recording", {"missing.wav"}, "missing.wav: No such file or directory"},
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
        trouble_case{"eeprom_short", {"--eeprom", "short.eep", "signal.wav"}, "short.eep: holds 1000 bytes"},
        trouble_case{"eeprom_long", {"--eeprom", "long.eep", "signal.wav"}, "long.eep: holds more than 1024 bytes"},
        trouble_case{"eeprom_missing", {"--eeprom", "none.eep", "signal.wav"}, "none.eep: cannot open"},
        trouble_case{"unknown_reset_cause", {"--reset-cause", "lightning", "signal.wav"}, "--reset-cause"},
        trouble_case{"fail_write_past_flash", {"--fail-write", "0x8000", "signal.wav"}, "--fail-write"},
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
            program_result board = run_program(DEVICESIM, {"--hex", firmware, path}, RECORDINGS);
            ASSERT_NE(heard.status, 2) << name << ": " << heard.err;
            ASSERT_NE(board.status, 2) << name << ": " << board.err;
            // The recordings carry pagewarble's unsealed frame: one the board took whole
            // waits for the same sound again.
            if (board.status == 3) {
                board.status = 0;
            }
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

// ---- what to change: the input's level and channel, the sender's rate, the margin's word,
// the cause and its advice, named as unwarble names them

struct diagnosis_case {
    const char* name;
    const char* recording; // in the recordings' folder
    nlohmann::json expect; // fields of the report's diagnosis
};

void PrintTo(const diagnosis_case& c, std::ostream* os) {
    *os << c.name;
}

class DevicesimDiagnosis : public testing::TestWithParam<diagnosis_case> {};

TEST_P(DevicesimDiagnosis, SaysWhatToChangeAsUnwarbleDoes) {
    const diagnosis_case& c = GetParam();
    const std::string firmware = RECORDINGS + "/firmware.hex";
    const program_result board = run_program(DEVICESIM, {"--json", "--hex", firmware, c.recording}, RECORDINGS);
    ASSERT_NE(board.status, 2) << board.err;
    const nlohmann::json report = nlohmann::json::parse(board.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << board.out;
    const nlohmann::json& d = report["diagnosis"];
    for (const auto& [key, value] : c.expect.items()) {
        if (value.is_number_float()) {
            ASSERT_TRUE(d[key].is_number()) << key << ": " << d.dump();
            EXPECT_NEAR(d[key].get<double>(), value.get<double>(), 0.05) << key;
        } else {
            EXPECT_EQ(d[key], value) << key << ": " << d.dump();
        }
    }
    // Advice comes with a cause, or with a margin that is not solid.
    const bool advised = !d["cause"].is_null() || (d["margin_word"].is_string() && d["margin_word"] != "solid");
    EXPECT_EQ(d["advice"].is_string(), advised) << d.dump();
    // The text report says the same.
    const program_result text = run_program(DEVICESIM, {"--hex", firmware, c.recording}, RECORDINGS);
    EXPECT_TRUE(contains(text.out, "input        channel " + std::to_string(d["channel"].get<int>()) + ", "))
        << text.out;
    if (d["cause"].is_string()) {
        EXPECT_TRUE(contains(text.out, "cause        " + d["cause"].get<std::string>() + "\n")) << text.out;
    }
    if (advised) {
        EXPECT_TRUE(contains(text.out, "advice       " + d["advice"].get<std::string>() + "\n")) << text.out;
    }
    // unwarble's model of the board names the same cause and measures the same level.
    const program_result heard =
        run_program(UNWARBLE, {"--json", "--device", "atmega328p", "--hex", firmware, c.recording}, RECORDINGS);
    const nlohmann::json model = nlohmann::json::parse(heard.out, nullptr, false);
    ASSERT_FALSE(model.is_discarded()) << heard.out << heard.err;
    for (const char* key : {"channel", "peak_dbfs", "rms_dbfs", "louder_channel", "cause", "advice"}) {
        EXPECT_EQ(model["diagnosis"][key], d[key]) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, DevicesimDiagnosis,
    testing::Values(
        diagnosis_case{"senders_file",
                       "firmware.wav",
                       {{"channel", 1},
                        {"peak_dbfs", 0.0},
                        {"louder_channel", nullptr},
                        {"sender_rate", 41667.0},
                        {"margin_word", "solid"},
                        {"cause", "waiting for the same sound again"}}},
        // The sender's clock 5 % slow: decoded, with a thin margin. (The recordings carry
        // pagewarble's unsealed frame, which waits for the same sound again.)
        diagnosis_case{"clock_minus_5_percent",
                       "clock_minus_5_percent/r.wav",
                       {{"sender_rate", 39584.6}, {"margin_word", "thin"}, {"cause", "waiting for the same sound again"}}},
        // The board hears the first channel, which is silent.
        diagnosis_case{"stereo_second_channel",
                       "stereo_second_channel/r.wav",
                       {{"channel", 1}, {"peak_dbfs", nullptr}, {"louder_channel", 2}, {"cause", "wrong channel"}}},
        // 10 mV peaks against the comparator's offset of 5 mV: high runs come about T
        // shorter than low ones, which the board measures and corrects.
        diagnosis_case{"gain_minus_40_db",
                       "gain_minus_40_db/r.wav",
                       {{"peak_dbfs", -39.97}, {"margin_word", "solid"}, {"cause", "waiting for the same sound again"}}},
        diagnosis_case{"dropout", "dropout/r.wav", {{"cause", "unreadable run"}}},
        diagnosis_case{"cut_off", "cut_off_inside_the_payload/cut.wav", {{"cause", "recording cut off"}}},
        diagnosis_case{"one_corrupted_page", "damaged/damaged.wav", {{"cause", "bad check byte"}}},
        diagnosis_case{"silence_only",
                       "silence_only/silence.wav",
                       {{"sender_rate", nullptr}, {"margin_word", nullptr}, {"cause", "level too low"}}},
        diagnosis_case{"noise_only", "noise_only/noise.wav", {{"margin_word", nullptr}, {"cause", "no signal"}}}),
    [](const testing::TestParamInfo<diagnosis_case>& param) { return std::string(param.param.name); });

// ---- the bootloader's clock (the ELF's bootloader_clock_hz) against --clock

struct clock_case {
    const char* name;
    std::vector<std::string> args; // before the recording
    unsigned built_for;            // the report's bootloader_clock
    bool warned;
};

void PrintTo(const clock_case& c, std::ostream* os) {
    *os << c.name;
}

class DevicesimClock : public testing::TestWithParam<clock_case> {};

TEST_P(DevicesimClock, ABootloaderForAnotherClockIsWarnedAbout) {
    const clock_case& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", RECORDINGS + "/firmware.wav"});
    const program_result run = run_program(DEVICESIM, args, RECORDINGS);
    ASSERT_NE(run.status, 2) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    EXPECT_EQ(report["board"]["bootloader_clock"], c.built_for);
    EXPECT_EQ(contains(run.err, "was built for a " + std::to_string(c.built_for) +
                                    " Hz clock, the chip runs at 8000000 Hz (--clock)"),
              c.warned)
        << run.err;
    EXPECT_EQ(run.err.empty(), !c.warned) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Devicesim, DevicesimClock,
    testing::Values(clock_case{"the_build_s_own", {"--clock", "8000000"}, 8000000, false},
                    clock_case{"for_16_mhz_at_8_mhz",
                               {"--clock", "8000000", "--bootloader", BOOTLOADERS + "/bootloader-16000000.elf"},
                               16000000,
                               true},
                    clock_case{"for_8_mhz_at_8_mhz",
                               {"--clock", "8000000", "--bootloader", BOOTLOADERS + "/bootloader-8000000.elf"},
                               8000000,
                               false}),
    [](const testing::TestParamInfo<clock_case>& param) { return std::string(param.param.name); });

// ---- output paths found unwritable before the run, not after it

struct unwritable_case {
    const char* name;
    std::vector<std::string> args; // before the recording; kept.out is a file there already
    const char* err;               // stderr, without its line end
};

void PrintTo(const unwritable_case& c, std::ostream* os) {
    *os << c.name;
}

class DevicesimUnwritable : public testing::TestWithParam<unwritable_case> {};

TEST_P(DevicesimUnwritable, IsRefusedBeforeTheRun) {
    const unwritable_case& c = GetParam();
    const scratch_dir dir;
    fs::create_directory(dir.file("folder"));
    dir.write("kept.out", "an older dump\n");
    std::vector<std::string> args = c.args;
    args.push_back(RECORDINGS + "/firmware.wav");
    const program_result run = run_program(DEVICESIM, args, dir.path());
    EXPECT_EQ(run.status, 2);
    std::string err = run.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) {
        err.pop_back();
    }
    EXPECT_EQ(err, c.err);
    // No report: the run never started; and the writable output was not touched.
    EXPECT_EQ(run.out, "");
    const std::vector<std::uint8_t> kept = read_file(dir.file("kept.out"));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older dump\n");
}

INSTANTIATE_TEST_SUITE_P(Devicesim, DevicesimUnwritable,
                         testing::Values(unwritable_case{"dump_in_a_missing_folder",
                                                         {"--dump", "missing/flash.hex", "--dump-eeprom", "kept.out"},
                                                         "missing/flash.hex: cannot write: No such file or directory"},
                                         unwritable_case{"dump_is_a_folder",
                                                         {"--dump-eeprom", "kept.out", "--dump", "folder"},
                                                         "folder: cannot write: Is a directory"},
                                         unwritable_case{"dump_eeprom_in_a_missing_folder",
                                                         {"--dump", "kept.out", "--dump-eeprom", "missing/board.eep"},
                                                         "missing/board.eep: cannot write: No such file or directory"}),
                         [](const testing::TestParamInfo<unwritable_case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
