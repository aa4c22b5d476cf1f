#pragma once
// Wrong file passwords and the locks they lead to. Every failure counts twice: for the file on
// every device and for the file on this device. The fifth failure, and every later one, locks the
// file for 24 hours on both counters; the counts are not reset when a lock runs out, so each
// further failure locks again. Only a successful open clears them. Whoever reads a vault file
// with a password (preview, external open, permanent decrypt, share) checks the lock first and
// records its wrong passwords here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "flows/keyed_error.h"
#include "store/access_records.h"

namespace marvolane {

class SecurityNotifier;

inline constexpr const char* kAccessTemporarilyUnavailableText =
    "Access cannot be completed right now. Review the security status in the admin panel.";
inline constexpr const char* kWrongFilePasswordText = "The file password is invalid. The file was not opened.";
inline constexpr const char* kOperationPermissionText =
    "Marvolane cannot write to this file. Close it if another app is using it, check folder permissions, then try "
    "again.";
// How long the window holds back after a wrong password before it records it.
inline constexpr std::chrono::milliseconds kWrongPasswordPause{1500};

// Seconds left until `lock_until` (a stored UTC time); 0 for an empty or unreadable time and once
// it has passed.
std::int64_t lock_seconds_remaining(std::string_view lock_until,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Seconds left of the file's lock (all devices) and of its lock on this device.
std::int64_t file_lock_remaining(const std::filesystem::path& path);
std::int64_t device_file_lock_remaining(const std::filesystem::path& path, const std::string& device_fingerprint);
// Throws KeyedError("access_temporarily_unavailable") while either counter holds a lock. The
// sentence is the same for both and never tells how long the lock lasts.
void ensure_file_not_locked(const std::filesystem::path& path, const std::string& device_fingerprint);

struct WrongPasswordRecord {
    FileReference reference;
    std::int64_t file_failures = 0;
    std::int64_t device_failures = 0;
    bool emergency = false;  // either counter is in emergency mode
};
// Records one wrong password for `path`: both counters, the "file_open_attempt" audit entry
// (details: `details` or "wrong_password", the file reference and the emergency state) under
// `username` (else the store's first user, else "system"), and the owner alert through
// `notifier` (nothing is sent without one). Runs on a worker: it writes the store.
WrongPasswordRecord record_wrong_file_password(const std::filesystem::path& path, const std::string& details,
                                               const std::string& device_fingerprint, const std::string& username,
                                               SecurityNotifier* notifier);
// The body of the owner alert about a wrong password; it names the file only by its reference.
std::string wrong_password_alert_body(const FileReference& reference, bool emergency);
// Clears both counters of the file (after a successful open).
void clear_wrong_password_counts(const std::filesystem::path& path, const std::string& device_fingerprint);

// How the window reports a failed open.
enum class OpenErrorKind {
    wrong_password,  // the text mentions "invalid file password": counted, then `wrong_file_password`
    permission,      // "permission denied" or "cannot replace": `operation_permission_error`
    other,           // shown as it is
};
OpenErrorKind classify_open_error(std::string_view text);

// The password typed for an existing file: trimmed, at least 6 characters, no strength rule
// (older files may predate the rules of new encryptions). Throws "Password must be at least 6
// characters long".
std::string validate_existing_file_password(std::string_view typed);

}  // namespace marvolane
