// The simulated board with a recording damaged as noise near the threshold damages it:
// pagewarble's signal of the example, two edges around each of two 0 bits of one bit
// column moved outwards so that those runs come out near 2.7 T. The board reads two
// flipped bits in one column, as any decoder would, and the page's check byte cannot see
// them: the page is written wrong. The frame is unsealed, so the board waits for the same
// sound again (a second play, which must bring the same damage to start it) and never
// starts the application. At 8000 Hz, where a sample is T, the neighbouring runs shortened
// by the moved edges come within T/16 of 2.5 T, and the board refuses the page instead.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <string>
#include <vector>

#include "edge_damage.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace {

using namespace edge_damage;

const std::string DEVICESIM = DEVICESIM_PATH;
const std::string EXAMPLES = EXAMPLES_DIR;

// Writes `samples` as a 16-bit WAV file.
void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

struct board_case {
    int rate;
    int clock;
    bool written; // the damaged page is written (true) or refused (a run that is no bit)
};

void PrintTo(const board_case& c, std::ostream* os) {
    *os << c.rate << " Hz at " << c.clock << " Hz";
}

class DevicesimConfidence : public testing::TestWithParam<board_case> {};

TEST_P(DevicesimConfidence, TwoFlipsInOneColumnNeverStart) {
    const board_case& c = GetParam();
    const scratch_dir dir;
    const std::string hex = EXAMPLES + "/blink-" + std::to_string(c.clock) + ".hex";
    run_ok(PAGEWARBLE, {"-s", std::to_string(c.rate), hex, "signal.wav"}, dir.path());
    const wav_contents wav = read_wav(dir.file("signal.wav"));
    ASSERT_EQ(wav.error, "");
    const decoded_signal sent = decode_sent_samples(wav.samples.data(), wav.samples.size());
    ASSERT_EQ(sent.error, "");
    const bytes& frame = sent.payload;
    const std::vector<double> clean = runs_of(wav.samples, std::uint8_t{0x7F});

    // Two 0 bits of one column in the second page; each run widened by 0.35 samples on
    // either side.
    const std::optional<column_pair> pair = zero_column_pair(frame, 1);
    ASSERT_TRUE(pair.has_value());
    const double shift = 0.35;
    std::vector<double> runs = clean;
    const std::size_t pad = static_cast<std::size_t>(c.rate) / 10;
    std::vector<float> samples(pad, 0.0f);
    for (const std::uint8_t s : wav.samples) {
        samples.push_back(s > 0x7F ? 0.5f : -0.5f);
    }
    samples.resize(samples.size() + pad, 0.0f);
    for (const std::size_t byte : {pair->first, pair->second}) {
        const std::size_t k = run_of_bit(byte, pair->bit);
        move_edge(samples, start_of_run(clean, k, pad), -shift);
        move_edge(samples, start_of_run(clean, k + 1, pad), shift);
        widen_run(runs, k, shift);
    }
    // Deciding alone reads the two flips, and the check byte does not see them.
    bytes wrong = frame;
    wrong[pair->first] = static_cast<std::uint8_t>(wrong[pair->first] ^ (1U << pair->bit));
    wrong[pair->second] = static_cast<std::uint8_t>(wrong[pair->second] ^ (1U << pair->bit));
    ASSERT_EQ(read_alone(runs), wrong);
    write_wav(dir.file("damaged.wav"), samples, c.rate);

    const program_result run =
        run_program(DEVICESIM, {"--clock", std::to_string(c.clock), "--hex", hex, "damaged.wav"}, dir.path());
    if (c.written) {
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "did not start: written, waiting for the same sound again")) << run.out;
        EXPECT_TRUE(contains(run.out, "application area differs at 0x")) << run.out;
    } else {
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "did not start: a run that is no bit")) << run.out;
    }
    EXPECT_FALSE(contains(run.out, "application  started")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Devicesim, DevicesimConfidence,
                         testing::Values(board_case{44100, 16000000, true}, board_case{8000, 8000000, false},
                                         board_case{22050, 16000000, true}));

} // namespace
