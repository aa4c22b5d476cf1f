#pragma once
// The destructive and restoring operations on vault files, shared by the window and the terminal
// shell: permanent decrypt, protected delete (one file or a batch) and version restore. Each runs
// inside the unlocked vault and never needs Qt; the window calls them on its worker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_string.h"
#include "flows/keyed_error.h"
#include "store/accounts.h"

namespace marvolane {

struct OperationContext;

inline constexpr const char* kDecryptBlockedStrictZeroText =
    "Permanent decrypt is disabled while strict zero-knowledge mode is active.";
inline constexpr const char* kProtectedDeleteIncompleteText =
    "Protected delete did not complete; the encrypted file is still present.";
inline constexpr const char* kNoSavedVersionsText = "No saved encrypted versions were found for this file";
inline constexpr const char* kVersionMissingText = "The saved version file is missing or is not an encrypted file.";
inline constexpr int kRestoreVersionChoices = 20;

// The folders an operation unlocks for its length (the vault's container and its payload folder).
struct VaultFolders {
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
};

// Called with each path a permanent decrypt is about to write and has written, so that the
// vault's watcher leaves the new plaintext alone.
using WatchSkip = std::function<void(const std::filesystem::path&)>;

// Refuses with KeyedError("decrypt_blocked_strict_zero") while strict zero-knowledge mode is on.
void ensure_permanent_decrypt_allowed();

// Decrypts the vault file (or every container of a folder) for good, in place. The paths written
// are announced to `skip_watch` before and after the work. A wrong password fails with the
// engine's "Invalid file password" error.
void decrypt_vault_item(const OperationContext& ctx, const std::filesystem::path& target, std::string_view password,
                        const UserSession& session, const VaultFolders& folders, const WatchSkip& skip_watch = {});

// ---- protected delete -----------------------------------------------------------------------

struct DeleteRequest {
    std::filesystem::path target;
    SecretString delete_secret;  // the owner's verified login password
    std::string username;        // who asked (the session may be over by the time it runs)
    VaultFolders folders;
};

// Deletes one guarded container after its signed delete token verifies: unguard, overwrite,
// remove, record the signed result, then drop its versions (records and copies) and its tracking,
// and write the delete_file audit entry. A file that survives is guarded again, keeps its versions
// and tracking, gets a failed audit entry, and fails with kProtectedDeleteIncompleteText. A token
// that does not verify fails before anything is touched.
void protected_delete_file(const DeleteRequest& request);

struct BulkDeleteRequest {
    std::vector<std::filesystem::path> targets;
    SecretString delete_secret;
    std::string username;
    VaultFolders folders;
};

struct BulkDeleteResult {
    int deleted = 0;                              // files that are gone
    std::vector<std::filesystem::path> skipped;   // no longer there when their turn came
    std::vector<std::filesystem::path> survivors; // still present: guarded again, versions kept
};

// Deletes every target that still exists, as protected_delete_file does for one, and counts only
// the files that are gone. Survivors and vanished paths do not stop the batch; a token that does
// not verify does (files deleted before it stay deleted, and the audit says how many). Writes one
// bulk_delete audit entry ("count=N", and the failures when there were any).
BulkDeleteResult bulk_delete_files(const OperationContext& ctx, const BulkDeleteRequest& request);

// ---- versions -------------------------------------------------------------------------------

struct VersionChoice {
    std::int64_t id = 0;
    std::string created_at;
    std::filesystem::path version_path;
    std::int64_t size_bytes = 0;
};

// The newest saved versions of a vault file (at most kRestoreVersionChoices); fails with
// KeyedError("no_saved_versions") when there are none.
std::vector<VersionChoice> list_restore_choices(const std::filesystem::path& target);
// The line offered for a version: id + " | " + creation time + " | " + the version's file name.
std::string version_choice_line(const VersionChoice& choice);
// The id at the start of an offered line (before the first "|"); nullopt when there is none.
std::optional<std::int64_t> version_id_from_line(std::string_view line);

struct RestoreRequest {
    std::filesystem::path target;
    std::int64_t version_id = 0;
    std::string username;
    VaultFolders folders;
};

// Puts the chosen version back in place of the vault file (content, times and mode), after
// keeping the current container as a version of its own, and guards the result. Writes the
// restore_version audit entry. Nothing changes when the version is not one of the file's, is
// missing or is not an encrypted file.
void restore_file_version(const RestoreRequest& request);

}  // namespace marvolane
