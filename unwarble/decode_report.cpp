#include "decode_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "decoder.hpp"
#include "expectation.hpp"
#include "report_format.hpp"

namespace {

// The exit status of a report that could not be written: trouble, not a verdict.
constexpr int STATUS_NOT_WRITTEN = 2;

// A measured value, or nothing where the measurement has no meaning (a division by a
// zero period, the level of silence).
std::optional<double> known(double value) {
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

report_place place_of(const report_input& in, double time, std::uint64_t byte) {
    const signal_result& r = in.d.result;
    report_place p;
    p.seconds = time / in.rate;
    p.byte = byte;
    if (r.frame.header_ok && !r.frame.rejected) {
        const frame_position position = frame_position_of(r.frame, byte);
        p.page = position.page;
        p.address = position.address;
        p.in_header = byte < FRAME_HEADER_BYTES;
    }
    return p;
}

std::string describe(const report_place& p) {
    std::string text = format("byte %" PRIu64, p.byte);
    if (p.in_header) {
        text += " (frame header)";
    } else if (p.page) {
        text += format(" (page %" PRIu32 ", flash address 0x%04" PRIx32 ")", *p.page, *p.address);
    }
    return text;
}

// Sets the verdict: the first thing that went wrong, or "ok".
void judge(const report_input& in, report& out) {
    const signal_result& r = in.d.result;
    const expectation& e = in.e;
    out.status = 1;
    if (!r.found) {
        out.reason = "no signal found";
        return;
    }
    if (r.failure != decode_failure::none) {
        out.point = r.failure_time;
    }
    switch (r.failure) {
    case decode_failure::cut_off:
        out.reason = "signal ends before its end mark";
        out.where = place_of(in, r.failure_time, r.bytes);
        out.detail = format("the recording ends at %.3f s, in ", out.where->seconds) + describe(*out.where);
        return;
    case decode_failure::lost:
        out.reason = "signal ends before its end mark";
        out.where = place_of(in, r.failure_time, r.bytes);
        out.detail = format("no edge after %.3f s, in ", out.where->seconds) + describe(*out.where);
        return;
    case decode_failure::bad_run:
        out.reason = "unreadable run";
        out.where = place_of(in, r.failure_time, r.bytes);
        out.detail = format("a run of %.2f T at %.3f s, in ", r.failure_run, out.where->seconds) + describe(*out.where);
        return;
    case decode_failure::none:
        break;
    }
    if (out.is_frame && !r.frame.bad_pages.empty()) {
        const std::uint32_t page = r.frame.bad_pages.front();
        out.reason = "bad check byte";
        out.point = r.frame.first_bad_time;
        out.where =
            place_of(in, r.frame.first_bad_time,
                     FRAME_HEADER_BYTES + static_cast<std::uint64_t>(page) * FRAME_RECORD_BYTES + CHECK_BYTE_OFFSET);
        out.detail = format("page %" PRIu32 " (flash address 0x%04" PRIx32 ") at %.3f s", page,
                            r.frame.start + page * FRAME_PAGE_BYTES, out.where->seconds);
        if (r.frame.bad_pages.size() > 1) {
            out.detail += format(", and %zu more pages", r.frame.bad_pages.size() - 1);
        }
        return;
    }
    if (e.differs) {
        out.reason = "payload differs from the expectation";
        out.where = place_of(in, e.difference_time, e.first_difference);
        if (e.first_difference == r.bytes) {
            out.detail = format("the payload ends after %" PRIu64 " bytes, %s goes on", r.bytes, e.source.c_str());
        } else {
            out.detail =
                describe(*out.where) + format(" at %.3f s differs from %s", out.where->seconds, e.source.c_str());
        }
        return;
    }
    if (out.seal == "wrong") {
        // Damage the check bytes miss (two flips in one bit column of a page, a header
        // moved by whole pages), or a sealed file changed after sealing: the board starts
        // nothing.
        out.reason = "seal wrong";
        out.detail = format("the frame's CRC-32C is 0x%08" PRIx32 ", its seal carries 0x%08" PRIx32, out.seal_computed,
                            out.seal_carried);
        return;
    }
    out.status = 0;
}

report_runs runs_of(const run_stats& s) {
    report_runs out;
    out.count = s.count;
    if (s.count > 0) {
        out.min = s.min;
        out.max = s.max;
        out.mean = s.mean;
        out.sd = s.sd;
    }
    return out;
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

const char* seal_name(frame_seal_state state) {
    switch (state) {
    case frame_seal_state::none:
        return "none";
    case frame_seal_state::right:
        return "right";
    case frame_seal_state::wrong:
        return "wrong";
    case frame_seal_state::unknown:
        break;
    }
    return "";
}

// ---- text

// What the seal means for the board, in the text report's seal line.
std::string seal_text(const report& r) {
    if (r.seal == "right") {
        return format("right: CRC-32C 0x%08" PRIx32 "; the board starts it after one play\n", r.seal_computed);
    }
    if (r.seal == "wrong") {
        return format("wrong: it carries CRC-32C 0x%08" PRIx32 ", the frame's is 0x%08" PRIx32
                      "; the board starts nothing\n",
                      r.seal_carried, r.seal_computed);
    }
    return "none: the board writes it and starts it when the same sound plays again\n";
}

std::string runs_text(const char* name, const report_runs& s) {
    if (s.count == 0) {
        return format("%s none", name);
    }
    return format("%s %.2f to %.2f T (mean %.3f, sd %.3f)", name, *s.min, *s.max, *s.mean, *s.sd);
}

// ---- JSON

using json = nlohmann::ordered_json;

template <typename T> json maybe(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json runs_json(const report_runs& s) {
    return {{"count", s.count},
            {"min", rounded(s.min, 4)},
            {"max", rounded(s.max, 4)},
            {"mean", rounded(s.mean, 4)},
            {"sd", rounded(s.sd, 4)}};
}

// How the text report qualifies a sender's rate that was not measured over the whole
// signal.
const char* rate_over_text(const std::string& over) {
    if (over == "part") {
        return " (measured over the part before the break)";
    }
    if (over == "lead-in") {
        return " (estimated from the lead-in)";
    }
    return "";
}

} // namespace

report build_report(const report_input& in) {
    const signal_result& r = in.d.result;
    report out;
    out.path = in.path;
    out.rate = in.rate;
    out.channels = in.channels;
    out.channel = in.channel;
    out.lost_samples = in.d.nonfinite;
    out.found = r.found;
    out.complete = r.complete;
    if (r.found) {
        out.start_seconds = known(r.start_time / in.rate);
        if (r.complete) {
            out.end_seconds = known(r.end_time / in.rate);
        }
        out.sender_rate = sender_rate_of(r, in.rate);
        out.sender_rate_over = r.whole_period <= 0 ? "lead-in" : r.partial_period ? "part" : "whole signal";
        out.inverted = r.inverted;
        if (r.peak > 0) {
            out.peak_dbfs = known(20 * std::log10(static_cast<double>(r.peak)));
        }
        out.clipped_fraction = r.samples == 0 ? 0.0 : static_cast<double>(r.clipped) / static_cast<double>(r.samples);
    }
    out.bytes = r.bytes;
    out.sha256 = sha256_hex(r.sha);
    out.is_frame = frame_parses(r.frame, r.bytes, r.complete);
    if (out.is_frame) {
        out.frame_start = r.frame.start;
        out.frame_pages = r.frame.pages;
        out.frame_pages_checked = r.frame.pages_checked;
        out.bad_pages = r.frame.bad_pages;
        out.seal = seal_name(frame_seal_of(r.frame));
        out.seal_carried = frame_seal_carried(r.frame);
        out.seal_computed = frame_seal_computed(r.frame);
    }
    if (r.found) {
        const run_stats zeros = payload_runs_whole(r, false);
        const run_stats ones = payload_runs_whole(r, true);
        out.zero_runs = runs_of(zeros);
        out.one_runs = runs_of(ones);
        out.margin = margin_of(zeros, ones);
    }
    if (in.e.kind != expectation_kind::none) {
        out.expected_kind = expectation_kind_name(in.e.kind);
        out.expected_source = in.e.source;
        out.expected_equal = !in.e.differs;
        if (in.e.differs) {
            out.first_difference = in.e.first_difference;
        }
    }
    judge(in, out);
    if (in.levels != nullptr) {
        diagnose_levels(out.diag, *in.levels, in.channel);
    } else {
        out.diag.channel = in.channel;
    }
    out.diag.sender_rate = out.sender_rate;
    out.diag.margin = out.margin;
    if (!r.found) {
        out.diag.why = no_signal_cause(out.diag);
    } else if (r.failure != decode_failure::none) {
        out.diag.why = cause_of_decode_failure(r.failure);
    } else if (out.reason == "bad check byte") {
        out.diag.why = cause::bad_check_byte;
    } else if (out.reason == "seal wrong") {
        out.diag.why = cause::seal_wrong;
    } else if (out.status != 0) {
        out.diag.why = cause::payload_differs;
    }
    return out;
}

void add_device(report& r, report_device device, const level_meter* levels) {
    const cause decoded = r.diag.why;
    if (levels != nullptr) {
        diagnose_levels(r.diag, *levels, device.channel);
    } else {
        r.diag.channel = device.channel;
    }
    diagnose_board(r.diag, device.chip, device.clock, device.application_end);
    // The board model runs the receiver core with no limit on its time; a bootloader
    // has one: with a sender faster than its clock keeps up with, it falls behind the
    // edges before the frame's header and takes no frame. The decoder's measure of the
    // sender's rate decides, not the core's of a sync mark, which noise can fake with
    // crossings as close as a fast signal's for a while.
    if (too_fast_for_board(r.diag)) {
        report_device refused;
        refused.chip = device.chip;
        refused.clock = device.clock;
        refused.offset_millivolts = device.offset_millivolts;
        refused.channel = device.channel;
        refused.application_end = device.application_end;
        refused.reason = "the board refuses it: too fast for its clock";
        refused.detail =
            format("the sender's %.0f samples per second are more than the %.0f its bootloader keeps up with",
                   *r.diag.sender_rate, std::floor(*r.diag.board_highest_rate));
        device = refused;
    }
    board_answer answer;
    answer.took = device.status == 0;
    answer.failure = device.failure_code;
    answer.frame = device.frame;
    answer.wrong_flash = device.wrong_flash;
    answer.play_again = device.play_again;
    r.diag.why = board_cause(r.diag, decoded, answer);
    r.device = device;
    r.decoded_status = r.status;
    r.decoded_reason = r.detail.empty() ? r.reason : r.reason + ": " + r.detail;
    r.status = device.status;
    r.reason = device.reason;
    r.detail = device.detail;
}

std::string report_text(const report& r) {
    std::string out = format("recording  %s: %d Hz, %d channel%s, channel %d decoded\n", r.path.c_str(), r.rate,
                             r.channels, r.channels == 1 ? "" : "s", r.channel);
    if (r.lost_samples > 0) {
        out += format("lost       %" PRIu64 " sample%s not a number or infinite, taken as lost\n", r.lost_samples,
                      r.lost_samples == 1 ? "" : "s");
    }
    if (!r.found) {
        out += "signal     none found\n";
    } else {
        const std::string start = r.start_seconds ? format("%.3f s", *r.start_seconds) : "an unknown time";
        const std::string span = r.complete && r.end_seconds
                                     ? format("complete, %s to %.3f s", start.c_str(), *r.end_seconds)
                                     : "incomplete, from " + start;
        out += format("signal     %s; sender at %s, polarity %s, peak %s, %.2f%% at full scale\n", span.c_str(),
                      r.sender_rate ? format("%.0f Hz%s", *r.sender_rate, rate_over_text(r.sender_rate_over)).c_str()
                                    : "an unknown rate",
                      r.inverted.value_or(false) ? "inverted" : "normal",
                      r.peak_dbfs ? format("%.1f dBFS", *r.peak_dbfs).c_str() : "none (silent)",
                      100 * r.clipped_fraction.value_or(0));
        out += format("payload    %" PRIu64 " bytes, sha256 %s\n", r.bytes, r.sha256.c_str());
        if (r.is_frame) {
            std::string pages;
            for (std::size_t i = 0; i < r.bad_pages.size() && i < 8; ++i) {
                pages += format(i == 0 ? " %" PRIu32 : ", %" PRIu32, r.bad_pages[i]);
            }
            if (r.bad_pages.size() > 8) {
                pages += ", ...";
            }
            out += format("frame      start 0x%04" PRIx32 ", %" PRIu32 " pages, %" PRIu32 " checked: %s\n",
                          r.frame_start, r.frame_pages, r.frame_pages_checked,
                          r.bad_pages.empty() ? "every check byte right" : ("bad check byte in page" + pages).c_str());
            if (!r.seal.empty()) {
                out += "seal       " + seal_text(r);
            }
        }
        out += format("timing     %s; %s; %s\n", runs_text("0-runs", r.zero_runs).c_str(),
                      runs_text("1-runs", r.one_runs).c_str(),
                      r.margin ? format("margin %.2f T", *r.margin).c_str() : "no margin to measure");
    }
    if (r.expected_kind) {
        out += format("expected   %s: %s\n", r.expected_source.c_str(),
                      r.first_difference ? format("differs from byte %" PRIu64, *r.first_difference).c_str() : "equal");
    }
    if (r.device) {
        const report_device& d = *r.device;
        std::string heard = d.signal ? "a signal, no frame header accepted" : "no signal";
        if (d.frame) {
            heard = format("frame start 0x%04" PRIx32 ", %" PRIu32 " pages, %" PRIu32 " written, %s", d.start, d.pages,
                           d.written,
                           d.started      ? "application started"
                           : d.play_again ? "written, waiting for the same sound again"
                                          : "application not started");
        }
        out += format("decoded    %s\n", r.decoded_reason.c_str());
        out += format("device     %s at %" PRIu32 " Hz, comparator offset %.1f mV, channel %d: %s\n", d.chip.c_str(),
                      d.clock, d.offset_millivolts, d.channel, heard.c_str());
    }
    out += diagnosis_text(r.diag, 11);
    if (r.detail.empty()) {
        out += format("verdict    %s\n", r.reason.c_str());
    } else {
        out += format("verdict    %s: %s\n", r.reason.c_str(), r.detail.c_str());
    }
    return out;
}

std::string report_json(const report& r) {
    json out;
    out["recording"] = {{"path", r.path},
                        {"rate", r.rate},
                        {"channels", r.channels},
                        {"channel", r.channel},
                        {"lost_samples", r.lost_samples},
                        {"capture_jumps", nullptr}};
    if (r.capture_jumps) {
        json jumps = json::array();
        for (const report_jump& j : *r.capture_jumps) {
            jumps.push_back({{"at_seconds", rounded(j.at_seconds, 3)}, {"moved_ms", rounded(j.moved_ms, 1)}});
        }
        out["recording"]["capture_jumps"] = jumps;
    }
    json polarity = nullptr;
    if (r.inverted) {
        polarity = *r.inverted ? "inverted" : "normal";
    }
    out["signal"] = {{"found", r.found},
                     {"complete", r.complete},
                     {"start_seconds", rounded(r.start_seconds, 6)},
                     {"end_seconds", rounded(r.end_seconds, 6)},
                     {"sender_rate", rounded(r.sender_rate, 1)},
                     {"sender_rate_over", r.sender_rate ? json(r.sender_rate_over) : json(nullptr)},
                     {"polarity", polarity},
                     {"peak_dbfs", rounded(r.peak_dbfs, 2)},
                     {"clipped_fraction", rounded(r.clipped_fraction, 6)}};
    out["payload"] = {{"bytes", r.bytes}, {"sha256", r.sha256}};
    if (r.is_frame) {
        out["frame"] = {{"start", r.frame_start},
                        {"pages", r.frame_pages},
                        {"pages_checked", r.frame_pages_checked},
                        {"bad_pages", r.bad_pages},
                        {"seal", r.seal.empty() ? json(nullptr) : json(r.seal)}};
    } else {
        out["frame"] = nullptr;
    }
    if (r.found) {
        out["quality"] = {{"zero_runs", runs_json(r.zero_runs)},
                          {"one_runs", runs_json(r.one_runs)},
                          {"margin", rounded(r.margin, 4)}};
    } else {
        out["quality"] = nullptr;
    }
    if (r.expected_kind) {
        out["expected"] = {{"kind", *r.expected_kind},
                           {"source", r.expected_source},
                           {"equal", r.expected_equal},
                           {"first_difference", maybe(r.first_difference)}};
    } else {
        out["expected"] = nullptr;
    }
    if (r.device) {
        const report_device& d = *r.device;
        out["device"] = {{"chip", d.chip},
                         {"clock", d.clock},
                         {"offset_millivolts", d.offset_millivolts},
                         {"channel", d.channel},
                         {"signal", d.signal},
                         {"frame", d.frame},
                         {"start", d.frame ? json(d.start) : json(nullptr)},
                         {"pages", d.frame ? json(d.pages) : json(nullptr)},
                         {"pages_written", d.written},
                         {"started", d.started},
                         {"waiting_for_same_sound", d.play_again},
                         {"failure", d.failure.empty() ? json(nullptr) : json(d.failure)},
                         {"failure_page", maybe(d.failure_page)},
                         {"compared", d.compared},
                         {"first_wrong_page", maybe(d.first_wrong)},
                         {"verdict", d.reason}};
        out["decoded_verdict"] = r.decoded_reason;
    } else {
        out["device"] = nullptr;
    }
    out["verdict"] = r.reason;
    if (r.where) {
        out["where"] = {{"seconds", rounded(r.where->seconds, 6)},
                        {"byte", r.where->byte},
                        {"page", maybe(r.where->page)},
                        {"address", maybe(r.where->address)}};
    } else {
        out["where"] = nullptr;
    }
    out["diagnosis"] = diagnosis_json(r.diag);
    // Paths need not be UTF-8: a byte that is not becomes U+FFFD rather than bad JSON.
    return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

int print_decode_report(const report& r, bool json_wanted) {
    const std::string text = json_wanted ? report_json(r) : report_text(r);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A report lost to a full disk or a failed device must not pass for a verdict.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "standard output: %s\n", std::strerror(errno));
        return STATUS_NOT_WRITTEN;
    }
    return r.status;
}
