/*
 * Exports the profile's database, key and record files as a ZIP built in memory and sealed with
 * AES-256-GCM under a password, and restores such a bundle or a bare ZIP. A restore checks every
 * archive member, extracts into a staging folder, tests that the database opens with its key, and
 * then renames files into place. A journal written before the first rename lets
 * finish_interrupted_restore undo a swap that was cut short, so that call comes before any new
 * swap. Reads and swaps of the store run under UnitOfWorkLock. Settings travel separately as plain
 * JSON.
 */
#include "flows/backup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/aead.h"
#include "base/text.h"
#include "flows/first_run.h"
#include "flows/keyed_error.h"
#include "store/config.h"
#include "store/record_util.h"
#include "store/secure_db.h"

namespace marvolane {

namespace fs = std::filesystem;

namespace {

// Authenticated together with the ciphertext when sealing and when opening. Changing one character
// makes every bundle sealed with the old text fail to open.
constexpr std::string_view kAssociatedData = "marvolane.recovery.bundle.v1";
constexpr const char* kManifestPurpose =
    "Restores local account, policy, audit and recovery state. Encrypted file containers are not duplicated.";
constexpr std::size_t kCopyBlock = 1048576;
// Lies directly in the application directory. Its name is in neither kept set, so it is not
// exported and a bundle cannot bring one in.
constexpr const char* kJournalName = ".restore-journal.json";
constexpr const char* kKeyFileRel = "secrets/local_db.key";

// Top-level folders barred from both export and restore. This test comes before the kept names, so
// "temp/owner.profile" is left out of a bundle and refused in one. Staging folders live under
// "temp" and are covered by it.
const std::set<std::string>& skipped_roots() {
    static const std::set<std::string> s{"logs", "temp", "shares", "updates", "containers"};
    return s;
}
// Everything below these top-level folders is taken, at any depth and under any file name.
const std::set<std::string>& kept_roots() {
    static const std::set<std::string> s{"secrets", "integrity"};
    return s;
}
// Matched on the file name alone, in any folder that is not skipped.
const std::set<std::string>& kept_names() {
    static const std::set<std::string> s{"profile.lock", "owner.profile", "recovery.bundle", std::string(kDbFileName)};
    return s;
}

[[noreturn]] void invalid_member() { throw KeyedError("backup_invalid_path", kBackupInvalidPathText); }

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
    throw OsError(fmt::format("{} {}: {}", what, p.string(), std::strerror(errno)));
}

// A JSON text nested deeper than `limit` is refused before parsing: outside input never gets to
// build a tree of unbounded depth.
bool json_depth_within(std::string_view text, int limit) {
    // Brackets inside strings do not count. Closing brackets without a partner can push depth
    // below zero, but the parser stops at the first of them, so what follows builds no tree.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char ch : text) {
        if (in_string) {
            // The character after a backslash is passed over whatever it is: \" does not end the
            // string, and the second backslash of a pair does not escape the character after it.
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') in_string = false;
            continue;
        }
        if (ch == '"') in_string = true;
        else if (ch == '{' || ch == '[') {
            if (++depth > limit) return false;
        } else if (ch == '}' || ch == ']') {
            --depth;
        }
    }
    return true;
}

std::string utc_now_iso() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32] = {};
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Reads a whole file of at most `limit` bytes; nullopt when it is larger.
std::optional<std::string> read_bounded(const fs::path& p, std::uint64_t limit) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("Cannot read", p);
    struct stat st {};
    // The test runs on the open descriptor rather than the path, so the file that was checked is
    // the file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(fmt::format("Cannot read {}: not a regular file", p.string()));
    }
    // A file of exactly limit bytes still passes.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 before the expected size means the file shrank after fstat. That counts as a
        // failure, so the zero-filled rest of the buffer is never returned as content.
        if (n <= 0) {
            ::close(fd);
            throw_errno("Cannot read", p);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return out;
}

// Flushes a folder so that renames inside it survive a power loss. This is best effort: a folder
// that cannot be opened or flushed is passed over without an error.
void fsync_path(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes a small file through a temporary name and a rename, flushed, with the given mode.
void write_atomically(const fs::path& target, std::string_view data, mode_t mode) {
    // The temporary file sits beside the target, because rename is atomic only within one file
    // system. finish_interrupted_restore searches for the ".tmp-" part of the name, so the two
    // have to stay in step.
    fs::path tmp = target;
    tmp += ".tmp-" + random_hex(4);
    // O_EXCL and O_NOFOLLOW refuse a name that already exists, links included, so no other file is
    // written through.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw_errno("Cannot write", tmp);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close and unlink can change errno, so the cause of the failed write is kept for the
            // message.
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            throw_errno("Cannot write", tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    // The data must reach the disk before the rename. In the other order a crash could leave the
    // target name on an empty or partial file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw_errno("Cannot write", tmp);
    }
    // Replaces the target in one step: a reader sees the whole old content or the whole new
    // content.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        throw_errno("Cannot write", target);
    }
    // A bare file name has an empty parent path, which stands for the current folder.
    fsync_path(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

// Compares whole path components, so "/a/bc" is not inside "/a/b" although the text begins alike.
// The root counts as inside itself, and an empty root contains every path. Both paths have to be
// resolved beforehand, since ".." and links are not interpreted here.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), e = root.end();
    auto q = p.begin();
    for (; r != e; ++r, ++q) {
        if (q == p.end() || *q != *r) return false;
    }
    return true;
}

fs::path canonical_app_dir(const fs::path& app_dir) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and accepts a tail that does not. The
    // inside tests compare resolved paths against this one, so an unresolved root would make them
    // refuse the profile's own files.
    fs::path c = fs::weakly_canonical(app_dir, ec);
    return ec ? app_dir.lexically_normal() : c;
}

void report(const OperationContext& context, std::int64_t done, std::int64_t total) {
    if (context.progress) context.progress(make_progress_report(done, total, 0.0, "Restoring"));
}

// ---- libzip owners ---------------------------------------------------------------------------

struct ZipCloser {
    // zip_discard drops the archive without writing changes, which suits error paths and reading.
    // After a successful zip_close the handle is already freed and has to be released from the
    // pointer first.
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct ZipSourceFree {
    // Sources are reference counted, so this gives up one reference and the data stays while
    // another holder remains.
    void operator()(zip_source_t* s) const {
        if (s) zip_source_free(s);
    }
};
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

// ---- the payload archive -------------------------------------------------------------------

struct SelectedFile {
    std::string name;  // "/"-separated, relative to the application directory
    fs::path path;
};

std::vector<SelectedFile> select_files(const fs::path& app, const fs::path& db_in_use) {
    std::vector<SelectedFile> out;
    // An exact comparison, so both paths must have gone through canonical_app_dir, as
    // write_recovery_zip does.
    const bool db_inside = db_in_use.parent_path() == app;
    std::error_code ec;
    fs::recursive_directory_iterator it(app, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) throw OsError(fmt::format("Cannot read {}: {}", app.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) throw OsError(fmt::format("Cannot read {}: {}", app.string(), ec.message()));
        const fs::path entry = it->path();
        const fs::path rel = entry.lexically_relative(app);
        // The top-level component decides the group: "secrets/a/b" gives "secrets".
        const std::string first = rel.begin()->string();
        std::error_code type_ec;
        const bool link = it->is_symlink(type_ec);
        // Measured below the directory, so a home folder whose own path holds the word is still exported.
        if (skipped_roots().count(first) || rel.generic_string().find("open_sessions") != std::string::npos) {
            // The children would fail the same test, so this just saves walking through them.
            if (!link && it->is_directory(type_ec)) it.disable_recursion_pending();
            continue;
        }
        if (link) {
            // A link leading out of the directory would carry a foreign file into the bundle.
            std::error_code rc;
            const fs::path target = fs::weakly_canonical(entry, rc);
            if (rc || !inside(app, target))
                throw Error(fmt::format("Cannot export the backup: {} leads outside the application directory",
                                        entry.string()));
            continue;  // its target is stored under its own name when it is selected
        }
        // Folders are not stored as entries of their own. Pipes, sockets and devices are passed
        // over as well.
        if (it->is_directory(type_ec) || !it->is_regular_file(type_ec)) continue;
        const std::string name = rel.generic_string();
        if (name == kDbFileName && !db_inside) continue;  // a stale copy; the database in use goes in below
        // Below the kept folders any file goes in; elsewhere its name must match, so
        // "x/owner.profile" is taken and "x/notes.txt" is not. check_member applies the same two
        // sets, and a file selected by another rule would make the bundle refuse to restore.
        if (kept_roots().count(first) || kept_names().count(entry.filename().string()))
            out.push_back({name, entry});
    }
    // Stored under the standard name wherever it lives; restore_backup_archive maps that name back
    // to the path the store uses.
    if (!db_inside && fs::is_regular_file(db_in_use, ec)) out.push_back({std::string(kDbFileName), db_in_use});
    return out;
}

// Expects a source whose archive has been closed successfully, since zip_close is what writes the
// finished ZIP into it. A read shorter than the reported size is an error, not a truncated result.
Bytes archive_bytes(zip_source_t* src) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(src) != 0)
        throw Error("Cannot build the backup archive");
    Bytes out(static_cast<std::size_t>(st.size));
    const zip_int64_t n = zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
    if (n < 0 || static_cast<std::uint64_t>(n) != st.size) throw Error("Cannot build the backup archive");
    return out;
}

// ---- restore planning --------------------------------------------------------------------------

struct Member {
    // stage_member opens the entry by this index, so it extracts the entry that was checked and
    // not another one found by name.
    zip_uint64_t index = 0;
    std::string name;  // checked, "/"-separated, no trailing "/"
    bool folder = false;
    // The declared uncompressed size, which stage_member enforces. It stays 0 for folders, so they
    // add nothing to the restore total.
    zip_uint64_t size = 0;
};

// Empty parts are kept: "a//b" gives "a", "" and "b", which is how check_member notices doubled
// slashes.
std::vector<std::string> split_name(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Checks the name as text first, then where it leads on disk, then whether that place may be
// restored, and last the entry's size and method. It writes nothing to disk. The same seen set
// must be passed for every member of one archive, or duplicates go unnoticed.
Member check_member(zip_t* za, zip_uint64_t i, const fs::path& app, std::set<std::string>& seen) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) invalid_member();
    std::string name = st.name;
    // Done before the tests below, so that "..\x" is judged as "../x".
    std::replace(name.begin(), name.end(), '\\', '/');
    // The added slashes let one search find ".." at either end: "a/.." is searched as "/a/../". A
    // colon is refused anywhere, which covers drive prefixes such as "C:".
    if (name.empty() || name[0] == '/' || name.rfind("../", 0) == 0 || ("/" + name + "/").find("/../") != std::string::npos ||
        name.find(':') != std::string::npos)
        invalid_member();
    Member m;
    m.index = i;
    // One trailing slash marks a folder and is removed. A second one, as in "a//", leaves an empty
    // component for the loop below to refuse.
    m.folder = name.back() == '/';
    if (m.folder) name.pop_back();
    // Empty and "." components would let two names reach one file.
    for (const auto& part : split_name(name))
        if (part.empty() || part == "." || part == "..") invalid_member();

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) invalid_member();
    if (opsys == ZIP_OPSYS_UNIX) {
        // Unix archivers keep the file mode in the upper 16 bits, and this mask leaves its type.
        // Mode 0120777, a symbolic link, gives 0120000 and is refused.
        const zip_uint32_t type = (attributes >> 16) & 0170000;
        // Links, devices, pipes and sockets are never restored; 0 is an archiver that set no type.
        if (type != 0 && type != 0100000 && type != 0040000) invalid_member();
        if (type == 0040000) m.folder = true;
    }

    std::error_code ec;
    // Follows links already on disk. If a folder in the profile is a link leading outside, a
    // member named below it is refused here although its text passed.
    const fs::path resolved = fs::weakly_canonical(app / name, ec);
    if (ec || !inside(app, resolved)) invalid_member();
    const fs::path rel = resolved.lexically_relative(app);
    const std::string first = rel.empty() || rel == "." ? std::string() : rel.begin()->string();
    const std::string own = resolved.filename().string();
    // These tests use the resolved path, so a member that reaches a skipped folder through a link
    // is refused too.
    if (skipped_roots().count(first)) invalid_member();
    // Admits what select_files can choose, plus the manifest, which is then restored like other
    // files.
    if (!kept_roots().count(first) && !kept_names().count(own) && own != kRecoveryManifestName) invalid_member();
    // Keyed by the resolved path, so two spellings that reach one file through a link count as
    // duplicates.
    if (!seen.insert(rel.generic_string()).second) invalid_member();
    // A file never takes the place of a folder (the "secrets" folder replaced by a file, say).
    if (!m.folder && (rel == fs::path(first) && kept_roots().count(first))) invalid_member();
    if (!m.folder && fs::is_directory(fs::symlink_status(resolved, ec))) invalid_member();

    if (!m.folder) {
        // The payload's own entries carry no ZIP encryption; the envelope around the archive
        // provides it. Export writes deflate, and stored entries are accepted beside it.
        if (st.encryption_method != ZIP_EM_NONE) invalid_member();
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) invalid_member();
        if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxRestoredMemberBytes)
            throw Error(fmt::format("Backup archive member {} is larger than the {} MiB a restore accepts. Nothing "
                                    "was restored.",
                                    record_util::drop_invalid_utf8(name), kMaxRestoredMemberBytes >> 20));
        m.size = st.size;
    }
    m.name = rel.generic_string();
    return m;
}

// ---- the swap and its journal ------------------------------------------------------------------

struct Move {
    fs::path target;
    // Sits in the staging folder until the swap. roll_back takes its absence as the sign that the
    // file has moved to the target.
    fs::path staged;
    fs::path aside;  // where the replaced file goes; empty when the target did not exist
};

// roll_back and clean_up work from these values alone, so another process can finish what the one
// that wrote the journal began.
struct Journal {
    std::string state;  // "swapping" or "done"
    fs::path staging;
    fs::path aside_folder;
    std::vector<Move> moves;
};

fs::path journal_path(const fs::path& app) { return app / kJournalName; }

// The keys must match those in read_journal, where a missing one makes the whole journal
// unreadable.
void write_journal(const fs::path& app, const Journal& j) {
    nlohmann::ordered_json doc;
    doc["state"] = j.state;
    doc["staging"] = j.staging.string();
    doc["aside_folder"] = j.aside_folder.string();
    doc["moves"] = nlohmann::ordered_json::array();
    for (const auto& m : j.moves)
        doc["moves"].push_back({{"target", m.target.string()}, {"staged", m.staged.string()}, {"aside", m.aside.string()}});
    write_atomically(journal_path(app), doc.dump(2), 0600);
}

std::optional<Journal> read_journal(const fs::path& app) {
    std::error_code ec;
    if (!fs::exists(journal_path(app), ec)) return std::nullopt;
    Journal j;
    try {
        // A journal above 16 MiB gives nullopt, so value() throws and the file is handled as
        // unreadable.
        const auto text = read_bounded(journal_path(app), 16u << 20);
        const auto doc = nlohmann::json::parse(text.value());
        j.state = doc.at("state").get<std::string>();
        j.staging = doc.at("staging").get<std::string>();
        j.aside_folder = doc.at("aside_folder").get<std::string>();
        for (const auto& m : doc.at("moves"))
            j.moves.push_back({m.at("target").get<std::string>(), m.at("staged").get<std::string>(),
                               m.at("aside").get<std::string>()});
    } catch (const std::exception&) {
        // A journal cut short was never acted on: it is written whole before the first move.
        j = Journal{};
        // Any state but "swapping" skips the rollback, and with the other fields emptied clean_up
        // removes the journal and touches no staged or kept file.
        j.state = "unreadable";
    }
    return j;
}

// Looks at the entry itself, so a link whose target is gone still counts as present. A path that
// cannot be examined counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Puts every replaced file back and removes the files the restore added. Each step can be repeated,
// so a rollback cut short is finished by the next one.
void roll_back(const Journal& j) {
    // Undoes the moves in the reverse of the order swap_in made them.
    for (auto it = j.moves.rbegin(); it != j.moves.rend(); ++it) {
        if (!it->aside.empty()) {
            // The rename overwrites the restored file with the owner's. Nothing at the aside path
            // means that the original never moved or that an earlier rollback has already returned
            // it.
            if (present(it->aside) && ::rename(it->aside.c_str(), it->target.c_str()) != 0)
                throw_errno("Cannot put back", it->target);
        } else if (present(it->target) && !present(it->staged)) {
            // The staged file moved into place: it is the restored one, not the owner's.
            std::error_code ec;
            fs::remove(it->target, ec);
        }
    }
}

void clean_up(const fs::path& app, const Journal& j) {
    std::error_code ec;
    if (!j.staging.empty()) fs::remove_all(j.staging, ec);
    // Staged files below the staging folder went with it above; this removes those recorded
    // elsewhere.
    for (const auto& m : j.moves)
        if (!inside(j.staging, m.staged)) fs::remove(m.staged, ec);
    // Removed after the staged files, so a clean-up cut short before this point still finds its
    // journal and is repeated.
    fs::remove(journal_path(app), ec);
    // An aside folder that kept nothing is of no use to the owner.
    if (!j.aside_folder.empty() && fs::is_directory(j.aside_folder, ec)) {
        bool any_file = false;
        // Folders do not count: swap_in creates them before it moves a file, so a failed or rolled
        // back swap can leave a tree without files.
        for (fs::recursive_directory_iterator d(j.aside_folder, ec), e; !ec && d != e; d.increment(ec))
            if (!d->is_directory()) any_file = true;
        if (!any_file) fs::remove_all(j.aside_folder, ec);
    }
    fsync_path(app);
}

// Expects every file to be staged and flushed. It returns with all moves made and the journal
// marked "done", or throws after undoing them.
void swap_in(const fs::path& app, Journal& j, const OperationContext& context) {
    j.state = "swapping";
    // No live file has been touched yet. If this write fails, the exception leaves the staging
    // folder behind for the next finish_interrupted_restore to remove.
    write_journal(app, j);
    try {
        std::int64_t done = 0;
        for (const auto& m : j.moves) {
            std::error_code ec;
            // The error is not looked at here, because the rename into a missing folder fails and
            // reports it.
            fs::create_directories(m.target.parent_path(), ec);
            if (!m.aside.empty()) {
                fs::create_directories(m.aside.parent_path(), ec);
                ::chmod(j.aside_folder.c_str(), 0700);
                // Between this rename and the next one the target does not exist. A crash there is
                // covered, since the journal already names the aside path and roll_back finds the
                // file in it.
                if (::rename(m.target.c_str(), m.aside.c_str()) != 0) throw_errno("Cannot move aside", m.target);
            }
            if (::rename(m.staged.c_str(), m.target.c_str()) != 0) throw_errno("Cannot restore", m.target);
            fsync_path(m.target.parent_path());
            report(context, ++done, static_cast<std::int64_t>(j.moves.size()));
        }
        // The turning point: once this state is on disk, an interrupted run leads to clean-up
        // alone and the restored files stay.
        j.state = "done";
        write_journal(app, j);
    } catch (...) {
        // Reached for any exception, one from the progress callback included. If the rollback
        // itself throws, clean_up does not run, so the journal remains and the next
        // finish_interrupted_restore tries again.
        roll_back(j);
        clean_up(app, j);
        throw;
    }
}

// Writes one member into the staging folder, in blocks, never more than it declared.
void stage_member(zip_t* za, const Member& m, const fs::path& staged) {
    std::error_code ec;
    fs::create_directories(staged.parent_path(), ec);
    ZipFilePtr zf(zip_fopen_index(za, m.index, 0));
    if (!zf) throw Error(kBackupDamagedText);
    // The staging folder is new for each restore, so a name that already exists means a clash and
    // fails.
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_errno("Cannot write", staged);
    SecretBytes block(kCopyBlock);
    std::uint64_t total = 0;
    try {
        while (true) {
            const zip_int64_t n = zip_fread(zf.get(), block.data(), block.size());
            if (n < 0) throw Error(kBackupDamagedText);
            // Reading on until 0 also lets libzip compare the entry's checksum, which it does at
            // the end of the data.
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // Tested before the block is written, so an entry that unpacks to more than it
            // declared cannot fill the disk.
            if (total > m.size) throw Error(kBackupDamagedText);
            std::size_t off = 0;
            while (off < static_cast<std::size_t>(n)) {
                ssize_t w = ::write(fd, block.data() + off, static_cast<std::size_t>(n) - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) throw_errno("Cannot write", staged);
                off += static_cast<std::size_t>(w);
            }
        }
        if (total != m.size) throw Error(kBackupDamagedText);
        ::fchmod(fd, 0600);
        // The content has to be on disk before swap_in renames the file over a live one.
        if (::fsync(fd) != 0) throw_errno("Cannot write", staged);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Outside the try block, because the handler there would close the same descriptor a second
    // time.
    if (::close(fd) != 0) throw_errno("Cannot write", staged);
}

// The database key file after the restore: the staged one, else the live one.
std::optional<SecretBytes> key_after_restore(const fs::path& staged_key, const fs::path& live_key) {
    // The first file present decides. A staged key of the wrong size gives nullopt and does not
    // fall back to the live key, as the swap would put that staged file in place.
    for (const auto& p : {staged_key, live_key}) {
        if (p.empty() || !present(p)) continue;
        auto text = read_bounded(p, 64);
        if (!text || text->size() != 32) return std::nullopt;
        SecretBytes key(*text);
        // The string was a second copy of the key, so it is overwritten once the key has been
        // taken over.
        std::fill(text->begin(), text->end(), '\0');
        return key;
    }
    return std::nullopt;
}

}  // namespace

// ---- the envelope ---------------------------------------------------------------------------

void check_recovery_password_length(const std::string& password) {
    // Counts decoded characters, not bytes, and surrounding whitespace adds nothing to the length.
    if (record_util::utf8_to_u32(text::trim(password)).size() < kRecoveryPasswordMinLength)
        throw Error(kBundleShortPasswordText);
}

// Also used when opening, so a password that is too short gets the length message there and not
// the authentication one. The password goes in untrimmed: a trailing space yields a different key.
SecretBytes derive_recovery_bundle_key(const std::string& password, const Bytes& salt) {
    check_recovery_password_length(password);
    SecretBytes key(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                          kRecoveryBundleIterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
        throw Error("Cannot derive the recovery bundle key");
    return key;
}

// export_backup does not call this, so a caller that asks for the password twice has to run it
// first.
void check_recovery_passwords(const std::string& password, const std::string& repeat) {
    if (password != repeat) throw Error(kBundleMismatchText);
}

std::string seal_recovery_bundle(const SecretBytes& archive, const std::string& password) {
    // Fresh salt and nonce for each bundle give a new key even for a repeated password. GCM must
    // not see the same nonce twice under one key.
    const Bytes salt = random_bytes(16);
    const Bytes nonce = random_bytes(12);
    const SecretBytes key = derive_recovery_bundle_key(password, salt);
    const auto aad = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kAssociatedData.data()),
                                                   kAssociatedData.size());
    const Bytes sealed = aead_seal(AeadKind::aes256gcm, key, nonce, archive.bytes(), aad);
    nlohmann::ordered_json doc;
    doc["format"] = kRecoveryBundleFormat;
    doc["kdf"] = "pbkdf2-sha256";
    // Written as information: open_recovery_bundle derives with the constant and does not read
    // this field. Changing the constant would shut out bundles sealed with the former count.
    doc["iterations"] = kRecoveryBundleIterations;
    doc["salt"] = record_util::base64url_encode(salt, true);
    doc["nonce"] = record_util::base64url_encode(nonce, true);
    doc["ciphertext"] = record_util::base64url_encode(sealed, true);
    return doc.dump(2, ' ', true);
}

SecretBytes open_recovery_bundle(std::string_view bundle_text, const std::string& password) {
    // A bundle is one flat object of depth 1, so the limit leaves room to spare.
    if (!json_depth_within(bundle_text, 4)) throw Error(kBundleDamagedText);
    // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
    nlohmann::json doc = nlohmann::json::parse(bundle_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw Error(kBundleDamagedText);
    const auto format = doc.find("format");
    // Tested before the other fields, so a JSON file of another kind gets the format message and
    // not the damage one.
    if (format == doc.end() || !format->is_string() || format->get<std::string>() != kRecoveryBundleFormat)
        throw Error(kBundleFormatText);
    Bytes salt, nonce, sealed;
    try {
        salt = record_util::base64url_decode(doc.at("salt").get<std::string>());
        nonce = record_util::base64url_decode(doc.at("nonce").get<std::string>());
        sealed = record_util::base64url_decode(doc.at("ciphertext").get<std::string>());
    } catch (const std::exception&) {
        throw Error(kBundleDamagedText);
    }
    // Lengths are settled before the key derivation, which is slow by design, and before
    // decryption, which needs a full nonce and at least a tag.
    if (salt.empty() || nonce.size() != kAeadNonceLength || sealed.size() < kAeadTagLength) throw Error(kBundleDamagedText);
    const SecretBytes key = derive_recovery_bundle_key(password, salt);
    const auto aad = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kAssociatedData.data()),
                                                   kAssociatedData.size());
    auto archive = aead_open(AeadKind::aes256gcm, key, nonce, sealed, aad);
    // Authentication fails alike for a wrong password and for altered data, so one message has to
    // cover both.
    if (!archive) throw Error(kBundleAuthText);
    return std::move(*archive);
}

// ---- export ---------------------------------------------------------------------------------

SecretBytes write_recovery_zip(const fs::path& app_dir, const OperationContext& context) {
    const fs::path app = canonical_app_dir(app_dir);
    // One unit-of-work lock around the reading, so the database and its key file match.
    UnitOfWorkLock lock;
    const fs::path db = canonical_app_dir(get_db_path());
    std::error_code ec;
    // Tested before anything is read, since a bundle without the key would be found useless only
    // at restore time.
    if (!fs::is_regular_file(app / kKeyFileRel, ec))
        throw Error(fmt::format("Cannot export the backup: the database key file {} is missing, so the bundle could "
                                "not open its database. Sign in again to recreate it, then export again.",
                                (app / kKeyFileRel).string()));
    const std::vector<SelectedFile> files = select_files(app, db);

    nlohmann::ordered_json manifest;
    manifest["format"] = kRecoveryPayloadFormat;
    manifest["created_at"] = utc_now_iso();
    manifest["contains_plaintext_files"] = false;
    manifest["purpose"] = kManifestPurpose;
    const std::string manifest_text = manifest.dump(2);

    std::vector<SecretBytes> contents;  // alive until the archive is closed
    // The ZIP sources point into these buffers without copying them, so the elements must not
    // move. One slot for each file and one for the manifest means that no emplace_back
    // reallocates.
    contents.reserve(files.size() + 1);
    contents.emplace_back(manifest_text);

    zip_error_t error;
    zip_error_init(&error);
    ZipSourcePtr out(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!out) throw Error("Cannot build the backup archive");
    // A successful open takes over one reference, and zip_close gives it up. The extra one keeps
    // the finished bytes readable through out afterwards.
    zip_source_keep(out.get());
    ZipPtr za(zip_open_from_source(out.get(), ZIP_TRUNCATE, &error));
    if (!za) {
        zip_error_fini(&error);
        zip_source_free(out.get());  // the reference zip_open_from_source did not take
        throw Error("Cannot build the backup archive");
    }
    zip_error_fini(&error);
    auto add = [&](const std::string& name, const SecretBytes& data) {
        zip_source_t* src = zip_source_buffer(za.get(), data.data(), data.size(), 0);
        if (!src) throw Error(fmt::format("Cannot build the backup archive: {}", zip_strerror(za.get())));
        const zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // zip_file_add takes over the source only when it succeeds, so on failure it is freed
            // here.
            zip_source_free(src);
            throw Error(fmt::format("Cannot build the backup archive: {}", zip_strerror(za.get())));
        }
        zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
        // Marks a regular file with mode 0600 in the upper 16 bits, where check_member reads the
        // type.
        zip_file_set_external_attributes(za.get(), static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0100600u << 16);
    };
    add(kRecoveryManifestName, contents.back());
    std::int64_t done = 0;
    for (const auto& f : files) {
        if (context.stop.stop_requested()) throw OperationStopped(context.stop.reason(), "Backup");
        // The same cap as for a restored member, so export does not produce a file that restore
        // would refuse for its size.
        auto text = read_bounded(f.path, kMaxRestoredMemberBytes);
        if (!text) throw Error(fmt::format("Cannot export the backup: {} is too large", f.path.string()));
        contents.emplace_back(*text);
        // Clears the plain string copy; the archive reads from the one in contents.
        std::fill(text->begin(), text->end(), '\0');
        add(f.name, contents.back());
        if (context.progress)
            context.progress(make_progress_report(++done, static_cast<std::int64_t>(files.size()), 0.0, "Backing up"));
    }
    // Compression happens here, not in add, so contents must still be intact. On failure the
    // handle stays valid and ZipPtr discards it.
    if (zip_close(za.get()) != 0) throw Error(fmt::format("Cannot build the backup archive: {}", zip_strerror(za.get())));
    // zip_close has freed the handle, and a discard by ZipPtr would free it again.
    za.release();
    return SecretBytes(archive_bytes(out.get()));
}

fs::path recovery_bundle_path(const fs::path& chosen) {
    fs::path p = chosen;
    // Replaces the last extension or adds one: "my.zip" and "my" both become "my.mvbackup".
    p.replace_extension(".mvbackup");
    return p;
}

fs::path export_backup(const fs::path& chosen, const std::string& password, const OperationContext& context) {
    const SecretBytes archive = write_recovery_zip(get_app_dir(), context);
    // The password length is checked in here, after the archive is built but before any file is
    // written.
    const std::string text = seal_recovery_bundle(archive, password);
    const fs::path target = recovery_bundle_path(chosen);
    write_atomically(target, text, 0600);
    return target;
}

// ---- restore --------------------------------------------------------------------------------

bool is_recovery_bundle_path(const fs::path& path) { return text::ascii_lower(path.extension().string()) == ".mvbackup"; }

// Works in phases: open the archive, finish older restores, check all members, stage them, test
// the database with its key, swap, then clean up. Failures before the swap leave the existing
// files in place, and swap_in undoes its own.
RestoreOutcome restore_backup_archive(const SecretBytes& archive, const OperationContext& context) {
    const fs::path app = canonical_app_dir(get_app_dir());
    std::error_code ec;
    fs::create_directories(app, ec);

    zip_error_t error;
    zip_error_init(&error);
    // The source reads from archive without copying it, so the buffer has to outlive za.
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!src) throw Error(kBackupDamagedText);
    ZipPtr za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!za) {
        // The archive takes over the source only on success, so it still has to be freed here.
        zip_source_free(src);
        throw Error(kBackupDamagedText);
    }
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count <= 0) throw Error("The backup archive holds nothing to restore.");

    UnitOfWorkLock lock;
    // It takes the same lock again, so the lock has to allow nesting. It runs first because
    // swap_in overwrites the journal, and with it the record needed to undo an earlier swap.
    finish_interrupted_restore();
    const fs::path db = get_db_path();

    // Every member is checked before anything is written.
    std::vector<Member> members;
    std::set<std::string> seen;
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        members.push_back(check_member(za.get(), static_cast<zip_uint64_t>(i), app, seen));
        total += members.back().size;
        // Tested after each member. As each is capped on its own, the sum is stopped long before
        // it could wrap.
        if (total > kMaxRestoredTotalBytes)
            throw Error(fmt::format("The backup archive holds more than the {} MiB a restore accepts. Nothing was "
                                    "restored.",
                                    kMaxRestoredTotalBytes >> 20));
    }

    Journal j;
    // The "restore-" prefix is what finish_interrupted_restore looks for when it removes abandoned
    // staging folders.
    j.staging = app / "temp" / ("restore-" + random_hex(6));
    j.aside_folder = orphaned_profile_backup_folder();
    // Two restores within one second must not share a folder: the second would overwrite the first's copies.
    for (int n = 2; present(j.aside_folder); ++n) j.aside_folder = orphaned_profile_backup_folder().string() + "-" + std::to_string(n);
    fs::create_directories(j.staging, ec);
    if (ec) throw OsError(fmt::format("Cannot create {}: {}", j.staging.string(), ec.message()));
    ::chmod(j.staging.c_str(), 0700);
    try {
        std::int64_t done = 0;
        // Folders are left out, because done advances for files alone and would not reach the
        // total otherwise.
        const auto files = std::count_if(members.begin(), members.end(), [](const Member& m) { return !m.folder; });
        fs::path staged_key;
        bool restores_db = false;
        for (const auto& m : members) {
            if (context.stop.stop_requested()) throw OperationStopped(context.stop.reason(), "Restore");
            if (m.folder) continue;
            Move move;
            // The database goes where the store reads it, also when that is outside the directory.
            move.target = m.name == kDbFileName ? db : app / m.name;
            move.staged = j.staging / m.name;
            stage_member(za.get(), m, move.staged);
            // An empty aside path records that the restore adds this file, and roll_back then
            // removes it instead of putting one back.
            if (present(move.target)) move.aside = j.aside_folder / (m.name == kDbFileName ? fs::path(kDbFileName) : fs::path(m.name));
            if (m.name == kKeyFileRel) staged_key = move.staged;
            if (m.name == kDbFileName) restores_db = true;
            j.moves.push_back(std::move(move));
            report(context, ++done, files);
        }
        // The database that will be live must open with the key that will be live, or nobody could
        // sign in afterwards.
        const fs::path db_after = restores_db ? j.staging / kDbFileName : db;
        // An absent or empty database has nothing to open, so there is no pair to test.
        if (present(db_after) && fs::file_size(db_after, ec) > 0) {
            const auto key = key_after_restore(staged_key, app / kKeyFileRel);
            // A bundle with just a database is tested against the live key, and one with just a
            // key against the live database. With neither, the pair does not change and is not
            // tested.
            if (restores_db || !staged_key.empty()) {
                if (!key || !database_file_opens_with(db_after, *key))
                    throw Error("The backup's database does not open with its key file, so nobody could sign in "
                                "after restoring it. Nothing was restored.");
            }
        }
        for (const auto& m : members)
            if (m.folder) fs::create_directories(app / m.name, ec);
    } catch (...) {
        // No file has been replaced at this point, so dropping the staging folder is enough.
        fs::remove_all(j.staging, ec);
        throw;
    }

    swap_in(app, j, context);
    // The restored key takes effect for this process and in the secret slot.
    try {
        reload_database_key();
    } catch (const std::exception&) {
        // A bundle without a key file keeps the key in use; lookup still tries the file at the next start.
        forget_store_location();
    }
    // Filled in before clean_up, which may delete an aside folder without files. The path is left
    // empty when no file was replaced.
    RestoreOutcome outcome;
    outcome.files = static_cast<int>(j.moves.size());
    outcome.aside_folder = std::any_of(j.moves.begin(), j.moves.end(), [](const Move& m) { return !m.aside.empty(); })
                               ? j.aside_folder
                               : fs::path();
    clean_up(app, j);
    return outcome;
}

RestoreOutcome restore_backup(const fs::path& source, const std::string& password, const OperationContext& context) {
    // Nothing larger could hold an archive a restore accepts.
    const std::uint64_t limit = kMaxRestoredTotalBytes / 3 * 4 + (1u << 20);
    // Base64 makes 4 characters from 3 bytes, so 300 MiB sealed take 400 MiB of text; the extra 1
    // MiB leaves room for the JSON around it.
    const auto text = read_bounded(source, limit);
    if (!text) throw Error("The backup file is too large to be a recovery bundle. Nothing was restored.");
    // The extension alone decides. A file with any other is taken as a bare ZIP, and the password
    // is not used.
    if (is_recovery_bundle_path(source)) return restore_backup_archive(open_recovery_bundle(*text, password), context);
    return restore_backup_archive(SecretBytes(*text), context);
}

void finish_interrupted_restore() {
    const fs::path app = canonical_app_dir(get_app_dir());
    std::error_code ec;
    if (!fs::is_directory(app, ec)) return;
    // Under the lock no restore of another process is under way: whatever it left is stale.
    UnitOfWorkLock lock;
    if (auto j = read_journal(app)) {
        // "swapping" means that the moves may be half done and are undone. "done" keeps the
        // restored files and leaves just the clean-up below.
        if (j->state == "swapping") roll_back(*j);
        clean_up(app, *j);
        forget_store_location();
    }
    // A journal being written when the process died (it was never acted on).
    const std::string journal_tmp = std::string(kJournalName) + ".tmp-";
    // Matches the temporary name that write_atomically builds from the journal's name.
    for (fs::directory_iterator it(app, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        if (it->path().filename().string().rfind(journal_tmp, 0) == 0) fs::remove(it->path(), rm);
    }
    // Staging folders of restores stopped before their swap began.
    for (fs::directory_iterator it(app / "temp", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        if (it->path().filename().string().rfind("restore-", 0) == 0) fs::remove_all(it->path(), rm);
    }
}

// ---- settings -------------------------------------------------------------------------------

void export_settings_file(const fs::path& target) {
    // Written whole and readable by the owner alone, through the same path as a bundle.
    write_atomically(target, export_app_settings().dump(2, ' ', true), 0600);
}

void import_settings_file(const fs::path& source) {
    const auto text = read_bounded(source, kMaxSettingsFileBytes);
    if (!text) throw Error("The settings file is too large to be a settings export");
    // Depth is checked on the raw text, before the parser builds anything.
    if (!json_depth_within(*text, 32)) throw Error("Invalid settings payload");
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (doc.is_discarded()) throw Error("The settings file is not valid JSON");
    // Size, depth and syntax are all that is checked here; the document is passed on as parsed.
    import_app_settings(doc);
}

}  // namespace marvolane
