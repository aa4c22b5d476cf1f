/*
 * Runs the encrypted SQLite store against real files in an isolated home folder and checks what a
 * commit leaves on disk and what a later open makes of it. Values mostly travel through put and
 * get, each a with_connection unit of work, so a value goes from SQL into the sealed file and
 * back. The key and the resolved folder are cached for the whole process, so the caches are
 * cleared around each fixture test and wherever a test imitates a new process. Damage is done by
 * writing bytes straight into the files before the store opens them again. The last tests fork
 * children to see that commits hold up when processes compete or are killed.
 */
#include "store/secure_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sqlite3.h>
#include <thread>

#include "store/secret_store.h"
#include "support/fake_secret_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace marvolane;
using marvolane::testing::IsolatedHome;
using marvolane::testing::read_file;
using marvolane::testing::ScopedEnv;
using marvolane::testing::TempDir;
using marvolane::testing::write_file;

namespace {

// The length is given because the last of the 35 bytes is a NUL; built from the pointer alone, the
// string would stop at 34.
const std::string kMagic("MARVOLANE-LOCALDB-CHACHA20P1305-v1\0", 35);

// GoogleTest builds a new fixture object for each test, so home is in place before SetUp runs and
// still there during TearDown.
class SecureDbTest : public ::testing::Test {
protected:
    // Without this, a folder or key cached by an earlier test could be used together with the new
    // home.
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }

    IsolatedHome home;
    // Worked out from home rather than from get_app_dir, so the expected path does not depend on
    // the cached value under test.
    fs::path db() const { return home.app_dir() / "duvudo_diduvazu.db"; }

    // Creates the table on demand, so it also works as the very first write. Since k is the
    // primary key, writing a key twice leaves one row with the later value. The commit happens
    // when the lambda returns normally.
    void put(const std::string& k, const std::string& v) {
        with_connection([&](EncryptedSQLiteConnection& c) {
            c.execute("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT)");
            c.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", {k, v});
        });
    }
    std::string get(const std::string& k) {
        return with_connection([&](EncryptedSQLiteConnection& c) -> std::string {
            // A missing key gives no row, and the marker keeps that apart from a stored empty
            // string. The table must already exist, since a SELECT on an unknown table is an SQL
            // error.
            auto row = c.query_one("SELECT v FROM kv WHERE k = ?", {k});
            return row ? row->text("v") : std::string("<none>");
        });
    }
    // A plaintext database as older versions left it, with one row ('old', 'value').
    void make_legacy_plaintext_db() {
        fs::create_directories(home.app_dir());
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
        // Goes through the plain SQLite API so that the file is an ordinary database. The table
        // has the same shape as the one in put, which lets get read it.
        sqlite3_exec(raw, "CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT); INSERT INTO kv VALUES ('old','value');", nullptr,
                     nullptr, nullptr);
        sqlite3_close(raw);
    }
    // Lists one level only: names inside subfolders such as secrets are not returned.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(home.app_dir())) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(SecureDbTest, FirstCommitCreatesEncryptedBlobThatReadsBack) {
    put("greeting", "hello");
    std::string blob = read_file(db());
    // The header takes 35 bytes, the nonce 12 and the tag 16, so even an empty payload would need
    // 63.
    ASSERT_GE(blob.size(), 35u + 12 + 16);
    EXPECT_EQ(blob.substr(0, 35), kMagic);
    EXPECT_EQ(blob.find("hello"), std::string::npos) << "plaintext leaked into the file";
    // The mask keeps the nine read, write and execute bits. Equality then means mode 0600, with
    // nothing granted to group or others.
    EXPECT_EQ(fs::status(db()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto key = fs::path(home.app_dir() / "secrets" / "local_db.key");
    // The key is stored as 32 raw bytes, the key size of ChaCha20-Poly1305, and not as text.
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    reset_store_caches_for_tests();  // a new process: key comes from the key file again
    EXPECT_EQ(get("greeting"), "hello");
}

TEST_F(SecureDbTest, EveryWriteUsesAFreshNonce) {
    put("a", "1");
    std::string first = read_file(db());
    put("a", "1");  // same content again
    std::string second = read_file(db());
    EXPECT_EQ(first.size(), second.size());
    // The nonce fills bytes 35 to 46. Using one twice under the same key would expose the XOR of
    // the two plaintexts, so it has to change even when the content does not.
    EXPECT_NE(first.substr(35, 12), second.substr(35, 12));
    EXPECT_NE(first, second);
}

TEST_F(SecureDbTest, ReadOnlyUnitOfWorkLeavesTheFileAlone) {
    put("a", "1");
    std::string before = read_file(db());
    struct stat st1 {};
    ::stat(db().c_str(), &st1);
    EXPECT_EQ(get("a"), "1");
    // Comparing bytes is enough to detect a rewrite: a fresh nonce would change the file even if
    // the rows stayed the same.
    EXPECT_EQ(read_file(db()), before);
}

TEST_F(SecureDbTest, NoLeftoversBesideTheDatabase) {
    put("a", "1");
    put("b", "2");
    for (const auto& name : folder_entries()) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        // These three suffixes are the ones SQLite gives its own side files, which would hold
        // database pages in plaintext.
        EXPECT_EQ(name.find("-wal"), std::string::npos) << name;
        EXPECT_EQ(name.find("-shm"), std::string::npos) << name;
        EXPECT_EQ(name.find("-journal"), std::string::npos) << name;
    }
}

TEST_F(SecureDbTest, LegacyPlaintextDatabaseIsReadThenEncryptedAtFirstCommit) {
    make_legacy_plaintext_db();
    // Confirms the starting state. The SQLite header is 16 bytes including its closing NUL, hence
    // the explicit length.
    ASSERT_EQ(read_file(db()).substr(0, 16), std::string("SQLite format 3\0", 16));
    // This is only a SELECT, yet the file is sealed afterwards. A plaintext database is thus
    // converted by its first unit of work, whereas a read of a sealed one writes nothing.
    EXPECT_EQ(get("old"), "value");
    std::string after = read_file(db());
    EXPECT_EQ(after.substr(0, 35), kMagic);
    EXPECT_EQ(after.find("value"), std::string::npos);
    // Makes the second read load the key from disk and decrypt the new file.
    reset_store_caches_for_tests();
    EXPECT_EQ(get("old"), "value");
}

// A legacy plaintext database that SQLite cannot open (out of descriptors, say) is reported and
// left where it is, never set aside as "not a database". SQLite's file layer is swapped for one
// whose opening fails as it does without descriptors.
TEST_F(SecureDbTest, LegacyDatabaseIsNotSetAsideWhenItCannotBeOpened) {
    make_legacy_plaintext_db();
    const std::string before = read_file(db());
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    ASSERT_NE(real, nullptr);
    // Static because SQLite keeps the pointer while the layer is registered. Copying the real
    // layer keeps its sizes and other functions valid, so that only opening fails.
    static sqlite3_vfs no_descriptors;
    no_descriptors = *real;
    no_descriptors.zName = "marvolane-test-no-descriptors";
    no_descriptors.xOpen = [](sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) -> int {
        errno = EMFILE;
        return SQLITE_CANTOPEN;
    };
    // The 1 makes this layer the default, so an open that names no layer goes through it.
    ASSERT_EQ(sqlite3_vfs_register(&no_descriptors, 1), SQLITE_OK);
    try {
        get_connection();
        ADD_FAILURE() << "the database could not be read, yet the connection opened";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot open the Marvolane local database"), std::string::npos) << e.what();
    }
    sqlite3_vfs_unregister(&no_descriptors);
    // The real layer has to be the default again before the final get, which shows that the same
    // file is usable once opening works.
    sqlite3_vfs_register(real, 1);
    for (const auto& name : folder_entries()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
    EXPECT_EQ(read_file(db()), before);
    EXPECT_EQ(get("old"), "value");
}

TEST_F(SecureDbTest, TamperedBlobFailsAuthenticationAndStaysInPlace) {
    put("a", "1");
    std::string blob = read_file(db());
    // With the header at 0 to 34 and the nonce at 35 to 46, byte 40 lies in the nonce, byte 60 in
    // the ciphertext and the last byte in the tag.
    for (std::size_t pos : {std::size_t(40), std::size_t(60), blob.size() - 1}) {  // nonce, ciphertext, tag
        // Starts from the intact blob each time, so exactly one bit is wrong per round.
        std::string bad = blob;
        bad[pos] ^= 0x01;
        write_file(db(), bad);
        EXPECT_THROW(get_connection(), AuthenticationError) << pos;
        EXPECT_EQ(read_file(db()), bad) << "file must stay untouched";
    }
    // Fifty bytes leave 15 after the header, fewer than the 28 that nonce and tag take together.
    write_file(db(), blob.substr(0, 50));  // nonce cut short
    EXPECT_THROW(get_connection(), AuthenticationError);
    int corrupt = 0;
    for (const auto& name : folder_entries()) corrupt += name.find(".corrupt-") != std::string::npos;
    EXPECT_EQ(corrupt, 0);
}

TEST_F(SecureDbTest, UnknownContentIsSetAsideAndAnEmptyDatabaseStarts) {
    fs::create_directories(home.app_dir());
    // These ten bytes start with neither the sealed header nor the SQLite one. That is what sends
    // the file aside, while a damaged blob that still has its header stays in place.
    write_file(db(), "0123456789");
    put("fresh", "yes");
    std::vector<std::string> aside;
    for (const auto& name : folder_entries())
        if (name.find(".corrupt-") != std::string::npos) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    // The fourteen digits are a date and time down to the second, so the test can check only their
    // shape.
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(duvudo_diduvazu\.corrupt-\d{14}\.db)"))) << aside[0];
    EXPECT_EQ(read_file(home.app_dir() / aside[0]), "0123456789");
    EXPECT_EQ(get("fresh"), "yes");

    // A second bad file in the same second gets a counter instead of replacing the first.
    write_file(db(), "garbage!!!");
    put("again", "yes");
    int count = 0;
    for (const auto& name : folder_entries()) count += name.find(".corrupt-") != std::string::npos;
    // The count holds even if the clock has moved on a second in between, since the two names then
    // differ by their time.
    EXPECT_EQ(count, 2);
}

TEST_F(SecureDbTest, OperatingSystemErrorIsReportedAndNothingIsSetAside) {
    fs::create_directories(db());  // a folder where the file should be: reading fails with EISDIR
    // A failed read says nothing about the content, so it must not be treated like unknown content
    // and moved away.
    EXPECT_THROW(get_connection(), OsError);
    EXPECT_TRUE(fs::is_directory(db()));
}

TEST_F(SecureDbTest, KeyIsNeverReplacedWhileAnEncryptedDatabaseExists) {
    put("a", "1");
    const fs::path key = home.app_dir() / "secrets" / "local_db.key";
    std::string blob = read_file(db());
    std::string original_key = read_file(key);

    // Key file cut short: a clear error, no new key, database untouched.
    write_file(key, original_key.substr(0, 10));
    // A key still cached from the put could open the blob and hide the damage to the key file.
    reset_store_caches_for_tests();
    EXPECT_THROW(get("a"), Error);
    // A new key written here would make the existing blob unreadable for good, so the short file
    // is kept as evidence and the open fails.
    EXPECT_EQ(read_file(key), original_key.substr(0, 10));
    EXPECT_EQ(read_file(db()), blob);

    // Key file gone while the blob exists: still no new key.
    fs::remove(key);
    reset_store_caches_for_tests();
    EXPECT_THROW(get("a"), AuthenticationError);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(read_file(db()), blob);

    // Restoring the key brings everything back.
    write_file(key, original_key);
    reset_store_caches_for_tests();
    EXPECT_EQ(get("a"), "1");
}

TEST_F(SecureDbTest, SlotIsRefilledFromTheKeyFileAndAWrongSlotKeyIsRepaired) {
    TempDir bin, state;
    marvolane::testing::install_fake_secret_tool(bin.path(), state.path());
    // The folder with the fake tool comes first, so a lookup by name finds it before one in the
    // system folders.
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    put("a", "1");
    const std::string key = read_file(home.app_dir() / "secrets" / "local_db.key");
    const fs::path item = state.path() / "item-__marvolane_local_db_key__";
    // The slot holds the key as base64 text while the key file holds raw bytes, so one side is
    // decoded before comparing.
    EXPECT_EQ(as_view(base64_decode(read_file(item))), key);

    fs::remove(item);  // slot emptied
    reset_store_caches_for_tests();
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(as_view(base64_decode(read_file(item))), key);

    // The foreign key has the right length, so a length check alone would not notice it.
    write_file(item, base64_encode(Bytes(32, 0x11)));  // slot holds a foreign key
    reset_store_caches_for_tests();
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(as_view(base64_decode(read_file(item))), key);
    // The repair runs from the key file to the slot; the other direction would lose the key that
    // opens the database.
    EXPECT_EQ(read_file(home.app_dir() / "secrets" / "local_db.key"), key);
}

TEST_F(SecureDbTest, SecureDbPathInUncreatableFolderFallsBackToAppDir) {
    TempDir t;
    // A regular file cannot have children, so creating a folder below it fails whatever the user's
    // permissions are.
    write_file(t / "blocker", "x");
    ScopedEnv env("SECURE_DB_PATH", (t.path() / "blocker" / "sub" / "my.db").string());
    EXPECT_EQ(get_db_path(), db());
    reset_store_caches_for_tests();
    ScopedEnv env2("SECURE_DB_PATH", (t.path() / "sub" / "my.db").string());
    // Here sub is missing too but can be created, so the configured path is used as given.
    EXPECT_EQ(get_db_path(), t.path() / "sub" / "my.db");
}

TEST_F(SecureDbTest, UnwritableHomeFallsBackToTemp) {
    TempDir t;
    write_file(t / "home-is-a-file", "x");
    ScopedEnv h("HOME", (t.path() / "home-is-a-file").string());
    ScopedEnv tmp("TEMP", (t.path() / "tmp").string());
    reset_store_caches_for_tests();
    EXPECT_EQ(get_app_dir(), t.path() / "tmp" / "Marvolane");
    reset_store_caches_for_tests();
    // LOCALAPPDATA wins over the TEMP value still set above, and the blanks around it are stripped
    // before use.
    ScopedEnv local("LOCALAPPDATA", "  " + (t.path() / "local").string() + " ");
    EXPECT_EQ(get_app_dir(), t.path() / "local" / "Marvolane");
}

TEST_F(SecureDbTest, AppDirIsKeptOnceResolved) {
    fs::path first = get_app_dir();
    ScopedEnv local("LOCALAPPDATA", (home.home() / "elsewhere").string());
    // A later change to the environment has no effect until the caches are reset, so the database
    // and its key keep being looked up in the same folder.
    EXPECT_EQ(get_app_dir(), first);
}

TEST_F(SecureDbTest, ErrorRollsBackAndNestedUnitsShareTheConnection) {
    put("a", "1");
    // The exception still reaches the caller after the UPDATE has been undone, so a unit of work
    // takes effect as a whole or not at all.
    EXPECT_THROW(with_connection([&](EncryptedSQLiteConnection& c) {
                     c.execute("UPDATE kv SET v = '2' WHERE k = 'a'");
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_EQ(get("a"), "1");

    with_connection([&](EncryptedSQLiteConnection& outer) {
        outer.execute("UPDATE kv SET v = '3' WHERE k = 'a'");
        // A helper that opens its own unit of work sees the outer, uncommitted change.
        EXPECT_EQ(get("a"), "3");
        // If the nested call worked on its own copy, the outer commit would later write over it
        // and "b" would be lost.
        put("b", "inner");
    });
    EXPECT_EQ(get("a"), "3");
    EXPECT_EQ(get("b"), "inner");
}

TEST_F(SecureDbTest, RowAccessAndStatementErrors) {
    with_connection([&](EncryptedSQLiteConnection& c) {
        c.execute("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n TEXT)");
        // The cast picks the 64-bit integer type for the bound value, and nullptr binds as NULL.
        c.execute("INSERT INTO t VALUES (?, ?, ?, ?)", {std::int64_t(42), std::string("x"), Bytes{1, 2}, nullptr});
        auto r = c.query_one("SELECT * FROM t");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->integer("i"), 42);
        EXPECT_EQ(r->text("i"), "42");
        EXPECT_EQ(r->text("s"), "x");
        EXPECT_EQ(r->blob("b"), (Bytes{1, 2}));
        EXPECT_TRUE(r->is_null("n"));
        // The fallback is returned because the column is NULL; a column that is not in the result
        // throws, as the next check shows.
        EXPECT_EQ(r->text("n", "dflt"), "dflt");
        EXPECT_THROW(r->at("missing"), DatabaseError);
        // One call takes one statement, and the number of bound values must match the
        // placeholders: below, one placeholder gets none.
        EXPECT_THROW(c.execute("SELECT 1; SELECT 2"), DatabaseError);
        EXPECT_THROW(c.execute("SELECT ?", {}), DatabaseError);
        EXPECT_THROW(c.execute("NOT SQL"), DatabaseError);
    });
}

TEST_F(SecureDbTest, TwoOpenConnectionsKeepTheirOwnCopies) {
    put("a", "1");
    // Connections taken this way are committed and closed by hand, unlike those inside
    // with_connection.
    auto first = get_connection();
    auto second = get_connection();
    first->execute("UPDATE kv SET v = 'first' WHERE k = 'a'");
    // The second connection still sees "1" because it works on the image it loaded when it was
    // opened.
    EXPECT_EQ(second->query_one("SELECT v FROM kv WHERE k = 'a'")->text("v"), "1");
    first->commit();
    first->close();
    second->close();
    auto third = get_connection();
    EXPECT_EQ(third->query_one("SELECT v FROM kv WHERE k = 'a'")->text("v"), "first");
    // 3 << 20 is 3,145,728 bytes, far more than the database held when it was loaded.
    third->execute("INSERT INTO kv VALUES ('big', ?)", {std::string(3 << 20, 'x')});  // grows the image
    third->commit();
    third->close();
    EXPECT_EQ(get("big").size(), std::size_t(3 << 20));
}

TEST(UtcNow, Format) {
    // The fraction is optional but has six digits when present, and the offset is always written
    // as +00:00.
    std::regex re(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::regex_match(utc_now(), re)) << utc_now();
}

// Two processes incrementing one counter in a loop must lose no update.
TEST_F(SecureDbTest, ConcurrentProcessesLoseNoUpdate) {
    put("n", "0");
    constexpr int kPerChild = 25;
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kPerChild; ++i) {
                // The read and the write share one unit of work. In separate units both children
                // could read 7 and both write 8, losing one step.
                with_connection([&](EncryptedSQLiteConnection& c) {
                    auto r = c.query_one("SELECT v FROM kv WHERE k = 'n'");
                    c.execute("UPDATE kv SET v = ? WHERE k = 'n'", {std::to_string(std::stoi(r->text("v")) + 1)});
                });
            }
            // Ends the child at once, so it neither runs the rest of the test nor the parent's
            // exit handlers.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Two children with 25 steps each give 50; any lost update makes the number smaller.
    EXPECT_EQ(get("n"), std::to_string(2 * kPerChild));
}

// A process killed in the middle of commits leaves the previous or the next complete database.
TEST_F(SecureDbTest, KillDuringCommitsLeavesAnIntactDatabase) {
    put("n", "0");
    with_connection([](EncryptedSQLiteConnection& c) {
        c.execute("CREATE TABLE pad (x BLOB)");
        c.execute("INSERT INTO pad VALUES (randomblob(2000000))");  // make each write take a moment
    });
    for (int round = 0; round < 4; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The loop has no exit, so only the signal ends the child and it cannot run on into
            // the code below.
            for (int i = 0;; ++i) {
                with_connection([&](EncryptedSQLiteConnection& c) {
                    // The column has TEXT affinity, so the sum is stored as text again and get can
                    // return it.
                    c.execute("UPDATE kv SET v = CAST(v AS INTEGER) + 1 WHERE k = 'n'");
                    c.execute("UPDATE pad SET x = randomblob(2000000)");
                });
            }
        }
        // Waits 60, 97, 134 and 171 ms, so that the kill lands at different points of a commit.
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + 37 * round));
        kill(pid, SIGKILL);
        int st = 0;
        // The child must be gone before the file is read, or it might still be writing.
        waitpid(pid, &st, 0);
        reset_store_caches_for_tests();
        std::string n = get("n");
        EXPECT_GE(std::stoi(n), 0);
        for (const auto& name : folder_entries()) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
    }
}

}  // namespace
