// The decoder's SSE path and its scalar path give the same results, to the last bit and
// run statistics included, on every recording of the impairment table (and the failure
// cases beside it) and on the decoder's fuzz seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

const std::string SSE = native_path(DIGEST_SSE_PATH);
const std::string SCALAR = native_path(DIGEST_SCALAR_PATH);

// Files of the folder and its subfolders, in a fixed order.
std::vector<fs::path> files_under(const std::string& folder, bool audio_only) {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (!audio_only || extension == ".wav" || extension == ".flac")) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void expect_same_digest(const std::vector<std::string>& args) {
    const program_result sse = run_program(SSE, args, "");
    const program_result scalar = run_program(SCALAR, args, "");
    ASSERT_EQ(sse.status, 0) << sse.err;
    ASSERT_EQ(scalar.status, 0) << scalar.err;
    EXPECT_NE(sse.out, "");
    EXPECT_EQ(sse.out, scalar.out) << args.back();
}

} // namespace

TEST(DecoderPaths, AgreeOnEveryRecording) {
    const std::vector<fs::path> recordings = files_under(RECORDINGS_DIR, true);
    ASSERT_GT(recordings.size(), 20U);
    for (const fs::path& recording : recordings) {
        expect_same_digest({native_path(recording.string())});
    }
}

TEST(DecoderPaths, AgreeOnTheFuzzSeeds) {
    const std::vector<fs::path> seeds = files_under(DECODER_SEEDS_DIR, false);
    ASSERT_FALSE(seeds.empty());
    for (const fs::path& seed : seeds) {
        expect_same_digest({"--fuzz-input", native_path(seed.string())});
    }
}
