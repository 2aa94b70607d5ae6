// bytewarble: sends a file's bytes, or a long stream of zero bytes, as the line code
// signal, live on the default audio output or into a WAV file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "line_code.hpp"
#include "rate_option.hpp"
#include "send.hpp"

namespace {

constexpr std::int32_t ZERO_STREAM_LENGTH = 10000000;

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [-c] [-s samples] file [outputfile.wav]\n", program);
    std::exit(1);
}

// Position of the end of the file as a 64-bit number, so that files past 2 GiB are
// measured right on every platform; -1 when it cannot be read.
std::int64_t measure_length(std::FILE* file) {
#ifdef _WIN32
    if (_fseeki64(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t length = _ftelli64(file);
    _fseeki64(file, 0, SEEK_SET);
#else
    if (fseeko(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t length = ftello(file);
    fseeko(file, 0, SEEK_SET);
#endif
    return length;
}

bool is_directory(std::FILE* file) {
#ifdef _WIN32
    struct _stat64 info {};
    return _fstat64(_fileno(file), &info) == 0 && (info.st_mode & _S_IFDIR) != 0;
#else
    struct stat info {};
    return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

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
    const std::int64_t length = measure_length(file);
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
    const char* const program = argc > 0 && argv[0] != nullptr ? argv[0] : "bytewarble";
    std::int32_t rate = DEFAULT_SAMPLE_RATE;
    bool zero_stream = false;

    int next = 1;
    while (next < argc && argv[next][0] == '-') {
        if (std::strcmp(argv[next], "-c") == 0) {
            zero_stream = true;
            ++next;
            continue;
        }
        if (next == argc - 1 || std::strcmp(argv[next], "-s") != 0) {
            usage(program);
        }
        if (read_sample_rate(program, argv[next + 1], &rate) != 0) {
            return 1;
        }
        next += 2;
    }

    const int left = argc - next;
    const char* const out_path = left == 2 ? argv[next + 1] : nullptr;
    std::uint8_t* payload = nullptr;
    std::int32_t count = 0;
    if (zero_stream) {
        payload = static_cast<std::uint8_t*>(std::calloc(ZERO_STREAM_LENGTH, 1));
        if (payload == nullptr) {
            std::perror("calloc");
            return 1;
        }
        count = ZERO_STREAM_LENGTH;
    } else {
        if (left != 1 && left != 2) {
            usage(program);
        }
        payload = load_file(argv[next], &count);
    }

    const int result = send_waveform(payload, count, rate, out_path);
    std::free(payload);
    return result == 0 ? 0 : 1;
}
