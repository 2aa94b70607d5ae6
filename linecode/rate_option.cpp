#include "rate_option.hpp"

#include <cstdio>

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
