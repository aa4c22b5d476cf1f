#pragma once
// Lines that are not shell commands run as operating-system commands: split into words by
// shell-like quoting rules, then started directly (never through a shell) in the shell's current
// folder. The command reads the terminal's standard input; its output and errors are collected
// and shown once it has ended.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marvolane::terminal {

// An unterminated quote or a trailing escape ("No closing quotation", "No escaped character").
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

#ifdef _WIN32
inline constexpr bool kPosixQuoting = false;
#else
inline constexpr bool kPosixQuoting = true;
#endif

// POSIX mode: blanks separate words; single quotes keep everything literally; double quotes keep
// everything but a backslash before $, `, " or \; outside quotes a backslash keeps the next
// character. Non-POSIX mode (Windows): quotes group words but stay part of them, and backslashes
// are ordinary characters.
std::vector<std::string> split_command_line(std::string_view line, bool posix = kPosixQuoting);

struct CommandOutcome {
    bool started = false;
    int exit_code = -1;   // -1 when ended by a signal
    std::string error;    // why it could not start
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Looks the program up like the rest of the system does (absolute PATH entries only; a name with
// a slash is taken relative to `cwd`), then runs it in `cwd`, collects its output and waits for it.
CommandOutcome run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace marvolane::terminal
