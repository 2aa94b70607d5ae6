// The desktop chain into the ATtiny85 board: pagewarble plays the sealed blink live (at
// its default rate) into the private PulseAudio server at 48000 samples per second; what
// the sink's monitor recorded goes into devicesim running the 8 MHz ATtiny85 bootloader,
// which must take it in one play and start it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live_support.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

TEST(DevicesimAttiny85Live, PagewarbleIntoPulseAudioAt48000IntoTheBoard) {
    const live_dir dir;
    const std::string blink = std::string(EXAMPLES_DIR) + "/blink_attiny85-8000000.sealed.hex";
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
    const program_result run = run_program(DEVICESIM_PATH,
                                           {"--bootloader", std::string(TINY_BOOTLOADER_DIR) + "/bootloader-8000000.elf",
                                            "--clock", "8000000", "--hex", blink, "monitor.wav"},
                                           dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "board        ATtiny85 at 8000000 Hz")) << run.out;
    EXPECT_TRUE(contains(run.out, "pages        1 written and checked, frame done")) << run.out;
    EXPECT_TRUE(contains(run.out, "application area equal")) << run.out;
    EXPECT_TRUE(contains(run.out, "runs: the LED blinks at 1.00 Hz")) << run.out;
}
