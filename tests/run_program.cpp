#include "run_program.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_files.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::string slurp(const std::string& path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

} // namespace

#ifndef _WIN32

namespace {

struct spawn_text {
    std::vector<std::string> words;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// argv and envp arrays for posix_spawn: the current environment with `env` applied.
void prepare(spawn_text& text, const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    text.words.push_back(program);
    text.words.insert(text.words.end(), args.begin(), args.end());
    for (std::string& word : text.words) {
        text.argv.push_back(word.data());
    }
    text.argv.push_back(nullptr);

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string line = *entry;
        const std::size_t eq = line.find('=');
        variables[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        variables[name] = value;
    }
    for (const auto& [name, value] : variables) {
        text.env_text.push_back(name + "=" + value);
    }
    for (std::string& entry : text.env_text) {
        text.envp.push_back(entry.data());
    }
    text.envp.push_back(nullptr);
}

int spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          const std::map<std::string, std::string>& env, const std::string& in_path, const std::string& out_path,
          const std::string& err_path) {
    spawn_text text;
    prepare(text, program, args, env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, text.argv.data(), text.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    return pid;
}

int wait_for(int pid) {
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Runs the program to its end with its output in the two files, stopped for `stall_ms`
// after `after_ms` when stall_ms is not 0; returns its status.
int run_and_wait(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env, const std::string& in_path, const std::string& out_path,
                 const std::string& err_path, int after_ms, int stall_ms) {
    const int pid = spawn(program, args, cwd, env, in_path, out_path, err_path);
    if (stall_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        kill(pid, SIGCONT);
    }
    return wait_for(pid);
}

} // namespace

#endif

#ifdef _WIN32

namespace {

// Quotes one argument so that the C runtime's command-line parser gives it back intact.
std::string quote_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// The current environment with `env` applied, as a block for CreateProcess.
std::string environment_block(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> variables;
    char* const strings = GetEnvironmentStringsA();
    for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        const std::string text = entry;
        const std::size_t eq = text.find('=', 1); // "=C:=C:\\" entries start with '='
        variables[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
    }
    FreeEnvironmentStringsA(strings);
    for (const auto& [name, value] : env) {
        variables[name] = value;
    }
    std::string block;
    for (const auto& [name, value] : variables) {
        block += name + "=" + value;
        block += '\0';
    }
    block += '\0';
    return block;
}

// Suspends or resumes every thread of a process, through ntdll's calls for it.
void suspend_process(HANDLE process, bool suspend) {
    using process_call = LONG(WINAPI*)(HANDLE);
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // A generic function pointer in between, which GCC allows to be cast either way.
    const auto call = reinterpret_cast<process_call>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, suspend ? "NtSuspendProcess" : "NtResumeProcess")));
    if (call == nullptr || call(process) != 0) {
        throw std::runtime_error("cannot suspend or resume a process");
    }
}

HANDLE open_inheritable(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Says a start that had to be tried again: on stderr, and in the list that
// WINE_RUN_RETRIES names (a Unix path, reached through Wine's Z: drive), which
// scripts/wine-ctest prints after its run.
void say_retry(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    const char* const list = std::getenv("WINE_RUN_RETRIES");
    if (list != nullptr && list[0] == '/') {
        std::ofstream(std::string("Z:") + list, std::ios::app) << line << '\n';
    }
}

// Creates the process; returns 0, or the error of the last try. Under load Wine has
// refused to create a process that started in every other test (seen once in CI), so a
// refusal is tried up to three times, each said. A program that truly cannot start
// fails all three, with the error of the last.
DWORD create_process(const std::string& program, std::string& command, std::string& block, const std::string& cwd,
                     STARTUPINFOA& startup, PROCESS_INFORMATION& process) {
    DWORD error = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, block.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
            return 0;
        }
        error = GetLastError();
        if (attempt < 3) {
            say_retry("run_program: CreateProcess refused " + program + " (error " + std::to_string(error) +
                      "); tried once more");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return error;
}

int run_and_wait(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env, const std::string& in_path, const std::string& out_path,
                 const std::string& err_path, int after_ms, int stall_ms) {
    std::string command = quote_argument(program);
    for (const std::string& arg : args) {
        command += ' ';
        command += quote_argument(arg);
    }
    std::string block = environment_block(env);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = open_inheritable(in_path, false);
    startup.hStdOutput = open_inheritable(out_path, true);
    startup.hStdError = open_inheritable(err_path, true);
    PROCESS_INFORMATION process{};
    const DWORD failure = create_process(program, command, block, cwd, startup, process);
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (failure != 0) {
        throw std::runtime_error("cannot start " + program + " (error " + std::to_string(failure) + ")");
    }
    if (stall_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        suspend_process(process.hProcess, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        suspend_process(process.hProcess, false);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(code);
}

} // namespace

#endif

namespace {

program_result run_with_stall(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                              const std::map<std::string, std::string>& env, const std::string& input, int after_ms,
                              int stall_ms) {
#ifdef _WIN32
    const std::string in_path = input.empty() ? "NUL" : input;
#else
    const std::string in_path = input.empty() ? "/dev/null" : input;
#endif
    const scratch_dir capture;
    const std::string out_path = capture.file("stdout");
    const std::string err_path = capture.file("stderr");
    program_result result;
    result.status = run_and_wait(program, args, cwd, env, in_path, out_path, err_path, after_ms, stall_ms);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

} // namespace

program_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                           const std::map<std::string, std::string>& env, const std::string& input) {
    return run_with_stall(program, args, cwd, env, input, 0, 0);
}

program_result run_program_stalled(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& cwd, const std::map<std::string, std::string>& env, int after_ms,
                                   int stall_ms) {
    return run_with_stall(program, args, cwd, env, "", after_ms, stall_ms);
}
