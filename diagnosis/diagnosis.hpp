// What unwarble and devicesim both report beyond their verdicts, built and rendered here
// so that the two say it alike: the level of the channel used (and another channel that
// is louder), the sender's rate, the timing margin and its word (solid, thin, failing),
// and the cause of a failure by one name, with one line of advice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "level_meter.hpp"
#include "protocol.h"

enum class decode_failure;
struct run_stats;
struct signal_result;

// The margin's words, by the margin's smallest distance from a decision point in T (0.5
// for a perfect signal). Below MARGIN_FAILING the board's receiver refuses the run (it
// decides none within T/16 of 2.5 T); below MARGIN_SOLID a little more noise, a slower
// edge or a sender clock a little further off takes the rest.
inline constexpr double MARGIN_SOLID = 0.20;
inline constexpr double MARGIN_FAILING = 0.0625;
// A recording with no signal, or one a board refuses, whose peak is below this is too
// quiet: the board's comparator sees 32 mV peaks there (1 V at full scale), a few times
// its input offset.
inline constexpr double LOW_LEVEL_DBFS = -30.0;
// Another channel counts as louder when its RMS level is this much above the one used.
inline constexpr double LOUDER_DB = 1.0;

enum class cause {
    none,
    no_signal,
    level_too_low,
    wrong_channel,
    cut_off,
    signal_lost,
    unreadable_run,
    bad_check_byte,
    seal_wrong,
    not_a_frame,
    outside_application_area,
    page_write_failed,
    frame_unfinished,
    payload_differs,
    wrong_flash,
    application_not_running,
    play_again,
    too_fast_for_clock,
};

// The cause's name as both programs print it ("" for none); its line of advice is
// diagnosis_advice's.
const char* cause_name(cause c);
// The cause of a failure event (0x11 to 0x17, the bootloader's status codes).
cause cause_of_receiver_failure(std::uint8_t code);
// The cause of the decoder's failure (none for decode_failure::none).
cause cause_of_decode_failure(decode_failure failure);

// The sender's rate in samples per second, from a found signal's T in samples of a
// recording at `rate`; none where T is not known.
std::optional<double> sender_rate_of(const signal_result& r, double rate);
// The timing margin in T: the smaller of the 0 runs' and the 1 runs' (payload_runs_whole),
// of those there are; none without payload runs.
std::optional<double> margin_of(const run_stats& zeros, const run_stats& ones);

// "solid", "thin" or "failing"; empty when no margin was measured.
std::optional<std::string> margin_word(std::optional<double> margin);

struct diagnosis {
    int channel = 1; // 1-based: the one decoded, or played into the board
    std::optional<double> peak_dbfs, rms_dbfs;
    std::optional<int> louder_channel; // another channel louder by LOUDER_DB or more
    std::optional<double> louder_rms_dbfs;
    std::optional<double> sender_rate; // samples per second
    std::optional<double> margin;      // in T
    cause why = cause::none;
    // The board's: the end of its application area, and its clock and the highest sender
    // rate it keeps up with there (none without a board).
    std::uint32_t application_end = APPLICATION_END;
    std::uint32_t board_clock = 0;
    std::optional<double> board_highest_rate;
};

// The fewest clock cycles per sample of the sender with which each chip's bootloader
// keeps up with the signal's edges: with a faster sender it falls behind them before the
// frame's header and never takes the frame. Measured in devicesim by bisection on the sender's rate
// (bench/clock_limit.sh), at clocks from 2 to 16 MHz: the limit lay at 142.4 to 142.7
// cycles a sample on the ATmega328P and 165.9 to 166.5 on the ATtiny85, whether the frame
// had one page or all of the application area. unwarble's board model stops at these
// figures, a hair on the safe side.
inline constexpr double ATMEGA328P_CYCLES_PER_SAMPLE = 143;
inline constexpr double ATTINY85_CYCLES_PER_SAMPLE = 167;
// The chip's ("atmega328p" or "attiny85") cycles per sample from the figures above;
// none for another name.
std::optional<double> cycles_per_sample(const std::string& chip);
// The board's figures into `d`: its application area's end, its clock and the highest
// sender rate it keeps up with there.
void diagnose_board(diagnosis& d, const std::string& chip, std::uint32_t clock, std::uint32_t application_end);
// Whether the sender, as the decoder measured it, is faster than the board keeps up with.
bool too_fast_for_board(const diagnosis& d);

// The levels of channel `channel` and the loudest other channel, from `m`.
void diagnose_levels(diagnosis& d, const level_meter& m, int channel);
// A signal that was not found: too quiet, or on another channel, where the levels say so.
cause no_signal_cause(const diagnosis& d);
// What a board did with the recording, as far as its cause goes.
struct board_answer {
    bool took = false;        // it would start the application (and its flash is right)
    std::uint8_t failure = 0; // the receiver's last failure event, 0 for none
    bool frame = false;       // a frame header was accepted
    bool wrong_flash = false; // it started an application area other than the image
    bool not_running = false; // the application started but does not keep running
    bool play_again = false;  // it wrote an unsealed frame and waits for the same sound again
};
// The cause of a board's verdict: a failure of the decoder's on the signal (`decoded`;
// no_signal, or what no_signal_cause made of it, when it found none) first, then a level below LOW_LEVEL_DBFS, else the
// board's own failure; a board that heard no frame, by the levels in `d`.
cause board_cause(const diagnosis& d, cause decoded, const board_answer& b);

// The advice for the report: the cause's, else a thin or failing margin's; empty when
// there is nothing to change.
std::string diagnosis_advice(const diagnosis& d);

// The text report's lines ("input", and "advice" when there is some), each label padded
// to `label_width` characters.
std::string diagnosis_text(const diagnosis& d, std::size_t label_width);
// The JSON object: channel, peak_dbfs, rms_dbfs, louder_channel, sender_rate, margin,
// margin_word, cause, advice (null where not known or nothing).
nlohmann::ordered_json diagnosis_json(const diagnosis& d);
