#pragma once
// The tamper-evident audit chain: every row is HMAC-SHA256 signed and chained to the previous one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/secure_db.h"

namespace marvolane {

void log_audit(const std::string& user, const std::string& action, const std::string& target_path,
               const std::string& status, const std::string& details = "");
void log_audit(EncryptedSQLiteConnection& conn, const std::string& user, const std::string& action,
               const std::string& target_path, const std::string& status, const std::string& details = "");

// One row of audit_logs; nullable columns read as empty text.
struct AuditLogRow {
    std::int64_t id = 0;
    std::string username;
    std::string action;
    std::string target_path;
    std::string status;
    std::string details;
    std::string created_at;
    std::string previous_hash;
    std::string entry_hash;
};

// The newest `limit` rows, newest first (a negative limit lists them all).
std::vector<AuditLogRow> list_audit_logs(int limit = 25);
std::vector<AuditLogRow> list_audit_logs(EncryptedSQLiteConnection& conn, int limit = 25);

struct AuditChainResult {
    bool valid = true;
    std::string reason = "ok";        // "ok", "previous-hash-mismatch" or "entry-hash-mismatch"
    std::optional<std::int64_t> id;   // first failing row, only when not valid
    std::int64_t checked = 0;         // signed rows verified before the end or the failure
    std::int64_t legacy = 0;          // rows with an empty entry_hash met so far
};
AuditChainResult verify_audit_chain();

// The signing key text (64 hex digits), created and saved with the signed settings write when missing.
std::string get_or_create_audit_signing_key();
std::string get_or_create_audit_signing_key(EncryptedSQLiteConnection& conn);

// HMAC-SHA256 (hex) of the row's hash payload under the key text.
std::string audit_entry_hash(const std::string& signing_key, const AuditLogRow& row);

}  // namespace marvolane
