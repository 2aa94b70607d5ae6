#include "cli_case.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "run_program.hpp"
#include "test_files.hpp"
#include "wav_decode.hpp"

std::string with_program(std::string text, const std::string& program) {
    for (std::size_t at = text.find("{prog}"); at != std::string::npos; at = text.find("{prog}", at)) {
        text.replace(at, 6, program);
        at += program.size();
    }
    return text;
}

void expect_run(const std::string& program, const cli_case& c, const scratch_dir& dir) {
    const program_result run = run_program(program, c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, native_text(c.out));
    EXPECT_EQ(run.err, native_text(with_program(c.err, program)));
    if (c.wav == nullptr) {
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
        return;
    }
    const wav_contents wav = read_wav(dir.file(c.wav));
    ASSERT_EQ(wav.error, "");
    EXPECT_EQ(wav.rate, c.rate);
    EXPECT_EQ(wav.bytes_per_second, c.rate);
    const decoded_signal decoded = decode_sent_samples(wav.samples.data(), wav.samples.size());
    ASSERT_EQ(decoded.error, "");
    if (c.filled.length == 0) {
        EXPECT_EQ(decoded.payload, c.payload);
        return;
    }
    EXPECT_EQ(decoded.payload.size(), c.filled.length);
    EXPECT_TRUE(std::all_of(decoded.payload.begin(), decoded.payload.end(),
                            [&](std::uint8_t byte) { return byte == c.filled.byte; }));
}

std::vector<cli_case> sample_rate_cases(const sender_runs& s) {
    const std::string& in = s.input;
    const auto sends = [&](const char* name, std::vector<std::string> args, std::uint32_t rate) {
        return cli_case{
            .name = name, .args = std::move(args), .out = s.sent, .wav = "out.wav", .payload = s.payload, .rate = rate};
    };
    const auto fails = [](const char* name, std::vector<std::string> args, std::string err) {
        return cli_case{.name = name, .args = std::move(args), .status = 1, .err = std::move(err)};
    };
    return {
        fails("s_alone", {"-s"}, s.usage),
        fails("value_glued_to_s", {"-s8000", in, "out.wav"}, s.usage),
        fails("options_only_before_the_input", {in, "-s", "8000"}, s.usage),
        fails("rate_checked_before_missing_file", {"-s", "100"}, too_low("100")),
        fails("rate_one_below", {"-s", "7999", in, "out.wav"}, too_low("7999")),
        fails("rate_one_above", {"-s", "44101", in, "out.wav"}, too_high("44101")),
        fails("rate_huge", {"-s", "99999999999", in, "out.wav"}, too_high("99999999999")),
        fails("rate_digits_then_text", {"-s", "12abc", in, "out.wav"}, too_low("12abc")),
        fails("rate_negative", {"-s", "-5", in}, too_low("-5")),
        fails("rate_value_is_c", {"-s", "-c", in}, too_low("-c")),
        fails("rate_not_a_number", {"-s", "abc", in, "out.wav"}, too_low("abc")),
        fails("first_bad_rate_ends_run", {"-s", "100", "-s", "8000", in, "out.wav"}, too_low("100")),
        sends("rate_8000", {"-s", "8000", in, "out.wav"}, 8000),
        sends("rate_44100", {"-s", "44100", in, "out.wav"}, 44100),
        sends("rate_digits_then_text_accepted", {"-s", "8000xyz", in, "out.wav"}, 8000),
        sends("rate_read_like_atoi", {"-s", " +8000xyz", in, "out.wav"}, 8000),
        sends("last_rate_counts", {"-s", "9000", "-s", "11025", in, "out.wav"}, 11025),
        // The default rate, into a file named like the option.
        cli_case{.name = "option_after_input_is_output_name",
                 .args = {in, "-s"},
                 .out = s.sent,
                 .wav = "-s",
                 .payload = s.payload},
    };
}

std::string hex_record(unsigned address, const std::vector<unsigned>& data, unsigned type) {
    char part[16];
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(part, sizeof part, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    std::string line = part;
    for (const unsigned byte : data) {
        std::snprintf(part, sizeof part, "%02X", byte);
        line += part;
        sum += byte;
    }
    std::snprintf(part, sizeof part, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + part;
}
