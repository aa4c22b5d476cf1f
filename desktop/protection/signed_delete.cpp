/*
 * Issues and checks the signed records that must match a container before its protected deletion
 * is authorized, and keeps an event log of deletions. A container's resolved path is hashed to
 * find its token file; the token ties that path hash to a hash of the content under an HMAC whose
 * key lives in the configuration. Writing goes through private temp files that are made durable
 * and then renamed over the tokens. Verification rebuilds the same payload and hashes, so payload
 * layout, path resolution and stored key must stay stable for existing tokens to keep verifying.
 */
#include "protection/signed_delete.h"
#include "protection/protection_internal.h"
#include "base/openssl.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "protection/posix_compat.h"
#include "protection/protection.h"
#include "base/bytes.h"
#include "store/config.h"
#include "store/secure_db.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace marvolane {

namespace protection_detail {

// Counts `limit` in UTF-8 characters, not bytes, so a cut never splits a well-formed character:
// "aéb" with limit 2 gives the three bytes of "aé". A stray or truncated sequence counts as one
// character. Text of exactly `limit` characters comes back whole, because the loop ends before the
// limit test runs again.
std::string cut_text(std::string_view text, std::size_t limit) {
    std::size_t count = 0, i = 0;
    while (i < text.size()) {
        if (count == limit) return std::string(text.substr(0, i));
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        std::size_t k = 1;
        while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
        i += k;
        ++count;
    }
    return std::string(text);
}

// Decodes strictly and leaves out whatever is not valid UTF-8, without putting a replacement in
// its place: the bytes 61 FF 62 become "ab".
std::string drop_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        std::size_t len = 0;
        unsigned cp = 0, min = 0;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
        bool ok = len && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Beyond the bit pattern, this refuses overlong forms (E0 80 80 decodes to 0, below
        // 0x800), surrogates (ED A0 80 is 0xD800) and values past the Unicode range (F4 90 80 80
        // is 0x110000).
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        // Only the lead byte is skipped, so the bytes after it get their own chance: in E2 28 A1
        // the "(" (28) survives.
        if (!ok) { ++i; continue; }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// Writes JSON on one line with a space after each comma and colon, as in {"a": 1, "b": [1, 2]},
// which dump() has no setting for. Strings with invalid UTF-8 get replacement characters instead
// of making dump() throw.
std::string dump_spaced(const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            std::string s = "{";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann::json keeps keys sorted
                if (!first) s += ", ";
                first = false;
                s += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
                s += ": ";
                s += dump_spaced(it.value());
            }
            return s + "}";
        }
        case json::value_t::array: {
            std::string s = "[";
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) s += ", ";
                s += dump_spaced(v[i]);
            }
            return s + "]";
        }
        default:
            return v.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace protection_detail

using namespace protection_detail;

namespace {

// Expands only a bare "~" or a "~" followed by a separator; without a home folder in the
// environment the path comes back unchanged.
fs::path expand_home(const fs::path& path) {
    std::string s = path.string();
    if (s.empty() || s[0] != '~') return path;
    if (s.size() > 1 && s[1] != '/' && s[1] != '\\') return path;  // "~user" is left alone
    const char* home = std::getenv("HOME");
#ifdef _WIN32
    if (!home || !*home) home = std::getenv("USERPROFILE");
#endif
    if (!home || !*home) return path;
    // Two characters, the "~" and its separator, are dropped: "~/a.bin" with HOME=/home/u gives
    // /home/u/a.bin.
    return fs::path(home) / (s.size() > 2 ? s.substr(2) : std::string());
}

// The text that gets signed: every field except the signature, compact and with sorted keys. The
// record is taken by value, so erasing here leaves the caller's signature in place. Signing and
// verifying both come through here; any change to the format invalidates the tokens already on
// disk.
std::string canonical_signature_payload(json record) {
    record.erase("signature");
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string compute_signature(const SecretBytes& key, const json& record) {
    std::string payload = canonical_signature_payload(record);
    return to_hex(hmac_sha256(key.data(), key.size(), payload.data(), payload.size()));
}

// Takes hex digits in either case, and an empty string as well; the caller tests the length
// itself.
bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The HMAC key of the tokens, made (and stored) when missing or malformed.
SecretBytes get_or_create_token_secret() {
    std::string stored = get_config(std::string(kDeleteTokenKeySetting), "");
    SecretBytes key;
    if (stored.size() == 64 && is_lower_hex(stored)) {
        try {
            key = SecretBytes(from_hex(stored));
        } catch (const std::exception&) {
            key.clear();
        }
    }
    secure_wipe(stored);
    // 64 hex digits make 32 bytes. Any other stored value leaves the key empty and falls through
    // to a new one, after which tokens signed with an earlier key no longer verify.
    if (key.size() == 32) return key;
    key = SecretBytes(random_bytes(32));
    std::string hex = to_hex(key.bytes());
    set_config(std::string(kDeleteTokenKeySetting), hex);
    secure_wipe(hex);
    return key;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

std::string host_name() {
#ifdef _WIN32
    if (const char* c = std::getenv("COMPUTERNAME")) return c;
    return "";
#else
    // The zeroed buffer and the length of one less than its size keep the name terminated even
    // when the system cuts it short.
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) == 0) return buf;
    return "";
#endif
}

std::string system_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname u {};
    if (::uname(&u) == 0) return u.sysname;
    return "";
#endif
}

// A missing file gets its own exception type, so callers can tell "no token" from other read
// errors.
std::string read_whole_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) throw FileNotFoundError(fmt::format("No such file or directory: '{}'", p.string()));
        throw OsError(fmt::format("{}: '{}'", std::strerror(e), p.string()));
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close() may overwrite it.
            int e = errno;
            ::close(fd);
            throw OsError(fmt::format("{}: '{}'", std::strerror(e), p.string()));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Writes a new private file (mode 0600 from the start, never through a link). Throws OsError
// naming `shown`; a file left half-written is removed.
void write_private_file(const fs::path& path, const std::string& data, const fs::path& shown) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Errors name `shown`, the final token path, since the random temp name would mean nothing to
    // the reader of the message.
    auto fail = [&](int e) { throw OsError(fmt::format("{}: '{}'", std::strerror(e), shown.string())); };
    if (fd < 0) fail(errno);
    std::size_t off = 0;
    // write() may take only part of the data, so the loop continues from the offset reached.
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            fail(e);
        }
        off += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here also counts as a
    // failed file and removes it.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        fail(e);
    }
}

// Read-only counterpart of get_or_create_delete_device_id for the event log: logging never creates
// an id, and a configuration error yields "unknown" instead of an exception.
std::string stored_device_id_or_unknown() {
    try {
        std::string id = trim(get_config(std::string(kDeleteDeviceIdSetting), ""));
        return id.empty() ? "unknown" : id;
    } catch (...) {
        return "unknown";
    }
}

[[noreturn]] void deny(const std::string& message) { throw PermissionDeniedError(message); }

}  // namespace

// Makes the path absolute and resolves links and dot segments before hashing, so different
// spellings of one place share a token: without links, /data/./x/../a.bin hashes like /data/a.bin.
// When resolving fails, the path with only its "~" expanded is hashed.
std::string signed_delete_path_hash(const fs::path& path) {
    fs::path expanded = expand_home(path);
    fs::path resolved = expanded;
    try {
        std::error_code ec;
        fs::path abs = fs::absolute(expanded, ec);
        if (!ec) {
            // weakly_canonical accepts a path whose last parts do not exist, so a container that
            // is already deleted can still be hashed for the log.
            fs::path canon = fs::weakly_canonical(abs, ec);
            if (!ec) resolved = canon;
        }
    } catch (const std::exception&) {
        resolved = expanded;
    }
    return sha256_hex(drop_invalid_utf8(resolved.string()));
}

// Reads the file piece by piece, so memory use does not grow with the container. A hash handed in
// by a caller in place of this one must use the same hex form, because verification compares the
// two as text.
std::string signed_delete_content_hash(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
        throw OsError(fmt::format("{}: '{}'", std::strerror(e), path.string()));
    }
    SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        throw Error("SHA-256 is not available");
    }
    std::vector<unsigned char> buf(kContentHashPieceSize);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw OsError(fmt::format("{}: '{}'", std::strerror(e), path.string()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return to_hex(md, len);
}

fs::path delete_token_dir() { return get_app_dir() / "integrity" / "delete_tokens"; }

// The name uses the first 32 of the hash's 64 digits. The full hash is stored inside the token and
// compared on verification, so the shortened name alone never decides a match.
fs::path delete_token_path_for_hash(const std::string& path_hash) {
    return delete_token_dir() / (path_hash.substr(0, 32) + ".json");
}

fs::path delete_token_path(const fs::path& container) {
    return delete_token_path_for_hash(signed_delete_path_hash(container));
}

fs::path signed_delete_log_path() { return get_app_dir() / "logs" / "signed-delete.jsonl"; }

// Gives nothing for a token that is missing, unreadable, not JSON or not an object. The signature
// is not checked here; verify_signed_delete_token does that.
std::optional<LoadedDeleteToken> load_signed_delete_token(const fs::path& container) {
    try {
        fs::path file = delete_token_path(container);
        json token = json::parse(read_whole_file(file));
        if (!token.is_object()) return std::nullopt;
        return LoadedDeleteToken{std::move(token), file};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A stored id shorter than 16 characters counts as missing and is replaced. New ids have 32 hex
// digits.
std::string get_or_create_delete_device_id() {
    std::string stored = trim(get_config(std::string(kDeleteDeviceIdSetting), ""));
    if (stored.size() >= 16) return stored;
    // The random part makes each new id different even on the same host, so the id stays the same
    // only through the stored setting.
    std::string seed = host_name() + "|" + system_name() + "|" + random_hex(16);
    std::string id = sha256_hex(drop_invalid_utf8(seed)).substr(0, 32);
    set_config(std::string(kDeleteDeviceIdSetting), id);
    return id;
}

namespace {

// The signed token of an existing regular file and its text.
json signed_token_record(const fs::path& path, const std::optional<std::string>& content_hash, std::string& text) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
    const std::string path_hash = signed_delete_path_hash(path);
    const std::string cipher_hash = content_hash ? *content_hash : signed_delete_content_hash(path);
    json record = json::object();
    record["cipher_hash"] = cipher_hash;
    record["created_at"] = format_utc(std::chrono::system_clock::now(), "Z");
    record["delete_key_kdf"] = std::string(kDeleteKeyKdf);
    record["device_id"] = get_or_create_delete_device_id();
    // Ties path and content together in one short id: the first 24 hex digits of the hash of
    // "path_hash:cipher_hash". Verification recomputes it the same way.
    record["file_id"] = sha256_hex(path_hash + ":" + cipher_hash).substr(0, 24);
    record["nonce"] = random_hex(16);
    record["path_hash"] = path_hash;
    record["signature_alg"] = "HMAC-SHA256";
    record["version"] = std::string(kSignedDeleteVersion);
    {
        SecretBytes key = get_or_create_token_secret();
        // Signing comes last because the signature covers every other field; a field set after
        // this line would make verification fail.
        record["signature"] = compute_signature(key, record);
    }
    // The file is indented for reading. This does not disturb the signature, since verification
    // parses the text and dumps it again in the compact form.
    text = record.dump(2, ' ', false, json::error_handler_t::replace);
    return record;
}

// Renames a durable temp file over a token; an earlier token of the path may still carry the
// immutable attribute.
void put_token_in_place(const fs::path& tmp, const fs::path& file) {
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int e = errno;
        // An immutable target refuses to be replaced with one of these errors, so the attribute is
        // cleared and the rename tried once more. Other errors go straight to the cleanup below.
        if (e == EPERM || e == EACCES) {
            _linux_chattr(file, false);
            if (::rename(tmp.c_str(), file.c_str()) == 0) e = 0;
            else e = errno;
        }
        if (e != 0) {
            ::unlink(tmp.c_str());
            throw OsError(fmt::format("{}: '{}'", std::strerror(e), file.string()));
        }
    }
    ::chmod(file.c_str(), 0600);
}

}  // namespace

namespace {

// Puts token texts in place: each written to a private temp file beside its token, all made
// durable together (one sync instead of a flush of the disk per token), renamed over their
// tokens, then the folder made durable once. Gives for each the error that kept it out, or "".
std::vector<std::string> place_token_files(const std::vector<std::pair<fs::path, std::string>>& files) {
    // `errors` follows the order of `files`, while `temps` holds only what was written and
    // `written` maps back. If the second of three files fails, `written` is {0, 2} and temps[1]
    // belongs to files[2].
    std::vector<std::string> errors(files.size());
    std::vector<std::size_t> written;
    std::vector<fs::path> temps;
    for (std::size_t i = 0; i < files.size(); ++i) {
        fs::path tmp = files[i].first;
        // The temp file sits in the token's own folder because rename() cannot cross file systems;
        // the random suffix keeps simultaneous writers apart.
        tmp += ".tmp-" + random_hex(6);
        try {
            write_private_file(tmp, files[i].second, files[i].first);
            written.push_back(i);
            temps.push_back(tmp);
        } catch (const std::exception& e) {
            errors[i] = e.what();
        }
    }
    // The data must be on disk before any rename, or a crash could leave a token name with
    // incomplete content. If this step fails, no token is replaced: every temp file is removed and
    // each gets the same error.
    try {
        make_files_durable(temps);
    } catch (const std::exception& e) {
        for (std::size_t k = 0; k < written.size(); ++k) {
            ::unlink(temps[k].c_str());
            errors[written[k]] = e.what();
        }
        return errors;
    }
    for (std::size_t k = 0; k < written.size(); ++k) {
        try {
            put_token_in_place(temps[k], files[written[k]].first);
        } catch (const std::exception& e) {
            errors[written[k]] = e.what();
        }
    }
    // One flush covers all the renames because both callers place their tokens directly in this
    // folder.
    if (!written.empty()) flush_directories({delete_token_dir()});
    return errors;
}

}  // namespace

// Throws where write_signed_delete_tokens reports an error per entry: FileNotFoundError when the
// path is not a regular file, OsError when the token cannot be placed.
json write_signed_delete_token(const fs::path& path, const std::optional<std::string>& content_hash) {
    std::string text;
    json record = signed_token_record(path, content_hash, text);
    std::error_code ec;
    // The error code is not looked at, because a folder that could not be made shows up as a
    // failure to create the temp file.
    fs::create_directories(delete_token_dir(), ec);
    const auto errors = place_token_files({{delete_token_path_for_hash(record["path_hash"].get<std::string>()), text}});
    if (!errors[0].empty()) throw OsError(errors[0]);
    return record;
}

// Gives one result per container in the order given, so one bad container does not stop the
// others. Their tokens share a single round of syncing.
std::vector<WrittenDeleteToken> write_signed_delete_tokens(
    const std::vector<std::pair<fs::path, std::optional<std::string>>>& containers) {
    std::vector<WrittenDeleteToken> out(containers.size());
    std::vector<std::size_t> signed_ones;
    std::vector<std::pair<fs::path, std::string>> files;
    for (std::size_t i = 0; i < containers.size(); ++i) {
        try {
            std::string text;
            json record = signed_token_record(containers[i].first, containers[i].second, text);
            // The token path must be read from the record before the record is moved into the
            // result.
            files.emplace_back(delete_token_path_for_hash(record["path_hash"].get<std::string>()), std::move(text));
            out[i].token = std::move(record);
            signed_ones.push_back(i);
        } catch (const std::exception& e) {
            out[i].error = e.what();
        }
    }
    if (files.empty()) return out;
    std::error_code ec;
    fs::create_directories(delete_token_dir(), ec);
    const auto errors = place_token_files(files);
    // errors[k] belongs to the k-th signed container, not the k-th input. A token was already
    // entered when it was signed, so it is taken back here if its file did not get into place.
    for (std::size_t k = 0; k < signed_ones.size(); ++k) {
        if (errors[k].empty()) continue;
        out[signed_ones[k]].token.reset();
        out[signed_ones[k]].error = errors[k];
    }
    return out;
}

// Gives the parsed token when everything matches. A missing token or container throws
// FileNotFoundError, other read failures OsError, and a malformed or mismatching token
// PermissionDeniedError.
json verify_signed_delete_token(const fs::path& path) {
    const std::string path_hash = signed_delete_path_hash(path);
    const fs::path file = delete_token_path_for_hash(path_hash);
    std::string text = read_whole_file(file);  // a missing token fails with the file's own error
    json token;
    try {
        token = json::parse(text);
    } catch (const std::exception&) {
        deny("Signed delete token verification failed.");
    }
    if (!token.is_object()) deny("Signed delete token verification failed.");

    std::string stored_sig;
    // A missing or non-text signature stays empty and so cannot equal the 64-digit HMAC.
    if (auto it = token.find("signature"); it != token.end() && it->is_string()) stored_sig = it->get<std::string>();
    std::string expected;
    {
        SecretBytes key = get_or_create_token_secret();
        expected = compute_signature(key, token);
    }
    // The signature is checked before any field is used, so the comparisons below work on values
    // that were signed with the stored key.
    if (!constant_time_equal(expected, stored_sig)) deny("Signed delete token verification failed.");

    auto field = [&](const char* name) -> std::string {
        auto it = token.find(name);
        return it != token.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Refuses a validly signed token that was copied over from another container's path.
    if (!constant_time_equal(field("path_hash"), path_hash)) deny("Signed delete token path hash mismatch.");
    // Hashing reads the whole container, so it waits until the cheaper checks have passed.
    const std::string cipher_hash = signed_delete_content_hash(path);
    if (!constant_time_equal(field("cipher_hash"), cipher_hash)) deny("Signed delete token cipher hash mismatch.");
    const std::string file_id = sha256_hex(path_hash + ":" + cipher_hash).substr(0, 24);
    if (!constant_time_equal(field("file_id"), file_id)) deny("Signed delete token file id mismatch.");
    return token;
}

// Deletes nothing itself: it logs the attempt, verifies the token and returns it. The caller
// reports the outcome of the actual deletion through record_signed_delete_result.
json authorize_protected_delete(const fs::path& path, const std::string& delete_secret) {
    _append_signed_delete_event("DELETE_ATTEMPT", path, "started");
    try {
        if (delete_secret.empty()) deny("Delete key is required.");
        return verify_signed_delete_token(path);
    } catch (const std::exception& e) {
        // The failure is logged with a shortened message, then the original exception goes on to
        // the caller with its type intact.
        _append_signed_delete_event("DELETE_FAILED", path, "verification_failed",
                                    json{{"error", cut_text(e.what(), kDeleteEventErrorLimit)}});
        throw;
    }
}

// A failed deletion shares the event name DELETE_FAILED with a refused authorization; the status
// tells them apart, "failed" here and "verification_failed" there.
void record_signed_delete_result(const fs::path& path, bool success, const json& details) {
    if (success) _append_signed_delete_event("DELETE_SUCCESS", path, "success", details);
    else _append_signed_delete_event("DELETE_FAILED", path, "failed", details);
}

void _append_signed_delete_event(const std::string& event, const fs::path& path, const std::string& status,
                                 const json& details) {
    try {
        std::string path_hash;
        try {
            path_hash = signed_delete_path_hash(path);
        } catch (...) {
            path_hash.clear();
        }
        json line = json::object();
        // Details that are not an object are replaced by {}, so readers of the log can rely on the
        // field's type.
        line["details"] = details.is_object() ? details : json::object();
        line["device_id"] = stored_device_id_or_unknown();
        line["event"] = event;
        // This is the first 16 digits of the path hash, not the token's file_id, which has 24
        // digits and also depends on the content. The two cannot be matched against each other.
        line["file_id"] = path_hash.empty() ? std::string("unknown") : path_hash.substr(0, 16);
        line["path_hash"] = path_hash.empty() ? std::string("unknown") : path_hash;
        line["signed_delete_version"] = std::string(kSignedDeleteVersion);
        line["status"] = status;
        line["timestamp"] = format_utc(std::chrono::system_clock::now(), "Z");
        // The newline is part of the text so that the line and its end go out in the same write.
        std::string text = dump_spaced(line) + "\n";

        fs::path log = signed_delete_log_path();
        std::error_code ec;
        fs::create_directories(log.parent_path(), ec);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        // One write per line, so concurrent writers never interleave inside a line.
        ssize_t n = ::write(fd, text.data(), text.size());
        (void)n;
        ::close(fd);
    } catch (...) {
        // The event log never stops the operation it records.
    }
}

}  // namespace marvolane
