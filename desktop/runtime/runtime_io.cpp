/*
 * Reads, writes and authenticates files for the runtime services and cleans text at the byte
 * level. The file functions hold their descriptor in a small owner, so each exit, thrown or not,
 * closes it, and they retry calls interrupted by a signal. System failures become OsError with the
 * path, while size limits and crypto failures become Error. The UTF-8 filter relies on two helpers
 * that judge one sequence at a time.
 */
#include "runtime/runtime_io.h"
#include "base/openssl.h"
#include "base/text.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "store/errors.h"

namespace marvolane {
namespace {

constexpr std::size_t kPiece = 1024 * 1024;

// Sole owner of a descriptor: a copy would close the same number twice, possibly after it had been
// reused for another file. A negative value means nothing is owned.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

[[noreturn]] void throw_os(const std::string& what, const std::filesystem::path& path, int err) {
    throw OsError(fmt::format("{}: {}: '{}'", what, std::strerror(err), path.string()));
}

// Returns 0 for bytes that cannot start a sequence: continuation bytes 0x80 to 0xBF, 0xC0 and
// 0xC1, which could only begin overlong forms, and 0xF5 upwards, which would pass U+10FFFF.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Length of the well-formed sequence at text[i], or 0.
std::size_t valid_sequence_at(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8_sequence_length(b0);
    if (len == 0 || i + len > text.size()) return 0;
    if (len == 1) return 1;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    // Second-byte ranges exclude overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

}  // namespace

std::string read_file_bounded(const std::filesystem::path& path, std::int64_t max_bytes,
                              const std::string& too_large_message) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file check below then refuses it.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) throw_os("Could not read file", path, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw_os("Could not read file", path, errno);
    if (!S_ISREG(st.st_mode)) throw OsError(fmt::format("Not a regular file: '{}'", path.string()));
    if (st.st_size > max_bytes) throw Error(too_large_message);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os("Could not read file", path, errno);
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (static_cast<std::int64_t>(out.size()) > max_bytes) throw Error(too_large_message);
    }
    return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary file sits in the target's own directory because a rename is atomic only within
    // one filesystem. For "a/report.json" the template is "a/.report.json.XXXXXX".
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd f(::mkstemp(name.data()));
    if (f.fd < 0) throw_os("Could not write file", path, errno);
    const std::string tmp(name.data());
    // The error number arrives as an argument because unlink may overwrite errno before the
    // message is built.
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        throw_os("Could not write file", path, err);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take fewer bytes than asked, so the loop continues from what was accepted.
        ssize_t w = ::write(f.fd, content.data() + done, content.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(w);
    }
    // Reports and signatures keep mkstemp's owner-only mode: they hold audit details and paths.
    if (::fsync(f.fd) != 0) fail(errno);
    // Renaming comes after the flush; the other way round, a crash could leave the final name on
    // content that never reached the disk.
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
}

// The key is used as raw bytes with its explicit length, so embedded zero bytes count. The digest
// is chosen through the parameter list, since HMAC itself names no hash.
std::string hmac_sha256_file_hex(const std::filesystem::path& path, std::string_view key) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) throw_os("Could not read file", path, errno);

    SslPtr<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) throw Error("HMAC-SHA256 is not available");
    SslPtr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
        throw Error("HMAC-SHA256 could not be started");
    }
    std::vector<unsigned char> buf(kPiece);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os("Could not read file", path, errno);
        }
        if (n == 0) break;
        if (EVP_MAC_update(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
            throw Error("HMAC-SHA256 failed");
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t out_len = 0;
    if (EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) != 1) throw Error("HMAC-SHA256 failed");
    return to_hex(out, out_len);
}

std::string drop_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = valid_sequence_at(text, i);
        if (len == 0) {
            // Only one byte is skipped, so valid text right after a broken sequence survives: 41
            // E2 82 42 loses E2 and then 82, and yields "AB".
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The text is longer than the limit here, so text[cut] exists. With bytes 61 C3 A9 and a limit
    // of 2, text[2] is a continuation byte, cut drops to 1, and "a" is returned.
    std::size_t cut = max_bytes;
    // Step back over continuation bytes so the cut falls on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::string trim_copy(std::string_view text) { return text::trim(text); }

std::string lower_copy(std::string_view text) { return text::ascii_lower(text); }

}  // namespace marvolane
