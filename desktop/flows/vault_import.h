#pragma once
// Importing files into the vault: in place (the file is encrypted where it lies and tracked), or
// in container-only mode as a copy in the vault's workspace whose source is then securely
// deleted. The same pipeline serves the import button, drag and drop, the command line, the scan
// wizard and the watcher of the vault folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/operation.h"
#include "base/secret_string.h"
#include "store/accounts.h"

namespace marvolane {

inline constexpr std::chrono::seconds kWatchSuppressionSpan{8};
inline constexpr const char* kPasswordsDoNotMatchText = "Passwords do not match";
inline constexpr const char* kVaultPasswordMismatchText =
    "The vault password does not open the files already in the vault. Check the vault password field.";
inline constexpr const char* kEncryptionSkippedText = "Encryption was skipped for ";

// Paths the watcher must leave alone for a while: each path an import is about to encrypt. Written
// by the worker, read by the user-interface thread.
class WatchSuppression {
public:
    using Clock = std::chrono::steady_clock;
    void suppress(const std::filesystem::path& path, std::chrono::seconds span = kWatchSuppressionSpan,
                  Clock::time_point now = Clock::now());
    // True while the path's time has not passed; an expired entry is removed and answers false.
    bool suppressed(const std::filesystem::path& path, Clock::time_point now = Clock::now());
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> until_;
};

class FileKeyCache;

// Everything an import needs, built once before the work starts.
struct EncryptContext {
    SecretString password;
    std::string algorithm;  // the window's algorithm field, chosen under policy when used
    std::string watermark;  // the watermark field, else the session's default watermark
    UserSession session;
};

// The vault password field, trimmed: at least 6 characters ("Password must be at least 6
// characters long"), and strong when `require_strong` (KeyedError "weak_password_rejected").
SecretString validate_vault_password(std::string_view field, bool require_strong = true);
EncryptContext build_encrypt_context(const UserSession& session, std::string_view password_field,
                                     std::string_view algorithm_field, std::string_view watermark_field);

// An extension rule for the file's extension wins; else `default_algorithm`; each through the
// admin policy (choose_algorithm).
std::string effective_algorithm_for_path(const std::filesystem::path& path, std::string_view default_algorithm);

// Whether the vault password is the one the vault's files were encrypted with.
enum class VaultPasswordCheck {
    matches,       // it unwraps the key of a container of the vault
    mismatch,      // it does not
    no_container,  // the vault holds no container to check it against: ask for it once more
};
// Where imports go.
struct ImportPlace {
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    std::shared_ptr<WatchSuppression> suppression;
};
// Tries the first current-format container of the vault folder, else of the tracked files.
VaultPasswordCheck check_vault_password(const ImportPlace& place, std::string_view password,
                                        const StopToken& stop = {});

class VaultImporter {
public:
    // Reads the container-only setting once, so one import keeps one mode.
    VaultImporter(const OperationContext& ctx, const EncryptContext& context, ImportPlace place);
    VaultImporter(const OperationContext& ctx, const EncryptContext& context, ImportPlace place, bool container_only);

    bool container_only() const { return container_only_; }

    // Regular files first (their file names), then folders (the full paths of the files
    // encrypted); other paths, a file that vanished meanwhile among them, are ignored. The first
    // error stops the whole import.
    std::vector<std::string> import_paths(const std::vector<std::filesystem::path>& paths);
    // One file; gives the encrypted file. A file that is not encrypted (already a container)
    // fails with "Encryption was skipped for {name}".
    std::filesystem::path import_one(const std::filesystem::path& path);
    // Every regular file below the folder; files already encrypted are skipped silently. The
    // folder (in container-only mode its copy in the workspace) is locked and tracked.
    std::vector<std::filesystem::path> encrypt_directory_in_place(const std::filesystem::path& folder);
    // The scan wizard: every regular file below the folder (at most `max_files`, for at most
    // `max_seconds`) through import_one, tagged with `tag` when it is not empty. Gives the count.
    std::size_t scan_import_folder(const std::filesystem::path& folder, const std::string& tag,
                                   std::size_t max_files, double max_seconds);

private:
    bool encrypt_target(const std::filesystem::path& target);
    void drop_copy(const std::filesystem::path& copy);
    std::filesystem::path import_one_unlocked(const std::filesystem::path& source);
    std::vector<std::filesystem::path> encrypt_directory_unlocked(const std::filesystem::path& folder);
    std::vector<std::filesystem::path> encrypt_folder_in_place(const std::filesystem::path& folder);
    std::vector<std::filesystem::path> copy_folder_into_workspace(const std::filesystem::path& folder);
    std::filesystem::path workspace() const;

    OperationContext ctx_;  // a copy: callers may pass a temporary
    const EncryptContext& context_;
    ImportPlace place_;
    bool container_only_ = false;
    // One import is one operation: its files share one key derivation.
    std::shared_ptr<FileKeyCache> keys_;
};

// A file the watcher found in the vault folder, encrypted with the vault password now typed:
// false when it is not a candidate (not an existing regular file, already a container, a password
// shorter than 6 characters); errors pass to the caller. Tracked on success.
bool encrypt_existing_vault_file(const OperationContext& ctx, const std::filesystem::path& path,
                                 const UserSession& session, std::string_view password_field,
                                 std::string_view algorithm_field, std::string_view watermark_field,
                                 const std::filesystem::path& vault_root);

// Copies `source` to the new file `target` (created exclusively, never through a link) in 1 MiB
// blocks, then its permissions and times. A stop is seen between blocks; on any failure the
// partial copy is securely deleted.
void copy_file_with_times(const OperationContext& ctx, const std::filesystem::path& source,
                          const std::filesystem::path& target);

}  // namespace marvolane
