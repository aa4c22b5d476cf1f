#pragma once
// The recovery bundle (".mvbackup"): the local account, settings, audit chain, keys and integrity
// records of an installation in one archive sealed under a bundle password, and restoring it (also
// from a legacy plain ZIP); plus the plain settings export and import.
//
// Restoring is all or nothing: every member is checked before anything is written, the members are
// written into a staging folder, and only then are the live files swapped for them under a journal,
// the replaced files kept in a ".recovery-backup-<time>" folder beside the application directory.
// A failure puts the replaced files back; a restore cut short (the process killed) is put back by
// finish_interrupted_restore() at the next start.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/operation.h"

namespace marvolane {

inline constexpr const char* kRecoveryBundleFormat = "marvolane.recovery.bundle.v1";
inline constexpr const char* kRecoveryPayloadFormat = "marvolane.recovery.payload.v1";
inline constexpr const char* kRecoveryManifestName = "recovery-manifest.json";
inline constexpr int kRecoveryBundleIterations = 310000;
inline constexpr std::size_t kRecoveryPasswordMinLength = 10;
// What a restore accepts: the store holds one database of a few megabytes and some small files.
inline constexpr std::uint64_t kMaxRestoredMemberBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxRestoredTotalBytes = 1024ull << 20;
inline constexpr std::uint64_t kMaxSettingsFileBytes = 4ull << 20;

inline constexpr const char* kBundleShortPasswordText = "Recovery bundle password must be at least 10 characters";
inline constexpr const char* kBundleMismatchText = "Recovery bundle passwords do not match";
inline constexpr const char* kBundleFormatText = "Unsupported recovery bundle format";
inline constexpr const char* kBundleAuthText =
    "The recovery bundle password is wrong, or the bundle was altered. Nothing was restored.";
inline constexpr const char* kBundleDamagedText = "The recovery bundle is damaged or incomplete. Nothing was restored.";
inline constexpr const char* kBackupInvalidPathText = "Backup archive contains an invalid path entry";
inline constexpr const char* kBackupDamagedText = "The backup archive is damaged or is not a ZIP archive. Nothing was restored.";

// ---- the envelope ---------------------------------------------------------------------------

// PBKDF2-HMAC-SHA256 of the password as typed, 310000 iterations, 32 bytes. Throws Error with the
// short-password text when the password has fewer than 10 characters once blanks are trimmed.
SecretBytes derive_recovery_bundle_key(const std::string& password, const Bytes& salt);
// Throws Error with the short-password text unless the password has 10 characters once trimmed.
void check_recovery_password_length(const std::string& password);
// Throws Error with the mismatch text when the two entries differ.
void check_recovery_passwords(const std::string& password, const std::string& repeat);
// The bundle's JSON text for an archive, under a fresh salt and nonce.
std::string seal_recovery_bundle(const SecretBytes& archive, const std::string& password);
// The archive inside a bundle's JSON text. Throws Error: the unsupported-format, damaged or
// short-password text, or the authentication text for a wrong password or an altered bundle.
SecretBytes open_recovery_bundle(std::string_view bundle_text, const std::string& password);

// ---- export ---------------------------------------------------------------------------------

// The payload archive (in memory) of the application directory `app_dir`: the manifest first, then
// the selected files, with the database in use (wherever it lies) stored as duvudo_diduvazu.db.
// Throws when the database key file is missing or an entry leads outside the directory.
SecretBytes write_recovery_zip(const std::filesystem::path& app_dir, const OperationContext& context = {});
// `chosen` with its extension replaced by (or given) ".mvbackup".
std::filesystem::path recovery_bundle_path(const std::filesystem::path& chosen);
// Builds the archive of this installation, seals it and writes the bundle; answers the path written.
std::filesystem::path export_backup(const std::filesystem::path& chosen, const std::string& password,
                                    const OperationContext& context = {});

// ---- restore --------------------------------------------------------------------------------

// True for a ".mvbackup" name, in any letter case.
bool is_recovery_bundle_path(const std::filesystem::path& path);

struct RestoreOutcome {
    int files = 0;                       // files written
    std::filesystem::path aside_folder;  // where the replaced files were kept (empty when none)
};

// Restores the archive into this installation (all or nothing, see above). Throws KeyedError
// "backup_invalid_path" for an unsafe or unexpected member, Error for an oversized or damaged
// archive or one whose database its key would not open; OperationStopped when stopped before the
// swap. Afterwards the store works on the restored database at its next unit of work.
RestoreOutcome restore_backup_archive(const SecretBytes& archive, const OperationContext& context = {});
// A bundle (".mvbackup", opened with `password`) or any other file as a legacy plain ZIP.
RestoreOutcome restore_backup(const std::filesystem::path& source, const std::string& password,
                              const OperationContext& context = {});
// Puts back the files of a restore that was cut short (or finishes one that had completed its
// swap). Run at start before the store is used; does nothing when no restore was under way.
void finish_interrupted_restore();

// ---- settings -------------------------------------------------------------------------------

// The exported settings (no secret-bearing key) as JSON indented by 2 with ASCII escapes.
void export_settings_file(const std::filesystem::path& target);
// Reads a settings file and imports it. Throws Error for an unreadable, oversized or malformed
// file, and "Invalid settings payload" for one whose content is not a settings record.
void import_settings_file(const std::filesystem::path& source);

}  // namespace marvolane
