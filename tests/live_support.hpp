// Helpers of the live tests: a fresh folder per test and ALSA's configuration for the
// next run of a program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_program.hpp"
#include "test_files.hpp"

// A fresh folder in the build tree for one test. ALSA reads paths on the Unix side, so
// configuration files name `unix` paths, while this program uses `native` ones (the
// same under Linux; Wine's Z: drive under Windows).
class live_dir {
public:
    live_dir() {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        unix_ = std::string(LIVE_TEST_DIR) + "/" + test->test_suite_name() + "." + test->name();
        native_ = native_path(unix_);
        std::filesystem::remove_all(native_);
        std::filesystem::create_directories(native_);
    }
    ~live_dir() {
        std::error_code error;
        std::filesystem::remove_all(native_, error);
    }
    live_dir(const live_dir&) = delete;
    live_dir& operator=(const live_dir&) = delete;

    std::string unix_file(const std::string& name) const { return unix_ + "/" + name; }
    std::string file(const std::string& name) const { return native_path(unix_file(name)); }
    const std::string& path() const { return native_; }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }

private:
    std::string unix_;
    std::string native_;
};

// The folder of the private PulseAudio server that pulse_rig.sh runs for the live tests.
inline const std::string PULSE_RIG = std::string(LIVE_TEST_DIR) + "/pulse";
// The folder of the private PipeWire graph that pipewire_rig.sh runs for them.
inline const std::string PIPEWIRE_RIG = std::string(LIVE_TEST_DIR) + "/pipewire";

// A private sound server of the test run. It plays in real time into a null sink
// "desktop" at 48000 samples per second, the usual desktop rate, and records what the
// sink plays into RIG/desktop.raw, 32-bit float mono samples, for as long as it runs.
struct sound_server {
    const char* name;
    std::string rig;
};

inline const sound_server PULSEAUDIO{"PulseAudio", PULSE_RIG};
inline const sound_server PIPEWIRE{"PipeWire", PIPEWIRE_RIG};

inline void PrintTo(const sound_server& s, std::ostream* os) {
    *os << s.name;
}

// The recorder's file of the server's sink.
inline std::string sink_recording(const sound_server& s) {
    return native_path(s.rig + "/desktop.raw");
}

// ALSA's configuration through which "default" plays into the server's sink and records
// what it plays: PulseAudio's through ALSA's pulse plugin, PipeWire's as its rig wrote
// it (the unpacked plugin libraries, and the graph's default sink and source).
inline std::string server_alsa_config(const sound_server& s) {
    if (s.rig == PULSE_RIG) {
        const std::string server = "server \"unix:" + s.rig + "/pulse.sock\"";
        return "pcm.!default { type asym playback.pcm { type pulse " + server +
               " device \"desktop\" } capture.pcm { type pulse " + server + " device \"desktop.monitor\" } }\n";
    }
    const std::vector<std::uint8_t> text = read_file(native_path(s.rig + "/asound.conf"));
    return {text.begin(), text.end()};
}

// Wine's wave-out reports a buffer done once it has passed it on, not once it has been
// heard, and closing the device then drops what the server still holds. Through
// PipeWire's ALSA plugin that cuts the end of the signal in many plays (11 of 20 on a
// busy machine), so the Windows build's tests leave PipeWire out.
inline bool skip_pipewire_under_wine(const sound_server& s) {
#ifdef _WIN32
    return s.rig == PIPEWIRE_RIG;
#else
    (void)s;
    return false;
#endif
}

// Whether the server's rig started; when not, what its logs say.
inline testing::AssertionResult server_started(const sound_server& s) {
    if (std::filesystem::exists(sink_recording(s))) {
        return testing::AssertionSuccess();
    }
    std::string logs;
    for (const char* log : {"server.log", "pipewire.log", "wireplumber.log", "recorder.log"}) {
        const std::vector<std::uint8_t> text = read_file(native_path(s.rig + "/" + log));
        logs += std::string(log) + ": " + std::string(text.begin(), text.end()) + "\n";
    }
    return testing::AssertionFailure() << "the " << s.name << " rig did not start:\n" << logs;
}

// ALSA's configuration for the next run. Its path is fixed (LIVE_TEST_DIR/asound.conf)
// and also set in the test's own environment: under Wine a started program keeps the
// Unix environment of the test process, whatever environment it is given. The live
// tests therefore run one at a time.
inline std::map<std::string, std::string> alsa_config(const std::string& text) {
    const std::string path = std::string(LIVE_TEST_DIR) + "/asound.conf";
    std::ofstream(native_path(path), std::ios::binary) << text;
    return {{"ALSA_CONFIG_PATH", path}};
}

// Runs `play` and returns its result with what a rig's recorder added to `recording`
// meanwhile, in whole samples of `sample_size` bytes at `rate` a second. The recorder
// writes what the sink plays as it plays it, a block at a time, and a busy machine can
// hold it back; so this waits until the file holds the whole time since the run started
// and half a second after it (what the server still holds comes through within it),
// for at most 10 s more.
inline std::pair<program_result, std::vector<std::uint8_t>> record_while(const std::string& recording, int rate,
                                                                         std::size_t sample_size,
                                                                         const std::function<program_result()>& play) {
    using clock = std::chrono::steady_clock;
    const std::size_t before = std::filesystem::file_size(recording) / sample_size * sample_size;
    const clock::time_point start = clock::now();
    program_result run = play();
    const clock::time_point enough = clock::now() + std::chrono::milliseconds(500);
    const auto wanted = [&] {
        const auto played = std::chrono::duration<double>(enough - start).count();
        return before + static_cast<std::size_t>(played * rate) * sample_size;
    }();
    std::this_thread::sleep_until(enough);
    const clock::time_point give_up = enough + std::chrono::seconds(10);
    while (std::filesystem::file_size(recording) < wanted && clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::uint8_t> recorded = read_file(recording);
    recorded.resize(recorded.size() / sample_size * sample_size);
    recorded.erase(recorded.begin(), recorded.begin() + static_cast<long>(before));
    return {run, recorded};
}
