/*
 * Turns the stored failure counters of a vault file into a decision to refuse or allow an open,
 * and writes new failures back. Checking and recording meet in the store: ensure_file_not_locked
 * reads the lock times, record_wrong_file_password raises the counters, and nothing is kept in
 * memory between calls. A caller checks the lock, tries the open, sorts a failure with
 * classify_open_error, and then records a wrong password or, after a success, clears both
 * counters.
 */
#include "flows/file_lockout.h"

#include "base/operation.h"
#include "base/text.h"
#include "base/time_text.h"
#include "engine/decryption.h"
#include "engine/policy.h"
#include "store/accounts.h"
#include "store/audit.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// A file without a failure record yields the empty text, which lock_seconds_remaining counts as no
// lock.
std::string stored_lock_until(const std::optional<Row>& row) {
    if (!row) return {};
    try {
        return row->text("lock_until");
    } catch (...) {
        return {};
    }
}

// Only `text` is lowered, so `needle` must be given in lower case or it can never match.
bool contains_ci(std::string_view text, std::string_view needle) {
    return text::ascii_lower(text).find(needle) != std::string::npos;
}

}  // namespace

std::int64_t lock_seconds_remaining(std::string_view lock_until, std::chrono::system_clock::time_point now) {
    const std::string value = text::trim(lock_until);
    if (value.empty()) return 0;
    const auto until = parse_utc_micros(value);
    if (!until) return 0;
    const std::int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::int64_t left_us = *until - now_us;
    if (left_us <= 0) return 0;
    // Rounds up, so the result reaches 0 only when the lock is really over: 1 microsecond left
    // gives 1, and 1,500,000 give 2,499,999 / 1,000,000 = 2.
    return (left_us + 999999) / 1000000;  // a part of a second still counts
}

std::int64_t file_lock_remaining(const fs::path& path) {
    return lock_seconds_remaining(stored_lock_until(get_file_access_attempt(path.string())));
}

std::int64_t device_file_lock_remaining(const fs::path& path, const std::string& device_fingerprint) {
    return lock_seconds_remaining(
        stored_lock_until(get_device_file_access_attempt(path.string(), device_fingerprint)));
}

void ensure_file_not_locked(const fs::path& path, const std::string& device_fingerprint) {
    // The device counter is read only when the file counter holds no lock; either one is enough to
    // refuse.
    if (file_lock_remaining(path) > 0 || device_file_lock_remaining(path, device_fingerprint) > 0)
        throw KeyedError("access_temporarily_unavailable", kAccessTemporarilyUnavailableText);
}

std::string wrong_password_alert_body(const FileReference& reference, bool emergency) {
    std::string body = "A protected-file access attempt could not be verified.\n\n";
    body += "File reference: " + reference.file_id + "\n";
    body += "Masked name: " + reference.masked_name + "\n";
    body += "Category: " + reference.category + "\n";
    body += "Hash: " + reference.path_hash + "\n\n";
    body += emergency ? "Emergency mode was enabled for this protected file. Review the admin panel before allowing "
                        "further access."
                      : "The attempt was recorded. No plaintext or password material was included in this alert.";
    return body;
}

WrongPasswordRecord record_wrong_file_password(const fs::path& path, const std::string& details,
                                               const std::string& device_fingerprint, const std::string& username,
                                               SecurityNotifier* notifier) {
    // Both counters are raised before anything is reported, so the audit entry and the alert
    // describe the state after this failure. The reference comes from the file counter's result.
    const AccessAttemptState file = record_file_access_failure(path.string());
    const AccessAttemptState device = record_device_file_access_failure(path.string(), device_fingerprint);
    WrongPasswordRecord record;
    record.reference = file.reference;
    record.file_failures = file.failed_attempts;
    record.device_failures = device.failed_attempts;
    record.emergency = file.emergency_mode || device.emergency_mode;

    std::string user = text::trim(username);
    if (user.empty()) user = get_primary_username("system");
    const std::string trimmed = text::trim(details);
    const std::string audit_details = (trimmed.empty() ? std::string("wrong_password") : trimmed) +
                                      " | file_id=" + record.reference.file_id +
                                      " | category=" + record.reference.category +
                                      " | emergency_mode=" + (record.emergency ? "on" : "off");
    // The audit entry is written before the alert goes out; if writing it throws, no alert is
    // sent, but the failure is already counted.
    log_audit(user, "file_open_attempt", path.string(), "failed", audit_details);
    if (notifier) notifier->notify(std::string(kAlertSubject), wrong_password_alert_body(record.reference, record.emergency));
    return record;
}

void clear_wrong_password_counts(const fs::path& path, const std::string& device_fingerprint) {
    clear_file_access_attempts(path.string());
    clear_device_file_access_attempts(path.string(), device_fingerprint);
}

OpenErrorKind classify_open_error(std::string_view text) {
    // Tested first, so a text that mentions both a wrong password and a denied permission is still
    // counted as a wrong password.
    if (contains_ci(text, "invalid file password")) return OpenErrorKind::wrong_password;
    if (contains_ci(text, "permission denied") || contains_ci(text, "cannot replace")) return OpenErrorKind::permission;
    return OpenErrorKind::other;
}

std::string validate_existing_file_password(std::string_view typed) {
    // Trimmed before the length check, so spaces around the password do not help it reach the
    // minimum. Callers must go on with the returned text, not with what was typed.
    std::string password = text::trim(typed);
    validate_password_minimum(password);
    return password;
}

}  // namespace marvolane
