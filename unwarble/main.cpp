// unwarble: decodes the signal in a recording as the device would hear it, checks the
// payload (a flash frame's check bytes, or the bytes it must be) and reports how much
// timing margin is left.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "decode_report.hpp"
#include "decoder.hpp"
#include "device.hpp"
#include "expectation.hpp"
#include "level_meter.hpp"
#include "listen.hpp"
#include "plot.hpp"
#include "recording.hpp"
#include "wav_file.hpp"

namespace {

constexpr int EXIT_TROUBLE = 2;
constexpr double DEVICE_OFFSET_MILLIVOLTS = -5.0; // frontend/front_end.hpp's default

struct options {
    std::string recording;
    std::string output;
    std::string plot;
    std::string hex;
    std::string raw;
    bool zero = false;
    int channel = 0; // 0: the loudest
    bool json = false;
    bool listen = false;
    listen_options live;
    device_options device{"", 16000000, DEVICE_OFFSET_MILLIVOLTS};
};

// What happens to the payload bytes as they are decoded.
struct consumer {
    expectation* e;
    std::FILE* output;
    const std::string* output_path;
    bool failed;
    // Stop once the expected payload can no longer arrive whole (live listening), and
    // whether that was because the signal broke off (else its bytes differ).
    bool stop_when_hopeless = false;
    bool broke_off = false;
};

// Whether the expected payload can no longer arrive whole from the signal heard: it broke
// off, or its bytes differ from the expected ones.
bool hopeless(const decoder& d, const expectation& e) {
    return e.kind != expectation_kind::none &&
           ((d.result.found && d.result.failure != decode_failure::none) || e.differs);
}

bool consume(decoder& d, void* context) {
    auto& c = *static_cast<consumer*>(context);
    if (c.failed) {
        return true;
    }
    if (d.restarted) {
        // A new signal replaces one that broke off: its payload starts again.
        expectation_rewind(*c.e);
        if (c.output != nullptr && std::freopen(c.output_path->c_str(), "wb", c.output) == nullptr) {
            std::perror(c.output_path->c_str());
            c.output = nullptr; // freopen has closed it
            c.failed = true;
            return true;
        }
    }
    if (!expectation_check(*c.e, d.fresh.data(), d.fresh_times.data(), d.fresh.size())) {
        c.failed = true;
    }
    if (c.output != nullptr && !d.fresh.empty() &&
        std::fwrite(d.fresh.data(), 1, d.fresh.size(), c.output) != d.fresh.size()) {
        std::perror(c.output_path->c_str());
        c.failed = true;
    }
    if (c.stop_when_hopeless && hopeless(d, *c.e)) {
        c.broke_off = d.result.found && d.result.failure != decode_failure::none;
        return false;
    }
    return true;
}

// Says on stderr why listening stopped before the time limit: where the signal broke off,
// or where its payload began to differ from the expected one.
void report_given_up(const decoder& d, const consumer& c, int rate) {
    const signal_result& r = d.result;
    const expectation& e = *c.e;
    if (c.broke_off) {
        std::fprintf(stderr,
                     "listening stopped: the signal broke off at %.3f s, in byte %llu, so the expected payload can no "
                     "longer arrive whole\n",
                     r.failure_time / rate, static_cast<unsigned long long>(r.bytes));
    } else {
        std::fprintf(stderr,
                     "listening stopped: the payload differs from the expected one from byte %llu (at %.3f s), so it "
                     "can no longer arrive whole\n",
                     static_cast<unsigned long long>(e.first_difference), e.difference_time / rate);
    }
}

// Decodes with `decode` (which returns EXIT_SUCCESS, or the least status the run can
// end with), writing the payload where -o says, and reports; returns the exit status.
int decode_with(const options& o, expectation& e, int rate, int channels, int channel, const level_meter& levels,
                auto decode, const std::optional<report_device>& device = std::nullopt,
                const std::vector<report_jump>* capture_jumps = nullptr) {
    consumer c{&e, nullptr, &o.output, false};
    decoder d;
    decoder_start(d, rate, !o.plot.empty());
    if (!o.output.empty()) {
        c.output = std::fopen(o.output.c_str(), "wb");
        if (c.output == nullptr) {
            std::perror(o.output.c_str());
            return EXIT_TROUBLE;
        }
    }
    const int least = decode(d, c);
    if (c.output != nullptr && std::fclose(c.output) != 0 && !c.failed) {
        std::perror(o.output.c_str());
        c.failed = true;
    }
    if (least == EXIT_TROUBLE || c.failed) {
        if (!o.output.empty()) {
            discard_incomplete(o.output.c_str());
        }
        return EXIT_TROUBLE;
    }
    if (!expectation_finish(e, d.result.bytes, d.result.complete ? d.result.end_time : d.result.failure_time)) {
        return EXIT_TROUBLE;
    }
    const report_input in{o.listen ? LIVE_INPUT_NAME : o.recording, rate, channels, channel, d, e, &levels};
    report r = build_report(in);
    if (capture_jumps != nullptr) {
        r.capture_jumps = *capture_jumps;
    }
    if (device) {
        add_device(r, *device, &levels);
    }
    if (!o.plot.empty() && !write_plot(o.plot, in, r)) {
        if (!o.output.empty()) {
            discard_incomplete(o.output.c_str());
        }
        return EXIT_TROUBLE;
    }
    const int status = print_decode_report(r, o.json);
    if (status == EXIT_TROUBLE) {
        // A run whose report was lost is trouble: it leaves no files behind either.
        for (const std::string* output : {&o.output, &o.plot}) {
            if (!output->empty()) {
                discard_incomplete(output->c_str());
            }
        }
        return EXIT_TROUBLE;
    }
    return std::max(least, status);
}

// Decodes the opened recording and reports; returns the exit status.
int decode_and_report(const options& o, recording& rec, expectation& e) {
    int channel = o.channel;
    if (channel > rec.info.channels) {
        std::fprintf(stderr, "%s: there is no channel %d: the recording has %d\n", o.recording.c_str(), channel,
                     rec.info.channels);
        return EXIT_TROUBLE;
    }
    // Every channel's level and envelope. The loudest channel is the one decoded unless
    // --channel names one: only then, with several channels, are they measured in a pass
    // of their own before decoding; else they are measured as the recording is decoded,
    // and the recording (standard input too) is read once.
    level_meter levels;
    const auto channels = static_cast<std::size_t>(rec.info.channels);
    level_meter_start(levels, channels);
    const auto meter = [&](const float* samples, std::size_t frames) {
        if (rec.stored_u8 != nullptr && channels == 1) {
            level_meter_feed_u8(levels, rec.stored_u8, frames); // the same figures, faster
        } else {
            level_meter_feed(levels, samples, frames, channels);
        }
    };
    const bool choose = channel == 0 && channels > 1;
    if (choose) {
        if (!read_whole(rec, meter)) {
            return EXIT_TROUBLE;
        }
        channel = loudest_of(levels);
    } else if (channel == 0) {
        channel = 1;
    }

    std::optional<report_device> device;
    if (!o.device.chip.empty()) {
        // The board hears the channel wired to it: the one named, else the first (the tip).
        device_result heard;
        if (!device_hears(rec, o.channel == 0 ? 1 : o.channel, o.device, e, heard)) {
            return EXIT_TROUBLE;
        }
        device = report_device{heard.chip,
                               heard.clock,
                               heard.offset_millivolts,
                               heard.channel,
                               heard.sync,
                               heard.frame,
                               heard.start,
                               heard.pages,
                               heard.written,
                               heard.started,
                               heard.failure != 0 ? device_failure_name(heard.failure) : "",
                               heard.failure,
                               heard.failure != 0 ? std::optional<std::uint32_t>(heard.failure_page) : std::nullopt,
                               heard.compared,
                               heard.first_wrong,
                               heard.status,
                               heard.reason,
                               heard.detail,
                               heard.started && heard.first_wrong.has_value(),
                               heard.play_again,
                               heard.application_end};
    }
    return decode_with(
        o, e, rec.info.samplerate, rec.info.channels, channel, levels,
        [&](decoder& d, consumer& c) {
            return decode_recording(rec, channel, d, consume, &c,
                                    choose ? std::function<void(const float*, std::size_t)>{} : meter)
                       ? EXIT_SUCCESS
                       : EXIT_TROUBLE;
        },
        device);
}

// Records from the default capture device while decoding, and reports; returns the exit
// status. Samples lost by the capture make the run a failure whatever was decoded.
int listen_and_report(const options& o, expectation& e) {
    const auto rate = static_cast<int>(o.live.rate);
    level_meter levels;
    level_meter_start(levels, 1);
    listen_options live = o.live;
    live.levels = &levels;
    std::vector<report_jump> jumps;
    live.jumps = &jumps;
    return decode_with(
        o, e, rate, 1, 1, levels,
        [&](decoder& d, consumer& c) {
            c.stop_when_hopeless = true;
            switch (listen_and_decode(live, d, consume, &c)) {
            case listen_end::stopped:
                return EXIT_SUCCESS;
            case listen_end::given_up:
                report_given_up(d, c, rate);
                return EXIT_FAILURE;
            case listen_end::lost:
                return EXIT_FAILURE;
            case listen_end::no_device:
            case listen_end::trouble:
                break;
            }
            return EXIT_TROUBLE;
        },
        std::nullopt, &jumps);
}

// Whether an output file (-o, --plot, --save) is one of the files the run reads: opening
// it for writing would empty the recording or the expected file before they are read.
bool output_overwrites_input(const options& o) {
    for (const std::string* output : {&o.output, &o.plot, &o.live.save}) {
        for (const std::string* input : {&o.recording, &o.hex, &o.raw}) {
            std::error_code error;
            if (!output->empty() && !input->empty() && *input != "-" &&
                std::filesystem::equivalent(*output, *input, error)) {
                std::fprintf(stderr, "%s: is also an input; it would be overwritten\n", output->c_str());
                return true;
            }
        }
    }
    return false;
}

// Whether two outputs (-o, --plot, --save) name the same file: the one written last would
// replace the other. Files that do not exist yet are compared by their absolute paths.
bool outputs_collide(const options& o) {
    const std::string* outputs[] = {&o.output, &o.plot, &o.live.save};
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
            if (outputs[i]->empty() || outputs[j]->empty()) {
                continue;
            }
            std::error_code first_error;
            std::error_code second_error;
            const auto first = std::filesystem::weakly_canonical(std::filesystem::absolute(*outputs[i]), first_error);
            const auto second = std::filesystem::weakly_canonical(std::filesystem::absolute(*outputs[j]), second_error);
            if (!first_error && !second_error && first == second) {
                std::fprintf(stderr, "%s: is named for two outputs; one would overwrite the other\n",
                             outputs[j]->c_str());
                return true;
            }
        }
    }
    return false;
}

int run(const options& o) {
    if (output_overwrites_input(o) || outputs_collide(o)) {
        return EXIT_TROUBLE;
    }
    expectation e;
    int status = EXIT_TROUBLE;
    if ((o.hex.empty() || expect_hex(e, o.hex)) && (o.raw.empty() || expect_raw(e, o.raw))) {
        if (o.zero) {
            expect_zero(e);
        }
        if (o.listen) {
            status = listen_and_report(o, e);
        } else {
            recording rec;
            if (open_recording(o.recording, rec)) {
                status = decode_and_report(o, rec, e);
            }
            close_recording(rec);
        }
    }
    if (e.raw != nullptr) {
        std::fclose(e.raw);
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Decodes the signal of pagewarble or bytewarble in a recording and checks its payload."};
    app.set_version_flag("--version", "unwarble " UNWARBLE_VERSION);
    options o;
    auto* recording = app.add_option("RECORDING", o.recording, "An audio file, or - for standard input");
    app.add_option("-o,--output", o.output, "Write the decoded payload bytes to FILE")->type_name("FILE");
    auto* hex =
        app.add_option("--hex", o.hex, "The payload must be the flash frame pagewarble sends for this Intel HEX file")
            ->type_name("FILE");
    auto* raw = app.add_option("--raw", o.raw, "The payload must be exactly this file's bytes")->type_name("FILE");
    auto* zero = app.add_flag("--zero", o.zero, "The payload must be the 10,000,000-byte zero stream");
    hex->excludes(raw, zero);
    raw->excludes(hex, zero);
    zero->excludes(hex, raw);
    app.add_option("--channel", o.channel, "Decode channel N (1 = first); default: the one with the highest RMS level")
        ->type_name("N")
        ->check(CLI::Range(1, 1 << 30));
    app.add_flag("--json", o.json, "Print the report as one JSON object");
    app.add_option("--plot", o.plot,
                   "Draw the run lengths and, where decoding went wrong, the samples there into FILE as SVG")
        ->type_name("FILE");
    auto* listen = app.add_flag("--listen", o.listen, "Record from the default audio input and decode while recording")
                       ->excludes(recording);
    app.add_option("--seconds", o.live.seconds, "With --listen: give up after N seconds in all (default 120)")
        ->type_name("N")
        ->check(CLI::Range(1, 86400))
        ->needs(listen);
    app.add_option("--rate", o.live.rate, "With --listen: record at R samples per second (default 48000)")
        ->type_name("R")
        ->check(CLI::Range(8000, 192000))
        ->needs(listen);
    app.add_option("--save", o.live.save, "With --listen: also write the captured audio to FILE as a WAV file")
        ->type_name("FILE")
        ->needs(listen);
    auto* device = app.add_option("--device", o.device.chip,
                                  "Also give the board's answer: the recording through the model of this chip's "
                                  "input and the bootloader's receiver; it becomes the verdict")
                       ->type_name("CHIP")
                       ->check(CLI::IsMember({"atmega328p", "attiny85"}))
                       ->excludes(listen);
    app.add_option("--clock", o.device.clock, "With --device: the chip's clock in Hz (default 16000000)")
        ->type_name("HZ")
        ->check(CLI::Range(1000000, 20000000))
        ->needs(device);
    app.add_option("--offset", o.device.offset_millivolts,
                   "With --device: the comparator's input offset in mV, AIN0 against AIN1 (default -5; the "
                   "datasheet's typical is below 10, its worst 40)")
        ->type_name("MV")
        ->check(CLI::Range(-100.0, 100.0))
        ->needs(device);
    app.footer("Exit status: 0 when a whole signal was decoded and is right (with --device: when the board takes "
               "it), 1 when it was not, 2 on trouble.");
    try {
        app.parse(argc, argv);
        if (!o.listen && o.recording.empty()) {
            throw CLI::RequiredError(recording->get_name());
        }
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : EXIT_TROUBLE;
    }
    return run(o);
}
