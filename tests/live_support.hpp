// Helpers of the live tests: a fresh folder per test and ALSA's configuration for the
// next run of a program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

// ALSA's configuration for the next run. Its path is fixed (LIVE_TEST_DIR/asound.conf)
// and also set in the test's own environment: under Wine a started program keeps the
// Unix environment of the test process, whatever environment it is given. The live
// tests therefore run one at a time.
inline std::map<std::string, std::string> alsa_config(const std::string& text) {
    const std::string path = std::string(LIVE_TEST_DIR) + "/asound.conf";
    std::ofstream(native_path(path), std::ios::binary) << text;
    return {{"ALSA_CONFIG_PATH", path}};
}
