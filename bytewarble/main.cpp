// bytewarble: sends a file's bytes, or a long stream of zero bytes, as the line code
// signal, live on the default audio output or into a WAV file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "line_code.hpp"
#include "options.hpp"
#include "platform_io.hpp"
#include "send.hpp"

namespace {

constexpr command_syntax SYNTAX{"bytewarble", "usage: %s [-c] [-s samples] file [outputfile.wav]\n", true};

// Reads the whole input file into one buffer of its exact length. Exits with status 1
// on any failure: a payload that is partly missing must never be sent.
std::uint8_t* load_file(const char* path, std::int32_t* count) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    if (is_directory(file)) {
        errno = EISDIR;
        std::perror(path);
        std::exit(1);
    }
    const std::int64_t length = file_length(file);
    if (length > MAX_PAYLOAD_BYTES) {
        std::fprintf(stderr, "%s: too large: %lld bytes; at most %ld bytes fit in one waveform\n", path,
                     static_cast<long long>(length), static_cast<long>(MAX_PAYLOAD_BYTES));
        std::exit(1);
    }
    // An empty file is a valid payload; a length that could not be measured is not.
    auto* buffer = length < 0 ? nullptr : static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (buffer == nullptr) {
        std::perror("malloc");
        std::exit(1);
    }
    const auto wanted = static_cast<std::size_t>(length);
    const std::size_t got = std::fread(buffer, 1, wanted, file);
    if (got != wanted) {
        if (std::ferror(file) != 0) {
            std::perror(path);
        } else {
            std::fprintf(stderr, "%s: read %zu of %zu bytes: the file changed while it was read\n", path, got, wanted);
        }
        std::exit(1);
    }
    std::fclose(file);
    *count = static_cast<std::int32_t>(length);
    return buffer;
}

} // namespace

int main(int argc, char** argv) {
    ignore_broken_pipe();
    const options opts = read_options(argc, argv, SYNTAX);
    const int next = opts.first_path;
    const int left = argc - next;
    const char* const out_path = left == 2 ? argv[next + 1] : nullptr;
    std::uint8_t* payload = nullptr;
    std::int32_t count = 0;
    if (opts.zero_stream) {
        payload = static_cast<std::uint8_t*>(std::calloc(ZERO_STREAM_LENGTH, 1));
        if (payload == nullptr) {
            std::perror("calloc");
            return 1;
        }
        count = ZERO_STREAM_LENGTH;
    } else {
        if (left != 1 && left != 2) {
            exit_with_usage(SYNTAX, opts.program);
        }
        payload = load_file(argv[next], &count);
    }

    const int result = send_waveform(payload, count, opts.rate, out_path);
    std::free(payload);
    return result == 0 ? 0 : 1;
}
