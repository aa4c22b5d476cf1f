/*
 * Runs other programs, either to their end under one deadline with their output collected, or
 * detached in a session of their own. run_process() resolves the name with find_program(), spawns
 * the child on pipes, then feeds and drains them in one poll loop before wait_for_exit() reaps it.
 * Serving the pipes together keeps a child that fills one of them from blocking the parent on
 * another. A child that outlasts the deadline is killed and reaped.
 */
#include "base/process.h"

#include "base/bytes.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Owns one descriptor, with -1 for none; it cannot be copied, so the descriptor is closed once.
// run_process() also reads fd >= 0 as "this stream is still open".
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Waits until the child ends or the deadline passes; false on the deadline. A pidfd wakes us the
// moment the child ends (a child that closed its output is usually a few microseconds from its
// end); without one, short naps.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
#ifdef SYS_pidfd_open
    // A kernel without this call returns -1, which leaves the owner empty and selects the naps
    // below.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    Fd pidfd;
#endif
    auto nap = std::chrono::microseconds(50);
    for (;;) {
        // Tested before the deadline, so a child that has already ended counts as ended even when
        // time is up.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) return true;
        if (w < 0 && errno != EINTR) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            // The cast drops fractions of a millisecond; adding 1 keeps a remainder of 0.4 ms from
            // becoming a zero timeout and a busy loop.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(nap);
            // Naps double from 50 microseconds up to a cap of 2 ms: 50, 100, 200 and so on to
            // 1600, then 2000.
            nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(2));
        }
    }
}

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end
    // of its own input, it would never see end of file.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name, bool require_executable) {
    if (name.empty()) return std::nullopt;
    // A name with a slash bypasses PATH and must be absolute: "./tool" gives nullopt.
    if (name.find('/') != std::string::npos) {
        fs::path p(name);
        if (!p.is_absolute()) return std::nullopt;
        std::error_code ec;
        if (!fs::exists(p, ec)) return std::nullopt;
        if (require_executable && ::access(p.c_str(), X_OK) != 0) return std::nullopt;
        return p;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string all(path);
    std::size_t start = 0;
    // For "/usr/bin:/bin" start goes 0, 9, 14; the last step goes past the length of 13 and ends
    // the loop.
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(start, end - start);
        start = end + 1;
        // Only absolute entries: "" and relative ones mean the current folder.
        if (entry.empty() || entry[0] != '/') continue;
        fs::path candidate = fs::path(entry) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        // Folders can carry the execute bit too, hence the test for a regular file.
        if (require_executable && (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)) continue;
        return candidate;
    }
    return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    ProcessResult result;
    if (argv.empty()) return result;
    std::optional<fs::path> program = find_program(argv[0]);
    if (!program) return result;

    // Everything the child needs is prepared before the spawn.
    std::string prog = program->string();
    std::vector<std::string> args = argv;
    // These pointers lead into `args`, which must stay unchanged until the spawn. argv[0] stays as
    // the caller wrote it, while `prog` holds the resolved path.
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string cwd = opts.cwd ? opts.cwd->string() : std::string();

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w)) return result;
    if (opts.capture && (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))) return result;
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    Fd null_fd(devnull);

    // posix_spawn rather than fork: a large parent (the window, the key derivation's memory)
    // would otherwise copy its page tables for every child, and guarding a folder starts many.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return result;
    struct ActionsOwner {
        posix_spawn_file_actions_t* a;
        ~ActionsOwner() { posix_spawn_file_actions_destroy(a); }
    } actions_owner{&actions};
    // The copies at 0, 1 and 2 do not inherit close-on-exec, so they alone survive into the
    // program.
    if (posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, opts.capture ? out_w.fd : devnull, 1) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, opts.capture ? err_w.fd : devnull, 2) != 0 ||
        (!cwd.empty() && posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()) != 0))
        return result;
    pid_t pid = -1;
    if (posix_spawn(&pid, prog.c_str(), &actions, nullptr, cargv.data(), environ) != 0) return result;
    result.started = true;
    // The parent must drop its copies of the child's ends: while it held a write end, reading the
    // output would never reach end of file.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    std::string input = opts.input.value_or("");
    std::size_t written = 0;
    // Without input the child gets end of file at once. Otherwise writes are made non-blocking,
    // since a child that is not reading would hold up the draining and the deadline.
    if (input.empty()) in_w.reset();
    else fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

    // One deadline covers both the pipe loop and the wait for exit after it.
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        pollfd fds[3];
        int n = 0;
        // Closed streams are left out of the poll set, so positions shift: with only err and in
        // open, idx_err is 0 and idx_in is 1.
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
        int rc = poll(fds, n, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, Fd& fd, std::string& sink) {
            // A hang-up is read as well, because data can remain in the pipe after the writer has
            // closed; the later read of 0 bytes closes our end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(idx_out, out_r, result.out);
        drain(idx_err, err_r, result.err);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in_w.fd, input.data() + written, input.size() - written);
            // A partial write moves `written` on, and the next pass sends the rest. Closing after
            // the last byte tells the child that its input is over.
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
            if (written >= input.size()) in_w.reset();
        }
    }
    secure_wipe(input);

    int status = 0;
    if (result.timed_out) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait needs no deadline; it reaps the child. Output
        // read so far stays in the result.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.exit_code = -1;
        return result;
    }
    // Output is closed; give the child until the deadline to exit.
    if (!wait_for_exit(pid, deadline, status)) {
        ::kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.timed_out = true;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
        // 127 is also the customary code for a program that could not be run, so without captured
        // output `started` is decided by whether the file is executable.
        if (result.exit_code == 127 && result.out.empty()) result.started = ::access(prog.c_str(), X_OK) == 0;
    }
    return result;
}

// Forks twice, so the program is no child of the caller and leaves it nothing to reap later.
// `args` must include argv[0], since nothing is put before it. A failed exec ends the grandchild
// with 127, which the caller does not learn.
void spawn_detached(const fs::path& program, std::vector<std::string> args) {
    // Prepared before fork: nothing is allocated in the child.
    std::string prog = program.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        // A grandchild in its own session does the work; the short-lived child is reaped below.
        ::setsid();
        // _exit skips exit handlers and stream flushing, which belong to the parent. The
        // grandchild is not a session leader and so cannot gain a controlling terminal by opening
        // one.
        if (::fork() != 0) ::_exit(0);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    if (pid > 0) {
        int status = 0;
        // Short, because the first child exits right after its own fork.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace marvolane
