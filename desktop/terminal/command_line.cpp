#include "terminal/command_line.h"

#include <cerrno>
#include <cstring>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "store/process.h"
#include "terminal/console.h"

namespace fs = std::filesystem;

namespace marvolane::terminal {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> split_posix(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word exists even when it is empty (a pair of quotes)
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        char c = line[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= n) throw CommandLineError("No escaped character");
            word.push_back(line[i + 1]);
            i += 2;
        } else if (c == '\'') {
            auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) throw CommandLineError("No closing quotation");
            word.append(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char d = line[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < n &&
                    (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`')) {
                    word.push_back(line[i + 1]);
                    i += 2;
                    continue;
                }
                word.push_back(d);
                ++i;
            }
            if (!closed) throw CommandLineError("No closing quotation");
        } else {
            word.push_back(c);
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> split_plain(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        char c = line[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
            continue;
        }
        in_word = true;
        if (c == '"' || c == '\'') {
            auto end = line.find(c, i + 1);
            if (end == std::string_view::npos) throw CommandLineError("No closing quotation");
            word.append(line.substr(i, end - i + 1));
            i = end + 1;
        } else {
            word.push_back(c);
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line, bool posix) {
    return posix ? split_posix(line) : split_plain(line);
}

#ifndef _WIN32

CommandOutcome run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
    CommandOutcome outcome;
    if (argv.empty()) {
        outcome.error = "Empty command";
        return outcome;
    }
    const std::string& name = argv[0];
    fs::path program;
    if (name.find('/') != std::string::npos) {
        program = fs::path(name).is_absolute() ? fs::path(name) : cwd / name;
        std::error_code ec;
        if (!fs::exists(program, ec)) {
            outcome.error = "No such file or directory: '" + name + "'";
            return outcome;
        }
    } else {
        auto found = find_program(name);
        if (!found) {
            outcome.error = "Command not found: '" + name + "'";
            return outcome;
        }
        program = *found;
    }

    // Everything the child needs is prepared before fork: after it only exec-safe calls remain.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string program_text = program.string();
    const std::string cwd_text = cwd.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        outcome.error = std::strerror(errno);
        return outcome;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        outcome.error = std::strerror(err);
        return outcome;
    }
    if (pid == 0) {
        ::close(report[0]);
        int stage = 0;
        if (::chdir(cwd_text.c_str()) == 0) {
            stage = 1;
            ::execv(program_text.c_str(), args.data());
        }
        int payload[2] = {stage, errno};
        (void)!::write(report[1], payload, sizeof payload);
        ::_exit(127);
    }
    ::close(report[1]);
    int payload[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(report[0], payload, sizeof payload);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    take_interrupt_flag();  // a Ctrl-C meant for the command has done its work
    if (got == static_cast<ssize_t>(sizeof payload)) {
        outcome.error = std::string(std::strerror(payload[1])) + ": '" + (payload[0] == 0 ? cwd_text : name) + "'";
        return outcome;
    }
    outcome.started = true;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

#else

CommandOutcome run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
    CommandOutcome outcome;
    ProcessOptions opts;
    opts.cwd = cwd;
    opts.timeout = std::chrono::hours(24);
    ProcessResult r = run_process(argv, opts);
    if (!r.started) {
        outcome.error = "Command could not be started: '" + (argv.empty() ? std::string() : argv[0]) + "'";
        return outcome;
    }
    outcome.started = true;
    outcome.exit_code = r.exit_code;
    if (!r.out.empty()) std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    if (!r.err.empty()) std::fwrite(r.err.data(), 1, r.err.size(), stderr);
    return outcome;
}

#endif

}  // namespace marvolane::terminal
