/*
 * Pins the exact bytes that an audit entry is hashed over, then checks the chain those hashes form
 * in the real encrypted database. An entry's hash is an HMAC over a JSON text that includes the
 * hash of the signed entry before it, so a change shows up at the altered row or at the next
 * signed one. The chain tests write through log_audit, tamper through raw_sql and read the verdict
 * from verify_audit_chain. The signing key lives in the settings table and is created when first
 * needed, so key and rows must come from the same store.
 */
#include "store/audit.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "store/audit_json.h"
#include "base/bytes.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

using namespace marvolane;
using marvolane::testing::IsolatedHome;

// ---- the exact hash payload ----

TEST(AuditPayload, FirstEntryExampleIsByteForByte) {
    // The arguments follow the alphabetical order of the JSON keys. They are all strings, so two
    // swapped arguments would still compile and only the hash would change. One differing byte,
    // even a space after a comma, would make stored entries fail verification.
    const std::string payload =
        audit_hash_payload("login", "T", "Local session started", "", "success", "", "owner");
    EXPECT_EQ(payload,
              "{\"action\":\"login\",\"created_at\":\"T\",\"details\":\"Local session started\","
              "\"previous_hash\":\"\",\"status\":\"success\",\"target_path\":\"\",\"username\":\"owner\"}");
}

TEST(AuditPayload, LineFeedEscapedAndUtf8Kept) {
    const std::string payload = audit_hash_payload("a", "t", "line\nl\xC3\xA9", "", "s", "", "u");
    // The line feed becomes a backslash and an n, while the two UTF-8 bytes of the accented letter
    // stay as they are.
    EXPECT_NE(payload.find("\"details\":\"line\\nl\xC3\xA9\""), std::string::npos) << payload;
}

TEST(AuditPayload, OnlyTheListedEscapes) {
    // Quotes, backslashes and control characters below 0x20 are escaped, the latter in short form
    // where one exists and otherwise as lower-case hex. Slash, 0x7f, angle brackets and multi-byte
    // text pass through unchanged. The control character case gives its length because its first
    // byte is zero and would otherwise end the string.
    const std::pair<std::string, std::string> cases[] = {
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"/a/b", "\"/a/b\""},
        {"\x7f", "\"\x7f\""},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"<tag> & 'q'", "\"<tag> & 'q'\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(json_quote_utf8(in), out) << in;
}

TEST(AuditPayload, AsciiQuoting) {
    // Characters above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 leaves
    // 0xF600; its upper bits give d83d and its lower ten bits give de00. Bytes that are not valid
    // UTF-8 are replaced one by one, so the three bytes of an encoded surrogate give three
    // replacement characters.
    const std::pair<std::string, std::string> cases[] = {
        {"j\xC3\xBCrgen", "\"j\\u00fcrgen\""},
        {"\xE2\x82\xAC", "\"\\u20ac\""},
        {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
        {"\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\""},
        {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u0001\""},
        {"\xFF" "x", "\"\\ufffdx\""},
        {"\xC3", "\"\\ufffd\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not valid UTF-8
    };
    // The failure message prints the expected text, which is plain ASCII, because some inputs are
    // not valid UTF-8.
    for (const auto& [in, out] : cases) EXPECT_EQ(json_quote_ascii(in), out) << out;
    EXPECT_EQ(ascii_json_object({}), "{}");
    // Members keep the order in which they were passed, and no blanks are inserted between them.
    EXPECT_EQ(ascii_json_object({{"a", "1"}, {"b", "x y"}}), "{\"a\":\"1\",\"b\":\"x y\"}");
}

// ---- the chain in the real encrypted store ----

class AuditChain : public ::testing::Test {
protected:
    // Cached state must not survive from one private home to the next, so it is dropped on both
    // sides of a test.
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }

    // Changes made behind the program's back, straight on the decrypted database.
    static void raw_sql(const std::string& sql, const std::vector<SqlValue>& params = {}) {
        with_connection([&](EncryptedSQLiteConnection& conn) { conn.execute(sql, params); });
    }
    static std::vector<AuditLogRow> ascending() {
        // The listing is newest first, while the chain is easier to follow from its start. The
        // limit is far above the number of rows written here.
        auto rows = list_audit_logs(1000);
        std::reverse(rows.begin(), rows.end());
        return rows;
    }
    // The four rows differ on purpose: an empty path, a path with a non-ASCII letter, details with
    // a line break and empty details all pass through the hashed payload.
    static void write_four() {
        log_audit("owner", "login", "", "success", "Local session started");
        log_audit("owner", "encrypt", "/home/o/a.txt", "success", "AESGCM");
        log_audit("owner", "open", "/home/o/b\xC3\xA9.txt", "failed", "line1\nline2");
        log_audit("owner", "relock", "/home/o/a.txt", "success", "");
    }

    IsolatedHome home_;
};

TEST_F(AuditChain, EmptyTableIsValid) {
    // No rows means nothing to disprove, so the result is valid and carries no row id.
    const auto r = verify_audit_chain();
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.reason, "ok");
    EXPECT_FALSE(r.id.has_value());
    EXPECT_EQ(r.checked, 0);
    EXPECT_EQ(r.legacy, 0);
}

TEST_F(AuditChain, FirstEntryCreatesKeyAndChainLinks) {
    // The unusual fallback tells a missing setting from an empty one and shows that the key does
    // not exist before the first entry.
    EXPECT_EQ(get_config("audit_signing_key", "<none>"), "<none>");
    write_four();
    const std::string key = get_config("audit_signing_key");
    // 32 bytes written as hex give 64 characters.
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(get_or_create_audit_signing_key(), key);

    const auto rows = ascending();
    ASSERT_EQ(rows.size(), 4u);
    // The first signed entry has no predecessor, so its link is empty.
    EXPECT_EQ(rows[0].previous_hash, "");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(rows[i].previous_hash, rows[i - 1].entry_hash);
        }
        // Recomputed independently from the documented payload.
        const std::string payload = audit_hash_payload(rows[i].action, rows[i].created_at, rows[i].details,
                                                       rows[i].previous_hash, rows[i].status,
                                                       rows[i].target_path, rows[i].username);
        // The HMAC key is the 64-character hex text itself, not the 32 bytes it stands for.
        // Decoding it first would give different hashes.
        EXPECT_EQ(rows[i].entry_hash, to_hex(hmac_sha256(key, payload)));
    }
    EXPECT_EQ(rows[2].details, "line1\nline2");
    EXPECT_EQ(rows[2].target_path, "/home/o/b\xC3\xA9.txt");

    const auto r = verify_audit_chain();
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.reason, "ok");
    EXPECT_EQ(r.checked, 4);
    EXPECT_EQ(r.legacy, 0);
}

TEST_F(AuditChain, ListingIsNewestFirstWithLimit) {
    write_four();
    const auto two = list_audit_logs(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].action, "relock");
    EXPECT_EQ(two[1].action, "open");
    EXPECT_GT(two[0].id, two[1].id);
    EXPECT_EQ(list_audit_logs().size(), 4u);
    // A limit of 0 returns nothing; it does not mean unlimited.
    EXPECT_TRUE(list_audit_logs(0).empty());
}

TEST_F(AuditChain, EditingAnyFieldOfAnyRowIsFound) {
    write_four();
    const auto rows = ascending();
    // These are the hashed fields apart from previous_hash, which fails with a different reason
    // and is covered by the next test.
    const char* columns[] = {"username", "action", "target_path", "status", "details", "created_at"};
    for (const char* column : columns) {
        for (int victim = 1; victim <= 4; ++victim) {
            // A column name cannot be bound as a parameter, so it is joined into the SQL text. It
            // comes from the fixed list above.
            const std::string col = column;
            const SqlValue id = rows[victim - 1].id;
            const std::string original = with_connection([&](EncryptedSQLiteConnection& conn) {
                return conn.query_one("SELECT " + col + " FROM audit_logs WHERE id = ?", {id})->text(col);
            });
            // Appending a character changes the value even where the field was empty.
            raw_sql("UPDATE audit_logs SET " + col + " = ? WHERE id = ?", {original + "x", id});
            const auto r = verify_audit_chain();
            EXPECT_FALSE(r.valid) << column << " row " << victim;
            // The links are intact, so the edited row itself is reported and not its successor.
            // checked counts the signed rows passed before the failure: editing row 3 gives 2.
            EXPECT_EQ(r.reason, "entry-hash-mismatch") << column;
            EXPECT_EQ(r.id, rows[victim - 1].id) << column;
            EXPECT_EQ(r.checked, victim - 1) << column;
            // Putting the value back restores the old hash, and the ASSERT stops the test if it
            // does not, since later rounds need an intact chain.
            raw_sql("UPDATE audit_logs SET " + col + " = ? WHERE id = ?", {original, id});
            ASSERT_TRUE(verify_audit_chain().valid) << column << " restored";
        }
    }
}

TEST_F(AuditChain, DeletingReorderingAndRelinkingAreFound) {
    struct Case {
        const char* name;
        std::function<void(const std::vector<AuditLogRow>&)> tamper;
        std::string reason;
        // -1 stands for a row that was not in the list before tampering.
        int failing_index;  // index into the original rows
        int checked;
    };
    // Deleting rows[1] lets rows[0] pass, but rows[2] still names the deleted hash, so index 2
    // fails with one row checked. Blanking an entry hash gives the same result, because the row
    // then counts as unsigned and is skipped. A replaced key fails at the very first row.
    const std::vector<Case> cases = {
        {"delete middle", [](const auto& rows) { raw_sql("DELETE FROM audit_logs WHERE id = ?", {rows[1].id}); },
         "previous-hash-mismatch", 2, 1},
        {"delete first", [](const auto& rows) { raw_sql("DELETE FROM audit_logs WHERE id = ?", {rows[0].id}); },
         "previous-hash-mismatch", 1, 0},
        {"swap two rows",
         [](const auto& rows) {
             // Reordering: rows 2 and 3 trade places in id order.
             raw_sql("UPDATE audit_logs SET id = -1 WHERE id = ?", {rows[1].id});
             // The other row is parked at id -1, so this id is free and no two rows share one
             // during the swap.
             raw_sql("UPDATE audit_logs SET id = ? WHERE id = ?", {rows[1].id, rows[2].id});
             raw_sql("UPDATE audit_logs SET id = ? WHERE id = -1", {rows[2].id});
         },
         "previous-hash-mismatch", 1, 1},
        {"edit previous hash",
         [](const auto& rows) {
             // previous_hash is part of the payload too, so both checks would fail here. The
             // expected reason shows that the link is compared first.
             raw_sql("UPDATE audit_logs SET previous_hash = ? WHERE id = ?", {std::string(64, 'a'), rows[2].id});
         },
         "previous-hash-mismatch", 2, 2},
        {"forge entry hash",
         [](const auto& rows) {
             // The last row is used because it has no successor, so only its own hash can reveal
             // the change.
             raw_sql("UPDATE audit_logs SET entry_hash = ? WHERE id = ?", {std::string(64, 'b'), rows[3].id});
         },
         "entry-hash-mismatch", 3, 3},
        {"unsign a row",
         [](const auto& rows) { raw_sql("UPDATE audit_logs SET entry_hash = '' WHERE id = ?", {rows[1].id}); },
         "previous-hash-mismatch", 2, 1},
        {"replace the key",
         [](const auto&) { raw_sql("UPDATE app_config SET config_value = ? WHERE config_key = 'audit_signing_key'", {random_hex(32)}); },
         "entry-hash-mismatch", 0, 0},
        {"append a forged row",
         [](const auto& rows) {
             // The link to the last real row is correct, so the forged row fails only on its hash,
             // which cannot be computed without the signing key.
             raw_sql("INSERT INTO audit_logs (username, action, target_path, status, details, created_at, "
                     "previous_hash, entry_hash) VALUES ('x', 'login', '', 'success', '', 't', ?, ?)",
                     {rows[3].entry_hash, std::string(64, 'c')});
         },
         "entry-hash-mismatch", -1, 4},
    };
    for (const auto& c : cases) {
        // Each case gets a store of its own, so damage from one does not reach the next. The cache
        // reset has to follow the switch, or data from the previous home could still be used.
        IsolatedHome fresh;
        reset_store_caches_for_tests();
        write_four();
        const auto rows = ascending();
        c.tamper(rows);
        const auto r = verify_audit_chain();
        EXPECT_FALSE(r.valid) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        if (c.failing_index >= 0) {
            // The ids were read before tampering. In the swap case this is the position where the
            // wrong row now sits.
            EXPECT_EQ(r.id, rows[c.failing_index].id) << c.name;
        } else {
            // A result without an id becomes 0 and fails this comparison.
            EXPECT_GT(r.id.value_or(0), rows[3].id) << c.name;
        }
        EXPECT_EQ(r.checked, c.checked) << c.name;
    }
}

TEST_F(AuditChain, LegacyRowsAreToleratedAndCounted) {
    init_database();
    for (int i = 0; i < 3; ++i) {
        // Without the two hash columns these rows count as legacy entries, as if written before
        // signing existed.
        raw_sql("INSERT INTO audit_logs (username, action, target_path, status, details, created_at) "
                "VALUES ('old', 'login', NULL, 'success', NULL, ?)",
                {utc_now()});
    }
    log_audit("owner", "login", "", "success", "Local session started");
    log_audit("owner", "encrypt", "/x", "success");
    // One more unsigned row between signed ones.
    raw_sql("INSERT INTO audit_logs (username, action, status, created_at) VALUES ('old', 'x', 'y', 'z')");
    log_audit("owner", "decrypt", "/x", "success");

    const auto rows = ascending();
    // Three old rows, two signed, one more unsigned and a last signed one make seven.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].target_path, "");  // NULL reads as empty text
    // The chain starts at the first signed row, even though three unsigned rows come before it.
    EXPECT_EQ(rows[3].previous_hash, "");
    // rows[5] is unsigned and is passed over, so the link goes back to rows[4].
    EXPECT_EQ(rows[6].previous_hash, rows[4].entry_hash);

    const auto r = verify_audit_chain();
    EXPECT_TRUE(r.valid) << r.reason;
    // checked counts signed rows only; the unsigned ones are counted apart in legacy.
    EXPECT_EQ(r.checked, 3);
    EXPECT_EQ(r.legacy, 4);
}

TEST_F(AuditChain, ConnectionOverloadJoinsTheCallersUnitOfWork) {
    // A failure in the caller's unit rolls its audit row back with it.
    init_database();
    EXPECT_THROW(with_connection([](EncryptedSQLiteConnection& conn) {
                     // The entry is written on the caller's own connection and the exception
                     // follows it, so the entry must vanish together with the caller's other work.
                     log_audit(conn, "owner", "encrypt", "/a", "success");
                     throw Error("boom");
                 }),
                 Error);
    EXPECT_TRUE(list_audit_logs().empty());
    with_connection([](EncryptedSQLiteConnection& conn) { log_audit(conn, "owner", "encrypt", "/a", "success"); });
    EXPECT_EQ(list_audit_logs().size(), 1u);
    // The entry that was rolled back leaves no gap, and the next one starts a valid chain.
    EXPECT_TRUE(verify_audit_chain().valid);
}

TEST_F(AuditChain, SigningKeyCreatedOnDemandThroughTheSignedWrite) {
    // No entry has been logged yet, so this call creates the key by itself. The second call must
    // return the stored key, since a new one would invalidate earlier hashes.
    const std::string key = get_or_create_audit_signing_key();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(get_or_create_audit_signing_key(), key);
    // The ordinary write re-signs the critical settings, so the signature row exists.
    EXPECT_FALSE(get_config(kConfigSignatureKey).empty());
    EXPECT_EQ(verify_config_signature().reason, "ok");
}
