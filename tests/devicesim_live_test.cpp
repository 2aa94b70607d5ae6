// The whole chain a desktop user has: pagewarble plays live into a PulseAudio server
// running at 48000 samples per second (the private server of pulse_rig.sh), whose
// resampler and mixer the signal passes; what the sink's monitor recorded goes into the
// simulated board, which must take the example whole and start it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "live_support.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

TEST(DevicesimLive, PagewarbleIntoPulseAudioAt48000IntoTheBoard) {
    const live_dir dir;
    run_ok(WARBLESEAL, {std::string(EXAMPLES_DIR) + "/blink-16000000.hex", "sealed.hex"}, dir.path());
    const std::string blink = dir.file("sealed.hex");
    const std::string rig = PULSE_RIG;
    const std::string monitor = rig + "/desktop.raw";
    ASSERT_TRUE(fs::exists(monitor)) << "the PulseAudio server did not start";
    const auto env =
        alsa_config("pcm.!default { type pulse server \"unix:" + rig + "/pulse.sock\" device \"desktop\" }\n");
    const auto [played, recorded] = record_while(native_path(monitor), 48000, sizeof(float),
                                                 [&] { return run_program(PAGEWARBLE, {blink}, dir.path(), env); });
    ASSERT_EQ(played.status, 0) << played.err;
    std::ofstream(dir.file("monitor.raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(recorded.data()), static_cast<std::streamsize>(recorded.size()));
    run_ok(
        "sox",
        {"-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-r", "48000", "-c", "1", "monitor.raw", "monitor.wav"},
        dir.path());
    const program_result run = run_program(DEVICESIM_PATH, {"--hex", blink, "monitor.wav"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "application area equal")) << run.out;
    EXPECT_TRUE(contains(run.out, "runs: the LED blinks at 1.00 Hz")) << run.out;
}
