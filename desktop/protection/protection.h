#pragma once
// Guarding containers against deletion and change, replacing guarded files, private temporary
// areas, folder locks and overwrite-before-delete.
//
// Linux guards with the immutable attribute (through the protect tool, else chattr directly);
// Windows with access-control entries and file attributes; other systems only with file modes.
// Everything here is best effort: apart from replace_guarded_file, failures of the commands are
// swallowed and can be read back through the status texts and the delete event log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace marvolane {

inline constexpr std::string_view kLockMarkerName = ".secure_locked";
inline constexpr std::string_view kProtectToolEnv = "MARVOLANE_PROTECT_HELPER";
inline constexpr int kProtectToolTimeoutSeconds = 10;
inline constexpr int kChattrTimeoutSeconds = 8;
inline constexpr std::size_t kStatusTextLimit = 160;

// Guard / unguard one container (nothing happens unless it is an existing regular file).
// `content_hash` (hex SHA-256 of the file's bytes) spares re-reading a file whose writer already
// hashed it.
void protect_encrypted_path(const std::filesystem::path& path,
                            const std::optional<std::string>& content_hash = std::nullopt);
void unprotect_encrypted_path(const std::filesystem::path& path);
// The same for many containers, with one run of the protect tool (or chattr) for all of them and
// their tokens; a failed run falls back to one run per path.
void protect_encrypted_paths(
    const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>& containers);
void unprotect_encrypted_paths(const std::vector<std::filesystem::path>& containers);
// Whether the file carries its guard (the immutable attribute where the file system reports it,
// else a delete token).
bool is_protected_path(const std::filesystem::path& path);
enum class ReguardOutcome {
    guarded,          // guarded again
    content_changed,  // its content no longer matches its delete token: left as it is
    not_a_file,
};
// Guards a container again whose guard something outside took off. Its delete token is renewed
// only when it still matches the content (or there is none yet): a token is never signed over
// content that changed after it was signed.
ReguardOutcome reguard_encrypted_path(const std::filesystem::path& path);

// Puts `temp_path` in place of a (possibly guarded) target in one atomic step. The new file's
// data reaches the disk before the rename and the folder entry after it, so a crash leaves
// either the old file or the complete new one. On a refused rename the temporary file is
// removed, the target is guarded again when it was guarded, and
// "Cannot replace '{target}'. ..." is thrown; other rename errors are thrown as OsError.
// The caller guards the new file afterwards when it is a container.
// `steps` lets a caller that replaces many files make their temp files durable together
// beforehand (make_files_durable) and their folders once afterwards (flush_directories).
struct ReplaceSteps {
    bool flush_temp = true;    // false: the temp file is on the disk already
    bool flush_folder = true;  // false: the caller makes the folders durable afterwards
};
void replace_guarded_file(const std::filesystem::path& temp_path, const std::filesystem::path& target_path,
                          ReplaceSteps steps = {});
// The same for a decrypted temp file whose writer already made it durable.
void replace_encrypted_with_plaintext(const std::filesystem::path& temp_path, const std::filesystem::path& target_path);

// Makes the data of files durable together: on a local file system known to write everything out
// on a sync of the whole file system, one such sync per file system (a flush of the disk per file
// costs more than writing a small file); elsewhere, for one file, or while much other data waits
// to be written, each file on its own.
// Throws OsError when the system reports that data could not be written.
void make_files_durable(const std::vector<std::filesystem::path>& files);
// Makes each distinct folder's entries durable once (best effort, like the replace's own).
void flush_directories(const std::vector<std::filesystem::path>& folders);

// Unguards, overwrites with random bytes (max(1, passes) times), flushes and deletes a regular
// file; never reports anything. Links are not followed.
void best_effort_secure_delete(const std::filesystem::path& path, int passes = 1);

bool is_directory_locked(const std::filesystem::path& path);
void lock_directory_entry(const std::filesystem::path& path);
void unlock_directory_entry(const std::filesystem::path& path);
std::filesystem::path get_lock_marker(const std::filesystem::path& folder);
bool is_lock_marker(const std::filesystem::path& path);

// Creates the folder (with parents) and makes it private. Gives true only when the folder is now
// a real folder (not a link) owned by the current user with mode 0700 (on Windows: when it
// exists as a folder), so callers can fall back to another place when it is not private.
bool harden_temp_directory(const std::filesystem::path& path);
// Mode 0600 (0400 when read-only) for an existing regular file (links are not followed).
void harden_temp_file(const std::filesystem::path& path, bool read_only = false);
// Folder 0700, file 0600 (not on Windows; links are not followed).
void harden_permissions(const std::filesystem::path& path);
void hide_windows_path(const std::filesystem::path& path);
void set_delete_guard(const std::filesystem::path& path, bool enabled);

struct ProtectionBackendStatus {
    bool available = false;            // the protect tool was found
    std::string path;                  // its path, or ""
    bool immutable_supported = false;  // Linux
    std::string mode;                  // "protect-tool", "chattr-fallback" or "platform-fallback"
    nlohmann::ordered_json to_json() const;
};
ProtectionBackendStatus protection_backend_status();

// Where the protect tool is: MARVOLANE_PROTECT_HELPER, the program's own folder and its
// development build outputs, then the executable search path (absolute entries only).
std::optional<std::filesystem::path> find_protect_tool();

}  // namespace marvolane
