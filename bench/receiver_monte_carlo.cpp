// Monte Carlo benchmark of the receiver core behind the board's front end model: random
// firmware frames, sent with the senders' line code, impaired (white noise, clicks,
// dropouts, a clipped high-pass, a sender's clock off), through the front end
// (frontend/front_end.hpp, the model devicesim uses) and the capture unit into the
// receiver core, as the bootloader runs it. Each frame is received twice: by the
// receiver as built (judging runs against the grid, refusing runs near 2.5 T) and by the
// same core built to decide every run alone at 2.5 T, for comparison.
//
// Counted per condition and receiver: frames flashed exactly, refused, started with
// wrong flash, and refusals that left a wrong page in flash.
//
// With --rule sealed or --rule unsealed the receiver as built runs inside the board's
// verified start (verified_start.h, as the bootloader decides): each frame sealed or
// not, played again with fresh noise until the board starts it or MAX_PLAYS plays have
// gone, its flash and record kept from play to play. Counted per condition: frames
// started exactly, started with wrong flash, never started, and the plays a start took.
//
// With --chip attiny85 the board is the ATtiny85's (device/attiny85/bootloader.c) instead
// of the ATmega328P's: the front end without the noise canceller, the comparator's
// interrupt timestamping every toggle of its output with Timer0 (tiny_events_of), frames
// taken into its application area (up to 0x0C00) and a first page whose vectors cannot
// run from the trampoline refused. Every page the receiver hands over is written at once,
// as on the ATmega328P: the ATtiny85's two held pages (a frame of more differing pages
// takes more plays) change in which play a page reaches flash, not how (each is written
// as the receiver took it, its check byte right), and a frame of one or two pages is
// written at its end or failure either way.
//
// With --paths the conditions are the paths between a sender's file and the board
// instead (path_conditions): a rate converter from the sender's rate to the output's
// (frontend/line_path.hpp, steep or short), the square's level, the comparator's offset,
// an output stage's high-pass and low-pass, noise; each frame sealed, at 0x0000 and
// starting with a jump to itself, so that devicesim starts and runs what it takes.
//
// Usage: receiver_monte_carlo [--pages N] [--frame-pages MIN MAX] [--more-snr DB] [--only TEXT]
//                             [--rule sealed|unsealed] [--sweep] [--paths] [--seed S]
//                             [--chip atmega328p|attiny85] [--chip-clock-error E]
//                             [--wav-dir DIR --wav-every K]
//   default: the conditions near the threshold (those whose name starts with TEXT) until N
//   pages (default 100000) are sent, in frames of MIN to MAX pages (default 1 and 2), each
//   condition's SNR raised by DB (for longer frames, which need more);
//   --sweep: the SNR at which half of 4-page frames flash, per rate and clock (with
//   --rule: start, in one play for sealed frames);
//   --chip-clock-error: the chip runs this much fast (-0.1: 10 % slow, as an RC
//   oscillator may) against each condition's nominal clock; the sender is as before;
//   --wav-dir: also writes every K-th recording (16-bit WAV), its firmware (Intel HEX)
//   and the host's verdict to DIR/manifest.txt (recording, firmware, clock, comparator
//   offset in mV, verdict, condition), for devicesim and unwarble --device.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <sndfile.h>

#include "../device/attiny85/layout.h"
#include "front_end.hpp"
#include "line_code.hpp"
#include "line_path.hpp"
#include "receiver.h"
#include "seal.hpp"
#include "verified_start.h"

extern "C" {
// The same core built to decide every run alone at 2.5 T (plain_receiver.c).
void plain_receiver_init(struct receiver* rx, receiver_callback* callback, uint16_t allowed_start,
                         uint16_t allowed_end);
void plain_receiver_run(struct receiver* rx, uint16_t ticks);
void plain_receiver_idle(struct receiver* rx, uint16_t ticks);
}

namespace {

constexpr double AMPLITUDE = 0.5; // 6 dB below full scale, as the margins script sends
constexpr double SILENCE_SECONDS = 0.02;

// The board: the ATmega328P's (Timer1's input capture) or the ATtiny85's (the
// comparator's interrupt reading Timer0).
enum class chip_kind { atmega328p, attiny85 };

// The end of the application area the chip's bootloader takes frames into; its record
// is the page there.
std::uint16_t application_end(chip_kind chip) {
    return chip == chip_kind::attiny85 ? static_cast<std::uint16_t>(TINY_APP_END)
                                       : static_cast<std::uint16_t>(APPLICATION_END);
}

// What one receiver did with one frame: the pages it handed over for writing.
struct board_flash {
    receiver rx{};
    std::map<std::uint16_t, std::vector<std::uint8_t>> written; // by address
    bool done = false;
    bool failed = false;

    static void on_event(receiver* r, std::uint8_t code) {
        auto* const self = reinterpret_cast<board_flash*>(r);
        if (code == RECEIVER_PAGE) {
            self->written[r->address].assign(receiver_data(r), receiver_data(r) + PAGE_SIZE);
        } else if (code == RECEIVER_DONE) {
            self->done = true;
        } else if (code >= RECEIVER_FAIL_CHECK) {
            self->failed = true;
        }
    }
};

// A board under the verified start: flash (erased at first) and the record kept from one
// play to the next (in the page at the application area's end), the receiver as built
// deciding runs. The ATtiny85's refuses a first page whose vectors cannot run from the
// trampoline: the receiver is restarted once it returns (`restart`).
struct rule_board {
    receiver rx{};
    std::uint16_t end;
    bool tiny;
    std::vector<std::uint8_t> flash;
    verify_state check{};
    bool started = false;
    bool restart = false;

    rule_board(std::uint16_t application_end, bool attiny85)
        : end(application_end), tiny(attiny85), flash(std::size_t{application_end} + PAGE_SIZE, 0xFF) {}

    static void on_event(receiver* r, std::uint8_t code) {
        auto* const self = reinterpret_cast<rule_board*>(r);
        if (self->started) {
            return;
        }
        if (code == RECEIVER_FRAME_START) {
            verify_begin(&self->check, r->address, r->page_count);
        } else if (code == RECEIVER_PAGE) {
            if (self->tiny && r->address == 0 && !tiny_first_page_movable(receiver_data(r))) {
                self->restart = true;
                return;
            }
            std::uint8_t* page = self->flash.data() + r->address;
            if (std::memcmp(page, receiver_data(r), PAGE_SIZE) != 0) {
                self->check.differs = 1;
                std::memset(self->flash.data() + self->end, 0xFF, PAGE_SIZE);
                std::memcpy(page, receiver_data(r), PAGE_SIZE);
            }
            for (std::uint8_t k = 0; k < verify_covered(&self->check, r->page); ++k) {
                self->check.crc = seal_crc_byte(self->check.crc, page[k]);
            }
        } else if (code == RECEIVER_DONE) {
            const verify_state& c = self->check;
            std::uint8_t* record = self->flash.data() + self->end;
            const std::size_t last = c.start + (c.page_count - 1U) * std::size_t{PAGE_SIZE};
            const std::uint8_t verdict = verify_verdict(&c, self->flash.data() + last + SEAL_OFFSET, record);
            if (verdict == START_VERIFIED) {
                self->started = true;
            } else if (verdict == START_PLAY_AGAIN) {
                std::memset(record, 0xFF, PAGE_SIZE);
                boot_record_make(record, BOOT_STATE_PENDING, &c);
            }
        }
    }
};

// Plays of one frame before the user is taken to give up.
constexpr int MAX_PLAYS = 4;

enum outcome { FLASHED, REFUSED, WRONG_START, REFUSED_WRONG_PAGES, OUTCOMES };
const char* const OUTCOME_NAMES[] = {"flashed", "refused", "WRONG START", "refused, wrong page left"};

// The bootloader starts the application after the frame's end (done); a page written
// with other bytes than sent, or where none was sent, is wrong.
outcome judge(const board_flash& b, std::uint16_t start, const std::vector<std::uint8_t>& image) {
    bool wrong = false;
    for (const auto& [address, data] : b.written) {
        if (address < start || std::size_t{address} + PAGE_SIZE > start + image.size() ||
            !std::equal(data.begin(), data.end(), image.begin() + (address - start))) {
            wrong = true;
        }
    }
    if (b.done) {
        return wrong ? WRONG_START : FLASHED;
    }
    return wrong ? REFUSED_WRONG_PAGES : REFUSED;
}

struct condition {
    std::string name;
    int rate;
    std::uint32_t clock;
    double snr_db; // white noise; 99: none
    double clicks_per_second = 0;
    double dropouts_per_second = 0;
    double highpass_hz = 0;
    double clock_error = 0; // the sender plays this much fast (0.01: 1 %)
    // The real paths (--paths): the square's amplitude (full scale 1), the comparator's
    // offset, a rate converter to `to_rate`, second-order filters after it.
    double amplitude = AMPLITUDE;
    double offset_volts = DEFAULT_OFFSET_VOLTS;
    int to_rate = 0; // 0: the board hears the sender's rate
    const resampler_design* resampler = nullptr;
    double path_highpass_hz = 0;
    double lowpass_hz = 0;
    int min_pages = 1;
    int max_pages = 2;
    double more_snr = 0;
};

struct tally {
    std::uint64_t frames = 0;
    std::uint64_t pages = 0;
    std::uint64_t counts[2][OUTCOMES] = {};
    std::uint64_t plays[MAX_PLAYS + 1] = {}; // --rule: starts after 1 to MAX_PLAYS plays
    std::uint64_t stray = 0; // --rule: started, with a page written outside the frame (a moved header's)
};

enum class rule_kind { none, sealed, unsealed };

// The frame of `image` at `start`: '$', address and page count big-endian, each page and
// the exclusive or of its bytes.
std::vector<std::uint8_t> frame_of(std::uint16_t start, const std::vector<std::uint8_t>& image) {
    const auto pages = static_cast<std::uint16_t>(image.size() / PAGE_SIZE);
    std::vector<std::uint8_t> f = {'$', static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                                   static_cast<std::uint8_t>(pages >> 8), static_cast<std::uint8_t>(pages)};
    for (std::size_t p = 0; p < pages; ++p) {
        std::uint8_t check = 0;
        for (std::size_t i = 0; i < PAGE_SIZE; ++i) {
            const std::uint8_t byte = image[p * PAGE_SIZE + i];
            f.push_back(byte);
            check ^= byte;
        }
        f.push_back(check);
    }
    return f;
}

std::uint64_t next_random(std::uint64_t& s) {
    s += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The rate of the recording the board hears (the sender's, or the converter's).
int heard_rate(const condition& c) {
    return c.to_rate != 0 ? c.to_rate : c.rate;
}

// The recording of one frame under `c`, at its nominal rate (heard_rate).
std::vector<float> recording_of(const std::vector<std::uint8_t>& frame, const condition& c, normal_source& noise,
                                std::uint64_t& random) {
    const std::int32_t length = waveform_length(frame.data(), static_cast<std::int32_t>(frame.size()));
    std::uint8_t* wave = build_waveform(length, static_cast<std::int32_t>(frame.size()), frame.data());
    if (wave == nullptr) {
        std::fprintf(stderr, "receiver_monte_carlo: out of memory\n");
        std::exit(1);
    }
    const auto silence = static_cast<std::size_t>(SILENCE_SECONDS * c.rate);
    std::vector<float> out(silence * 2 + static_cast<std::size_t>(length), 0.0f);
    for (std::int32_t i = 0; i < length; ++i) {
        out[silence + static_cast<std::size_t>(i)] =
            wave[i] == 0 ? static_cast<float>(-c.amplitude) : static_cast<float>(c.amplitude);
    }
    std::free(wave);
    if (c.highpass_hz > 0) {
        // First order, then 4 dB of gain into the clipping of full scale: the filter's
        // overshoot at each edge is cut off.
        const double a = 1.0 / (1.0 + 2 * std::numbers::pi * c.highpass_hz / c.rate);
        double previous_in = 0;
        double previous_out = 0;
        for (float& s : out) {
            const double y = a * (previous_out + s - previous_in);
            previous_in = s;
            previous_out = y;
            s = static_cast<float>(std::clamp(y * 1.6, -1.0, 1.0));
        }
    }
    if (c.to_rate != 0) {
        out = resample(out, c.rate, c.to_rate, *c.resampler);
    }
    const int rate = heard_rate(c);
    if (c.path_highpass_hz > 0) {
        high_pass(out, rate, c.path_highpass_hz);
    }
    if (c.lowpass_hz > 0) {
        low_pass(out, rate, c.lowpass_hz);
    }
    for (float& s : out) {
        s = std::clamp(s, -1.0f, 1.0f); // an output clips what a converter's overshoot takes past full scale
    }
    const double seconds = static_cast<double>(out.size()) / rate;
    if (c.dropouts_per_second > 0) {
        const auto count = static_cast<int>(std::floor(seconds * c.dropouts_per_second + 0.5));
        for (int k = 0; k < count; ++k) {
            const std::size_t at = next_random(random) % out.size();
            const std::size_t span = static_cast<std::size_t>(rate) / 1000 * (1 + next_random(random) % 5);
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(at),
                      out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + span)), 0.0f);
        }
    }
    if (c.snr_db < 90) {
        const double sigma = c.amplitude * std::pow(10.0, -c.snr_db / 20);
        for (float& s : out) {
            s = static_cast<float>(std::clamp(s + sigma * noise.next(), -1.0, 1.0));
        }
    }
    if (c.clicks_per_second > 0) {
        const auto count = static_cast<int>(std::floor(seconds * c.clicks_per_second + 0.5));
        for (int k = 0; k < count; ++k) {
            const std::size_t at = next_random(random) % out.size();
            out[at] = (next_random(random) & 1) != 0 ? 1.0f : -1.0f;
        }
    }
    return out;
}

// The ATtiny85's edges as its bootloader times them (device/attiny85/bootloader.c): no
// input capture and no noise canceller. The comparator's output is synchronised to the
// CPU clock, so a change and its return within one clock are not seen. Every toggle of the
// synchronised output sets the one flag ACI, which the hardware clears when it executes
// the interrupt's vector; the interrupt reads Timer0 (a tick is 8 clocks) 45 clocks after
// its vector (the vector's jump, the entry that tells the bootloader's interrupts from
// the application's, the handler's saves: counted in the disassembly) and returns at most
// 107 clocks after it. Measured in devicesim, the read comes 45 to 60 clocks after the
// edge: drawn per interrupt, so the vector comes 0 to 15 clocks after the edge, the flag
// still set until then. A toggle while the flag is set is one with the toggle that set it
// (lost); one while the interrupt runs sets the flag again and is taken after the return
// and one instruction of the main loop, read 45 to 60 clocks after that. The runs are
// differences of 16-bit timestamps; the main loop tells the receiver that the signal
// stopped once 257 overflows of Timer0 (256 ticks each) passed without an edge, and the
// next run is then taken as long. Not modelled: the edge queue's 16 entries (it held at
// most 5 in devicesim), the main loop's time per run.
constexpr std::int64_t TINY_READ_CLOCKS = 45;       // from the vector to the read of TCNT0
constexpr std::int64_t TINY_READ_SPREAD = 15;       // the read 45 to 60 clocks after the edge
constexpr std::int64_t TINY_INTERRUPT_CLOCKS = 107; // from the vector to the return
constexpr std::int64_t TINY_TICK_CLOCKS = 8;
constexpr std::int64_t TINY_IDLE_OVERFLOWS = 257;

std::vector<capture_event> tiny_events_of(const std::vector<crossing>& changes, bool high, std::uint32_t clock,
                                          double until_seconds, std::uint64_t& random) {
    std::vector<capture_event> out;
    constexpr std::int64_t LONG_AGO = -(std::int64_t{1} << 40);
    std::int64_t vector_at = LONG_AGO;  // the last interrupt's vector: the flag cleared
    std::int64_t busy_until = LONG_AGO; // its return
    bool flagged = false;               // a toggle flagged while it ran, not yet taken
    bool idle_told = true;              // the board listened long before the recording
    std::int64_t last_tick = 0;
    const auto tell_idle = [&](std::int64_t tick) {
        const std::int64_t overflow = (last_tick / 256 + TINY_IDLE_OVERFLOWS) * 256;
        if (!idle_told && tick >= overflow) {
            idle_told = true;
            out.push_back({0xFFFF, true, overflow * TINY_TICK_CLOCKS});
        }
    };
    // The interrupt for the flag, recognised at `at` (clocks).
    const auto take = [&](std::int64_t at) {
        vector_at = at + static_cast<std::int64_t>(next_random(random) % (TINY_READ_SPREAD + 1));
        busy_until = vector_at + TINY_INTERRUPT_CLOCKS + 1; // and one instruction of the main loop
        const std::int64_t read = vector_at + TINY_READ_CLOCKS;
        const std::int64_t tick = read / TINY_TICK_CLOCKS;
        tell_idle(tick);
        const auto run = idle_told ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>((tick - last_tick) & 0xFFFF);
        out.push_back({run, false, read});
        idle_told = false;
        last_tick = tick;
    };
    const auto settle = [&](std::int64_t cycle) {
        if (flagged && cycle >= busy_until) {
            flagged = false;
            take(busy_until);
        }
    };
    for (std::size_t i = 0; i < changes.size();) {
        // The changes up to one clock edge: the synchroniser passes the level there.
        const auto cycle = static_cast<std::int64_t>(std::ceil(changes[i].seconds * clock));
        bool level = changes[i].high;
        for (++i; i < changes.size() && static_cast<std::int64_t>(std::ceil(changes[i].seconds * clock)) == cycle;
             ++i) {
            level = changes[i].high;
        }
        if (level == high) {
            continue;
        }
        high = level;
        settle(cycle);
        if (cycle < vector_at || (cycle < busy_until && flagged)) {
            continue; // the flag is still set: one with the toggle that set it
        }
        if (cycle < busy_until) {
            flagged = true;
            continue;
        }
        take(cycle);
    }
    const auto end = static_cast<std::int64_t>(std::llround(until_seconds * clock));
    settle(end);
    tell_idle(end / TINY_TICK_CLOCKS);
    return out;
}

// The capture events of one recording; the front end is fed the samples at the rate the
// sender really played them. The ATtiny85's interrupt draws its delays from `random`.
std::vector<capture_event> events_of(const std::vector<float>& samples, double rate, std::uint32_t clock,
                                     double offset_volts, chip_kind chip, std::uint64_t& random) {
    front_end_settings settings;
    settings.clock = clock;
    settings.offset_volts = offset_volts;
    settings.noise_canceller = chip != chip_kind::attiny85;
    front_end f;
    front_end_start(f, rate, settings);
    const bool idle_high = f.high;
    std::vector<crossing> changes;
    front_end_feed(f, samples.data(), samples.size(), 1, changes);
    const float silence[8] = {};
    front_end_feed(f, silence, 8, 1, changes);
    if (chip == chip_kind::attiny85) {
        return tiny_events_of(changes, idle_high, clock, front_end_known(f) + 0.1, random);
    }
    capture_unit c;
    capture_start(c, clock);
    std::vector<capture_event> events;
    capture_feed(c, changes, events);
    capture_until(c, front_end_known(f) + 0.1, events);
    return events;
}

// Both receivers on one recording.
void receive(const std::vector<float>& samples, double rate, std::uint32_t clock, double offset_volts, chip_kind chip,
             std::uint64_t& random, board_flash& grid, board_flash& plain) {
    receiver_init(&grid.rx, board_flash::on_event, 0, application_end(chip));
    plain_receiver_init(&plain.rx, board_flash::on_event, 0, application_end(chip));
    const std::vector<capture_event> events = events_of(samples, rate, clock, offset_volts, chip, random);
    receiver_tell(&grid.rx, events);
    for (const capture_event& e : events) {
        if (e.idle) {
            plain_receiver_idle(&plain.rx, e.ticks);
        } else {
            plain_receiver_run(&plain.rx, e.ticks);
        }
    }
}

} // namespace

namespace {

void write_hex(const std::string& path, std::uint16_t start, const std::vector<std::uint8_t>& image) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "receiver_monte_carlo: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    for (std::size_t at = 0; at < image.size(); at += 16) {
        const auto address = static_cast<unsigned>(start + at);
        unsigned sum = 16 + (address >> 8) + (address & 0xFF);
        std::fprintf(out, ":10%04X00", address);
        for (std::size_t i = 0; i < 16; ++i) {
            std::fprintf(out, "%02X", image[at + i]);
            sum += image[at + i];
        }
        std::fprintf(out, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    }
    std::fprintf(out, ":00000001FF\n");
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "receiver_monte_carlo: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr || sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())) !=
                               static_cast<sf_count_t>(samples.size())) {
        std::fprintf(stderr, "receiver_monte_carlo: cannot write %s: %s\n", path.c_str(), sf_strerror(file));
        std::exit(1);
    }
    sf_close(file);
}

// As a 16-bit WAV file holds them, so that the host's verdict is on what devicesim reads.
void quantize(std::vector<float>& samples) {
    for (float& s : samples) {
        s = static_cast<float>(std::lround(std::clamp(static_cast<double>(s), -1.0, 32767.0 / 32768) * 32768)) /
            32768.0f;
    }
}

// Seals `image` (at `start`) as warbleseal does: the marker and the CRC in its last bytes.
void seal_image(std::uint16_t start, std::vector<std::uint8_t>& image) {
    std::uint8_t* seal = image.data() + image.size() - SEAL_SIZE;
    seal[0] = SEAL_MARKER_0;
    seal[1] = SEAL_MARKER_1;
    seal[2] = SEAL_MARKER_2;
    seal[3] = SEAL_MARKER_3;
    const std::uint32_t crc = seal_crc(start, static_cast<std::uint16_t>(image.size() / PAGE_SIZE), image.data());
    for (int k = 0; k < 4; ++k) {
        seal[SEAL_MARKER_SIZE + static_cast<unsigned>(k)] = static_cast<std::uint8_t>(crc >> (8 * k));
    }
}

struct runner {
    rule_kind rule = rule_kind::none;
    chip_kind chip = chip_kind::atmega328p;
    int max_plays = MAX_PLAYS; // --rule: plays of one frame before it counts as never started
    std::uint64_t random = 1;
    normal_source noise{1};
    std::string wav_dir;
    std::uint64_t wav_every = 0;
    std::uint64_t recordings = 0;
    std::FILE* manifest = nullptr;
    double chip_clock_error = 0; // --chip-clock-error: the chip's clock this much fast (-0.1: 10 % slow)

    // The chip's clock under `c`: its nominal clock, off by chip_clock_error.
    std::uint32_t chip_clock(const condition& c) const {
        return static_cast<std::uint32_t>(std::lround(c.clock * (1 + chip_clock_error)));
    }

    // One frame under `c`; adds to `t`.
    void trial(const condition& c, tally& t) {
        const int span = c.max_pages - c.min_pages + 1;
        const auto pages = static_cast<std::uint16_t>(
            c.min_pages + static_cast<int>(next_random(random) % static_cast<std::uint64_t>(span)));
        const auto first =
            static_cast<std::uint16_t>(next_random(random) % (application_end(chip) / PAGE_SIZE - pages + 1U));
        auto start = static_cast<std::uint16_t>(first * PAGE_SIZE);
        std::vector<std::uint8_t> image(static_cast<std::size_t>(pages) * PAGE_SIZE);
        for (std::size_t i = 0; i < image.size(); i += 8) {
            const std::uint64_t r = next_random(random);
            std::memcpy(image.data() + i, &r, 8);
        }
        if (c.to_rate != 0) {
            // A sealed application at 0 whose first instruction jumps to itself, so that
            // devicesim sees it start and run rather than crash in random code.
            start = 0;
            image[0] = 0xFF; // rjmp .-2
            image[1] = 0xCF;
            seal_image(start, image);
        }
        if (rule != rule_kind::none) {
            rule_trial(c, start, image, t);
            return;
        }

        std::vector<float> samples = recording_of(frame_of(start, image), c, noise, random);
        const bool keep = wav_every != 0 && t.frames % wav_every == 0;
        if (keep) {
            quantize(samples);
        }
        board_flash grid;
        board_flash plain;
        receive(samples, heard_rate(c) * (1 + c.clock_error), chip_clock(c), c.offset_volts, chip, random, grid,
                plain);
        const outcome a = judge(grid, start, image);
        const outcome b = judge(plain, start, image);
        ++t.frames;
        t.pages += pages;
        ++t.counts[0][a];
        ++t.counts[1][b];
        if (keep) {
            const std::string name = wav_dir + "/r" + std::to_string(recordings++);
            write_wav(name + ".wav", samples, static_cast<int>(std::lround(heard_rate(c) * (1 + c.clock_error))));
            write_hex(name + ".hex", start, image);
            std::fprintf(manifest, "%s.wav %s.hex %u %g %s %s\n", name.c_str(), name.c_str(), chip_clock(c),
                         c.offset_volts * 1000,
                         a == FLASHED       ? "ok"
                         : a == WRONG_START ? "wrong"
                                            : "refused",
                         c.name.c_str());
            std::fflush(manifest);
        }
    }

    // The frame of `image` (sealed first, for --rule sealed) played until the board
    // starts it or MAX_PLAYS plays have gone; the board's flash must then hold the image
    // and nothing else that was written.
    void rule_trial(const condition& c, std::uint16_t start, std::vector<std::uint8_t>& image, tally& t) {
        const auto pages = static_cast<std::uint16_t>(image.size() / PAGE_SIZE);
        if (rule == rule_kind::sealed) {
            seal_image(start, image);
        } else {
            image[image.size() - SEAL_SIZE] = static_cast<std::uint8_t>(SEAL_MARKER_0 ^ 1); // random bytes are no seal
        }
        const std::vector<std::uint8_t> frame = frame_of(start, image);
        rule_board b(application_end(chip), chip == chip_kind::attiny85);
        int plays = 0;
        while (!b.started && plays < max_plays) {
            ++plays;
            receiver_init(&b.rx, rule_board::on_event, 0, b.end);
            const std::vector<float> samples = recording_of(frame, c, noise, random);
            for (const capture_event& e :
                 events_of(samples, heard_rate(c) * (1 + c.clock_error), chip_clock(c), c.offset_volts, chip, random)) {
                if (e.idle) {
                    receiver_idle(&b.rx, e.ticks);
                } else {
                    receiver_run(&b.rx, e.ticks);
                }
                if (b.restart) {
                    b.restart = false;
                    receiver_restart(&b.rx);
                }
            }
        }
        // The frame's pages must be the image's; pages outside it stay erased unless a
        // play with a moved header wrote there (counted apart: the application sent is
        // whole, with stray bytes after it).
        bool wrong = false;
        bool stray = false;
        for (std::size_t address = 0; address < b.end; address += PAGE_SIZE) {
            const std::uint8_t* page = b.flash.data() + address;
            if (address >= start && address < start + image.size()) {
                wrong = wrong || !std::equal(page, page + PAGE_SIZE,
                                             image.begin() + static_cast<std::ptrdiff_t>(address - start));
            } else {
                stray = stray || !std::all_of(page, page + PAGE_SIZE, [](std::uint8_t x) { return x == 0xFF; });
            }
        }
        ++t.frames;
        t.pages += pages;
        ++t.counts[0][b.started ? (wrong ? WRONG_START : FLASHED) : (wrong || stray ? REFUSED_WRONG_PAGES : REFUSED)];
        if (b.started) {
            ++t.plays[plays];
            t.stray += stray ? 1 : 0;
        }
    }
};

void print(const condition& c, const tally& t, bool rule) {
    std::printf("%-48s frames %8llu pages %9llu\n", c.name.c_str(), static_cast<unsigned long long>(t.frames),
                static_cast<unsigned long long>(t.pages));
    for (int r = 0; r < 2; ++r) {
        std::printf("  %-6s", r == 0 ? "grid" : "plain");
        for (int o = 0; o < OUTCOMES; ++o) {
            std::printf("  %s %llu", OUTCOME_NAMES[o], static_cast<unsigned long long>(t.counts[r][o]));
        }
        const std::uint64_t starts = t.counts[r][FLASHED] + t.counts[r][WRONG_START];
        std::printf("  (wrong starts per million starts: %.0f)\n",
                    starts == 0 ? 0.0
                                : 1e6 * static_cast<double>(t.counts[r][WRONG_START]) / static_cast<double>(starts));
        if (rule) {
            std::printf("  started after");
            for (int k = 1; k <= MAX_PLAYS; ++k) {
                std::printf("  %d play%s %llu", k, k == 1 ? "" : "s", static_cast<unsigned long long>(t.plays[k]));
            }
            std::printf("  (with a stray page outside the frame: %llu)\n", static_cast<unsigned long long>(t.stray));
            break;
        }
    }
    std::fflush(stdout);
}

std::string label(const std::string& what, int rate, std::uint32_t clock) {
    return what + ", " + std::to_string(rate) + " Hz, " + std::to_string(clock / 1000000) + " MHz";
}

std::string decibels(double snr) {
    char text[32];
    std::snprintf(text, sizeof text, "noise %g dB", snr);
    return text;
}

// The conditions near the threshold: small frames (where a damaged page is the frame's
// only damage) at SNRs around where half of them flash, with and without other trouble.
std::vector<condition> threshold_conditions(double more) {
    std::vector<condition> out;
    for (const std::uint32_t clock : {16000000U, 8000000U}) {
        for (const int rate : {8000, 22050, 41667, 44100}) {
            for (const double snr : {11.0 + more, 12.0 + more, 13.0 + more, 14.0 + more}) {
                out.push_back({label(decibels(snr), rate, clock), rate, clock, snr});
            }
            out.push_back({label("clicks 20/s, " + decibels(13 + more), rate, clock), rate, clock, 13 + more, 20});
            out.push_back({label("dropouts 5/s, " + decibels(13 + more), rate, clock), rate, clock, 13 + more, 0, 5});
            const int corner = rate / 12;
            out.push_back(
                {label("high-pass " + std::to_string(corner) + " Hz clipped, " + decibels(15 + more), rate, clock),
                 rate, clock, 15 + more, 0, 0, static_cast<double>(corner)});
            for (const double error : {-0.03, 0.03}) {
                condition off{
                    label(std::string("sender 3 % ") + (error < 0 ? "slow" : "fast") + ", " + decibels(12 + more), rate,
                          clock),
                    rate, clock, 12 + more};
                off.clock_error = error;
                out.push_back(off);
            }
        }
    }
    return out;
}

// The real paths from a sender's file to the board: a rate converter to the output's
// rate (steep or short, see line_path.hpp), a level, the comparator's offset, an output
// stage's filters, noise on the line.
struct path_step {
    const char* name;
    const resampler_design* design;
};
constexpr path_step CONVERTERS[] = {{"steep", &STEEP_RESAMPLER}, {"short", &SHORT_RESAMPLER}};

condition path_condition(const path_step& converter, int from, int to, double level_db, double offset_mv,
                         double highpass_hz, double lowpass_hz, double snr_db, std::uint32_t clock) {
    char text[200];
    int used = std::snprintf(text, sizeof text, "%s %d->%d, %g dB, offset %+g mV", converter.name, from, to, level_db,
                             offset_mv);
    if (highpass_hz > 0) {
        used +=
            std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ", high-pass %g Hz", highpass_hz);
    }
    if (lowpass_hz > 0) {
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ", low-pass %g kHz",
                              lowpass_hz / 1000);
    }
    if (snr_db < 90) {
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ", noise %g dB", snr_db);
    }
    std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ", %u MHz", clock / 1000000);
    condition c{text, from, clock, snr_db};
    c.amplitude = std::pow(10.0, level_db / 20);
    c.offset_volts = offset_mv / 1000;
    c.to_rate = to;
    c.resampler = converter.design;
    c.path_highpass_hz = highpass_hz;
    c.lowpass_hz = lowpass_hz;
    return c;
}

std::vector<condition> path_conditions() {
    constexpr double NONE = 99;
    const double default_mv = DEFAULT_OFFSET_VOLTS * 1000;
    std::vector<condition> out;
    // Each sender rate to 48000, and 41667 to 44100, through both converters, at both clocks.
    const int routes[][2] = {{8000, 48000}, {22050, 48000}, {41667, 48000}, {44100, 48000}, {41667, 44100}};
    for (const std::uint32_t clock : {16000000U, 8000000U}) {
        for (const path_step& converter : CONVERTERS) {
            for (const auto& route : routes) {
                out.push_back(path_condition(converter, route[0], route[1], -6, default_mv, 0, 0, NONE, clock));
            }
        }
    }
    // Levels from 0 to -30 dB at offsets up to 20 mV either way.
    for (const int from : {41667, 44100}) {
        for (const double level : {0.0, -12.0, -20.0, -24.0, -30.0}) {
            for (const double mv : {-20.0, -15.0, -5.0, 0.0, 5.0, 15.0, 20.0}) {
                out.push_back(path_condition(CONVERTERS[0], from, 48000, level, mv, 0, 0, NONE, 16000000));
            }
        }
    }
    // An output stage's low-pass at 12 and 8 kHz.
    for (const path_step& converter : CONVERTERS) {
        for (const int from : {22050, 41667, 44100}) {
            for (const double corner : {12000.0, 8000.0}) {
                out.push_back(path_condition(converter, from, 48000, -6, default_mv, 0, corner, NONE, 16000000));
            }
        }
    }
    // Combinations with noise: a quiet, band-limited line at several offsets, a loud
    // one with noise, a narrow one with noise.
    for (const int from : {41667, 44100}) {
        for (const double mv : {-20.0, -15.0, -5.0, 5.0, 15.0, 20.0}) {
            out.push_back(path_condition(CONVERTERS[0], from, 48000, -24, mv, 120, 12000, 30, 16000000));
        }
    }
    for (const path_step& converter : CONVERTERS) {
        for (const int from : {41667, 44100}) {
            out.push_back(path_condition(converter, from, 48000, -6, default_mv, 0, 0, 20, 16000000));
            out.push_back(path_condition(converter, from, 48000, -6, default_mv, 0, 8000, 20, 16000000));
            out.push_back(path_condition(converter, from, 48000, -20, -15, 120, 12000, 20, 16000000));
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t pages = 100000;
    bool sweep = false;
    bool paths = false;
    std::string only;
    int min_pages = 1;
    int max_pages = 2;
    double more_snr = 0;
    runner r;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--pages" && has_value) {
            pages = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--frame-pages" && i + 2 < argc) {
            min_pages = std::atoi(argv[++i]);
            max_pages = std::atoi(argv[++i]);
        } else if (arg == "--more-snr" && has_value) {
            more_snr = std::atof(argv[++i]);
        } else if (arg == "--only" && has_value) {
            only = argv[++i];
        } else if (arg == "--rule" && has_value &&
                   (std::string(argv[i + 1]) == "sealed" || std::string(argv[i + 1]) == "unsealed")) {
            r.rule = std::string(argv[++i]) == "sealed" ? rule_kind::sealed : rule_kind::unsealed;
        } else if (arg == "--chip" && has_value &&
                   (std::string(argv[i + 1]) == "atmega328p" || std::string(argv[i + 1]) == "attiny85")) {
            r.chip = std::string(argv[++i]) == "attiny85" ? chip_kind::attiny85 : chip_kind::atmega328p;
        } else if (arg == "--chip-clock-error" && has_value) {
            r.chip_clock_error = std::atof(argv[++i]);
        } else if (arg == "--paths") {
            paths = true;
        } else if (arg == "--sweep") {
            sweep = true;
        } else if (arg == "--seed" && has_value) {
            r.random = std::strtoull(argv[++i], nullptr, 10);
            r.noise = normal_source(r.random);
        } else if (arg == "--wav-dir" && has_value) {
            r.wav_dir = argv[++i];
        } else if (arg == "--wav-every" && has_value) {
            r.wav_every = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--pages N] [--frame-pages MIN MAX] [--more-snr DB] [--only TEXT] "
                         "[--rule sealed|unsealed] [--sweep] [--paths] [--seed S] [--chip atmega328p|attiny85] "
                         "[--chip-clock-error E] [--wav-dir DIR --wav-every K]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!r.wav_dir.empty()) {
        const std::string path = r.wav_dir + "/manifest.txt";
        r.manifest = std::fopen(path.c_str(), "w");
        if (r.manifest == nullptr || r.wav_every == 0) {
            std::fprintf(stderr, "receiver_monte_carlo: cannot write %s (or no --wav-every)\n", path.c_str());
            return 2;
        }
    }
    if (sweep) {
        r.max_plays = 1; // under the verified start: what one play starts
        // The SNR at which half of 4-page frames flash, per rate and clock: 200 frames
        // per step of 0.5 dB, interpolated.
        if (r.chip == chip_kind::attiny85) {
            std::printf("The ATtiny85's board\n");
        }
        if (r.chip_clock_error != 0) {
            std::printf("The chip's clock %+g %% off its nominal one (the MHz below); the model does not say whether "
                        "the bootloader keeps up with the rate\n",
                        100 * r.chip_clock_error);
        }
        std::printf(r.rule == rule_kind::none ? "SNR (dB) at which half of 4-page frames flash   grid   plain\n"
                                              : "SNR (dB) at which half of 4-page frames start in one play   grid\n");
        for (const std::uint32_t clock : {16000000U, 8000000U}) {
            for (const int rate : {8000, 22050, 41667, 44100}) {
                double half[2] = {0, 0};
                double previous[2] = {0, 0};
                for (double snr = 6; snr <= 16.01; snr += 0.5) {
                    condition c{"sweep", rate, clock, snr};
                    c.min_pages = c.max_pages = 4;
                    tally t;
                    for (int k = 0; k < 200; ++k) {
                        r.trial(c, t);
                    }
                    for (int i = 0; i < 2; ++i) {
                        // Under the verified start: frames started in one play.
                        const std::uint64_t took = r.rule != rule_kind::none ? t.plays[1] : t.counts[i][FLASHED];
                        const double share = static_cast<double>(took) / static_cast<double>(t.frames);
                        if (half[i] == 0 && share >= 0.5) {
                            half[i] = snr - 0.5 * (share - 0.5) / std::max(1e-9, share - previous[i]);
                        }
                        previous[i] = share;
                    }
                }
                if (r.rule != rule_kind::none) {
                    std::printf("  %5d Hz, %2u MHz                                  %5.1f\n", rate, clock / 1000000,
                                half[0]);
                } else {
                    std::printf("  %5d Hz, %2u MHz                                  %5.1f  %5.1f\n", rate,
                                clock / 1000000, half[0], half[1]);
                }
                std::fflush(stdout);
            }
        }
        return 0;
    }
    std::vector<condition> conditions = paths ? path_conditions() : threshold_conditions(more_snr);
    std::erase_if(conditions, [&](const condition& c) { return c.name.rfind(only, 0) != 0; });
    const int area_pages = application_end(r.chip) / static_cast<int>(PAGE_SIZE);
    if (min_pages < 1 || max_pages < min_pages || max_pages > area_pages) {
        std::fprintf(stderr, "receiver_monte_carlo: --frame-pages needs 1 <= MIN <= MAX <= %d\n", area_pages);
        return 2;
    }
    for (condition& c : conditions) {
        c.min_pages = min_pages;
        c.max_pages = max_pages;
    }
    std::vector<tally> tallies(conditions.size());
    std::uint64_t sent = 0;
    // Round robin over the conditions, so that a run stopped early still covers them all.
    while (sent < pages) {
        for (std::size_t i = 0; i < conditions.size() && sent < pages; ++i) {
            const std::uint64_t before = tallies[i].pages;
            r.trial(conditions[i], tallies[i]);
            sent += tallies[i].pages - before;
        }
    }
    tally total;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        print(conditions[i], tallies[i], r.rule != rule_kind::none);
        total.frames += tallies[i].frames;
        total.pages += tallies[i].pages;
        for (int k = 0; k <= MAX_PLAYS; ++k) {
            total.plays[k] += tallies[i].plays[k];
        }
        total.stray += tallies[i].stray;
        for (int k = 0; k < 2; ++k) {
            for (int o = 0; o < OUTCOMES; ++o) {
                total.counts[k][o] += tallies[i].counts[k][o];
            }
        }
    }
    print({"all conditions", 0, 0, 0}, total, r.rule != rule_kind::none);
    if (r.manifest != nullptr) {
        std::fclose(r.manifest);
    }
    return 0;
}
