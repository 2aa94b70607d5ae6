// What unwarble's and devicesim's reports format their text and numbers with.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// printf into a string.
std::string format(const char* pattern, auto... values) {
    const int length = std::snprintf(nullptr, 0, pattern, values...);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

// A number kept to `digits` decimals, as a report states it (scaled and rounded half away
// from zero, alike on every platform); null when unknown or not finite.
nlohmann::ordered_json rounded(std::optional<double> value, int digits);
