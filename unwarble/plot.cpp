#include "plot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#include "decoder.hpp"
#include "wav_file.hpp"

namespace {

// ---- numbers and text, the same on every platform: no locale, no printf, and no maths
// library function whose last bit may differ between C libraries

std::string integer_text(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return {digits, end};
}

// `value` rounded to `decimals` places (halves away from zero).
std::string fixed(double value, int decimals) {
    double scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    const long long scaled = std::llround(value * scale);
    auto magnitude = static_cast<std::uint64_t>(scaled < 0 ? -scaled : scaled);
    // Digits from the last, with the point after `decimals` of them.
    char reversed[32];
    std::size_t length = 0;
    for (int place = 0; magnitude > 0 || place <= decimals; ++place) {
        if (place == decimals && decimals > 0) {
            reversed[length++] = '.';
        }
        reversed[length++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    if (scaled < 0) {
        reversed[length++] = '-';
    }
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = reversed[length - 1 - i];
    }
    return text;
}

// A coordinate, to a tenth of a pixel.
std::string px(double value) {
    return fixed(value, 1);
}

// log10 from frexp (exact) and a series of additions and multiplications, which every
// IEEE platform computes alike.
double log10_of(double x) {
    int exponent = 0;
    const double mantissa = std::frexp(x, &exponent); // in [0.5, 1)
    const double z = (mantissa - 1) / (mantissa + 1); // |z| <= 1/3
    const double z2 = z * z;
    double term = z;
    double sum = 0;
    for (int k = 1; k < 60; k += 2) {
        sum += term / k;
        term *= z2;
    }
    constexpr double LN2 = 0.69314718055994530942;
    constexpr double LN10 = 2.30258509299404568402;
    return (2 * sum + exponent * LN2) / LN10;
}

// Text for an XML attribute or element: markup characters escaped, control characters and
// bytes that are not UTF-8 (a path may hold any) replaced, so that the file stays XML.
std::string xml_text(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c < 0x20 ? '?' : static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied; anything else becomes U+FFFD.
        const std::size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (valid && length == 3) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            valid = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
        } else if (valid && length == 4) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            valid = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// At most `limit` characters (bytes) of a long name: its end, which names the file.
std::string shortened(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t from = text.size() - (limit - 3);
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) {
        ++from; // not inside a UTF-8 sequence
    }
    return "..." + text.substr(from);
}

// ---- layout

constexpr double WIDTH = 520;
constexpr double LEFT = 64; // both panels' plot areas
constexpr double RIGHT = 500;
constexpr const char* FONT = "DejaVu Sans, Verdana, Arial, sans-serif";
constexpr const char* INK = "#222222";
constexpr const char* GRID = "#d0d0d0";
constexpr const char* ZERO_COLOUR = "#2f6fb5";
constexpr const char* ONE_COLOUR = "#d9681e";
constexpr const char* FAIL_COLOUR = "#c81e1e";

// The histogram's x axis, in T, and its bars: BAR_STEPS counting steps each, so that no
// bar holds both kinds of run.
constexpr double T_FROM = 0.5;
constexpr double T_TO = 5.0;
constexpr std::size_t BAR_STEPS = 32;
static_assert(ZERO_RUN_STEPS % BAR_STEPS == 0 && RUN_STEPS % BAR_STEPS == 0);
constexpr double HISTOGRAM_HEIGHT = 200;
constexpr double HEADROOM = 26; // above the highest decade, for the margin's label

struct svg {
    std::string text;

    void line(double x1, double y1, double x2, double y2, const char* colour, const std::string& extra = "") {
        text += "<line x1=\"" + px(x1) + "\" y1=\"" + px(y1) + "\" x2=\"" + px(x2) + "\" y2=\"" + px(y2) +
                "\" stroke=\"" + colour + "\"" + extra + "/>\n";
    }
    void rect(double x, double y, double w, double h, const char* fill, const std::string& extra = "") {
        text += "<rect x=\"" + px(x) + "\" y=\"" + px(y) + "\" width=\"" + px(w) + "\" height=\"" + px(h) +
                "\" fill=\"" + fill + "\"" + extra + "/>\n";
    }
    // `anchor`: start, middle or end.
    void label(double x, double y, const std::string& content, double size, const char* anchor,
               const std::string& extra = "") {
        text += "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\" font-size=\"" + fixed(size, 0) + "\"";
        if (std::string(anchor) != "start") {
            text += std::string(" text-anchor=\"") + anchor + "\"";
        }
        text += extra + ">" + xml_text(content) + "</text>\n";
    }
};

std::uint64_t steps_count(const signal_result& r, std::size_t step) {
    std::uint64_t n = 0;
    for (std::size_t table = 0; table < RUN_COUNT_TABLES; ++table) {
        n += r.run_counts[table * RUN_STEPS + step];
    }
    return n;
}

// 1, 10, 100, 1k ... as the count axis labels them.
std::string count_label(int decade) {
    static constexpr std::array<const char*, 3> SUFFIXES = {"", "k", "M"};
    const auto group = static_cast<std::size_t>(std::min(decade / 3, 2));
    std::string digits(static_cast<std::size_t>(decade) - group * 3 + 1, '0');
    digits.front() = '1';
    digits.append(SUFFIXES[group]);
    return digits;
}

// The narrowest gap between a run and a decision point: its two ends, in T.
struct gap {
    double run = 0;
    double decision = 0;
};

gap narrowest_gap(const run_stats& zeros, const run_stats& ones, double margin) {
    const std::array<gap, 4> gaps = {gap{zeros.min, SHORTEST_RUN}, gap{zeros.max, BIT_THRESHOLD},
                                     gap{ones.min, BIT_THRESHOLD}, gap{ones.max, END_RUN_MIN}};
    const std::array<std::uint64_t, 4> counts = {zeros.count, zeros.count, ones.count, ones.count};
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (counts[i] > 0 && std::abs(gaps[i].run - gaps[i].decision) == margin) {
            return gaps[i];
        }
    }
    return gaps[0];
}

// Draws the run-length histogram with its top at `top`; returns the y below it.
double histogram(svg& s, const report_input& in, const report& rep, double top) {
    const signal_result& r = in.d.result;
    // The runs were counted in the T the decoder decided with; the picture, like the
    // report, measures them in the T of the whole signal where the end mark gave it.
    const double scale = r.whole_period > 0 ? r.period / r.whole_period : 1;
    const double bottom = top + HISTOGRAM_HEIGHT;
    const auto x_of = [](double t) { return LEFT + (t - T_FROM) / (T_TO - T_FROM) * (RIGHT - LEFT); };

    s.text += "<g id=\"histogram\">\n";
    s.label(LEFT - 48, top - 30, "Run lengths of the payload", 16, "start", " font-weight=\"bold\"");

    // Bars, counted per BAR_STEPS steps.
    std::vector<std::uint64_t> bars(RUN_STEPS / BAR_STEPS, 0);
    std::uint64_t highest = 0;
    for (std::size_t step = 0; step < RUN_STEPS; ++step) {
        bars[step / BAR_STEPS] += steps_count(r, step);
    }
    for (const std::uint64_t n : bars) {
        highest = std::max(highest, n);
    }
    // The count axis: decades from 1 up to the one above the highest bar; a bar of one run
    // still shows, standing on 0.5.
    int decades = 1;
    for (double limit = 10; limit < static_cast<double>(highest); limit *= 10) {
        ++decades;
    }
    constexpr double FLOOR = -0.30103; // log10(0.5)
    const auto y_of = [&](double count) {
        return bottom - (log10_of(count) - FLOOR) / (decades - FLOOR) * (HISTOGRAM_HEIGHT - HEADROOM);
    };

    // Grid, count axis and its labels.
    s.text += "<g id=\"count-axis\">\n";
    double power = 1;
    for (int decade = 0; decade <= decades; ++decade, power *= 10) {
        const double y = y_of(power);
        s.line(LEFT, y, RIGHT, y, GRID);
        s.label(LEFT - 6, y + 4, count_label(decade), 13, "end");
    }
    s.text += "</g>\n";
    s.label(LEFT - 46, top + HISTOGRAM_HEIGHT / 2, "runs (log scale)", 13, "middle",
            " transform=\"rotate(-90 " + px(LEFT - 46) + " " + px(top + HISTOGRAM_HEIGHT / 2) + ")\"");

    // The nominal lengths, behind the bars.
    for (const auto& [t, name, colour] :
         {std::tuple{2.0, "0 bit", ZERO_COLOUR}, std::tuple{3.0, "1 bit", ONE_COLOUR}}) {
        s.line(x_of(t), top, x_of(t), bottom, colour, " stroke-dasharray=\"4 3\" class=\"nominal\"");
        s.label(x_of(t), top - 4, name, 13, "middle", std::string(" fill=\"") + colour + "\"");
    }

    // The margin: the narrowest gap between a run and a decision point, shaded.
    const run_stats zeros = payload_runs_whole(r, false);
    const run_stats ones = payload_runs_whole(r, true);
    if (rep.margin) {
        const double margin = *rep.margin;
        const gap g = narrowest_gap(zeros, ones, margin);
        const double from = std::min(x_of(g.run), x_of(g.decision));
        const double width = std::max(std::abs(x_of(g.run) - x_of(g.decision)), 2.0);
        s.rect(from, top, width, HISTOGRAM_HEIGHT, FAIL_COLOUR, " fill-opacity=\"0.18\" id=\"margin-gap\"");
        const double centre = std::clamp(from + width / 2, LEFT + 50, RIGHT - 50);
        s.label(centre, top + 16, "margin " + fixed(margin, 2) + " T", 13, "middle",
                std::string(" id=\"margin\" font-weight=\"bold\" fill=\"") + FAIL_COLOUR + "\"");
    }

    // Bars, each with its range and count as a tooltip.
    s.text += "<g id=\"bars\">\n";
    for (std::size_t bar = 0; bar < bars.size(); ++bar) {
        if (bars[bar] == 0) {
            continue;
        }
        const std::size_t step = bar * BAR_STEPS;
        const double t0 = (SHORTEST_RUN + static_cast<double>(step) / RUN_STEPS_PER_T) * scale;
        const double t1 = (SHORTEST_RUN + static_cast<double>(step + BAR_STEPS) / RUN_STEPS_PER_T) * scale;
        const bool one = step >= ZERO_RUN_STEPS;
        const double y = y_of(static_cast<double>(bars[bar]));
        s.text += "<rect x=\"" + px(x_of(t0)) + "\" y=\"" + px(y) + "\" width=\"" + px(x_of(t1) - x_of(t0)) +
                  "\" height=\"" + px(bottom - y) + "\" fill=\"" + (one ? ONE_COLOUR : ZERO_COLOUR) + "\"><title>" +
                  fixed(t0, 3) + " to " + fixed(t1, 3) + " T: " + integer_text(bars[bar]) + (one ? " 1" : " 0") +
                  "-runs</title></rect>\n";
    }
    s.text += "</g>\n";

    // The decision points, over the bars.
    for (const double t : {SHORTEST_RUN, BIT_THRESHOLD, END_RUN_MIN}) {
        s.line(x_of(t), top - 14, x_of(t), bottom, INK, " stroke-width=\"1.5\" class=\"decision\"");
        s.label(x_of(t) + 3, top - 4, fixed(t, t == std::floor(t) ? 0 : 1), 13, "start", " font-weight=\"bold\"");
    }

    // The length axis.
    s.line(LEFT, bottom, RIGHT, bottom, INK);
    s.text += "<g id=\"length-axis\">\n";
    for (int t = 1; t <= 5; ++t) {
        s.line(x_of(t), bottom, x_of(t), bottom + 5, INK);
        s.label(x_of(t), bottom + 18, integer_text(static_cast<std::uint64_t>(t)), 13, "middle");
    }
    s.text += "</g>\n";
    s.label((LEFT + RIGHT) / 2, bottom + 34, "run length (T, the sender's sample period)", 13, "middle");

    if (!r.found) {
        s.label((LEFT + RIGHT) / 2, top + HISTOGRAM_HEIGHT / 2, "no signal found", 16, "middle");
    }

    // Legend: the two kinds of run and their counts; the decision points.
    const double legend = bottom + 56;
    s.rect(LEFT, legend - 10, 12, 12, ZERO_COLOUR);
    s.label(LEFT + 16, legend, "0-runs: " + integer_text(zeros.count), 13, "start");
    s.rect(LEFT + 130, legend - 10, 12, 12, ONE_COLOUR);
    s.label(LEFT + 146, legend, "1-runs: " + integer_text(ones.count), 13, "start");
    s.line(LEFT + 262, legend - 10, LEFT + 262, legend + 2, INK, " stroke-width=\"1.5\"");
    s.label(LEFT + 268, legend, "decision points", 13, "start");
    s.text += "</g>\n";
    return legend + 12;
}

// Tick spacing of about a fifth of `span`: 1, 2 or 5 times a power of ten; and how many
// decimals its labels need.
std::pair<double, int> tick_step(double span) {
    double step = 1e-9;
    int decimals = 9;
    while (step * 10 <= span / 2) {
        step *= 10;
        decimals = std::max(decimals - 1, 0);
    }
    for (const double factor : {5.0, 2.0, 1.0}) {
        if (step * factor <= span / 3) {
            return {step * factor, decimals};
        }
    }
    return {step, decimals};
}

// What the second panel names as the failure, and how far its shading reaches: the run
// that broke it, the check byte's runs, or the silence after the last edge.
struct failure_mark {
    const char* name;
    std::size_t runs; // after the point, 0: to the window's end
};

failure_mark mark_of(const signal_result& r) {
    switch (r.failure) {
    case decode_failure::bad_run:
        return {"the run that is no bit", 1};
    case decode_failure::lost:
        return {"no more edges", 0};
    case decode_failure::cut_off:
        return {"the recording ends", 0};
    case decode_failure::none:
        break;
    }
    return {"the bad check byte", 8};
}

// Draws the samples around the failure with its top at `top`; returns the y below it.
double where_it_broke(svg& s, const report_input& in, const report& v, double top) {
    const signal_result& r = in.d.result;
    const failure_window& w = r.window;
    constexpr double LABELS = 40; // run lengths above the samples
    constexpr double HEIGHT = 170;
    const double area = top + LABELS; // the samples' area
    const double bottom = area + HEIGHT;

    s.text += "<g id=\"where-it-broke\">\n";
    s.label(LEFT - 48, top - 46, "Where it broke", 16, "start", " font-weight=\"bold\"");
    s.label(LEFT - 48, top - 28, v.reason, 13, "start", std::string(" fill=\"") + FAIL_COLOUR + "\" id=\"failure\"");
    s.label(LEFT - 48, top - 12, v.detail, 12, "start");

    const auto t0 = static_cast<double>(w.first);
    const double t1 = t0 + static_cast<double>(std::max<std::size_t>(w.samples.size(), 2) - 1);
    const auto x_of = [&](double t) { return LEFT + (t - t0) / (t1 - t0) * (RIGHT - LEFT); };
    double low = 0;
    double high = 0;
    for (const float sample : w.samples) {
        low = std::min(low, static_cast<double>(sample));
        high = std::max(high, static_cast<double>(sample));
    }
    for (const window_level& level : w.levels) {
        low = std::min(low, static_cast<double>(level.centre - level.threshold));
        high = std::max(high, static_cast<double>(level.centre + level.threshold));
    }
    const double pad = std::max((high - low) * 0.08, 1e-4);
    low -= pad;
    high += pad;
    const auto y_of = [&](double value) { return bottom - (value - low) / (high - low) * HEIGHT; };

    // The failure's place, shaded, under everything else.
    const failure_mark mark = mark_of(r);
    double shade_end = t1;
    if (mark.runs > 0) {
        std::size_t after = 0;
        for (const window_edge& edge : w.edges) {
            if (edge.time > w.point && ++after == mark.runs) {
                shade_end = edge.time;
                break;
            }
        }
    }
    const double shade_from = std::clamp(x_of(w.point), LEFT, RIGHT);
    const double shade_width = std::max(std::clamp(x_of(shade_end), LEFT, RIGHT) - shade_from, 2.0);
    s.rect(shade_from, area, shade_width, HEIGHT, FAIL_COLOUR, " fill-opacity=\"0.15\"");
    s.line(shade_from, area - LABELS, shade_from, bottom + 26, FAIL_COLOUR,
           " stroke-width=\"1.5\" id=\"failure-point\"");

    // Edges, where each run begins and ends.
    s.text += "<g id=\"edges\">\n";
    for (const window_edge& edge : w.edges) {
        s.line(x_of(edge.time), area, x_of(edge.time), bottom, GRID);
    }
    s.text += "</g>\n";

    // The trigger's thresholds, and the middle between them, as they were stretch by stretch.
    for (const int side : {-1, 0, 1}) {
        std::string points;
        for (std::size_t i = 0; i < w.levels.size(); ++i) {
            const window_level& level = w.levels[i];
            const double from = std::max(t0, static_cast<double>(level.from));
            const double to = i + 1 < w.levels.size() ? static_cast<double>(w.levels[i + 1].from) : t1;
            const double y = y_of(static_cast<double>(level.centre) + side * static_cast<double>(level.threshold));
            points += px(x_of(from)) + "," + px(y) + " " + px(x_of(std::min(to, t1))) + "," + px(y) + " ";
        }
        if (!points.empty()) {
            points.pop_back();
            s.text += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" +
                      (side == 0 ? std::string(GRID) : std::string("#2a8a3a")) + "\"" +
                      (side == 0 ? "" : " stroke-dasharray=\"5 3\" class=\"threshold\"") + "/>\n";
        }
    }

    // The samples. Many samples to a pixel are drawn as each column's lowest and highest.
    std::string points;
    const std::size_t count = w.samples.size();
    const auto columns = static_cast<std::size_t>(RIGHT - LEFT);
    if (count <= 2 * columns) {
        for (std::size_t i = 0; i < count; ++i) {
            points += px(x_of(t0 + static_cast<double>(i))) + "," + px(y_of(w.samples[i])) + " ";
        }
    } else {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t from = c * count / columns;
            const std::size_t to = (c + 1) * count / columns;
            const auto [lowest, highest] = std::minmax_element(w.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                                               w.samples.begin() + static_cast<std::ptrdiff_t>(to));
            const double x = LEFT + static_cast<double>(c) + 0.5;
            const bool rising = lowest < highest;
            points += px(x) + "," + px(y_of(rising ? *lowest : *highest)) + " ";
            points += px(x) + "," + px(y_of(rising ? *highest : *lowest)) + " ";
        }
    }
    if (!points.empty()) {
        points.pop_back();
        s.text += "<polyline id=\"samples\" points=\"" + points + "\" fill=\"none\" stroke=\"" + INK +
                  "\" stroke-width=\"1.3\" stroke-linejoin=\"round\"/>\n";
    }

    // The failure's name beside its line, on a light ground over the samples.
    const double name_width = static_cast<double>(std::string(mark.name).size()) * 6.8 + 8;
    const bool room_right = shade_from + name_width < RIGHT;
    const double name_from = room_right ? shade_from : shade_from - name_width;
    s.rect(name_from, area + 2, name_width, 17, "#ffffff", " fill-opacity=\"0.85\"");
    s.label(name_from + 4, area + 15, mark.name, 13, "start", std::string(" fill=\"") + FAIL_COLOUR + "\"");

    // Each run's length in T above it, and below it the bit decoded from it.
    s.text += "<g id=\"runs\">\n";
    for (std::size_t i = 1; i < w.edges.size(); ++i) {
        const window_edge& edge = w.edges[i];
        const double middle = x_of((w.edges[i - 1].time + edge.time) / 2);
        const double length = (edge.time - w.edges[i - 1].time) / r.period;
        const char* colour = edge.ended == run_kind::zero  ? ZERO_COLOUR
                             : edge.ended == run_kind::one ? ONE_COLOUR
                                                           : INK;
        s.label(middle + 4, area - 4, fixed(length, 2), 12, "start",
                std::string(" fill=\"") + colour + "\" transform=\"rotate(-90 " + px(middle + 4) + " " + px(area - 4) +
                    ")\"");
        if (edge.ended != run_kind::other) {
            s.label(middle, bottom + 12, edge.ended == run_kind::one ? "1" : "0", 13, "middle",
                    std::string(" fill=\"") + colour + "\"");
        }
    }
    s.text += "</g>\n";

    // Time axis, in milliseconds of the recording.
    s.line(LEFT, bottom + 16, RIGHT, bottom + 16, INK);
    const double rate = in.rate;
    const auto [step, decimals] = tick_step((t1 - t0) / rate * 1000);
    const double first_tick = std::ceil(t0 / rate * 1000 / step) * step;
    for (double ms = first_tick; ms * rate / 1000 <= t1; ms += step) {
        const double x = x_of(ms * rate / 1000);
        s.line(x, bottom + 16, x, bottom + 20, INK);
        s.label(x, bottom + 32, fixed(ms, decimals), 13, "middle");
    }
    s.label((LEFT + RIGHT) / 2, bottom + 48, "time in the recording (ms)", 13, "middle");

    // Legend.
    const double legend = bottom + 68;
    s.line(LEFT, legend - 4, LEFT + 18, legend - 4, INK, " stroke-width=\"1.3\"");
    s.label(LEFT + 22, legend, "samples", 13, "start");
    s.line(LEFT + 90, legend - 4, LEFT + 108, legend - 4, "#2a8a3a", " stroke-dasharray=\"5 3\"");
    s.label(LEFT + 112, legend, "trigger thresholds", 13, "start");
    s.line(LEFT + 250, legend - 10, LEFT + 250, legend + 2, GRID);
    s.label(LEFT + 256, legend, "edges", 13, "start");
    s.label(LEFT, legend + 20, "Above each run its length in T, below it the bit decoded", 13, "start");
    s.text += "</g>\n";
    return legend + 32;
}

// Decibels of full scale to a tenth, by log10_of: the same text on every platform.
std::string dbfs_text(double power) {
    const double db = 10 * log10_of(power);
    return fixed(db > -0.05 ? 0.0 : db, 1) + " dBFS";
}

// Draws the recording's envelope (the decoded channel's lowest and highest sample of each
// stretch) and its level, with the top at `top`, for a recording in which no signal was
// found; returns the y below it.
double recording_envelope(svg& s, const report_input& in, const channel_level& level, std::uint64_t frames,
                          std::uint64_t bucket_frames, double top) {
    constexpr double HEIGHT = 160;
    const double bottom = top + HEIGHT;
    const double middle = top + HEIGHT / 2;
    s.text += "<g id=\"recording-envelope\">\n";
    s.label(LEFT - 48, top - 30, "The recording, channel " + integer_text(static_cast<std::uint64_t>(in.channel)), 16,
            "start", " font-weight=\"bold\"");
    const std::string figures = level.peak > 0
                                    ? "peak " + dbfs_text(static_cast<double>(level.peak) * level.peak) + ", RMS " +
                                          dbfs_text(level.sum_squares / static_cast<double>(level.samples))
                                    : std::string("silent: every sample is zero");
    s.label(LEFT - 48, top - 12, figures, 13, "start", " id=\"level\"");

    // The amplitude axis from -scale to scale: the smallest of 1, 0.5, 0.2, 0.1, 0.05 ...
    // that holds the peak, so that a quiet recording still shows its shape; the labels
    // say how quiet.
    double scale = 1;
    int decimals = 0;
    double decade = 1;
    for (int k = 1; k <= 4; ++k) {
        decade *= 10;
        for (const double mantissa : {5.0, 2.0, 1.0}) {
            if (mantissa / decade < static_cast<double>(level.peak)) {
                k = 5;
                break;
            }
            scale = mantissa / decade;
            decimals = k;
        }
    }
    const auto y_of = [&](double value) { return middle - value / scale * HEIGHT / 2; };
    for (const double value : {1.0, 0.5, 0.0, -0.5, -1.0}) {
        s.line(LEFT, y_of(value * scale), RIGHT, y_of(value * scale), GRID);
        s.label(LEFT - 6, y_of(value * scale) + 4, fixed(value * scale, decimals + 1), 13, "end");
    }
    const double seconds = static_cast<double>(frames) / in.rate;
    const auto x_of = [&](double frame) {
        return LEFT + (frames > 0 ? frame / static_cast<double>(frames) : 0) * (RIGHT - LEFT);
    };
    // The envelope as one filled shape: along the highs, back along the lows, one point
    // each way for every column of the plot (or every bucket, where there are fewer).
    const std::vector<envelope_bucket>& e = level.envelope;
    const std::size_t points_count = std::min(e.size(), static_cast<std::size_t>(RIGHT - LEFT));
    if (points_count > 0) {
        std::vector<std::string> upper(points_count);
        std::vector<std::string> lower(points_count);
        for (std::size_t i = 0; i < points_count; ++i) {
            const std::size_t from = i * e.size() / points_count;
            const std::size_t to = std::max((i + 1) * e.size() / points_count, from + 1);
            envelope_bucket b = e[from];
            for (std::size_t k = from + 1; k < to; ++k) {
                b.low = std::min(b.low, e[k].low);
                b.high = std::max(b.high, e[k].high);
            }
            const double centre = std::min(static_cast<double>(from + to) / 2 * static_cast<double>(bucket_frames),
                                           static_cast<double>(frames));
            upper[i] = px(x_of(centre)) + "," + px(y_of(b.high));
            lower[i] = px(x_of(centre)) + "," + px(y_of(b.low));
        }
        std::string points;
        for (const std::string& point : upper) {
            points += point + " ";
        }
        for (auto point = lower.rbegin(); point != lower.rend(); ++point) {
            points += *point + " ";
        }
        points.pop_back();
        s.text += "<polygon id=\"envelope\" points=\"" + points + "\" fill=\"" + ZERO_COLOUR +
                  "\" fill-opacity=\"0.5\" stroke=\"" + ZERO_COLOUR + "\" stroke-width=\"0.8\"/>\n";
    }
    // The peak level, on both sides.
    if (level.peak > 0) {
        for (const double side : {1.0, -1.0}) {
            s.line(LEFT, y_of(side * level.peak), RIGHT, y_of(side * level.peak), FAIL_COLOUR,
                   " stroke-dasharray=\"5 3\" class=\"peak\"");
        }
    }
    s.label(LEFT - 46, middle, "sample (full scale 1)", 13, "middle",
            " transform=\"rotate(-90 " + px(LEFT - 46) + " " + px(middle) + ")\"");

    // Time axis, in seconds of the recording.
    s.line(LEFT, bottom + 6, RIGHT, bottom + 6, INK);
    if (seconds > 0) {
        const auto [step, places] = tick_step(seconds);
        for (double t = 0; t <= seconds * (1 + 1e-9); t += step) {
            const double x = x_of(t * in.rate);
            s.line(x, bottom + 6, x, bottom + 10, INK);
            s.label(x, bottom + 22, fixed(t, places), 13, "middle");
        }
    }
    s.label((LEFT + RIGHT) / 2, bottom + 38, "time in the recording (s)", 13, "middle");
    s.label(LEFT, bottom + 60, "No lead-in and sync mark found: check the level and the channel", 13, "start");
    s.text += "</g>\n";
    return bottom + 72;
}

} // namespace

std::string plot_svg(const report_input& in, const report& v) {
    const signal_result& r = in.d.result;
    svg s;
    // Title: the recording, the verdict and the sender's rate.
    s.label(16, 26, shortened(in.path, 52), 17, "start", " font-weight=\"bold\" id=\"recording\"");
    std::string subtitle = std::string("verdict: ") + v.reason;
    if (r.found) {
        subtitle += v.sender_rate ? "; sender at " + fixed(*v.sender_rate, 0) + " Hz" : "; sender at an unknown rate";
    }
    // A margin that is not solid is named in the title, whatever the verdict.
    const std::optional<std::string> word = margin_word(v.margin);
    if (word && *word != "solid") {
        subtitle += "; margin " + fixed(*v.margin, 2) + " T, " + *word;
    }
    s.label(16, 46, subtitle, 13, "start", " id=\"verdict\"");

    double y = histogram(s, in, v, 104);
    // The second panel shows the place the verdict names.
    if (r.window.present && v.point >= 0 && r.window.point == v.point) {
        y = where_it_broke(s, in, v, y + 70);
    }
    // No signal: what the recording holds instead, and how loud it is.
    if (!r.found && in.levels != nullptr && in.channel >= 1 &&
        static_cast<std::size_t>(in.channel) <= in.levels->channels.size()) {
        const level_meter& m = *in.levels;
        y = recording_envelope(s, in, m.channels[static_cast<std::size_t>(in.channel - 1)], m.frames, m.bucket_frames,
                               y + 60);
    }
    const double height = y + 8;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           fixed(WIDTH, 0) + "\" height=\"" + fixed(height, 0) + "\" viewBox=\"0 0 " + fixed(WIDTH, 0) + " " +
           fixed(height, 0) + "\" font-family=\"" + FONT + "\" fill=\"" + INK + "\">\n" + "<rect width=\"" +
           fixed(WIDTH, 0) + "\" height=\"" + fixed(height, 0) + "\" fill=\"#ffffff\"/>\n" + s.text + "</svg>\n";
}

bool write_plot(const std::string& path, const report_input& in, const report& v) {
    const std::string text = plot_svg(in, v);
    // Binary: the same bytes on every platform, "\n" included.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    if (!written) {
        std::perror(path.c_str());
    }
    if (std::fclose(file) != 0 && written) {
        std::perror(path.c_str());
        written = false;
    }
    if (!written) {
        discard_incomplete(path.c_str());
    }
    return written;
}
