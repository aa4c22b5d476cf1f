/*
 * Offers AES-GCM through a native library that is looked up once per process. On Windows the first
 * use walks the candidate paths and binds the first file that passes the folder and checksum tests
 * and loads; on other platforms nothing is bound. One-shot calls and sessions share that binding,
 * throw NativeBackendError when it is absent, and compare the length the library reports with the
 * buffer before passing it on. Status, availability and chunk size can be asked without a library.
 */
#include "engine/native_backend.h"
#include "base/openssl.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <system_error>

#include "engine/native_api.h"

namespace marvolane {

namespace {

using native_detail::NativeApi;

// AES-GCM tag length in bytes: sealed data is this much longer than its plaintext.
constexpr std::size_t kTag = 16;
constexpr std::uint64_t kMiB = 1048576;

// One instance per process, filled once on first use and never changed afterwards.
struct Binding {
    NativeApi api;
    bool loaded = false;
};

#ifdef _WIN32
// Candidates are tried in order, and one that fails a step is skipped. If none is left, the
// binding stays unloaded and callers see that instead of an exception.
Binding load_binding() {
    Binding b;
    std::filesystem::path root = native_detail::platform_executable_folder();
    auto candidates = native_candidate_paths(root, root);
    std::vector<std::filesystem::path> trusted;
    // The accepted folders are the candidates' own parents. Since native_candidate_trusted
    // compares resolved paths, a link whose target lies in another folder is turned down.
    for (const auto& c : candidates) trusted.push_back(c.parent_path());
    for (const auto& c : candidates) {
        if (!native_candidate_trusted(c, trusted)) continue;
        std::error_code ec;
        auto resolved = std::filesystem::canonical(c, ec);
        if (ec) continue;
        // A fresh object for each attempt keeps the bindings of a failed load out of the result.
        NativeApi api;
        if (native_detail::platform_load_native(resolved, api)) {
            b.api = api;
            b.loaded = true;
            break;
        }
    }
    return b;
}
#else
Binding load_binding() { return {}; }
#endif

const Binding& binding() {
    // Initialisation of a local static is thread-safe and happens once, so a failed search is
    // remembered as well: a library added later is not noticed until restart.
    static const Binding b = load_binding();
    return b;
}

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Drops bytes that do not form valid UTF-8 sequences.
std::string valid_utf8(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char c = *p;
        // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. A stray
        // continuation byte such as 0x82 gives 0 and is dropped.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0;
        // Stops at the first byte that is not a continuation. The terminating zero is such a byte,
        // so a sequence cut short at the end is not read past.
        for (std::size_t i = 1; ok && i < len; ++i) ok = (p[i] & 0xC0) == 0x80;
        // 0xC0 and 0xC1 could only encode characters that fit in one byte, which UTF-8 forbids.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            std::uint32_t cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            // Refuses overlong forms and the surrogate range, neither of which is valid in UTF-8.
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            std::uint32_t cp = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        } else {
            // Skips one byte only, so the following ones are examined afresh: E2 82 41 loses its
            // first two bytes and keeps the letter A.
            ++p;
        }
    }
    return out;
}

const NativeApi& require_api() {
    const auto& b = binding();
    if (!b.loaded) throw NativeBackendError("native backend unavailable");
    return b.api;
}

}  // namespace

// Without a library the default status is returned. With one, an absent version, or one with no
// valid text left, is shown as "native".
NativeBackendStatus backend_status() {
    const auto& b = binding();
    NativeBackendStatus s;
    if (!b.loaded) return s;
    s.available = true;
    s.path = b.api.path.string();
    const char* v = b.api.version ? b.api.version() : nullptr;
    std::string text = v ? valid_utf8(v) : std::string();
    s.version = text.empty() ? "native" : text;
    return s;
}

bool native_backend_available() { return binding().loaded; }

// A non-zero answer from the library is used as it is. Otherwise the preference is held between 1
// and 64 MiB and the file size plays no part: 0 gives 1048576 bytes, 8 gives 8388608 and 100 gives
// 67108864.
std::size_t recommended_chunk_bytes(std::uint64_t file_size, std::uint64_t preferred_mb) {
    const auto& b = binding();
    if (b.loaded) {
        std::size_t answer = b.api.recommended_chunk_bytes(static_cast<std::size_t>(file_size),
                                                            static_cast<std::size_t>(preferred_mb));
        if (answer > 0) return answer;
    }
    // Capping before the multiplication keeps a huge preference from overflowing.
    std::uint64_t mb = std::min<std::uint64_t>(preferred_mb, 64);
    return static_cast<std::size_t>(std::max<std::uint64_t>(kMiB, mb * kMiB));
}

// The caller must provide n + 16 bytes at out. The library returns non-zero for success, and a
// reported length beyond that room counts as failure, so callers can use the result as a size.
std::size_t native_seal_aesgcm(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const auto& api = require_api();
    std::size_t out_len = 0;
    if (!api.encrypt(key, key_len, nonce, nonce_len, in, n, out, n + kTag, &out_len) || out_len > n + kTag)
        throw NativeBackendError("native AES-GCM encryption failed");
    return out_len;
}

std::size_t native_open_aesgcm(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const auto& api = require_api();
    // Must come before the subtractions below, which are unsigned and would wrap for input shorter
    // than a tag.
    if (n < kTag) throw NativeBackendError("native AES-GCM decryption failed");
    // Input of exactly 16 bytes is an empty message, yet the library is told of a capacity of 1,
    // so out needs at least one byte even then. The length check still accepts only 0 in that
    // case.
    std::size_t cap = std::max<std::size_t>(n - kTag, 1);
    std::size_t out_len = 0;
    if (!api.decrypt(key, key_len, nonce, nonce_len, in, n, out, cap, &out_len) || out_len > n - kTag)
        throw NativeBackendError("native AES-GCM decryption failed");
    return out_len;
}

Bytes encrypt_aesgcm(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
    Bytes out(plaintext.size() + kTag);
    out.resize(native_seal_aesgcm(key.data(), key.size(), nonce.data(), nonce.size(), plaintext.data(),
                                  plaintext.size(), out.data()));
    return out;
}

Bytes decrypt_aesgcm(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext) {
    // Gives 84 bytes for an input of 100 and 1 byte for an input of 16. A shorter input also gets
    // 1 byte and is then refused by native_open_aesgcm.
    Bytes out(std::max<std::size_t>(ciphertext.size(), kTag + 1) - kTag);
    out.resize(native_open_aesgcm(key.data(), key.size(), nonce.data(), nonce.size(), ciphertext.data(),
                                  ciphertext.size(), out.data()));
    return out;
}

AesGcmSession::AesGcmSession(const Bytes& key) : AesGcmSession(key.data(), key.size()) {}

// If this throws there is no handle to release, and the destructor does not run for an object
// whose construction failed.
AesGcmSession::AesGcmSession(const std::uint8_t* key, std::size_t key_len) {
    const auto& api = require_api();
    handle_ = api.create_session(key, key_len);
    if (!handle_) throw NativeBackendError("native AES-GCM session creation failed");
}

// A non-null handle can only have come from a loaded binding, so the release function is called
// without another check.
AesGcmSession::~AesGcmSession() {
    if (handle_) binding().api.release_session(handle_);
}

// Needs the same n + 16 bytes at out as native_seal_aesgcm, but uses the key given when the
// session was created.
std::size_t AesGcmSession::seal(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                                std::size_t n, std::uint8_t* out) const {
    const auto& b = binding();
    if (!b.loaded || !handle_) throw NativeBackendError("native session unavailable");
    std::size_t out_len = 0;
    if (!b.api.session_encrypt(handle_, nonce, nonce_len, in, n, out, n + kTag, &out_len) || out_len > n + kTag)
        throw NativeBackendError("native AES-GCM session encryption failed");
    return out_len;
}

// As in native_open_aesgcm, out needs room for at least one byte even when the message is empty.
std::size_t AesGcmSession::open(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                                std::size_t n, std::uint8_t* out) const {
    const auto& b = binding();
    if (!b.loaded || !handle_) throw NativeBackendError("native session unavailable");
    if (n < kTag) throw NativeBackendError("native AES-GCM session decryption failed");
    std::size_t out_len = 0;
    std::size_t cap = std::max<std::size_t>(n - kTag, 1);
    if (!b.api.session_decrypt(handle_, nonce, nonce_len, in, n, out, cap, &out_len) || out_len > n - kTag)
        throw NativeBackendError("native AES-GCM session decryption failed");
    return out_len;
}

// Works on a bare session handle, which stays with the caller: it is neither kept nor released
// here.
Bytes session_encrypt_aesgcm(void* handle, const Bytes& nonce, const Bytes& plaintext) {
    const auto& b = binding();
    if (!b.loaded || !handle) throw NativeBackendError("native session unavailable");
    Bytes out(plaintext.size() + kTag);
    std::size_t out_len = 0;
    if (!b.api.session_encrypt(handle, nonce.data(), nonce.size(), plaintext.data(), plaintext.size(), out.data(),
                               out.size(), &out_len) ||
        out_len > out.size())
        throw NativeBackendError("native AES-GCM session encryption failed");
    out.resize(out_len);
    return out;
}

Bytes session_decrypt_aesgcm(void* handle, const Bytes& nonce, const Bytes& ciphertext) {
    const auto& b = binding();
    if (!b.loaded || !handle) throw NativeBackendError("native session unavailable");
    if (ciphertext.size() < kTag) throw NativeBackendError("native AES-GCM session decryption failed");
    // At least one byte is allocated so that data() points at real storage for an empty message;
    // the final resize brings the result back to the reported length.
    Bytes out(std::max<std::size_t>(ciphertext.size() - kTag, 1));
    std::size_t out_len = 0;
    if (!b.api.session_decrypt(handle, nonce.data(), nonce.size(), ciphertext.data(), ciphertext.size(), out.data(),
                               out.size(), &out_len) ||
        out_len > ciphertext.size() - kTag)
        throw NativeBackendError("native AES-GCM session decryption failed");
    out.resize(out_len);
    return out;
}

// Accepts a library only if it is a regular .dll file, really lies in one of the given folders and
// matches the SHA-256 recorded beside it. Each doubt gives false, so the caller simply moves on.
bool native_candidate_trusted(const std::filesystem::path& library,
                              const std::vector<std::filesystem::path>& trusted_folders) {
    try {
        namespace fs = std::filesystem;
        if (!fs::is_regular_file(library)) return false;
        if (lower(library.extension().string()) != ".dll") return false;
        // Resolving links on both sides makes the comparison one of real locations, not of
        // spellings. A listed folder that does not exist is passed over.
        fs::path folder = fs::canonical(library).parent_path();
        bool in_trusted = false;
        for (const auto& t : trusted_folders) {
            std::error_code ec;
            fs::path resolved = fs::canonical(t, ec);
            if (!ec && resolved == folder) in_trusted = true;
        }
        if (!in_trusted) return false;

        fs::path sum_file = library;
        // Appends to the full name, giving orvakin.dll.sha256 instead of replacing the extension.
        sum_file += ".sha256";
        std::ifstream sums(sum_file, std::ios::binary);
        if (!sums) return false;
        std::string digest;
        sums >> digest;  // first blank-separated word
        digest = lower(digest);
        // SHA-256 is 32 bytes, hence 64 hex digits. A missing or cut digest fails here, before the
        // library is hashed.
        if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) return false;

        // Hash in 1 MiB pieces so a large file is never held whole.
        std::ifstream lib(library, std::ios::binary);
        if (!lib) return false;
        std::vector<char> piece(1 << 20);
        SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
        while (lib) {
            lib.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            // The last read usually falls short and sets the fail state, but its bytes still
            // count: 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
            auto got = static_cast<std::size_t>(lib.gcount());
            if (got && EVP_DigestUpdate(ctx.get(), piece.data(), got) != 1) return false;
        }
        // The loop ends on an I/O error as well as at the end of the file; only the error sets the
        // bad state.
        if (lib.bad()) return false;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return false;
        std::string content_hash = to_hex(md, md_len);
        return constant_time_equal(content_hash, digest);
    } catch (...) {
        // File system calls without an error code throw, for example when the file vanishes
        // midway, and that too means refusal.
        return false;
    }
}

// The order is the order of preference, because load_binding stops at the first candidate that
// loads. Existence is not checked here.
std::vector<std::filesystem::path> native_candidate_paths(const std::filesystem::path& app_root,
                                                          const std::filesystem::path& code_folder) {
    return {app_root / "native" / "orvakin.dll", code_folder / "native" / "build" / "orvakin.dll",
            code_folder / "assets" / "orvakin.dll"};
}

}  // namespace marvolane
