#include "store/schema.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/secure_db.h"
#include "support/temp_dir.h"

using namespace marvolane;
namespace fs = std::filesystem;

namespace {

class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }
    marvolane::testing::IsolatedHome home_;
};

// "name TYPE [NOT NULL] [DEFAULT x] [PK n]" for every column of a table, in order.
std::vector<std::string> describe_table(EncryptedSQLiteConnection& conn, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row : conn.query("PRAGMA table_info(\"" + table + "\")")) {
        std::string d = row.text("name") + " " + row.text("type");
        if (row.integer("notnull")) d += " NOT NULL";
        // dflt_value is the default as SQL text, so an empty-string default arrives as two quote
        // characters and is not NULL. NULL here means that the column has no default clause.
        if (!row.is_null("dflt_value")) d += " DEFAULT " + row.text("dflt_value");
        // pk is 0 for an ordinary column and otherwise the column's position in the primary key,
        // counted from 1. The composite key of device_file_access_attempts therefore gives PK1 on
        // target_path and PK2 on device_fingerprint.
        if (row.integer("pk")) d += " PK" + std::to_string(row.integer("pk"));
        out.push_back(d);
    }
    return out;
}

std::vector<std::string> names_of(EncryptedSQLiteConnection& conn, const std::string& type) {
    std::vector<std::string> out;
    // Rows come in rowid order, which on a new database follows creation, so callers can compare
    // whole lists. SQLite makes the sqlite_autoindex entries itself for UNIQUE and primary key
    // constraints; they are filtered out because no CREATE INDEX statement names them.
    for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_autoindex%' "
                                      "ORDER BY rowid",
                                      {type})) {
        out.push_back(row.text("name"));
    }
    return out;
}

// Writes a legacy unencrypted database at the store's path, as older installations left it.
void write_legacy_database(const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    // The fatal assertions of gtest return from the function they stand in, which is why this
    // helper is void. They leave only the helper: the calling test runs on after a failure here.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it, and the database is closed before rc
    // is checked, because a failing ASSERT returns at once and would skip the clean-up.
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The order matters: the first test compares this list with the tables in creation order. A new
// table belongs at the place where init_database creates it.
const std::vector<std::string> kTables = {
    "users", "audit_logs", "watermarks", "vaults", "jobs", "app_config", "file_versions", "file_tags",
    "collections", "collection_items", "trusted_devices", "secure_notes", "secure_items", "extension_policies",
    "trusted_recipients", "file_access_attempts", "device_file_access_attempts", "access_requests",
    "tracked_files", "managed_users", "policy_snapshots", "marketing_interest", "agent_enrollment_tokens"};

}  // namespace

TEST_F(SchemaTest, EmptyDatabaseGetsEveryTableAndIndexAndNoRows) {
    init_database();
    with_connection([](EncryptedSQLiteConnection& conn) {
        auto tables = names_of(conn, "table");
        std::vector<std::string> expected = kTables;
        // SQLite's own sequence table appears with the first AUTOINCREMENT table.
        expected.insert(expected.begin() + 1, "sqlite_sequence");
        EXPECT_EQ(tables, expected);
        // This list is in creation order too. Indexes that back UNIQUE or primary key constraints
        // do not show, so the two named here are those made by a statement of their own.
        EXPECT_EQ(names_of(conn, "index"),
                  (std::vector<std::string>{"idx_agent_enrollment_email", "idx_access_requests_owner"}));
        for (const auto& t : kTables) {
            EXPECT_EQ(conn.query_one("SELECT COUNT(*) AS n FROM " + t)->integer("n"), 0) << t;
        }
        auto idx = conn.query("PRAGMA index_info(idx_access_requests_owner)");
        ASSERT_EQ(idx.size(), 3u);
        EXPECT_EQ(idx[0].text("name"), "owner_email");
        EXPECT_EQ(idx[1].text("name"), "status");
        EXPECT_EQ(idx[2].text("name"), "updated_at");
        auto idx2 = conn.query("PRAGMA index_info(idx_agent_enrollment_email)");
        ASSERT_EQ(idx2.size(), 1u);
        EXPECT_EQ(idx2[0].text("name"), "email");
    });
}

TEST_F(SchemaTest, ColumnsTypesDefaultsAndKeys) {
    init_database();
    // The entries follow the format of describe_table. An id column shows PK1 without NOT NULL
    // because table_info reports NOT NULL only where it was declared. Columns are listed in table
    // order, and a reordered or retyped column fails just like a missing one.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"users",
         {"id INTEGER PK1", "username TEXT NOT NULL", "password_salt BLOB NOT NULL", "password_hash BLOB NOT NULL",
          "recovery_salt BLOB NOT NULL", "recovery_hash BLOB NOT NULL", "password_wrap_nonce BLOB NOT NULL",
          "recovery_wrap_nonce BLOB NOT NULL", "wrapped_account_key_password BLOB NOT NULL",
          "wrapped_account_key_recovery BLOB NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"audit_logs",
         {"id INTEGER PK1", "username TEXT NOT NULL", "action TEXT NOT NULL", "target_path TEXT",
          "status TEXT NOT NULL", "details TEXT", "created_at TEXT NOT NULL",
          "previous_hash TEXT NOT NULL DEFAULT ''", "entry_hash TEXT NOT NULL DEFAULT ''"}},
        {"watermarks",
         {"id INTEGER PK1", "target_path TEXT NOT NULL", "watermark_text TEXT NOT NULL", "updated_by TEXT NOT NULL",
          "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"vaults",
         {"id INTEGER PK1", "username TEXT NOT NULL", "vault_path TEXT NOT NULL",
          "file_password_hint TEXT NOT NULL DEFAULT ''", "watermark_text TEXT NOT NULL DEFAULT ''",
          "algorithm TEXT NOT NULL DEFAULT 'AESGCM'", "auto_encrypt INTEGER NOT NULL DEFAULT 1",
          "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"jobs",
         {"id INTEGER PK1", "username TEXT NOT NULL", "job_type TEXT NOT NULL", "source_path TEXT NOT NULL",
          "temp_path TEXT NOT NULL", "final_path TEXT NOT NULL", "status TEXT NOT NULL",
          "metadata_json TEXT NOT NULL", "processed_bytes INTEGER NOT NULL DEFAULT 0",
          "total_bytes INTEGER NOT NULL DEFAULT 0", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"app_config", {"config_key TEXT PK1", "config_value TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"file_versions",
         {"id INTEGER PK1", "username TEXT NOT NULL", "target_path TEXT NOT NULL", "version_path TEXT NOT NULL",
          "size_bytes INTEGER NOT NULL DEFAULT 0", "created_at TEXT NOT NULL"}},
        {"file_tags",
         {"id INTEGER PK1", "target_path TEXT NOT NULL", "tag_name TEXT NOT NULL", "created_at TEXT NOT NULL"}},
        {"collections", {"id INTEGER PK1", "collection_name TEXT NOT NULL", "created_at TEXT NOT NULL"}},
        {"collection_items",
         {"id INTEGER PK1", "collection_id INTEGER NOT NULL", "target_path TEXT NOT NULL",
          "created_at TEXT NOT NULL"}},
        {"trusted_devices",
         {"id INTEGER PK1", "username TEXT NOT NULL", "device_fingerprint TEXT NOT NULL",
          "device_label TEXT NOT NULL", "trusted INTEGER NOT NULL DEFAULT 1", "created_at TEXT NOT NULL",
          "updated_at TEXT NOT NULL"}},
        {"secure_notes",
         {"id INTEGER PK1", "username TEXT NOT NULL", "title TEXT NOT NULL", "encrypted_value TEXT NOT NULL",
          "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"secure_items",
         {"id INTEGER PK1", "username TEXT NOT NULL", "item_type TEXT NOT NULL", "item_label TEXT NOT NULL",
          "encrypted_value TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"extension_policies",
         {"id INTEGER PK1", "extension_name TEXT NOT NULL", "forced_algorithm TEXT NOT NULL",
          "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"trusted_recipients",
         {"id INTEGER PK1", "username TEXT NOT NULL", "recipient_name TEXT NOT NULL",
          "recipient_email TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"file_access_attempts",
         {"target_path TEXT PK1", "failed_attempts INTEGER NOT NULL DEFAULT 0",
          "lock_until TEXT NOT NULL DEFAULT ''", "emergency_mode INTEGER NOT NULL DEFAULT 0",
          "updated_at TEXT NOT NULL"}},
        {"device_file_access_attempts",
         {"target_path TEXT NOT NULL PK1", "device_fingerprint TEXT NOT NULL PK2",
          "failed_attempts INTEGER NOT NULL DEFAULT 0", "lock_until TEXT NOT NULL DEFAULT ''",
          "emergency_mode INTEGER NOT NULL DEFAULT 0", "updated_at TEXT NOT NULL"}},
        {"access_requests",
         {"request_id TEXT PK1", "request_token_hash TEXT NOT NULL", "target_hash TEXT NOT NULL",
          "target_label TEXT NOT NULL DEFAULT ''", "requester_email TEXT NOT NULL DEFAULT ''",
          "owner_email TEXT NOT NULL DEFAULT ''", "status TEXT NOT NULL DEFAULT 'pending'",
          "reason TEXT NOT NULL DEFAULT ''", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
          "expires_at TEXT NOT NULL"}},
        {"tracked_files",
         {"target_path TEXT PK1", "display_label TEXT NOT NULL DEFAULT ''", "created_at TEXT NOT NULL",
          "updated_at TEXT NOT NULL"}},
        {"managed_users",
         {"id INTEGER PK1", "username TEXT NOT NULL", "display_name TEXT NOT NULL DEFAULT ''",
          "email TEXT NOT NULL DEFAULT ''", "role_name TEXT NOT NULL DEFAULT 'operator'",
          "status TEXT NOT NULL DEFAULT 'active'", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
        {"policy_snapshots",
         {"id INTEGER PK1", "policy_name TEXT NOT NULL", "policy_json TEXT NOT NULL", "created_at TEXT NOT NULL"}},
        {"marketing_interest",
         {"id INTEGER PK1", "email TEXT NOT NULL", "interest_type TEXT NOT NULL",
          "source TEXT NOT NULL DEFAULT 'landing_page'", "created_at TEXT NOT NULL"}},
        {"agent_enrollment_tokens",
         {"id INTEGER PK1", "email TEXT NOT NULL", "token_hash TEXT NOT NULL",
          "source TEXT NOT NULL DEFAULT 'download_page'", "active INTEGER NOT NULL DEFAULT 1",
          "created_at TEXT NOT NULL", "last_used_at TEXT"}},
    };
    // Without this, a table missing from the map would pass unnoticed, since the loop below visits
    // only what the map holds.
    ASSERT_EQ(expected.size(), kTables.size());
    with_connection([&](EncryptedSQLiteConnection& conn) {
        for (const auto& [table, cols] : expected) EXPECT_EQ(describe_table(conn, table), cols) << table;
        // AUTOINCREMENT: ids of deleted rows are never handed out again.
        for (const auto& row : conn.query("SELECT name, sql FROM sqlite_master WHERE type = 'table'")) {
            const auto sql = row.text("sql");
            // The check reads the stored CREATE text because table_info does not tell whether a
            // key has AUTOINCREMENT. Tables whose key is text or composite lack the searched
            // phrase and are skipped.
            if (sql.find("id INTEGER PRIMARY KEY") != std::string::npos) {
                EXPECT_NE(sql.find("AUTOINCREMENT"), std::string::npos) << row.text("name");
            }
        }
    });
}

TEST_F(SchemaTest, UniqueConstraintsHold) {
    init_database();
    struct Case {
        const char* insert;
        std::vector<SqlValue> params;
    };
    const std::string now = utc_now();
    // None of these statements supplies an id, so where a table has one the second row would get a
    // fresh id and the primary key would not object. The refusal has to come from a UNIQUE
    // constraint on the other columns. device_file_access_attempts has no id and is covered by its
    // composite primary key.
    const std::vector<Case> cases = {
        {"INSERT INTO file_tags (target_path, tag_name, created_at) VALUES (?, ?, ?)", {"/a", "work", now}},
        {"INSERT INTO collections (collection_name, created_at) VALUES (?, ?)", {"Books", now}},
        {"INSERT INTO watermarks (target_path, watermark_text, updated_by, created_at, updated_at) "
         "VALUES (?, 'w', 'u', ?, ?)",
         {"/a", now, now}},
        {"INSERT INTO trusted_recipients (username, recipient_name, recipient_email, created_at, updated_at) "
         "VALUES ('u', 'n', ?, ?, ?)",
         {"x@y.z", now, now}},
        {"INSERT INTO marketing_interest (email, interest_type, created_at) VALUES (?, ?, ?)",
         {"x@y.z", "news", now}},
        {"INSERT INTO device_file_access_attempts (target_path, device_fingerprint, updated_at) VALUES (?, ?, ?)",
         {"/a", "dev", now}},
        {"INSERT INTO agent_enrollment_tokens (email, token_hash, created_at) VALUES ('e', ?, ?)", {"h", now}},
    };
    for (const auto& c : cases) {
        with_connection([&](EncryptedSQLiteConnection& conn) { conn.execute(c.insert, c.params); });
        EXPECT_THROW(with_connection([&](EncryptedSQLiteConnection& conn) { conn.execute(c.insert, c.params); }),
                     DatabaseError)
            << c.insert;
    }
}

TEST_F(SchemaTest, DeletingCollectionRemovesItsItems) {
    init_database();
    with_connection([](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        conn.execute("INSERT INTO collections (collection_name, created_at) VALUES ('A', ?)", {now});
        const auto id = conn.last_insert_rowid();
        conn.execute("INSERT INTO collection_items (collection_id, target_path, created_at) VALUES (?, '/f1', ?)",
                     {id, now});
        conn.execute("INSERT INTO collection_items (collection_id, target_path, created_at) VALUES (?, '/f2', ?)",
                     {id, now});
    });
    // Nothing here deletes from collection_items, so the items have to go as a consequence of this
    // statement. SQLite does not enforce foreign keys by default, and the setting belongs to the
    // connection, so a cascade needs it on the connection that runs the DELETE.
    with_connection([](EncryptedSQLiteConnection& conn) { conn.execute("DELETE FROM collections"); });
    with_connection([](EncryptedSQLiteConnection& conn) {
        EXPECT_EQ(conn.query_one("SELECT COUNT(*) AS n FROM collection_items")->integer("n"), 0);
    });
}

TEST_F(SchemaTest, SecondRunChangesNothingAndKeepsRows) {
    init_database();
    auto schema_sql = [] {
        return with_connection([](EncryptedSQLiteConnection& conn) {
            std::string all;
            // The stored SQL text is part of the comparison, so a table dropped and made again
            // with different wording is noticed, not only a missing name. Sorting by name makes
            // the two listings comparable.
            for (const auto& row : conn.query("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
                all += row.text("type") + " " + row.text("name") + " " + row.text("sql") + "\n";
            }
            return all;
        });
    };
    const auto before = schema_sql();
    with_connection([](EncryptedSQLiteConnection& conn) {
        conn.execute("INSERT INTO app_config (config_key, config_value, updated_at) VALUES ('k', 'v', ?)",
                     {utc_now()});
    });
    // Both forms are run: one is called on its own, the other works on a connection that is
    // already open. The row in app_config shows that neither run recreated the table.
    init_database();
    with_connection([](EncryptedSQLiteConnection& conn) { init_database(conn); });
    EXPECT_EQ(schema_sql(), before);
    with_connection([](EncryptedSQLiteConnection& conn) {
        EXPECT_EQ(conn.query_one("SELECT config_value FROM app_config WHERE config_key = 'k'")->text("config_value"),
                  "v");
    });
}

TEST_F(SchemaTest, OlderDatabaseGetsMissingColumnsWithDefaults) {
    // An installation from before the audit chain and the emergency lock, still unencrypted.
    write_legacy_database(get_db_path(), R"SQL(
        CREATE TABLE audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL,
            action TEXT NOT NULL, target_path TEXT, status TEXT NOT NULL, details TEXT, created_at TEXT NOT NULL);
        INSERT INTO audit_logs (username, action, target_path, status, details, created_at)
            VALUES ('owner', 'encrypt', '/x', 'success', '', '2024-01-01T00:00:00+00:00');
        CREATE TABLE file_access_attempts (target_path TEXT PRIMARY KEY, failed_attempts INTEGER NOT NULL DEFAULT 0,
            lock_until TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL);
        INSERT INTO file_access_attempts (target_path, failed_attempts, updated_at) VALUES ('/x', 3, 't');
        CREATE TABLE device_file_access_attempts (target_path TEXT NOT NULL, device_fingerprint TEXT NOT NULL,
            failed_attempts INTEGER NOT NULL DEFAULT 0, lock_until TEXT NOT NULL DEFAULT '',
            updated_at TEXT NOT NULL, PRIMARY KEY (target_path, device_fingerprint));
    )SQL");
    // Creating tables only where absent would leave these three as they are, so the upgrade has to
    // add the missing columns to them. SQLite accepts a NOT NULL column on an existing table only
    // with a non-NULL default, and the rows already there take that default.
    init_database();
    with_connection([](EncryptedSQLiteConnection& conn) {
        auto audit = describe_table(conn, "audit_logs");
        ASSERT_EQ(audit.size(), 9u);
        EXPECT_EQ(audit[7], "previous_hash TEXT NOT NULL DEFAULT ''");
        EXPECT_EQ(audit[8], "entry_hash TEXT NOT NULL DEFAULT ''");
        auto row = conn.query_one("SELECT previous_hash, entry_hash FROM audit_logs");
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->is_null("previous_hash"));
        EXPECT_EQ(row->text("previous_hash", "null"), "");
        EXPECT_EQ(row->text("entry_hash", "null"), "");
        EXPECT_EQ(conn.query_one("SELECT emergency_mode, failed_attempts FROM file_access_attempts")
                      ->integer("emergency_mode", -1),
                  0);
        // An added column goes to the end, so here emergency_mode comes after updated_at, at
        // position 5, while a new database has it before, at position 4. Statements on this table
        // must name their columns rather than count on position.
        EXPECT_EQ(describe_table(conn, "device_file_access_attempts").at(4),
                  "updated_at TEXT NOT NULL");
        EXPECT_EQ(describe_table(conn, "device_file_access_attempts").at(5),
                  "emergency_mode INTEGER NOT NULL DEFAULT 0");
        // The tables that did not exist yet are there too.
        EXPECT_TRUE(conn.query_one("SELECT name FROM sqlite_master WHERE name = 'agent_enrollment_tokens'"));
    });
    // The first commit replaced the plaintext file by an encrypted one.
    const auto bytes = marvolane::testing::read_file(get_db_path());
    // rfind with start 0 can match only at the beginning, so it returns 0 exactly when the file
    // opens with SQLite's plaintext header, and npos otherwise.
    EXPECT_NE(bytes.rfind("SQLite format 3", 0), 0u);
}

TEST_F(SchemaTest, FailedUpgradeLeavesFileUntouched) {
    // A view where a table is expected makes the column addition fail.
    write_legacy_database(get_db_path(), R"SQL(
        CREATE TABLE base (x INTEGER);
        CREATE VIEW file_access_attempts AS SELECT x AS target_path FROM base;
    )SQL");
    const auto before = marvolane::testing::read_file(get_db_path());
    // The view has only target_path, so the upgrade tries to add the missing column to it, and
    // SQLite refuses to alter a view that way. The error has to reach the caller as DatabaseError.
    EXPECT_THROW(init_database(), DatabaseError);
    // Comparing every byte covers both a half-finished upgrade and the switch to an encrypted
    // file; neither may have reached the disk. It is done before another connection is opened on
    // the file.
    EXPECT_EQ(marvolane::testing::read_file(get_db_path()), before);
    with_connection([](EncryptedSQLiteConnection& conn) {
        // users is not part of the legacy script, so finding it here would mean that a table
        // created by the failed run was kept.
        EXPECT_FALSE(conn.query_one("SELECT name FROM sqlite_master WHERE name = 'users'"));
    });
}
