// devicesim: plays a recording into a simulated ATmega328P that runs the bootloader,
// through a model of the board's analog input, and reports what the device did: pages
// written, failures, the LED's patterns, whether the application started and runs, and
// whether the flash holds the expected image.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <sndfile.h>

#include "board.hpp"
#include "bootloader_elf.hpp"
#include "flash_image.hpp"
#include "front_end.hpp"
#include "report.hpp"
#include "status_port.h"

namespace {

constexpr int EXIT_TROUBLE = 2;
constexpr sf_count_t BLOCK_FRAMES = 16384;
// After the recording (and a reset, if later): silence, longer than the bootloader's
// wait for a signal before it starts a whole application (3 s).
constexpr double TAIL_SECONDS = 4.0;
// After the application starts: long enough to see the example's LED change four times.
constexpr double APPLICATION_WATCH_SECONDS = 2.2;
constexpr double RUN_STEP_SECONDS = 0.25;
// After a failure: two rounds of the longest failure pattern (6 flashes and the pause).
constexpr double FAILURE_WATCH_SECONDS = 6.0;

struct options {
    std::string recording;
    std::string bootloader;
    std::uint32_t clock = 16000000;
    std::string flash;
    std::string hex;
    std::string dump;
    double reset_at = -1;
    bool json = false;
};

// Flash that the device should hold after taking the frame of `hex`: what was there
// before (erased, or the --flash application) with the frame's pages in place. Bytes of
// those pages that the file does not set are the frame's zeros.
bool compare_flash(const std::string& hex, const std::vector<std::uint8_t>& before,
                   const std::vector<std::uint8_t>& after, std::uint32_t boot_start, expected_flash& e) {
    frame_pages pages;
    if (!read_frame_pages(hex, pages)) {
        return false;
    }
    std::vector<std::uint8_t> wanted = before;
    apply_frame(pages, wanted);
    e.source = hex;
    e.equal = true;
    for (std::uint32_t address = 0; address < boot_start; ++address) {
        if (after[address] != wanted[address]) {
            e.equal = false;
            e.first_difference = address;
            e.found = after[address];
            e.wanted = wanted[address];
            break;
        }
    }
    return true;
}

// The --flash application as flash below the boot section. Refuses one that reaches
// into the boot section.
bool application_flash(const std::string& hex, std::uint32_t boot_start, std::vector<std::uint8_t>& flash) {
    frame_pages pages;
    if (!read_frame_pages(hex, pages)) {
        return false;
    }
    if (pages.start + pages.bytes.size() > boot_start) {
        std::fprintf(stderr, "%s: reaches into the boot section (0x%04x and above)\n", hex.c_str(),
                     static_cast<unsigned>(boot_start));
        return false;
    }
    flash.assign(FLASH_SIZE, 0xFF);
    apply_frame(pages, flash);
    return true;
}

int run(const options& o) {
    bootloader_image bootloader;
    if (!read_bootloader(o.bootloader, bootloader)) {
        return EXIT_TROUBLE;
    }
    std::vector<std::uint8_t> application;
    if (!o.flash.empty() && !application_flash(o.flash, bootloader.boot_start, application)) {
        return EXIT_TROUBLE;
    }
    if (!o.hex.empty()) {
        frame_pages check; // a HEX file that pagewarble refuses is trouble before the run
        if (!read_frame_pages(o.hex, check)) {
            return EXIT_TROUBLE;
        }
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(o.recording.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot read as audio: %s\n", o.recording.c_str(), sf_strerror(nullptr));
        return EXIT_TROUBLE;
    }

    board b;
    if (!board_open(b, bootloader, o.clock, application, !application.empty())) {
        sf_close(file);
        return EXIT_TROUBLE;
    }
    std::vector<std::uint8_t> before = board_flash(b);
    front_end input;
    front_end_settings settings;
    settings.clock = o.clock;
    front_end_start(input, info.samplerate, settings);
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> samples(static_cast<std::size_t>(BLOCK_FRAMES) * channels);
    std::vector<crossing> changes;
    bool reset_due = o.reset_at >= 0;
    const auto run_to = [&](double seconds) {
        if (reset_due && o.reset_at <= seconds) {
            board_run_until(b, o.reset_at);
            board_reset(b);
            reset_due = false;
        }
        board_run_until(b, seconds);
    };
    bool read_ok = true;
    for (;;) {
        const sf_count_t frames = sf_readf_float(file, samples.data(), BLOCK_FRAMES);
        if (frames <= 0) {
            read_ok = sf_error(file) == SF_ERR_NO_ERROR;
            break;
        }
        changes.clear();
        front_end_feed(input, samples.data(), static_cast<std::size_t>(frames), channels, changes);
        board_input(b, changes);
        // Comparator changes are known up to the last sample fed: the next one may still
        // bring a change between the two.
        run_to(front_end_known(input));
    }
    if (!read_ok) {
        std::fprintf(stderr, "%s: cannot read as audio: %s\n", o.recording.c_str(), sf_strerror(file));
        sf_close(file);
        board_close(b);
        return EXIT_TROUBLE;
    }
    sf_close(file);
    // The line falls silent after the recording.
    const float silence[2] = {};
    changes.clear();
    front_end_feed(input, silence, 2, 1, changes);
    board_input(b, changes);
    const double recording_seconds = static_cast<double>(input.samples - 1) / info.samplerate;

    const double end = std::max(recording_seconds, o.reset_at) + TAIL_SECONDS;
    for (;;) {
        double limit = b.app_started ? b.app_start_seconds + APPLICATION_WATCH_SECONDS : end;
        if (!b.app_started && !b.events.empty() && b.events.back().code >= STATUS_FAIL_CHECK) {
            // Long enough to see the failure's LED pattern whole after its first round.
            limit = std::max(limit, b.events.back().seconds + FAILURE_WATCH_SECONDS);
        }
        const double now = board_seconds(b);
        if (b.stopped || now + 1.0 / o.clock > limit) { // within a cycle of it
            break;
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
    r.clock = o.clock;
    r.b = &b;
    r.simulated_seconds = board_seconds(b);
    const std::vector<std::uint8_t> after = board_flash(b);
    int status = 0;
    if (!o.hex.empty()) {
        expected_flash e;
        if (!compare_flash(o.hex, before, after, bootloader.boot_start, e)) {
            status = EXIT_TROUBLE;
        }
        r.expected = e;
    }
    if (status == 0) {
        status = print_report(r, o.json);
    }
    if (!o.dump.empty() && !write_intel_hex(o.dump, after)) {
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
    CLI::App app{"Plays a recording into a simulated ATmega328P running the bootloader and reports what it did."};
    app.set_version_flag("--version", "devicesim " DEVICESIM_VERSION);
    options o;
    app.add_option("RECORDING", o.recording, "Any audio file libsndfile reads, or - for standard input")->required();
    auto* bootloader =
        app.add_option("--bootloader", o.bootloader, "The bootloader to run (default: the one this build made)")
            ->type_name("ELF");
    app.add_option("--clock", o.clock, "The chip's clock (default 16000000)")
        ->type_name("HZ")
        ->check(CLI::Range(1000000U, 20000000U));
    app.add_option("--flash", o.flash, "An application already in flash before the recording plays")->type_name("HEX");
    app.add_option("--hex", o.hex, "Expectation: the application area must hold exactly this file's image")
        ->type_name("HEX");
    app.add_option("--dump", o.dump, "Write the flash after the run, whatever its outcome, as Intel HEX")
        ->type_name("HEX");
    app.add_option("--reset-at", o.reset_at, "Reset the chip at this point of the recording (power loss)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_flag("--json", o.json, "Print the report as one JSON object");
    app.footer("Exit status: 0 when the application started (and the flash is as --hex says), 1 when the device "
               "did not take the firmware, 2 on trouble.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : EXIT_TROUBLE;
    }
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
