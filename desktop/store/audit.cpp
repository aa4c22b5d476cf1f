/*
 * Writes audit rows as a hash chain, lists them and verifies the chain. log_audit takes the newest
 * signed row's hash as its link, then signs the fields and that link with HMAC-SHA256 under a key
 * kept in the settings. verify_audit_chain walks the rows by id and recomputes what log_audit
 * wrote, so both must agree on the payload, the trimmed key and the skipping of rows without a
 * hash. The overloads without a connection open a unit of work, run init_database and forward.
 */
#include "store/audit.h"

#include "store/audit_json.h"
#include "base/bytes.h"
#include "store/config.h"
#include "store/schema.h"

namespace marvolane {
namespace {

constexpr const char* kAuditKeySetting = "audit_signing_key";

// Blank input gives an empty string. For " ab " the first and last kept positions are 1 and 2, so
// the length is 2 - 1 + 1 = 2.
std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Reads nine columns by name, so a query whose rows come here must select all of them.
AuditLogRow to_audit_row(const Row& r) {
    AuditLogRow a;
    a.id = r.integer("id");
    a.username = r.text("username");
    a.action = r.text("action");
    a.target_path = r.text("target_path");
    a.status = r.text("status");
    a.details = r.text("details");
    a.created_at = r.text("created_at");
    a.previous_hash = r.text("previous_hash");
    a.entry_hash = r.text("entry_hash");
    return a;
}

}  // namespace

// The id is not part of the payload, so the hash can be computed before the INSERT assigns one.
// All arguments are strings: swapping two would still compile but would change the hashes and fail
// the stored rows.
std::string audit_entry_hash(const std::string& signing_key, const AuditLogRow& row) {
    const std::string payload = audit_hash_payload(row.action, row.created_at, row.details, row.previous_hash,
                                                   row.status, row.target_path, row.username);
    return to_hex(hmac_sha256(signing_key, payload));
}

void log_audit(EncryptedSQLiteConnection& conn, const std::string& user, const std::string& action,
               const std::string& target_path, const std::string& status, const std::string& details) {
    AuditLogRow row;
    row.created_at = utc_now();
    row.username = user;
    row.action = action;
    row.target_path = target_path;
    row.status = status;
    row.details = details;
    // Skips unsigned rows, as verification does. The first signed row gets an empty link, which
    // matches the empty expected_previous there.
    const auto prev = conn.query_one(
        "SELECT entry_hash FROM audit_logs WHERE entry_hash != '' ORDER BY id DESC LIMIT 1");
    row.previous_hash = prev ? prev->text("entry_hash") : std::string();
    std::string key = trim(get_config(conn, kAuditKeySetting, ""));
    if (key.empty()) {
        // Not a critical setting: written without re-signing them.
        key = random_hex(32);
        set_config_unsigned(conn, kAuditKeySetting, key);
    }
    row.entry_hash = audit_entry_hash(key, row);
    // The local copy is cleared as soon as the signature exists; the stored setting is untouched.
    secure_wipe(key);
    conn.execute(
        "INSERT INTO audit_logs (username, action, target_path, status, details, created_at, previous_hash, "
        "entry_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {row.username, row.action, row.target_path, row.status, row.details, row.created_at, row.previous_hash,
         row.entry_hash});
}

void log_audit(const std::string& user, const std::string& action, const std::string& target_path,
               const std::string& status, const std::string& details) {
    with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        log_audit(conn, user, action, target_path, status, details);
    });
}

// Newest rows come first, the reverse of the order in which the chain is verified.
std::vector<AuditLogRow> list_audit_logs(EncryptedSQLiteConnection& conn, int limit) {
    std::vector<AuditLogRow> out;
    for (const auto& r : conn.query(
             "SELECT id, username, action, target_path, status, details, created_at, previous_hash, entry_hash "
             "FROM audit_logs ORDER BY id DESC LIMIT ?",
             {static_cast<std::int64_t>(limit)})) {
        out.push_back(to_audit_row(r));
    }
    return out;
}

std::vector<AuditLogRow> list_audit_logs(int limit) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        return list_audit_logs(conn, limit);
    });
}

// An existing key is returned untrimmed, so a caller that hashes with it must trim it first, as
// verify_audit_chain does.
std::string get_or_create_audit_signing_key(EncryptedSQLiteConnection& conn) {
    std::string key = get_config(conn, kAuditKeySetting, "");
    if (!key.empty()) return key;
    key = random_hex(32);
    set_config(conn, kAuditKeySetting, key);
    return key;
}

std::string get_or_create_audit_signing_key() {
    return with_connection([](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        return get_or_create_audit_signing_key(conn);
    });
}

AuditChainResult verify_audit_chain() {
    return with_connection([](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        AuditChainResult result;
        const auto rows = conn.query(
            "SELECT id, username, action, target_path, status, details, created_at, previous_hash, entry_hash "
            "FROM audit_logs ORDER BY id ASC");
        // Stays empty until the first signed row needs it, so checking a log without signed rows
        // creates no key.
        std::string key;
        std::string expected_previous;
        for (const auto& r : rows) {
            const AuditLogRow row = to_audit_row(r);
            if (row.entry_hash.empty()) {
                // Unsigned rows are counted but leave expected_previous alone. One unsigned row
                // followed by two good signed ones ends with legacy = 1 and checked = 2.
                ++result.legacy;
                continue;
            }
            // The link is tested before the row's own hash. If a signed row is missing from the
            // middle, the next signed row is reported with this reason.
            if (!constant_time_equal(row.previous_hash, expected_previous)) {
                result.valid = false;
                result.reason = "previous-hash-mismatch";
                result.id = row.id;
                break;
            }
            // Hashed with the trimmed key text, as log_audit signs.
            if (key.empty()) key = trim(get_or_create_audit_signing_key(conn));
            if (!constant_time_equal(audit_entry_hash(key, row), row.entry_hash)) {
                result.valid = false;
                result.reason = "entry-hash-mismatch";
                result.id = row.id;
                break;
            }
            expected_previous = row.entry_hash;
            // Counts only rows that passed both tests, so after a mismatch it tells how many
            // signed rows before the reported id were good.
            ++result.checked;
        }
        secure_wipe(key);
        return result;
    });
}

}  // namespace marvolane
