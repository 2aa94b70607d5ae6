/*
 * Runs the program at BYTEWARBLE on small prepared inputs and checks its exit status, its messages
 * and the files it leaves. Each run that writes a file does so in a scratch folder of its own test
 * or case, so leftovers cannot hide a failure. The table cases share one parameterized body; the
 * BytewarbleWav tests look at exact bytes and at failed writes, and the BytewarbleShell test
 * provokes failures before any waveform is written. Where a limit or a pipe is needed, /bin/sh
 * sets it up and then runs the program.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_case.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = BYTEWARBLE;
const std::string USAGE = "usage: {prog} [-c] [-s samples] file [outputfile.wav]\n";
const std::string HI = "Hi!\n";

// Every case runs in a fresh folder holding these inputs.
void make_inputs(const scratch_dir& dir) {
    dir.write("in.bin", HI);
    dir.write("empty.bin", "");
    dir.write("one.bin", std::string(1, '\x01'));
    fs::create_directory(dir.file("folder"));
    // Sparse files: their sizes are what matters, not their contents.
    dir.write("big.bin", "");
    // 2147483648 bytes, one more than a signed 32-bit integer holds. The shift is done in
    // uintmax_t because it would not fit an int.
    fs::resize_file(dir.file("big.bin"), std::uintmax_t{1} << 31);
    dir.write("limit.bin", "");
    // One byte more than the 134217724 that the expected message gives as the limit.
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
    // Made anew for each case, since a case may overwrite its input, as same_path_in_and_out does.
    make_inputs(dir);
    expect_run(PROGRAM, c, dir);
}

// Some rows pin down less obvious behaviour. Options end at the first path, so a later "-c" is an
// output name. With "-c" the input is never needed, so a missing one is no error, and the payload
// is 10000000 zero bytes. With the same path in and out, the payload would be lost if the output
// were opened before the input had been read.
INSTANTIATE_TEST_SUITE_P(
    Table, BytewarbleCli,
    testing::Values(
        cli_case{.name = "no_arguments", .args = {}, .status = 1, .err = USAGE},
        cli_case{.name = "unknown_option", .args = {"-x", "in.bin", "out.wav"}, .status = 1, .err = USAGE},
        cli_case{.name = "three_paths", .args = {"in.bin", "out.wav", "more"}, .status = 1, .err = USAGE},
        cli_case{.name = "default_rate", .args = {"in.bin", "out.wav"}, .wav = "out.wav", .payload = bytes_of(HI)},
        cli_case{.name = "empty_file", .args = {"empty.bin", "out.wav"}, .wav = "out.wav", .payload = {}},
        cli_case{
            .name = "option_after_path_is_output_name", .args = {"in.bin", "-c"}, .wav = "-c", .payload = bytes_of(HI)},
        cli_case{
            .name = "same_path_in_and_out", .args = {"in.bin", "in.bin"}, .wav = "in.bin", .payload = bytes_of(HI)},
        cli_case{.name = "zero_stream_ignores_input",
                 .args = {"-c", "missing.bin", "out.wav"},
                 .wav = "out.wav",
                 .filled = {.length = 10000000, .byte = 0}},
        cli_case{.name = "missing_input",
                 .args = {"missing.bin", "out.wav"},
                 .status = 1,
                 .err = "missing.bin: No such file or directory\n"},
        cli_case{.name = "directory_input",
                 .args = {"folder", "out.wav"},
                 .status = 1,
                 .err = "folder: " + DIRECTORY_ERROR + "\n"},
        cli_case{.name = "input_of_2_GiB",
                 .args = {"big.bin", "out.wav"},
                 .status = 1,
                 .err = "big.bin: too large: 2147483648 bytes; at most 134217724 bytes fit in one waveform\n"},
        cli_case{.name = "input_one_past_the_limit",
                 .args = {"limit.bin", "out.wav"},
                 .status = 1,
                 .err = "limit.bin: too large: 134217725 bytes; at most 134217724 bytes fit in one waveform\n"},
        cli_case{.name = "output_folder_missing",
                 .args = {"in.bin", "nodir/out.wav"},
                 .status = 1,
                 .err = "nodir/out.wav: No such file or directory\n"},
        cli_case{.name = "output_disk_full",
                 .args = {"in.bin", "/dev/full"},
                 .status = 1,
                 .err = "/dev/full: No space left on device\n"}),
    case_name<cli_case>);

// A second instantiation of the same suite: these cases run through the TEST_P body above and find
// the inputs of make_inputs there.
INSTANTIATE_TEST_SUITE_P(SampleRate, BytewarbleCli,
                         testing::ValuesIn(sample_rate_cases({"in.bin", USAGE, "", bytes_of(HI)})),
                         case_name<cli_case>);

// Exact bytes of the two smallest files, header included.
TEST(BytewarbleWav, EmptyAndOneBytePayloadsGiveTheCanonicalFiles) {
    const scratch_dir dir;
    make_inputs(dir);
    ASSERT_EQ(run_program(PROGRAM, {"-s", "8000", "empty.bin", "empty.wav"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(PROGRAM, {"one.bin", "one.wav"}, dir.path()).status, 0);

    // An empty payload still gives 62 samples of one byte, so the file has 44 + 62 = 106 bytes and
    // the RIFF size is 106 - 8 = 98. The rate 0x1F40 is 8000, and the byte rate is the same
    // because the format is mono with 8 bits a sample.
    std::vector<std::uint8_t> expected = {'R', 'I', 'F', 'F', 98, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                          ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x40, 0x1F, 0,   0,   0x40, 0x1F,
                                          0,   0,   1,   0,   8,  0, 'd', 'a', 't', 'a',  62,   0,   0,   0};
    const std::vector<std::uint8_t> empty = read_file(dir.file("empty.wav"));
    // Asserted, because the iterator 44 bytes in needs a file at least that long.
    ASSERT_EQ(empty.size(), 106U);
    EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.begin() + 44), expected);

    const std::vector<std::uint8_t> one = read_file(dir.file("one.wav"));
    ASSERT_EQ(one.size(), 123U);
    // The byte 0x01 has seven 0 bits of 2 samples and one 1 bit of 3, so 7 * 2 + 3 = 17 samples
    // more than the empty file: 98 + 17 = 115 here and 62 + 17 = 79 below.
    EXPECT_EQ(one[4], 115);
    EXPECT_EQ(one[40], 79);
    // No -s was given, so this is the default rate. The field is little-endian, and 41667 fits in
    // its three low bytes.
    EXPECT_EQ(one[24] | one[25] << 8 | one[26] << 16, 41667);
    EXPECT_EQ(one.back(), 0x00); // the end mark's last sample is the file's last byte
    // The signal rises between these two samples, 12 samples before the end of the file.
    EXPECT_EQ(one[one.size() - 13], 0x00);
    EXPECT_EQ(one[one.size() - 12], 0xFF);
}

TEST(BytewarbleWav, SameInputGivesAByteIdenticalFile) {
    const scratch_dir dir;
    const std::string data = random_bytes(31, 5000);
    dir.write("data.bin", data);
    ASSERT_EQ(run_program(PROGRAM, {"data.bin", "a.wav"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(PROGRAM, {"data.bin", "b.wav"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir.file("a.wav")), read_file(dir.file("b.wav")));
    const wav_contents wav = read_wav(dir.file("a.wav"));
    // Two equal files could both be wrong, so one is also decoded back to its input.
    EXPECT_EQ(decode_sent_samples(wav.samples.data(), wav.samples.size()).payload, bytes_of(data));
}

// A write that fails part way must not leave a truncated WAV file that looks like a
// result. The shell caps the file size, so the write fails after a few blocks. Through
// a symbolic link, the file removed is the one written: the link's target, not the link.
TEST(BytewarbleWav, FailedWriteRemovesTheIncompleteFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell to limit the file size";
#else
    struct {
        const char* output;
        const char* link_to; // the output path is a link to this file, or null
    } const cases[] = {{"out.wav", nullptr}, {"link.wav", "target.wav"}, {"link.wav", "folder/target.wav"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + std::string(" -> ") + (c.link_to == nullptr ? "" : c.link_to));
        const scratch_dir dir;
        // 'x' is 0x78, four 1 bits and four 0 bits, so 4 * 3 + 4 * 2 = 20 samples a byte and about
        // 400000 in all. That is far above the limit of 8 blocks, whether the shell counts 512 or
        // 1024 bytes to a block.
        dir.write("data.bin", std::string(20000, 'x'));
        fs::create_directory(dir.file("folder"));
        if (c.link_to != nullptr) {
            // The target does not exist yet, so the program has to create it through the link.
            fs::create_symlink(c.link_to, dir.file(c.output));
        }
        // The shell runs the first argument after the script as $0, the program, with the rest as
        // its arguments. An ignored signal stays ignored across exec, so passing the limit makes
        // the write fail with an error instead of killing the program by SIGXFSZ.
        const program_result run = run_program(
            "/bin/sh", {"-c", "ulimit -f 8; trap '' XFSZ; exec \"$0\" \"$@\"", PROGRAM, "data.bin", c.output},
            dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string(c.output) + ": File too large\n");
        if (c.link_to == nullptr) {
            // symlink_status does not follow links, so a dangling link left here would be noticed
            // too.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file(c.output))));
        } else {
            // The link now dangles; a check that followed it would report nothing there.
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file(c.output))));
            EXPECT_EQ(fs::read_symlink(dir.file(c.output)), c.link_to);
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file(c.link_to))));
        }
    }
#endif
}

// A reader that stops reading makes the write fail with "Broken pipe", reported like
// any other failed write, instead of a silent end by SIGPIPE.
TEST(BytewarbleWav, ClosedPipeIsReportedAsAFailedWrite) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell";
#else
    const scratch_dir dir;
    // A pipeline returns the status of its last command, here head, so the braces save the
    // program's own status in a file. The "-c" stream is far longer than a pipe holds, so the
    // program is still writing when head leaves after 100 bytes.
    const program_result run = run_program(
        "/bin/sh",
        {"-c", "{ \"$0\" \"$@\"; echo $? >status; } | head -c 100 >head.bin", PROGRAM, "-c", "x", "/dev/stdout"},
        dir.path());
    EXPECT_EQ(run.status, 0); // head's
    EXPECT_EQ(run.err, "/dev/stdout: Broken pipe\n");
    EXPECT_EQ(read_file(dir.file("status")), bytes_of("1\n"));
    const std::vector<std::uint8_t> head = read_file(dir.file("head.bin"));
    ASSERT_EQ(head.size(), 100U);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RIFF");
#endif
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
        // Larger than the 12288000 bytes allowed, yet below the input limit; the 2 GiB file of
        // make_inputs would be refused for its size instead.
        fs::resize_file(dir.file("big.bin"), 20000000);
        // The setup text comes straight before exec, so "echo data |" turns the program into the
        // reading end of a pipe. It is then the last command of the pipeline, and its status is
        // the one returned.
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
