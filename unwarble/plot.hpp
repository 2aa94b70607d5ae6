// The picture that --plot writes: an SVG file with the payload's run lengths against the
// decision points and, when decoding went wrong or a check byte was wrong, the samples
// around that place.
#pragma once

#include <string>

#include "decode_report.hpp"

// The SVG text: the same report gives the same bytes on every platform.
std::string plot_svg(const report_input& in, const report& r);

// Writes the picture to `path`. On failure says why on stderr, removes what was written
// and returns false.
bool write_plot(const std::string& path, const report_input& in, const report& r);
