// Recordings that unwarble reads with margin and the board must take too: made by the
// test from the senders' files with sox (fixed seeds), then held against the decoder
// (exact, margin 0.1 T or more), the simulated board (devicesim, the bootloader on the
// simulated ATmega328P) and the host core behind the same front end model
// (unwarble --device), each at the comparator offset of the case.
//   - A 44100 signal at full scale through a steep rate converter (sox rate -v) to
//     48000, as a file meets a phone or PC output running at 48 kHz: the converter's
//     ringing, clipped, leaves 0 runs from about 1.5 T.
//   - A quiet, band-limited line: the example at the default rate converted to 48000,
//     24 dB down, high-pass 120 Hz, low-pass 12 kHz, light white noise, silence around,
//     heard with the comparator offset by 5 and 15 mV either way: the offset lengthens
//     every run of one polarity and shortens every run of the other.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"

namespace {

const std::string DEVICESIM = DEVICESIM_PATH;
const std::string BLINK_16 = std::string(EXAMPLES_DIR) + "/blink-16000000.hex";

// Intel HEX of `bytes` at address 0.
std::string intel_hex(const std::string& bytes) {
    std::string text;
    char line[64];
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::size_t count = std::min<std::size_t>(16, bytes.size() - at);
        unsigned sum = static_cast<unsigned>(count + (at >> 8) + (at & 0xFF));
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(count), static_cast<unsigned>(at));
        text += line;
        for (std::size_t i = 0; i < count; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[at + i]);
            sum += byte;
            std::snprintf(line, sizeof line, "%02X", byte);
            text += line;
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\n";
}

struct hearing_case {
    const char* name;
    std::uint32_t seed; // random firmware of `bytes` bytes; 0: the example
    std::size_t bytes;
    int rate;                      // the sender's
    double offset_mv;              // the comparator's
    std::vector<std::string> path; // sox's effects from sent.wav to the line
    double noise_vol;              // white noise (sox's, rms 0.577 at vol 1) added; 0: none
};

void PrintTo(const hearing_case& c, std::ostream* os) {
    *os << c.name;
}

class Hearing : public testing::TestWithParam<hearing_case> {};

TEST_P(Hearing, TheBoardTakesWhatUnwarbleReadsWithMargin) {
    const hearing_case& c = GetParam();
    const scratch_dir dir;
    std::string firmware = BLINK_16;
    if (c.seed != 0) {
        // Random bytes behind a first instruction that jumps to itself (rjmp .-2), so
        // that the started application runs rather than crashes.
        firmware = dir.write("firmware.hex", intel_hex("\xFF\xCF" + random_bytes(c.seed, c.bytes - 2)));
    }
    run_ok(WARBLESEAL, {firmware, "sealed.hex"}, dir.path());
    run_ok(PAGEWARBLE, {"-s", std::to_string(c.rate), "sealed.hex", "sent.wav"}, dir.path());
    std::vector<std::string> sox = {"-R",    "-V1", "sent.wav", "-e",
                                    "float", "-b",  "32",       c.noise_vol > 0 ? "line.wav" : "heard.wav"};
    sox.insert(sox.end(), c.path.begin(), c.path.end());
    run_ok("sox", sox, dir.path()); // the full-scale case clips in the converter, on purpose
    if (c.noise_vol > 0) {
        run_ok("sox", {"-R", "line.wav", "noise.wav", "synth", "whitenoise", "vol", std::to_string(c.noise_vol)},
               dir.path());
        run_ok("sox", {"-m", "-v", "1", "line.wav", "-v", "1", "noise.wav", "-e", "float", "-b", "32", "heard.wav"},
               dir.path());
    }
    if (HasFatalFailure()) {
        return;
    }
    const std::string offset = std::to_string(c.offset_mv);

    const program_result decoded = run_program(UNWARBLE, {"--json", "--hex", "sealed.hex", "heard.wav"}, dir.path());
    ASSERT_EQ(decoded.status, 0) << decoded.out << decoded.err;
    const double margin = nlohmann::json::parse(decoded.out)["quality"]["margin"].get<double>();
    ASSERT_GE(margin, 0.1) << "the recording is meant to be one unwarble reads with margin";

    const program_result board =
        run_program(DEVICESIM, {"--offset", offset, "--hex", "sealed.hex", "heard.wav"}, dir.path());
    EXPECT_EQ(board.status, 0) << board.out << board.err;
    EXPECT_TRUE(contains(board.out, "application area equal")) << board.out;

    const program_result host = run_program(
        UNWARBLE, {"--device", "atmega328p", "--offset", offset, "--hex", "sealed.hex", "heard.wav"}, dir.path());
    EXPECT_EQ(host.status, 0) << host.out << host.err;
    EXPECT_EQ(host.status, board.status) << "unwarble --device and devicesim disagree";
}

const std::vector<std::string> STEEP_TO_48000 = {"rate", "-v", "48000"};
// 24 dB down through the converter and an output stage's filters, half a second of
// silence each side; white noise 30 dB below the signal (rms 0.002 against a square of
// 0.063) is added to all of it.
const std::vector<std::string> QUIET_LINE = {"gain", "-24",     "rate",  "-v",  "48000", "highpass",
                                             "120",  "lowpass", "12000", "pad", "0.5",   "0.5"};
constexpr double LIGHT_NOISE = 0.00345;

INSTANTIATE_TEST_SUITE_P(
    Hearing, Hearing,
    testing::Values(hearing_case{"steep_44100_to_48000_a", 341, 20480, 44100, -5, STEEP_TO_48000, 0},
                    hearing_case{"steep_44100_to_48000_b", 342, 20480, 44100, -5, STEEP_TO_48000, 0},
                    hearing_case{"steep_44100_to_48000_c", 343, 20480, 44100, 5, STEEP_TO_48000, 0},
                    hearing_case{"quiet_line_offset_minus_15_mv", 0, 0, 41667, -15, QUIET_LINE, LIGHT_NOISE},
                    hearing_case{"quiet_line_offset_minus_5_mv", 0, 0, 41667, -5, QUIET_LINE, LIGHT_NOISE},
                    hearing_case{"quiet_line_offset_plus_5_mv", 0, 0, 41667, 5, QUIET_LINE, LIGHT_NOISE},
                    hearing_case{"quiet_line_offset_plus_15_mv", 0, 0, 41667, 15, QUIET_LINE, LIGHT_NOISE}),
    [](const testing::TestParamInfo<hearing_case>& param) { return std::string(param.param.name); });

} // namespace
