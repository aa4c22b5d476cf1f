/*
 * Carries out permanent decrypts, deletes and version restores on guarded containers. Each of
 * these operations holds an UnlockedDirectory before it resolves its target, and keeps it until
 * the function ends. Single and bulk delete share delete_one, which reports whether the file is
 * really gone; forget_deleted then drops versions and tracking for removed files alone. Restore
 * prepares a staged copy first and touches the live container late. Deletes and restores write
 * their audit entries once the outcome is known.
 */
#include "flows/file_ops.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/operation.h"
#include "base/text.h"
#include "engine/container.h"
#include "engine/items.h"
#include "flows/owner_lists.h"
#include "flows/unlocked_directory.h"
#include "flows/vault_files.h"
#include "protection/protection.h"
#include "protection/signed_delete.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Passed as the row limit where the whole history is wanted; 1 << 20 is 1,048,576 rows.
constexpr int kAllVersions = 1 << 20;
constexpr const char* kDeleteAuditDetails = "Signed delete token verified; owner email and password verified";

// Looks at the path itself and does not follow a link, so a link whose target is missing still
// counts as present.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// An audit entry that must not turn a finished step into a failure.
void audit_quietly(const std::string& user, const std::string& action, const std::string& target,
                   const std::string& status, const std::string& details) {
    try {
        log_audit(user, action, target, status, details);
    } catch (...) {
    }
}

// Falls back to "unknown" for a missing, empty or non-text id, so the signed result of a delete
// can be recorded whatever the token holds.
std::string token_file_id(const nlohmann::json& token) {
    if (token.is_object() && token.contains("file_id") && token["file_id"].is_string()) {
        std::string id = token["file_id"].get<std::string>();
        if (!id.empty()) return id;
    }
    return "unknown";
}

// The saved copies and records of a deleted file's versions.
void drop_versions(const fs::path& target) {
    // The copies go before the records, because the records are what tells where the copies are. A
    // row with an empty path has no copy to remove.
    for (const auto& row : list_file_versions(target.string(), kAllVersions)) {
        const fs::path copy = row.text("version_path");
        if (!copy.empty()) best_effort_secure_delete(copy);
    }
    delete_file_versions(target.string());
}

enum class DeleteOutcome { removed, survived };

// One authorised delete: token, unguard, overwrite and remove, signed result. A survivor is
// guarded again at once, so a failed delete never leaves a container open to change.
DeleteOutcome delete_one(const fs::path& target, const std::string& secret) {
    // Must stay the first step: it throws when the token does not verify, and at that point the
    // container is still guarded and unchanged.
    const nlohmann::json token = authorize_protected_delete(target, secret);
    unprotect_encrypted_path(target);
    best_effort_secure_delete(target);
    // The overwrite and removal is best effort, so the outcome is judged by looking for the path
    // again. The signed result is recorded either way, with `gone` telling which it was.
    const bool gone = !present(target);
    record_signed_delete_result(target, gone, nlohmann::json{{"file_id", token_file_id(token)}});
    if (gone) return DeleteOutcome::removed;
    // Guarded again; its token is renewed only over unchanged content.
    reguard_encrypted_path(target);
    return DeleteOutcome::survived;
}

// Call this only once the container is gone. A survivor still needs its versions for a restore and
// its tracking record.
void forget_deleted(const fs::path& target) {
    drop_versions(target);
    remove_tracked_file(target.string());
}

// For a folder, only files recognised as encrypted are listed, so the list has to be made before a
// decrypt turns them into plaintext. Anything else, a link to a folder included, is returned as a
// single path without a check.
std::vector<fs::path> containers_of(const fs::path& target) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec))) {
        for (const auto& file : walk_regular_files(target))
            if (is_encrypted_file(file)) out.push_back(file);
    } else {
        out.push_back(target);
    }
    return out;
}

}  // namespace

void ensure_permanent_decrypt_allowed() {
    if (get_enterprise_controls().strict_zero_knowledge_mode)
        throw KeyedError("decrypt_blocked_strict_zero", kDecryptBlockedStrictZeroText);
}

void decrypt_vault_item(const OperationContext& ctx, const fs::path& target, std::string_view password,
                        const UserSession& session, const VaultFolders& folders, const WatchSkip& skip_watch) {
    // Checked before the folders are unlocked, so a refusal by policy leaves the vault as it was.
    ensure_permanent_decrypt_allowed();
    UnlockedDirectory unlocked{folders.container_root, folders.vault_root};
    const fs::path item = resolve_path(target);
    // The plaintext appears where the container was; the watcher must not take it for a new file
    // and encrypt it again (before: a long run; after: the settle time starts at the replace).
    const std::vector<fs::path> written = containers_of(item);
    if (skip_watch)
        for (const auto& path : written) skip_watch(path);
    decrypt_item_permanent(ctx, item, password, session);
    if (skip_watch)
        for (const auto& path : written) skip_watch(path);
}

void protected_delete_file(const DeleteRequest& request) {
    UnlockedDirectory unlocked{request.folders.container_root, request.folders.vault_root};
    const fs::path target = resolve_path(request.target);
    if (!present(target)) throw FileNotFoundError("File not found: " + target.string());
    if (delete_one(target, std::string(request.delete_secret.view())) == DeleteOutcome::survived) {
        // Written quietly, so that a failing audit store cannot replace the error thrown next.
        audit_quietly(request.username, "delete_file", target.string(), "failed", kProtectedDeleteIncompleteText);
        throw Error(kProtectedDeleteIncompleteText);
    }
    forget_deleted(target);
    log_audit(request.username, "delete_file", target.string(), "success", kDeleteAuditDetails);
}

BulkDeleteResult bulk_delete_files(const OperationContext& ctx, const BulkDeleteRequest& request) {
    UnlockedDirectory unlocked{request.folders.container_root, request.folders.vault_root};
    BulkDeleteResult result;
    const std::string secret(request.delete_secret.view());
    // Reads `result` when it is called, not when it is defined, so it reports the progress made up
    // to that moment. Three files gone and one survivor give "count=3; failed=1"; without
    // survivors the second part is left out.
    auto audit_batch = [&](const std::string& status, const std::string& tail) {
        std::string details = "count=" + std::to_string(result.deleted);
        if (!result.survivors.empty()) details += "; failed=" + std::to_string(result.survivors.size());
        audit_quietly(request.username, "bulk_delete", "", status, details + tail);
    };
    try {
        for (const auto& given : request.targets) {
            // A stop is honoured here between two files, before the next one loses its guard.
            ctx.check_stop("Bulk delete");
            const fs::path target = resolve_path(given);
            // Also reached by a path listed twice: the first turn deletes it and the second finds
            // nothing and counts it as skipped.
            if (!present(target)) {
                result.skipped.push_back(target);
                continue;
            }
            if (delete_one(target, secret) == DeleteOutcome::removed) {
                forget_deleted(target);
                ++result.deleted;
            } else {
                result.survivors.push_back(target);
                audit_quietly(request.username, "delete_file", target.string(), "failed",
                              kProtectedDeleteIncompleteText);
            }
        }
    } catch (const std::exception& e) {
        // What was deleted before the refusal stays deleted; the audit says how much.
        audit_batch("failed", std::string("; ") + e.what());
        throw;
    }
    // Survivors turn the status into a warning; skipped paths do not, since nothing was left to
    // delete there.
    audit_batch(result.survivors.empty() ? "success" : "warning", "");
    return result;
}

// ---- versions -------------------------------------------------------------------------------

std::vector<VersionChoice> list_restore_choices(const fs::path& target) {
    std::vector<VersionChoice> out;
    // Version records are looked up by the resolved path text, so the target is resolved here just
    // as the deletes and the restore do it.
    for (const auto& row : list_file_versions(resolve_path(target).string(), kRestoreVersionChoices)) {
        VersionChoice choice;
        choice.id = row.integer("id");
        choice.created_at = row.text("created_at");
        choice.version_path = row.text("version_path");
        choice.size_bytes = row.integer("size_bytes");
        out.push_back(std::move(choice));
    }
    if (out.empty()) throw KeyedError("no_saved_versions", kNoSavedVersionsText);
    return out;
}

// The id has to stay in front of the first bar, because version_id_from_line reads it back from
// the chosen line.
std::string version_choice_line(const VersionChoice& choice) {
    return std::to_string(choice.id) + " | " + choice.created_at + " | " + choice.version_path.filename().string();
}

std::optional<std::int64_t> version_id_from_line(std::string_view line) { return leading_id(line); }

void restore_file_version(const RestoreRequest& request) {
    UnlockedDirectory unlocked{request.folders.container_root, request.folders.vault_root};
    const fs::path target = resolve_path(request.target);
    std::optional<VersionChoice> chosen;
    // Searches the whole history of this one file. An id older than the 20 offered choices is
    // still found, while an id that belongs to another file is refused.
    for (const auto& row : list_file_versions(target.string(), kAllVersions)) {
        if (row.integer("id") != request.version_id) continue;
        chosen = VersionChoice{row.integer("id"), row.text("created_at"), row.text("version_path"),
                               row.integer("size_bytes")};
    }
    if (!chosen) throw KeyedError("no_saved_versions", kNoSavedVersionsText);
    std::error_code ec;
    const fs::path source = chosen->version_path;
    // Tested before anything is written. The link itself is examined, so a saved version that has
    // become a symbolic link is refused.
    if (!fs::is_regular_file(fs::symlink_status(source, ec)) || !is_encrypted_file(source))
        throw Error(kVersionMissingText);

    // The copy is made first, beside the target, so neither keeping the current container as a
    // version nor trimming the versions afterwards can take the chosen one away.
    const fs::path staged = target.parent_path() / (target.filename().string() + ".restore.tmp");
    // Clears a staged copy left by an interrupted restore; copy_file refuses to overwrite an
    // existing file and would fail on it.
    fs::remove(staged, ec);
    try {
        fs::copy_file(source, staged);
        // The mode and modification time are set on the staged copy, so the container already has
        // them when it takes its place.
        fs::permissions(staged, fs::status(source).permissions(), fs::perm_options::replace);
        fs::last_write_time(staged, fs::last_write_time(source));
        // A missing target has nothing to keep, so a restore can also bring back a vault file that
        // has disappeared.
        if (present(target)) save_file_version(target, request.username);
        replace_guarded_file(staged, target);
    } catch (...) {
        // Uses the error code form, so a failed cleanup cannot hide the error that is rethrown.
        fs::remove(staged, ec);
        throw;
    }
    // Guarding comes after the replacement because it has to cover the restored content, not the
    // container that was there before.
    protect_encrypted_path(target);
    trim_saved_versions(target);
    log_audit(request.username, "restore_version", target.string(), "success",
              "version_id=" + std::to_string(request.version_id));
}

}  // namespace marvolane
