/*
 * Carries out whole operations on a file or folder: encrypting, decrypting, opening, relocking,
 * syncing vaults, resuming jobs and checking integrity. A chosen path is resolved first, folders
 * are then flattened into a sorted list of regular files, and single files go to the container
 * functions. Folder runs share a key cache, and encryption runs share a bookkeeping group that
 * must be committed once its files are done. A locked folder has to be unlocked before its files
 * change and locked again afterwards. Failures are mostly cleaned up and audited here, then
 * rethrown to the caller.
 */
#include "engine/items.h"
#include "engine/streaming_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>

#include "engine/decryption.h"
#include "engine/kdf.h"
#include "engine/key_cache.h"
#include "engine/policy.h"
#include "engine/records.h"
#include "engine/streaming.h"
#include "engine/text_util.h"
#include "protection/protection.h"
#include "store/accounts.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/secret_store.h"
#include "store/secure_db.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

using engine_text::trim;

namespace {

// The path the owner chose, made absolute with its links resolved (walks below it follow none).
fs::path resolve(const fs::path& p) {
    // weakly_canonical accepts a path whose last parts do not exist yet, which create_vault needs
    // because it resolves the folder before making it. When resolving fails, the absolute path is
    // used, or the given path if even that could not be formed.
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path real = fs::weakly_canonical(abs, ec);
    return (ec || real.empty() ? abs : real).lexically_normal();
}

// An empty account key becomes nullopt, so that decryption is told there is no key instead of
// being handed an empty one.
std::optional<SecretBytes> account_key_of(const UserSession& session) {
    if (session.account_key.empty()) return std::nullopt;
    return session.account_key;
}

bool strict_mode() { return get_enterprise_controls().strict_zero_knowledge_mode; }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// Puts a folder's lock back on every way out when it was locked as the operation began.
class RelockGuard {
public:
    // The lock state is read before the folder is unlocked, because the destructor relies on it.
    // With `always` the folder ends up locked even if it was found unlocked; without it, an
    // unlocked folder stays unlocked.
    explicit RelockGuard(fs::path folder, bool always = false) : folder_(std::move(folder)) {
        was_locked_ = always || is_directory_locked(folder_);
        if (is_directory_locked(folder_)) unlock_directory_entry(folder_);
    }
    ~RelockGuard() {
        if (!was_locked_) return;
        // The destructor may run while another exception unwinds the stack, where a second one
        // escaping would terminate the program. A failure to lock is therefore swallowed.
        try {
            lock_directory_entry(folder_);
        } catch (...) {
        }
    }
    // Not copyable: the first copy to be destroyed would lock the folder while the operation was
    // still working in it.
    RelockGuard(const RelockGuard&) = delete;
    RelockGuard& operator=(const RelockGuard&) = delete;

private:
    fs::path folder_;
    bool was_locked_ = false;
};

// For failure paths: an error while writing the audit entry is dropped, so the caller still gets
// the error that made the operation fail.
void audit_quietly(const std::string& user, const std::string& action, const std::string& target,
                   const std::string& status, const std::string& details) {
    try {
        log_audit(user, action, target, status, details);
    } catch (...) {
    }
}

bool is_candidate_plain_file(const fs::path& p) { return !is_encrypted_file(p) && !is_lock_marker(p); }

// The list is complete before the caller touches a file, so replacing containers during the run
// cannot disturb the directory walk. The order is the sorted one of walk_regular_files.
std::vector<fs::path> containers_below(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& f : walk_regular_files(folder))
        if (is_encrypted_file(f)) out.push_back(f);
    return out;
}

// Compares whole path components and not text, so /data/vault2 is not within /data/vault although
// the strings share a prefix. A path counts as within itself. If the child runs out of components
// first, as /data does against /data/vault, the answer is false.
bool is_within(const fs::path& child, const fs::path& parent) {
    auto c = child.lexically_normal(), p = parent.lexically_normal();
    auto ci = c.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
        if (pi->empty()) continue;  // trailing separator
        if (ci == c.end() || *ci != *pi) return false;
    }
    return true;
}

}  // namespace

std::vector<fs::path> walk_regular_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // Links are skipped, never followed: a link could lead outside the folder or into a cycle.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, which controls the loop: an entry whose status cannot be read is
        // skipped and the walk goes on.
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_symlink(st)) {
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(st)) out.push_back(it->path());
    }
    // Directory iteration has no defined order. Sorting makes batches, progress and the first
    // container that vault_password_matches tries the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

void refuse_application_state(const fs::path& path) {
    const fs::path target = resolve(path);
    fs::path app;
    try {
        app = resolve(get_app_dir());
    } catch (...) {
        return;
    }
    const fs::path db = resolve(get_db_path());
    const std::string refusal = "This folder holds Marvolane's own data and cannot be encrypted: " + target.string();
    // A folder that contains the application directory (the home folder, say) or the database.
    if (is_within(app, target) || is_within(db, target)) throw PolicyRefusalError(refusal);
    if (!is_within(target, app)) return;
    // Inside the application directory only the vault folders of its containers may be encrypted.
    fs::path rel = target.lexically_relative(app);
    // Below the application folder, containers/x/payload and anything deeper returns here and is
    // allowed. The folders containers and containers/x run out of components early and fall
    // through to the refusal, as does containers/x/other.
    auto it = rel.begin();
    if (it != rel.end() && *it == "containers") {
        ++it;
        if (it != rel.end()) {
            ++it;
            if (it != rel.end() && *it == "payload") return;
        }
    }
    throw PolicyRefusalError(refusal);
}

namespace {

// Encrypts the files of a folder that `accept` takes, a group's worth at a time (their job rows in
// one unit of work of the store); gives how many were encrypted.
template <typename Accept>
int encrypt_folder_files(const OperationContext& ctx, const fs::path& folder, std::string_view password,
                         const UserSession& session, const EncryptOptions& options, BookkeepingGroup& group,
                         Accept accept) {
    const ChunkBufferReuse reuse;
    // Filled by encrypt_files_in_group across all batches. The result is its size, so it counts
    // the files reported as done and not the files that `accept` let through.
    std::vector<fs::path> done;
    std::vector<fs::path> batch;
    // The batch is emptied after the call returns, so no file is handed over twice. Committing the
    // group is left to the caller.
    auto run_batch = [&] {
        encrypt_files_in_group(ctx, batch, password, session, options, group, done);
        batch.clear();
    };
    for (const auto& f : walk_regular_files(folder)) {
        ctx.check_stop("Encryption");
        if (!accept(f)) continue;
        batch.push_back(f);
        if (batch.size() >= BookkeepingGroup::kFiles) run_batch();
    }
    // Handles the remainder that did not fill a batch; without it, the last files of a folder
    // would stay plaintext. The batch may be empty here.
    run_batch();
    return static_cast<int>(done.size());
}

}  // namespace

int encrypt_item(const OperationContext& ctx, const fs::path& path, const UserSession& session,
                 std::string_view password, std::string_view watermark_text, std::string_view algorithm) {
    const fs::path target = resolve(path);
    std::error_code ec;
    auto st = fs::symlink_status(target, ec);
    if (fs::is_regular_file(st)) {
        // Both branches refuse the application's own data before anything is changed, ahead of the
        // first write and of the folder unlock.
        refuse_application_state(target);
        if (!encrypt_file(ctx, target, password, session, watermark_text, algorithm))
            throw Error("This file is unsupported or already encrypted");
        return 1;
    }
    if (!fs::is_directory(st)) throw Error("Invalid target path");
    refuse_application_state(target);

    const std::string chosen = choose_algorithm(algorithm);
    int count = 0;
    // One salt and one derivation for every file of the folder.
    FileKeyCache keys;
    EncryptOptions options;
    options.watermark_text = std::string(watermark_text);
    options.algorithm = std::string(algorithm);
    // The options hold a bare pointer to the cache, so `keys` must outlive each call that receives
    // these options.
    options.keys = &keys;
    try {
        // The bookkeeping of finished files goes to the store a group at a time.
        BookkeepingGroup group;
        unlock_directory_entry(target);
        count = encrypt_folder_files(ctx, target, password, session, options, group,
                                     [](const fs::path& f) { return is_candidate_plain_file(f); });
        // Committed while still inside the try block: if the store fails here, the run is audited
        // as failed and no success entry is written.
        group.commit();
        lock_directory_entry(target);
    } catch (const std::exception& e) {
        audit_quietly(session.username, "encrypt_dir", target.string(), "failed", e.what());
        throw;
    }
    log_audit(session.username, "encrypt_dir", target.string(), "success",
              "count=" + std::to_string(count) + "; algorithm=" + chosen);
    return count;
}

void decrypt_item_permanent(const OperationContext& ctx, const fs::path& path, std::string_view password,
                            const UserSession& session) {
    if (strict_mode()) throw PolicyRefusalError("Permanent decrypt is disabled by strict zero-knowledge mode");
    const fs::path target = resolve(path);
    // Containers of one batch share their salt: one derivation for all of them.
    FileKeyCache keys;
    // The audit of decrypted files goes to the store a group at a time (one unit of work each).
    std::vector<std::pair<std::string, std::string>> decrypted;
    // The list is cleared only after the unit of work has returned. If writing fails, the entries
    // are still there for the second attempt in the outer catch block.
    auto record_decrypted = [&] {
        if (decrypted.empty()) return;
        with_connection([&](EncryptedSQLiteConnection& conn) {
            for (const auto& [where, details] : decrypted) log_audit(conn, session.username, "decrypt", where, "success", details);
        });
        decrypted.clear();
    };
    auto one = [&](const fs::path& container) {
        // The plaintext is written to a temporary file beside the container. The container is
        // given up only once decrypt_stream_to_path has returned, so a wrong password or damaged
        // data leaves it in place.
        fs::path plain = private_temp_sibling(container, "plain");
        try {
            EncryptionMetadata meta =
                decrypt_stream_to_path(ctx, container, password, plain, account_key_of(session), &keys);
            replace_encrypted_with_plaintext(plain, container);
            // Noted after the replacement, so the audit lists files that really became plaintext
            // and not mere attempts.
            decrypted.emplace_back(container.string(), "watermark=" + meta.watermark);
            if (decrypted.size() >= BookkeepingGroup::kFiles) record_decrypted();
        } catch (...) {
            std::error_code ec;
            // Looks at the entry itself without following a link. A partly written plaintext is
            // overwritten before the error travels on.
            if (fs::exists(fs::symlink_status(plain, ec))) best_effort_secure_delete(plain);
            throw;
        }
    };
    try {
        std::error_code ec;
        auto st = fs::symlink_status(target, ec);
        if (fs::is_directory(st)) {
            RelockGuard guard(target);
            const ChunkBufferReuse reuse;
            auto containers = containers_below(target);
            if (containers.empty()) throw Error("No encrypted files were found in this directory");
            // A group's guards come off in one run of the protect tool, not two runs per file.
            for (std::size_t start = 0; start < containers.size(); start += BookkeepingGroup::kFiles) {
                // The last group may be shorter. If kFiles were 50, then 120 containers would be
                // handled as 0 to 50, 50 to 100 and 100 to 120, with `end` excluded.
                const std::size_t end = std::min(containers.size(), start + BookkeepingGroup::kFiles);
                unprotect_encrypted_paths({containers.begin() + static_cast<std::ptrdiff_t>(start),
                                           containers.begin() + static_cast<std::ptrdiff_t>(end)});
                // Declared outside the try block because the handler needs to know where the loop
                // stopped. Containers before `i` are already plaintext; the one at `i` and those
                // after it may still be encrypted.
                std::size_t i = start;
                try {
                    for (; i < end; ++i) {
                        ctx.check_stop("Decryption");
                        one(containers[i]);
                    }
                } catch (...) {
                    // What the failure left encrypted in this group gets its guard back.
                    for (std::size_t k = i; k < end; ++k) {
                        try {
                            // The check is needed for the file at `i`, which may have been
                            // replaced before the error came, for instance when recording the
                            // audit failed. Later groups need nothing, since their guards have not
                            // been lifted yet.
                            if (is_encrypted_file(containers[k])) reguard_encrypted_path(containers[k]);
                        } catch (...) {
                        }
                    }
                    throw;
                }
            }
        } else {
            one(target);
        }
        record_decrypted();
    } catch (const std::exception& e) {
        // Files finished before the failure stay decrypted, so their entries are still owed. An
        // error here is swallowed to keep the original one for the rethrow.
        try {
            record_decrypted();  // the files decrypted before the failure
        } catch (...) {
        }
        audit_quietly(session.username, "decrypt", target.string(), "failed", e.what());
        throw;
    }
}

OpenedFile open_then_relock(const OperationContext& ctx, const fs::path& selected_path, std::string_view password,
                            const UserSession& session, bool launch) {
    if (strict_mode()) throw PolicyRefusalError("External open is disabled by strict zero-knowledge mode");
    fs::path selected = resolve(selected_path);
    // Declared outside the folder branch so that it lives until the function returns. Inside the
    // branch it would lock the folder again before the chosen container had been decrypted.
    std::optional<RelockGuard> guard;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(selected, ec))) {
        guard.emplace(selected);
        auto containers = containers_below(selected);
        std::optional<fs::path> choice;
        if (ctx.prompts && !containers.empty()) choice = ctx.prompts->select_encrypted_file(selected, containers);
        // Reached when there are no prompts, when the folder holds no container, or when the owner
        // picks nothing. All three end in the same error.
        if (!choice) {
            audit_quietly(session.username, "open", selected.string(), "failed", "No encrypted file was selected");
            throw Error("No encrypted file was selected");
        }
        selected = resolve(*choice);
    }

    // Declared outside the try block so the handler can clean up. An empty path there means the
    // private folder was never created.
    fs::path folder;
    try {
        folder = make_private_temp_folder("secure_open_");
        // The container's file name is kept, so the application that opens the plaintext sees the
        // usual name and extension.
        fs::path plain = folder / selected.filename();
        EncryptionMetadata meta = decrypt_stream_to_path(ctx, selected, password, plain, account_key_of(session));
        meta.source_path = selected.string();
        // Recorded before the application starts: if the entry cannot be written, nothing is
        // launched and the handler removes the plaintext. After a success the folder stays, and
        // reencrypt_open_file removes it later.
        log_audit(session.username, "open", selected.string(), "success", "watermark=" + meta.watermark);
        if (launch) open_with_default_app(plain);
        return {plain, meta};
    } catch (const std::exception& e) {
        std::error_code rec;
        if (!folder.empty()) {
            // remove_all would merely unlink the files, so the plaintext is overwritten first.
            for (const auto& f : walk_regular_files(folder)) best_effort_secure_delete(f);
            fs::remove_all(folder, rec);
        }
        audit_quietly(session.username, "open", selected.string(), "failed", e.what());
        throw;
    }
}

fs::path save_file_version(const fs::path& target, const std::string& username) {
    std::error_code ec;
    fs::path versions = get_app_dir() / "versions";
    fs::create_directories(versions, ec);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    fs::path copy = versions / (target.filename().string() + "." + std::to_string(seconds) + ".version");
    // Two versions saved within one second would collide. For report.pdf at second 1700000000 the
    // names are report.pdf.1700000000.version, then report.pdf.1700000000-1.version, and so on.
    for (int i = 1; fs::exists(copy, ec); ++i)
        copy = versions / (target.filename().string() + "." + std::to_string(seconds) + "-" + std::to_string(i) + ".version");
    // Without an overwrite option this throws if the name has been taken meanwhile, so an earlier
    // version is not lost. The store learns of the copy only afterwards and gets no row for a copy
    // that failed.
    fs::copy_file(target, copy);
    // A fresh copy carries the current time, so the container's own modification time is put back.
    // Failing to do so is not treated as an error.
    fs::last_write_time(copy, fs::last_write_time(target, ec), ec);
    add_file_version(username, target.string(), copy.string(), static_cast<std::int64_t>(fs::file_size(copy, ec)));
    return copy;
}

void trim_saved_versions(const fs::path& target) {
    // The store picks the rows that exceed the policy, and their copies are then removed. A copy
    // that is already gone or cannot be removed does not stop the loop.
    for (const auto& row : trim_file_versions(target.string(), get_policy_versions_to_keep())) {
        std::error_code rec;
        fs::remove(row.text("version_path"), rec);
    }
}

void reencrypt_open_file(const OperationContext& ctx, const fs::path& source_temp, const fs::path& target_path,
                         std::string_view password, const UserSession& session, std::string_view watermark,
                         std::string_view algorithm) {
    std::error_code ec;
    if (!fs::is_regular_file(source_temp, ec)) throw Error("Temporary file is missing");
    const fs::path target = resolve(target_path);

    // The old container is saved as a version before any work starts, so a failed save ends the
    // call with the target untouched. A target that does not exist yet has nothing to save.
    if (fs::exists(target, ec)) {
        save_file_version(target, session.username);
        trim_saved_versions(target);
    }

    // Placed in the target's folder so the final move stays within it. The name is fixed,
    // report.pdf giving report.pdf.relock.tmp, so an interrupted run can leave both a file and a
    // job under it.
    const fs::path working = target.parent_path() / (target.filename().string() + ".relock.tmp");
    bool working_started = false;
    try {
        // A stale job for this working copy would splice old content into the new container.
        discard_encrypt_jobs_for(session.username, working);
        // Set before the copy begins, because a copy that fails halfway already leaves plaintext
        // to clean up. If discarding the old job fails, the flag is still false and the handler
        // leaves the path alone.
        working_started = true;
        make_private_working_copy(source_temp, working);
        // The original file name and the final path are passed along because the file being
        // encrypted bears just the temporary working name.
        if (!encrypt_file(ctx, working, password, session, watermark, algorithm, true, source_temp.filename().string(),
                          std::string(), target))
            throw Error("This file is unsupported or already encrypted");
        // encrypt_file guarded the finished working copy; it must move, so lift that first.
        unprotect_encrypted_path(working);
        replace_guarded_file(working, target);
        protect_encrypted_path(target);
    } catch (...) {
        if (working_started) {
            // The copy may still be plaintext: overwritten before it goes, and no job is left for it.
            try {
                discard_encrypt_jobs_for(session.username, working);
            } catch (...) {
            }
            std::error_code rec;
            if (fs::exists(fs::symlink_status(working, rec))) best_effort_secure_delete(working);
        }
        throw;
    }
    // The edited plaintext goes only after the new container is in place. Any earlier failure
    // leaves it where it was, so the owner's changes are not lost.
    best_effort_secure_delete(source_temp);
    std::error_code rec;
    fs::path folder = source_temp.parent_path();
    // The whole folder is deleted only if its name shows that open_then_relock made it. A source
    // file from elsewhere must not take its neighbours with it.
    if (folder.filename().string().rfind("secure_open_", 0) == 0) fs::remove_all(folder, rec);
    log_audit(session.username, "relock", target.string(), "success", "watermark=" + std::string(watermark));
}

void create_vault(const fs::path& path, const UserSession& session, std::string_view file_password_hint,
                  std::string_view watermark_text, std::string_view algorithm) {
    const fs::path folder = resolve(path);
    // Checked before the folder is created, so a refused path leaves nothing behind on disk. A
    // folder that already exists is accepted and becomes the vault.
    refuse_application_state(folder);
    fs::create_directories(folder);
    harden_permissions(folder);
    lock_directory_entry(folder);
    const std::string chosen = choose_algorithm(algorithm);
    // The resolved path text is stored, and sync_vaults looks passwords up by exactly this text. A
    // caller that uses another spelling of the same folder finds its vault skipped.
    upsert_vault(session.username, folder.string(), std::string(file_password_hint), std::string(watermark_text), chosen, true);
    log_audit(session.username, "create_vault", folder.string(), "success", "algorithm=" + chosen);
}

std::optional<bool> password_unwraps(const fs::path& container, std::string_view password) {
    if (get_encrypted_file_magic(container) != kMagicCurrent) return std::nullopt;
    try {
        EncryptionMetadata meta = parse_new_format(container).metadata;
        SecretBytes file_key = derive_file_key(password, meta.salt, meta.kdf_profile);
        // The unwrapped key is dropped; that unwrapping did not throw is the whole answer. No file
        // content is decrypted.
        unwrap_data_key(meta, file_key);
        return true;
    } catch (const AuthenticationError&) {
        return false;
    } catch (const std::exception&) {
        return std::nullopt;  // a damaged header says nothing about the password
    }
}

bool vault_password_matches(const fs::path& folder, std::string_view password) {
    // The condition tests whether there is an answer, not whether it is true, so the first
    // readable container decides. If notes.txt is plain and report.pdf rejects the password, the
    // result is false and later files are not tried. With no readable container of the current
    // format, any password is accepted.
    for (const auto& c : walk_regular_files(folder))
        if (auto opens = password_unwraps(c, password)) return *opens;
    return true;
}

int sync_vaults(const OperationContext& ctx, const UserSession& session,
                const std::map<std::string, SecretString>& vault_passwords) {
    int total = 0;
    // One salt and one derivation per vault password for the whole sync.
    FileKeyCache keys;
    BookkeepingGroup group;
    for (const auto& row : list_vaults(session.username)) {
        const std::string vault_path = row.text("vault_path");
        auto pw = vault_passwords.find(vault_path);
        std::error_code ec;
        // A vault without a supplied password, or whose folder is missing, is skipped without an
        // error, so the others still sync.
        if (pw == vault_passwords.end() || !fs::is_directory(vault_path, ec)) continue;
        std::string watermark = trimmed(row.text("watermark_text"));
        if (watermark.empty()) watermark = create_default_watermark(session);
        const std::string alg = choose_algorithm(row.text("algorithm"));
        EncryptOptions options;
        options.watermark_text = watermark;
        options.algorithm = alg;
        options.keys = &keys;
        // Passing true leaves the vault locked even when it was found unlocked, and also when
        // encryption throws.
        RelockGuard guard(vault_path, true);
        total += encrypt_folder_files(ctx, vault_path, pw->second, session, options, group, [](const fs::path& f) {
            // Names ending in .partial are left alone here, whereas encrypt_item makes no such
            // exception.
            return is_candidate_plain_file(f) && !f.filename().string().ends_with(".partial");
        });
        // Committed per vault and while the folder is still unlocked. A failure in a later vault
        // leaves the bookkeeping of the earlier ones in the store.
        group.commit();
    }
    if (total > 0) log_audit(session.username, "sync_vaults", "", "success", "count=" + std::to_string(total));
    return total;
}

void remove_orphan_partials(const std::optional<std::string>& username) {
    // The suffix is just a first filter; remove_orphan_partial gets the matching path and does the
    // rest.
    auto sweep = [](const fs::path& f) {
        if (f.filename().string().ends_with(kPartialSuffix)) remove_orphan_partial(f);
    };
    // A set, so that a folder with several interrupted jobs is swept once. These folders are read
    // one level deep, while vaults are walked at all depths.
    std::set<fs::path> folders;
    for (const auto& row : list_incomplete_jobs(username)) folders.insert(fs::path(row.text("source_path")).parent_path());
    std::error_code ec;
    for (const auto& folder : folders)
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            sweep(it->path());
    for (const auto& row : list_vaults(username)) {
        const fs::path vault = row.text("vault_path");
        if (!fs::is_directory(fs::symlink_status(vault, ec))) continue;
        // Without `always`, a vault found unlocked stays unlocked: the sweep restores the state it
        // met, unlike sync_vaults.
        RelockGuard guard(vault);
        for (const auto& f : walk_regular_files(vault)) sweep(f);
    }
}

int resume_incomplete_jobs(const OperationContext& ctx, const UserSession& session) {
    // Leftovers of runs killed before a job recorded them are nobody's to resume.
    try {
        remove_orphan_partials(session.username);
    } catch (const std::exception&) {
    }
    if (!ctx.prompts) return 0;
    OwnerPrompts& prompts = *ctx.prompts;
    int continued = 0;
    // Jobs of one batch share their salt: with the same password typed, one derivation for them.
    FileKeyCache keys;
    for (const auto& row : list_incomplete_jobs(session.username)) {
        if (row.text("job_type") != kEncryptJobType) continue;
        fs::path source = row.text("source_path");
        std::error_code ec;
        // A job whose source file is gone is passed over before the owner is asked for a password;
        // its row stays as it is.
        if (!fs::exists(source, ec)) continue;
        // A job another process is running right now is left alone.
        if (job_temp_in_use(row.text("temp_path"))) continue;
        // A file an interrupted run already replaced needs only its bookkeeping: no password.
        if (finish_replaced_job(session.username, source)) continue;
        const std::string name = source.filename().string();
        prompts.show_info("Resume", "Found interrupted job for " + name);
        std::optional<std::string> answer = prompts.prompt_secret("Resume", "File password for " + name + ":");
        if (!answer) continue;
        const SecretString password(std::move(*answer));
        if (password.empty()) continue;
        try {
            // Loaded inside the try block, so a job row that cannot be read is shown as an error
            // and the next job still gets its turn.
            EncryptJob job = _load_encrypt_job(row);
            set_job_status(row.integer("id"), "running");
            EncryptOptions options;
            // The job's own algorithm is used, with AESGCM standing in when none was recorded.
            options.algorithm = job.metadata.algorithm.empty() ? "AESGCM" : job.metadata.algorithm;
            options.keys = &keys;
            encrypt_file(ctx, source, password, session, options);
            ++continued;
        } catch (const OperationStopped&) {
            throw;  // the caller asked to stop: no further job is started
        } catch (const std::exception& e) {
            prompts.show_error("Resume", e.what());
        }
    }
    return continued;
}

std::string inspect_encrypted_file_integrity(const fs::path& path) {
    // Checks structure without a password: header, trailer length and the chain of chunk lengths.
    // The chunk contents are not read, so "ok" does not mean that they would decrypt.
    try {
        std::string magic = get_encrypted_file_magic(path);
        if (magic == kMagicV4 || magic == kMagicV5) return "legacy";
        if (magic != kMagicCurrent) return "plain";
        if (needs_metadata_repack(path)) return "repack_needed";
        ParsedFile parsed = parse_new_format(path);
        std::uint64_t size = fs::file_size(path);
        // A negative length counts as no trailer. Converted unclamped, it would turn into a huge
        // unsigned number.
        std::uint64_t trailer = static_cast<std::uint64_t>(std::max<std::int64_t>(parsed.metadata.decoy_trailer_len, 0));
        // A trailer longer than everything after the header is a damaged header.
        if (size < parsed.header_size || trailer > size - parsed.header_size) return "corrupted_header";
        // Cannot wrap below zero after the check above. A file of 1000 bytes with a header of 200
        // and a trailer of 100 gives 900, so the chunk records must fill 200 to 900 exactly.
        const std::uint64_t end = size - trailer;
        std::ifstream in(path, std::ios::binary);
        std::uint64_t pos = parsed.header_size;
        while (pos < end) {
            in.seekg(static_cast<std::streamoff>(pos));
            unsigned char b[4];
            // Never into the trailer: the walk ends where the chunk records must end.
            in.read(reinterpret_cast<char*>(b), static_cast<std::streamsize>(std::min<std::uint64_t>(4, end - pos)));
            std::streamsize got = in.gcount();
            if (got == 0) break;
            // One to three bytes are left, too few for a length field, so the last record was cut
            // off.
            if (got < 4) return "missing_chunk_data";
            // The length is big-endian: bytes 00 00 01 5A give 346. From position 200, two such
            // records lead to 550 and then 900, which is the end in the example above.
            std::uint64_t len = std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3];
            // The smallest length accepted is 17.
            if (len <= 16) return "corrupted_chunk";
            // The sum is done in 64 bits, so even the largest 4-byte length cannot wrap. At
            // position 550 with an end of 900, a length of 400 would reach 954 and is reported as
            // missing data.
            if (pos + 4 + len > end) return "missing_chunk_data";
            pos += 4 + len;
        }
        return "ok";
    } catch (...) {
        // Any exception lands here, from parsing as well as from reading the size. Callers get a
        // state for each file and need no handler of their own.
        return "corrupted_header";
    }
}

nlohmann::json collect_integrity_report(const OperationContext& ctx, const fs::path& vault_root,
                                        const std::string& username) {
    nlohmann::json report;
    report["paused_jobs"] = list_incomplete_jobs(username).size();
    int plain = 0, legacy = 0, repack = 0, corrupted = 0;
    std::error_code ec;
    // If the root is not a folder, the file counts stay zero and the rest of the report is still
    // filled in.
    if (fs::is_directory(vault_root, ec)) {
        const std::vector<fs::path> files = walk_regular_files(vault_root);
        const auto total = static_cast<std::int64_t>(files.size());
        const auto started_at = ProgressClock::now();
        std::int64_t done = 0;
        for (const auto& f : files) {
            ctx.check_stop("Integrity report");
            std::string state = inspect_encrypted_file_integrity(f);
            // The states left over after these tests, "corrupted_header", "corrupted_chunk" and
            // "missing_chunk_data", share one counter. Files that are "ok" appear in no count.
            if (state == "plain") ++plain;
            else if (state == "legacy") ++legacy;
            else if (state == "repack_needed") ++repack;
            else if (state != "ok") ++corrupted;
            // Files inspected against files found.
            ctx.report(++done, total, started_at, "Checking integrity");
        }
    }
    report["plain_files"] = plain;
    report["legacy_files"] = legacy;
    report["repack_needed_files"] = repack;
    report["corrupted_items"] = corrupted;
    // An address made of blanks alone counts as not configured.
    report["mail_configured"] = !trimmed(get_owner_email()).empty();
    report["secret_store"] = secret_store_status();
    return report;
}

}  // namespace marvolane
