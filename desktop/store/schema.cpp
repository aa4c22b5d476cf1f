/*
 * Brings a database up to the current schema in two passes. The create script adds whatever tables
 * and indexes are missing, then a fixed list of columns is checked against the tables that were
 * already there, since CREATE TABLE IF NOT EXISTS leaves an existing table as it is, old columns
 * included. A flag on the connection records that both passes finished, so later calls on it
 * return at once. The order matters: the column pass relies on every table it names existing by
 * then.
 */
#include "store/schema.h"

#include <string>
#include <string_view>

namespace marvolane {

namespace {

// Tables in creation order, then the indexes. Column lists, constraints and defaults are part of
// the file format other installations read: change them only by adding columns below.
constexpr std::string_view kCreateScript = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_salt BLOB NOT NULL,
    password_hash BLOB NOT NULL,
    recovery_salt BLOB NOT NULL,
    recovery_hash BLOB NOT NULL,
    password_wrap_nonce BLOB NOT NULL,
    recovery_wrap_nonce BLOB NOT NULL,
    wrapped_account_key_password BLOB NOT NULL,
    wrapped_account_key_recovery BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    action TEXT NOT NULL,
    target_path TEXT,
    status TEXT NOT NULL,
    details TEXT,
    created_at TEXT NOT NULL,
    previous_hash TEXT NOT NULL DEFAULT '',
    entry_hash TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS watermarks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_path TEXT NOT NULL UNIQUE,
    watermark_text TEXT NOT NULL,
    updated_by TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vaults (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    vault_path TEXT NOT NULL UNIQUE,
    file_password_hint TEXT NOT NULL DEFAULT '',
    watermark_text TEXT NOT NULL DEFAULT '',
    algorithm TEXT NOT NULL DEFAULT 'AESGCM',
    auto_encrypt INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    job_type TEXT NOT NULL,
    source_path TEXT NOT NULL,
    temp_path TEXT NOT NULL,
    final_path TEXT NOT NULL,
    status TEXT NOT NULL,
    metadata_json TEXT NOT NULL,
    processed_bytes INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_config (
    config_key TEXT PRIMARY KEY,
    config_value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS file_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    target_path TEXT NOT NULL,
    version_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS file_tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_path TEXT NOT NULL,
    tag_name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(target_path, tag_name)
);
CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_name TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS collection_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL,
    target_path TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY(collection_id) REFERENCES collections(id) ON DELETE CASCADE,
    UNIQUE(collection_id, target_path)
);
CREATE TABLE IF NOT EXISTS trusted_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    device_fingerprint TEXT NOT NULL UNIQUE,
    device_label TEXT NOT NULL,
    trusted INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS secure_notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    title TEXT NOT NULL,
    encrypted_value TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS secure_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    item_type TEXT NOT NULL,
    item_label TEXT NOT NULL,
    encrypted_value TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS extension_policies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    extension_name TEXT NOT NULL UNIQUE,
    forced_algorithm TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trusted_recipients (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    recipient_name TEXT NOT NULL,
    recipient_email TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(username, recipient_email)
);
CREATE TABLE IF NOT EXISTS file_access_attempts (
    target_path TEXT PRIMARY KEY,
    failed_attempts INTEGER NOT NULL DEFAULT 0,
    lock_until TEXT NOT NULL DEFAULT '',
    emergency_mode INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_file_access_attempts (
    target_path TEXT NOT NULL,
    device_fingerprint TEXT NOT NULL,
    failed_attempts INTEGER NOT NULL DEFAULT 0,
    lock_until TEXT NOT NULL DEFAULT '',
    emergency_mode INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (target_path, device_fingerprint)
);
CREATE TABLE IF NOT EXISTS access_requests (
    request_id TEXT PRIMARY KEY,
    request_token_hash TEXT NOT NULL UNIQUE,
    target_hash TEXT NOT NULL,
    target_label TEXT NOT NULL DEFAULT '',
    requester_email TEXT NOT NULL DEFAULT '',
    owner_email TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    reason TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tracked_files (
    target_path TEXT PRIMARY KEY,
    display_label TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS managed_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    role_name TEXT NOT NULL DEFAULT 'operator',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS policy_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    policy_name TEXT NOT NULL,
    policy_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS marketing_interest (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    interest_type TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'landing_page',
    created_at TEXT NOT NULL,
    UNIQUE(email, interest_type)
);
CREATE TABLE IF NOT EXISTS agent_enrollment_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL DEFAULT 'download_page',
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    last_used_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_enrollment_email ON agent_enrollment_tokens(email);
CREATE INDEX IF NOT EXISTS idx_access_requests_owner ON access_requests(owner_email, status, updated_at);
)SQL";

// One column to add to a table from an older database. A new column belongs both here and in the
// create script: the script serves new databases, this list the existing ones. The views must
// point at text that outlives them, which string literals do. A NOT NULL definition needs a
// non-null default, because SQLite refuses to add such a column without one.
struct ColumnAddition {
    std::string_view table;
    std::string_view column;
    std::string_view definition;
};

// Columns that databases made by earlier versions may lack, added in this order.
constexpr ColumnAddition kColumnAdditions[] = {
    {"file_access_attempts", "emergency_mode", "INTEGER NOT NULL DEFAULT 0"},
    {"device_file_access_attempts", "emergency_mode", "INTEGER NOT NULL DEFAULT 0"},
    {"audit_logs", "previous_hash", "TEXT NOT NULL DEFAULT ''"},
    {"audit_logs", "entry_hash", "TEXT NOT NULL DEFAULT ''"},
};

// Table, column and definition come only from the fixed list above, never from outside input,
// which is why they may be spliced into the statement text.
void _ensure_column(EncryptedSQLiteConnection& conn, std::string_view table, std::string_view column,
                    std::string_view definition) {
    // Yields one row per existing column, with the column's name under "name". A table that does
    // not exist gives no rows rather than an error, so the ALTER below would then be tried and
    // fail; that is why the create script has to run first. SQLite takes no bound parameters for
    // table or column names, hence the quoted text.
    const auto rows = conn.query("PRAGMA table_info(\"" + std::string(table) + "\")");
    for (const auto& row : rows) {
        // This comparison is case-sensitive, while SQLite treats column names that differ only in
        // case as the same. Spell a name here exactly as the script does, or the column looks
        // missing and the ALTER fails as a duplicate.
        if (row.text("name") == column) return;
    }
    // The new column goes to the end of the table, so its position can differ between an upgraded
    // database and a new one, where the script decides the order; read columns by name. Rows
    // already present take the default: an old audit_logs row gets an empty entry_hash, and an old
    // attempts row gets emergency_mode 0.
    conn.execute("ALTER TABLE \"" + std::string(table) + "\" ADD COLUMN \"" + std::string(column) + "\" " +
                 std::string(definition));
}

}  // namespace

// Works on the caller's connection, so a unit of work can make sure of the schema before its own
// queries without opening another one; with_schema in record_util.h does just that.
void init_database(EncryptedSQLiteConnection& conn) {
    // Once per connection: every reader of a unit of work asks, and the script costs more to
    // parse than most of their queries. A schema changed since (a table dropped) runs it again.
    if (conn.schema_ready()) return;
    // An index in this script may only use columns that older databases already have. The script
    // runs before the additions below, so an index on a column from that list would fail on an old
    // table.
    conn.execute_script(kCreateScript);
    // On a new database this loop changes nothing, because the script has just created all four
    // columns. On an older one each missing column is added separately, so a table that has
    // previous_hash but lacks entry_hash gets only the second.
    for (const auto& add : kColumnAdditions) {
        _ensure_column(conn, add.table, add.column, add.definition);
    }
    // Set last on purpose: if a step above throws, the flag stays unset and the next call starts
    // again from the top. That is harmless, since the script skips what exists and _ensure_column
    // returns early for columns already there.
    conn.mark_schema_ready();
}

// For callers that hold no connection: with_connection supplies one and the other overload does
// the work on it.
void init_database() {
    with_connection([](EncryptedSQLiteConnection& conn) { init_database(conn); });
}

}  // namespace marvolane
