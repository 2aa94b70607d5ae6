// pagewarble: sends an Intel HEX firmware image as a flash frame, live on the default
// audio output or into a WAV file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_frame.hpp"
#include "intel_hex.hpp"
#include "rate_option.hpp"
#include "send.hpp"

namespace {
[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [-s samples] file [outputfile.wav]\n", program);
    std::exit(1);
}
} // namespace

int main(int argc, char** argv) {
    const char* const program = argc > 0 && argv[0] != nullptr ? argv[0] : "pagewarble";
    std::int32_t rate = DEFAULT_SAMPLE_RATE;

    int next = 1;
    while (next < argc && argv[next][0] == '-') {
        if (next == argc - 1 || std::strcmp(argv[next], "-s") != 0) {
            usage(program);
        }
        if (read_sample_rate(program, argv[next + 1], &rate) != 0) {
            return 1;
        }
        next += 2;
    }
    const int left = argc - next;
    if (left != 1 && left != 2) {
        usage(program);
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

    const flash_frame frame = build_flash_frame();
    if (frame.bytes == nullptr) {
        return 1;
    }
    const int status = send_waveform(frame.bytes, frame.length, rate, out_path) == 0 ? 0 : 1;
    std::fclose(file);
    return status;
}
