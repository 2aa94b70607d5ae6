// The built programs under test and the example firmware, as this platform's programs
// name them, and a run of a helper program that a test needs to succeed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.hpp"
#include "test_files.hpp"

inline const std::string BYTEWARBLE = native_path(BYTEWARBLE_PATH);
inline const std::string PAGEWARBLE = native_path(PAGEWARBLE_PATH);
#ifdef UNWARBLE_PATH
inline const std::string UNWARBLE = native_path(UNWARBLE_PATH);
#endif
#ifdef WARBLESEAL_PATH
inline const std::string WARBLESEAL = native_path(WARBLESEAL_PATH);
#endif
#ifdef FIRMWARE_HEX
inline const std::string FIRMWARE = native_path(FIRMWARE_HEX);
#endif

// Runs `program` with `args` in `cwd` and fails the test unless it exits with status 0.
inline void run_ok(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    const program_result run = run_program(program, args, cwd);
    ASSERT_EQ(run.status, 0) << program << " failed: " << run.err;
}
