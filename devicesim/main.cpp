// devicesim: plays a recording into a simulated ATmega328P or ATtiny85 (the chip the
// bootloader's ELF is built for) that runs the bootloader, through a model of the board's analog input, and reports what the device did: pages
// written, failures, the LED's patterns, whether the application started and runs, and
// whether the flash holds the expected image.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <CLI/CLI.hpp>

#include "board.hpp"
#include "bootloader_elf.hpp"
#include "decoder.hpp"
#include "diagnosis.hpp"
#include "flash_image.hpp"
#include "front_end.hpp"
#include "led_pattern.hpp"
#include "recording.hpp"
#include "run_report.hpp"
#include "status_port.h"
#include "verified_start.h"

namespace {

constexpr int EXIT_TROUBLE = 2;
// The board runs up to the end of each block read.
constexpr std::size_t BLOCK_FRAMES = 16384;
// After the recording (and a reset, if later): silence, longer than the bootloader's
// wait for a signal before it starts a whole application (3 s).
constexpr double TAIL_SECONDS = 4.0;
// After the application starts: at least long enough to see the example's LED change
// four times; then on until the LED has blinked steadily for STEADY_PERIODS periods (on
// to on and off to off, so two of each), or has not changed for a quarter of the longest
// watch (a light that stays on or off), or the longest watch (--watch) is over.
constexpr double APPLICATION_WATCH_SECONDS = 2.2;
constexpr double DEFAULT_LONGEST_WATCH_SECONDS = 10.0;
constexpr std::size_t STEADY_PERIODS = 4;
constexpr double RUN_STEP_SECONDS = 0.25;
// After a failure: two rounds of the longest failure pattern (8 flashes and the pause).
constexpr double FAILURE_WATCH_SECONDS = 7.0;

struct options {
    std::string recording;
    std::string bootloader;
    std::uint32_t clock = 16000000;
    std::string flash;
    std::string hex;
    std::string dump;
    std::string eeprom;
    std::string dump_eeprom;
    double reset_at = -1;
    reset_cause reset_kind = reset_cause::power_on;
    std::int64_t fail_write = -1;
    double offset_millivolts = DEFAULT_OFFSET_VOLTS * 1000;
    double watch_seconds = DEFAULT_LONGEST_WATCH_SECONDS;
    bool whole = false;
    bool json = false;
};

// The --eeprom file: the EEPROM's bytes in order, as avrdude reads and writes it in raw
// binary (-U eeprom:r:FILE:r), exactly as many as the chip has (EEPROM_SIZE).
bool read_eeprom(const std::string& path, const std::size_t EEPROM_SIZE, std::vector<std::uint8_t>& eeprom) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot open: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    eeprom.assign(EEPROM_SIZE + 1, 0);
    const std::size_t got = std::fread(eeprom.data(), 1, eeprom.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "%s: cannot read\n", path.c_str());
        return false;
    }
    if (got != EEPROM_SIZE) {
        std::fprintf(stderr, "%s: %s %zu bytes; an EEPROM image is exactly %zu bytes (raw binary)\n", path.c_str(),
                     got > EEPROM_SIZE ? "holds more than" : "holds", got > EEPROM_SIZE ? EEPROM_SIZE : got,
                     EEPROM_SIZE);
        return false;
    }
    eeprom.resize(EEPROM_SIZE);
    return true;
}

bool write_eeprom(const std::string& path, const std::vector<std::uint8_t>& eeprom) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot write: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(eeprom.data(), 1, eeprom.size(), file) == eeprom.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write\n", path.c_str());
        std::remove(path.c_str());
        return false;
    }
    return true;
}

// Flash that the device should hold after taking the frame of `hex`: what was there
// before (erased, or the --flash application) with the frame's pages in place. Bytes of
// those pages that the file does not set are the frame's zeros.
bool compare_flash(const std::string& hex, const std::vector<std::uint8_t>& before,
                   const std::vector<std::uint8_t>& after, const chip_model& chip, expected_flash& e) {
    frame_pages pages;
    if (!read_frame_pages(hex, pages)) {
        return false;
    }
    std::vector<std::uint8_t> wanted = application_view(chip, before);
    apply_frame(pages, wanted);
    const std::vector<std::uint8_t> seen = application_view(chip, after);
    e.source = hex;
    e.equal = true;
    // The application area as the application sees it, without the bootloader's record
    // after it.
    for (std::uint32_t address = 0; address < chip.app_end; ++address) {
        if (seen[address] != wanted[address]) {
            e.equal = false;
            e.first_difference = address;
            e.found = seen[address];
            e.wanted = wanted[address];
            break;
        }
    }
    return true;
}

// The --flash application: flash as an ISP programmer leaves it after a chip erase, the
// file's bytes and 0xFF elsewhere. Refuses one that reaches into the boot section, unless
// what it holds there is the bootloader itself (a --dump of a board, carried to the next
// run).
bool application_flash(const std::string& hex, const bootloader_image& bootloader, std::vector<std::uint8_t>& flash) {
    std::uint32_t highest = 0;
    const std::uint32_t flash_size = bootloader.chip->flash_size;
    if (!read_memory_image(hex, flash_size, flash, highest)) {
        return false;
    }
    const std::uint32_t boot_start = bootloader.boot_start;
    if (highest >= flash_size || (highest >= boot_start && !std::equal(flash.begin() + boot_start, flash.end(),
                                                                       bootloader.flash.begin() + boot_start))) {
        std::fprintf(stderr,
                     "%s: reaches into the %s (0x%04x and above) with other bytes than the bootloader's\n",
                     hex.c_str(), bootloader.chip->boot_section ? "boot section" : "bootloader's pages",
                     static_cast<unsigned>(boot_start));
        return false;
    }
    return true;
}

// Whether `path` can be written, found before the run rather than after it: opened for
// appending (which changes nothing in a file that is there) and, if it was not there,
// removed again.
bool writable(const std::string& path) {
    std::error_code error;
    const bool existed = std::filesystem::exists(path, error);
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot write: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fclose(file);
    if (!existed) {
        std::remove(path.c_str());
    }
    return true;
}

int run(const options& o) {
    for (const std::string* output : {&o.dump, &o.dump_eeprom}) {
        if (!output->empty() && !writable(*output)) {
            return EXIT_TROUBLE;
        }
    }
    bootloader_image bootloader;
    if (!read_bootloader(o.bootloader, bootloader)) {
        return EXIT_TROUBLE;
    }
    const chip_model& chip = *bootloader.chip;
    if (o.fail_write >= static_cast<std::int64_t>(chip.flash_size)) {
        std::fprintf(stderr, "devicesim: --fail-write 0x%llx lies past the %s's flash\n",
                     static_cast<unsigned long long>(o.fail_write), chip.name);
        return EXIT_TROUBLE;
    }
    if (bootloader.clock != 0 && bootloader.clock != o.clock) {
        std::fprintf(stderr,
                     "devicesim: warning: %s was built for a %u Hz clock, the chip runs at %u Hz (--clock): its "
                     "timing, and the application's, will be off\n",
                     o.bootloader.c_str(), static_cast<unsigned>(bootloader.clock), static_cast<unsigned>(o.clock));
    }
    std::vector<std::uint8_t> application;
    if (!o.flash.empty() && !application_flash(o.flash, bootloader, application)) {
        return EXIT_TROUBLE;
    }
    if (o.whole) {
        // The record the bootloader writes after a verification.
        verify_state none{};
        application.resize(chip.flash_size, 0xFF);
        std::fill(application.begin() + chip.record_address,
                  application.begin() + chip.record_address + chip.spm_page, 0xFF);
        boot_record_make(application.data() + chip.record_address, BOOT_STATE_WHOLE, &none);
    }
    std::vector<std::uint8_t> eeprom;
    if (!o.eeprom.empty() && !read_eeprom(o.eeprom, chip.eeprom_size, eeprom)) {
        return EXIT_TROUBLE;
    }
    if (!o.hex.empty()) {
        frame_pages check; // a HEX file that pagewarble refuses is trouble before the run
        if (!read_frame_pages(o.hex, check)) {
            return EXIT_TROUBLE;
        }
    }
    recording rec;
    if (!open_recording(o.recording, rec)) {
        return EXIT_TROUBLE;
    }
    rec.block_frames = BLOCK_FRAMES;
    const SF_INFO& info = rec.info;

    board b;
    b.fail_write = o.fail_write < 0 ? -1 : o.fail_write & ~static_cast<std::int64_t>(chip.spm_page - 1);
    if (!board_open(b, bootloader, o.clock, application, eeprom)) {
        close_recording(rec);
        return EXIT_TROUBLE;
    }
    std::vector<std::uint8_t> before = board_flash(b);
    front_end input;
    front_end_settings settings;
    settings.clock = o.clock;
    settings.offset_volts = o.offset_millivolts / 1000;
    // The ATtiny85 has no input capture, and so no noise canceller: the comparator's
    // interrupt sees every toggle.
    settings.noise_canceller = chip.input_capture;
    front_end_start(input, info.samplerate, settings);
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<crossing> changes;
    // The board hears the first channel (the plug's tip); every channel's level is
    // measured, and the decoder reads the first for the sender's rate and the margin.
    level_meter levels;
    level_meter_start(levels, channels);
    decoder heard;
    decoder_start(heard, info.samplerate);
    bool reset_due = o.reset_at >= 0;
    const auto run_to = [&](double seconds) {
        if (reset_due && o.reset_at <= seconds) {
            board_run_until(b, o.reset_at);
            board_reset(b, o.reset_kind);
            reset_due = false;
        }
        board_run_until(b, seconds);
    };
    const bool read = read_blocks(rec, [&](const float* samples, std::size_t frames) {
        level_meter_feed(levels, samples, frames, channels);
        if (heard.state != decoder_state::complete) {
            decoder_feed(heard, samples, frames, channels);
        }
        changes.clear();
        front_end_feed(input, samples, frames, channels, changes);
        board_input(b, changes);
        // Comparator changes are known up to the last sample fed: the next one may still
        // bring a change between the two.
        run_to(front_end_known(input));
        return true;
    });
    close_recording(rec);
    if (!read) {
        board_close(b);
        return EXIT_TROUBLE;
    }
    decoder_finish(heard);
    // The line falls silent after the recording.
    const float silence[2] = {};
    changes.clear();
    front_end_feed(input, silence, 2, 1, changes);
    board_input(b, changes);
    const double recording_seconds = static_cast<double>(input.samples - 1) / info.samplerate;

    const double end = std::max(recording_seconds, o.reset_at) + TAIL_SECONDS;
    // Whether the application has been watched long enough to read its LED's rate.
    const auto watched_enough = [&](double now) {
        const double from = b.app_start_seconds;
        if (now < from + APPLICATION_WATCH_SECONDS) {
            return false;
        }
        if (application_blinking(b.led, from).periods >= STEADY_PERIODS) {
            return true;
        }
        const double last_change = b.led.empty() ? from : std::max(from, b.led.back().seconds);
        return now - last_change >= o.watch_seconds / 4;
    };
    for (;;) {
        double limit = b.app_started ? b.app_start_seconds + o.watch_seconds : end;
        if (!b.app_started && !b.events.empty() && b.events.back().code >= STATUS_FAIL_CHECK) {
            // Long enough to see the failure's LED pattern whole after its first round.
            limit = std::max(limit, b.events.back().seconds + FAILURE_WATCH_SECONDS);
        }
        const double now = board_seconds(b);
        if (b.stopped || now + 1.0 / o.clock > limit || (b.app_started && watched_enough(now))) {
            break; // (within a cycle of the limit)
        }
        run_to(std::min(limit, now + RUN_STEP_SECONDS));
    }

    run_report r;
    r.recording = o.recording;
    r.rate = info.samplerate;
    r.channels = info.channels;
    r.recording_seconds = recording_seconds;
    r.bootloader = o.bootloader;
    r.bootloader_bytes = bootloader.code_bytes;
    r.bootloader_clock = bootloader.clock;
    diagnose_levels(r.diag, levels, 1);
    if (heard.result.found) {
        r.diag.sender_rate = sender_rate_of(heard.result, info.samplerate);
        r.diag.margin = margin_of(payload_runs_whole(heard.result, false), payload_runs_whole(heard.result, true));
        r.decoded = cause_of_decode_failure(heard.result.failure);
    } else {
        r.decoded = cause::no_signal;
    }
    r.clock = o.clock;
    r.b = &b;
    r.simulated_seconds = board_seconds(b);
    r.marked_whole = boot_record_kind(board_flash(b).data() + chip.record_address) == BOOT_STATE_WHOLE;
    const std::vector<std::uint8_t> after = board_flash(b);
    int status = 0;
    if (!o.hex.empty()) {
        expected_flash e;
        if (!compare_flash(o.hex, before, after, chip, e)) {
            status = EXIT_TROUBLE;
        }
        r.expected = e;
    }
    if (status == 0) {
        status = print_run_report(r, o.json);
    }
    if (!o.dump.empty() && !write_intel_hex(o.dump, after)) {
        status = EXIT_TROUBLE;
    }
    if (!o.dump_eeprom.empty() && !write_eeprom(o.dump_eeprom, board_eeprom(b))) {
        status = EXIT_TROUBLE;
    }
    board_close(b);
    return status;
}

} // namespace

// simavr 1.6 frees neither its IRQ tables nor their names at avr_terminate; LeakSanitizer
// (in the sanitizer build) reports our leaks but not those. Without LeakSanitizer this is
// an unused function.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsimavr.so\n";
}
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

int main(int argc, char** argv) {
    CLI::App app{"Plays a recording into a simulated ATmega328P or ATtiny85 (the chip the bootloader is built for) "
                 "running the bootloader, and reports what it did."};
    app.set_version_flag("--version", "devicesim " DEVICESIM_VERSION);
    options o;
    app.add_option("RECORDING", o.recording, "Any audio file libsndfile reads, or - for standard input")->required();
    auto* bootloader =
        app.add_option("--bootloader", o.bootloader, "The bootloader to run (default: the one this build made)")
            ->type_name("ELF");
    app.add_option("--clock", o.clock, "The chip's clock (default 16000000)")
        ->type_name("HZ")
        ->check(CLI::Range(1000000U, 20000000U));
    app.add_option("--offset", o.offset_millivolts,
                   "The comparator's input offset in mV, AIN0 against AIN1 (default -5; the datasheet's typical is "
                   "below 10, its worst 40)")
        ->type_name("MV")
        ->check(CLI::Range(-100.0, 100.0));
    app.add_option("--flash", o.flash,
                   "An application already in flash before the recording plays (started only if verified: see --whole)")
        ->type_name("HEX");
    app.add_flag("--whole", o.whole,
                 "The bootloader's record says that flash holds a verified application, as after a verified frame");
    app.add_option("--eeprom", o.eeprom,
                   "The EEPROM before the run, raw: 1024 bytes (ATmega328P) or 512 (ATtiny85) (default: erased)")
        ->type_name("FILE");
    app.add_option("--dump-eeprom", o.dump_eeprom, "Write the EEPROM after the run, raw (1024 or 512 bytes)")
        ->type_name("FILE");
    app.add_option("--hex", o.hex, "Expectation: the application area must hold exactly this file's image")
        ->type_name("HEX");
    app.add_option("--dump", o.dump, "Write the flash after the run, whatever its outcome, as Intel HEX")
        ->type_name("HEX");
    app.add_option("--reset-at", o.reset_at, "Reset the chip at this point of the recording (see --reset-cause)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0));
    std::string reset_kind = "power-on";
    app.add_option("--reset-cause", reset_kind,
                   "What the --reset-at reset is: power-on (power lost and back, the default), external (the "
                   "reset pin) or brown-out")
        ->type_name("CAUSE")
        ->check(CLI::IsMember({"power-on", "external", "brown-out"}));
    app.add_option("--fail-write", o.fail_write,
                   "Every write of the flash page holding this address fails: the page stays erased")
        ->type_name("ADDRESS")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{FLASH_SIZE - 1}));
    app.add_option("--watch", o.watch_seconds,
                   "The longest the started application is watched, in simulated seconds (default 10): the run "
                   "ends sooner once the LED has blinked steadily for two periods, or has not changed for a quarter "
                   "of this; lengthen it for a blink slower than 0.25 Hz")
        ->type_name("SECONDS")
        ->check(CLI::Range(APPLICATION_WATCH_SECONDS, 3600.0));
    app.add_flag("--json", o.json, "Print the report as one JSON object");
    app.footer("Exit status: 0 when the application started and runs (and the flash is as --hex says), 1 when the "
               "device did not take the firmware or the watchdog keeps resetting the application, 2 on trouble, 3 "
               "when it wrote an unsealed frame and waits for the same sound again.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : EXIT_TROUBLE;
    }
    o.reset_kind = reset_kind == "external"    ? reset_cause::external
                   : reset_kind == "brown-out" ? reset_cause::brown_out
                                               : reset_cause::power_on;
    if (bootloader->count() == 0) {
        if (o.clock != 16000000 && o.clock != 8000000) {
            std::fprintf(stderr,
                         "devicesim: the build has bootloaders for 16000000 and 8000000 Hz only; "
                         "name one for %u Hz with --bootloader\n",
                         static_cast<unsigned>(o.clock));
            return EXIT_TROUBLE;
        }
        o.bootloader = std::string(DEVICESIM_BOOTLOADER_DIR) + "/bootloader-" + std::to_string(o.clock) + ".elf";
    }
    return run(o);
}
