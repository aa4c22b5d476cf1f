/*
 * Brings files and folders into the vault as encrypted containers, either in place or, in
 * container-only mode, as workspace copies whose sources are deleted once the copy is encrypted.
 * The public importer methods hold an UnlockedDirectory scope for the container root and the vault
 * root, then call the "_unlocked" methods, which rely on that scope. Paths are put into the shared
 * WatchSuppression map before they are written, so the watcher can tell the importer's own changes
 * from others. A failed copy is removed before the error travels on, and finished files stay
 * finished.
 */
#include "flows/vault_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/text.h"
#include "engine/container.h"
#include "engine/items.h"
#include "engine/key_cache.h"
#include "engine/policy.h"
#include "engine/streaming.h"
#include "flows/keyed_error.h"
#include "flows/unlocked_directory.h"
#include "flows/vault_files.h"
#include "protection/protection.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Also sets how often a copy looks for a stop request: at most this many bytes are read between
// two checks.
inline constexpr std::size_t kCopyBlock = 1048576;
inline constexpr const char* kWeakPasswordText =
    "This password is not strong enough. Use a stronger password with uppercase letters, lowercase letters, numbers "
    "and special characters.";

// Resolving first gives two spellings of one file, such as a path through a linked folder, the
// same entry in the suppression map.
std::string key_of(const fs::path& path) { return resolve_path(path).string(); }

// The status is that of the path itself, so a link to a file answers false, as does a path that
// cannot be examined.
bool is_real_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

[[noreturn]] void throw_os(const std::string& what, int err) {
    throw OsError(what + ": " + std::strerror(err));
}

// Owns one descriptor and closes it once. After close() the value is -1, so the destructor and a
// later get() see nothing left to close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the error a late write may have left.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// The first current-format container among `files` decides.
std::optional<bool> first_container_opens(const std::vector<fs::path>& files, std::string_view password,
                                          const StopToken& stop) {
    for (const fs::path& file : files) {
        if (stop.stop_requested()) throw OperationStopped(StopReason::cancel);
        // An empty answer means this file settles nothing, so the search goes on. The first
        // definite yes or no ends it, and later containers are not tried.
        if (auto opens = password_unwraps(file, password)) return opens;
    }
    return std::nullopt;
}

}  // namespace

// ---- suppression ----------------------------------------------------------------------------

void WatchSuppression::suppress(const fs::path& path, std::chrono::seconds span, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A second call for the same path replaces the end time, so calling again renews the span from
    // the new moment.
    until_[key_of(path)] = now + span;
}

bool WatchSuppression::suppressed(const fs::path& path, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Expired entries of other paths go as well, so the map stays small.
    for (auto it = until_.begin(); it != until_.end();) it = it->second <= now ? until_.erase(it) : std::next(it);
    // Whatever is left after the sweep is still running, so presence alone answers. With a span of
    // 5 s set at second 10, the path is suppressed at second 14 and no longer at second 15.
    return until_.count(key_of(path)) > 0;
}

std::size_t WatchSuppression::size() const {
    // May include expired entries, since only suppressed() removes them.
    std::lock_guard lock(mutex_);
    return until_.size();
}

// ---- context --------------------------------------------------------------------------------

SecretString validate_vault_password(std::string_view field, bool require_strong) {
    // Trimmed before both checks, so surrounding blanks count neither towards the length nor as
    // part of the password that is returned.
    SecretString password(text::trim(field));
    validate_password_minimum(password);
    if (require_strong && !is_strong_password(password)) throw KeyedError("weak_password_rejected", kWeakPasswordText);
    return password;
}

EncryptContext build_encrypt_context(const UserSession& session, std::string_view password_field,
                                     std::string_view algorithm_field, std::string_view watermark_field) {
    EncryptContext context;
    // Comes first, so a rejected password throws before a default watermark is made.
    context.password = validate_vault_password(password_field, true);
    context.algorithm = text::trim(algorithm_field);
    context.watermark = text::trim(watermark_field);
    if (context.watermark.empty()) context.watermark = create_default_watermark(session);
    context.session = session;
    return context;
}

std::string effective_algorithm_for_path(const fs::path& path, std::string_view default_algorithm) {
    // A policy for the extension outranks the caller's choice; an empty answer means there is
    // none, and the default is used. choose_algorithm has the last word either way.
    const std::string forced = get_extension_policy(path.extension().string());
    return choose_algorithm(forced.empty() ? default_algorithm : std::string_view(forced));
}

VaultPasswordCheck check_vault_password(const ImportPlace& place, std::string_view password, const StopToken& stop) {
    std::optional<bool> opens;
    {
        // Both folders must be open while the walk lists the vault and its containers are tried.
        // The scope ends before the tracked files are looked at.
        UnlockedDirectory unlocked({place.container_root, place.vault_root});
        WalkLimits limits;
        limits.stop = stop;
        opens = first_container_opens(walk_vault_files(place.vault_root, limits).files, password, stop);
    }
    // Tracked files may lie outside the vault, so they are consulted only when no container inside
    // it gave an answer.
    if (!opens) {
        std::vector<fs::path> tracked;
        for (const Row& row : list_tracked_files())
            if (is_real_file(row.text("target_path"))) tracked.emplace_back(row.text("target_path"));
        opens = first_container_opens(tracked, password, stop);
    }
    if (!opens) return VaultPasswordCheck::no_container;
    return *opens ? VaultPasswordCheck::matches : VaultPasswordCheck::mismatch;
}

// ---- copies ---------------------------------------------------------------------------------

void copy_file_with_times(const OperationContext& ctx, const fs::path& source, const fs::path& target) {
    // A link in the last component makes the open fail. The type, mode and times below come from
    // this descriptor, so they describe the very file that is read.
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) throw_os("Cannot read " + source.string(), errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_os("Cannot read " + source.string(), errno);
    if (!S_ISREG(st.st_mode)) throw Error("Not a regular file: " + source.string());
    // O_EXCL refuses an existing target, and this happens before the try block, so a file that was
    // already there is not deleted by the cleanup. The copy stays readable by its owner alone
    // until its contents are complete.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_os("Cannot create " + target.string(), errno);
    try {
        std::vector<char> block(kCopyBlock);
        for (;;) {
            ctx.check_stop("Import");
            const ssize_t n = ::read(in.get(), block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_os("Cannot read " + source.string(), errno);
            if (n == 0) break;
            // A write may take fewer bytes than offered, so the rest is offered again until the
            // block is used up.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), block.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw_os("Cannot write " + target.string(), errno);
                done += w;
            }
        }
        // Both times were taken before the first read, so the copy does not show the access made
        // by copying.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        // Times are set after the last write, which would change them again, and closing comes
        // last because it can still report a failed write.
        if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0 || out.close() != 0)
            throw_os("Cannot write " + target.string(), errno);
    } catch (...) {
        // The descriptor is already -1 when close() itself failed, and must not be closed twice. A
        // stop request also ends up here, so no half-written plaintext copy is left under the
        // target name.
        if (out.get() >= 0) out.close();
        best_effort_secure_delete(target);
        throw;
    }
}

// ---- the importer ---------------------------------------------------------------------------

VaultImporter::VaultImporter(const OperationContext& ctx, const EncryptContext& context, ImportPlace place)
    : VaultImporter(ctx, context, std::move(place), container_only_enabled()) {}

VaultImporter::VaultImporter(const OperationContext& ctx, const EncryptContext& context, ImportPlace place,
                             bool container_only)
    : ctx_(ctx),
      context_(context),
      place_(std::move(place)),
      container_only_(container_only),
      keys_(std::make_shared<FileKeyCache>()) {
    // Guarantees a map even when the caller brings none, so the methods below use it without a
    // null test.
    if (!place_.suppression) place_.suppression = std::make_shared<WatchSuppression>();
}

fs::path VaultImporter::workspace() const { return place_.vault_root / kWorkspaceFolder; }

bool VaultImporter::encrypt_target(const fs::path& target) {
    // Set again here although a workspace copy was already suppressed before it was written:
    // copying a large file may have used up much of that first span.
    place_.suppression->suppress(target);
    EncryptOptions options;
    options.watermark_text = context_.watermark;
    options.algorithm = effective_algorithm_for_path(target, context_.algorithm);
    options.keys = keys_.get();
    return encrypt_file(ctx_, target, context_.password, context_.session, options);
}

// A copy in the workspace that did not become the vault's container: its jobs and the copy go,
// so no plaintext stays in the vault (its source is still in place).
void VaultImporter::drop_copy(const fs::path& copy) {
    // An error while discarding jobs is swallowed so that the plaintext copy is still deleted and
    // the caller can rethrow its own error.
    try {
        discard_encrypt_jobs_for(context_.session.username, copy);
    } catch (...) {
    }
    best_effort_secure_delete(copy);
}

// Single files are handled first and folders afterwards, whatever their order in the list;
// anything that is neither is passed over. Files are reported by name, files from folders by full
// path. An error ends the call, but what was imported before it stays imported.
std::vector<std::string> VaultImporter::import_paths(const std::vector<fs::path>& paths) {
    UnlockedDirectory unlocked({place_.container_root, place_.vault_root});
    std::vector<std::string> names;
    std::vector<fs::path> folders;
    for (const fs::path& path : paths) {
        // Resolving follows links, so a link given here imports the file or folder it points to.
        const fs::path source = resolve_path(path);
        if (is_real_file(source)) {
            ctx_.check_stop("Encryption");
            names.push_back(import_one_unlocked(source).filename().string());
        } else if (is_real_folder(source)) {
            folders.push_back(source);
        }
    }
    for (const fs::path& folder : folders)
        for (const fs::path& done : encrypt_directory_unlocked(folder)) names.push_back(done.string());
    return names;
}

fs::path VaultImporter::import_one(const fs::path& path) {
    UnlockedDirectory unlocked({place_.container_root, place_.vault_root});
    return import_one_unlocked(resolve_path(path));
}

// The caller must hold the unlocked scope. The result is where the container now lies: the source
// itself when encrypting in place, otherwise the copy, whose name can differ, as "a-2.txt" does
// when "a.txt" is taken.
fs::path VaultImporter::import_one_unlocked(const fs::path& source) {
    const std::string name = source.filename().string();
    if (!container_only_) {
        if (!encrypt_target(source)) throw Error(kEncryptionSkippedText + name);
        upsert_tracked_file(source.string(), display_name_for_path(source, place_.vault_root));
        return source;
    }
    fs::create_directories(workspace());
    const fs::path copy = free_name_in(workspace(), name);
    // Must come before the copy, because the new file's appearance is already a change the watcher
    // could notice.
    place_.suppression->suppress(copy);
    copy_file_with_times(ctx_, source, copy);
    try {
        // A skipped encryption is thrown inside the try block so that it gets the same cleanup as
        // a real failure.
        if (!encrypt_target(copy)) throw Error(kEncryptionSkippedText + name);
    } catch (...) {
        drop_copy(copy);
        throw;
    }
    // The plaintext source goes only now that its container exists; each failure above leaves it
    // in place.
    best_effort_secure_delete(source);
    return copy;
}

std::vector<fs::path> VaultImporter::encrypt_directory_in_place(const fs::path& folder) {
    UnlockedDirectory unlocked({place_.container_root, place_.vault_root});
    return encrypt_directory_unlocked(resolve_path(folder));
}

std::vector<fs::path> VaultImporter::encrypt_directory_unlocked(const fs::path& folder) {
    // The application's own state never goes into a container, whichever folder holds it.
    refuse_application_state(folder);
    return container_only_ ? copy_folder_into_workspace(folder) : encrypt_folder_in_place(folder);
}

namespace {
// Also limits how long a suppressed file waits before its run is encrypted.
constexpr std::size_t kFilesPerRun = 64;
}  // namespace

std::vector<fs::path> VaultImporter::encrypt_folder_in_place(const fs::path& folder) {
    std::vector<fs::path> done;
    unlock_directory_entry(folder);
    // The folder's files as one operation, runs of files with one algorithm at a time: job rows,
    // guards and bookkeeping go a group at a time. Containers and the lock marker are skipped.
    BatchEncryption batch(ctx_, context_.password, context_.session, keys_.get());
    std::vector<fs::path> run;
    std::string run_algorithm;
    auto encrypt_run = [&] {
        if (run.empty()) return;
        EncryptOptions options;
        options.watermark_text = context_.watermark;
        options.algorithm = run_algorithm;
        // The batch appends to the list shared by all runs, so entries from this index on belong
        // to the current run.
        const std::size_t before = done.size();
        // Files encrypted before a failure are tracked too.
        auto track_new = [&] {
            for (std::size_t i = before; i < done.size(); ++i)
                upsert_tracked_file(done[i].string(), display_name_for_path(done[i], place_.vault_root));
        };
        try {
            batch.encrypt(run, options, done);
        } catch (...) {
            track_new();
            throw;
        }
        track_new();
        run.clear();
    };
    for (const fs::path& file : walk_vault_files(folder).files) {
        ctx_.check_stop("Encryption");
        const std::string algorithm = effective_algorithm_for_path(file, context_.algorithm);
        // Runs of at most a group: a file is suppressed for the watcher just before its run.
        if (algorithm != run_algorithm || run.size() >= kFilesPerRun) encrypt_run();
        run_algorithm = algorithm;
        place_.suppression->suppress(file);
        run.push_back(file);
    }
    // The last run has no following file to trigger it.
    encrypt_run();
    batch.finish();
    lock_directory_entry(folder);
    upsert_tracked_file(folder.string(), display_name_for_path(folder, place_.vault_root));
    return done;
}

std::vector<fs::path> VaultImporter::copy_folder_into_workspace(const fs::path& folder) {
    fs::create_directories(workspace());
    // A folder of the same name is never merged into: a second "trip" becomes "trip-2".
    const fs::path destination = free_name_in(workspace(), folder.filename().string());
    fs::create_directory(destination);
    std::vector<std::pair<fs::path, fs::path>> moved;  // copy, source
    // What was copied and encrypted is finished even when a later file fails: the folder copy is
    // locked and tracked, and those sources go.
    auto finish = [&] {
        lock_directory_entry(destination);
        upsert_tracked_file(destination.string(), display_name_for_path(destination, place_.vault_root));
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) best_effort_secure_delete(it->second);
        std::vector<fs::path> folders;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            if (fs::is_symlink(st)) it.disable_recursion_pending();
            else if (!sec && fs::is_directory(st)) folders.push_back(it->path());
        }
        std::sort(folders.rbegin(), folders.rend());  // deepest first
        // Removing a folder that still holds something fails and the error is ignored, so folders
        // with skipped or unfinished files stay. Going deepest first lets a parent become empty
        // before its turn.
        for (const fs::path& sub : folders) fs::remove(sub, ec);
        fs::remove(folder, ec);
    };
    try {
        for (const fs::path& file : walk_vault_files(folder).files) {
            ctx_.check_stop("Encryption");
            // Keeps the inner layout: /h/trip/day1/a.jpg goes to day1/a.jpg below the destination.
            const fs::path copy = destination / file.lexically_relative(folder);
            fs::create_directories(copy.parent_path());
            place_.suppression->suppress(copy);
            copy_file_with_times(ctx_, file, copy);
            bool encrypted = false;
            try {
                // A copy that fails earlier cleans up after itself; from here on the copy is
                // complete, so it must be dropped explicitly before the outer handler finishes the
                // rest.
                encrypted = encrypt_target(copy);
            } catch (...) {
                drop_copy(copy);
                throw;
            }
            // Only pairs listed here lose their source in finish().
            if (encrypted) moved.emplace_back(copy, file);
            else drop_copy(copy);  // already a container where it lies: it stays there
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    std::vector<fs::path> copies;
    for (const auto& [copy, source] : moved) copies.push_back(copy);
    return copies;
}

std::size_t VaultImporter::scan_import_folder(const fs::path& folder, const std::string& tag, std::size_t max_files,
                                              double max_seconds) {
    // Started before the walk, so listing and importing share one time budget.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(max_seconds));
    UnlockedDirectory unlocked({place_.container_root, place_.vault_root});
    // Every file of the walk is imported or ends the run, so the walk needs no more than that.
    const WalkResult walk = walk_vault_files(resolve_path(folder), {max_files, deadline, ctx_.stop});
    std::size_t count = 0;
    for (const fs::path& file : walk.files) {
        // Running out of time ends the run normally with the count so far, whereas a stop request
        // or a failed import throws.
        if (count >= max_files || std::chrono::steady_clock::now() > deadline) break;
        ctx_.check_stop("Encryption");
        const fs::path target = import_one_unlocked(file);
        ++count;
        // Tags go to the path the import returned, which in container-only mode is the workspace
        // copy and not the deleted source.
        if (!tag.empty()) set_file_tags(target.string(), {tag});
    }
    return count;
}

// Answers false when the path is not a regular file, when the password is below the minimum, or
// when encryption was skipped. Strength is not demanded here, unlike in build_encrypt_context.
bool encrypt_existing_vault_file(const OperationContext& ctx, const fs::path& path, const UserSession& session,
                                 std::string_view password_field, std::string_view algorithm_field,
                                 std::string_view watermark_field, const fs::path& vault_root) {
    if (!is_real_file(path)) return false;
    const SecretString password(text::trim(password_field));
    // Covers only the password check, so errors from the encryption itself still reach the caller.
    try {
        validate_password_minimum(password);
    } catch (const Error&) {
        return false;  // a password still being typed
    }
    std::string watermark = text::trim(watermark_field);
    if (watermark.empty()) watermark = create_default_watermark(session);
    if (!encrypt_file(ctx, path, password, session, watermark, effective_algorithm_for_path(path, algorithm_field)))
        return false;
    upsert_tracked_file(resolve_path(path).string(), display_name_for_path(path, vault_root));
    return true;
}

}  // namespace marvolane
