// Starts a built program as a user would and collects what it printed and its status.
#pragma once

#include <map>
#include <string>
#include <vector>

struct program_result {
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` in the folder `cwd`, with the current environment plus
// `env` (a value replaces the variable of the same name). Its standard input is the file
// `input`, or empty.
program_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                           const std::map<std::string, std::string>& env = {}, const std::string& input = "");

// Like run_program, but once the program has run for `after_ms` milliseconds, stops it
// for `stall_ms` (SIGSTOP and SIGCONT; under Windows every thread of it suspended), as a
// starved machine stops a program.
program_result run_program_stalled(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& cwd, const std::map<std::string, std::string>& env, int after_ms,
                                   int stall_ms);
