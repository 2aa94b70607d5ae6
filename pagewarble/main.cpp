// pagewarble: sends an Intel HEX firmware image as a flash frame, live on the default
// audio output or into a WAV file.
#include <cstdio>

#include "flash_frame.hpp"
#include "options.hpp"
#include "platform_io.hpp"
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

    // The frame is kept until the process ends, like the waveform built from it.
    static const flash_frame frame = flash_frame_from_hex(in_path, stdout);
    if (frame.bytes == nullptr) {
        return 1;
    }
    // The range and page lines are out before any error of the sending stage, so that
    // the error is the last line of the output where both streams meet (an IDE's console).
    std::fflush(stdout);
    return send_waveform(frame.bytes, frame.length, opts.rate, out_path) == 0 ? 0 : 1;
}
