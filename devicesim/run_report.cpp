#include "run_report.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "led_pattern.hpp"
#include "pin_activity.hpp"
#include "report_format.hpp"
#include "status_names.hpp"
#include "status_port.h"
#include "uart_capture.hpp"

namespace {

// The event's name, and whether its page (GPIOR1) means something.
const char* event_name(std::uint8_t code) {
    const char* name = status_name(code);
    return name != nullptr ? name : "unknown event";
}

bool has_page(std::uint8_t code) {
    return code == STATUS_FRAME_START || code == STATUS_PAGE_WRITTEN || code == STATUS_FAIL_CHECK ||
           code == STATUS_FAIL_NOT_A_BIT || code == STATUS_FAIL_LOST || code == STATUS_FAIL_WRITE;
}

// What the failure's flash count on the LED stands for: the failures in the order of
// their codes, from FLASHES_FAIL_CHECK flashes up.
const char* flashes_meaning(int flashes) {
    const int code = STATUS_FAIL_CHECK + flashes - FLASHES_FAIL_CHECK;
    return code >= STATUS_FAIL_CHECK && code <= STATUS_FAIL_SEAL ? event_name(static_cast<std::uint8_t>(code))
                                                                 : "unknown failure";
}

std::string phase_text(const led_phase& p) {
    std::string text = led_phase_name(p);
    if (p.kind == led_kind::failure) {
        text += format(" (%s)", flashes_meaning(p.flashes));
    }
    return text;
}

// The reset flags that the bootloader handed on, as names ("watchdog", "power-on, external").
std::string cause_names(std::uint8_t flags) {
    static const char* const NAMES[] = {"power-on", "external", "brown-out", "watchdog"};
    std::string text;
    for (unsigned bit = 0; bit < 4; ++bit) {
        if ((flags & (1U << bit)) != 0) {
            text += text.empty() ? "" : ", ";
            text += NAMES[bit];
        }
    }
    return text.empty() ? "none" : text;
}

// Resets by the watchdog while the application ran, since the last frame was taken (an
// older application's do not count against the new one): it keeps resetting.
int watchdog_resets_of_application(const board& b) {
    double since = 0;
    for (const status_event& e : b.events) {
        if (e.code == STATUS_FRAME_DONE) {
            since = e.seconds;
        }
    }
    int count = 0;
    for (const reset_event& r : b.resets) {
        count += r.cause == reset_cause::watchdog && r.while_application && r.seconds >= since ? 1 : 0;
    }
    return count;
}

struct summary {
    int pages_written = 0;
    int frames_started = 0;
    int frames_done = 0;
    bool play_again = false; // the last frame's outcome: written, waiting for the same sound again
    std::vector<status_event> failures;
    std::vector<led_phase> phases; // the bootloader's, up to the application's start
    blinking blink;
    std::vector<pin_rate> pins; // the application's other pins that toggle
    int status = 1;
    std::string verdict;
    diagnosis diag; // with the verdict's cause
};

summary summarise(const run_report& r) {
    const board& b = *r.b;
    summary s;
    for (const status_event& e : b.events) {
        if (e.code == STATUS_PAGE_WRITTEN) {
            ++s.pages_written;
        } else if (e.code == STATUS_FRAME_START) {
            ++s.frames_started;
        } else if (e.code == STATUS_FRAME_DONE) {
            ++s.frames_done;
        } else if (status_is_failure(e.code)) {
            s.failures.push_back(e);
        }
        if (e.code == STATUS_PLAY_AGAIN || status_is_failure(e.code) || e.code == STATUS_FRAME_DONE) {
            s.play_again = e.code == STATUS_PLAY_AGAIN;
        }
    }
    const double bootloader_end = b.app_started ? b.app_start_seconds : r.simulated_seconds;
    s.phases = led_phases(b.led, 0, bootloader_end);
    if (b.app_started) {
        s.blink = application_blinking(b.led, b.app_start_seconds);
        s.pins = pin_rates(b, b.app_start_seconds);
    }
    const int watchdog_resets = watchdog_resets_of_application(b);
    if (b.stopped) {
        s.verdict = b.stop_reason;
    } else if (watchdog_resets > 0) {
        s.verdict = format("the application does not keep running: the watchdog reset it %d time%s", watchdog_resets,
                           watchdog_resets == 1 ? "" : "s");
    } else if (!b.app_started) {
        if (s.play_again) {
            s.status = EXIT_PLAY_AGAIN;
            s.verdict = "the application did not start: written, waiting for the same sound again";
        } else if (!s.failures.empty()) {
            s.verdict = format("the application did not start: %s", event_name(s.failures.back().code));
        } else if (s.frames_started > 0) {
            s.verdict = "the application did not start: the frame did not finish";
        } else {
            s.verdict = r.marked_whole ? "the application did not start: no frame received"
                                       : "the application did not start: no frame received, and the bootloader's "
                                         "record does not mark an application verified";
        }
    } else if (r.expected && !r.expected->equal) {
        s.verdict = format("the application area differs from %s at 0x%04x", r.expected->source.c_str(),
                           static_cast<unsigned>(r.expected->first_difference));
    } else if (!r.expected) {
        // The check bytes guard each page only weakly: without the image nothing says the
        // flash holds what was meant.
        s.status = 0;
        s.verdict = "started, flash not compared with an image (no --hex): a damaged page can pass its check byte";
    } else {
        s.status = 0;
        s.verdict = "ok";
    }
    s.diag = r.diag;
    diagnose_board(s.diag, b.chip->simavr_name, r.clock, b.chip->app_end);
    board_answer answer;
    answer.took = s.status == 0;
    answer.failure = !b.app_started && !s.play_again && !s.failures.empty() ? s.failures.back().code : 0;
    answer.frame = s.frames_started > 0;
    answer.wrong_flash = b.app_started && r.expected && !r.expected->equal;
    answer.not_running = b.stopped || watchdog_resets > 0;
    answer.play_again = !b.app_started && s.play_again;
    s.diag.why = board_cause(s.diag, r.decoded, answer);
    return s;
}

using json = nlohmann::ordered_json;

// A figure to `digits` decimals as printf rounds it, as the text report prints its
// figures (devicesim runs on Linux only, so one C library rounds them).
json printf_rounded(double value, int digits) {
    return std::isfinite(value) ? json(std::strtod(format("%.*f", digits, value).c_str(), nullptr)) : json(nullptr);
}

json seconds_json(double seconds) {
    return printf_rounded(seconds, 6);
}

json page_json(const status_event& e) {
    return has_page(e.code) ? json(e.page) : json(nullptr);
}

std::string json_report(const run_report& r, const summary& s) {
    const board& b = *r.b;
    json out;
    out["recording"] = {{"path", r.recording},
                        {"rate", r.rate},
                        {"channels", r.channels},
                        {"seconds", seconds_json(r.recording_seconds)}};
    out["board"] = {{"chip", b.chip->name},
                    {"clock", r.clock},
                    {"bootloader", r.bootloader},
                    {"boot_start", b.boot_start},
                    {"bootloader_bytes", r.bootloader_bytes},
                    {"bootloader_clock", r.bootloader_clock != 0 ? json(r.bootloader_clock) : json(nullptr)}};
    out["simulated_seconds"] = seconds_json(r.simulated_seconds);
    json& resets = out["resets"] = json::array();
    for (const reset_event& e : b.resets) {
        resets.push_back({{"seconds", seconds_json(e.seconds)},
                          {"cause", reset_cause_name(e.cause)},
                          {"while_application", e.while_application}});
    }
    json& events = out["events"] = json::array();
    for (const status_event& e : b.events) {
        events.push_back({{"seconds", seconds_json(e.seconds)},
                          {"code", e.code},
                          {"event", event_name(e.code)},
                          {"page", page_json(e)}});
    }
    out["pages_written"] = s.pages_written;
    out["frames_done"] = s.frames_done;
    json& failures = out["failures"] = json::array();
    for (const status_event& e : s.failures) {
        failures.push_back(
            {{"seconds", seconds_json(e.seconds)}, {"failure", event_name(e.code)}, {"page", page_json(e)}});
    }
    json& operations = out["flash_operations"] = json::array();
    for (const flash_operation& o : b.flash_operations) {
        operations.push_back({{"seconds", seconds_json(o.seconds)},
                              {"operation", o.write ? "write" : "erase"},
                              {"address", o.address},
                              {"interrupted", o.interrupted},
                              {"failed", o.failed}});
    }
    json& led = out["led"] = json::array();
    for (const led_phase& p : s.phases) {
        led.push_back({{"seconds", seconds_json(p.seconds)}, {"pattern", led_phase_name(p)}, {"flashes", p.flashes}});
    }
    out["led_pattern"] = led_phase_name(s.phases.back());
    out["application"] = {{"started", b.app_started},
                          {"start_seconds", b.app_started ? seconds_json(b.app_start_seconds) : json(nullptr)},
                          {"starts", b.app_starts},
                          {"watchdog_resets", watchdog_resets_of_application(b)},
                          {"reset_cause", b.app_starts > 0 ? json(cause_names(b.app_reset_cause)) : json(nullptr)},
                          {"runs", s.blink.runs},
                          {"blink_hz", s.blink.runs ? printf_rounded(s.blink.hz, 3) : json(nullptr)}};
    out["uart"] = uart_text(b.uart);
    json& pins = out["pins"] = json::array();
    for (const pin_rate& p : s.pins) {
        pins.push_back({{"pin", p.name}, {"changes", p.changes}, {"hz", printf_rounded(p.hz, 3)}});
    }
    out["stopped"] = b.stopped ? json(b.stop_reason) : json(nullptr);
    out["expected"] =
        r.expected ? json{{"source", r.expected->source},
                          {"equal", r.expected->equal},
                          {"first_difference", r.expected->equal ? json(nullptr) : json(r.expected->first_difference)}}
                   : json(nullptr);
    out["verdict"] = s.verdict;
    out["diagnosis"] = diagnosis_json(s.diag);
    return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string text_report(const run_report& r, const summary& s) {
    const board& b = *r.b;
    std::string out = format("recording    %s: %d Hz, %d channel%s, %.3f s\n", r.recording.c_str(), r.rate, r.channels,
                             r.channels == 1 ? "" : "s", r.recording_seconds);
    out +=
        format("board        %s at %u Hz, bootloader %s (%u bytes at 0x%04x)\n", b.chip->name,
               static_cast<unsigned>(r.clock), r.bootloader.c_str(), static_cast<unsigned>(r.bootloader_bytes), static_cast<unsigned>(b.boot_start));
    std::string run = format("run          %.3f s simulated", r.simulated_seconds);
    // A watchdog that keeps resetting makes many: the first few, then how many more.
    constexpr std::size_t RESETS_LISTED = 4;
    for (std::size_t i = 0; i < b.resets.size() && i < RESETS_LISTED; ++i) {
        run += format("; %s reset at %.3f s", reset_cause_name(b.resets[i].cause), b.resets[i].seconds);
    }
    if (b.resets.size() > RESETS_LISTED) {
        run += format("; %zu resets in all", b.resets.size());
    }
    out += run + "\n";
    for (const status_event& e : b.events) {
        if (e.code == STATUS_FRAME_START) {
            out += format("frame        start at %.3f s, %u pages (low byte of the count)\n", e.seconds,
                          static_cast<unsigned>(e.page));
        }
    }
    out += format("pages        %d written and checked", s.pages_written);
    if (s.frames_done > 0) {
        out += ", frame done";
    }
    out += "\n";
    for (const status_event& e : s.failures) {
        out += format("failure      %.3f s: %s", e.seconds, event_name(e.code));
        if (has_page(e.code)) {
            out += format(" (page %u of the frame)", static_cast<unsigned>(e.page));
        }
        out += "\n";
    }
    std::string led = "led         ";
    for (std::size_t i = 0; i < s.phases.size(); ++i) {
        led += format("%s %s from %.3f s", i > 0 ? "," : "", phase_text(s.phases[i]).c_str(), s.phases[i].seconds);
    }
    out += led + "\n";
    const int watchdog_resets = watchdog_resets_of_application(b);
    if (watchdog_resets > 0) {
        out += format("application  started %d time%s, reset by the watchdog %d time%s while it ran (the last at "
                      "%.3f s); reset cause handed on: %s\n",
                      b.app_starts, b.app_starts == 1 ? "" : "s", watchdog_resets, watchdog_resets == 1 ? "" : "s",
                      b.app_last_reset_seconds, cause_names(b.app_reset_cause).c_str());
    } else if (b.app_started) {
        out += format("application  started at %.3f s (reset cause handed on: %s), ", b.app_start_seconds,
                      cause_names(b.app_reset_cause).c_str());
        out += s.blink.runs ? format("runs: the LED blinks at %.2f Hz\n", s.blink.hz)
                            : std::string("but the LED does not blink steadily\n");
    } else if (b.app_starts > 0) {
        out += format("application  started %d time%s, not running at the end (reset at %.3f s)\n", b.app_starts,
                      b.app_starts == 1 ? "" : "s", b.app_last_reset_seconds);
    } else {
        out += "application  not started\n";
    }
    if (!s.pins.empty()) {
        std::string pins = "pins        ";
        for (std::size_t i = 0; i < s.pins.size(); ++i) {
            pins += format("%s %s at %.2f Hz (%zu changes)", i > 0 ? "," : "", s.pins[i].name.c_str(), s.pins[i].hz,
                           s.pins[i].changes);
        }
        out += pins + "\n";
    }
    if (!b.uart.empty()) {
        out += format("uart         %zu bytes: %s\n", b.uart.size(), uart_quoted(b.uart).c_str());
    }
    if (b.stopped) {
        out += format("stopped      %.3f s: %s\n", b.stop_seconds, b.stop_reason.c_str());
    }
    if (r.expected) {
        out += "expected     " + r.expected->source + ": ";
        out += r.expected->equal
                   ? "application area equal\n"
                   : format("application area differs at 0x%04x (flash 0x%02x, image 0x%02x)\n",
                            static_cast<unsigned>(r.expected->first_difference),
                            static_cast<unsigned>(r.expected->found), static_cast<unsigned>(r.expected->wanted));
    }
    if (r.bootloader_clock != 0 && r.bootloader_clock != r.clock) {
        out += format("warning      the bootloader was built for %u Hz, the chip runs at %u Hz\n",
                      static_cast<unsigned>(r.bootloader_clock), static_cast<unsigned>(r.clock));
    }
    out += diagnosis_text(s.diag, 13);
    out += "verdict      " + s.verdict + "\n";
    return out;
}

} // namespace

int print_run_report(const run_report& r, bool json) {
    const summary s = summarise(r);
    const std::string text = json ? json_report(r, s) : text_report(r, s);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("devicesim: cannot write the report");
        return 2;
    }
    return s.status;
}
