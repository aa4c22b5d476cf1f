#pragma once
// Running outside tools directly (never through a shell), with captured output and a time-out.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marvolane {

struct ProcessResult {
    bool started = false;     // false when the program could not be started at all
    bool timed_out = false;   // killed after the time-out
    int exit_code = -1;       // exit status; -1 when killed by a signal or not started
    std::string out;          // captured standard output
    std::string err;          // captured standard error
    bool ok() const { return started && !timed_out && exit_code == 0; }
};

struct ProcessOptions {
    std::optional<std::string> input;                          // written to standard input, then closed
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::optional<std::filesystem::path> cwd;
    bool capture = true;   // false: standard output and error go to /dev/null
};

// Runs argv[0] (an absolute path or a name looked up with find_program) with the given arguments.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Starts a program without a shell and without waiting for it, detached in its own session with
// its standard streams on /dev/null (a launcher such as xdg-open may stay until the application it
// started closes, and must neither hold the caller up nor be killed with it). Its exit status is
// not looked at. POSIX only.
void spawn_detached(const std::filesystem::path& program, std::vector<std::string> args);

// Looks a program up on PATH, considering only absolute entries (an empty or relative entry would
// let a program planted in the current folder run). Returns nullopt when not found.
std::optional<std::filesystem::path> find_program(const std::string& name, bool require_executable = true);

}  // namespace marvolane
