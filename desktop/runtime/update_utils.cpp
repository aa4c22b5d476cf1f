/*
 * Finds, checks and downloads desktop releases. A check resolves the manifest source, loads the
 * manifest, verifies a detached Ed25519 signature over its exact bytes, and distils the JSON into
 * a candidate plus display text; the candidate can then be passed to the download step. That step
 * writes to a partial file, compares its SHA-256 with the manifest's value and only then gives it
 * the final name. Manifest values are read leniently, with fallbacks and clamped numbers, whereas
 * transport, signature and hash failures stop the work. The only mutable state shared between
 * calls in memory is the test override of the key path, guarded by a mutex.
 */
#include "runtime/update_utils.h"
#include "base/openssl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "runtime/https_fetch.h"
#include "runtime/runtime_io.h"
#include "base/bytes.h"
#include "store/config.h"
#include "store/secure_db.h"

// Addresses of the release site: settings of the build (desktop/CMakeLists.txt); these
// defaults serve builds made without it.
#ifndef MARVOLANE_RELEASE_MANIFEST_URL
#define MARVOLANE_RELEASE_MANIFEST_URL "https://updates.marvolane.app/release/version.json"
#endif
#ifndef MARVOLANE_LINUX_INSTALL_SCRIPT_URL
#define MARVOLANE_LINUX_INSTALL_SCRIPT_URL "https://updates.marvolane.app/release/install-linux.sh"
#endif

namespace marvolane {
namespace {

constexpr std::size_t kPiece = 1024 * 1024;
constexpr const char* kUpdateUrlFile = "update_url.txt";
constexpr const char* kDefaultPackageName = "marvolane-update.bin";

// Guards g_test_key_path, which is both read and replaced under this lock.
std::mutex g_key_mutex;
std::optional<std::filesystem::path> g_test_key_path;

// Works on a copy of the view, so the caller's bytes keep their mark. That matters for the
// manifest, whose signature covers the bytes as they were loaded.
std::string strip_bom(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
}

// The prefix must be given in lower case, because only the text is folded before the comparison.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower_copy(text.substr(0, prefix.size())) == prefix;
}

// The URL split into scheme, authority and what follows it (path, query, fragment).
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string path;  // without query and fragment
    // Offset into the original URL where the authority ends, equal to the URL's length when
    // nothing follows; npos means there was no "://".
    std::size_t path_start = std::string::npos;
};

// Does not throw: without "://" the result stays empty, and callers decide what is missing. An
// authority of "user@[::1]:8443" gives the host "::1", with user info, brackets and port removed.
// The scheme is lower-cased, the host is left as written.
UrlParts split_url(std::string_view url) {
    UrlParts parts;
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return parts;
    parts.scheme = lower_copy(url.substr(0, colon));
    const std::size_t auth_start = colon + 3;
    std::size_t auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(auth_start, auth_end - auth_start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address contains colons itself, so it must be handled before the port is
    // cut at the last colon.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
        host = host.substr(0, c);
    }
    parts.host = std::string(host);
    parts.path_start = auth_end;
    std::string_view rest = url.substr(auth_end);
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    parts.path = std::string(rest);
    return parts;
}

// A file name taken from outside input is used only when it cannot leave the updates folder.
std::string safe_file_name(std::string_view name) {
    std::string n = trim_copy(name);
    if (n.empty() || n == "." || n == "..") return {};
    // The length 4 is explicit because the set contains a zero byte; built from a plain C string,
    // the view would end there and the colon would be lost.
    if (n.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos) return {};
    return n;
}

// Nothing is returned for an absent key or null, while an empty string is returned as such. Other
// types become their JSON text, so true reads as "true" and 3 as "3". The replace handler keeps
// invalid UTF-8 from making dump throw.
std::optional<std::string> text_value(const nlohmann::json& manifest, const char* key) {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return trim_copy(it->get<std::string>());
    return trim_copy(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The order of the keys is their priority; a key that is absent, null or blank passes the turn to
// the next one.
std::string first_non_empty(const nlohmann::json& manifest, std::initializer_list<std::string> keys) {
    for (const auto& k : keys) {
        if (auto v = text_value(manifest, k.c_str()); v && !v->empty()) return *v;
    }
    return {};
}

// One sign is allowed but at least one digit is needed: "-5" passes, "+" and "1.0" do not.
bool whole_number_text(std::string_view t) {
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a whole number, saturating far outside any useful range.
std::int64_t saturating_parse(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    std::int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') continue;
        // Tested before multiplying, so v * 10 + 9 still fits. Longer numbers settle at half the
        // maximum, which can also be negated without overflow.
        if (v > (INT64_MAX - 9) / 10) {
            v = INT64_MAX / 2;
            break;
        }
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

// Turns an integer, a float or numeric text into a limit from 16 to 4096. Absent, unreadable and
// zero values give 512, so 0 does not mean unlimited; 8 and -5 become 16, and 9000 becomes 4096.
int manifest_max_download_mb(const nlohmann::json& manifest) {
    std::int64_t mb = 0;
    auto it = manifest.find("max_download_mb");
    if (it != manifest.end()) {
        if (it->is_number_integer()) {
            // An unsigned value above INT64_MAX would turn negative in the cast and end up at the
            // lower bound, so it is capped first.
            mb = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX / 2))
                                          : it->get<std::int64_t>();
        } else if (it->is_number_float()) {
            const double d = it->get<double>();
            // Converting a non-finite or out-of-range double to an integer is undefined, hence the
            // test and the clamp before the cast. A fraction such as 0.9 truncates to 0 and so
            // takes the default.
            if (std::isfinite(d)) mb = static_cast<std::int64_t>(std::clamp(std::trunc(d), -1e12, 1e12));
        } else if (it->is_string()) {
            const std::string t = trim_copy(it->get<std::string>());
            if (whole_number_text(t)) mb = saturating_parse(t);
        }
    }
    if (mb == 0) mb = 512;
    return static_cast<int>(std::clamp<std::int64_t>(mb, 16, 4096));
}

// Accepts \n, \r and \r\n as line ends. The loop runs one step past the text to emit the last
// piece, so empty text yields one empty line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            out.emplace_back(text.substr(start, i - start));
            // Steps over the \n of a \r\n pair, which would otherwise add an empty line. In
            // "a\r\nb" the \r is at 1, i moves to 2 and the next piece starts at 3.
            if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    return out;
}

// Text is split into one note per line, but an array item stays one note even if it contains line
// breaks. Any other type becomes a single note with its JSON text. Blank notes are dropped after
// trimming.
std::vector<std::string> manifest_notes(const nlohmann::json& manifest) {
    std::vector<std::string> notes;
    auto it = manifest.find("release_notes");
    if (it == manifest.end() || it->is_null()) return notes;
    std::vector<std::string> raw;
    if (it->is_string()) {
        raw = split_lines(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto& item : *it) {
            if (item.is_null()) continue;
            raw.push_back(item.is_string() ? item.get<std::string>()
                                           : item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    } else {
        raw.push_back(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    for (auto& n : raw) {
        std::string t = trim_copy(n);
        if (!t.empty()) notes.push_back(std::move(t));
    }
    return notes;
}

// Asks the kernel for the running program's own path, so the result does not depend on how it was
// started. If the link cannot be read, the current directory stands in.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

}  // namespace

std::string platform_key() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    struct utsname u {};
    std::string name = ::uname(&u) == 0 ? lower_copy(u.sysname) : std::string("unknown");
    // Keeps a system name with spaces usable as a single word.
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
#endif
}

// Plain http counts as remote too, so it reaches the HTTPS check and is refused there instead of
// being opened as a local path.
bool is_remote_source(std::string_view source) {
    return starts_with_ci(source, "http://") || starts_with_ci(source, "https://");
}

void require_https_source(const std::string& url) {
    const UrlParts parts = split_url(url);
    if (parts.scheme != "https") throw Error("Remote update sources must use HTTPS");
    // The scheme alone is not enough: an authority that is empty or holds just a port leaves the
    // host empty.
    if (parts.host.empty()) throw Error("Remote update source is missing a host");
}

// The raw bytes are returned next to the parsed object because the signature must be checked
// against them; JSON written out again could differ in spacing or key order. Parsing errors are
// replaced by one plain message.
LoadedManifest load_manifest(const std::string& source) {
    LoadedManifest out;
    const std::string too_large = "Update manifest exceeds the allowed size";
    if (is_remote_source(source)) {
        require_https_source(source);
        out.bytes = https_get(source, kManifestTimeoutMs, kMaxManifestBytes, too_large);
    } else {
        out.bytes = read_file_bounded(source, kMaxManifestBytes, too_large);
    }
    try {
        out.manifest = nlohmann::json::parse(strip_bom(out.bytes));
    } catch (const nlohmann::json::exception&) {
        throw Error("Update manifest is not valid JSON");
    }
    if (!out.manifest.is_object()) throw Error("Update manifest must be a JSON object");
    return out;
}

// The signature lies beside the manifest under the same name: release/version.json leads to
// release/version.sig. A local name without an extension simply gains ".sig".
std::string signature_source_for(const std::string& source) {
    if (is_remote_source(source)) {
        const UrlParts parts = split_url(source);
        const auto dot = source.rfind('.');
        // A dot inside the host name is not an extension: then ".sig" is added.
        if (dot == std::string::npos || parts.path_start == std::string::npos || dot < parts.path_start) {
            return source + ".sig";
        }
        return source.substr(0, dot + 1) + "sig";
    }
    std::filesystem::path p(source);
    p.replace_extension(".sig");
    return p.string();
}

// The signature comes by the same route as its manifest, over HTTPS or from disk, but with its own
// size limit.
std::string load_signature_for_manifest(const std::string& source) {
    const std::string sig_source = signature_source_for(source);
    const std::string too_large = "Update signature exceeds the allowed size";
    if (is_remote_source(sig_source)) {
        require_https_source(sig_source);
        return https_get(sig_source, kManifestTimeoutMs, kMaxSignatureBytes, too_large);
    }
    return read_file_bounded(sig_source, kMaxSignatureBytes, too_large);
}

// The lock covers just the look at the override, and the path is returned as a copy, so a later
// change cannot affect a caller already using it.
std::filesystem::path update_public_key_path() {
    {
        std::lock_guard<std::mutex> lock(g_key_mutex);
        if (g_test_key_path) return *g_test_key_path;
    }
    return shipped_update_key_for(executable_dir());
}

// The key beside the program wins over the installed one. For a program in /opt/app/bin the second
// place is /opt/app/share/marvolane/release. If neither exists the first path is returned, and the
// caller must cope with a missing file.
std::filesystem::path shipped_update_key_for(const std::filesystem::path& program_dir) {
    const std::filesystem::path beside = program_dir / "release" / "update-public-key.pem";
    // An installed program lies in <prefix>/bin and its data in <prefix>/share/marvolane.
    const std::filesystem::path installed =
        program_dir.parent_path() / "share" / "marvolane" / "release" / "update-public-key.pem";
    std::error_code ec;
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) return installed;
    return beside;
}

// Passing nullopt brings back the lookup of the shipped key.
void set_update_public_key_path_for_tests(std::optional<std::filesystem::path> path) {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    g_test_key_path = std::move(path);
}

// Returns false when there is no usable key: the file is missing, is not a PEM public key, or is
// not Ed25519. A signature that cannot be loaded or does not match throws instead, as does an
// oversized key file. Callers must therefore handle both forms of "not verified".
bool verify_manifest_signature(const std::string& source, std::string_view manifest_bytes) {
    const auto key_path = update_public_key_path();
    std::error_code ec;
    // The key is examined before the signature is loaded, so without one no request is made for
    // the signature.
    if (!std::filesystem::is_regular_file(key_path, ec)) return false;
    const std::string pem = read_file_bounded(key_path, 64 * 1024, "Update public key file is too large");
    SslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return false;
    SslPtr<EVP_PKEY> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;

    const std::string signature = load_signature_for_manifest(source);
    // An Ed25519 signature is exactly 64 raw bytes; Base64 text or a trailing newline would fail
    // this test.
    if (signature.size() != 64) throw Error("Update manifest signature is invalid");
    SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. It also works in one shot, which is
    // why the whole manifest is passed in a single call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw Error("Update manifest signature could not be checked");
    }
    const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(manifest_bytes.data()),
                                    manifest_bytes.size());
    if (rc != 1) throw Error("Update manifest signature is invalid");
    return true;
}

// Splits at dots and yields at least one number, so empty text becomes {0}. A piece that is not a
// whole number is reduced to its digits, or to 0 if it has none: "v2.10" gives {2, 10}.
std::vector<std::int64_t> parse_version(std::string_view text) {
    std::vector<std::int64_t> out;
    if (text.empty()) return {0};
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const std::string trimmed = trim_copy(piece);
        if (whole_number_text(trimmed)) {
            out.push_back(saturating_parse(trimmed));
        } else {
            std::string digits;
            for (char c : piece) {
                if (c >= '0' && c <= '9') digits.push_back(c);
            }
            out.push_back(digits.empty() ? 0 : saturating_parse(digits));
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Comparing numbers puts 1.10 after 1.9, which a comparison of the text would reverse.
int compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_version(a);
    const auto vb = parse_version(b);
    if (va < vb) return -1;  // element by element; a proper prefix is the older one
    if (vb < va) return 1;
    return 0;
}

// Fills a candidate from the manifest without touching the network or disk. Missing fields take
// fallbacks and do not raise errors; only a manifest that is not an object is refused. The
// verification result is recorded, not acted on, so the caller has to enforce it.
UpdateCandidate build_update_candidate(const nlohmann::json& manifest, const std::string& current_version,
                                       bool manifest_verified, const std::string& platform) {
    if (!manifest.is_object()) throw Error("Update manifest must be a JSON object");
    UpdateCandidate c;
    c.current_version = current_version;
    c.platform = platform;
    c.latest_version = first_non_empty(manifest, {"desktop_version"});
    // With no version in the manifest, latest equals current and no update is offered.
    if (c.latest_version.empty()) c.latest_version = current_version;
    c.minimum_supported_version = first_non_empty(manifest, {"minimum_supported_desktop_version"});
    if (c.minimum_supported_version.empty()) c.minimum_supported_version = "0.0.0";
    // release_channel is read only when channel is absent altogether.
    c.channel = manifest.contains("channel") ? first_non_empty(manifest, {"channel"})
                                             : first_non_empty(manifest, {"release_channel"});
    if (c.channel.empty()) c.channel = "stable";
    // The platform's own entry goes first: for "linux" that is download_url_linux, then
    // download_url_desktop. The hashes below follow the same idea.
    c.download_url = first_non_empty(manifest, {"download_url_" + platform, "download_url_desktop"});
    c.expected_sha256 =
        first_non_empty(manifest, {"desktop_sha256_" + platform, "sha256_" + platform, "desktop_sha256"});
    c.max_download_mb = manifest_max_download_mb(manifest);
    c.release_notes = manifest_notes(manifest);
    c.manifest_verified = manifest_verified;
    if (auto v = text_value(manifest, "signed_manifest_required")) {
        const std::string t = lower_copy(*v);
        // Anything but these three words counts as yes, so an unclear value leans towards
        // requiring a signature. JSON false and 0 arrive here as "false" and "0". An absent or
        // null key leaves the field's initial value.
        c.signed_manifest_required = !(t == "0" || t == "no" || t == "false");
    }
    c.update_available = compare_versions(c.latest_version, c.current_version) > 0;
    // Independent of the line above: with current 1.0, no latest version and a minimum of 1.2, an
    // update is required although none is available.
    c.update_required = compare_versions(c.current_version, c.minimum_supported_version) < 0;
    return c;
}

// Hashes in pieces of kPiece bytes, so memory use does not grow with the package.
std::string sha256_path(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(fmt::format("Could not read file: {}: '{}'", std::strerror(errno), path.string()));
    // Holds the address of fd, not heap memory; its deleter closes the descriptor on return and on
    // every throw below.
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
    SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
    std::vector<unsigned char> buf(kPiece);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(fmt::format("Could not read file: {}: '{}'", std::strerror(errno), path.string()));
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) throw Error("SHA-256 failed");
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw Error("SHA-256 failed");
    return to_hex(md, len);
}

// A missing expected hash counts as a mismatch, never as a pass. The expected value is trimmed and
// lower-cased first, so its letter case does not matter.
bool verify_download_hash(const std::filesystem::path& path, const std::string& expected_sha256) {
    const std::string expected = lower_copy(trim_copy(expected_sha256));
    if (expected.empty()) return false;
    return sha256_path(path) == expected;
}

// The final name appears only after the size limit, the flush and the hash have all passed. A
// failure after the partial file is created tries to remove it and lets the original exception
// through.
std::filesystem::path download_release(const OperationContext& ctx, const std::string& url,
                                       const std::string& target_name, const std::string& expected_sha256,
                                       std::int64_t max_bytes) {
    require_https_source(url);
    // Checked before anything is created or fetched, since without a hash the result could not be
    // accepted anyway.
    if (trim_copy(expected_sha256).empty()) throw Error("Release SHA-256 is required before downloading updates");

    const auto dir = get_app_dir() / "updates";
    std::filesystem::create_directories(dir);
    std::string name = safe_file_name(target_name);
    // The name comes from the caller, else from the last segment of the URL path, else from the
    // default. A path of /release/pkg.tar.gz gives pkg.tar.gz, while one ending in a slash gives
    // nothing and reaches the default.
    if (name.empty()) {
        const std::string path = split_url(url).path;
        const auto slash = path.rfind('/');
        name = safe_file_name(slash == std::string::npos ? path : std::string_view(path).substr(slash + 1));
    }
    if (name.empty()) name = kDefaultPackageName;
    const auto final_path = dir / name;
    const auto part_path = dir / (name + ".part");

    std::error_code ec;
    // A partial file left by an interrupted run must go first, because O_EXCL below refuses an
    // existing name. Failure here is ignored, as the open will report it.
    std::filesystem::remove(part_path, ec);
    // O_EXCL guarantees a new, empty file, which is what https_download expects, and it does not
    // follow a symbolic link placed at that name. Mode 0600 limits access to the owner.
    int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw OsError(fmt::format("Could not create the download file: {}: '{}'", std::strerror(errno),
                                  part_path.string()));
    }
    try {
        https_download(ctx, url, fd, kDownloadTimeoutMs, std::max<std::int64_t>(max_bytes, 0),
                       "Downloaded update exceeds the allowed manifest size");
        // Flushing brings out write errors the system had held back, before the file is hashed and
        // renamed.
        if (::fsync(fd) != 0) {
            throw OsError(fmt::format("Could not write the download: {}", std::strerror(errno)));
        }
        ::close(fd);
        // Marks the descriptor as closed; the handler below would otherwise close the number
        // again, and another thread may have been given it meanwhile.
        fd = -1;
        // The hash is computed from the file on disk, so it covers what was stored as well as what
        // was received.
        if (!verify_download_hash(part_path, expected_sha256)) {
            throw Error("Downloaded update hash verification failed");
        }
        // Both names are in one directory, so this is a plain rename that replaces an earlier
        // package of the same name.
        std::filesystem::rename(part_path, final_path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        // The error-code form does not throw, so a failed clean-up cannot take the place of the
        // exception being passed on.
        std::filesystem::remove(part_path, ec);
        throw;
    }
    return final_path;
}

std::string update_target_name() {
#ifdef _WIN32
    return "Marvolane-setup.exe";
#else
    return "marvolane-linux.tar.gz";
#endif
}

// Uses a fixed target name, so each update replaces the package downloaded before it instead of
// piling up beside it.
std::filesystem::path download_update(const OperationContext& ctx, const UpdateCandidate& candidate) {
    if (!candidate.downloadable()) throw Error(kUpdateNotDownloadedText);
    // The limit is widened before multiplying: the largest value, 4096, gives 4294967296 bytes,
    // which a 32-bit int cannot hold. The default of 512 gives 536870912.
    return download_release(ctx, candidate.download_url, update_target_name(), candidate.expected_sha256,
                            static_cast<std::int64_t>(candidate.max_download_mb) * 1048576);
}

// The file in the application folder overrides the configuration, which overrides the built-in
// address. A blank entry falls through to the next, but a file that exists and cannot be read, or
// is too large, raises an error.
std::string get_update_manifest_source() {
    const auto file = get_app_dir() / kUpdateUrlFile;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        std::string text = trim_copy(strip_bom(read_file_bounded(file, 64 * 1024, "update_url.txt is too large")));
        if (!text.empty()) return text;
    }
    std::string configured = trim_copy(get_config("update_manifest_url", ""));
    if (!configured.empty()) return configured;
    return MARVOLANE_RELEASE_MANIFEST_URL;
}

// The warning about an unsupported version comes first and is the only optional line, so the
// number of lines varies by one.
std::vector<std::string> update_status_lines(const UpdateCandidate& c) {
    std::vector<std::string> lines;
    if (c.update_required) lines.emplace_back("This installed version is below the minimum supported release.");
    lines.push_back("Current version: " + c.current_version);
    lines.push_back("Latest version: " + c.latest_version);
    lines.push_back("Minimum supported: " + c.minimum_supported_version);
    lines.push_back("Channel: " + c.channel);
    lines.push_back("Platform package: " + c.platform);
    lines.push_back(std::string("Manifest signature verified: ") + (c.manifest_verified ? "Yes" : "Development/local manifest"));
    lines.push_back(std::string("Package SHA-256 present: ") + (c.expected_sha256.empty() ? "No" : "Yes"));
    lines.push_back("Download URL: " + (c.download_url.empty() ? std::string("Not configured") : c.download_url));
    return lines;
}

std::string update_notes_block(const UpdateCandidate& c) {
    if (c.release_notes.empty()) return "- No release notes";
    std::string out;
    // At most eight notes are shown; later ones stay in the candidate but not in this text.
    const std::size_t n = std::min<std::size_t>(8, c.release_notes.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += "\n";
        out += "- " + c.release_notes[i];
    }
    return out;
}

// The source is resolved once and used for both manifest and signature, so a settings change in
// between cannot pair one release's manifest with another's signature.
UpdateCheck check_update_manifest(const std::string& current_version) {
    UpdateCheck check;
    check.source = get_update_manifest_source();
    const LoadedManifest loaded = load_manifest(check.source);
    bool verified = false;
    try {
        // The loaded bytes are passed on, not fetched again, so the content that is verified is
        // the content that was parsed.
        verified = verify_manifest_signature(check.source, loaded.bytes);
    } catch (const std::exception&) {
        verified = false;  // any failure of verification means "not verified"
    }
    check.candidate = build_update_candidate(loaded.manifest, current_version, verified);
    // An unverified manifest is accepted only when it is local, the program is not in production
    // mode and the manifest does not ask for a signature. The candidate is built first because
    // that last setting is inside the manifest. Throwing here means no status text is produced
    // from a refused manifest.
    if (!verified && (is_production_mode() || is_remote_source(check.source) || check.candidate.signed_manifest_required)) {
        throw Error("Update manifest signature could not be verified");
    }
    check.status_lines = update_status_lines(check.candidate);
    check.notes_block = update_notes_block(check.candidate);
    std::string status;
    for (std::size_t i = 0; i < check.status_lines.size(); ++i) {
        if (i) status += "\n";
        status += check.status_lines[i];
    }
    // A required update counts even when the manifest names no newer version.
    const bool newer = check.candidate.update_available || check.candidate.update_required;
    check.message = (newer ? std::string("A newer Marvolane desktop release is available.")
                           : std::string("Desktop app is up to date."));
    check.message += "\n\n" + status + "\n\nRelease notes:\n" + check.notes_block;
    return check;
}

std::string linux_update_downloaded_text() {
    return fmt::format(
        "Linux update package downloaded. Close Marvolane, extract this tar.gz, then run the install script or use "
        "curl -fsSL {} | bash.",
        MARVOLANE_LINUX_INSTALL_SCRIPT_URL);
}

}  // namespace marvolane
