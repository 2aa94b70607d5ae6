#include "diagnosis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "decoder.hpp"
#include "report_format.hpp"
#include "status_port.h"

namespace {

struct cause_entry {
    cause c;
    const char* name;
    const char* advice;
};

// One table for both programs: the same cause has the same name and advice in each. Two
// pieces of advice are patterns, filled in by diagnosis_advice with the board's figures.
constexpr cause_entry CAUSES[] = {
    {cause::none, "", ""},
    {cause::no_signal, "no signal",
     "play the file while recording, the cable in the headphone socket, the volume up and sound effects off"},
    {cause::level_too_low, "level too low",
     "turn the output volume up (to the top on a phone) and check the cable: the level is too low for a signal"},
    {cause::wrong_channel, "wrong channel",
     "the signal is on another channel: the board hears the plug's tip (left), so send on the left channel or both"},
    {cause::cut_off, "recording cut off", "record until the sender has finished: the recording ends inside the signal"},
    {cause::signal_lost, "signal lost",
     "keep the player going to the end (no screen lock, no other sound, no buffer underrun) and play again"},
    {cause::unreadable_run, "unreadable run",
     "try a lower rate (pagewarble -s 22050), turn effects and equalizers off and the volume below clipping; a "
     "dropout in playback also does this"},
    {cause::bad_check_byte, "bad check byte",
     "a page arrived damaged: try a lower rate (pagewarble -s 22050) and less noise on the line, then play again"},
    {cause::seal_wrong, "seal wrong",
     "the frame arrived with damage its check bytes miss, or the sealed file was changed after sealing: play again; "
     "if it fails again, seal the original HEX file again with warbleseal"},
    {cause::not_a_frame, "not a frame",
     "send the Intel HEX file with pagewarble: what arrived does not start with a flash frame"},
    {cause::outside_application_area, "outside the application area",
     "build the firmware without a bootloader: it must stay below 0x%04x"},
    {cause::page_write_failed, "page write failed",
     "the flash did not keep a page: play again; if it fails again the chip's flash or supply is at fault"},
    {cause::frame_unfinished, "frame unfinished", "play the whole file again: the frame began but did not end"},
    {cause::payload_differs, "payload differs",
     "check that the file played is the one given to compare with (--hex, --raw)"},
    {cause::wrong_flash, "wrong flash",
     "check that the file played is the one given with --hex; the board wrote other bytes than its image"},
    {cause::application_not_running, "application not running",
     "the firmware arrived but does not keep running: check its clock setting and its watchdog"},
    {cause::play_again, "waiting for the same sound again",
     "play the same file once more to confirm it; a sealed image (warbleseal) starts in one play"},
    {cause::too_fast_for_clock, "too fast for the board's clock",
     "send at a lower rate (pagewarble -s 22050): at %.2f MHz the board keeps up with at most %.0f samples per "
     "second"},
};

const cause_entry& entry(cause c) {
    for (const cause_entry& e : CAUSES) {
        if (e.c == c) {
            return e;
        }
    }
    return CAUSES[0];
}

// Decibels to a tenth, without the "-0.0" of a level a hair below full scale.
double tenths(double db) {
    return db > -0.05 && db < 0.05 ? 0.0 : db;
}

std::string padded(const char* label, std::size_t width) {
    std::string text = label;
    text.resize(std::max(width, text.size() + 1), ' ');
    return text;
}

} // namespace

const char* cause_name(cause c) {
    return entry(c).name;
}

cause cause_of_receiver_failure(std::uint8_t code) {
    switch (code) {
    case STATUS_FAIL_CHECK:
        return cause::bad_check_byte;
    case STATUS_FAIL_NOT_A_BIT:
        return cause::unreadable_run;
    case STATUS_FAIL_LOST:
        return cause::signal_lost;
    case STATUS_FAIL_NOT_FRAME:
        return cause::not_a_frame;
    case STATUS_FAIL_RANGE:
        return cause::outside_application_area;
    case STATUS_FAIL_WRITE:
        return cause::page_write_failed;
    case STATUS_FAIL_SEAL:
        return cause::seal_wrong;
    default:
        return cause::none;
    }
}

cause cause_of_decode_failure(decode_failure failure) {
    switch (failure) {
    case decode_failure::cut_off:
        return cause::cut_off;
    case decode_failure::lost:
        return cause::signal_lost;
    case decode_failure::bad_run:
        return cause::unreadable_run;
    case decode_failure::none:
        break;
    }
    return cause::none;
}

std::optional<double> sender_rate_of(const signal_result& r, double rate) {
    const double period = signal_period(r);
    return period > 0 && std::isfinite(period) ? std::optional<double>(rate / period) : std::nullopt;
}

std::optional<double> margin_of(const run_stats& zeros, const run_stats& ones) {
    if (zeros.count > 0 && ones.count > 0) {
        return std::min(zeros.margin, ones.margin);
    }
    if (zeros.count > 0 || ones.count > 0) {
        return zeros.count > 0 ? zeros.margin : ones.margin;
    }
    return std::nullopt;
}

std::optional<std::string> margin_word(std::optional<double> margin) {
    if (!margin) {
        return std::nullopt;
    }
    return *margin >= MARGIN_SOLID ? "solid" : *margin >= MARGIN_FAILING ? "thin" : "failing";
}

void diagnose_levels(diagnosis& d, const level_meter& m, int channel) {
    d.channel = channel;
    d.peak_dbfs.reset();
    d.rms_dbfs.reset();
    d.louder_channel.reset();
    d.louder_rms_dbfs.reset();
    if (channel < 1 || static_cast<std::size_t>(channel) > m.channels.size()) {
        return;
    }
    const channel_level& used = m.channels[static_cast<std::size_t>(channel - 1)];
    d.peak_dbfs = peak_dbfs(used);
    d.rms_dbfs = rms_dbfs(used);
    for (std::size_t c = 0; c < m.channels.size(); ++c) {
        const std::optional<double> other = rms_dbfs(m.channels[c]);
        if (static_cast<int>(c) + 1 == channel || !other) {
            continue;
        }
        if ((!d.rms_dbfs || *other >= *d.rms_dbfs + LOUDER_DB) && (!d.louder_rms_dbfs || *other > *d.louder_rms_dbfs)) {
            d.louder_channel = static_cast<int>(c) + 1;
            d.louder_rms_dbfs = other;
        }
    }
}

cause no_signal_cause(const diagnosis& d) {
    if (d.louder_channel) {
        return cause::wrong_channel;
    }
    if (!d.peak_dbfs || *d.peak_dbfs < LOW_LEVEL_DBFS) {
        return cause::level_too_low;
    }
    return cause::no_signal;
}

std::optional<double> cycles_per_sample(const std::string& chip) {
    if (chip == "atmega328p") {
        return ATMEGA328P_CYCLES_PER_SAMPLE;
    }
    if (chip == "attiny85") {
        return ATTINY85_CYCLES_PER_SAMPLE;
    }
    return std::nullopt;
}

void diagnose_board(diagnosis& d, const std::string& chip, std::uint32_t clock, std::uint32_t application_end) {
    d.application_end = application_end;
    d.board_clock = clock;
    d.board_highest_rate.reset();
    if (const std::optional<double> cycles = cycles_per_sample(chip)) {
        d.board_highest_rate = clock / *cycles;
    }
}

bool too_fast_for_board(const diagnosis& d) {
    return d.sender_rate && d.board_highest_rate && *d.sender_rate > *d.board_highest_rate;
}

std::string diagnosis_advice(const diagnosis& d) {
    if (d.why == cause::outside_application_area) {
        return format(entry(d.why).advice, static_cast<unsigned>(d.application_end));
    }
    if (d.why == cause::too_fast_for_clock) {
        return format(entry(d.why).advice, d.board_clock / 1e6, std::floor(d.board_highest_rate.value_or(0)));
    }
    if (d.why != cause::none) {
        return entry(d.why).advice;
    }
    const std::optional<std::string> word = margin_word(d.margin);
    if (word && *word != "solid") {
        return "the margin is " + *word +
               ": a lower rate (pagewarble -s 22050) leaves more, as does a better cable "
               "or output";
    }
    return "";
}

std::string diagnosis_text(const diagnosis& d, std::size_t label_width) {
    std::string level =
        d.peak_dbfs ? format("peak %.1f dBFS, RMS %.1f dBFS", tenths(*d.peak_dbfs), tenths(d.rms_dbfs.value_or(0)))
                    : std::string("silent");
    std::string out = padded("input", label_width) + format("channel %d, %s", d.channel, level.c_str());
    if (d.louder_channel) {
        out += format(" (channel %d is louder: RMS %.1f dBFS)", *d.louder_channel, tenths(*d.louder_rms_dbfs));
    }
    out += d.sender_rate ? format("; sender at %.0f Hz", *d.sender_rate) : std::string("; no sender rate measured");
    const std::optional<std::string> word = margin_word(d.margin);
    out += word ? format("; margin %.2f T, %s", *d.margin, word->c_str()) : std::string("; no margin measured");
    out += "\n";
    if (d.why != cause::none) {
        out += padded("cause", label_width) + cause_name(d.why) + "\n";
    }
    const std::string advice = diagnosis_advice(d);
    if (!advice.empty()) {
        out += padded("advice", label_width) + advice + "\n";
    }
    return out;
}

nlohmann::ordered_json diagnosis_json(const diagnosis& d) {
    using json = nlohmann::ordered_json;
    const std::optional<std::string> word = margin_word(d.margin);
    const std::string advice = diagnosis_advice(d);
    return {{"channel", d.channel},
            {"peak_dbfs", rounded(d.peak_dbfs, 2)},
            {"rms_dbfs", rounded(d.rms_dbfs, 2)},
            {"louder_channel", d.louder_channel ? json(*d.louder_channel) : json(nullptr)},
            {"sender_rate", rounded(d.sender_rate, 1)},
            {"margin", rounded(d.margin, 4)},
            {"margin_word", word ? json(*word) : json(nullptr)},
            {"cause", d.why == cause::none ? json(nullptr) : json(cause_name(d.why))},
            {"advice", advice.empty() ? json(nullptr) : json(advice)}};
}

cause board_cause(const diagnosis& d, cause decoded, const board_answer& b) {
    if (b.took) {
        return cause::none;
    }
    if (b.not_running) {
        return cause::application_not_running;
    }
    if (b.wrong_flash) {
        return cause::wrong_flash;
    }
    if (b.play_again) {
        return cause::play_again;
    }
    // The decoder hears more kindly than a board: what broke it broke the board too.
    if (decoded == cause::cut_off || decoded == cause::signal_lost || decoded == cause::unreadable_run) {
        return decoded;
    }
    // Where the decoder found no signal, a board that took no frame header found none
    // either, whatever its receiver made of the noise.
    const bool none_found =
        decoded == cause::no_signal || decoded == cause::level_too_low || decoded == cause::wrong_channel;
    if (none_found && !b.frame) {
        return no_signal_cause(d);
    }
    // A sender faster than the bootloader keeps up with: it never takes the frame.
    if (!b.frame && too_fast_for_board(d)) {
        return cause::too_fast_for_clock;
    }
    if (d.peak_dbfs && *d.peak_dbfs < LOW_LEVEL_DBFS) {
        return cause::level_too_low;
    }
    if (b.failure != 0) {
        return cause_of_receiver_failure(b.failure);
    }
    if (b.frame) {
        return cause::frame_unfinished;
    }
    return no_signal_cause(d);
}
