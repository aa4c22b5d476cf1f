#include "engine/streaming.h"
#include "engine/kdf_internal.h"
#include "engine/cipher_internal.h"
#include "engine/streaming_internal.h"
#include "base/openssl.h"
#include "base/time_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "engine/items.h"
#include "engine/kdf.h"
#include "engine/key_cache.h"
#include "engine/native_backend.h"
#include "engine/policy.h"
#include "engine/records.h"
#include "engine/text_util.h"
#include "protection/protection.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/vault_records.h"

namespace marvolane {

namespace fs = std::filesystem;
using engine_text::lower;
using engine_text::trim;
using engine_text::upper;

namespace {

constexpr std::size_t kLengthField = 4;

// ---------------------------------------------------------------------------------------------
// Small POSIX helpers

std::string errno_text(int err) { return std::strerror(err); }

OsError os_error(std::string_view what, const fs::path& path, int err) {
    return OsError(fmt::format("{} '{}': [Errno {}] {}", what, path.string(), err, errno_text(err)));
}

void write_all(int fd, const std::uint8_t* data, std::size_t n, const fs::path& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw os_error("Cannot write", path, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads until `n` bytes or the end of the file; gives the count.
std::size_t read_full(int fd, std::uint8_t* data, std::size_t n, const fs::path& path) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, data + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw os_error("Cannot read", path, errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Opens an existing temp file without following links and takes its exclusive lock. Gives an
// empty file when the path is missing, not a regular file, or locked by another run (`busy`).
JobTempFile open_locked_temp(const fs::path& path, bool& busy) {
    busy = false;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    JobTempFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = (errno == EWOULDBLOCK);
        return {};
    }
    return file;
}

// A file that a job of ours left behind: a regular file (not a link) starting with "SCV1".
bool is_container_fragment(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char magic[4];
    return pread_exact(fd, magic, 4, 0) && std::string_view(magic, 4) == kMagicCurrent;
}

// An empty regular file or a link (removing the link itself never touches what it points to):
// nothing can be lost by removing it.
bool is_empty_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && ((S_ISREG(st.st_mode) && st.st_size == 0) || S_ISLNK(st.st_mode));
}

// Removes a job's leftover temp file, but never a file that is not ours to remove.
void remove_fragment(const fs::path& path) {
    if (!is_container_fragment(path) && !is_empty_file(path)) return;
    std::error_code ec;
    fs::remove(path, ec);
}

std::int64_t mtime_micros(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// The change time cannot be set back by a copy or restore that keeps the old modification time
// (cp -p, rsync -a, mv of a backup): it moves whenever the file or its name changes.
std::int64_t ctime_micros(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000 + st.st_ctim.tv_nsec / 1000;
}

struct SourceState {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const SourceState&) const = default;
};

SourceState source_state(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void audit_quietly(const std::string& user, const std::string& target, const std::string& status,
                   const std::string& details) {
    try {
        log_audit(user, "encrypt", target, status, details);
    } catch (...) {
        // The audit trail must not hide the error being reported.
    }
}

std::uint64_t sealed_chunk_length(std::uint64_t plain, std::size_t overhead) { return plain + overhead; }

// The temp length that holds exactly `processed` plaintext bytes as framed chunk records, checked
// against the file: every record before that point has exactly the length its plaintext gives.
// nullopt when the file does not (header mismatch, short file, bad framing).
std::optional<std::int64_t> checked_resume_length(int fd, const EncryptionMetadata& m, std::int64_t processed,
                                                  std::int64_t total) {
    if (m.chunk_size <= 0 || processed < 0 || processed > total) return std::nullopt;
    // Every stop happens after a whole chunk, so only the final chunk may be short.
    if (processed % m.chunk_size != 0 && processed != total) return std::nullopt;
    std::string header = build_header(m);
    std::string expected;
    expected.reserve(8 + header.size());
    expected.append(kMagicCurrent);
    std::uint8_t len[4];
    put_be32(len, static_cast<std::uint32_t>(header.size()));
    expected.append(reinterpret_cast<const char*>(len), 4);
    expected.append(header);
    std::string actual(expected.size(), '\0');
    if (!pread_exact(fd, actual.data(), actual.size(), 0) || actual != expected) return std::nullopt;

    const std::size_t overhead = algorithm_overhead(m.algorithm);
    std::uint64_t offset = expected.size();
    std::int64_t covered = 0;
    while (covered < processed) {
        std::int64_t plain = std::min<std::int64_t>(m.chunk_size, processed - covered);
        std::uint8_t field[4];
        if (!pread_exact(fd, field, 4, offset)) return std::nullopt;
        if (get_be32(field) != sealed_chunk_length(static_cast<std::uint64_t>(plain), overhead)) return std::nullopt;
        offset += kLengthField + get_be32(field);
        covered += plain;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset) return std::nullopt;
    return static_cast<std::int64_t>(offset);
}

std::string row_text(const Row& row, std::string_view column) { return row.text(column); }


}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

std::int64_t _config_int(const std::string& name, const std::string& env_name, std::int64_t default_value,
                         std::int64_t minimum, std::int64_t maximum) {
    std::string raw = get_config(name, "");
    if (std::string(trim(raw)).empty()) {
        const char* env = std::getenv(env_name.c_str());
        raw = env ? env : "";
    }
    std::string t(trim(raw));
    std::int64_t value = default_value;
    if (!t.empty()) {
        std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
        bool digits = i < t.size() && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
        if (digits && t.size() - i <= 18) value = std::stoll(t);
    }
    return std::clamp(value, minimum, maximum);
}

std::int64_t default_chunk_size_mb() {
    std::int64_t mb = 32;
    if (const char* raw = std::getenv("SECURE_CHUNK_MB")) {
        std::string t(trim(raw));
        std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        if (i < t.size() && t.size() - i <= 18 &&
            std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            mb = std::stoll(t);
    }
    return std::clamp<std::int64_t>(mb, 4, 64);
}

std::int64_t get_configured_chunk_size(std::int64_t file_size) {
    std::int64_t mb = _config_int("performance_chunk_size_mb", "SECURE_CHUNK_MB", default_chunk_size_mb(), 1, 64);
    try {
        auto bytes = recommended_chunk_bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(0, file_size)),
                                             static_cast<std::uint64_t>(mb));
        if (bytes >= 1) return static_cast<std::int64_t>(bytes);
    } catch (...) {
    }
    return mb * 1048576;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

void start_writeback(int fd, std::int64_t offset, std::size_t length) noexcept {
#ifdef __linux__
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
#endif
}

fs::path private_temp_sibling(const fs::path& target, std::string_view purpose) {
    std::string cleaned;
    for (char c : purpose) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        cleaned.push_back(ok ? c : '_');
    }
    auto strip = [](char c) { return c == '.' || c == '_'; };
    while (!cleaned.empty() && strip(cleaned.front())) cleaned.erase(cleaned.begin());
    while (!cleaned.empty() && strip(cleaned.back())) cleaned.pop_back();
    if (cleaned.empty()) cleaned = "tmp";
    return target.parent_path() / fmt::format(".{}.{}.{}.tmp", target.filename().string(), random_hex(8), cleaned);
}

std::string create_default_watermark(const UserSession& session) {
    return session.username + " | " + local_time_text("%Y-%m-%d %H:%M");
}

fs::path encrypt_temp_path(const fs::path& source) {
    fs::path p = source;
    p += std::string(kPartialSuffix);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Native chunk sessions

struct NativeChunkSession {
    std::string algorithm;
    std::unique_ptr<AesGcmSession> aes;
    std::unique_ptr<AeadCipher> chacha;  // "HYBRID": the inner layer under the ChaCha subkey
    Bytes scratch;                       // "HYBRID": the inner seal, reused across chunks
};

void NativeChunkSessionDeleter::operator()(NativeChunkSession* s) const noexcept {
    try {
        delete s;
    } catch (...) {
    }
}

NativeChunkSessionPtr _native_chunk_session(std::string_view algorithm, const SecretBytes& key) {
    try {
        if (!native_backend_available()) return nullptr;
        Algorithm a = algorithm_from_name(algorithm);
        if (a == Algorithm::chacha20) return nullptr;
        NativeChunkSessionPtr s(new NativeChunkSession);
        s->algorithm = std::string(algorithm_name(a));
        if (a == Algorithm::aesgcm) {
            s->aes = std::make_unique<AesGcmSession>(key.data(), key.size());
        } else {
            auto [ka, kc] = _derive_hybrid_subkeys(key);
            s->aes = std::make_unique<AesGcmSession>(ka.data(), ka.size());
            s->chacha = std::make_unique<AeadCipher>(Algorithm::chacha20, kc.data(), kc.size());
        }
        return s;
    } catch (...) {
        return nullptr;
    }
}

std::size_t native_session_seal(NativeChunkSession& s, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                                std::uint8_t* out) {
    if (!s.aes || !s.aes->handle()) throw Error("native session unavailable");
    if (s.algorithm == "AESGCM") {
        if (in == out) {
            s.scratch.assign(in, in + n);
            return s.aes->seal(nonce, kNonceLength, s.scratch.data(), n, out);
        }
        return s.aes->seal(nonce, kNonceLength, in, n, out);
    }
    if (s.algorithm == "HYBRID" && s.chacha) {
        s.scratch.resize(n + kTagLength);
        std::size_t inner = s.chacha->seal(nonce, kNonceLength, in, n, s.scratch.data());
        return s.aes->seal(nonce, kNonceLength, s.scratch.data(), inner, out);
    }
    throw Error("unsupported native session algorithm");
}

std::size_t native_session_open(NativeChunkSession& s, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                                std::uint8_t* out) {
    if (!s.aes || !s.aes->handle()) throw Error("native session unavailable");
    if (s.algorithm == "AESGCM") {
        if (in == out) {
            s.scratch.assign(in, in + n);
            return s.aes->open(nonce, kNonceLength, s.scratch.data(), n, out);
        }
        return s.aes->open(nonce, kNonceLength, in, n, out);
    }
    if (s.algorithm == "HYBRID" && s.chacha) {
        if (n < 2 * kTagLength) throw CipherAuthError();
        s.scratch.resize(n - kTagLength);
        std::size_t inner = s.aes->open(nonce, kNonceLength, in, n, s.scratch.data());
        return s.chacha->open(nonce, kNonceLength, s.scratch.data(), inner, out);
    }
    throw Error("unsupported native session algorithm");
}

Bytes _native_session_encrypt(NativeChunkSession* s, const Bytes& nonce, const Bytes& data) {
    if (!s) throw Error("native session unavailable");
    if (nonce.size() != kNonceLength) throw Error("native AES-GCM session encryption failed");
    Bytes out(data.size() + (s->algorithm == "HYBRID" ? 2 * kTagLength : kTagLength));
    out.resize(native_session_seal(*s, nonce.data(), data.data(), data.size(), out.data()));
    return out;
}

Bytes _native_session_decrypt(NativeChunkSession* s, const Bytes& nonce, const Bytes& data) {
    if (!s) throw Error("native session unavailable");
    if (nonce.size() != kNonceLength) throw Error("native AES-GCM session decryption failed");
    std::size_t overhead = s->algorithm == "HYBRID" ? 2 * kTagLength : kTagLength;
    if (data.size() < overhead) throw CipherAuthError();
    Bytes out(std::max<std::size_t>(data.size() - overhead, 1));
    out.resize(native_session_open(*s, nonce.data(), data.data(), data.size(), out.data()));
    return out;
}

void _close_native_chunk_session(NativeChunkSessionPtr& session_info) { session_info.reset(); }

// ---------------------------------------------------------------------------------------------
// Job temp files

JobTempFile::~JobTempFile() { close(); }

JobTempFile& JobTempFile::operator=(JobTempFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void JobTempFile::close() {
    if (fd_ >= 0) ::close(fd_);  // also drops the lock
    fd_ = -1;
}

bool job_temp_in_use(const fs::path& temp_path) {
    int fd = ::open(temp_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    Fd guard(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // closing the descriptor releases it
    return errno == EWOULDBLOCK;
}

// ---------------------------------------------------------------------------------------------
// Job metadata

std::string encrypt_job_metadata_json(const EncryptionMetadata& m) {
    // The header's members without its version.
    nlohmann::ordered_json j = header_values(m);
    j.erase("version");
    // Default JSON separators (", " and ": "), non-ASCII escaped.
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
        if (!first) out += ", ";
        first = false;
        out += nlohmann::ordered_json(key).dump(-1, ' ', true);
        out += ": ";
        out += value.dump(-1, ' ', true);
    }
    out += "}";
    return out;
}

EncryptionMetadata parse_encrypt_job_metadata(std::string_view metadata_json) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(metadata_json);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Invalid job metadata: {}", e.what()));
    }
    if (!j.is_object()) throw Error("Invalid job metadata: not an object");
    auto required_text = [&](const char* key) -> std::string {
        if (!j.contains(key) || !j[key].is_string()) throw Error(fmt::format("Invalid job metadata: missing {}", key));
        return j[key].get<std::string>();
    };
    auto optional_bytes = [&](const char* key) -> Bytes {
        if (!j.contains(key) || !j[key].is_string()) return {};
        std::string v = j[key].get<std::string>();
        return v.empty() ? Bytes{} : b64d(v);
    };
    EncryptionMetadata m;
    m.algorithm = required_text("algorithm");
    m.kdf_profile = (j.contains("kdf_profile") && j["kdf_profile"].is_string()) ? j["kdf_profile"].get<std::string>()
                                                                                 : std::string("ARGON2ID");
    m.salt = b64d(required_text("salt"));
    m.chunk_nonce = b64d(required_text("chunk_nonce"));
    m.user_wrap_nonce = b64d(required_text("user_wrap_nonce"));
    m.account_wrap_nonce = b64d(required_text("account_wrap_nonce"));
    m.wrapped_user_key = b64d(required_text("wrapped_user_key"));
    m.wrapped_account_key = b64d(required_text("wrapped_account_key"));
    if (!j.contains("chunk_size") || !j["chunk_size"].is_number_integer())
        throw Error("Invalid job metadata: missing chunk_size");
    m.chunk_size = j["chunk_size"].get<std::int64_t>();
    // A sealed chunk's length must fit its 4-byte field.
    if (m.chunk_size <= 0 || m.chunk_size > (std::int64_t{1} << 30)) throw Error("Invalid job metadata: chunk_size");
    m.private_meta_nonce = optional_bytes("private_meta_nonce");
    m.encrypted_private_metadata = optional_bytes("private_metadata");
    m.header_signature = optional_bytes("header_signature");
    m.decoy_trailer_len = (j.contains("decoy_trailer_len") && j["decoy_trailer_len"].is_number_integer())
                              ? j["decoy_trailer_len"].get<std::int64_t>()
                              : 0;
    if (m.decoy_trailer_len < 0) m.decoy_trailer_len = 0;
    try {
        check_key_material_lengths(m);
    } catch (const ContainerFormatError& e) {
        throw Error(fmt::format("Invalid job metadata: {}", e.what()));
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Jobs

EncryptJob _load_encrypt_job(const Row& row) {
    EncryptJob job;
    job.id = row.integer("id");
    job.metadata = parse_encrypt_job_metadata(row_text(row, "metadata_json"));
    job.temp_path = fs::path(row_text(row, "temp_path"));
    job.processed = row.integer("processed_bytes");
    return job;
}

std::optional<Row> _resume_job_if_exists(const std::string& username, const std::string& source_path,
                                         std::string_view expected_algorithm) {
    const std::string wanted = upper(trim(expected_algorithm));
    for (auto& row : list_incomplete_jobs(username)) {
        if (row_text(row, "source_path") != source_path || row_text(row, "job_type") != kEncryptJobType) continue;
        std::string algorithm = "AESGCM";
        try {
            auto j = nlohmann::json::parse(row_text(row, "metadata_json"));
            if (j.is_object() && j.contains("algorithm") && j["algorithm"].is_string())
                algorithm = j["algorithm"].get<std::string>();
        } catch (...) {
            // Unreadable metadata: the algorithm is unknown; the default decides.
        }
        if (upper(trim(algorithm)) == wanted) return row;
    }
    return std::nullopt;
}

void discard_encrypt_jobs_for(const std::string& username, const fs::path& source_path) {
    const std::string source = source_path.string();
    std::vector<Row> mine;
    for (auto& row : list_incomplete_jobs(username))
        if (row_text(row, "source_path") == source && row_text(row, "job_type") == kEncryptJobType) mine.push_back(row);
    // Refuse before removing anything, so a running job is never left half cleaned.
    for (auto& row : mine)
        if (job_temp_in_use(row_text(row, "temp_path"))) throw BusyError();
    if (job_temp_in_use(encrypt_temp_path(source_path))) throw BusyError();
    // The file goes before its row: a run killed in between leaves a row without a file (which the
    // next run drops), never a file that no record points to.
    for (auto& row : mine) {
        remove_fragment(row_text(row, "temp_path"));
        delete_job(row.integer("id"));
    }
}

namespace {

// "{name}.partial" beside a plaintext "{name}" that is still there: what an interrupted run of
// this engine leaves. A container the owner named "*.partial" has no such plaintext sibling.
bool beside_its_plaintext(const fs::path& partial) {
    std::string name = partial.filename().string();
    if (name.size() <= kPartialSuffix.size() || !name.ends_with(kPartialSuffix)) return false;
    fs::path source = partial.parent_path() / name.substr(0, name.size() - kPartialSuffix.size());
    struct stat st {};
    return ::lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !is_encrypted_file(source);
}

// Ours: empty (a run killed before it wrote anything), or our magic with a header that parses.
bool is_our_unfinished_container(const fs::path& partial) {
    if (is_empty_file(partial)) {
        struct stat st {};
        return ::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!is_container_fragment(partial)) return false;
    try {
        (void)parse_new_format(partial);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool remove_orphan_partial(const fs::path& partial) {
    if (!beside_its_plaintext(partial) || !is_our_unfinished_container(partial)) return false;
    // Held while it is checked: a run that holds it (or takes it up meanwhile) keeps it.
    bool busy = false;
    JobTempFile held = open_locked_temp(partial, busy);
    if (!held.is_open()) return false;
    for (const auto& row : list_incomplete_jobs())
        if (row_text(row, "temp_path") == partial.string()) return false;
    std::error_code ec;
    return fs::remove(partial, ec);
}

namespace {

// The first half of a new job: keys, metadata and its row, without its file.
EncryptJob start_encrypt_job_row(const UserSession& session, const fs::path& source_path, std::string_view password,
                                 std::string_view watermark_text, std::string_view algorithm, bool bind_account_key,
                                 const std::optional<std::string>& original_name_override,
                                 const std::optional<std::string>& source_path_override, FileKeyCache* keys) {
    EncryptJob job;
    job.temp_path = encrypt_temp_path(source_path);
    struct stat st {};
    if (::stat(source_path.c_str(), &st) != 0) throw os_error("Cannot read", source_path, errno);
    const std::int64_t size = static_cast<std::int64_t>(st.st_size);

    // One unit of work for the clean-up and the settings (a store load each otherwise).
    bool strict = false;
    std::string profile;
    std::int64_t chunk_size = 0;
    with_connection([&](EncryptedSQLiteConnection&) {
        // Jobs of the same source share the temp name: drop the unfinished ones (and leftovers
        // of ours) before the new job claims it.
        discard_encrypt_jobs_for(session.username, source_path);
        strict = get_enterprise_controls().strict_zero_knowledge_mode;
        profile = _build_write_kdf_profile();
        chunk_size = get_configured_chunk_size(size);
    });
    // The keys come first: the key derivation takes seconds, and a run killed during it must leave
    // nothing behind. Then the job row, then its file: whenever the file exists a row points at it,
    // so a killed run never leaves a "{name}.partial" that nobody records.
    std::error_code ec;
    try {
        NewContainerInput input;
        input.algorithm = std::string(algorithm);
        input.kdf_profile = profile;
        if (bind_account_key && !session.account_key.empty()) input.account_key = session.account_key;
        std::string wm(trim(watermark_text));
        input.watermark = wm.empty() ? create_default_watermark(session) : wm;
        input.owner = session.username;
        input.original_name = original_name_override ? *original_name_override : source_path.filename().string();
        input.original_name_fallback = source_path.filename().string();
        input.created_at = local_time_text("%Y-%m-%dT%H:%M:%S");
        input.chunk_size = chunk_size;
        input.source_path = source_path_override ? std::string(trim(*source_path_override)) : std::string();
        input.decoy_trailer_len = strict ? draw_decoy_trailer_len() : 0;
        input.plaintext_size = size;

        // The key derivation runs outside any unit of work: it must not hold the store's lock.
        NewContainerKeys made = create_container_metadata(password, input, keys);
        job.metadata = std::move(made.metadata);
        job.file_key = std::move(made.file_key);
        job.data_key = std::move(made.data_key);

        if (fs::symlink_status(job.temp_path, ec).type() != fs::file_type::not_found) {
            if (!is_container_fragment(job.temp_path) && !is_empty_file(job.temp_path))
                throw Error(fmt::format("Cannot create the temporary file '{}': a file with that name already exists",
                                        job.temp_path.string()));
            bool busy = false;
            JobTempFile stale = open_locked_temp(job.temp_path, busy);
            if (busy) throw BusyError();
            fs::remove(job.temp_path, ec);
        }

        job.total = size;
        job.id = create_job(session.username, std::string(kEncryptJobType), source_path.string(), job.temp_path.string(),
                            source_path.string(), encrypt_job_metadata_json(job.metadata), size);
        job.processed = 0;
    } catch (...) {
        if (job.id) {
            try {
                delete_job(job.id);
            } catch (...) {
            }
        }
        throw;
    }
    return job;
}

// The second half: the job's file, created exclusively, locked, holding the header. Called once
// its row is stored; on failure the row goes too.
void create_encrypt_job_file(EncryptJob& job) {
    std::error_code ec;
    bool created = false;
    try {
        // Exclusive creation, never through a link, and locked at once.
        int fd = ::open(job.temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw os_error("Cannot create the temporary file", job.temp_path, errno);
        created = true;
        job.temp = JobTempFile(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            created = false;  // another run's file now: not ours to remove
            throw BusyError();
        }

        std::string header = build_header(job.metadata);
        std::string prefix(kMagicCurrent);
        std::uint8_t len[4];
        put_be32(len, static_cast<std::uint32_t>(header.size()));
        prefix.append(reinterpret_cast<const char*>(len), 4);
        prefix += header;
        write_all(job.temp.fd(), reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size(), job.temp_path);
        job.resume_length = static_cast<std::int64_t>(prefix.size());
    } catch (...) {
        // Nothing of this job may outlive a failed start: the file first, then its row.
        job.temp.close();
        if (created) fs::remove(job.temp_path, ec);
        try {
            delete_job(job.id);
        } catch (...) {
        }
        throw;
    }
}

}  // namespace

EncryptJob _build_encrypt_job(const UserSession& session, const fs::path& source_path, std::string_view password,
                              std::string_view watermark_text, std::string_view algorithm, bool bind_account_key,
                              const std::optional<std::string>& original_name_override,
                              const std::optional<std::string>& source_path_override, FileKeyCache* keys) {
    EncryptJob job = start_encrypt_job_row(session, source_path, password, watermark_text, algorithm, bind_account_key,
                                           original_name_override, source_path_override, keys);
    create_encrypt_job_file(job);
    return job;
}

namespace {

// Brings a stored job back into use: its temp file locked and checked. nullopt when the job is
// stale (its temp file missing, foreign or short, or its source changed since it was created);
// the caller then starts afresh.
std::optional<EncryptJob> claim_stored_job(const Row& row, const fs::path& source, const struct stat& source_st) {
    EncryptJob job;
    try {
        job = _load_encrypt_job(row);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only the temp file this engine names for the source: a row must not steer writes elsewhere.
    if (job.temp_path != encrypt_temp_path(source)) return std::nullopt;
    const std::int64_t total = row.integer("total_bytes", -1);
    // A source that changed since the job began would splice old and new content.
    auto created = parse_utc_micros(row_text(row, "created_at"));
    if (!created || static_cast<std::int64_t>(source_st.st_size) != total || mtime_micros(source_st) > *created ||
        ctime_micros(source_st) > *created)
        return std::nullopt;
    bool busy = false;
    job.temp = open_locked_temp(job.temp_path, busy);
    if (busy) throw BusyError();
    if (!job.temp.is_open()) return std::nullopt;
    auto length = checked_resume_length(job.temp.fd(), job.metadata, job.processed, total);
    if (!length) return std::nullopt;
    job.resume_length = *length;
    job.total = total;
    return job;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stages of encrypt_file

namespace {

// What the write stage leaves for the commit: the source still open, as it was at the start.
struct SourceAtStart {
    Fd fd;
    SourceState state;
};

// Failures after the job exists: keep it for a later run; the temp file stays as the last
// checkpoint left it.
void keep_job_for_later(const PreparedEncryption& prepared, std::int64_t processed, const std::string& what) {
    try {
        auto row = get_job(prepared.job.id);
        if (row) {
            std::string status = lower(row->text("status"));
            if (status != "paused" && status != "cancelled") update_job(prepared.job.id, processed, "paused");
        }
    } catch (...) {
    }
    audit_quietly(prepared.user, prepared.target, "failed", what);
}

}  // namespace

bool finish_replaced_job(const std::string& username, const fs::path& source) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_encrypted_file(source)) return false;
    // An earlier run replaced the file and was stopped before its job row went (a group's
    // bookkeeping comes after its files): finish it, guard and audit included.
    try {
        bool ours = false;
        for (const auto& row : list_incomplete_jobs(username))
            ours = ours || (row_text(row, "source_path") == source.string() && row_text(row, "job_type") == kEncryptJobType);
        if (ours && !is_protected_path(source)) protect_encrypted_path(source);
        discard_encrypt_jobs_for(username, source);
        if (ours) audit_quietly(username, source.string(), "success", "finished after an interrupted run");
    } catch (...) {
    }
    return true;
}

namespace {
std::optional<PreparedEncryption> prepare_encryption_stage(const OperationContext& ctx, const fs::path& path,
                                                           std::string_view password, const UserSession& session,
                                                           const EncryptOptions& options, bool create_job_file);
}  // namespace

std::optional<PreparedEncryption> prepare_encryption(const OperationContext& ctx, const fs::path& path,
                                                     std::string_view password, const UserSession& session,
                                                     const EncryptOptions& options) {
    return prepare_encryption_stage(ctx, path, password, session, options, true);
}

namespace {

// `create_job_file` false: a new job's file is left to the caller, who creates it once the unit
// of work that holds its row has been stored.
std::optional<PreparedEncryption> prepare_encryption_stage(const OperationContext& ctx, const fs::path& path,
                                                           std::string_view password, const UserSession& session,
                                                           const EncryptOptions& options, bool create_job_file) {
    // 1. Candidates only. The file is the path as given (its folders' links resolved), never what a
    // link in its place points to: a link swapped in after a folder was listed must not steer the
    // encryption (and the replace) to another file.
    std::error_code ec;
    fs::path given = fs::absolute(path, ec).lexically_normal();
    if (ec || !given.has_filename()) return std::nullopt;
    fs::path folder = fs::weakly_canonical(given.parent_path(), ec);
    if (ec || folder.empty()) return std::nullopt;
    const fs::path resolved = folder / given.filename();
    struct stat listed {};
    if (::lstat(resolved.c_str(), &listed) != 0) return std::nullopt;
    if (!S_ISREG(listed.st_mode)) {
        // A job begun on a file that a link (or anything else) has replaced since has nothing
        // left to do: it goes, with its temp file.
        try {
            discard_encrypt_jobs_for(session.username, resolved);
        } catch (...) {
        }
        return std::nullopt;
    }
    if (is_lock_marker(resolved)) return std::nullopt;
    if (finish_replaced_job(session.username, resolved)) return std::nullopt;
    PreparedEncryption prepared;
    prepared.path = resolved;
    prepared.target = resolved.string();
    prepared.user = session.username;
    prepared.device = static_cast<std::uint64_t>(listed.st_dev);
    prepared.inode = static_cast<std::uint64_t>(listed.st_ino);
    const std::string& user = prepared.user;
    const std::string& target = prepared.target;
    // A stop requested before the run began leaves nothing at all behind.
    ctx.check_stop("Encryption");

    std::optional<EncryptJob> job;
    std::string chosen;
    try {
        // The application's own state (database, key file, logs...) is never encrypted, whichever
        // way a path leads there.
        refuse_application_state(resolved);
        const bool bound = options.bind_account_key && !session.account_key.empty();
        // With the operation's file key already derived, a new job's row joins this unit of work
        // too: one store load and one store write per file. Otherwise the derivation must run
        // outside the store's lock, in a unit of its own.
        const bool row_in_this_unit = options.keys && options.keys->holds_write_key(password);
        // Steps 2 to 4 read the store several times: one unit of work for all of them.
        with_connection([&](EncryptedSQLiteConnection&) {
            // 2. Admin file policy.
            if (options.policy_source_override) {
                fs::path policy_path = fs::weakly_canonical(fs::absolute(*options.policy_source_override, ec), ec);
                enforce_file_policy(ec ? *options.policy_source_override : policy_path);
            } else {
                enforce_file_policy(resolved);
            }
            // 3. Algorithm.
            chosen = choose_algorithm(options.algorithm);

            // 4. A job to continue.
            if (auto row = _resume_job_if_exists(user, target, chosen)) {
                job = claim_stored_job(*row, resolved, listed);
                if (!job) {
                    // Stale: the row goes (and the fragment, which no longer matches anything).
                    discard_encrypt_jobs_for(user, resolved);
                }
            }
            if (!job && row_in_this_unit) {
                std::string wm(trim(options.watermark_text));
                prepared.watermark = wm.empty() ? create_default_watermark(session) : wm;
                job = start_encrypt_job_row(session, resolved, password, prepared.watermark, chosen, bound,
                                            options.original_name_override, options.source_path_override, options.keys);
            }
        });
        // 5. Or a new one. Its file is created only once its row is stored.
        if (job && !job->temp.is_open()) {
            if (create_job_file) create_encrypt_job_file(*job);
        } else if (!job) {
            std::string wm(trim(options.watermark_text));
            prepared.watermark = wm.empty() ? create_default_watermark(session) : wm;
            job = _build_encrypt_job(session, resolved, password, prepared.watermark, chosen, bound,
                                     options.original_name_override, options.source_path_override, options.keys);
        }
    } catch (const std::exception& e) {
        audit_quietly(user, target, "failed", e.what());
        throw;
    }
    prepared.job = std::move(*job);

    try {
        // 7. Keys (a wrong password on a continued job fails here, before anything is written).
        if (prepared.job.data_key) {
            prepared.data_key = std::move(*prepared.job.data_key);
            prepared.job.data_key.reset();
        } else {
            const EncryptionMetadata& meta = prepared.job.metadata;
            auto derive = [&] { return derive_file_key(password, meta.salt, std::string_view(meta.kdf_profile)); };
            SecretBytes own;
            const SecretBytes& file_key =
                options.keys ? options.keys->read_key(password, meta.salt, meta.kdf_profile, derive) : (own = derive());
            try {
                prepared.data_key = unwrap_data_key(meta, file_key);
            } catch (const CipherAuthError&) {
                throw WrongPasswordError();
            }
        }
    } catch (const std::exception& e) {
        audit_quietly(user, target, "failed", e.what());
        throw;
    }
    return prepared;
}

}  // namespace

namespace {

// 8. The source, opened without following a link (nor blocking on a FIFO), must be the very file
// that was looked at when the run was prepared; the temp file is cut back to the accounted
// records and both are positioned.
SourceAtStart open_source(const PreparedEncryption& prepared) {
    const fs::path& resolved = prepared.path;
    int src = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (src < 0 && errno == ELOOP) throw SourceChangedError();
    if (src < 0) throw os_error("Cannot read", resolved, errno);
    SourceAtStart source{Fd(src), {}};
    struct stat st {};
    if (::fstat(src, &st) != 0) throw os_error("Cannot read", resolved, errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != prepared.device ||
        static_cast<std::uint64_t>(st.st_ino) != prepared.inode)
        throw SourceChangedError();
    source.state = source_state(st);
    const EncryptJob& job = prepared.job;
    // The header already holds the size the job began with: a file that changed since then
    // would give a container that refuses to open.
    if (job.processed > source.state.size || (job.total >= 0 && source.state.size != job.total))
        throw SourceChangedError();

    // Anything past the accounted chunks (a killed run, a partial trailer) goes first.
    const int temp_fd = job.temp.fd();
    if (::ftruncate(temp_fd, static_cast<off_t>(job.resume_length)) != 0)
        throw os_error("Cannot write", job.temp_path, errno);
    if (::lseek(temp_fd, static_cast<off_t>(job.resume_length), SEEK_SET) < 0)
        throw os_error("Cannot write", job.temp_path, errno);
    if (job.processed > 0 && ::lseek(src, static_cast<off_t>(job.processed), SEEK_SET) < 0)
        throw os_error("Cannot read", resolved, errno);
    return source;
}

// A checkpoint: the processed count recorded, and a pause or cancel of the job row (another
// thread or process) kept. One unit of work: the status read and the record written together.
// Gives the status it found, lower-cased.
std::string record_checkpoint(const EncryptJob& job, std::int64_t processed) {
    return with_connection([&](EncryptedSQLiteConnection&) {
        auto row = get_job(job.id);
        std::string seen = row ? lower(row->text("status")) : std::string();
        update_job(job.id, processed, seen == "paused" || seen == "cancelled" ? seen : "running");
        return seen;
    });
}

// Where a run stands at a checkpoint: the plaintext bytes counted and the temp file's length that
// holds exactly their records.
struct RunPosition {
    std::int64_t processed = 0;
    std::int64_t length = 0;
};

// An operator's pause or cancel, found by the checkpoint taken at `at`.
struct FoundStop {
    StopReason reason;
    RunPosition at;
};

// The checkpoints of one run, recorded on another thread while sealing and writing go on: the
// store's unit of work ends in a flush of the database, which waits behind this file's own data
// on its way to the disk (about 0.2 s at a time for a large file here) and would otherwise halt
// the pipeline four times per GiB. One at a time. What one found (an operator's pause or cancel,
// or a failure of the store, rethrown) is acted upon as soon as it is done.
class Checkpoints {
public:
    explicit Checkpoints(const EncryptJob& job) : job_(job), on_this_thread_(holds_unit_of_work_lock()) {}
    ~Checkpoints() {
        if (pending_.valid()) pending_.wait();
    }
    Checkpoints(const Checkpoints&) = delete;
    Checkpoints& operator=(const Checkpoints&) = delete;

    // Records `at` once the one before is done, unless that one found a stop. A caller already
    // inside a unit of work holds the store's lock: then the checkpoint is taken here.
    void start(RunPosition at) {
        if (finish()) return;
        if (on_this_thread_) {
            take(record_checkpoint(job_, at.processed), at);
            return;
        }
        pending_at_ = at;
        pending_ = std::async(std::launch::async, [this, at] { return record_checkpoint(job_, at.processed); });
    }
    // A stop found by a checkpoint already done.
    std::optional<FoundStop> poll() {
        if (pending_.valid() && pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            take(pending_.get(), pending_at_);
        return found_;
    }
    // The same, waiting for the one in progress.
    std::optional<FoundStop> finish() {
        if (pending_.valid()) take(pending_.get(), pending_at_);
        return found_;
    }

private:
    void take(const std::string& status, RunPosition at) {
        if (found_) return;
        if (status == "paused") found_ = FoundStop{StopReason::pause, at};
        if (status == "cancelled") found_ = FoundStop{StopReason::cancel, at};
    }

    const EncryptJob& job_;
    bool on_this_thread_;
    std::future<std::string> pending_;
    RunPosition pending_at_;
    std::optional<FoundStop> found_;
};

// Stops the run for the caller's stop: the job keeps exactly the records counted.
[[noreturn]] void stop_job(const EncryptJob& job, std::int64_t processed, StopReason reason) {
    update_job(job.id, processed, reason == StopReason::pause ? "paused" : "cancelled");
    throw OperationStopped(reason, "Encryption");
}

// Stops the run where the checkpoint that found the operator's stop stood: its record already
// holds that count and the status, and what was written after it is cut away, so the temp file
// holds exactly the records counted. Call it with no write in flight.
[[noreturn]] void stop_at_checkpoint(const EncryptJob& job, const FoundStop& found, std::int64_t& processed) {
    if (::ftruncate(job.temp.fd(), static_cast<off_t>(found.at.length)) != 0)
        throw os_error("Cannot write", job.temp_path, errno);
    processed = found.at.processed;
    throw OperationStopped(found.reason, "Encryption");
}

// 9. Chunks: read, sealed and written in order, with checkpoints; then the decoy trailer.
// `processed` follows every record known to be written, so the failure path records exactly that
// (a record still in flight when a run fails is cut away by the next run).
//
// With more than one record to go, record i+1 is read and sealed on this thread while record i
// is written on another and hashed on a third, in two buffers of one record each (within three
// chunks of memory). The last checkpoint may still be in progress on return: the caller
// finishes it.
void write_records(const OperationContext& ctx, const PreparedEncryption& prepared, int src, std::int64_t total,
                   RecordWriter& writer, std::int64_t& processed, Checkpoints& checkpoints) {
    const EncryptionMetadata& meta = prepared.job.metadata;
    const std::int64_t chunk_size = meta.chunk_size;
    const auto started = ProgressClock::now();
    std::uint64_t chunk_number = static_cast<std::uint64_t>(processed / chunk_size);
    RecordCipher cipher(meta.algorithm, prepared.data_key, meta.chunk_nonce);
    // A file smaller than a chunk gets a buffer of its own size: a chunk-sized one would fault in
    // (and zero) a whole huge page for every small file of a folder.
    const std::size_t payload = static_cast<std::size_t>(std::min<std::int64_t>(chunk_size, std::max<std::int64_t>(1, total - processed)));
    const std::size_t record_size = kRecordLengthField + payload + cipher.overhead();
    const bool two_threads = total - processed > chunk_size;
    ChunkBuffer first(record_size);
    std::optional<ChunkBuffer> second;
    if (two_threads) second.emplace(record_size);
    // Declared after the buffers: the records they hold are hashed before they go.
    HashedBeforeRelease hashed(writer);
    // Declared after the buffers: its thread finishes the record in flight before they go.
    std::optional<WriteBehind> behind;
    if (two_threads) behind.emplace([&writer](const std::uint8_t* p, std::size_t n) { writer.write(p, n); });
    std::int64_t in_flight = 0;         // plaintext bytes of the record handed to the other thread
    std::size_t in_flight_length = 0;   // and its length in the file
    std::int64_t length = writer.length();  // the temp file's length that holds `processed`
    auto settle = [&] {
        if (behind) behind->drain();
        processed += in_flight;
        length += static_cast<std::int64_t>(in_flight_length);
        in_flight = 0;
        in_flight_length = 0;
    };
    // An operator's stop found by a checkpoint, or the caller's, leaves the job with exactly the
    // chunks its count holds, marked as asked.
    auto stop_here = [&](StopReason reason) {
        settle();
        if (std::optional<FoundStop> found = checkpoints.finish()) stop_at_checkpoint(prepared.job, *found, processed);
        stop_job(prepared.job, processed, reason);
    };

    // A file sealed whole in one record needs no checkpoint: the commit follows at once, and a run
    // killed before it starts the file again from its header, which costs no more than the
    // checkpoint's unit of work of the store would.
    const bool one_record = processed == 0 && total <= chunk_size;
    auto last_checkpoint = ProgressClock::now();
    std::int64_t since_checkpoint = 0;
    bool use_second = false;
    for (;;) {
        ChunkBuffer& buffer = use_second ? *second : first;
        std::uint8_t* record = buffer.data();
        // The record this buffer held last is written (counted in `length`) and must be hashed
        // before the buffer is filled again.
        if (behind) writer.hashed_through(length);
        // A source that grew past the buffer shows on the next read, and is refused below.
        std::size_t n = read_full(src, record + kRecordLengthField, payload, prepared.path);
        buffer.touch(kRecordLengthField + n);
        if (n == 0) break;
        // A file that grows while it is read (a log being written) would never end here, and
        // will be refused before the replace anyway.
        if (processed + in_flight + static_cast<std::int64_t>(n) > total) throw SourceChangedError();
        const std::size_t sealed = cipher.seal_record(chunk_number, record, n);
        buffer.touch(sealed);
        if (behind) {
            // Hashed from the buffer while it is written, at its place after the record in flight.
            writer.hash_ahead(length + static_cast<std::int64_t>(in_flight_length), record, sealed);
            behind->post(record, sealed);  // returns once the record before is written
            processed += in_flight;
            length += static_cast<std::int64_t>(in_flight_length);
            in_flight = static_cast<std::int64_t>(n);
            in_flight_length = sealed;
            use_second = !use_second;
        } else {
            writer.write(record, sealed);
            processed += static_cast<std::int64_t>(n);
            length = writer.length();
        }
        since_checkpoint += static_cast<std::int64_t>(n);
        ++chunk_number;

        auto now = ProgressClock::now();
        const bool last = processed + in_flight >= total;
        if (last && !one_record) {
            // The last one counts every record; the commit waits for it.
            settle();
            checkpoints.start({processed, length});
        } else if (since_checkpoint >= kJobCheckpointBytes ||
                   std::chrono::duration<double>(now - last_checkpoint).count() >= kJobCheckpointSeconds) {
            // Counts the records known to be written; the one in flight goes on meanwhile.
            checkpoints.start({processed, length});
            last_checkpoint = now;
            since_checkpoint = 0;
        }
        // Progress counts the record in flight too: it is sealed and on its way to the file.
        ctx.report(processed + in_flight, total, started, "Encrypting");
        if (std::optional<FoundStop> found = checkpoints.poll()) stop_here(found->reason);
        if (ctx.stop_requested()) stop_here(ctx.stop.reason());
    }
    settle();
    // 10. Decoy trailer.
    if (meta.decoy_trailer_len > 0) {
        Bytes trailer = random_bytes(static_cast<std::size_t>(meta.decoy_trailer_len));
        writer.write(trailer.data(), trailer.size());
    }
}

}  // namespace

namespace {

// 11. The container must frame exactly the plaintext that is about to be replaced: the file at the
// path is still the one that was read, unchanged since the start, and every byte of it was sealed.
void confirm_source_unchanged(const PreparedEncryption& prepared, const SourceAtStart& source, std::int64_t processed) {
    struct stat now_st {};
    struct stat open_st {};
    if (::fstat(source.fd.get(), &open_st) != 0 || source_state(open_st) != source.state ||
        ::lstat(prepared.path.c_str(), &now_st) != 0 || source_state(now_st) != source.state ||
        processed != source.state.size)
        throw SourceChangedError();
}

}  // namespace

namespace {

void record_finished(EncryptedSQLiteConnection& conn, const BookkeepingGroup::Finished& f) {
    complete_job(f.job_id);
    delete_job(f.job_id);
    upsert_watermark(f.target, f.watermark, f.user);
    log_audit(conn, f.user, "encrypt", f.target, "success", fmt::format("algorithm={}; watermark={}", f.algorithm, f.watermark));
}

void commit_encryption_into(PreparedEncryption& prepared, RecordWriter& writer, BookkeepingGroup* group);

}  // namespace

BookkeepingGroup::~BookkeepingGroup() {
    try {
        commit();
    } catch (...) {
        // The rows stay: a resume finishes those files.
    }
}

void BookkeepingGroup::add(Finished finished) {
    pending_.push_back(std::move(finished));
    if (pending_.size() >= kFiles) commit();
}

void BookkeepingGroup::commit() {
    if (pending_.empty()) return;
    // The guard first, for every container of the group in one run; the rows go after it, so a
    // run stopped in between leaves rows that tell a resume to put the guard on.
    std::vector<std::pair<fs::path, std::optional<std::string>>> containers;
    for (const auto& f : pending_) containers.emplace_back(fs::path(f.target), f.content_hash);
    protect_encrypted_paths(containers);
    with_connection([&](EncryptedSQLiteConnection& conn) {
        for (const auto& f : pending_) record_finished(conn, f);
    });
    pending_.clear();
}

void commit_encryption(PreparedEncryption& prepared, RecordWriter& writer) {
    commit_encryption_into(prepared, writer, nullptr);
}

namespace {

void check_temp_length(const EncryptJob& job, const RecordWriter& writer) {
    struct stat temp_st {};
    if (::fstat(job.temp.fd(), &temp_st) != 0 || static_cast<std::int64_t>(temp_st.st_size) != writer.length())
        throw Error(fmt::format("The temporary file '{}' does not hold the expected data", job.temp_path.string()));
}

void put_container_in_place(const PreparedEncryption& prepared, ReplaceSteps steps) {
    const EncryptJob& job = prepared.job;
    std::error_code ec;
    try {
        replace_guarded_file(job.temp_path, prepared.path, steps);
    } catch (...) {
        // The replace removed the temp file: a row left behind would later resume onto nothing.
        if (!fs::exists(fs::symlink_status(job.temp_path, ec))) {
            try {
                delete_job(job.id);
            } catch (...) {
            }
        }
        throw;
    }
}

// The bookkeeping of a container now in place: added to the group, or without one guarded and
// recorded at once.
void finish_placed(PreparedEncryption& prepared, std::optional<std::string> hash, BookkeepingGroup* group) {
    EncryptJob& job = prepared.job;
    job.temp.close();
    BookkeepingGroup::Finished finished{job.id, prepared.target, prepared.watermark, prepared.user, job.metadata.algorithm,
                                        std::move(hash)};
    if (group) {
        group->add(std::move(finished));
        return;
    }
    protect_encrypted_path(prepared.path, finished.content_hash);
    with_connection([&](EncryptedSQLiteConnection& conn) { record_finished(conn, finished); });
}

void commit_encryption_into(PreparedEncryption& prepared, RecordWriter& writer, BookkeepingGroup* group) {
    check_temp_length(prepared.job, writer);
    put_container_in_place(prepared, {});
    finish_placed(prepared, writer.finish_hash(), group);
}

}  // namespace

namespace {

std::mutex running_jobs_mutex;
std::multiset<std::int64_t> running_jobs;

// Marks a job as run by this process for the life of the scope.
class RunningJob {
public:
    explicit RunningJob(std::int64_t id) : id_(id) {
        std::lock_guard lock(running_jobs_mutex);
        running_jobs.insert(id_);
    }
    ~RunningJob() {
        std::lock_guard lock(running_jobs_mutex);
        running_jobs.erase(running_jobs.find(id_));
    }
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;

private:
    std::int64_t id_;
};

}  // namespace

bool job_running_in_this_process(std::int64_t job_id) {
    std::lock_guard lock(running_jobs_mutex);
    return running_jobs.count(job_id) > 0;
}

bool encrypt_file(const OperationContext& ctx, const fs::path& path, std::string_view password, const UserSession& session,
                  const EncryptOptions& options) {
    return encrypt_file_in_group(ctx, path, password, session, options, nullptr);
}

namespace {

// A file of a group whose container is complete in its temp file but not yet in place.
struct Sealed {
    PreparedEncryption* prepared;
    std::size_t given;  // its index in the caller's list
    SourceState state;  // the source as it was read
    std::int64_t processed;
    std::optional<std::string> hash;
    std::unique_ptr<RunningJob> running;
};

// Steps 8 to 11 for a prepared file of a group whose job file exists.
Sealed seal_prepared(const OperationContext& ctx, PreparedEncryption& prepared, std::size_t given) {
    auto running = std::make_unique<RunningJob>(prepared.job.id);
    std::int64_t processed = prepared.job.processed;
    try {
        SourceAtStart source = open_source(prepared);
        RecordWriter writer(prepared.job.temp.fd(), prepared.job.temp_path, prepared.job.resume_length,
                            static_cast<std::size_t>(prepared.job.metadata.chunk_size));
        // Within the try: a checkpoint still in progress is done before a failure is recorded.
        Checkpoints checkpoints(prepared.job);
        write_records(ctx, prepared, source.fd.get(), source.state.size, writer, processed, checkpoints);
        confirm_source_unchanged(prepared, source, processed);
        check_temp_length(prepared.job, writer);
        std::optional<std::string> hash = writer.finish_hash();
        // The last checkpoint went on while the hash was finished.
        if (std::optional<FoundStop> found = checkpoints.finish()) stop_at_checkpoint(prepared.job, *found, processed);
        return Sealed{&prepared, given, source.state, processed, std::move(hash), std::move(running)};
    } catch (const std::exception& e) {
        keep_job_for_later(prepared, processed, e.what());
        throw;
    }
}

// Step 12 for the sealed files of a group: their temp files reach the disk together, then each
// replaces its file (still the file that was read), then each folder is made durable once. A
// flush of the disk per file would cost more than the encryption of a small file. A kill at any
// moment leaves each file its plaintext or its complete container, with its job row until the
// group's bookkeeping. Gives the first failure; the files after it are still put in place.
std::exception_ptr put_sealed_in_place(std::vector<Sealed>& sealed, BookkeepingGroup& group,
                                       const std::vector<fs::path>& files, std::vector<fs::path>& done) {
    if (sealed.empty()) return nullptr;
    std::vector<fs::path> temps;
    for (const auto& s : sealed) temps.push_back(s.prepared->job.temp_path);
    try {
        make_files_durable(temps);
    } catch (const std::exception& e) {
        for (const auto& s : sealed) keep_job_for_later(*s.prepared, s.processed, e.what());
        sealed.clear();
        return std::current_exception();
    }
    std::exception_ptr first;
    std::vector<fs::path> folders;
    std::vector<Sealed*> placed;
    for (auto& s : sealed) {
        try {
            struct stat now {};
            if (::lstat(s.prepared->path.c_str(), &now) != 0 || source_state(now) != s.state) throw SourceChangedError();
            put_container_in_place(*s.prepared, {.flush_temp = false, .flush_folder = false});
            folders.push_back(s.prepared->path.parent_path());
            placed.push_back(&s);
        } catch (const std::exception& e) {
            keep_job_for_later(*s.prepared, s.processed, e.what());
            if (!first) first = std::current_exception();
        }
    }
    flush_directories(folders);
    try {
        for (Sealed* s : placed) {
            PreparedEncryption& prepared = *s->prepared;
            done.push_back(files[s->given]);
            finish_placed(prepared, s->hash, &group);
        }
    } catch (...) {
        // The bookkeeping failed: the rows stay, so a resume guards and records these files.
        if (!first) first = std::current_exception();
    }
    sealed.clear();
    return first;
}

// Steps 8 to 12 for a prepared file whose job file exists.
void run_prepared(const OperationContext& ctx, PreparedEncryption& prepared, BookkeepingGroup* group) {
    Sealed sealed = seal_prepared(ctx, prepared, 0);  // keeps the job for later itself when it fails
    try {
        put_container_in_place(prepared, {});
        finish_placed(prepared, std::move(sealed.hash), group);
    } catch (const std::exception& e) {
        keep_job_for_later(prepared, sealed.processed, e.what());
        throw;
    }
}

}  // namespace

bool encrypt_file_in_group(const OperationContext& ctx, const fs::path& path, std::string_view password,
                           const UserSession& session, const EncryptOptions& options, BookkeepingGroup* group) {
    std::optional<PreparedEncryption> prepared = prepare_encryption(ctx, path, password, session, options);
    if (!prepared) return false;
    run_prepared(ctx, *prepared, group);
    return true;
}

void encrypt_files_in_group(const OperationContext& ctx, const std::vector<fs::path>& files, std::string_view password,
                            const UserSession& session, const EncryptOptions& options, BookkeepingGroup& group,
                            std::vector<fs::path>& done) {
    std::size_t next = 0;
    // Until the operation's file key is derived, one file at a time: the derivation must not run
    // holding the store's lock.
    while (next < files.size() && !(options.keys && options.keys->holds_write_key(password))) {
        ctx.check_stop("Encryption");
        if (encrypt_file_in_group(ctx, files[next], password, session, options, &group)) done.push_back(files[next]);
        ++next;
    }
    if (next >= files.size()) return;

    // Every job row of the batch in one unit of work; their files only once it is stored, so a
    // killed run never leaves a temp file that no row records. A failure stops the preparing; the
    // files prepared before it still run, then the failure is reported.
    std::vector<PreparedEncryption> ready;
    std::vector<std::size_t> given;  // the index in `files` of each prepared file
    std::exception_ptr failure;
    with_connection([&](EncryptedSQLiteConnection&) {
        for (; next < files.size(); ++next) {
            try {
                ctx.check_stop("Encryption");
                if (auto p = prepare_encryption_stage(ctx, files[next], password, session, options, false)) {
                    ready.push_back(std::move(*p));
                    given.push_back(next);
                }
            } catch (...) {
                failure = std::current_exception();
                break;
            }
        }
    });
    // Every container written first, then all put in place together.
    std::vector<Sealed> sealed;
    sealed.reserve(ready.size());
    std::exception_ptr stopped;
    std::size_t i = 0;
    try {
        for (; i < ready.size(); ++i) {
            ctx.check_stop("Encryption");
            if (!ready[i].job.temp.is_open()) create_encrypt_job_file(ready[i].job);
            sealed.push_back(seal_prepared(ctx, ready[i], given[i]));
        }
    } catch (...) {
        stopped = std::current_exception();
        // Jobs that never got their file go with their rows; the others stay for a resume.
        try {
            with_connection([&](EncryptedSQLiteConnection&) {
                for (std::size_t k = i; k < ready.size(); ++k)
                    if (!ready[k].job.temp.is_open()) delete_job(ready[k].job.id);
            });
        } catch (...) {
        }
    }
    // The files sealed before a failure or a stop still go in place.
    const std::exception_ptr placing = put_sealed_in_place(sealed, group, files, done);
    if (stopped) std::rethrow_exception(stopped);
    if (placing) std::rethrow_exception(placing);
    if (failure) std::rethrow_exception(failure);
}

bool encrypt_file(const OperationContext& ctx, const fs::path& path, std::string_view password, const UserSession& session,
                  std::string_view watermark_text, std::string_view algorithm, bool bind_account_key,
                  const std::optional<std::string>& original_name_override,
                  const std::optional<std::string>& source_path_override,
                  const std::optional<fs::path>& policy_source_override) {
    EncryptOptions options;
    options.watermark_text = std::string(watermark_text);
    options.algorithm = std::string(algorithm);
    options.bind_account_key = bind_account_key;
    options.original_name_override = original_name_override;
    options.source_path_override = source_path_override;
    options.policy_source_override = policy_source_override;
    return encrypt_file(ctx, path, password, session, options);
}

// ---------------------------------------------------------------------------------------------
// Many files as one operation

BatchEncryption::BatchEncryption(const OperationContext& ctx, std::string_view password, const UserSession& session,
                                 FileKeyCache* keys)
    : ctx_(ctx),
      password_(password),
      session_(session),
      own_keys_(keys ? nullptr : std::make_unique<FileKeyCache>()),
      keys_(keys ? keys : own_keys_.get()),
      group_(std::make_unique<BookkeepingGroup>()) {}

BatchEncryption::~BatchEncryption() = default;  // the group commits what is left, errors swallowed

void BatchEncryption::encrypt(const std::vector<fs::path>& files, EncryptOptions options, std::vector<fs::path>& done) {
    const ChunkBufferReuse reuse;
    options.keys = keys_;
    for (std::size_t start = 0; start < files.size(); start += BookkeepingGroup::kFiles) {
        const std::size_t end = std::min(files.size(), start + BookkeepingGroup::kFiles);
        const std::vector<fs::path> part(files.begin() + static_cast<std::ptrdiff_t>(start),
                                         files.begin() + static_cast<std::ptrdiff_t>(end));
        encrypt_files_in_group(ctx_, part, password_.view(), session_, options, *group_, done);
    }
}

void BatchEncryption::finish() { group_->commit(); }

}  // namespace marvolane
