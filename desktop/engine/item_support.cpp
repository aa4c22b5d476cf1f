/*
 * Gives plaintext private places to live while a file is being worked on, starts the desktop's
 * default program for a file, and derives the strings that tie a package to a recipient.
 * make_private_temp_folder builds on get_secure_temp_root, which picks the first location that can
 * be hardened for this user. Working copies and folders belong to the caller, who has to remove
 * them when done. The two recipient functions clean up the address in the same way, so differences
 * in case or outer spaces do not change their results.
 */
#include "engine/item_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "engine/text_util.h"
#include "protection/protection.h"
#include "store/accounts.h"
#include "base/bytes.h"
#include "base/process.h"
#include "store/secure_db.h"

namespace fs = std::filesystem;

namespace marvolane {

using engine_text::lower;
using engine_text::trim;

// Tries the configured folder, then shared memory, then "temp" in the application's folder. A
// candidate that cannot be hardened is passed over silently; only failure of the last one throws.
fs::path get_secure_temp_root() {
    std::vector<fs::path> candidates;
    if (const char* v = std::getenv("SECURE_RAMDISK_DIR")) {
        std::string s(trim(v));
        if (!s.empty()) {
            // Only "~" alone or before a slash is expanded: with HOME set to /home/u, "~/ram"
            // becomes /home/u/ram, while "~other/ram" is kept as typed.
            if (s[0] == '~' && (s.size() == 1 || s[1] == '/')) {
                const char* home = std::getenv("HOME");
                s = std::string(home ? home : "") + s.substr(1);
            }
            candidates.emplace_back(s);
        }
    }
#ifndef _WIN32
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) candidates.emplace_back("/dev/shm/secure_vault");
#endif
    // Each candidate is used only when hardening leaves it a private folder of this user: a shared
    // folder owned by someone else must never receive plaintext.
    for (const auto& c : candidates)
        if (harden_temp_directory(c)) return c;
    fs::path fallback = get_app_dir() / "temp";
    if (!harden_temp_directory(fallback)) throw Error("Cannot prepare a private temporary folder: " + fallback.string());
    return fallback;
}

// Gives no result: if the launcher is not found outside Windows, nothing is started and the caller
// is not told.
void open_with_default_app(const fs::path& path) {
#if defined(_WIN32)
    // The shell's default open action, without a command interpreter in between.
    ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
#if defined(__APPLE__)
    const std::string launcher = "open";
#else
    const std::string launcher = "xdg-open";
#endif
    // Looked up on absolute search-path entries only; the path is one argument, never shell text.
    if (auto program = find_program(launcher)) spawn_detached(*program, {launcher, path.string()});
#endif
}

void make_private_working_copy(const fs::path& source, const fs::path& working) {
    std::error_code ec;
    // A leftover of an interrupted run: guarded when it had become a container, plaintext otherwise.
    if (fs::symlink_status(working, ec).type() != fs::file_type::not_found) {
        // The path is looked at again after this, because something may still be there. A
        // directory is never removed, and on POSIX it then makes the exclusive open fail.
        best_effort_secure_delete(working);
        if (fs::symlink_status(working, ec).type() != fs::file_type::not_found && !fs::is_directory(fs::symlink_status(working, ec)))
            fs::remove(working, ec);  // a link is removed, never followed
    }
#ifdef _WIN32
    fs::copy_file(source, working, fs::copy_options::overwrite_existing);
    fs::last_write_time(working, fs::last_write_time(source));
#else
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw OsError("Cannot read " + source.string() + ": " + std::strerror(errno));
    // O_EXCL makes the open fail if anything has appeared at the path since it was cleared, so
    // plaintext never goes into a file that someone else created.
    int out = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved first because close may change errno before the message is built.
        int err = errno;
        ::close(in);
        throw OsError("Cannot create the working copy " + working.string() + ": " + std::strerror(err));
    }
    std::vector<unsigned char> buf(1 << 20);
    std::string failure;
    for (;;) {
        ssize_t got = ::read(in, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failure = "Cannot read " + source.string() + ": " + std::strerror(errno);
            break;
        }
        if (got == 0) break;
        std::size_t off = 0;
        // A write may take only part of the data: of 1000 bytes read, 600 may go out first and the
        // other 400 on the next turn.
        while (off < static_cast<std::size_t>(got)) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(got) - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failure = "Cannot write the working copy " + working.string() + ": " + std::strerror(errno);
                break;
            }
            off += static_cast<std::size_t>(w);
        }
        // The break above leaves only the inner loop; this one ends the copy.
        if (!failure.empty()) break;
    }
    // The buffer held plaintext, so it is wiped whether or not the copy succeeded.
    secure_wipe(buf.data(), buf.size());
    struct stat st {};
    // The times are copied after the last write, which would otherwise move the modification time
    // again. Failing to set them does not fail the copy.
    if (failure.empty() && ::fstat(in, &st) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts, but it does not
    // replace an earlier message.
    if (::close(out) != 0 && failure.empty())
        failure = "Cannot write the working copy " + working.string() + ": " + std::strerror(errno);
    if (!failure.empty()) {
        // A half-written copy is plaintext too and is not left behind.
        best_effort_secure_delete(working);
        throw OsError(failure);
    }
#endif
}

fs::path make_private_temp_folder(std::string_view prefix) {
    const fs::path root = get_secure_temp_root();
    // A name already taken leads to another random one, up to eight times; any other error ends
    // the attempt at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path folder = root / (std::string(prefix) + random_hex(8));
#ifdef _WIN32
        std::error_code ec;
        if (fs::create_directory(folder, ec)) {
            harden_temp_directory(folder);
            return folder;
        }
        if (ec) throw OsError("Cannot create a private folder in " + root.string() + ": " + ec.message());
#else
        // Private from the start: nobody else may enter while plaintext is being written.
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST)
            throw OsError("Cannot create a private folder in " + root.string() + ": " + std::strerror(errno));
#endif
    }
    throw OsError("Cannot create a private folder in " + root.string());
}

// Hashes the password, a bar and the trimmed lower-case address together. A blank recipient
// returns the password unchanged. Both sides must use the same cleanup and separator, or the same
// input gives a different package password.
std::string derive_recipient_package_password(std::string_view password, std::string_view recipient_email) {
    std::string email = lower(trim(recipient_email));
    if (email.empty()) return std::string(password);
    std::string joined = std::string(password) + "|" + email;
    std::string out = sha256_hex(joined);
    // The joined text contains the password in the clear, so it is wiped before its memory is
    // released.
    secure_wipe(joined);
    return out;
}

std::string hash_recipient_identifier(std::string_view recipient_email) {
    return sha256_hex(lower(trim(recipient_email)));
}

}  // namespace marvolane
