#include "cli_case.hpp"

#include <algorithm>
#include <filesystem>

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
    const decoded_signal decoded = decode_samples(wav.samples.data(), wav.samples.size());
    ASSERT_EQ(decoded.error, "");
    if (c.filled.length == 0) {
        EXPECT_EQ(decoded.payload, c.payload);
        return;
    }
    EXPECT_EQ(decoded.payload.size(), c.filled.length);
    EXPECT_TRUE(std::all_of(decoded.payload.begin(), decoded.payload.end(),
                            [&](std::uint8_t byte) { return byte == c.filled.byte; }));
}
