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
// `env` (a value replaces the variable of the same name). Its standard input is empty.
program_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                           const std::map<std::string, std::string>& env = {});

#ifndef _WIN32
// Starts `program` in the background with its standard output going to `out_path` and
// its standard error to `err_path`; returns its process id.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& out_path,
                  const std::string& err_path);
// Sends `signal_number` to the process and waits for it to end; returns its status as
// program_result::status does.
int stop_program(int pid, int signal_number);
#endif
