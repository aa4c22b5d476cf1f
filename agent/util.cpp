// Text cleaning, time, random and hashing helpers, atomic file writes and interruptible waits.
#include "agent.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace marvolane::agent {

// Once true, each interruptibleSleepMillis call returns false, at once or after its current slice
// of at most 50 ms. Nothing in these helpers resets it.
std::atomic<bool> g_stopRequested{false};

namespace {

// A fixed ASCII set, independent of the locale, so trim cuts the same way on each machine and does
// not touch the bytes of multi-byte characters.
bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8SeqLen(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point; each following byte adds
    // six more. C3 A9 starts with 3, and 3 shifted by six plus 0x29 makes 0xE9. A stray
    // continuation byte matches no branch and gives 0.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects code points written in more bytes than they need: C0 80 decodes to 0, which belongs
    // in one byte. The next line rejects surrogates and values beyond the Unicode range.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isSpace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Changes ASCII letters only, so the length and byte positions stay the same as in the input.
std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The limit is in bytes, not characters. A three-byte "aé" cut at 2 would split the last
// character, so the end moves back to 1 and "a" remains. The early return guarantees that
// text[max] exists.
std::string cutUtf8(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    // Step back over continuation bytes so the cut lands on a character boundary.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Makes text fit for one log line or report field: trimmed, without line breaks, valid UTF-8 and
// at most max bytes. A max of 0 or less sets no limit.
std::string redact(const std::string& text, int max) {
    std::string t = trim(text);
    if (t.empty()) return t;
    const std::string low = lower(t);
    static const char* const markers[] = {"password", "token", "otp", "secret", "recovery",
                                          "plaintext"};
    for (const char* m : markers) {
        const size_t len = std::strlen(m);
        // One marker directly followed by = or : replaces the whole text, not just the value. The
        // search goes on past harmless hits, so "token list token=x" is caught at its second
        // "token".
        for (size_t pos = low.find(m); pos != std::string::npos; pos = low.find(m, pos + 1)) {
            const size_t after = pos + len;
            if (after < low.size() && (low[after] == '=' || low[after] == ':')) return "[redacted]";
        }
    }
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '\n' || c == '\r' || c == '\t') { out.push_back(' '); ++i; continue; }
        // Other control bytes are dropped without a space in their place.
        if (c < 32) { ++i; continue; }
        const size_t n = utf8SeqLen(t, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // an invalid byte becomes U+FFFD, so the result is valid UTF-8
            ++i;
            continue;
        }
        out.append(t, i, n);
        i += n;
    }
    // Cut last, because a replaced byte grows from one to three; cutting earlier could let the
    // result exceed the limit.
    if (max > 0) out = cutUtf8(out, static_cast<size_t>(max));
    return out;
}

std::string rfc3339Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // Trailing zeros are dropped, so 120000000 ns becomes ".12", and a whole second has no
    // fraction at all. The length therefore varies, and the texts do not sort by time: "00.5Z"
    // sorts before "00Z".
    if (ts.tv_nsec != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09ld", static_cast<long>(ts.tv_nsec));
        std::string f = frac;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "Z";
}

namespace {
const char* kHex = "0123456789abcdef";
std::string toHex(const unsigned char* p, size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 15]);
    }
    return out;
}
}  // namespace

std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw AgentError("sha256 failed");
    return toHex(md, len);
}

// n counts bytes, so the text has 2n characters: randomHex(4) gives 8. The fallback is cut from a
// single SHA-256 and cannot exceed 64.
std::string randomHex(size_t n) {
    std::vector<unsigned char> buf(n);
    if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) == 1) return toHex(buf.data(), n);
    // No random source: derive from the host and the time so the text is at least unique-ish.
    return cutUtf8(sha256Hex(hostName() + rfc3339Now()), 2 * n);
}

// Hashes in chunks of 64 KiB, so the file size does not affect memory use. Failures to open or
// read throw AgentError, and a FIFO or device is refused before the first read.
std::string fileSHA256(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw AgentError("open " + path + ": " + std::strerror(errno));
    // Closes the descriptor on each way out, including the throws below.
    struct FdGuard { int fd; ~FdGuard() { ::close(fd); } } guard{fd};
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw AgentError("read " + path + ": not a regular file");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw AgentError("sha256 failed");
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw AgentError("read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return toHex(md, len);
}

std::string scrubSecret(const std::string& text, const std::string& secret) {
    const std::string s = trim(secret);
    // A short secret such as "abc" would also blank out unrelated words, and an empty one would
    // match at each position.
    if (s.size() < 4) return text;  // too short to tell from ordinary text
    std::string out = text;
    // Inside JSON a secret with quotes or backslashes looks different, so its escaped form is
    // searched as well. The substr removes the quotes that dump puts around the string.
    std::string escaped = json(s).dump();
    escaped = escaped.substr(1, escaped.size() - 2);
    for (const std::string& needle : {s, escaped}) {
        // The search resumes 10 characters on, the length of "[redacted]". Without that, a secret
        // contained in the marker itself, such as "redact", would be found again without end.
        for (size_t pos = out.find(needle); pos != std::string::npos;
             pos = out.find(needle, pos + 10))
            out.replace(pos, needle.size(), "[redacted]");
    }
    return out;
}

// Readers see either the old file or the complete new one. The content goes to a temporary file in
// the same directory, since rename cannot cross file systems, and replaces the target in a single
// step.
void writeFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + randomHex(4);
    // O_EXCL refuses a name that already exists, so the write cannot land in another file or
    // behind a planted link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw AgentError("open " + tmp + ": " + std::strerror(errno));
    size_t off = 0;
    bool ok = true;
    int err = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            err = errno;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // The umask may have removed bits at open, so the requested mode is set explicitly, before the
    // file appears under its final name.
    if (ok && ::fchmod(fd, mode) != 0) { ok = false; err = errno; }
    // Must come before the rename; otherwise a crash could leave the new name pointing at content
    // that had not reached the disk.
    if (ok && ::fsync(fd) != 0) { ok = false; err = errno; }
    if (::close(fd) != 0 && ok) { ok = false; err = errno; }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) { ok = false; err = errno; }
    // The target is untouched at this point and only the temporary file is removed. err was saved
    // at the first failure because close and unlink can overwrite errno.
    if (!ok) {
        ::unlink(tmp.c_str());
        throw AgentError("write " + path + ": " + std::strerror(err));
    }
    // Syncing the directory makes the rename itself durable. Errors are ignored because the new
    // file is already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Accepts a number above 0 and up to 1 with nothing after it; anything else, NaN included, means
// 1. Waits can thus be shortened but not stretched.
double timeScale() {
    const char* v = std::getenv("MARVOLANE_AGENT_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(d > 0.0) || d > 1.0) return 1.0;
    return d;
}

// At scale 0.5, 5000 becomes 2500. A result below 1 is raised to 1, so a scaled wait does not turn
// into a loop without pause; at scale 1 the value passes unchanged, zero included.
int64_t scaledMillis(int64_t millis) {
    const double s = timeScale();
    if (s >= 1.0) return millis;
    const int64_t r = static_cast<int64_t>(static_cast<double>(millis) * s);
    return r < 1 ? 1 : r;
}

// Returns true when the full time has passed and false when a stop was requested. The stop flag is
// tested first, so a pending stop gives false even for a wait of 0.
bool interruptibleSleepMillis(int64_t millis) {
    using clock = std::chrono::steady_clock;
    // The steady clock keeps the deadline correct when the system time is changed during the wait.
    const auto deadline = clock::now() + std::chrono::milliseconds(millis);
    while (!g_stopRequested.load()) {
        const auto now = clock::now();
        if (now >= deadline) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Sleeps at most 50 ms at a time, which bounds how long a stop request goes unnoticed.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
    return false;
}

}  // namespace marvolane::agent
