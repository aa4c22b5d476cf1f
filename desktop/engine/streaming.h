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
#include <vector>

#include "engine/cipher.h"
#include "engine/container.h"
#include "base/operation.h"
#include "base/secret_string.h"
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

// True when a run holds the lock of this temp file right now.
bool job_temp_in_use(const std::filesystem::path& temp_path);
// Removes the user's unfinished encrypt jobs for `source_path` and their temp files (a temp file
// is only removed when it is a container fragment). Throws BusyError when one of them
// is running. Callers that re-encrypt a working copy use it to drop stale jobs first.
void discard_encrypt_jobs_for(const std::string& username, const std::filesystem::path& source_path);
// Removes `partial` when it is a "{name}.partial" that an interrupted run left beside its plaintext
// "{name}" and nobody uses: ours (empty, or our magic with a header that parses), held by no run
// and recorded by no job. Gives whether it was removed.
bool remove_orphan_partial(const std::filesystem::path& partial);

class FileKeyCache;
class BookkeepingGroup;

// How one file is encrypted: the choices a caller may make beyond the password.
struct EncryptOptions {
    std::string watermark_text;  // blank: the default watermark
    std::string algorithm = "HYBRID";
    bool bind_account_key = true;
    std::optional<std::string> original_name_override;
    std::optional<std::string> source_path_override;
    std::optional<std::filesystem::path> policy_source_override;
    // The operation's keys (engine/key_cache.h): set by a caller that encrypts several files in one
    // operation, so that they share one derivation. Null: this file derives its own.
    FileKeyCache* keys = nullptr;
};

// ---- The stages of encrypt_file, for callers that run them their own way ----
//
// prepare_encryption   the file checked as a candidate, policy and algorithm, the job claimed
//                      or built (keys derived, temp file created and locked), the data key ready
// RecordCipher         (engine/records.h) seals each chunk as a record, pure
// RecordWriter         (engine/records.h) writes the records in order, writeback started, hashed
// commit_encryption    the temp file replaces the plaintext, the guard and token, the bookkeeping

// A file ready to be sealed: its job (temp file locked, positioned by the write stage) and keys.
struct PreparedEncryption {
    std::filesystem::path path;  // the file as given, its folders' links resolved
    std::string target;          // path as text: the job's source and the audit target
    std::string user;
    std::string watermark;       // the watermark of a new job (empty for a continued one)
    std::uint64_t device = 0;    // the file that was looked at: the run refuses any other
    std::uint64_t inode = 0;
    EncryptJob job;
    SecretBytes data_key;
};

// Steps 1 to 7 of encrypt_file: nullopt when the file is not a candidate; throws as encrypt_file.
std::optional<PreparedEncryption> prepare_encryption(const OperationContext& ctx, const std::filesystem::path& path,
                                                     std::string_view password, const UserSession& session,
                                                     const EncryptOptions& options);
class RecordWriter;
// The last stage, once `writer` holds every record and the trailer and the source was confirmed
// unchanged: the temp file replaces the plaintext, then the guard with the content hash, then the
// job row goes and the watermark and audit are recorded in one unit of work.
void commit_encryption(PreparedEncryption& prepared, RecordWriter& writer);

// Encrypts `path` in place. True when the file was encrypted, false when it is not a candidate
// (not a regular file, already a container, the folder lock marker); otherwise throws.
// Progress goes to the context's receiver. A run is stopped after the chunk during which the
// context's stop was requested, or at a checkpoint that finds its job row "paused" or "cancelled"
// (another thread or process); either way it throws OperationStopped ("Encryption paused by
// operator" / "Encryption cancelled by operator") and leaves the job and its temp file, resumable.
// Other failures a caller acts on: WrongPasswordError (a continued job), BusyError,
// SourceChangedError, PolicyRefusalError.
bool encrypt_file(const OperationContext& ctx, const std::filesystem::path& path, std::string_view password, const UserSession& session,
                  std::string_view watermark_text = "", std::string_view algorithm = "HYBRID",
                  bool bind_account_key = true, const std::optional<std::string>& original_name_override = std::nullopt,
                  const std::optional<std::string>& source_path_override = std::nullopt,
                  const std::optional<std::filesystem::path>& policy_source_override = std::nullopt);
bool encrypt_file(const OperationContext& ctx, const std::filesystem::path& path, std::string_view password,
                  const UserSession& session, const EncryptOptions& options);

// Many files encrypted as one operation (an import of several files, a folder): one key
// derivation for all of them, their job rows stored a group at a time, and their guards and
// bookkeeping put on a group at a time (by the latest at finish() or destruction). Until then a
// finished file keeps its job row, so a run killed in between is finished by the next resume.
// Not for two threads at once.
class BatchEncryption {
public:
    // `keys`: the caller's operation keys when this batch is part of a larger operation; null,
    // its own.
    BatchEncryption(const OperationContext& ctx, std::string_view password, const UserSession& session,
                    FileKeyCache* keys = nullptr);
    ~BatchEncryption();
    BatchEncryption(const BatchEncryption&) = delete;
    BatchEncryption& operator=(const BatchEncryption&) = delete;

    // Encrypts `files` under `options` (its `keys` is replaced by this operation's), appending
    // each file encrypted (as given) to `done`. A failure is thrown once the files before it are
    // done, and they are in `done`.
    void encrypt(const std::vector<std::filesystem::path>& files, EncryptOptions options,
                 std::vector<std::filesystem::path>& done);
    // Guards the files encrypted so far and stores their bookkeeping.
    void finish();

private:
    OperationContext ctx_;
    SecretString password_;
    UserSession session_;
    std::unique_ptr<FileKeyCache> own_keys_;
    FileKeyCache* keys_;
    std::unique_ptr<BookkeepingGroup> group_;
};

// Whether an encryption of this process is running the job right now (from its preparation to its
// end), so a window stops its own run through its stop request and leaves the jobs of other
// programs to their job rows.
bool job_running_in_this_process(std::int64_t job_id);

}  // namespace marvolane
