// marvolane-protect: a small stand-alone helper the desktop program runs to set or clear the
// immutable attribute of an encrypted file. It also reports a file's SHA-256 and the device's
// local addresses. Every run does one action and writes exactly one JSON record on standard
// output (except for option errors and help, which go to standard error).
//
// Outside programs (chattr, lsattr) are looked up only in absolute PATH entries and run directly,
// never through a shell, with the path as one argument behind "--".
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

// run() passes this to execve, so chattr and lsattr inherit the helper's whole environment.
extern char** environ;

namespace {

// Goes into the error field of a JSON record when no action is given, not to standard error.
constexpr const char* kUsage = "usage: marvolane-protect status|hash|immutable";

#if defined(__linux__)
constexpr const char* kOs = "linux";
#elif defined(__APPLE__)
constexpr const char* kOs = "darwin";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

// Joins the two compile-time names, so a Linux build for x86-64 reports "linux/amd64".
std::string platform_name() { return std::string(kOs) + "/" + kArch; }

// ---------------------------------------------------------------- result record

struct Result {
    // Starts false, so a branch that returns early with only the error filled in already reports a
    // failure.
    bool ok = false;
    std::string action;
    std::string path;
    std::string sha256;
    // Status reports "enabled", "disabled" or "unknown" here; the immutable action can also report
    // "missing_chattr" or "failed". Left empty, the field is omitted from the record.
    std::string immutable;
    std::vector<std::string> local_device_ips;
    std::string error;
};

void append_utf8_escape(std::string& out, unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
}

// JSON string with <, > and & escaped (so the record is safe to embed anywhere), control
// characters escaped, and invalid UTF-8 replaced by U+FFFD.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&': append_utf8_escape(out, c); break;
                default:
                    if (c < 0x20) append_utf8_escape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence strictly (no overlongs, no surrogates, at most U+10FFFF).
        std::size_t len = 0;
        // min is the smallest code point that needs a sequence of this length. The bytes E0 80 AF
        // decode to 0x2F, which is below 0x800, so the check after the loop rejects them as
        // overlong.
        unsigned cp = 0, min = 0;
        // Stray continuation bytes, C0, C1 and anything from F5 up match none of these ranges, so
        // len stays 0 and the byte counts as invalid.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
        // The length test comes before any continuation byte is read, so a sequence cut off at the
        // end of the string does not read past it.
        bool valid = len != 0 && i + len <= n;
        // Each continuation byte adds six bits. For C3 A9 the lead leaves 0x03, and (0x03 << 6) |
        // 0x29 gives 0xE9.
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            out += "\\ufffd";
            // Moves on by one byte only, so a valid character right after a broken sequence
            // survives: E2 82 followed by 'A' gives two replacement characters and then 'A'.
            ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) append_utf8_escape(out, cp);  // line separators break some readers
        else out.append(s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

// Builds the whole line first and hands it over in one write. The ok, action and platform fields
// are in every record; the others appear only when they hold something.
void write_result(const Result& r) {
    std::string line = "{\"ok\":";
    line += r.ok ? "true" : "false";
    line += ",\"action\":" + json_string(r.action);
    if (!r.path.empty()) line += ",\"path\":" + json_string(r.path);
    line += ",\"platform\":" + json_string(platform_name());
    if (!r.sha256.empty()) line += ",\"sha256\":" + json_string(r.sha256);
    if (!r.immutable.empty()) line += ",\"immutable\":" + json_string(r.immutable);
    if (!r.local_device_ips.empty()) {
        line += ",\"local_device_ips\":[";
        for (std::size_t i = 0; i < r.local_device_ips.size(); ++i) {
            if (i) line += ',';
            line += json_string(r.local_device_ips[i]);
        }
        line += ']';
    }
    if (!r.error.empty()) line += ",\"error\":" + json_string(r.error);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Gives the reader on the other end of the pipe a moment to collect the output before a
// failure status arrives.
int finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status;
}

// The status becomes the process exit code: 0 for success, 1 when the action failed, 2 for a
// missing or unknown action.
int emit(const Result& r, int status) {
    write_result(r);
    return finish(status);
}

// Operating-system error text in the usual lower-case form ("no such file or directory").
std::string errno_text(int err) {
    std::string s = std::strerror(err);
    // Lowers the first letter only if the second is not a capital too, so text that opens with an
    // acronym keeps its form.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// ---------------------------------------------------------------- options

struct Flag {
    std::string name;
    bool is_bool = false;
    std::string usage;
    // Kept apart from value because parse() overwrites value, while the usage text still has to
    // show the default.
    std::string def;
    std::string value;
    bool set = false;
};

class FlagSet {
public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    // The value starts out empty, and action_status takes an empty path to mean that none was
    // given.
    void add_string(const std::string& name, const std::string& usage) {
        flags_[name] = Flag{name, false, usage, "", "", false};
    }
    void add_bool(const std::string& name, bool def, const std::string& usage) {
        flags_[name] = Flag{name, true, usage, def ? "true" : "false", def ? "true" : "false", false};
    }
    // Throws std::out_of_range for a name that was not registered, so add the option before asking
    // for it.
    const Flag& get(const std::string& name) const { return flags_.at(name); }
    // The words after a "--" that ended the options; words after an option list that ended
    // otherwise are ignored, as they always were.
    const std::vector<std::string>& after_dashes() const { return after_dashes_; }

    // For help and error the usage text has already gone to standard error, and callers exit with
    // 0 and 2 without writing a JSON record.
    enum class Outcome { parsed, help, error };

    // One or two leading hyphens; a value joined with "=" or (text options only) given as the
    // next argument. The first argument that is not an option, or "--", ends the options.
    Outcome parse(const std::vector<std::string>& args) {
        std::size_t i = 0;
        after_dashes_.clear();
        while (i < args.size()) {
            const std::string& s = args[i];
            // A lone "-" or an empty argument ends the options just as an ordinary word does.
            if (s.size() < 2 || s[0] != '-') break;
            std::size_t minuses = 1;
            if (s[1] == '-') {
                minuses = 2;
                if (s.size() == 2) {  // "--"
                    // Copies what follows the "--" but not the marker itself: for --path a -- b c
                    // the list becomes b, c.
                    after_dashes_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                    break;
                }
            }
            std::string name = s.substr(minuses);
            // With at most two hyphens stripped, "---x" leaves "-x" and "--=v" leaves "=v";
            // neither can be an option name.
            if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
            // Advanced before the value is handled, so i already points at the argument a text
            // option may take as its value.
            ++i;
            bool has_value = false;
            std::string value;
            // Splits at the first "=" only, so --path=a=b gives the name "path" and the value
            // "a=b".
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_value = true;
            }
            auto it = flags_.find(name);
            if (it == flags_.end()) {
                // Reached only when the name is not registered, so a set could define its own
                // "help" or "h" option.
                if (name == "help" || name == "h") {
                    print_usage();
                    return Outcome::help;
                }
                return fail("flag provided but not defined: -" + name);
            }
            Flag& f = it->second;
            // A switch does not take the next argument as its value. Turning one off needs
            // --enable=false; in "--enable false" the option becomes true and the word "false"
            // ends the options.
            if (f.is_bool) {
                if (has_value) {
                    auto b = parse_bool(value);
                    if (!b) return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
                    f.value = *b ? "true" : "false";
                } else {
                    f.value = "true";
                }
            } else {
                if (!has_value) {
                    if (i >= args.size()) return fail("flag needs an argument: -" + name);
                    // Takes the next argument whatever it looks like, even one that starts with a
                    // hyphen, and steps past it so that it is not parsed as an option.
                    value = args[i++];
                }
                // A repeated option overwrites the earlier value, so the last one wins.
                f.value = value;
            }
            f.set = true;
        }
        return Outcome::parsed;
    }

private:
    // Accepts exactly these spellings. Anything else, such as "yes" or an empty value, gives
    // nullopt, which parse() turns into an error.
    static std::optional<bool> parse_bool(const std::string& v) {
        static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
        static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
        for (const char* y : yes) if (v == y) return true;
        for (const char* n : no) if (v == n) return false;
        return std::nullopt;
    }

    Outcome fail(const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
        print_usage();
        return Outcome::error;
    }

    void print_usage() const {
        std::string text = "Usage of " + name_ + ":\n";
        for (const auto& [name, f] : flags_) {  // std::map: sorted by name
            text += "  -" + name;
            if (!f.is_bool) text += " string";
            text += "\n    \t" + f.usage;
            if (f.is_bool && f.def == "true") text += " (default true)";
            text += "\n";
        }
        std::fputs(text.c_str(), stderr);
    }

    std::string name_;
    std::map<std::string, Flag> flags_;
    std::vector<std::string> after_dashes_;
};

// ---------------------------------------------------------------- paths

std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    // Without this check, text made only of whitespace would reach substr with npos as its start,
    // which throws.
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Lexical clean of a slash-separated path: repeated separators, "." and ".." steps removed
// ("/.." stays "/").
std::string clean_path(const std::string& path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Collects the steps that count: "/a/./b/../c" pushes a and b, drops b at "..", pushes c and
    // comes out as "/a/c". It works on the text alone and does not consult the file system.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            // A ".." cancels the last real step. With none left, a relative path keeps it
            // ("../../x" is unchanged), while a rooted path drops it.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back("..");
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A relative path whose steps cancel out, such as "a/..", ends up here and becomes ".".
    if (out.empty()) out = ".";
    return out;
}

// Exactly one of the two fields is filled. An empty error means that path is absolute and cleaned.
struct SafePath {
    std::string path;
    std::string error;
};

SafePath make_safe_path(const std::string& raw) {
    // Trimming serves only to detect a blank path. The raw text is used afterwards, so spaces at
    // either end of a real file name are kept.
    if (trim(raw).empty()) return {"", "path is required"};
    std::string joined = raw;
    if (raw[0] != '/') {
        std::vector<char> buf(4096);
        // getcwd reports ERANGE when the buffer is too small, so the buffer doubles until the name
        // fits. Any other error ends the attempt.
        while (!::getcwd(buf.data(), buf.size())) {
            if (errno != ERANGE) return {"", "getwd: " + errno_text(errno)};
            buf.resize(buf.size() * 2);
        }
        // With /home/u as the working folder, "docs/../a" is joined to "/home/u/docs/../a" and
        // then cleaned to "/home/u/a".
        joined = std::string(buf.data()) + "/" + raw;
    }
    return {clean_path(joined), ""};
}

// Looks a program up on PATH. Only absolute entries count: an empty or relative entry would
// run whatever program happens to sit in the working folder.
std::optional<std::string> find_program(const std::string& name) {
    const char* env = std::getenv("PATH");
    if (!env) return std::nullopt;
    std::string path = env;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find(':', i);
        if (j == std::string::npos) j = path.size();
        std::string dir = path.substr(i, j - i);
        // Moved on before the continue below; otherwise a skipped entry would be examined again
        // for ever.
        i = j + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + name;
        struct stat st {};
        // The first match in PATH order wins. Requiring a regular file passes over a folder of the
        // same name, whose execute bits only mean that it can be entered.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- child processes

struct RunResult {
    // Stays false if a pipe, the fork or the exec failed. In those cases there is no exit code to
    // read.
    bool started = false;
    // Stays -1 when the child was killed by a signal, so a caller's test for a non-zero code
    // covers that case too.
    int exit_code = -1;
    std::string output;
    std::string error;  // why the run failed, when it did ("exit status 1", "exec ...: ...")
};

// Runs argv directly (no shell). Standard input is /dev/null; standard output is captured,
// and standard error with it when `merge_stderr` is set (else discarded).
RunResult run(const std::vector<std::string>& argv, bool merge_stderr) {
    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        r.error = "pipe: " + errno_text(errno);
        return r;
    }
    // Close-on-exec makes this work: a successful execve closes the child's write end and the
    // parent reads end of file, while a failed one leaves it open for sending errno.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {  // carries an exec failure back to us
        r.error = "pipe: " + errno_text(errno);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return r;
    }
    // Built before the fork, so the child allocates nothing before execve. The pointers refer to
    // the strings in argv, which must not change in the meantime.
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        r.error = "fork: " + errno_text(errno);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return r;
    }
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        // Descriptors made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new
        // program while the originals close.
        if (null_fd >= 0) ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        if (merge_stderr) ::dup2(out_pipe[1], 2);
        else if (null_fd >= 0) ::dup2(null_fd, 2);
        ::execve(cargv[0], cargv.data(), environ);
        // Reached only if execve failed. The error number is saved first because the write below
        // may change errno.
        int e = errno;
        ssize_t ignored = ::write(err_pipe[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's own write ends had to be closed first: while it held one open, the reads below
    // would not reach end of file.
    char buf[4096];
    for (;;) {
        // Output is drained before waitpid because a child that fills the pipe blocks until
        // someone reads; waiting first could hang both processes.
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n > 0) { r.output.append(buf, static_cast<std::size_t>(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(out_pipe[0]);
    int exec_errno = 0;
    ssize_t got;
    do { got = ::read(err_pipe[0], &exec_errno, sizeof exec_errno); } while (got < 0 && errno == EINTR);
    ::close(err_pipe[0]);
    int status = 0;
    // Reaps the child before the exec result is examined, so a failed start does not leave a
    // zombie behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A full int arrives only from a failed execve; after a successful one the read returns 0.
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        r.error = "exec " + argv[0] + ": " + errno_text(exec_errno);
        return r;
    }
    r.started = true;
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
        if (r.exit_code != 0) r.error = "exit status " + std::to_string(r.exit_code);
    } else if (WIFSIGNALED(status)) {
        r.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
    }
    return r;
}

// ---------------------------------------------------------------- actions

std::vector<std::string> local_device_ips() {
    std::vector<std::string> out;
    struct ifaddrs* list = nullptr;
    // A failure gives an empty list rather than an error, and write_result then leaves the field
    // out.
    if (::getifaddrs(&list) != 0) return out;
    // Interfaces in index order, then their addresses in the order the system gives them.
    std::vector<std::pair<unsigned, std::string>> names;
    // getifaddrs returns one entry per address, so an interface with several addresses comes up
    // repeatedly; its name is kept once.
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        std::string name = a->ifa_name;
        bool seen = std::any_of(names.begin(), names.end(), [&](const auto& p) { return p.second == name; });
        if (!seen) names.emplace_back(::if_nametoindex(a->ifa_name), name);
    }
    std::stable_sort(names.begin(), names.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [index, name] : names) {
        (void)index;
        for (auto* a = list; a; a = a->ifa_next) {
            // ifa_addr is null for an interface entry without an address, so it has to be tested
            // before the family is read.
            if (!a->ifa_name || name != a->ifa_name || !a->ifa_addr) continue;
            if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET6_ADDRSTRLEN] = {0};
            if (a->ifa_addr->sa_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                std::uint32_t v = ntohl(sin->sin_addr.s_addr);
                if (v == 0 || (v >> 24) == 127) continue;
                if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
                // A mapped address carries an IPv4 address in its last four bytes, so the same
                // loopback and zero exclusions apply to those.
                if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
                    const std::uint8_t* b = sin6->sin6_addr.s6_addr;
                    if (b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0)) continue;
                }
                if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
            } else {
                continue;
            }
            std::string ip = text;
            // An address found on two interfaces is listed once, at its first position.
            if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
        }
    }
    ::freeifaddrs(list);
    return out;
}

// A missing lsattr, a failed run or blank output all give "unknown" instead of an error, so the
// status action still succeeds.
std::string read_immutable_state(const std::string& path) {
    auto lsattr = find_program("lsattr");
    if (!lsattr) return "unknown";
    // With -d, lsattr describes a folder itself rather than its contents. Standard error is
    // dropped so that a message cannot be taken for attributes.
    RunResult r = run({*lsattr, "-d", "--", path}, false);
    if (!r.started || r.exit_code != 0) return "unknown";
    std::string first;
    std::size_t b = r.output.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string::npos) return "unknown";
    // Only the first word holds the attributes. For "----i----e--- /data/file" it contains an 'i'
    // and gives "enabled"; searching the whole line would also match the 'i' in "file".
    std::size_t e = r.output.find_first_of(" \t\n\r\v\f", b);
    first = r.output.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return first.find('i') != std::string::npos ? "enabled" : "disabled";
}

int action_status(const std::vector<std::string>& args) {
    FlagSet flags("status");
    flags.add_string("path", "path to inspect");
    auto outcome = flags.parse(args);
    if (outcome == FlagSet::Outcome::help) return finish(0);
    if (outcome == FlagSet::Outcome::error) return finish(2);

    Result r;
    r.action = "status";
    // Gathered before the path is checked, so the record for a bad path carries the addresses too.
    r.local_device_ips = local_device_ips();
    const std::string& raw = flags.get("path").value;
    // Without a path the record still succeeds and holds just the addresses. A path of blanks is
    // not empty, so it goes on and fails as missing.
    if (!raw.empty()) {
        SafePath sp = make_safe_path(raw);
        if (!sp.error.empty()) {
            r.error = sp.error;
            return emit(r, 1);
        }
        r.path = sp.path;
        // The path's existence is not tested here: lsattr fails for a missing file, and the record
        // says "unknown" with ok true.
        r.immutable = read_immutable_state(sp.path);
    }
    r.ok = true;
    return emit(r, 0);
}

int action_hash(const std::vector<std::string>& args) {
    FlagSet flags("hash");
    flags.add_string("path", "path to hash");
    auto outcome = flags.parse(args);
    if (outcome == FlagSet::Outcome::help) return finish(0);
    if (outcome == FlagSet::Outcome::error) return finish(2);

    Result r;
    r.action = "hash";
    // Unlike in the status action, the path is required here; an empty value comes back as an
    // error.
    SafePath sp = make_safe_path(flags.get("path").value);
    if (!sp.error.empty()) {
        r.error = sp.error;
        return emit(r, 1);
    }
    r.path = sp.path;
    int fd = ::open(sp.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = "open " + sp.path + ": " + errno_text(errno);
        return emit(r, 1);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // OpenSSL accepts a null context here, so one call serves both the failed allocation and
        // the failed initialisation.
        EVP_MD_CTX_free(ctx);
        ::close(fd);
        r.error = "sha256: cannot initialise digest";
        return emit(r, 1);
    }
    // 4u << 20 is 4,194,304 bytes. The file goes through this one buffer piece by piece, so memory
    // use does not grow with its size.
    std::vector<unsigned char> buf(4u << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // A folder can be opened for reading but not read, so it is reported here and not by the
        // open check.
        if (n < 0) {
            r.error = "read " + sp.path + ": " + errno_text(errno);
            EVP_MD_CTX_free(ctx);
            ::close(fd);
            return emit(r, 1);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hexd = "0123456789abcdef";
    // Writes the high half of each byte first, so 0x3f becomes "3f"; the 32 bytes of SHA-256 give
    // 64 characters.
    for (unsigned k = 0; k < len; ++k) {
        r.sha256 += hexd[digest[k] >> 4];
        r.sha256 += hexd[digest[k] & 0xF];
    }
    r.ok = true;
    return emit(r, 0);
}

// Words after a "--" that ends the options name further paths, changed in the same chattr run: guarding a
// folder's containers one run at a time would start two processes per file. The record names
// the first path, or on failure the path that failed.
int action_immutable(const std::vector<std::string>& args) {
    FlagSet flags("immutable");
    flags.add_string("path", "path to protect");
    flags.add_bool("enable", true, "enable immutable bit");
    auto outcome = flags.parse(args);
    if (outcome == FlagSet::Outcome::help) return finish(0);
    if (outcome == FlagSet::Outcome::error) return finish(2);

    Result r;
    r.action = "immutable";
    // The --path value comes first even when empty, so words after "--" cannot stand in for it:
    // without --path the run fails with "path is required".
    std::vector<std::string> raw{flags.get("path").value};
    raw.insert(raw.end(), flags.after_dashes().begin(), flags.after_dashes().end());
    std::vector<std::string> paths;
    // Every path is resolved and checked before chattr starts, so one that fails here ends the run
    // before any attribute is changed.
    for (const auto& given : raw) {
        SafePath sp = make_safe_path(given);
        if (!sp.error.empty()) {
            r.error = sp.error;
            return emit(r, 1);
        }
        struct stat st {};
        if (::stat(sp.path.c_str(), &st) != 0) {
            r.path = sp.path;
            r.error = "stat " + sp.path + ": " + errno_text(errno);
            return emit(r, 1);
        }
        paths.push_back(sp.path);
    }
    r.path = paths.front();
    auto chattr = find_program("chattr");
    if (!chattr) {
        // Counts as success with exit status 0 although nothing was changed; a caller has to read
        // the immutable field to tell the difference.
        r.ok = true;
        r.immutable = "missing_chattr";
        return emit(r, 0);
    }
    // parse() stores only "true" or "false", so --enable=0 and --enable=F both arrive here as
    // "false".
    const bool enable = flags.get("enable").value == "true";
    std::vector<std::string> argv{*chattr, enable ? "+i" : "-i", "--"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    // Standard error is merged in because chattr's own message becomes the error text below.
    RunResult run_result = run(argv, true);
    if (!run_result.started || run_result.exit_code != 0) {
        r.immutable = "failed";
        r.error = trim(run_result.output);
        // Falls back to the reason from run(), such as "exit status 1", when the program failed
        // without printing anything.
        if (r.error.empty()) r.error = run_result.error;
        return emit(r, 1);
    }
    r.ok = true;
    // Derived from the request once chattr has exited with 0; the attribute is not read back.
    r.immutable = enable ? "enabled" : "disabled";
    return emit(r, 0);
}

}  // namespace

// An ignored signal stays ignored across execve, so the programs started by run() inherit this
// setting as well.
int main(int argc, char** argv) {
    // A reader that goes away early must not kill us half-way through a chattr call.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        Result r;
        r.action = "usage";
        r.error = kUsage;
        return emit(r, 2);
    }
    std::string action = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (action == "status") return action_status(args);
    if (action == "hash") return action_hash(args);
    if (action == "immutable") return action_immutable(args);
    Result r;
    // Echoes the unknown word back to the caller; json_string escapes whatever it contains.
    r.action = action;
    r.error = "unknown action";
    return emit(r, 2);
}
