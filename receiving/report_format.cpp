/*
 * Scales, rounds and scales back: 0.12345 to 3 digits gives 123/1000 = 0.123.
 */
#include "report_format.hpp"

#include <cmath>

nlohmann::ordered_json rounded(std::optional<double> value, int digits) {
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    const double scale = std::pow(10.0, digits);
    return std::round(*value * scale) / scale;
}
