#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

std::int32_t text_to_int(const char* text) {
    while (is_space(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > LIMIT) {
            value = LIMIT;
        }
    }
    if (negative) {
        return static_cast<std::int32_t>(-value);
    }
    return static_cast<std::int32_t>(value == LIMIT ? LIMIT - 1 : value);
}

int read_sample_rate(const char* program, const char* text, std::int32_t* rate) {
    const std::int32_t value = text_to_int(text);
    if (value < MIN_SAMPLE_RATE) {
        std::fprintf(stderr, "%s: invalid value of samples: %s, minimum is %d.\n", program, text, MIN_SAMPLE_RATE);
        return -1;
    }
    if (value > MAX_SAMPLE_RATE) {
        std::fprintf(stderr, "%s: invalid value of samples: %s, maximum is %d.\n", program, text, MAX_SAMPLE_RATE);
        return -1;
    }
    *rate = value;
    return 0;
}

void exit_with_usage(const command_syntax& syntax, const char* program) {
    std::fprintf(stderr, syntax.usage, program);
    std::exit(1);
}

options read_options(int argc, char** argv, const command_syntax& syntax) {
    options read{argc > 0 && argv[0] != nullptr ? argv[0] : syntax.name, DEFAULT_SAMPLE_RATE, false, 1};
    int& next = read.first_path;
    while (next < argc && argv[next][0] == '-') {
        if (syntax.takes_zero_stream && std::strcmp(argv[next], "-c") == 0) {
            read.zero_stream = true;
            ++next;
            continue;
        }
        if (next == argc - 1 || std::strcmp(argv[next], "-s") != 0) {
            exit_with_usage(syntax, read.program);
        }
        if (read_sample_rate(read.program, argv[next + 1], &read.rate) != 0) {
            std::exit(1);
        }
        next += 2;
    }
    return read;
}
