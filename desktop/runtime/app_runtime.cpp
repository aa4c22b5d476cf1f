/*
 * Writes events as JSON lines to one shared log, records crashes in that same log, reads back its
 * last lines and packs it with other files into a ZIP that can be signed. log_event formats a
 * record and hands it to a process-wide writer that is opened on first use. The writer's
 * descriptor is also published in an atomic, so the fatal signal handler can write without taking
 * a lock. The terminate handler and the signal handler share a flag that keeps one crash from
 * being logged twice.
 */
#include "runtime/app_runtime.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <zip.h>

#include "runtime/runtime_io.h"
#include "store/audit.h"
#include "store/errors.h"
#include "store/secure_db.h"

namespace marvolane {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kTailBlock = 64 * 1024;
// The tail reader never takes more than this from the end of the log, however long a line is.
constexpr std::size_t kMaxTailBytes = 16 * 1024 * 1024;
constexpr int kMaxTraceFrames = 64;

// Guards creating and resetting g_writer only; the writing itself is serialised by the mutex
// inside LogWriter.
std::mutex g_writer_mutex;
std::unique_ptr<LogWriter> g_writer;

// The log's descriptor as the signal handler sees it (-1 while there is none).
std::atomic<int> g_crash_fd{-1};
// Set once an unhandled error has been recorded, so the abort that follows is not recorded twice.
std::atomic<bool> g_crash_recorded{false};
std::atomic<bool> g_crash_installed{false};
// Filled by install_crash_reporting and called by on_terminate after recording.
std::terminate_handler g_previous_terminate = nullptr;

void dump_json(const ojson& v, std::string& out);

void dump_string(const std::string& s, std::string& out) {
    // Overlong strings are cut and marked before escaping, so the escaped text can still be longer
    // than the limit.
    ojson tmp = s.size() > kMaxLogFieldBytes ? ojson(utf8_prefix(s, kMaxLogFieldBytes) + kTruncatedMark) : ojson(s);
    // Line feeds and non-ASCII characters come out escaped, which keeps a record on one line. The
    // replace handler stops invalid UTF-8 from throwing.
    out += tmp.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

// Same layout as the default of the common JSON writers: ", " and ": " at every level.
void dump_json(const ojson& v, std::string& out) {
    // Containers are walked by hand because dump() without indentation puts no spaces after
    // separators and would not shorten long strings nested inside.
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            dump_string(it.key(), out);
            out += ": ";
            dump_json(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            dump_json(item, out);
        }
        out += ']';
    } else if (v.is_string()) {
        dump_string(v.get<std::string>(), out);
    } else {
        // Numbers, booleans and null end up here; the library writes NaN and infinities as null.
        out += v.dump(-1, ' ', true, ojson::error_handler_t::replace);
    }
}

// ---- crash reporting -------------------------------------------------------------------------

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free. A name it cannot decode is
    // returned unchanged.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// "  #N module(function+0xoff) [0xaddr]" per frame, innermost first, names demangled.
std::string format_backtrace(int skip) {
    void* frames[kMaxTraceFrames];
    const int n = ::backtrace(frames, kMaxTraceFrames);
    // One allocation holds the array and all its strings, so only the outer pointer is freed. When
    // it is null the raw addresses are printed instead.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
    std::string out;
    for (int i = skip; i < n; ++i) {
        std::string line = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
        const auto open = line.find('(');
        const auto plus = line.find('+', open == std::string::npos ? 0 : open);
        // In "app(_Z3foov+0x1c)" the bracket is at 3 and the plus at 11, so the 7 characters
        // between them become "foo()". "app(+0x1c)" has no name between the two and stays as it
        // is.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            line = line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
        }
        out += fmt::format("  #{} {}\n", i - skip, line);
    }
    return out;
}

void record_unhandled_exception() {
    std::string type = "std::terminate";
    std::string message = "terminate called without an active exception";
    // Null when terminate was called with no exception in flight; the two default texts then stay.
    if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
        type = demangle(ti->name());
        message.clear();
        // Rethrowing is the way to reach what(). A thrown object that is not a std::exception,
        // such as an int, leaves the message empty and is logged by type alone.
        if (std::exception_ptr ep = std::current_exception()) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
        }
    }
    // Skips the frames of format_backtrace, this function and on_terminate. Adding or removing a
    // call level between them means changing the 3.
    std::string traceback = "Traceback (most recent call first):\n" + format_backtrace(3) + type;
    if (!message.empty()) traceback += ": " + message;
    log_event("crash", {{"error_type", type}, {"error", message}, {"traceback", traceback}});
}

[[noreturn]] void on_terminate() {
    // Lets only the first entry record, so a terminate raised while recording does not recurse.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        try {
            record_unhandled_exception();
        } catch (...) {
        }
        // Must be set before the abort below, because the SIGABRT handler checks this flag.
        g_crash_recorded.store(true);
    }
    // The earlier handler is not supposed to return; if it does, abort still ends the process.
    if (g_previous_terminate && g_previous_terminate != &on_terminate) g_previous_terminate();
    std::abort();
}

// -- async-signal-safe pieces: no allocation, no locks, no stdio; only write() and arithmetic.

struct SignalBuffer {
    // Not null-terminated: only the first len bytes count, and whatever does not fit is dropped.
    char data[512];
    std::size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data) data[len++] = *s++;
    }
    void put_char(char c) {
        if (len < sizeof data) data[len++] = c;
    }
    // Digits are produced lowest first, padded with zeros up to min_digits and then emitted in
    // reverse, so put_uint(7, 2) gives "07". The 24 slots are enough for the 20 digits of a 64-bit
    // value.
    void put_uint(unsigned long long v, int min_digits) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < min_digits && n < 24) tmp[n++] = '0';
        while (n) put_char(tmp[--n]);
    }
    void put_hex(std::uintptr_t v) {
        put("0x");
        // Two hex digits per byte, so the largest value fits exactly; zero still gives "0x0"
        // because the loop body runs once.
        char tmp[2 * sizeof v];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v);
        while (n) put_char(tmp[--n]);
    }
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), pure arithmetic.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // Counts from 1 March of year 0, so a leap day falls at the end of the counted year. Day 0
    // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that year,
    // month index 10. That gives 1 January, and the last line moves 1969 on to 1970.
    z += 719468;
    // An era is 400 years or 146097 days. Division truncates towards zero, so negative values are
    // shifted first to round down.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

void put_timestamp(SignalBuffer& b) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const long long secs = ts.tv_sec;
    long long days = secs / 86400;
    long long rem = secs % 86400;
    // Times before 1970 leave a negative remainder: -1 second becomes day -1 at second 86399,
    // which is 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    long long y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    b.put_uint(static_cast<unsigned long long>(y), 4);
    b.put_char('-');
    b.put_uint(m, 2);
    b.put_char('-');
    b.put_uint(d, 2);
    b.put_char('T');
    b.put_uint(static_cast<unsigned long long>(rem / 3600), 2);
    b.put_char(':');
    b.put_uint(static_cast<unsigned long long>(rem % 3600 / 60), 2);
    b.put_char(':');
    b.put_uint(static_cast<unsigned long long>(rem % 60), 2);
    const long micros = ts.tv_nsec / 1000;
    // The fraction is left out when it is zero and otherwise has six digits, so 5000 ns gives
    // ".000005".
    if (micros) {
        b.put_char('.');
        b.put_uint(static_cast<unsigned long long>(micros), 6);
    }
    b.put("+00:00");
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// The handler pastes these texts into JSON without escaping, so they must not contain quotes,
// backslashes or control characters.
const char* signal_text(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGFPE: return "Floating point exception";
        case SIGILL: return "Illegal instruction";
        case SIGABRT: return "Aborted";
        default: return "Fatal signal";
    }
}

// A signal added here also needs a case in signal_name and signal_text, or it is logged under
// their default texts.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The instruction that faulted, read from the saved machine context (0 when unknown here).
std::uintptr_t faulting_pc(void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__linux__) && defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Only async-signal-safe calls from here on: the record is built in a static buffer with
// arithmetic, the clock is read with clock_gettime and the line goes out with write(). Walking
// the stack (backtrace) may take the loader's lock or allocate, so the traceback names the
// faulting instruction and address instead of frames.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const int fd = g_crash_fd.load();
    // The exchange lets one thread through, which also keeps two faulting threads from filling the
    // static buffer together. Without a descriptor the flag is left untouched.
    if (fd >= 0 && !g_crash_recorded.exchange(true)) {
        static SignalBuffer b;  // static: the handler may run on a small alternate stack
        b.len = 0;
        // The JSON is spelled out by hand in the layout of format_log_record, so crash lines read
        // like any other record.
        b.put("{\"ts\": \"");
        put_timestamp(b);
        b.put("\", \"event\": \"crash\", \"error_type\": \"");
        b.put(signal_name(sig));
        b.put("\", \"error\": \"");
        b.put(signal_text(sig));
        b.put("\", \"traceback\": \"Fatal signal ");
        b.put_uint(static_cast<unsigned long long>(sig), 1);
        b.put(" in process ");
        b.put_uint(static_cast<unsigned long long>(::getpid()), 1);
        // The doubled backslash writes the JSON escape for a line feed, not a real one, so the
        // record stays a single line.
        b.put("\\n  at ");
        b.put_hex(faulting_pc(context));
        // Only a fault raised by the kernel (si_code > 0) carries an address.
        if (info && info->si_code > 0 && sig != SIGABRT) {
            b.put("\\n  fault address ");
            b.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        }
        b.put("\\n");
        b.put(signal_name(sig));
        b.put(": ");
        b.put(signal_text(sig));
        b.put("\"}\n");
        std::size_t done = 0;
        // Continues after partial writes and interruptions; any other failure ends the attempt, as
        // there is nowhere left to report it.
        while (done < b.len) {
            const ssize_t w = ::write(fd, b.data + done, b.len - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
    }
    // Default handling: the process ends by the same signal.
    struct sigaction dfl {};
    // The signal is blocked while its own handler runs, so the raise below stays pending and takes
    // its default effect once the handler returns. Without this reset the handler would be entered
    // again.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = saved_errno;
    ::raise(sig);
}

// ---- log tail ----------------------------------------------------------------------------

std::string read_tail_bytes(const std::filesystem::path& path, std::size_t lines_wanted) {
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file check below
    // then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::unique_ptr<const int, void (*)(const int*)> guard(&fd, [](const int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};

    std::size_t pos = static_cast<std::size_t>(st.st_size);
    std::string buf;
    std::size_t newlines = 0;
    bool trailing_checked = false;
    while (pos > 0 && buf.size() < kMaxTailBytes) {
        // Reads backwards in blocks: a file of 150000 bytes is read as 65536, 65536 and finally
        // 18928 bytes from offset 0.
        const std::size_t n = std::min({kTailBlock, pos, kMaxTailBytes - buf.size()});
        pos -= n;
        std::string block(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, block.data() + got, n - got, static_cast<off_t>(pos + got));
            if (r < 0 && errno == EINTR) continue;
            // Zero means the file became shorter since fstat; the block is then cut to what was
            // read.
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        block.resize(got);
        newlines += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
        if (!trailing_checked && !block.empty()) {
            // The line feed that ends the last line does not start another one.
            if (block.back() == '\n') --newlines;
            trailing_checked = true;
        }
        buf.insert(0, block);
        // With the final line feed left out of the count, the Nth one from the end stands just
        // before the Nth last line. For "a\nb\nc\n" and two lines the count is 3 - 1 = 2, which is
        // enough.
        if (newlines >= lines_wanted) break;
    }
    if (pos > 0) {
        // The first piece is the end of an older line that was not wanted (or too long to keep).
        const auto nl = buf.find('\n');
        // If there is no line feed, or only one at the very end, the piece is kept, so an overlong
        // line yields its end rather than nothing.
        if (nl != std::string::npos && nl + 1 < buf.size()) buf.erase(0, nl + 1);
    }
    return buf;
}

}  // namespace

// ---- log writer --------------------------------------------------------------------------------

LogWriter::LogWriter(std::filesystem::path path) : path_(std::move(path)) {
    // With O_APPEND each write lands at the current end of the file, even when the signal handler
    // writes through the same descriptor without the lock. A newly created log is accessible to
    // its owner only.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw OsError(fmt::format("Could not open the log file: {}: '{}'", std::strerror(errno), path_.string()));
    }
}

LogWriter::~LogWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void LogWriter::write_line(std::string_view line) {
    // The line feed is joined on first so that a record normally goes out in one write; the lock
    // keeps threads from mixing their parts when it takes several.
    std::string out(line);
    out += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t w = ::write(fd_, out.data() + done, out.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // a full disk or a closed file must not reach the caller
        done += static_cast<std::size_t>(w);
    }
}

std::filesystem::path get_log_path() {
    const auto dir = get_app_dir() / "logs";
    // Runs on every call, so merely asking for the path creates the directory, and can throw.
    std::filesystem::create_directories(dir);
    return dir / "marvolane.jsonl";
}

LogWriter& setup_structured_logging() {
    // Held while the path is looked up and the file opened, so nothing called here may log an
    // event: that would lock the same mutex again.
    std::lock_guard<std::mutex> lock(g_writer_mutex);
    if (!g_writer) {
        // If opening throws, g_writer stays empty and the next call tries again.
        g_writer = std::make_unique<LogWriter>(get_log_path());
        g_crash_fd.store(g_writer->fd());
    }
    return *g_writer;
}

void reset_structured_logging_for_tests() {
    std::lock_guard<std::mutex> lock(g_writer_mutex);
    // Withdrawn before the writer closes it, so that a later signal does not write to a closed or
    // reused descriptor. References returned earlier by setup_structured_logging are invalid after
    // the reset.
    g_crash_fd.store(-1);
    g_writer.reset();
}

// Time and event come first, then the fields in the order given, for example {"ts": "T", "event":
// "start", "n": 1}. Names are not compared, so a field called "ts" would appear a second time.
std::string format_log_record(std::string_view ts, std::string_view event, const LogFields& fields) {
    std::string out = "{";
    dump_string("ts", out);
    out += ": ";
    dump_string(std::string(ts), out);
    out += ", ";
    dump_string("event", out);
    out += ": ";
    dump_string(std::string(event), out);
    for (const auto& f : fields) {
        out += ", ";
        dump_string(f.name, out);
        out += ": ";
        dump_json(f.value, out);
    }
    out += '}';
    return out;
}

void log_event(std::string_view event, const LogFields& fields) {
    try {
        const std::string line = format_log_record(utc_now(), event, fields);
        setup_structured_logging().write_line(line);
    } catch (...) {
        // Logging never interrupts the caller's work.
    }
}

void log_event(std::string_view event, std::initializer_list<LogField> fields) {
    log_event(event, LogFields(fields));
}

std::string sanitize_log_message(std::string_view message, const std::vector<std::string>& secrets,
                                 std::size_t max_bytes) {
    // Done before the search, because a stray byte in the middle of a secret would keep it from
    // matching.
    std::string text = drop_invalid_utf8(message);
    auto replace_all = [&text](const std::string& needle) {
        if (needle.empty()) return;
        std::size_t pos = 0;
        while ((pos = text.find(needle, pos)) != std::string::npos) {
            text.replace(pos, needle.size(), "[redacted]");
            // The length of "[redacted]". Stepping over the mark keeps a secret such as "red" from
            // matching inside it forever.
            pos += 10;
        }
    };
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        std::vector<std::string> forms{secret};
        // The same secret as a JSON string body and as URL form encoding.
        const std::string json = ojson(secret).dump(-1, ' ', false, ojson::error_handler_t::replace);
        forms.push_back(json.substr(1, json.size() - 2));
        forms.push_back(ojson(secret).dump(-1, ' ', true, ojson::error_handler_t::replace));
        forms.back() = forms.back().substr(1, forms.back().size() - 2);
        std::string form;
        // "a b&c" becomes "a+b%26c".
        for (unsigned char c : secret) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                form += static_cast<char>(c);
            } else if (c == ' ') {
                form += '+';
            } else {
                form += fmt::format("%{:02X}", c);
            }
        }
        forms.push_back(form);
        // Longest first, since one form can sit inside another: for a secret starting with a
        // backslash, replacing the plain form first would leave part of the JSON form behind.
        std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& f : forms) replace_all(f);
    }
    // Cut only after redacting, because a secret split by the cut would no longer match. The dots
    // are added on top of max_bytes.
    if (text.size() > max_bytes) text = utf8_prefix(text, max_bytes) + "...";
    return text;
}

void install_crash_reporting() {
    // Repeated calls do nothing; a second pass would store on_terminate as its own predecessor.
    if (g_crash_installed.exchange(true)) return;
    try {
        // Opens the log early so the signal handler has a descriptor. If that fails, it gets one
        // as soon as a later event opens the log.
        setup_structured_logging();
    } catch (...) {
        // Without a log file the hooks still hand errors on to the default handling.
    }
    g_previous_terminate = std::set_terminate(&on_terminate);

    // An alternate stack lets the handler run after a stack overflow.
    static char alt_stack[64 * 1024];
    stack_t ss {};
    // The alternate stack applies only to the thread that makes this call, and it is static
    // because it must outlive the function.
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = &on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_SIGINFO supplies the fault address and machine context; SA_ONSTACK selects the stack
    // registered above.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

std::vector<std::string> tail_logs(int limit) {
    // Zero and negative limits count as 1.
    const std::size_t wanted = static_cast<std::size_t>(std::max(1, limit));
    std::filesystem::path path;
    try {
        path = get_log_path();
    } catch (...) {
        return {};
    }
    // Cleaned after reading, as the size cap can start the text in the middle of a character.
    const std::string text = drop_invalid_utf8(read_tail_bytes(path, wanted));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without a line feed is still returned.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    // Whole blocks are read, so there are usually too many lines: with 400 read and 50 wanted, the
    // first 350 go.
    if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(wanted));
    return lines;
}

// ---- diagnostics bundle ----------------------------------------------------------------------

std::filesystem::path export_diagnostics_bundle(const std::filesystem::path& output,
                                                const std::vector<std::filesystem::path>& extra_files) {
    if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path());
    std::vector<std::filesystem::path> files;
    try {
        // The log goes first, so an extra file with the same name cannot take its place.
        files.push_back(setup_structured_logging().path());
    } catch (...) {
        files.push_back(get_log_path());
    }
    files.insert(files.end(), extra_files.begin(), extra_files.end());

    int err = 0;
    zip_t* za = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        // Copied because the text belongs to the error object released on the next line.
        const std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw OsError(fmt::format("{}: '{}'", msg, output.string()));
    }
    // The message is already a std::string here, so text obtained from the archive survives the
    // discard.
    auto fail = [&](const std::string& msg) {
        zip_discard(za);
        throw OsError(fmt::format("{}: '{}'", msg, output.string()));
    };
    std::vector<std::string> names;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // Entries carry the bare file name, so of two files with the same name in different
        // folders the first one added wins. A file that could not be opened does not reserve its
        // name.
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // Files that cannot be opened or are not regular are left out rather than failing the
        // whole bundle.
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        // On success the stream owns the descriptor, and from then on only the stream is closed.
        FILE* fp = ::fdopen(fd, "rb");
        if (!fp) {
            ::close(fd);
            continue;
        }
        // The length is fixed now: the log may grow while the archive is written.
        zip_source_t* src = zip_source_filep(za, fp, 0, static_cast<zip_int64_t>(st.st_size));
        // Once created, the source owns the stream; before that it has to be closed here.
        if (!src) {
            std::fclose(fp);
            fail(zip_strerror(za));
        }
        const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // The archive takes over the source only when adding succeeds; otherwise it must be freed
        // here, which also closes the file.
        if (idx < 0) {
            zip_source_free(src);
            fail(zip_strerror(za));
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
        names.push_back(name);
    }
    if (names.empty()) {
        // libzip writes no file for an archive without entries; a bundle always exists, so
        // write the empty archive (its end-of-directory record) directly.
        zip_discard(za);
        write_file_atomic(output, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return output;
    }
    // libzip reads the sources and writes the output here, so the files stay open until now. A
    // failed close leaves the archive open, and fail then discards it.
    if (zip_close(za) != 0) fail(zip_strerror(za));
    return output;
}

std::pair<std::filesystem::path, std::filesystem::path> export_signed_diagnostics_bundle(
    const std::filesystem::path& output, const std::vector<std::filesystem::path>& extra_files) {
    const auto bundle = export_diagnostics_bundle(output, extra_files);
    std::string key = get_or_create_audit_signing_key();
    std::string signature;
    try {
        // Computed over the finished bundle, so changing the file afterwards makes the signature
        // stop matching.
        signature = hmac_sha256_file_hex(bundle, key);
    } catch (...) {
        // The key is wiped on the failure path as well, before the error travels on.
        secure_wipe(key);
        throw;
    }
    secure_wipe(key);
    auto sig_path = bundle;
    // Appends rather than replacing the extension: "diag.zip" gives "diag.zip.sig".
    sig_path += ".sig";
    // Written last, so if this throws, the bundle remains without a signature file from this call.
    write_file_atomic(sig_path, signature);
    return {bundle, sig_path};
}

}  // namespace marvolane
