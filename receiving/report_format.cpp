#include "report_format.hpp"

#include <cmath>
#include <cstdlib>

nlohmann::ordered_json rounded(std::optional<double> value, int digits) {
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    // Rounded as printf rounds the value itself, so that the JSON report states the same
    // figure as the text one (scaling first would round 0.1134375 up from just below).
    return std::strtod(format("%.*f", digits, *value).c_str(), nullptr);
}
