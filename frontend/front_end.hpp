// The board's analog input as the ATmega328P has it, one model for every program that
// predicts what the board receives (devicesim, unwarble --device, the benchmark).
//
// The audio line reaches AIN0 through a coupling capacitor; a resistor divider biases
// AIN0 to half the supply, AIN1 is held at half the supply. The comparator has no
// hysteresis: its output follows the sign of AIN0 - AIN1 + its input offset + a little
// input noise, so a slow crossing or a noisy idle line makes it chatter. Timer1's input
// capture may filter its output with the noise canceller (ICNC1): a level must hold for
// four CPU clocks before the edge detector sees it, which drops shorter pulses and
// delays every edge by four clocks. Behind that, the capture unit timestamps edges of
// the selected polarity, and the capture interrupt reads the timestamp and selects the
// other polarity a few dozen clocks later; a chatter edge in between is lost or moves
// the timestamp. The host side of that (capture_unit) feeds the receiver core as the
// bootloader's interrupts do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "receiver.h"

// Circuit values (README, "The device's side"): C1 100 nF in series with R5 4.7 kOhm and
// R3 47 kOhm to the bias node, which C2 100 nF holds still at the signal's frequencies, so
// a high-pass corner of 1 / (2 pi 51.7 kOhm 100 nF) = 30.8 Hz.
inline constexpr double COUPLING_SECONDS = (4.7e3 + 47e3) * 100e-9;
// A full-scale sample (1.0) is this many volts on the line.
inline constexpr double VOLTS_FULL_SCALE = 1.0;
// Supply and bias in millivolts, as simavr's comparator takes its inputs.
inline constexpr unsigned VCC_MILLIVOLTS = 5000;
inline constexpr unsigned BIAS_MILLIVOLTS = VCC_MILLIVOLTS / 2;
// The comparator's input offset, added to AIN0 - AIN1: the ATmega328P's datasheet gives
// < 10 mV typical and 40 mV at most (VCC 5 V, input at VCC/2); 1 % resistors in the bias
// divider add more. The default is a few mV, of the sign that holds the output low on a
// silent line (as the simulated chip starts); unwarble --offset sets another. A signal
// whose peak is below the offset never crosses it.
inline constexpr double DEFAULT_OFFSET_VOLTS = -0.005;
// The comparator's own input noise (rms), taken as independent every NOISE_STEP_SECONDS
// (a bandwidth of some MHz, the comparator's response time being a few hundred ns). The
// datasheet gives no figure; 0.5 mV is a modest one for a CMOS comparator.
inline constexpr double DEFAULT_NOISE_VOLTS = 0.0005;
inline constexpr double NOISE_STEP_SECONDS = 0.5e-6;
// Clocks a level must hold before the noise canceller passes it.
inline constexpr std::uint32_t CANCELLER_CLOCKS = 4;
// Clocks from a capture to the interrupt's read of ICR1: the interrupt's response (4),
// the vector's jump (2), the handler's register saves, then the reads (bench/isr_cycles.py's
// disassembly of the bootloader).
inline constexpr std::uint32_t CAPTURE_READ_CLOCKS = 40;
// Clocks from a capture to the interrupt's clearing of the capture flag, just after it
// changed the edge it captures next (TCCR1B at 57, TIFR1 at 60 in the disassembly): an
// edge between the read and then is captured, but its flag is cleared, so it is lost.
inline constexpr std::uint32_t CAPTURE_CLEAR_CLOCKS = 60;

struct front_end_settings {
    double offset_volts = DEFAULT_OFFSET_VOLTS; // added to AIN0 - AIN1
    double noise_volts = DEFAULT_NOISE_VOLTS;   // rms
    bool noise_canceller = true;                // the bootloader sets ICNC1
    std::uint32_t clock = 16000000;             // CPU clock: the canceller's and the timer's
    std::uint64_t seed = 1;                     // the comparator noise's generator
    double tau = COUPLING_SECONDS;
};

// A change of the level the edge detector sees.
struct crossing {
    double seconds; // since the recording's first sample (a whole number of clocks when
                    // the canceller is on)
    bool high;      // from then on (AIN0 above AIN1)
};

// A small, fast generator of normal deviates (xorshift64* and the polar method), the
// same on every platform so that a seed gives the same result everywhere.
struct normal_source {
    std::uint64_t state = 1;
    double spare = 0;
    bool has_spare = false;
    normal_source(std::uint64_t seed = 1); // NOLINT: a seed converts
    double uniform();                      // in (-1, 1)
    double next();                         // mean 0, variance 1
};

struct front_end {
    front_end_settings s;
    double rate = 0;
    double period = 0;
    double decay = 0;               // exp(-1 / (rate tau))
    double line = 0;                // the line voltage at the last sample
    double coupled = 0;             // AIN0 minus the bias at the last sample
    unsigned long long samples = 0; // samples fed so far
    bool high = false;              // the comparator's output
    normal_source noise;
    // The canceller: a change seen but not yet held for CANCELLER_CLOCKS.
    bool pending = false;
    std::int64_t pending_cycle = 0;
    bool passed = false; // the level passed on
};

// Starts the model at `rate` samples per second, with the capacitor settled (no signal
// before the recording).
void front_end_start(front_end& f, double rate, const front_end_settings& settings);

// Feeds `count` samples (full scale +-1, every `stride`-th value of `samples`) and appends
// the changes the edge detector sees to `out`. The line voltage is taken as linear
// between samples, and so is the coupled voltage over one sample (the coupling's time
// constant is at least 40 samples).
void front_end_feed(front_end& f, const float* samples, std::size_t count, std::size_t stride,
                    std::vector<crossing>& out);

// The seconds up to which the changes appended so far are final (a change still held
// by the canceller comes later).
double front_end_known(const front_end& f);

// The timer, its capture unit and the bootloader's interrupts on the host: turns the
// edge detector's changes into what the receiver core is told: each run read by the
// capture interrupt, and that no edge came for two timer overflows, as the bootloader's
// main loop tells it.
struct capture_event {
    std::uint16_t ticks; // a run (0xFFFF for that many or more), or with `idle` the quiet time
    bool idle;           // receiver_idle rather than receiver_run
    std::int64_t cycle;  // when: the edge's timestamp, or the overflow that tells of the quiet
};

struct capture_unit {
    std::uint32_t clock = 16000000;
    bool rising = true;           // the polarity captured next (the bootloader starts so)
    bool waiting_read = false;    // captured; the interrupt has not read it yet
    std::int64_t captured = 0;    // ICR1, in clocks from the start
    std::int64_t last = 0;        // the timestamp the interrupt read last
    std::int64_t cleared = 0;     // when the interrupt cleared the capture flag after it
    bool any = false;             // an edge was read
    bool idle_told = false;       // the receiver was told of the quiet since the last edge
    std::uint64_t lost_edges = 0; // edges not timestamped (the other polarity selected)
};

void capture_start(capture_unit& c, std::uint32_t clock);
// Feeds changes (in time order) and appends what the receiver is told up to the last.
void capture_feed(capture_unit& c, const std::vector<crossing>& changes, std::vector<capture_event>& out);
// Time passes up to `seconds` with no further change.
void capture_until(capture_unit& c, double seconds, std::vector<capture_event>& out);
// Tells the receiver core `events`.
void receiver_tell(receiver* rx, const std::vector<capture_event>& events);
