#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_case.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "seal.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = WARBLESEAL;

struct data_at {
    unsigned address;
    std::vector<unsigned> bytes;
};

// A sealed image as the definition builds it: the data, zeros around it, and the seal in
// the last 8 bytes of the page ending at `end`.
struct sealed_image {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x10000, 0);
    unsigned start = 0;
    unsigned end = 0;
    unsigned pages() const { return (end - start) / 128; }
    std::uint32_t crc() const {
        return seal_crc(static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(pages()), bytes.data() + start);
    }
};

sealed_image seal_by_definition(const std::vector<data_at>& data, unsigned start, unsigned end) {
    sealed_image image;
    image.start = start;
    image.end = end;
    for (const data_at& d : data) {
        for (std::size_t k = 0; k < d.bytes.size(); ++k) {
            image.bytes[d.address + k] = static_cast<std::uint8_t>(d.bytes[k]);
        }
    }
    const std::uint8_t marker[] = {0x53, 0xEA, 0x1E, 0xD5};
    for (unsigned k = 0; k < 4; ++k) {
        image.bytes[end - 8 + k] = marker[k];
    }
    const std::uint32_t crc = image.crc();
    for (unsigned k = 0; k < 4; ++k) {
        image.bytes[end - 4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
    }
    return image;
}

// The file warbleseal writes for it: 16-byte records from start to end, then the end.
std::string hex_text(const sealed_image& image) {
    std::string text;
    for (unsigned address = image.start; address < image.end; address += 16) {
        text += hex_record(address, {image.bytes.begin() + address, image.bytes.begin() + address + 16}) + "\n";
    }
    return text + ":00000001FF\n";
}

std::string hex_text(const std::vector<data_at>& data) {
    std::string text;
    for (const data_at& d : data) {
        text += hex_record(d.address, d.bytes) + "\r\n";
    }
    return text + HEX_END;
}

std::string sealed_line(const char* what, const sealed_image& image, const std::string& to) {
    char line[200];
    std::snprintf(line, sizeof line, "%s: 0x%04x to 0x%04x, %u page%s, CRC-32C 0x%08x at 0x%04x; written to %s\n", what,
                  image.start, image.end, image.pages(), image.pages() == 1 ? "" : "s",
                  static_cast<unsigned>(image.crc()), image.end - 4, to.c_str());
    return line;
}

std::vector<unsigned> bytes_from(unsigned first, unsigned last) {
    std::vector<unsigned> bytes;
    for (unsigned address = first; address <= last; ++address) {
        bytes.push_back((address * 7 + 1) & 0xFF);
    }
    return bytes;
}

// One run: the input file and the arguments, then either the sealed frame's range (the
// run writes `output`) or a refusal's status and message.
struct seal_case {
    const char* name;
    std::vector<data_at> data = {};
    unsigned start = 0;
    unsigned end = 0;
    std::vector<std::string> args = {"in.hex", "out.hex"};
    int status = 0;
    std::string err = "";
    std::string input = "";  // in.hex's text when it is not the data's
    std::string output = ""; // the file written, when it is not args[1]
};

void PrintTo(const seal_case& c, std::ostream* os) {
    *os << c.name;
}

const std::string TOO_BIG = "; the seal's 8 bytes must end by the application area's end 0x6f80, so the data must end "
                            "below 0x6f78\n";

// A one-page file whose seal carries a CRC with its lowest bit flipped.
std::string damaged_seal() {
    const sealed_image image = seal_by_definition({{0x10, {1, 2, 3}}}, 0, 0x80);
    sealed_image damaged = image;
    damaged.bytes[0x7C] ^= 1;
    return hex_text(damaged);
}

std::string damaged_seal_message() {
    const sealed_image image = seal_by_definition({{0x10, {1, 2, 3}}}, 0, 0x80);
    char line[200];
    std::snprintf(line, sizeof line, "in.hex: carries a seal whose CRC is wrong (0x%08x; the frame's is 0x%08x)",
                  static_cast<unsigned>(image.crc() ^ 1), static_cast<unsigned>(image.crc()));
    return std::string(line) + ": it was changed after it was sealed; seal the original file again\n";
}

class WarblesealCli : public testing::TestWithParam<seal_case> {};

} // namespace

// Each run in a folder holding in.hex, a folder and old.hex: a sealed file holds exactly
// the sealed frame's bytes; a refusal leaves nothing behind and old.hex as it was.
TEST_P(WarblesealCli, SealsOrRefuses) {
    const seal_case& c = GetParam();
    if (needs_missing_device(c.args)) {
        GTEST_SKIP() << "no /dev/full on this platform";
    }
    const scratch_dir dir;
    dir.write("in.hex", c.input.empty() ? hex_text(c.data) : c.input);
    dir.write("old.hex", "old\n");
    fs::create_directory(dir.file("folder"));
    const bool from_stdin = c.args.size() == 2 && c.args[0] == "-";
    const program_result run =
        run_program(PROGRAM, c.args, dir.path(), {}, from_stdin ? dir.file("in.hex") : std::string());
    EXPECT_EQ(run.status, c.status);
    std::set<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        left.insert(entry.path().filename().string());
    }
    std::set<std::string> expected_left = {"in.hex", "old.hex", "folder"};
    if (c.status != 0) {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, native_text(with_program(c.err, PROGRAM)));
        EXPECT_EQ(left, expected_left);
        EXPECT_EQ(read_file(dir.file("old.hex")), bytes_of("old\n"));
        return;
    }
    const sealed_image image = seal_by_definition(c.data, c.start, c.end);
    const std::string output = c.output.empty() ? c.args.back() : c.output;
    if (output == "-") {
        EXPECT_EQ(run.out, native_text(hex_text(image)));
        EXPECT_EQ(run.err, native_text(sealed_line("sealed", image, "standard output")));
    } else {
        EXPECT_EQ(run.out, native_text(sealed_line("sealed", image, output)));
        EXPECT_EQ(run.err, "");
        expected_left.insert(output);
        EXPECT_EQ(read_file(dir.file(output)), bytes_of(hex_text(image)));
    }
    EXPECT_EQ(left, expected_left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WarblesealCli,
    testing::Values(
        // Where the seal goes: the last 8 bytes of the last page, or one page more when
        // the program's own bytes reach into them.
        seal_case{.name = "one_byte", .data = {{0x40, {0xC3}}}, .end = 0x80},
        seal_case{.name = "ends_before_the_seal", .data = {{0x60, bytes_from(0x60, 0x77)}}, .end = 0x80},
        seal_case{.name = "reaches_into_the_seal", .data = {{0x78, {0xAA}}}, .end = 0x100},
        seal_case{.name = "fills_its_page", .data = {{0x80, bytes_from(0x80, 0xFF)}}, .start = 0x80, .end = 0x180},
        seal_case{
            .name = "gap_and_late_start", .data = {{0x1234, {1, 2}}, {0x1400, {3}}}, .start = 0x1200, .end = 0x1480},
        seal_case{.name = "fits_up_to_the_application_end",
                  .data = {{0x6F68, bytes_from(0x6F68, 0x6F77)}},
                  .start = 0x6F00,
                  .end = 0x6F80},
        seal_case{
            .name = "replaces_an_existing_file", .data = {{0x40, {0xC3}}}, .end = 0x80, .args = {"in.hex", "old.hex"}},
        seal_case{.name = "in_place", .data = {{0x40, {0xC3}}}, .end = 0x80, .args = {"in.hex", "in.hex"}},
        seal_case{.name = "standard_input_and_output", .data = {{0x40, {0xC3}}}, .end = 0x80, .args = {"-", "-"}},
        // Refusals.
        seal_case{.name = "seal_past_the_application_end",
                  .data = {{0x6F70, bytes_from(0x6F70, 0x6F78)}},
                  .status = 1,
                  .err = "in.hex: too big to seal: its data reaches 0x6f78" + TOO_BIG},
        seal_case{.name = "bootloader_section",
                  .data = {{0x7000, {1}}},
                  .status = 1,
                  .err = "in.hex: too big to seal: its data reaches 0x7000" + TOO_BIG},
        seal_case{.name = "sealed_past_the_application_end",
                  .status = 1,
                  .err = "in.hex: too big to seal: its data reaches 0x707f" + TOO_BIG,
                  .input = hex_text(seal_by_definition({{0x7000, {1}}}, 0x7000, 0x7080))},
        seal_case{.name = "no_data", .status = 1, .err = "in.hex: no data to seal\n"},
        seal_case{.name = "damaged_line",
                  .status = 1,
                  .err = "invalid checksum: sum: 0x1e chcksum: 0x1f\nline ':0300300002337A1F' not ok\n",
                  .input = ":0300300002337A1F\r\n"},
        seal_case{.name = "seal_with_a_wrong_crc", .status = 1, .err = damaged_seal_message(), .input = damaged_seal()},
        seal_case{.name = "refusal_keeps_an_existing_output",
                  .args = {"in.hex", "old.hex"},
                  .status = 1,
                  .err = "in.hex: no data to seal\n"},
        seal_case{.name = "missing_input",
                  .args = {"missing.hex", "out.hex"},
                  .status = 1,
                  .err = "missing.hex: No such file or directory\n"},
        seal_case{.name = "directory_input",
                  .args = {"folder", "out.hex"},
                  .status = 1,
                  .err = "folder: " + DIRECTORY_ERROR + "\n"},
        seal_case{.name = "output_in_a_missing_folder",
                  .data = {{0x40, {0xC3}}},
                  .args = {"in.hex", "missing/out.hex"},
                  .status = 1,
                  .err = "missing/out.hex: No such file or directory\n"},
        seal_case{.name = "output_is_a_folder",
                  .data = {{0x40, {0xC3}}},
                  .args = {"in.hex", "folder"},
                  .status = 1,
                  .err = "folder: Is a directory\n"},
        seal_case{.name = "output_disk_full",
                  .data = {{0x40, {0xC3}}},
                  .args = {"in.hex", "/dev/full"},
                  .status = 1,
                  .err = "/dev/full: No space left on device\n"},
        seal_case{.name = "no_output",
                  .args = {"in.hex"},
                  .status = 1,
                  .err = "OUT is required\nRun with --help for more information.\n"},
        seal_case{.name = "three_paths",
                  .args = {"in.hex", "out.hex", "more"},
                  .status = 1,
                  .err = "The following argument was not expected: more\nRun with --help for more information.\n"}),
    case_name<seal_case>);

// A sealed file seals to itself, and pagewarble sends the sealed frame from it: the
// unsealed frame's pages, the seal at the end of the last one, and a right seal.
TEST(Warbleseal, SealsOnceAndPagewarbleSendsTheSealedFrame) {
    const scratch_dir dir;
    run_ok(PROGRAM, {FIRMWARE, "sealed.hex"}, dir.path());
    const program_result again = run_program(PROGRAM, {"sealed.hex", "again.hex"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with("already sealed: 0x0000 to ")) << again.out;
    EXPECT_EQ(read_file(dir.file("again.hex")), read_file(dir.file("sealed.hex")));

    run_ok(PAGEWARBLE, {FIRMWARE, "plain.wav"}, dir.path());
    run_ok(PAGEWARBLE, {"sealed.hex", "sealed.wav"}, dir.path());
    std::vector<std::vector<std::uint8_t>> frames;
    for (const char* name : {"plain.wav", "sealed.wav"}) {
        const wav_contents wav = read_wav(dir.file(name));
        ASSERT_EQ(wav.error, "");
        const decoded_signal decoded = decode_sent_samples(wav.samples.data(), wav.samples.size());
        ASSERT_EQ(decoded.error, "");
        frames.push_back(decoded.payload);
    }
    const std::vector<std::uint8_t>& plain = frames[0];
    const std::vector<std::uint8_t>& sealed = frames[1];
    EXPECT_EQ(frame_seal(plain.data(), static_cast<std::int32_t>(plain.size())), seal_kind::none);
    EXPECT_EQ(frame_seal(sealed.data(), static_cast<std::int32_t>(sealed.size())), seal_kind::right);
    ASSERT_GE(sealed.size(), plain.size());
    EXPECT_EQ(sealed[1], plain[1]);
    EXPECT_EQ(sealed[2], plain[2]);
    // Every page byte the plain frame carries, the sealed one carries too, up to its seal.
    const std::size_t seal_at = sealed.size() - 1 - 8;
    for (std::size_t k = 5; k < plain.size(); ++k) {
        if (k < seal_at && (k - 5) % 129 != 128) {
            ASSERT_EQ(sealed[k], plain[k]) << "frame byte " << k;
        }
    }
}
