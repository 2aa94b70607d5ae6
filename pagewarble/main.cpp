// pagewarble: sends an Intel HEX firmware image as a flash frame, live on the default
// audio output or into a WAV file.
#include <cstdio>

#include "flash_frame.hpp"
#include "intel_hex.hpp"
#include "options.hpp"
#include "platform.hpp"
#include "send.hpp"

namespace {
constexpr command_syntax SYNTAX{"pagewarble", "usage: %s [-s samples] file [outputfile.wav]\n", false};
} // namespace

int main(int argc, char** argv) {
    ignore_broken_pipe();
    const options opts = read_options(argc, argv, SYNTAX);
    const int next = opts.first_path;
    const int left = argc - next;
    if (left != 1 && left != 2) {
        exit_with_usage(SYNTAX, opts.program);
    }
    const char* const in_path = argv[next];
    const char* const out_path = left == 2 ? argv[next + 1] : nullptr;

    std::FILE* file = std::fopen(in_path, "rb");
    if (file == nullptr) {
        std::perror(in_path);
        return 1;
    }
    if (read_intel_hex(file) != 0) {
        std::fclose(file);
        return 1;
    }
    // A read error ends the reader like the end of the file; a cut-off image must not
    // be flashed as if it were whole.
    if (std::ferror(file) != 0) {
        std::perror(in_path);
        std::fclose(file);
        return 1;
    }
    if (image_low > image_high) {
        std::fprintf(stderr, "%s: no data to send\n", in_path);
        std::fclose(file);
        return 1;
    }

    // The frame is kept until the process ends, like the waveform built from it.
    static const flash_frame frame = build_flash_frame();
    if (frame.bytes == nullptr) {
        return 1;
    }
    const int status = send_waveform(frame.bytes, frame.length, opts.rate, out_path) == 0 ? 0 : 1;
    std::fclose(file);
    return status;
}
