#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "cli_case.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

namespace fs = std::filesystem;

namespace {

const std::string PROGRAM = PAGEWARBLE;
const std::string USAGE = "usage: {prog} [-s samples] file [outputfile.wav]\n";

// The shared record writer under the short name the tables use.
std::string rec(unsigned address, const std::vector<unsigned>& data, unsigned type = 0) {
    return hex_record(address, data, type);
}

std::vector<unsigned> counting(unsigned first, unsigned count) {
    std::vector<unsigned> bytes;
    for (unsigned i = 0; i < count; ++i) {
        bytes.push_back((first + i) & 0xFF);
    }
    return bytes;
}

const std::string& END = HEX_END;

struct data_at {
    unsigned address;
    std::vector<unsigned> bytes;
};

struct hex_case {
    const char* name;
    std::string hex;
    int status;
    std::string out;
    std::string err;
    // For accepted files: the frame's first page and page count, and the data in the
    // order it is written, later writes winning.
    unsigned start = 0;
    unsigned pages = 0;
    std::vector<data_at> data = {};
};

void PrintTo(const hex_case& c, std::ostream* os) {
    *os << c.name;
}

// The frame the device must receive, built straight from the definition.
std::vector<std::uint8_t> expected_frame(const hex_case& c) {
    std::vector<std::uint8_t> image(0x10000, 0);
    for (const data_at& d : c.data) {
        for (std::size_t k = 0; k < d.bytes.size(); ++k) {
            image[d.address + k] = static_cast<std::uint8_t>(d.bytes[k]);
        }
    }
    std::vector<std::uint8_t> frame = {
        '$', static_cast<std::uint8_t>(c.start >> 8), static_cast<std::uint8_t>(c.start & 0xFF),
        static_cast<std::uint8_t>(c.pages >> 8), static_cast<std::uint8_t>(c.pages & 0xFF)};
    for (unsigned p = 0; p < c.pages; ++p) {
        std::uint8_t check = 0;
        for (unsigned k = 0; k < 128; ++k) {
            const std::uint8_t byte = image[c.start + p * 128 + k];
            frame.push_back(byte);
            check ^= byte;
        }
        frame.push_back(check);
    }
    return frame;
}

std::string range(const char* low, const char* high, const char* size, int count_byte) {
    return std::string("low = ") + low + " high = " + high + " flash size = " + size + "\n!" +
           std::to_string(count_byte) + "!\n";
}

std::string rejected(const std::string& why, const std::string& line) {
    return why + "\nline '" + line + "' not ok\n";
}

class PagewarbleHex : public testing::TestWithParam<hex_case> {};

const std::vector<unsigned> SIXTEEN = counting(0, 16);
const std::string ONE_PAGE = rec(0, SIXTEEN) + "\r\n" + END;

} // namespace

TEST_P(PagewarbleHex, ReadsTheFileAndSendsTheFrame) {
    const hex_case& c = GetParam();
    const scratch_dir dir;
    dir.write("in.hex", c.hex);
    const program_result run = run_program(PROGRAM, {"in.hex", "out.wav"}, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, native_text(c.out));
    EXPECT_EQ(run.err, native_text(c.err));
    if (c.status != 0) {
        EXPECT_FALSE(fs::exists(dir.file("out.wav")));
        return;
    }
    const wav_contents wav = read_wav(dir.file("out.wav"));
    ASSERT_EQ(wav.error, "");
    const decoded_signal decoded = decode_sent_samples(wav.samples.data(), wav.samples.size());
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.payload, expected_frame(c));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PagewarbleHex,
    testing::Values(
        hex_case{"one_page", ONE_PAGE, 0, range("0x0000", "0x0080", "0x0080", 1), "", 0, 1, {{0, SIXTEEN}}},
        hex_case{"lf_endings",
                 rec(0, SIXTEEN) + "\n:00000001FF\n",
                 0,
                 range("0x0000", "0x0080", "0x0080", 1),
                 "",
                 0,
                 1,
                 {{0, SIXTEEN}}},
        hex_case{"no_final_line_ending",
                 rec(0, SIXTEEN) + "\r\n:00000001FF",
                 0,
                 range("0x0000", "0x0080", "0x0080", 1),
                 "",
                 0,
                 1,
                 {{0, SIXTEEN}}},
        hex_case{"records_of_32_and_255_bytes",
                 rec(0x1000, counting(1, 32)) + "\n" + rec(0x2000, counting(7, 255)) + "\n",
                 0,
                 range("0x1000", "0x2100", "0x1100", 34),
                 "",
                 0x1000,
                 34,
                 {{0x1000, counting(1, 32)}, {0x2000, counting(7, 255)}}},
        hex_case{"inside_one_page",
                 rec(0x100, {1, 2, 3, 4}) + "\r\n" + END,
                 0,
                 range("0x0100", "0x0180", "0x0080", 1),
                 "",
                 0x100,
                 1,
                 {{0x100, {1, 2, 3, 4}}}},
        hex_case{"across_a_page_boundary",
                 rec(0x7F, {0xAA, 0x55}) + "\r\n",
                 0,
                 range("0x0000", "0x0100", "0x0100", 2),
                 "",
                 0,
                 2,
                 {{0x7F, {0xAA, 0x55}}}},
        hex_case{"ending_on_a_page_end",
                 rec(0xF0, SIXTEEN) + "\r\n",
                 0,
                 range("0x0080", "0x0100", "0x0080", 1),
                 "",
                 0x80,
                 1,
                 {{0xF0, SIXTEEN}}},
        hex_case{"gap_of_zero_pages",
                 rec(0, counting(0, 255)) + "\r\n" + rec(0xFF, {9}) + "\r\n" + rec(0x300, SIXTEEN) + "\r\n",
                 0,
                 range("0x0000", "0x0380", "0x0380", 7),
                 "",
                 0,
                 7,
                 {{0, counting(0, 255)}, {0xFF, {9}}, {0x300, SIXTEEN}}},
        hex_case{"last_page",
                 rec(0xFFF0, SIXTEEN) + "\r\n",
                 0,
                 range("0xff80", "0x10000", "0x0080", 1),
                 "",
                 0xFF80,
                 1,
                 {{0xFFF0, SIXTEEN}}},
        hex_case{"whole_image_512_pages",
                 rec(0, {0x11}) + "\r\n" + rec(0xFFFF, {0x22}) + "\r\n",
                 0,
                 range("0x0000", "0x10000", "0x10000", 0),
                 "",
                 0,
                 512,
                 {{0, {0x11}}, {0xFFFF, {0x22}}}},
        hex_case{"128_pages",
                 rec(0x3FFF, {1}) + "\r\n" + rec(0, {2}) + "\r\n",
                 0,
                 range("0x0000", "0x4000", "0x4000", -128),
                 "",
                 0,
                 128,
                 {{0x3FFF, {1}}, {0, {2}}}},
        hex_case{"one_address_only",
                 rec(0x1234, {0x5A}) + "\r\n" + END,
                 0,
                 range("0x1200", "0x1280", "0x0080", 1),
                 "",
                 0x1200,
                 1,
                 {{0x1234, {0x5A}}}},
        hex_case{"overlap_last_wins",
                 rec(0x10, {1, 2, 3, 4}) + "\r\n" + rec(0x12, {9}) + "\r\n",
                 0,
                 range("0x0000", "0x0080", "0x0080", 1),
                 "",
                 0,
                 1,
                 {{0x10, {1, 2, 9, 4}}}},
        hex_case{"lowercase",
                 ":04001000deadbeefb4\r\n",
                 0,
                 range("0x0000", "0x0080", "0x0080", 1),
                 "",
                 0,
                 1,
                 {{0x10, {0xDE, 0xAD, 0xBE, 0xEF}}}},
        hex_case{"address_and_start_records_store_nothing",
                 rec(0, {0, 0}, 4) + "\r\n" + rec(0, {0, 0}, 2) + "\r\n" + rec(0x200, SIXTEEN) + "\r\n" +
                     rec(0, {0, 0, 0x12, 0x34}, 3) + "\r\n" + rec(0, {0, 0, 0x12, 0x34}, 5) + "\r\n" + END,
                 0,
                 range("0x0200", "0x0280", "0x0080", 1),
                 "",
                 0x200,
                 1,
                 {{0x200, SIXTEEN}}},
        hex_case{"lines_after_end_of_file_are_read",
                 END + rec(0x40, {7}) + "\r\n",
                 0,
                 range("0x0000", "0x0080", "0x0080", 1),
                 "",
                 0,
                 1,
                 {{0x40, {7}}}},

        hex_case{"empty_file", "", 1, "", "in.hex: no data to send\n"},
        hex_case{"only_records_without_data", rec(0x100, {}) + "\r\n" + END, 1, "", "in.hex: no data to send\n"},
        hex_case{"blank_line", ONE_PAGE + "\r\n", 1, "", rejected("invalid INTEL HEX format, len: 0", "")},
        hex_case{"blank_line_lf", rec(0, SIXTEEN) + "\n\n", 1, "", rejected("invalid INTEL HEX format, len: 0", "")},
        hex_case{"space_before_colon", " " + END, 1, "", rejected("invalid INTEL HEX format, len: 12", " :00000001FF")},
        hex_case{"too_short", ":0000\r\n", 1, "", rejected("invalid INTEL HEX format, len: 5", ":0000")},
        hex_case{"count_says_more_than_carried", ":04000000010203F6\r\n", 1, "",
                 rejected("invalid len: 17, expected 19", ":04000000010203F6")},
        hex_case{"trailing_spaces", ":00000001FF  \r\n", 1, "",
                 rejected("invalid len: 13, expected 11", ":00000001FF  ")},
        hex_case{"too_long_for_any_record", ":FF000000" + std::string(514, '0') + "\r\n", 1, "",
                 rejected("invalid len: 523, expected 521", ":FF000000" + std::string(514, '0'))},
        hex_case{"bad_checksum", ":0300300002337A1F\r\n", 1, "",
                 rejected("invalid checksum: sum: 0x1e chcksum: 0x1f", ":0300300002337A1F")},
        // Damage: after the colon only hex digits count; anything else, a zero byte too,
        // rejects the line, which is shown with its control characters escaped.
        hex_case{"non_hex_in_data", ":0300300002X37A1E\r\n", 1, "",
                 rejected("invalid character 'X' in column 12", ":0300300002X37A1E")},
        hex_case{"non_hex_in_place_of_zero", ":02001000G1G2EB\r\n", 1, "",
                 rejected("invalid character 'G' in column 10", ":02001000G1G2EB")},
        hex_case{"non_hex_data_byte", ":01010000zzFE\r\n" + END, 1, "",
                 rejected("invalid character 'z' in column 10", ":01010000zzFE")},
        hex_case{"non_hex_in_address", ":0101G00055A9\r\n", 1, "",
                 rejected("invalid character 'G' in column 6", ":0101G00055A9")},
        hex_case{"non_hex_in_checksum", ":0101000055AX\r\n", 1, "",
                 rejected("invalid character 'X' in column 13", ":0101000055AX")},
        hex_case{"non_hex_in_byte_count", ":0G000001FF\r\n", 1, "",
                 rejected("invalid character 'G' in column 3", ":0G000001FF")},
        hex_case{"non_hex_in_type", ":000000G1FF\r\n", 1, "",
                 rejected("invalid character 'G' in column 8", ":000000G1FF")},
        hex_case{"carriage_return_inside", ":0101000055\rA9\r\n", 1, "",
                 rejected("invalid len: 14, expected 13", ":0101000055\\x0dA9")},
        hex_case{"zero_byte_inside_a_record",
                 std::string(":010100\0"
                             "055A9\r\n",
                             15) +
                     END,
                 1, "", rejected("invalid character '\\x00' in column 8", ":010100\\x00055A9")},
        hex_case{"zero_byte_after_a_record", std::string(":0101000055A9\0 this is not hex\r\n", 32), 1, "",
                 rejected("invalid len: 30, expected 13", ":0101000055A9\\x00 this is not hex")},
        hex_case{"zero_byte_after_an_end_record",
                 std::string(":000000\0"
                             "01FF\r\n",
                             14),
                 1, "", rejected("invalid len: 12, expected 11", ":000000\\x0001FF")},
        hex_case{"zero_byte_line_at_the_end", ONE_PAGE + std::string(1, '\0'), 1, "",
                 rejected("invalid INTEL HEX format, len: 1", "\\x00")},
        hex_case{"first_bad_line_is_named", ":01010000zzFE\r\n:0300300002337A1F\r\n" + END, 1, "",
                 rejected("invalid character 'z' in column 10", ":01010000zzFE")},
        hex_case{"bad_line_after_good_ones_sends_nothing", ONE_PAGE + ":00000001FE\r\n", 1, "",
                 rejected("invalid checksum: sum: 0xff chcksum: 0xfe", ":00000001FE")},
        hex_case{"unknown_record_type", rec(0, {1}, 6) + "\r\n", 1, "",
                 rejected("invalid record type: 0x06", rec(0, {1}, 6))},
        hex_case{"extended_linear_address_not_zero", rec(0, {0, 1}, 4) + "\r\n" + ONE_PAGE, 1, "",
                 rejected("unsupported extended address: 0x0001", rec(0, {0, 1}, 4))},
        hex_case{"extended_segment_address_not_zero", rec(0, {0x10, 0}, 2) + "\r\n", 1, "",
                 rejected("unsupported extended address: 0x1000", rec(0, {0x10, 0}, 2))},
        hex_case{"extended_address_of_three_bytes", rec(0, {0, 0, 0}, 4) + "\r\n", 1, "",
                 rejected("invalid len: 17, expected 15", rec(0, {0, 0, 0}, 4))},
        hex_case{"data_passing_the_last_address", rec(0xFFF8, SIXTEEN) + "\r\n", 1, "",
                 rejected("invalid address: data passes 0xFFFF", rec(0xFFF8, SIXTEEN))}),
    case_name<hex_case>);

class PagewarbleCli : public testing::TestWithParam<cli_case> {};

TEST_P(PagewarbleCli, PrintsExitsAndWritesAsExpected) {
    const cli_case& c = GetParam();
    if (needs_missing_device(c.args)) {
        GTEST_SKIP() << "no /dev/full on this platform";
    }
    const scratch_dir dir;
    dir.write("in.hex", rec(0x40, {0xC3}) + "\r\n" + END);
    fs::create_directory(dir.file("folder"));
    expect_run(PROGRAM, c, dir);
}

namespace {

const std::string SENT = range("0x0000", "0x0080", "0x0080", 1);

std::vector<std::uint8_t> frame_of_c3_at_40() {
    hex_case c{"", "", 0, "", "", 0, 1, {{0x40, {0xC3}}}};
    return expected_frame(c);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, PagewarbleCli,
    testing::Values(cli_case{.name = "no_arguments", .args = {}, .status = 1, .err = USAGE},
                    cli_case{.name = "unknown_option", .args = {"-x", "in.hex"}, .status = 1, .err = USAGE},
                    cli_case{.name = "c_is_not_an_option_here", .args = {"-c", "in.hex"}, .status = 1, .err = USAGE},
                    cli_case{.name = "three_paths", .args = {"in.hex", "out.wav", "more"}, .status = 1, .err = USAGE},
                    cli_case{.name = "default_rate",
                             .args = {"in.hex", "out.wav"},
                             .out = SENT,
                             .wav = "out.wav",
                             .payload = frame_of_c3_at_40()},
                    cli_case{.name = "missing_input",
                             .args = {"missing.hex", "out.wav"},
                             .status = 1,
                             .err = "missing.hex: No such file or directory\n"},
                    cli_case{.name = "directory_input",
                             .args = {"folder", "out.wav"},
                             .status = 1,
                             .err = "folder: " + DIRECTORY_ERROR + "\n"},
                    cli_case{.name = "output_disk_full",
                             .args = {"in.hex", "/dev/full"},
                             .status = 1,
                             .out = SENT,
                             .err = "/dev/full: No space left on device\n"}),
    case_name<cli_case>);

INSTANTIATE_TEST_SUITE_P(SampleRate, PagewarbleCli,
                         testing::ValuesIn(sample_rate_cases({"in.hex", USAGE, SENT, frame_of_c3_at_40()})),
                         case_name<cli_case>);
