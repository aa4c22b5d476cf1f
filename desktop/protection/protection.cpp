/*
 * Guards encrypted files against deletion and change, lifts those guards again, and supplies the
 * replacing, syncing, overwriting and permission steps around them. Guarding a group writes the
 * delete tokens first, then sets the immutable flag on containers and tokens (Linux) or the delete
 * guard (Windows), and finally logs one event per file. A guard has to be lifted before its file
 * is replaced, overwritten or unlinked; the replace and secure-delete functions do this
 * themselves. Guarding and lifting are best effort, while replacing and make_files_durable report
 * failures as OsError.
 */
#include "protection/protection.h"
#include "protection/protection_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "protection/posix_compat.h"
#include "protection/signed_delete.h"
#include "protection/windows_commands.h"
#include "base/bytes.h"
#include "store/errors.h"
#include "store/secure_db.h"
#include "base/process.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace marvolane {

using protection_detail::cut_text;

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// Links are judged by their target. An error, such as a missing file, reads as false.
bool is_regular_file_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// On POSIX, lstat looks at the name itself, so a link is refused even when it points to a regular
// file. The secure delete and harden_temp_file depend on this to leave link targets alone.
bool is_real_regular_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs;
}

fs::path own_program_folder() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH * 4] = {0};
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    // A result as long as the buffer means the path was cut off. An empty folder is returned then,
    // and find_protect_tool skips the places next to the program.
    if (n == 0 || n >= std::size(buf)) return {};
    return fs::path(buf).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
#endif
}

// The immutable bit as the file system reports it; nullopt when it cannot be read.
std::optional<bool> read_immutable_flag(const fs::path& p) {
#ifdef __linux__
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    int flags = 0;
    int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    // A file system without such flags fails here. That means "unknown", not "off", and callers
    // treat the two differently.
    if (rc != 0) return std::nullopt;
    return (flags & FS_IMMUTABLE_FL) != 0;
#else
    (void)p;
    return std::nullopt;
#endif
}

// Whether the target carries a guard that a failed replace must put back.
bool is_guarded(const fs::path& p) {
    // The flag decides whenever it can be read. Otherwise an existing delete token is taken as the
    // sign of a guard.
    if (auto flag = read_immutable_flag(p)) return *flag;
    try {
        std::error_code ec;
        return fs::exists(delete_token_path(p), ec);
    } catch (...) {
        return false;
    }
}

// Failures are ignored here; sync_one is the variant that throws. A read-only descriptor is
// enough, since fsync writes out the file's pending data whichever descriptor it was written
// through.
void flush_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A rename is a change to the folder, so the folder has to be flushed for the new name to survive
// a power cut. The parent of a bare file name is an empty path, which stands for the current
// folder.
void flush_directory(const fs::path& dir) {
#ifndef _WIN32
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#else
    (void)dir;
#endif
}

#ifdef _WIN32
std::vector<std::string> current_principals_here() {
    return windows_protection::current_principals(windows_protection::principal_environment(),
                                                  windows_protection::login_name());
}
#endif

std::string cannot_replace_text(const fs::path& target) {
    return fmt::format(
        "Cannot replace '{}'. Close the file if it is open, make sure the folder is writable, and try again.",
        target.string());
}

}  // namespace

// Looks at the environment variable first, then next to the running program, then asks
// find_program. A variable that is blank or does not name a regular file is ignored and the search
// goes on.
std::optional<fs::path> find_protect_tool() {
    if (const char* env = std::getenv(std::string(kProtectToolEnv).c_str())) {
        std::string value = trim(env);
        if (!value.empty() && is_regular_file_following(value)) return absolute_or_same(value);
    }
    const fs::path base = own_program_folder();
    if (!base.empty()) {
        const fs::path candidates[] = {
            base / "marvolane-protect",
            base / "marvolane-protect.exe",
            base / "protect" / "build" / "linux-amd64" / "marvolane-protect",
            base / "protect" / "build" / "windows-amd64" / "marvolane-protect.exe",
        };
        for (const auto& c : candidates)
            if (is_regular_file_following(c)) return c;
    }
    return find_program("marvolane-protect");
}

// Sets or clears the immutable flag and reports the outcome as text instead of throwing for a
// failed run. "ok" and "ok_protect_tool" are the successes; "missing", "missing_chattr" and
// "unsupported" are fixed words, and anything else is a failure text cut to kStatusTextLimit.
std::string _linux_chattr(const fs::path& path, bool immutable) {
#ifndef __linux__
    (void)path;
    (void)immutable;
    return "unsupported";
#else
    std::error_code ec;
    if (!fs::exists(path, ec)) return "missing";
    const std::string target = absolute_or_same(path).string();

    if (auto tool = find_protect_tool()) {
        ProcessOptions opts;
        opts.timeout = std::chrono::seconds(kProtectToolTimeoutSeconds);
        ProcessResult r;
        try {
            r = run_process({tool->string(), "immutable", "--path", target,
                             std::string("--enable=") + (immutable ? "true" : "false")},
                            opts);
        } catch (const std::exception&) {
            r = ProcessResult{};
        }
        // A tool that did not start or ran out of time has said nothing usable, so control drops
        // through to chattr.
        if (r.started && !r.timed_out) {
            json record = json::object();
            bool is_json = true;
            try {
                if (!trim(r.out).empty()) record = json::parse(r.out);
            } catch (const std::exception&) {
                is_json = false;
            }
            // Yields an empty string for an absent key, a value that is not a string or a reply
            // that is not an object, so an unexpected reply cannot throw here.
            auto text_of = [&](const char* key) -> std::string {
                if (!record.is_object()) return "";
                auto it = record.find(key);
                return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            if (r.exit_code == 0) {
                // The tool succeeds also when chattr is missing; that is not a guard.
                if (text_of("immutable") == "missing_chattr") return "missing_chattr";
                return "ok_protect_tool";
            }
            // The first text found wins: the JSON "error", the JSON "immutable", stderr, and raw
            // stdout only when it was not JSON. It is searched for "missing_chattr" alone, because
            // in that case a direct attempt would be pointless.
            std::string text;
            if (is_json) text = text_of("error");
            if (text.empty() && is_json) text = text_of("immutable");
            if (text.empty()) text = !r.err.empty() ? r.err : (is_json ? std::string() : r.out);
            if (text.find("missing_chattr") != std::string::npos) return "missing_chattr";
        }
        // Any other failure of the tool: try chattr directly.
    }

    auto chattr = find_program("chattr");
    if (!chattr) return "missing_chattr";
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(kChattrTimeoutSeconds);
    ProcessResult r;
    try {
        // "--" and an absolute path: a name can never be taken for an option.
        r = run_process({chattr->string(), immutable ? "+i" : "-i", "--", target}, opts);
    } catch (const std::exception& e) {
        return cut_text(e.what(), kStatusTextLimit);
    }
    if (!r.started) return cut_text("cannot run " + chattr->string(), kStatusTextLimit);
    if (r.timed_out) return cut_text(fmt::format("chattr timed out after {} seconds", kChattrTimeoutSeconds), kStatusTextLimit);
    if (r.exit_code == 0) return "ok";
    // Stderr is preferred, then stdout; a silent failure with exit code 1 becomes "exit_1".
    std::string text = trim(r.err);
    if (text.empty()) text = trim(r.out);
    if (text.empty()) text = fmt::format("exit_{}", r.exit_code);
    return cut_text(text, kStatusTextLimit);
#endif
}

// Returns one status per path, in the order of the input. `present` maps the existing paths back
// to their places: for {a, gone, b} it holds {0, 2}, status[1] is "missing", and the child process
// sees only a and b.
std::vector<std::string> _linux_chattr_many(const std::vector<fs::path>& paths, bool immutable) {
#ifndef __linux__
    return std::vector<std::string>(paths.size(), "unsupported");
#else
    std::vector<std::string> status(paths.size());
    std::vector<std::size_t> present;
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::error_code ec;
        if (!fs::exists(paths[i], ec)) {
            status[i] = "missing";
            continue;
        }
        present.push_back(i);
        targets.push_back(absolute_or_same(paths[i]).string());
    }
    auto each_alone = [&] {
        for (std::size_t i : present) status[i] = _linux_chattr(paths[i], immutable);
        return status;
    };
    // A shared run gains nothing for one path. This also covers the case of none, where the
    // statuses are already complete, and ensures that targets.front() exists below.
    if (present.size() < 2) return each_alone();
    auto all = [&](const std::string& text) {
        for (std::size_t i : present) status[i] = text;
        return status;
    };

    // One run for every path. A failed run says nothing about which path failed, so then each
    // path is tried alone and every status stays exact.
    if (auto tool = find_protect_tool()) {
        ProcessOptions opts;
        opts.timeout = std::chrono::seconds(kProtectToolTimeoutSeconds);
        // The tool takes the first path through --path and the others after "--", hence the
        // begin() + 1 in the insert.
        std::vector<std::string> argv{tool->string(), "immutable", "--path", targets.front(),
                                      std::string("--enable=") + (immutable ? "true" : "false"), "--"};
        argv.insert(argv.end(), targets.begin() + 1, targets.end());
        try {
            ProcessResult r = run_process(argv, opts);
            if (r.started && !r.timed_out && r.exit_code == 0) {
                json record = json::object();
                // The exit code has already reported success, so output that cannot be parsed
                // leaves the record empty and counts as "ok_protect_tool".
                try {
                    if (!trim(r.out).empty()) record = json::parse(r.out);
                } catch (const std::exception&) {
                }
                // If "immutable" is present but not a string, value() throws; the outer catch then
                // leads to the pass over single paths.
                const bool missing = record.is_object() && record.value("immutable", std::string()) == "missing_chattr";
                return all(missing ? "missing_chattr" : "ok_protect_tool");
            }
        } catch (const std::exception&) {
        }
        return each_alone();
    }
    auto chattr = find_program("chattr");
    if (!chattr) return all("missing_chattr");
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(kChattrTimeoutSeconds);
    std::vector<std::string> argv{chattr->string(), immutable ? "+i" : "-i", "--"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    try {
        ProcessResult r = run_process(argv, opts);
        if (r.started && !r.timed_out && r.exit_code == 0) return all("ok");
    } catch (const std::exception&) {
    }
    return each_alone();
#endif
}

namespace {

#ifdef __linux__
// Lifts the guard of containers and of their delete tokens, in one run for all that carry it.
void unguard_with_tokens(const std::vector<fs::path>& containers) {
    // Only paths whose flag reads as clearly off are left out. An unreadable flag counts as set,
    // because a needless attempt to clear it does less harm than a guard left in place. If nothing
    // remains, no child process is started.
    std::vector<fs::path> guarded;
    for (const auto& path : containers) {
        try {
            std::error_code ec;
            fs::path token = delete_token_path(path);
            if (fs::exists(token, ec) && read_immutable_flag(token).value_or(true)) guarded.push_back(token);
        } catch (...) {
        }
        if (read_immutable_flag(path).value_or(true)) guarded.push_back(path);
    }
    if (!guarded.empty()) _linux_chattr_many(guarded, false);
}
#endif

// Whether `path` is an existing regular file (following links), as guarding wants it.
bool guardable(const fs::path& path) { return is_regular_file_following(path); }

}  // namespace

void protect_encrypted_path(const fs::path& path, const std::optional<std::string>& content_hash) {
    protect_encrypted_paths({{path, content_hash}});
}

namespace {

// Works in stages over the whole group: filter, tokens, flags, events. A container that fails in
// one stage is dropped or logged without holding up the others.
void protect_paths_now(const std::vector<std::pair<fs::path, std::optional<std::string>>>& containers) {
    struct Guarding {
        fs::path path;
        std::optional<json> token;
        std::string chattr_status;
    };
    std::vector<Guarding> work;
    std::vector<std::pair<fs::path, std::optional<std::string>>> guardable_ones;
    for (const auto& container : containers) {
        try {
            if (guardable(container.first)) guardable_ones.push_back(container);
        } catch (...) {
            // Guarding is best effort.
        }
    }
    if (guardable_ones.empty()) return;
    // The tokens of the group reach the disk together.
    std::vector<WrittenDeleteToken> tokens;
    try {
        tokens = write_signed_delete_tokens(guardable_ones);
    } catch (const std::exception& e) {
        // A failed batch gives every container the same error and no token. The containers are
        // still guarded, and their final event says "partial".
        tokens.assign(guardable_ones.size(), WrittenDeleteToken{std::nullopt, e.what()});
    }
    for (std::size_t i = 0; i < guardable_ones.size(); ++i) {
        const fs::path& path = guardable_ones[i].first;
        try {
            // tokens[i] belongs to guardable_ones[i], so write_signed_delete_tokens has to return
            // one entry per container in the same order.
            Guarding g{path, std::move(tokens[i].token), {}};
            if (!g.token)
                _append_signed_delete_event("ENCRYPT_LOCKED", path, "token_failed",
                                            json{{"error", cut_text(tokens[i].error, kStatusTextLimit)}});
#ifdef _WIN32
            set_delete_guard(path, true);
#endif
            work.push_back(std::move(g));
        } catch (...) {
            // Guarding is best effort.
        }
    }
    if (work.empty()) return;
    try {
#ifdef __linux__
        // Every container and token in one run: a child process costs more than a small file.
        std::vector<fs::path> paths;
        // The flag comes after the token is written, since an immutable token file could no longer
        // be changed.
        for (const auto& g : work) {
            paths.push_back(g.path);
            if (g.token) paths.push_back(delete_token_path(g.path));
        }
        std::vector<std::string> status = _linux_chattr_many(paths, true);
        // `k` walks the statuses in the order in which the paths were pushed. With container A
        // having a token and B none, the paths are {A, A's token, B}: A takes status[0], the
        // token's status[1] is skipped and B takes status[2].
        for (std::size_t i = 0, k = 0; i < work.size(); ++i) {
            work[i].chattr_status = status[k++];
            if (work[i].token) ++k;
        }
#else
        for (auto& g : work) g.chattr_status = "not_applicable";
#endif
    } catch (...) {
    }
    // Each event has its own try block, so one that cannot be written does not cost the others
    // theirs.
    for (const auto& g : work) {
        try {
            std::string file_id = "unknown";
            if (g.token && g.token->contains("file_id") && (*g.token)["file_id"].is_string())
                file_id = (*g.token)["file_id"].get<std::string>();
            _append_signed_delete_event("ENCRYPT_LOCKED", g.path, g.token ? "success" : "partial",
                                        json{{"file_id", file_id}, {"chattr", g.chattr_status}});
        } catch (...) {
        }
    }
}

}  // namespace

void protect_encrypted_paths(const std::vector<std::pair<fs::path, std::optional<std::string>>>& containers) {
    // One unit of work for what the tokens and events read from the store (the device id, the
    // token secret): a store load for each of them otherwise. Without the store, each on its own.
    bool ran = false;
    try {
        with_connection([&](EncryptedSQLiteConnection&) {
            ran = true;
            protect_paths_now(containers);
        });
    } catch (...) {
        // `ran` is set before the work starts. An exception after that point, for example while
        // the connection finishes, therefore does not guard and log the group a second time.
        if (!ran) protect_paths_now(containers);
    }
}

bool is_protected_path(const fs::path& path) { return is_guarded(path); }

// A container with a token is guarded again only if that token still verifies. Guarding writes a
// new token, which would otherwise vouch for the changed content; a mismatch is logged and the
// file is left as it is. Without a token no hash is passed on.
ReguardOutcome reguard_encrypted_path(const fs::path& path) {
    if (!is_regular_file_following(path)) return ReguardOutcome::not_a_file;
    std::optional<std::string> content_hash;
    if (load_signed_delete_token(path)) {
        try {
            const json token = verify_signed_delete_token(path);
            content_hash = token.value("cipher_hash", std::string());
        } catch (const std::exception& e) {
            _append_signed_delete_event("ENCRYPT_LOCKED", path, "token_mismatch",
                                        json{{"error", cut_text(e.what(), kStatusTextLimit)}});
            return ReguardOutcome::content_changed;
        }
    }
    protect_encrypted_path(path, content_hash);
    return ReguardOutcome::guarded;
}

void unprotect_encrypted_path(const fs::path& path) { unprotect_encrypted_paths({path}); }

void unprotect_encrypted_paths(const std::vector<fs::path>& containers) {
    std::vector<fs::path> files;
    for (const auto& path : containers) {
        try {
            if (guardable(path)) files.push_back(path);
        } catch (...) {
        }
    }
    if (files.empty()) return;
#ifdef __linux__
    // The immutable flag has to go first: while it is set, Linux refuses the chmod in
    // harden_temp_file with EPERM, even to the owner.
    try {
        unguard_with_tokens(files);
    } catch (...) {
    }
#endif
    for (const auto& path : files) {
        try {
#ifdef _WIN32
            windows_protection::run_commands(
                windows_protection::unguard_commands(path.string(), current_principals_here()));
#endif
            harden_temp_file(path, false);
            set_delete_guard(path, false);
        } catch (...) {
        }
    }
}

// Does nothing outside Windows, where the immutable flag does this work. On Windows a path that
// does not exist is skipped.
void set_delete_guard(const fs::path& path, bool enabled) {
#ifdef _WIN32
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    auto principals = windows_protection::delete_guard_principals(current_principals_here());
    windows_protection::run_commands(windows_protection::delete_guard_commands(path.string(), enabled, principals));
#else
    (void)path;
    (void)enabled;
#endif
}

// Moves temp_path over target_path. After a success the new file carries no guard, so a caller
// that wants one must set it; after a failed rename the old file gets its guard back if it had
// one.
void replace_guarded_file(const fs::path& temp_path, const fs::path& target_path, ReplaceSteps steps) {
    // Must be read before the next call, which removes the evidence.
    const bool was_guarded = is_guarded(target_path);
    unprotect_encrypted_path(target_path);
#ifdef _WIN32
    windows_protection::run_commands(windows_protection::clear_attributes_commands(temp_path.string()));
#endif
    // The new content must be on the disk before its name replaces the old file; otherwise a
    // power cut could leave a short or empty file under the target's name.
    if (steps.flush_temp) flush_file(temp_path);

    // The rename takes a name out of one folder and puts one into another, so both are flushed
    // when they differ. Moving /tmp/x to /data/y flushes /data and then /tmp. The comparison uses
    // absolute paths, so a relative and an absolute spelling of one folder match.
    auto finished = [&] {
        if (!steps.flush_folder) return;
        flush_directory(target_path.parent_path());
        if (absolute_or_same(temp_path).parent_path() != absolute_or_same(target_path).parent_path())
            flush_directory(temp_path.parent_path());
    };
    if (::rename(temp_path.c_str(), target_path.c_str()) == 0) {
        finished();
        return;
    }
    // Saved at once, because the calls below may overwrite errno.
    int err = errno;
    if (err == EACCES || err == EPERM) {
#ifdef _WIN32
        // Windows gets a second attempt after lifting the guard again and running the retry
        // commands for the target.
        unprotect_encrypted_path(target_path);
        windows_protection::run_commands(
            windows_protection::replace_retry_commands(target_path.string(), current_principals_here()));
        if (::rename(temp_path.c_str(), target_path.c_str()) == 0) {
            finished();
            return;
        }
#endif
        // The temporary file may be decrypted plaintext: overwrite it before it goes.
        best_effort_secure_delete(temp_path);
        if (was_guarded) protect_encrypted_path(target_path);
        throw OsError(cannot_replace_text(target_path));
    }
    // Other errors, such as EXDEV when the two paths lie on different file systems, keep their
    // number and text in the message.
    if (was_guarded) protect_encrypted_path(target_path);
    throw OsError(fmt::format("[Errno {}] {}: '{}' -> '{}'", err, std::strerror(err), temp_path.string(),
                              target_path.string()));
}

void replace_encrypted_with_plaintext(const fs::path& temp_path, const fs::path& target_path) {
    replace_guarded_file(temp_path, target_path, {.flush_temp = false});
}

namespace {

#ifdef __linux__
// Local file systems whose sync of the whole file system writes out every file's data and
// metadata; a FUSE file system, for one, may ignore it.
bool syncs_whole_file_system(int fd) {
    // If the type cannot be read the answer is false, which sends the file to its own fsync:
    // slower, but valid on every file system.
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) != 0) return false;
    switch (static_cast<unsigned long>(sfs.f_type)) {
        case 0xEF53UL:      // ext2/3/4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0x01021994UL:  // tmpfs
        case 0xF2F52010UL:  // f2fs
            return true;
        default:
            return false;
    }
}
#endif

#ifdef __linux__
// Data waiting to be written anywhere on the system: a sync of a whole file system waits for all
// of it on that file system, so past this much each file goes on its own instead.
constexpr long kMaxDirtyKibForWholeSync = 256 * 1024;

// Returns -1 when the file or its "Dirty:" line cannot be read; make_files_durable then syncs file
// by file. The "e" in the mode keeps the descriptor from leaking into child processes.
long dirty_kib() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Dirty: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}
#endif

// Throws when the data cannot be confirmed as written. errno is kept before the close, which may
// change it.
void sync_one(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), file.string()));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw OsError(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), file.string()));
}

}  // namespace

// Returns only after the listed files have been synced, and throws at the first failure. With two
// files on one ext4 volume and a third on a FUSE mount, the first triggers one syncfs, the second
// is covered by it and the third gets its own fsync. The files must be completely written before
// the call.
void make_files_durable(const std::vector<fs::path>& files) {
#ifdef __linux__
    // A single file skips the measurement: -1 fails the test below and leads to a plain fsync.
    const long dirty = files.size() > 1 ? dirty_kib() : -1;
    if (dirty >= 0 && dirty <= kMaxDirtyKibForWholeSync) {
        std::vector<dev_t> synced;
        std::vector<fs::path> alone;
        for (const auto& file : files) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw OsError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), file.string()));
            struct stat st {};
            int rc = ::fstat(fd, &st);
            // The earlier syncfs on this device already wrote this file's data out as well.
            if (rc == 0 && std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) {
                ::close(fd);
                continue;
            }
            // A file whose device is unknown or whose file system is not on the list waits for its
            // own sync after the loop.
            if (rc != 0 || !syncs_whole_file_system(fd)) {
                ::close(fd);
                alone.push_back(file);
                continue;
            }
            rc = ::syncfs(fd);
            const int err = errno;
            ::close(fd);
            if (rc != 0) throw OsError(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), file.string()));
            synced.push_back(st.st_dev);
        }
        for (const auto& file : alone) sync_one(file);
        return;
    }
#endif
    for (const auto& file : files) sync_one(file);
}

// Repeated folders are flushed once. The paths are compared as spelled, so "a" and "./a" are both
// flushed, which costs time but does no harm.
void flush_directories(const std::vector<fs::path>& folders) {
    std::vector<fs::path> done;
    for (const auto& folder : folders) {
        if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
        flush_directory(folder);
        done.push_back(folder);
    }
}

// Overwrites the content with random bytes and then unlinks the name. The overwriting may fail at
// any step without an error; the unlink is tried regardless. Links, folders and missing paths are
// left alone.
void best_effort_secure_delete(const fs::path& path, int passes) {
    if (!is_real_regular_file(path)) return;
    try {
        // An immutable file can be neither opened for writing nor unlinked, so the guard has to go
        // first.
        unprotect_encrypted_path(path);
        // O_NOFOLLOW covers the time since the check above: if the name has become a link
        // meanwhile, the open fails instead of overwriting the link's target.
        int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_size > 0) {
                const auto size = static_cast<std::uint64_t>(st.st_size);
                // The buffer is at most 1 MiB (1u << 20). A file of 2.5 MiB takes blocks of 1, 1
                // and 0.5 MiB per pass, and the size is never exceeded, so the same bytes are
                // overwritten in place.
                std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
                bool ok = true;
                // At least one pass runs even for zero or negative `passes`. The fsync after each
                // pass pushes it out before the next one replaces it in the cache.
                for (int pass = 0; ok && pass < std::max(1, passes); ++pass) {
                    if (::lseek(fd, 0, SEEK_SET) != 0) break;
                    std::uint64_t left = size;
                    while (ok && left > 0) {
                        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                        random_fill(buf.data(), n);
                        std::size_t off = 0;
                        while (off < n) {
                            auto w = ::write(fd, buf.data() + off, n - off);
                            // An interrupted write is repeated, and a partial one continues from
                            // `off`. Any other result ends the overwriting.
                            if (w < 0 && errno == EINTR) continue;
                            if (w <= 0) { ok = false; break; }
                            off += static_cast<std::size_t>(w);
                        }
                        left -= n;
                    }
                    ::fsync(fd);
                }
                secure_wipe(buf.data(), buf.size());
            }
            ::close(fd);
        }
    } catch (...) {
    }
    ::unlink(path.c_str());
}

bool is_directory_locked(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
#ifdef _WIN32
    return fs::exists(get_lock_marker(path), ec);
#else
    // Reading the mode needs access to the parent folder only, so it works on a folder that is
    // itself closed. Locked means no permission bit at all, which is what lock_directory_entry
    // sets.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & 0777) == 0;
#endif
}

void lock_directory_entry(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return;
#ifdef _WIN32
    // The marker is created before the commands run, as they take its path and is_directory_locked
    // looks for it. An existing marker is kept.
    fs::path marker = get_lock_marker(path);
    if (!fs::exists(marker, ec)) {
        int fd = ::_open(marker.string().c_str(), _O_CREAT | _O_WRONLY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) ::_close(fd);
    }
    windows_protection::run_commands(
        windows_protection::lock_directory_commands(path.string(), marker.string(), windows_protection::login_name()));
#else
    ::chmod(path.c_str(), 0);
#endif
}

// On POSIX the folder comes back as 0700, whatever its mode was before the lock.
void unlock_directory_entry(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return;
#ifdef _WIN32
    // Access is given back first, because the marker lies inside the locked folder and has to be
    // reachable to be removed.
    windows_protection::run_commands(
        windows_protection::unlock_directory_commands(path.string(), windows_protection::login_name()));
    fs::remove(get_lock_marker(path), ec);
#else
    ::chmod(path.c_str(), 0700);
#endif
}

fs::path get_lock_marker(const fs::path& folder) { return folder / std::string(kLockMarkerName); }

bool is_lock_marker(const fs::path& path) { return path.filename() == std::string(kLockMarkerName); }

// On POSIX, true means that the path was confirmed to be a real directory, owned by the effective
// user, with mode exactly 0700. Callers should not put plaintext there after a false.
bool harden_temp_directory(const fs::path& path) {
    std::error_code ec;
#ifdef _WIN32
    fs::create_directories(path, ec);
    if (!fs::is_directory(path, ec)) return false;
    std::string user = windows_protection::login_name();
    windows_protection::run_commands(windows_protection::harden_temp_directory_commands(path.string(), user));
    return true;
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        // Created private from the start: no moment in which others could enter.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // Never through a link: a planted link would hand our plaintext to its owner's folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool private_now = false;
    // Checks and changes go through the open descriptor, so they all concern the same directory
    // even if the path is swapped meanwhile. A directory of another owner is refused without being
    // touched.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
        // The mask 07777 includes the setuid, setgid and sticky bits, so 02700 is also brought to
        // 0700. The second fstat confirms the result, since some file systems accept a mode change
        // without applying it.
        if ((st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
        private_now = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
    }
    ::close(fd);
    return private_now;
#endif
}

// On POSIX the file is left to its owner alone: 0400 for reading only, otherwise 0600.
void harden_temp_file(const fs::path& path, bool read_only) {
    if (!is_real_regular_file(path)) return;
#ifdef _WIN32
    windows_protection::run_commands(windows_protection::harden_temp_file_commands(path.string(), read_only));
#else
    ::chmod(path.c_str(), read_only ? 0400 : 0600);
#endif
}

// chmod follows links, so the type is taken from lstat first; links and special files match
// neither branch and stay unchanged.
void harden_permissions(const fs::path& path) {
#ifdef _WIN32
    (void)path;
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) ::chmod(path.c_str(), 0700);
    else if (S_ISREG(st.st_mode)) ::chmod(path.c_str(), 0600);
#endif
}

void hide_windows_path(const fs::path& path) {
#ifdef _WIN32
    windows_protection::run_commands(windows_protection::hide_commands(path.string()));
#else
    (void)path;
#endif
}

// ordered_json keeps the keys in the order in which they are inserted here.
nlohmann::ordered_json ProtectionBackendStatus::to_json() const {
    nlohmann::ordered_json j;
    j["available"] = available;
    j["path"] = path;
    j["immutable_supported"] = immutable_supported;
    j["mode"] = mode;
    return j;
}

ProtectionBackendStatus protection_backend_status() {
    ProtectionBackendStatus s;
    auto tool = find_protect_tool();
    s.available = tool.has_value();
    s.path = tool ? tool->string() : "";
#ifdef __linux__
    // Answered by platform alone; no file system is probed. Linux without the tool therefore
    // reports "chattr-fallback" and Windows without it "platform-fallback".
    s.immutable_supported = true;
#endif
    s.mode = tool ? "protect-tool" : (s.immutable_supported ? "chattr-fallback" : "platform-fallback");
    return s;
}

}  // namespace marvolane
