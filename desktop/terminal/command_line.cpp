/*
 * Cuts a typed line into words and runs them as an operating-system command, with no shell in
 * between. The splitters only cut the text and throw CommandLineError on broken quoting;
 * run_command takes the finished list, finds the program, starts it in the given folder and blocks
 * until it has ended. In the fork-based variant two pipes carry the command's output and a third
 * carries a start failure, so the caller can tell a command that never ran from one that ran and
 * failed. The Windows variant hands the work to run_process.
 */
#include "terminal/command_line.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/process.h"
#include "terminal/console.h"

namespace fs = std::filesystem;

namespace marvolane::terminal {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Quoted and bare pieces that touch join into one word: a"b c"d gives the single word ab cd.
std::vector<std::string> split_posix(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word exists even when it is empty (a pair of quotes)
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        char c = line[i];
        if (is_blank(c)) {
            // A run of blanks adds no empty words, because a word is stored only once something
            // has begun it.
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

// Only the same kind of quote closes a group, so "it's" is one word, with its double quotes still
// around it.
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

// On every path where the command did not run, started stays false and error holds the reason; a
// command that ran leaves error empty, whatever its exit code.
CommandOutcome run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
    CommandOutcome outcome;
    if (argv.empty()) {
        outcome.error = "Empty command";
        return outcome;
    }
    const std::string& name = argv[0];
    fs::path program;
    // Only existence is checked here. A file that exists but cannot be executed is found out by
    // execv and comes back through the report pipe.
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
    // The pointers lead into argv's own strings, so argv must stay unchanged until the exec. execv
    // finds the end of the list by the closing null.
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string program_text = program.string();
    const std::string cwd_text = cwd.string();

    // `report` tells the parent why exec failed (it closes unread on success); `out` and `err`
    // carry the command's output back.
    int report[2], out[2], err[2];
    // Close-on-exec makes the report work: a successful exec closes the child's write end, and the
    // parent reads zero bytes. The copies that dup2 puts on 1 and 2 do not carry the flag, so the
    // command keeps its output.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        outcome.error = std::strerror(errno);
        return outcome;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        outcome.error = std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return outcome;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        outcome.error = std::strerror(errno);
        for (int fd : {report[0], report[1], out[0], out[1]}) ::close(fd);
        return outcome;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, since the close calls may change errno.
        int e = errno;
        for (int fd : {report[0], report[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        outcome.error = std::strerror(e);
        return outcome;
    }
    if (pid == 0) {
        ::close(report[0]);
        ::signal(SIGPIPE, SIG_DFL);  // the shell ignores it; the command must not inherit that
        // Stage 0 means that redirecting or changing folder failed, stage 1 that execv itself
        // failed; the parent picks the name in its message by it.
        int stage = 0;
        if (::dup2(out[1], 1) >= 0 && ::dup2(err[1], 2) >= 0 && ::chdir(cwd_text.c_str()) == 0) {
            stage = 1;
            ::execv(program_text.c_str(), args.data());
        }
        // Reached only after a failure, because a successful execv does not return. errno is
        // copied before write can change it.
        int payload[2] = {stage, errno};
        (void)!::write(report[1], payload, sizeof payload);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's own write ends must be closed by now, or the reads below would never see end of
    // file. This read blocks until the child has either started the program or reported why not.
    int payload[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(report[0], payload, sizeof payload);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);

    // Both streams are drained together, so a command that fills one pipe never blocks on it.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    char buffer[65536];
    // Ends when both pipes reach end of file, that is, when every process holding a write end has
    // closed it, children of the command included.
    while (open_count > 0) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;  // Ctrl-C reaches the command itself; wait for it to end
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a pipe whose writer has gone may report
            // only POLLHUP, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream no longer wakes the loop
                // while the other one is still open.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    take_interrupt_flag();  // a Ctrl-C meant for the command has done its work
    // A full payload means the child never became the command, so its exit status 127 is not
    // passed on as the command's own.
    if (got == static_cast<ssize_t>(sizeof payload)) {
        outcome.out.clear();
        outcome.err.clear();
        outcome.error = std::string(std::strerror(payload[1])) + ": '" + (payload[0] == 0 ? cwd_text : name) + "'";
        return outcome;
    }
    outcome.started = true;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

#else

// The run is given a limit of 24 hours, and an empty argv is guarded in the error text, which then
// shows an empty pair of quotes.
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
    outcome.out = std::move(r.out);
    outcome.err = std::move(r.err);
    return outcome;
}

#endif

}  // namespace marvolane::terminal
