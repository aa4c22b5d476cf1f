/*
 * Looks after the decrypted working copy of a vault file and its removal when a session ends.
 * Copies live in an open-sessions folder, under the mounted container or the secure temporary
 * root, and cleanup visits both places. The panic lock first encrypts the copy back into its vault
 * file and then shreds it, while closing the program shreds it without writing back. Both then
 * clear the account key, and the shredding helpers swallow errors so that one failing folder does
 * not stop the rest.
 */
#include "flows/open_session.h"

#include "engine/item_support.h"
#include "engine/items.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "runtime/app_runtime.h"
#include "store/audit.h"
#include "base/bytes.h"
#include "store/secret_store.h"

namespace fs = std::filesystem;

namespace marvolane {

void OpenFileSession::clear() {
    password.clear();
    temp_file.clear();
    target_file.clear();
    watermark.clear();
    // Back to the struct's default, so the next file opened in this session object does not
    // inherit the previous file's algorithm.
    algorithm = "HYBRID";
}

fs::path open_session_root(const fs::path& container_root, bool mounted_container) {
    const fs::path root = (mounted_container ? container_root : get_secure_temp_root()) / kOpenSessionsFolder;
    harden_temp_directory(root);
    return root;
}

// The container folder is listed whether or not a container is mounted, so a copy made under the
// other mount state is still found. A failing temp root lookup drops only that entry.
std::vector<fs::path> open_session_root_candidates(const fs::path& container_root) {
    std::vector<fs::path> roots;
    try {
        roots.push_back(get_secure_temp_root() / kOpenSessionsFolder);
    } catch (...) {
    }
    if (!container_root.empty()) roots.push_back(container_root / kOpenSessionsFolder);
    return roots;
}

void shred_tree(const fs::path& folder) {
    try {
        std::error_code ec;
        // Examines the path itself, so a link standing in for the folder reaches the removal
        // branch below instead of having its target shredded.
        const auto status = fs::symlink_status(folder, ec);
        if (ec || !fs::exists(status)) return;
        if (fs::is_regular_file(status)) {
            harden_temp_file(folder, false);
            best_effort_secure_delete(folder);
            return;
        }
        if (!fs::is_directory(status)) {
            fs::remove(folder, ec);  // a link: removed, never followed
            return;
        }
        unlock_directory_entry(folder);
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            const auto entry = it->symlink_status(type_ec);
            // The iterator yields a folder before descending into it, so unlocking it here comes
            // in time for its contents to be read.
            if (fs::is_directory(entry)) unlock_directory_entry(it->path());
            else if (fs::is_regular_file(entry)) files.push_back(it->path());
        }
        // Shredding waits until the walk is over, because deleting files during it would disturb
        // the iterator. Links and emptied folders are left to remove_all.
        for (const auto& file : files) {
            harden_temp_file(file, false);  // a read-only copy must be writable to be overwritten
            best_effort_secure_delete(file);
        }
        fs::remove_all(folder, ec);
    } catch (...) {
    }
}

void purge_open_session_roots(const fs::path& container_root) {
    for (const auto& root : open_session_root_candidates(container_root)) {
        try {
            shred_tree(root);
        } catch (...) {
        }
    }
}

void remove_open_temp_file(const fs::path& temp_file) {
    if (temp_file.empty()) return;
    try {
        const fs::path folder = temp_file.parent_path();
        // For "session-ab/report.pdf" the whole "session-ab" folder goes, including side files an
        // editor left there; in any other folder only the copy itself is removed.
        if (folder.filename().string().rfind("session-", 0) == 0) {
            shred_tree(folder);
            return;
        }
        harden_temp_file(temp_file, false);
        best_effort_secure_delete(temp_file);
    } catch (...) {
    }
}

PanicLockOutcome panic_lock_files(const PanicLockRequest& request) {
    PanicLockOutcome outcome;
    // Without an active copy or a session there is nothing to encrypt with, so reencrypted stays
    // false and reencrypt_error stays empty.
    if (request.open_file && request.open_file->active() && request.session) {
        const OpenFileSession& open = *request.open_file;
        try {
            UnlockedDirectory unlocked({request.container_root, request.vault_root});
            reencrypt_open_file({}, open.temp_file, open.target_file, open.password, *request.session, open.watermark,
                                open.algorithm.empty() ? std::string("HYBRID") : open.algorithm);
            outcome.reencrypted = true;
        } catch (const std::exception& e) {
            outcome.reencrypt_error = e.what();
            log_event("warn", {{"message", "Panic lock could not re-encrypt the open file: " + outcome.reencrypt_error}});
        }
    }
    // Must follow the re-encryption, which reads the copy that this purge destroys.
    purge_open_session_roots(request.container_root);
    // Covers a copy lying outside both roots; if the purge already took it, shred_tree finds
    // nothing and returns.
    if (request.open_file) remove_open_temp_file(request.open_file->temp_file);
    if (!request.primary_username.empty()) clear_secret(request.primary_username);
    log_audit(request.primary_username.empty() ? std::string("local") : request.primary_username, "panic_lock", "",
              "success", "Emergency lock completed on this device");
    return outcome;
}

void close_session_files(const std::optional<OpenFileSession>& open_file, const fs::path& container_root,
                         const std::string& primary_username) {
    try {
        if (open_file) remove_open_temp_file(open_file->temp_file);
        purge_open_session_roots(container_root);
        if (!primary_username.empty()) clear_secret(primary_username);
    } catch (...) {
    }
}

}  // namespace marvolane
