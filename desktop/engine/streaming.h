#pragma once
// Chunked streaming encryption of a plaintext file into an "SCV1" container in place, as a
// resumable job recorded in the local store, and the chunk-size and native-session helpers that
// decryption shares.
//
// A job's temp file "{name}.partial" holds exactly the chunk records its `processed_bytes`
// accounts for whenever a run stops; a later run cuts away anything past that (a killed run may
// have written more) and appends the rest with the chunk counter continuing, so the finished
// container is byte for byte what one uninterrupted run would have written. A running job holds
// an exclusive advisory lock on its temp file, so no second run (another thread, the terminal
// shell) can write into it at the same time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cipher.h"
#include "engine/container.h"
#include "engine/progress.h"
#include "store/accounts.h"
#include "base/bytes.h"
#include "store/errors.h"
#include "store/secure_db.h"

namespace marvolane {

inline constexpr std::int64_t kJobCheckpointBytes = 268435456;  // 256 MiB of plaintext
inline constexpr double kJobCheckpointSeconds = 1.0;
inline constexpr std::string_view kEncryptJobType = "encrypt";
inline constexpr std::string_view kPartialSuffix = ".partial";

// The sentences of a stopped, busy or changed run are in base/errors.h.

// ---- Settings ----

// One whole-number setting: the stored configuration value when not empty, else the environment
// variable, else `default_value`; trimmed; not a whole number gives the default; then bounded.
std::int64_t _config_int(const std::string& name, const std::string& env_name, std::int64_t default_value,
                         std::int64_t minimum, std::int64_t maximum);
// SECURE_CHUNK_MB (default 32) bounded to 4..64, in MiB.
std::int64_t default_chunk_size_mb();
// The chunk size in bytes for a new container of `file_size` bytes.
std::int64_t get_configured_chunk_size(std::int64_t file_size = 0);

// ---- Small helpers ----

// ".{name}.{16 hex}.{purpose}.tmp" beside `target`; the purpose keeps ASCII letters, digits,
// "_", "." and "-" (others become "_"), dots and underscores are stripped from its ends, and an
// empty result becomes "tmp".
std::filesystem::path private_temp_sibling(const std::filesystem::path& target, std::string_view purpose);

// Asks the kernel to start writing a range of a file to disk without waiting for it, so that the
// final fsync of a large output has little left to do. Does nothing where there is no such call.
void start_writeback(int fd, std::int64_t offset, std::size_t length) noexcept;
// "{user} | YYYY-MM-DD HH:MM" in local time.
std::string create_default_watermark(const UserSession& session);
// "{name}.partial" beside the source.
std::filesystem::path encrypt_temp_path(const std::filesystem::path& source);

// ---- Native chunk sessions (the accelerator's AES-256-GCM key session in chunk loops) ----

struct NativeChunkSession;
struct NativeChunkSessionDeleter {
    void operator()(NativeChunkSession* s) const noexcept;
};
using NativeChunkSessionPtr = std::unique_ptr<NativeChunkSession, NativeChunkSessionDeleter>;

// None when the accelerator is unavailable, for "CHACHA20", or when opening the session fails.
NativeChunkSessionPtr _native_chunk_session(std::string_view algorithm, const SecretBytes& key);
// Throw Error("native session unavailable") without a session, Error("unsupported native session
// algorithm") for another algorithm, and NativeBackendError when the accelerator call fails.
Bytes _native_session_encrypt(NativeChunkSession* session_info, const Bytes& nonce, const Bytes& data);
Bytes _native_session_decrypt(NativeChunkSession* session_info, const Bytes& nonce, const Bytes& data);
// Buffer forms for chunk loops: `out` holds n + overhead (seal) or n - overhead (open) bytes;
// `in` and `out` may be the same buffer.
std::size_t native_session_seal(NativeChunkSession& session, const std::uint8_t* nonce, const std::uint8_t* in,
                                std::size_t n, std::uint8_t* out);
std::size_t native_session_open(NativeChunkSession& session, const std::uint8_t* nonce, const std::uint8_t* in,
                                std::size_t n, std::uint8_t* out);
// Releases the session (errors ignored) and leaves `session_info` empty.
void _close_native_chunk_session(NativeChunkSessionPtr& session_info);

// ---- Jobs ----

// An open, exclusively locked temp file of a job (closed and unlocked on destruction).
class JobTempFile {
public:
    JobTempFile() = default;
    explicit JobTempFile(int fd) : fd_(fd) {}
    ~JobTempFile();
    JobTempFile(JobTempFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    JobTempFile& operator=(JobTempFile&& o) noexcept;
    JobTempFile(const JobTempFile&) = delete;
    JobTempFile& operator=(const JobTempFile&) = delete;
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

struct EncryptJob {
    std::int64_t id = 0;
    EncryptionMetadata metadata;
    std::filesystem::path temp_path;
    std::int64_t processed = 0;
    // Set for a job built or checked in this process: the locked temp file and, for a new job,
    // the keys already derived while building it.
    JobTempFile temp;
    std::optional<SecretBytes> file_key;
    std::optional<SecretBytes> data_key;
    std::int64_t resume_length = 0;  // temp length that holds exactly `processed` (checked jobs)
    // Plaintext size when the job was created: the length sealed into its header (-1: unknown).
    std::int64_t total = -1;
};

// The job's key material as stored, keys in the fixed order, default separators (", ", ": ").
std::string encrypt_job_metadata_json(const EncryptionMetadata& metadata);
// Reads `metadata_json` back (throws Error on a missing required key or bad Base64).
EncryptionMetadata parse_encrypt_job_metadata(std::string_view metadata_json);

// Creates "{name}.partial" exclusively (refusing links) and locks it, records the job and writes
// magic, header length and header. Other unfinished encrypt jobs of the same source are removed
// first (refused with kJobBusyText while one of them is running).
EncryptJob _build_encrypt_job(const UserSession& session, const std::filesystem::path& source_path,
                              std::string_view password, std::string_view watermark_text, std::string_view algorithm,
                              bool bind_account_key, const std::optional<std::string>& original_name_override,
                              const std::optional<std::string>& source_path_override);
// Metadata, temp path and processed count of a stored job (no file is touched).
EncryptJob _load_encrypt_job(const Row& row);
// The newest unfinished "encrypt" job of the user for this source whose stored algorithm
// (default "AESGCM"), upper-cased, equals `expected_algorithm`; its status is not looked at.
std::optional<Row> _resume_job_if_exists(const std::string& username, const std::string& source_path,
                                         std::string_view expected_algorithm);

// True when a run holds the lock of this temp file right now.
bool job_temp_in_use(const std::filesystem::path& temp_path);
// Removes the user's unfinished encrypt jobs for `source_path` and their temp files (a temp file
// is only removed when it is a container fragment). Throws Error(kJobBusyText) when one of them
// is running. Callers that re-encrypt a working copy use it to drop stale jobs first.
void discard_encrypt_jobs_for(const std::string& username, const std::filesystem::path& source_path);
// Removes `partial` when it is a "{name}.partial" that an interrupted run left beside its plaintext
// "{name}" and nobody uses: ours (empty, or our magic with a header that parses), held by no run
// and recorded by no job. Gives whether it was removed.
bool remove_orphan_partial(const std::filesystem::path& partial);

// Encrypts `path` in place. True when the file was encrypted, false when it is not a candidate
// (not a regular file, already a container, the folder lock marker); otherwise throws. A run
// stopped by the operator throws kEncryptionPausedText / kEncryptionCancelledText.
bool encrypt_file(const std::filesystem::path& path, std::string_view password, const UserSession& session,
                  std::string_view watermark_text = "", std::string_view algorithm = "HYBRID",
                  bool bind_account_key = true, const std::optional<std::string>& original_name_override = std::nullopt,
                  const std::optional<std::string>& source_path_override = std::nullopt,
                  const std::optional<std::filesystem::path>& policy_source_override = std::nullopt);

}  // namespace marvolane
