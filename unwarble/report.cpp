#include "report.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decoder.hpp"
#include "expectation.hpp"

namespace {

// The exit status of a report that could not be written: trouble, not a verdict.
constexpr int STATUS_NOT_WRITTEN = 2;

// printf into a string of whatever length it takes (paths may be long).
std::string format(const char* pattern, auto... values) {
    const int length = std::snprintf(nullptr, 0, pattern, values...);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

bool is_frame(const signal_result& r) {
    return frame_parses(r.frame, r.bytes, r.complete);
}

place place_of(const report_input& in, double time, std::uint64_t byte) {
    const signal_result& r = in.d.result;
    place p;
    p.known = true;
    p.seconds = time / in.rate;
    p.byte = byte;
    p.in_frame = r.frame.header_ok && !r.frame.rejected;
    p.frame = frame_position_of(r.frame, byte);
    return p;
}

std::string describe(const place& p) {
    std::string text = format("byte %" PRIu64, p.byte);
    if (p.in_frame && p.byte < FRAME_HEADER_BYTES) {
        text += " (frame header)";
    } else if (p.in_frame) {
        text += format(" (page %" PRIu32 ", flash address 0x%04" PRIx32 ")", p.frame.page, p.frame.address);
    }
    return text;
}

} // namespace

verdict judge(const report_input& in) {
    const signal_result& r = in.d.result;
    const expectation& e = in.e;
    verdict v;
    v.status = 1;
    if (!r.found) {
        v.reason = "no signal found";
        return v;
    }
    if (r.failure != decode_failure::none) {
        v.point = r.failure_time;
    }
    switch (r.failure) {
    case decode_failure::cut_off:
        v.reason = "signal ends before its end mark";
        v.where = place_of(in, r.failure_time, r.bytes);
        v.detail = format("the recording ends at %.3f s, in ", v.where.seconds) + describe(v.where);
        return v;
    case decode_failure::lost:
        v.reason = "signal ends before its end mark";
        v.where = place_of(in, r.failure_time, r.bytes);
        v.detail = format("no edge after %.3f s, in ", v.where.seconds) + describe(v.where);
        return v;
    case decode_failure::bad_run:
        v.reason = "unreadable run";
        v.where = place_of(in, r.failure_time, r.bytes);
        v.detail = format("a run of %.2f T at %.3f s, in ", r.failure_run, v.where.seconds) + describe(v.where);
        return v;
    case decode_failure::none:
        break;
    }
    if (is_frame(r) && !r.frame.bad_pages.empty()) {
        const std::uint32_t page = r.frame.bad_pages.front();
        v.reason = "bad check byte";
        v.point = r.frame.first_bad_time;
        v.where =
            place_of(in, r.frame.first_bad_time,
                     FRAME_HEADER_BYTES + static_cast<std::uint64_t>(page) * (FRAME_PAGE_BYTES + 1) + FRAME_PAGE_BYTES);
        v.detail = format("page %" PRIu32 " (flash address 0x%04" PRIx32 ") at %.3f s", page,
                          r.frame.start + page * FRAME_PAGE_BYTES, v.where.seconds);
        if (r.frame.bad_pages.size() > 1) {
            v.detail += format(", and %zu more pages", r.frame.bad_pages.size() - 1);
        }
        return v;
    }
    if (e.differs) {
        v.reason = "payload differs from the expectation";
        v.where = place_of(in, e.difference_time, e.first_difference);
        if (e.first_difference == r.bytes) {
            v.detail = format("the payload ends after %" PRIu64 " bytes, %s goes on", r.bytes, e.source.c_str());
        } else {
            v.detail = describe(v.where) + format(" at %.3f s differs from %s", v.where.seconds, e.source.c_str());
        }
        return v;
    }
    v.status = 0;
    return v;
}

double margin_of(const run_stats& zeros, const run_stats& ones) {
    if (zeros.count == 0 || ones.count == 0) {
        return zeros.count > 0 ? zeros.margin : ones.count > 0 ? ones.margin : -1;
    }
    return std::min(zeros.margin, ones.margin);
}

double sender_rate(const report_input& in) {
    return in.rate / in.d.result.period;
}

namespace {

double start_seconds(const report_input& in) {
    return in.d.result.start_time / in.rate;
}

double clipped_fraction(const signal_result& r) {
    return r.samples == 0 ? 0 : static_cast<double>(r.clipped) / static_cast<double>(r.samples);
}

const char* expectation_kind_name(expectation_kind kind) {
    switch (kind) {
    case expectation_kind::hex:
        return "hex";
    case expectation_kind::raw:
        return "raw";
    case expectation_kind::zero:
        return "zero";
    case expectation_kind::none:
        break;
    }
    return "none";
}

// ---- text

std::string runs_text(const char* name, const run_stats& s) {
    if (s.count == 0) {
        return format("%s none", name);
    }
    return format("%s %.2f to %.2f T (mean %.3f, sd %.3f)", name, s.min, s.max, s.mean, s.sd);
}

void print_text(const report_input& in, const verdict& v) {
    const signal_result& r = in.d.result;
    std::printf("recording  %s: %d Hz, %d channel%s, channel %d decoded\n", in.path.c_str(), in.rate, in.channels,
                in.channels == 1 ? "" : "s", in.channel);
    if (!r.found) {
        std::printf("signal     none found\n");
    } else {
        const double start = start_seconds(in);
        std::string span = r.complete ? format("complete, %.3f s to %.3f s", start, r.end_time / in.rate)
                                      : format("incomplete, from %.3f s", start);
        std::printf("signal     %s; sender at %.0f Hz, polarity %s, peak %.1f dBFS, %.2f%% at full scale\n",
                    span.c_str(), sender_rate(in), r.inverted ? "inverted" : "normal",
                    20 * std::log10(static_cast<double>(r.peak)), 100 * clipped_fraction(r));
        std::printf("payload    %" PRIu64 " bytes, sha256 %s\n", r.bytes, sha256_hex(r.sha).c_str());
        if (is_frame(r)) {
            std::string pages;
            for (std::size_t i = 0; i < r.frame.bad_pages.size() && i < 8; ++i) {
                pages += format(i == 0 ? " %" PRIu32 : ", %" PRIu32, r.frame.bad_pages[i]);
            }
            if (r.frame.bad_pages.size() > 8) {
                pages += ", ...";
            }
            std::printf("frame      start 0x%04" PRIx32 ", %" PRIu32 " pages, %" PRIu32 " checked: %s\n", r.frame.start,
                        r.frame.pages, r.frame.pages_checked,
                        r.frame.bad_pages.empty() ? "every check byte right"
                                                  : ("bad check byte in page" + pages).c_str());
        }
        const run_stats zeros = payload_runs(r, false);
        const run_stats ones = payload_runs(r, true);
        const double margin = margin_of(zeros, ones);
        std::printf("timing     %s; %s; %s\n", runs_text("0-runs", zeros).c_str(), runs_text("1-runs", ones).c_str(),
                    margin < 0 ? "no margin to measure" : format("margin %.2f T", margin).c_str());
    }
    if (in.e.kind != expectation_kind::none) {
        std::printf("expected   %s: %s\n", in.e.source.c_str(),
                    in.e.differs ? format("differs from byte %" PRIu64, in.e.first_difference).c_str() : "equal");
    }
    if (v.detail.empty()) {
        std::printf("verdict    %s\n", v.reason);
    } else {
        std::printf("verdict    %s: %s\n", v.reason, v.detail.c_str());
    }
}

// ---- JSON

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += format("\\u%04x", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_runs(const run_stats& s) {
    if (s.count == 0) {
        return "{\"count\":0,\"min\":null,\"max\":null,\"mean\":null,\"sd\":null}";
    }
    return format("{\"count\":%" PRIu64 ",\"min\":%.4f,\"max\":%.4f,\"mean\":%.4f,\"sd\":%.4f}", s.count, s.min, s.max,
                  s.mean, s.sd);
}

void print_json(const report_input& in, const verdict& v) {
    const signal_result& r = in.d.result;
    std::string out = "{\"recording\":{\"path\":" + json_string(in.path) +
                      format(",\"rate\":%d,\"channels\":%d,\"channel\":%d}", in.rate, in.channels, in.channel);
    if (r.found) {
        const std::string peak =
            r.peak > 0 ? format("%.2f", 20 * std::log10(static_cast<double>(r.peak))) : std::string("null");
        out += format(",\"signal\":{\"found\":true,\"complete\":%s,\"start_seconds\":%.6f,\"end_seconds\":",
                      r.complete ? "true" : "false", start_seconds(in));
        out += r.complete ? format("%.6f", r.end_time / in.rate) : std::string("null");
        out += format(",\"sender_rate\":%.1f,\"polarity\":\"%s\",\"peak_dbfs\":%s,\"clipped_fraction\":%.6f}",
                      sender_rate(in), r.inverted ? "inverted" : "normal", peak.c_str(), clipped_fraction(r));
    } else {
        out += ",\"signal\":{\"found\":false,\"complete\":false,\"start_seconds\":null,\"end_seconds\":null,"
               "\"sender_rate\":null,\"polarity\":null,\"peak_dbfs\":null,\"clipped_fraction\":null}";
    }
    out += format(",\"payload\":{\"bytes\":%" PRIu64 ",\"sha256\":\"%s\"}", r.bytes, sha256_hex(r.sha).c_str());
    if (is_frame(r)) {
        out += format(",\"frame\":{\"start\":%" PRIu32 ",\"pages\":%" PRIu32 ",\"pages_checked\":%" PRIu32
                      ",\"bad_pages\":[",
                      r.frame.start, r.frame.pages, r.frame.pages_checked);
        for (std::size_t i = 0; i < r.frame.bad_pages.size(); ++i) {
            out += format(i == 0 ? "%" PRIu32 : ",%" PRIu32, r.frame.bad_pages[i]);
        }
        out += "]}";
    } else {
        out += ",\"frame\":null";
    }
    if (r.found) {
        const run_stats zeros = payload_runs(r, false);
        const run_stats ones = payload_runs(r, true);
        const double margin = margin_of(zeros, ones);
        out += ",\"quality\":{\"zero_runs\":" + json_runs(zeros) + ",\"one_runs\":" + json_runs(ones) +
               (margin < 0 ? std::string(",\"margin\":null}") : format(",\"margin\":%.4f}", margin));
    } else {
        out += ",\"quality\":null";
    }
    if (in.e.kind != expectation_kind::none) {
        out += ",\"expected\":{\"kind\":\"" + std::string(expectation_kind_name(in.e.kind)) +
               "\",\"source\":" + json_string(in.e.source) +
               format(",\"equal\":%s,\"first_difference\":", in.e.differs ? "false" : "true");
        out += in.e.differs ? format("%" PRIu64 "}", in.e.first_difference) : std::string("null}");
    } else {
        out += ",\"expected\":null";
    }
    out += ",\"verdict\":" + json_string(v.reason);
    if (v.where.known) {
        out += format(",\"where\":{\"seconds\":%.6f,\"byte\":%" PRIu64 ",", v.where.seconds, v.where.byte);
        out += v.where.in_frame
                   ? format("\"page\":%" PRIu32 ",\"address\":%" PRIu32 "}", v.where.frame.page, v.where.frame.address)
                   : std::string("\"page\":null,\"address\":null}");
    } else {
        out += ",\"where\":null";
    }
    std::printf("%s}\n", out.c_str());
}

} // namespace

int print_report(const report_input& in, const verdict& v, bool json) {
    if (json) {
        print_json(in, v);
    } else {
        print_text(in, v);
    }
    // A report lost to a full disk or a failed device must not pass for a verdict.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "standard output: %s\n", std::strerror(errno));
        return STATUS_NOT_WRITTEN;
    }
    return v.status;
}
