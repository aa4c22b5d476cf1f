/*
 * Checks the record functions that sit on the encrypted database, and the sealing of short secrets
 * with an account key. The record functions are free functions that share no object: what one call
 * leaves for the next is in the database of the isolated home, so each test writes, reads back and
 * compares rows. The checks centre on how keys are cleaned before they are compared, what a
 * repeated write replaces or keeps, and the order of listings. The sealing tests touch no database
 * and therefore need no fixture.
 */
#include "store/vault_records.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/record_util.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

using namespace marvolane;
namespace fs = std::filesystem;

namespace {

// Each test gets a new home and therefore an empty database, which is why exact row counts can be
// expected.
class VaultRecordsTest : public ::testing::Test {
protected:
    // Drops the folder and key cached for the previous test's home before this one is used.
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }
    marvolane::testing::IsolatedHome home_;
};

// Keeps the order of the rows, so comparing the result checks sorting as well as content.
std::vector<std::int64_t> ids_of(const std::vector<Row>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.integer("id"));
    return out;
}

// Makes a key of 32 equal bytes; different fill values stand for different accounts.
SecretBytes key_of(std::uint8_t fill) { return SecretBytes(Bytes(32, fill)); }

}  // namespace

TEST_F(VaultRecordsTest, FileVersionsListNewestFirstAndTrim) {
    for (int i = 1; i <= 4; ++i) add_file_version("owner", "/f.txt", "/v/" + std::to_string(i), i * 10);
    // A row under a second path shows that listing and trimming stay within the path they are
    // given.
    add_file_version("owner", "/other.txt", "/v/x", 1);

    auto rows = list_file_versions("/f.txt");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].text("version_path"), "/v/4");
    EXPECT_EQ(rows[0].integer("size_bytes"), 40);
    EXPECT_EQ(rows[0].text("username"), "owner");
    // Pins the names and the order of the columns, not just the values.
    EXPECT_EQ(rows[0].columns(),
              (std::vector<std::string>{"id", "username", "target_path", "version_path", "size_bytes", "created_at"}));
    EXPECT_EQ(list_file_versions("/f.txt", 2).size(), 2u);

    // keep larger than the count: nothing goes
    EXPECT_TRUE(trim_file_versions("/f.txt", 10).empty());
    // The second argument is how many to keep. With four versions and 1 kept, the rows for /v/3,
    // /v/2 and /v/1 are deleted and handed back, newest first.
    auto removed = trim_file_versions("/f.txt", 1);
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0].text("version_path"), "/v/3");
    EXPECT_EQ(removed[2].text("version_path"), "/v/1");
    EXPECT_GT(removed[0].integer("id"), removed[1].integer("id"));
    ASSERT_EQ(list_file_versions("/f.txt").size(), 1u);
    EXPECT_EQ(list_file_versions("/f.txt")[0].text("version_path"), "/v/4");

    // Keeping 0 removes the last version too; it does not mean "no limit".
    EXPECT_EQ(trim_file_versions("/f.txt", 0).size(), 1u);
    EXPECT_TRUE(list_file_versions("/f.txt").empty());
    EXPECT_EQ(list_file_versions("/other.txt").size(), 1u);
    delete_file_versions("/other.txt");
    EXPECT_TRUE(list_file_versions("/other.txt").empty());
}

TEST_F(VaultRecordsTest, WatermarkUpsertKeepsCreationTime) {
    // A path without a watermark gives an empty string, not an error.
    EXPECT_EQ(get_watermark("/a"), "");
    upsert_watermark("/a", "first", "alice");
    // Read with SQL because list_watermarks does not return created_at.
    const auto created = with_connection([](EncryptedSQLiteConnection& c) {
        return c.query_one("SELECT created_at FROM watermarks WHERE target_path = '/a'")->text("created_at");
    });
    // Written between the two updates of /a, so that the order of the listing can tell last change
    // from creation.
    upsert_watermark("/b", "other", "bob");
    upsert_watermark("/a", "second", "carol");
    EXPECT_EQ(get_watermark("/a"), "second");
    with_connection([&](EncryptedSQLiteConnection& c) {
        auto row = c.query_one("SELECT * FROM watermarks WHERE target_path = '/a'");
        // The second write must change the row in place; deleting and inserting again would give a
        // new creation time.
        EXPECT_EQ(row->text("created_at"), created);
        EXPECT_EQ(row->text("updated_by"), "carol");
        EXPECT_EQ(c.query_one("SELECT COUNT(*) AS n FROM watermarks")->integer("n"), 2);
    });
    auto rows = list_watermarks();
    ASSERT_EQ(rows.size(), 2u);
    // /b was created later, but /a was changed last and so comes first.
    EXPECT_EQ(rows[0].text("target_path"), "/a");
    EXPECT_EQ(rows[0].columns(),
              (std::vector<std::string>{"target_path", "watermark_text", "updated_by", "updated_at"}));
    EXPECT_EQ(list_watermarks(1).size(), 1u);
}

TEST_F(VaultRecordsTest, TagsAreCleanedMergedSortedAndSearchable) {
    // Six inputs give three tags: the first two both become "work" after trimming and lowercasing,
    // and the two blank ones are dropped.
    set_file_tags("/a", {"  Work ", "work", "", "   ", "Zeta", "alpha"});
    EXPECT_EQ(list_file_tags("/a"), (std::vector<std::string>{"alpha", "work", "zeta"}));
    set_file_tags("/b", {"homework"});
    // Setting tags replaces the whole list, so alpha and zeta disappear.
    set_file_tags("/a", {"WORK"});
    EXPECT_EQ(list_file_tags("/a"), (std::vector<std::string>{"work"}));

    // The search text is cleaned like a tag and then matched anywhere inside it: "wor" is found in
    // both "work" and "homework".
    auto hits = search_tags("  WOR ");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].text("target_path"), "/a");
    // Hits are not sorted by tag name, or "homework" would come first.
    EXPECT_EQ(hits[1].text("tag_name"), "homework");
    EXPECT_EQ(search_tags("work", 1).size(), 1u);
    EXPECT_EQ(search_tags("h_mew").size(), 1u);  // "_" matches any one character
    EXPECT_TRUE(search_tags("missing").empty());

    // An empty list is the way to clear all tags of a file.
    set_file_tags("/a", {});
    EXPECT_TRUE(list_file_tags("/a").empty());
}

TEST_F(VaultRecordsTest, CollectionsAndMemberships) {
    EXPECT_THROW(create_collection("   "), Error);
    // Caught by hand because the message text is checked as well as the type.
    try {
        assign_file_to_collection("", "/a");
        FAIL() << "blank collection accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Collection name is required");
    }
    const auto id = create_collection("  Books ");
    // The name is trimmed before the lookup, and an existing collection gives back its number
    // instead of an error.
    EXPECT_EQ(create_collection("Books"), id);
    create_collection("Archive");

    assign_file_to_collection("Books", "/b.pdf");
    // Trimmed, this is the same pair as the line above, so it adds nothing; the count for Books is
    // 2 further down, not 3.
    assign_file_to_collection(" Books", "/b.pdf");
    assign_file_to_collection("Books", "/a.pdf");
    // Assigning to an unknown name creates the collection, which makes the third one in the
    // listing.
    assign_file_to_collection("New", "/a.pdf");

    auto cols = list_collections();
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[0].text("collection_name"), "Archive");
    // The fallback of -1 would show if the count came back NULL, so an empty collection has to
    // report a real 0.
    EXPECT_EQ(cols[0].integer("item_count", -1), 0);
    EXPECT_EQ(cols[1].text("collection_name"), "Books");
    EXPECT_EQ(cols[1].integer("item_count"), 2);
    EXPECT_EQ(cols[1].integer("id"), id);
    EXPECT_EQ(cols[0].columns(), (std::vector<std::string>{"id", "collection_name", "created_at", "item_count"}));

    EXPECT_EQ(list_collection_items(" Books "), (std::vector<std::string>{"/a.pdf", "/b.pdf"}));
    // An unknown collection reads as empty, so a caller cannot tell it from one without files.
    EXPECT_TRUE(list_collection_items("Nothing").empty());
    EXPECT_EQ(get_file_collections("/a.pdf"), (std::vector<std::string>{"Books", "New"}));
    EXPECT_TRUE(get_file_collections("/zzz").empty());
}

TEST_F(VaultRecordsTest, TrackedFiles) {
    upsert_tracked_file("/a");
    upsert_tracked_file("/b", "B");
    // The path is the key: a second call for it fills in the label and leaves one row.
    upsert_tracked_file("/a", "A label");
    auto rows = list_tracked_files();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("target_path"), "/a");
    EXPECT_EQ(rows[0].text("display_label"), "A label");
    remove_tracked_file("/a");
    // Removing a path that is not tracked does nothing and raises no error.
    remove_tracked_file("/not-there");
    ASSERT_EQ(list_tracked_files().size(), 1u);
    EXPECT_EQ(list_tracked_files()[0].text("target_path"), "/b");
}

TEST_F(VaultRecordsTest, VaultUpsertAndListing) {
    upsert_vault("alice", "/v1", "hint", "wm", "AESGCM");
    upsert_vault("bob", "/v2", "", "", "CHACHA20", false);
    // The vault path alone is the key, so this call takes /v2 over from bob and replaces every
    // other field. That leaves two rows, both alice's, and none for bob.
    upsert_vault("alice", "/v2", "h2", "w2", "HYBRID", true);
    auto all = list_vaults();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text("vault_path"), "/v2");
    EXPECT_EQ(all[0].text("username"), "alice");
    EXPECT_EQ(all[0].text("algorithm"), "HYBRID");
    // The flag is stored as an integer and went from 0 to 1 with the takeover.
    EXPECT_EQ(all[0].integer("auto_encrypt"), 1);
    EXPECT_EQ(all[0].text("file_password_hint"), "h2");
    EXPECT_EQ(list_vaults("alice").size(), 2u);
    EXPECT_TRUE(list_vaults("bob").empty());
}

TEST_F(VaultRecordsTest, VaultForPathPicksDeepestContainingFolder) {
    const fs::path root = home_.home() / "data";
    fs::create_directories(root / "outer" / "inner" / "deep");
    fs::create_directories(root / "outer2");
    // The link gives the folder a second name, for the lookup through a link below.
    fs::create_symlink(root / "outer", root / "link");
    upsert_vault("o", (root / "outer").string(), "", "", "AESGCM");
    upsert_vault("o", (root / "outer" / "inner").string(), "", "", "AESGCM");

    // Neither a nor anything below it exists on disk, so the lookup has to cope with paths whose
    // tail is missing.
    auto v = get_vault_for_path((root / "outer" / "a" / "b" / "f.txt").string());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text("vault_path"), (root / "outer").string());
    // Both vaults contain this file; the one with the longer path wins.
    v = get_vault_for_path((root / "outer" / "inner" / "deep" / "f.txt").string());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text("vault_path"), (root / "outer" / "inner").string());
    v = get_vault_for_path((root / "link" / "inner" / "x").string());  // through a link
    ASSERT_TRUE(v);
    // The row holds the path as it was stored, not the one through the link.
    EXPECT_EQ(v->text("vault_path"), (root / "outer" / "inner").string());
    v = get_vault_for_path((root / "outer").string());  // the folder itself
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text("vault_path"), (root / "outer").string());
    // "outer2" starts with the text "outer", so containment has to be decided by whole path parts
    // and not by comparing characters.
    EXPECT_FALSE(get_vault_for_path((root / "outer2" / "f").string()));  // shares a text prefix only
    EXPECT_FALSE(get_vault_for_path((root / "f").string()));
}

TEST_F(VaultRecordsTest, JobLifecycle) {
    // An unknown job number gives an empty result, not an exception.
    EXPECT_FALSE(get_job(42));
    const auto a = create_job("alice", "encrypt", "/s", "/s.partial", "/s", "{\"k\": 1}", 1000);
    const auto b = create_job("bob", "encrypt", "/t", "/t.partial", "/t", "{}", 5);
    auto job = get_job(a);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->text("status"), "running");
    EXPECT_EQ(job->integer("processed_bytes"), 0);
    EXPECT_EQ(job->integer("total_bytes"), 1000);
    EXPECT_EQ(job->text("metadata_json"), "{\"k\": 1}");

    update_job(a, 500, "paused");
    job = get_job(a);
    EXPECT_EQ(job->integer("processed_bytes"), 500);
    EXPECT_EQ(job->text("status"), "paused");
    // Leaving out the status sets it to "running" and so ends the pause; a caller who wants the
    // job to stay paused must pass that again.
    update_job(a, 600);
    EXPECT_EQ(get_job(a)->text("status"), "running");
    // Changes the status alone, so the progress of 600 bytes is kept.
    set_job_status(a, "cancelled");
    EXPECT_EQ(get_job(a)->text("status"), "cancelled");
    EXPECT_EQ(get_job(a)->integer("processed_bytes"), 600);

    // A cancelled job still counts as incomplete. The order is newest number first: job a was
    // changed last yet comes second.
    EXPECT_EQ(ids_of(list_incomplete_jobs()), (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(ids_of(list_incomplete_jobs("alice")), (std::vector<std::int64_t>{a}));
    complete_job(b);
    EXPECT_EQ(get_job(b)->text("status"), "completed");
    EXPECT_EQ(ids_of(list_incomplete_jobs()), (std::vector<std::int64_t>{a}));
    delete_job(a);
    // Deleting an unknown number is silently ignored.
    delete_job(999);
    EXPECT_FALSE(get_job(a));
    EXPECT_TRUE(list_incomplete_jobs().empty());
    // Numbers of deleted jobs are not handed out again.
    EXPECT_GT(create_job("alice", "encrypt", "/u", "/u.partial", "/u", "{}", 1), b);
}

TEST_F(VaultRecordsTest, ExtensionPolicies) {
    // Extensions are trimmed, lowercased and given a leading dot, so "PDF", "pdf" and ".pdf" all
    // lead to the same policy.
    EXPECT_EQ(normalize_extension(" PDF "), ".pdf");
    EXPECT_EQ(normalize_extension(".Tar"), ".tar");
    // The algorithm is cleaned the other way, to upper case, and is stored without its blanks.
    set_extension_policy("  PDF ", " chacha20 ");
    EXPECT_EQ(get_extension_policy("pdf"), "CHACHA20");
    EXPECT_EQ(get_extension_policy(".PDF"), "CHACHA20");
    // Hits the row written above, so the listing has two rows and not three.
    set_extension_policy(".pdf", "hybrid");
    set_extension_policy("docx", "aesgcm");
    set_extension_policy("   ", "aesgcm");  // blank: nothing stored
    auto rows = list_extension_policies();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("extension_name"), ".docx");
    EXPECT_EQ(rows[1].text("forced_algorithm"), "HYBRID");
    EXPECT_EQ(get_extension_policy(""), "");
    // A blank extension matches nothing, so this call must not remove any policy.
    delete_extension_policy("");
    EXPECT_EQ(list_extension_policies().size(), 2u);
    delete_extension_policy("PDF");
    EXPECT_EQ(get_extension_policy("pdf"), "");
}

TEST_F(VaultRecordsTest, SecureNotesKeyedByUserAndTrimmedTitle) {
    const auto id = upsert_secure_note("alice", "Bank", "v1");
    // Title and user together form the key. Trimmed, the title is the same, so the value is
    // replaced and the number stays.
    EXPECT_EQ(upsert_secure_note("alice", "  Bank  ", "v2"), id);
    const auto bob = upsert_secure_note("bob", "Bank", "b1");
    EXPECT_NE(bob, id);
    auto notes = list_secure_notes("alice");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text("encrypted_value"), "v2");
    EXPECT_EQ(notes[0].text("title"), "Bank");
    upsert_secure_note("alice", "Later", "x");
    // The note written last comes first; sorted by title, "Bank" would lead.
    EXPECT_EQ(list_secure_notes("alice")[0].text("title"), "Later");

    // The number has to belong to the given user. Otherwise nothing is deleted and the caller gets
    // no error.
    delete_secure_note(id, "bob");  // not bob's note
    EXPECT_EQ(list_secure_notes("alice").size(), 2u);
    delete_secure_note(id, "alice");
    EXPECT_EQ(list_secure_notes("alice").size(), 1u);
    EXPECT_EQ(list_secure_notes("bob").size(), 1u);
}

TEST_F(VaultRecordsTest, SecureItemsKeyedByUserTypeAndLabel) {
    const auto id = upsert_secure_item("alice", " password ", " mail ", "s1");
    // Type and label are both trimmed before the lookup, so this updates the row above.
    EXPECT_EQ(upsert_secure_item("alice", "password", "mail", "s2"), id);
    // The same label under another type is an item of its own.
    const auto tok = upsert_secure_item("alice", "token", "mail", "t1");
    EXPECT_NE(tok, id);
    EXPECT_EQ(list_secure_items("alice").size(), 2u);
    // The filter value is trimmed like the stored type.
    auto pw = list_secure_items("alice", std::string(" password"));
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_EQ(pw[0].text("encrypted_value"), "s2");
    EXPECT_EQ(pw[0].text("item_label"), "mail");
    delete_secure_item(id, "mallory");
    EXPECT_EQ(list_secure_items("alice").size(), 2u);
    delete_secure_item(id, "alice");
    EXPECT_EQ(list_secure_items("alice").size(), 1u);
    EXPECT_TRUE(list_secure_items("bob").empty());
}

TEST(SmallSecretSealing, RoundTripFreshNonceAndFormat) {
    const auto key = key_of(7);
    // Contains characters of two, three and four bytes in UTF-8, so a mix-up of characters and
    // bytes would show in the size check.
    const std::string text = "Geheimnis — ü ✓ 😀";
    const auto a = seal_small_secret(key, text);
    const auto b = seal_small_secret(key, text);
    // Equal input must not give equal output, or stored values would show which secrets are the
    // same.
    EXPECT_NE(a, b);
    // The URL-safe alphabet has "-" and "_" in place of these two characters.
    EXPECT_EQ(a.find_first_of("+/"), std::string::npos);
    const auto raw = record_util::base64url_decode(a);
    // A 12-byte nonce and a 16-byte tag surround the ciphertext, which in GCM is as long as the
    // text.
    EXPECT_EQ(raw.size(), 12 + text.size() + 16);
    EXPECT_EQ(a.size() % 4, 0u);  // padded
    EXPECT_EQ(open_small_secret(key, a), text);
    // An empty secret opens as an empty string, which differs from the empty result of a failed
    // opening.
    EXPECT_EQ(open_small_secret(key, seal_small_secret(key, "")), "");

    UserSession session;
    session.account_key = key;
    EXPECT_EQ(open_small_secret(session, seal_small_secret(session, "x")), "x");
}

TEST(SmallSecretSealing, KnownAnswerAndFailures) {
    // AES-256-GCM with an all-zero key and nonce over 16 zero bytes (GCM test case 14).
    const Bytes sealed_raw = from_hex(
        "000000000000000000000000"
        "cea7403d4d606b6e074ec5d3baf39d18"
        "d0d1c8a799996bf0265b98b5d48ab919");
    const auto sealed = record_util::base64url_encode(sealed_raw, true);
    // A fixed answer pins the order nonce, ciphertext, tag. If sealing and opening both changed in
    // the same way, the round trip would still pass but this would fail.
    EXPECT_EQ(open_small_secret(key_of(0), sealed), std::string(16, '\0'));

    const auto key = key_of(1);
    const auto good = seal_small_secret(key, "hello");
    EXPECT_FALSE(open_small_secret(key_of(2), good));  // another account
    auto raw = record_util::base64url_decode(good);
    // Bytes 0 to 11 are the nonce, so 14 is the third byte of the ciphertext.
    raw[14] ^= 0x01;
    EXPECT_FALSE(open_small_secret(key, record_util::base64url_encode(raw, true)));
    // Text that does not decode gives the same empty result as a wrong key, so callers have one
    // failure to handle.
    EXPECT_FALSE(open_small_secret(key, "not base64 !"));
    // Decodes to 3 bytes, too few to hold even the nonce.
    EXPECT_FALSE(open_small_secret(key, "AAAA"));

    // AES also accepts 16-byte keys, so the length has to be checked before the cipher is used; an
    // empty key counts as not logged in.
    for (const auto& bad : {SecretBytes(), SecretBytes(Bytes(16, 1))}) {
        try {
            seal_small_secret(bad, "x");
            FAIL() << "sealed without an account key";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Please log in first");
        }
        // An unusable key throws, while a value that cannot be opened with a proper key only gives
        // an empty result.
        EXPECT_THROW(open_small_secret(bad, good), Error);
    }
}

TEST(SmallSecretSealing, InvalidUtf8IsDroppedOnOpening) {
    const auto key = key_of(3);
    // Sealing takes the bytes as they are; the clean-up is left to opening.
    const auto sealed = seal_small_secret(key, std::string("ok\xff\xfe!", 5));
    // The bytes FF and FE never occur in UTF-8. They are removed without a replacement character,
    // so five sealed bytes come back as three.
    EXPECT_EQ(open_small_secret(key, sealed), "ok!");
}
