#include <gtest/gtest.h>

#include <filesystem>

#include "cli_case.hpp"
#include "run_program.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = native_path(BYTEWARBLE_PATH);
const std::string USAGE = "usage: {prog} [-c] [-s samples] file [outputfile.wav]\n";
const std::string HI = "Hi!\n";

std::string too_low(const std::string& value) {
    return "{prog}: invalid value of samples: " + value + ", minimum is 8000.\n";
}
std::string too_high(const std::string& value) {
    return "{prog}: invalid value of samples: " + value + ", maximum is 44100.\n";
}

// Every case runs in a fresh folder holding these inputs.
void make_inputs(const scratch_dir& dir) {
    dir.write("in.bin", HI);
    dir.write("empty.bin", "");
    dir.write("one.bin", std::string(1, '\x01'));
    fs::create_directory(dir.file("folder"));
    // Sparse files: their sizes are what matters, not their contents.
    dir.write("big.bin", "");
    fs::resize_file(dir.file("big.bin"), std::uintmax_t{1} << 31);
    dir.write("limit.bin", "");
    fs::resize_file(dir.file("limit.bin"), 134217725);
}

class BytewarbleCli : public testing::TestWithParam<cli_case> {};

} // namespace

TEST_P(BytewarbleCli, PrintsExitsAndWritesAsExpected) {
    const cli_case& c = GetParam();
    if (needs_missing_device(c.args)) {
        GTEST_SKIP() << "no /dev/full on this platform";
    }
    const scratch_dir dir;
    make_inputs(dir);
    expect_run(PROGRAM, c, dir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BytewarbleCli,
    testing::Values(
        cli_case{"no_arguments", {}, 1, "", USAGE, nullptr, {}, 0},
        cli_case{"s_alone", {"-s"}, 1, "", USAGE, nullptr, {}, 0},
        cli_case{"unknown_option", {"-x", "in.bin", "out.wav"}, 1, "", USAGE, nullptr, {}, 0},
        cli_case{"value_glued_to_s", {"-s8000", "in.bin", "out.wav"}, 1, "", USAGE, nullptr, {}, 0},
        cli_case{"three_paths", {"in.bin", "out.wav", "more"}, 1, "", USAGE, nullptr, {}, 0},
        cli_case{"rate_checked_before_missing_file", {"-s", "100"}, 1, "", too_low("100"), nullptr, {}, 0},
        cli_case{"rate_one_below", {"-s", "7999", "in.bin", "out.wav"}, 1, "", too_low("7999"), nullptr, {}, 0},
        cli_case{"rate_one_above", {"-s", "44101", "in.bin", "out.wav"}, 1, "", too_high("44101"), nullptr, {}, 0},
        cli_case{
            "rate_huge", {"-s", "99999999999", "in.bin", "out.wav"}, 1, "", too_high("99999999999"), nullptr, {}, 0},
        cli_case{
            "rate_digits_then_text", {"-s", "12abc", "in.bin", "out.wav"}, 1, "", too_low("12abc"), nullptr, {}, 0},
        cli_case{"rate_value_is_c", {"-s", "-c", "in.bin"}, 1, "", too_low("-c"), nullptr, {}, 0},
        cli_case{"rate_not_a_number", {"-s", "abc", "in.bin", "out.wav"}, 1, "", too_low("abc"), nullptr, {}, 0},
        cli_case{"first_bad_rate_ends_run",
                 {"-s", "100", "-s", "8000", "in.bin", "out.wav"},
                 1,
                 "",
                 too_low("100"),
                 nullptr,
                 {},
                 0},
        cli_case{"rate_8000", {"-s", "8000", "in.bin", "out.wav"}, 0, "", "", "out.wav", bytes_of(HI), 8000},
        cli_case{"rate_44100", {"-s", "44100", "in.bin", "out.wav"}, 0, "", "", "out.wav", bytes_of(HI), 44100},
        cli_case{
            "rate_read_like_atoi", {"-s", " +8000xyz", "in.bin", "out.wav"}, 0, "", "", "out.wav", bytes_of(HI), 8000},
        cli_case{"last_rate_counts",
                 {"-s", "9000", "-s", "11025", "in.bin", "out.wav"},
                 0,
                 "",
                 "",
                 "out.wav",
                 bytes_of(HI),
                 11025},
        cli_case{"default_rate", {"in.bin", "out.wav"}, 0, "", "", "out.wav", bytes_of(HI), 41667},
        cli_case{"empty_file", {"empty.bin", "out.wav"}, 0, "", "", "out.wav", {}, 41667},
        cli_case{"option_after_path_is_output_name", {"in.bin", "-c"}, 0, "", "", "-c", bytes_of(HI), 41667},
        cli_case{"same_path_in_and_out", {"in.bin", "in.bin"}, 0, "", "", "in.bin", bytes_of(HI), 41667},
        cli_case{"zero_stream_ignores_input",
                 {"-c", "missing.bin", "out.wav"},
                 0,
                 "",
                 "",
                 "out.wav",
                 std::vector<std::uint8_t>(10000000, 0),
                 41667},
        cli_case{"missing_input",
                 {"missing.bin", "out.wav"},
                 1,
                 "",
                 "missing.bin: No such file or directory\n",
                 nullptr,
                 {},
                 0},
        cli_case{"directory_input", {"folder", "out.wav"}, 1, "", "folder: " + DIRECTORY_ERROR + "\n", nullptr, {}, 0},
        cli_case{"input_of_2_GiB",
                 {"big.bin", "out.wav"},
                 1,
                 "",
                 "big.bin: too large: 2147483648 bytes; at most 134217724 bytes fit in one waveform\n",
                 nullptr,
                 {},
                 0},
        cli_case{"input_one_past_the_limit",
                 {"limit.bin", "out.wav"},
                 1,
                 "",
                 "limit.bin: too large: 134217725 bytes; at most 134217724 bytes fit in one waveform\n",
                 nullptr,
                 {},
                 0},
        cli_case{"output_folder_missing",
                 {"in.bin", "nodir/out.wav"},
                 1,
                 "",
                 "nodir/out.wav: No such file or directory\n",
                 nullptr,
                 {},
                 0},
        cli_case{"output_disk_full",
                 {"in.bin", "/dev/full"},
                 1,
                 "",
                 "/dev/full: No space left on device\n",
                 nullptr,
                 {},
                 0}),
    case_name<cli_case>);

// Exact bytes of the two smallest files, header included.
TEST(BytewarbleWav, EmptyAndOneBytePayloadsGiveTheCanonicalFiles) {
    const scratch_dir dir;
    make_inputs(dir);
    ASSERT_EQ(run_program(PROGRAM, {"-s", "8000", "empty.bin", "empty.wav"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(PROGRAM, {"one.bin", "one.wav"}, dir.path()).status, 0);

    std::vector<std::uint8_t> expected = {'R', 'I', 'F', 'F', 98, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                          ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x40, 0x1F, 0,   0,   0x40, 0x1F,
                                          0,   0,   1,   0,   8,  0, 'd', 'a', 't', 'a',  62,   0,   0,   0};
    const std::vector<std::uint8_t> empty = read_file(dir.file("empty.wav"));
    ASSERT_EQ(empty.size(), 106U);
    EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.begin() + 44), expected);

    const std::vector<std::uint8_t> one = read_file(dir.file("one.wav"));
    ASSERT_EQ(one.size(), 123U);
    EXPECT_EQ(one[4], 115);
    EXPECT_EQ(one[40], 79);
    EXPECT_EQ(one[24] | one[25] << 8 | one[26] << 16, 41667);
    EXPECT_EQ(one.back(), 0x00); // the end mark's last sample is the file's last byte
    EXPECT_EQ(one[one.size() - 13], 0x00);
    EXPECT_EQ(one[one.size() - 12], 0xFF);
}

TEST(BytewarbleWav, SameInputGivesAByteIdenticalFile) {
    const scratch_dir dir;
    std::string data;
    for (int i = 0; i < 5000; ++i) {
        data += static_cast<char>(i * 31 % 251);
    }
    dir.write("data.bin", data);
    ASSERT_EQ(run_program(PROGRAM, {"data.bin", "a.wav"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(PROGRAM, {"data.bin", "b.wav"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir.file("a.wav")), read_file(dir.file("b.wav")));
    const wav_contents wav = read_wav(dir.file("a.wav"));
    EXPECT_EQ(decode_samples(wav.samples.data(), wav.samples.size()).payload, bytes_of(data));
}

// A write that fails part way must not leave a truncated WAV file that looks like a
// result. The shell caps the file size, so the write fails after a few blocks.
TEST(BytewarbleWav, FailedWriteRemovesTheIncompleteFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell to limit the file size";
#endif
    const scratch_dir dir;
    dir.write("data.bin", std::string(20000, 'x'));
    const program_result run = run_program(
        "/bin/sh", {"-c", "ulimit -f 8; trap '' XFSZ; exec \"$0\" \"$@\"", PROGRAM, "data.bin", "out.wav"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "out.wav: File too large\n");
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));
}

// Failures that need the shell: allocations refused under a memory limit, and an input
// whose length cannot be measured (a pipe). The sanitizers reserve far more address
// space than these limits allow, so those builds skip the limits.
TEST(BytewarbleShell, AllocationAndMeasuringFailuresEndWithStatus1) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell";
#else
    struct {
        const char* name;
        const char* setup; // shell commands run before the program
        std::vector<std::string> args;
        std::string err;
        bool limits_memory;
    } const cases[] = {
        {"zero stream buffer", "ulimit -v 12000;", {"-c", "x", "out.wav"}, "calloc: Cannot allocate memory\n", true},
        {"file buffer", "ulimit -v 12000;", {"big.bin", "out.wav"}, "malloc: Cannot allocate memory\n", true},
        {"waveform", "ulimit -v 100000;", {"-c", "x", "out.wav"}, "malloc: Cannot allocate memory\n", true},
        {"input from a pipe", "echo data |", {"/dev/stdin", "out.wav"}, "malloc: Illegal seek\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limits_memory && UNDER_SANITIZER) {
            continue;
        }
        const scratch_dir dir;
        dir.write("big.bin", "");
        fs::resize_file(dir.file("big.bin"), 20000000);
        std::vector<std::string> args = {"-c", std::string(c.setup) + " exec \"$0\" \"$@\"", PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const program_result run = run_program("/bin/sh", args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(fs::exists(dir.file("out.wav")));
    }
#endif
}
