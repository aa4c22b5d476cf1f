#pragma once
// Module-private parts of streaming encryption: the settings reader, the native chunk sessions
// and the job helpers of encrypt_file. Only the engine and its tests include this header.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/streaming.h"

namespace marvolane {

// One whole-number setting: the stored configuration value when not empty, else the environment
// variable, else `default_value`; trimmed; not a whole number gives the default; then bounded.
std::int64_t _config_int(const std::string& name, const std::string& env_name, std::int64_t default_value,
                         std::int64_t minimum, std::int64_t maximum);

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

// Creates "{name}.partial" exclusively (refusing links) and locks it, records the job and writes
// magic, header length and header. Other unfinished encrypt jobs of the same source are removed
// first (refused with BusyError while one of them is running).
EncryptJob _build_encrypt_job(const UserSession& session, const std::filesystem::path& source_path,
                              std::string_view password, std::string_view watermark_text, std::string_view algorithm,
                              bool bind_account_key, const std::optional<std::string>& original_name_override,
                              const std::optional<std::string>& source_path_override, FileKeyCache* keys = nullptr);
// Metadata, temp path and processed count of a stored job (no file is touched).
EncryptJob _load_encrypt_job(const Row& row);
// The newest unfinished "encrypt" job of the user for this source whose stored algorithm
// (default "AESGCM"), upper-cased, equals `expected_algorithm`; its status is not looked at.
std::optional<Row> _resume_job_if_exists(const std::string& username, const std::string& source_path,
                                         std::string_view expected_algorithm);

// The bookkeeping of the files an operation over many files finished (their guard put on, job
// rows dropped, watermark and audit recorded), held back so that a group of files costs one run
// of the protect tool and one unit of work of the store instead of one each. Until the group is committed a finished file keeps its job row, so a
// resume after a kill finds the file already a container and finishes it (the row dropped, the
// guard put back if it is missing, the success audited). Committed by commit(), on its own every
// kFiles files, and (errors swallowed) on destruction, so files finished before a failure keep
// their bookkeeping.
class BookkeepingGroup {
public:
    static constexpr std::size_t kFiles = 64;
    BookkeepingGroup() = default;
    ~BookkeepingGroup();
    BookkeepingGroup(const BookkeepingGroup&) = delete;
    BookkeepingGroup& operator=(const BookkeepingGroup&) = delete;

    struct Finished {
        std::int64_t job_id = 0;
        std::string target;
        std::string watermark;
        std::string user;
        std::string algorithm;
        std::optional<std::string> content_hash;  // of the container, for its delete token
    };
    void add(Finished finished);
    void commit();
    std::size_t pending() const { return pending_.size(); }

private:
    std::vector<Finished> pending_;
};

// Reads exactly `n` bytes at `offset`; false on an error or an early end of the file.
bool pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset);

// When `source` is already a container (a run replaced it and was stopped before its bookkeeping),
// finishes its job: the guard put back if missing, the job rows dropped, the success audited.
// False when `source` is not a container (nothing done).
bool finish_replaced_job(const std::string& username, const std::filesystem::path& source);
// encrypt_file, with the file's bookkeeping handed to `group` (null: committed at once).
bool encrypt_file_in_group(const OperationContext& ctx, const std::filesystem::path& path, std::string_view password,
                           const UserSession& session, const EncryptOptions& options, BookkeepingGroup* group);
// Encrypts `files` (a folder operation's candidates, at most a group's worth) with their job rows
// created together in one unit of work of the store once the operation's key is derived; each
// file encrypted is appended (as given) to `done` at once, so a failure keeps the list. A failure is thrown after the files prepared before it have run.
void encrypt_files_in_group(const OperationContext& ctx, const std::vector<std::filesystem::path>& files,
                            std::string_view password, const UserSession& session, const EncryptOptions& options,
                            BookkeepingGroup& group, std::vector<std::filesystem::path>& done);

}  // namespace marvolane
