/*
 * Drives the access-record store through its free functions and compares what they return with
 * what they leave in the database. A typical test writes with one function, reads back with a
 * getter, a list call or raw SQL inside with_connection, then clears or decides the record. Files
 * are identified by a hash of the resolved path, so different spellings of one path must reach the
 * same record. Fixture tests run in their own isolated home with the store caches reset before and
 * after, which is why their row counts and failure counters can start from nothing.
 */
#include "store/access_records.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/bytes.h"
#include "store/errors.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

using namespace marvolane;
namespace fs = std::filesystem;

namespace {

// A new fixture is built for each test, so home_ exists before SetUp and is destroyed only after
// TearDown. Both cache resets therefore run while the isolated home is in place; without them,
// state cached by one test could outlive its home and reach the next.
class AccessRecordsTest : public ::testing::Test {
protected:
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }
    marvolane::testing::IsolatedHome home_;
};

// Seconds since the epoch of a stored timestamp ("YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00").
std::int64_t epoch_of(const std::string& ts) {
    // Zeroed because get_time fills in only the fields its format names.
    std::tm tm{};
    std::istringstream in(ts);
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    // Parsing stops after the whole seconds, so a fraction is dropped. The checks are non-fatal: a
    // malformed string fails the test, but a number is still returned.
    EXPECT_FALSE(in.fail()) << ts;
    // The size test must come first: for a shorter string, size() - 6 would wrap around and substr
    // would throw.
    EXPECT_TRUE(ts.size() >= 6 && ts.substr(ts.size() - 6) == "+00:00") << ts;
    // timegm reads the fields as UTC, matching the +00:00 suffix; mktime would shift the result by
    // the local zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty string passes, so callers check the length separately.
bool is_url_safe(const std::string& s) {
    for (char c : s) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    return true;
}

}  // namespace

// Needs no fixture, since the expectations depend on the path text alone and the files need not
// exist.
TEST(FileReference, MaskedNameAndCategory) {
    struct Case {
        std::string path, masked, category;
    };
    // The rows pin both sides of each boundary. A stem of 8 characters keeps two (12345678 gives
    // 12), while one of 9 is kept whole; longer stems are cut at 14, so quarterly-results-2025
    // becomes quarterly-resu. The masked name keeps the suffix in its original case and full
    // length, whereas the category is lower-cased and cut at 24 letters, so the 26-letter suffix
    // ends at x.
    const std::vector<Case> cases = {
        {"/docs/quarterly-results-2025.xlsx", "quarterly-resu****.xlsx", "xlsx"},
        {"/docs/cv.pdf", "cv****.pdf", "pdf"},
        {"", "protected-file****", "unknown"},
        {"/docs/README", "RE****", "unknown"},
        {"/home/u/.bashrc", "ba****", "unknown"},       // a leading dot is no extension
        {"/x/archive.tar.GZ", "archivetar****.GZ", "gz"},  // last suffix only; the stem's dot is dropped
        {"/x/!!!.txt", "fi****.txt", "txt"},
        {"/x/folder/", "fo****", "unknown"},
        {"/x/Résumé final.PDF", "Résuméfinal****.PDF", "pdf"},
        {"/x/a.ABCDEFGHIJKLMNOPQRSTUVWXYZ", "a****.ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwx"},
        {"/x/file.", "fi****", "unknown"},
        {"/x/12345678.bin", "12****.bin", "bin"},
        {"/x/123456789.bin", "123456789****.bin", "bin"},
    };
    for (const auto& c : cases) {
        const auto ref = file_reference(c.path);
        EXPECT_EQ(ref.masked_name, c.masked) << c.path;
        EXPECT_EQ(ref.category, c.category) << c.path;
        // Holds for the empty path as well: a reference always has a full hash, and file_id is
        // just its first 16 characters, not an independent identifier.
        EXPECT_EQ(ref.path_hash.size(), 64u);
        EXPECT_EQ(ref.file_id, ref.path_hash.substr(0, 16));
    }
}

// Reaches one file by its plain path, through a symlinked folder, through "~" and through "..",
// and expects a single hash. If resolution were skipped for one spelling, that spelling would get
// its own counters and requests.
TEST_F(AccessRecordsTest, FileReferenceHashesTheResolvedPath) {
    const fs::path dir = home_.home() / "docs";
    fs::create_directories(dir);
    marvolane::testing::write_file(dir / "a.txt", "x");
    fs::create_symlink(dir, home_.home() / "link");
    const auto real = fs::canonical(dir / "a.txt").string();
    const auto ref = file_reference((dir / "a.txt").string());
    EXPECT_EQ(ref.path_hash, sha256_hex(real));
    EXPECT_EQ(file_reference((home_.home() / "link" / "a.txt").string()).path_hash, ref.path_hash);
    EXPECT_EQ(file_reference("~/docs/a.txt").path_hash, ref.path_hash);
    EXPECT_EQ(file_reference((dir / ".." / "docs" / "a.txt").string()).path_hash, ref.path_hash);
    auto j = ref.to_json();
    // Compared as a list, so the order counts. It is not alphabetical, which means to_json has to
    // return a JSON type that keeps insertion order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"file_id", "path_hash", "masked_name", "category"}));
}

TEST_F(AccessRecordsTest, FifthFailureStartsEmergencyLockAndLaterOnesMoveIt) {
    const auto path = (home_.home() / "secret.pdf").string();
    // Failures one to four only count; the lock fields stay at their empty values, with "" meaning
    // no lock.
    for (int i = 1; i <= 4; ++i) {
        const auto s = record_file_access_failure(path);
        EXPECT_EQ(s.failed_attempts, i);
        EXPECT_EQ(s.lock_until, "");
        EXPECT_EQ(s.lock_minutes, 0);
        EXPECT_FALSE(s.emergency_mode);
    }
    const auto fifth = record_file_access_failure(path);
    EXPECT_EQ(fifth.failed_attempts, 5);
    EXPECT_TRUE(fifth.emergency_mode);
    EXPECT_EQ(fifth.lock_minutes, 1440);
    const auto until = epoch_of(fifth.lock_until);
    // 1440 minutes is 86400 seconds; the 30 seconds of slack cover the time between the call and
    // the clock reading.
    EXPECT_NEAR(until - now_epoch(), 24 * 3600, 30);
    auto row = get_file_access_attempt(path);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->integer("failed_attempts"), 5);
    EXPECT_EQ(row->integer("emergency_mode"), 1);
    EXPECT_EQ(row->text("lock_until"), fifth.lock_until);
    // The lock runs from the time of the failure itself, so updated_at plus one day gives
    // lock_until; the second of slack allows for dropped fractions.
    EXPECT_NEAR(epoch_of(row->text("updated_at")) + 24 * 3600, until, 1);

    const auto sixth = record_file_access_failure(path);
    EXPECT_EQ(sixth.failed_attempts, 6);
    // Each further failure restarts the 24 hours. Comparing as text works because the fields have
    // fixed width and run from year to fraction. Two calls within one second differ only in the
    // fraction, so losing it would break this check.
    EXPECT_GT(sixth.lock_until, fifth.lock_until);
    EXPECT_EQ(sixth.reference.path_hash, file_reference(path).path_hash);
    EXPECT_EQ(sixth.reference.masked_name, "se****.pdf");

    auto j = sixth.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The reference's four fields are merged flat after the state's own, not nested under a key.
    EXPECT_EQ(keys, (std::vector<std::string>{"target_path", "failed_attempts", "lock_until", "lock_minutes",
                                              "emergency_mode", "file_id", "path_hash", "masked_name", "category"}));
    // The database column holds the integer 1, but the JSON must carry a real boolean.
    EXPECT_TRUE(j["emergency_mode"].is_boolean());

    // Clearing removes the row instead of setting it to zero, so the next failure counts as 1, not
    // 7.
    clear_file_access_attempts(path);
    EXPECT_FALSE(get_file_access_attempt(path));
    EXPECT_EQ(record_file_access_failure(path).failed_attempts, 1);
}

// f.txt is never created, so the paths must resolve even though their last part is missing. The
// file counter reaches 4 through three spellings, while the device counters are kept per pair of
// path and fingerprint.
TEST_F(AccessRecordsTest, FileAndDeviceCountersAreIndependentAndShareResolvedPaths) {
    const fs::path dir = home_.home() / "docs";
    fs::create_directories(dir);
    fs::create_symlink(dir, home_.home() / "link");
    const auto real = (dir / "f.txt").string();
    const auto via_link = (home_.home() / "link" / "f.txt").string();
    const auto dotted = (dir / "." / ".." / "docs" / "f.txt").string();

    record_file_access_failure(real);
    EXPECT_EQ(record_file_access_failure(via_link).failed_attempts, 2);
    EXPECT_EQ(record_file_access_failure(dotted).failed_attempts, 3);
    EXPECT_EQ(record_file_access_failure(via_link).target_path, fs::weakly_canonical(real).string());

    // The first device failure counts as 1 although the same file already has 4, and the
    // fingerprint is trimmed before it is used as a key.
    const auto d1 = record_device_file_access_failure(real, "  dev-1 ");
    EXPECT_EQ(d1.failed_attempts, 1);
    EXPECT_EQ(d1.device_fingerprint, "dev-1");
    EXPECT_EQ(record_device_file_access_failure(via_link, "dev-1").failed_attempts, 2);
    EXPECT_EQ(record_device_file_access_failure(real, "dev-2").failed_attempts, 1);
    auto j = d1.to_json();
    EXPECT_EQ(j.begin().key(), "target_path");
    EXPECT_EQ(std::next(j.begin()).key(), "device_fingerprint");

    // Uses another spelling of the path and an untrimmed fingerprint, so clearing must normalise
    // both just as recording does. Only the dev-1 row may go.
    clear_device_file_access_attempts(dotted, " dev-1");
    EXPECT_FALSE(get_device_file_access_attempt(real, "dev-1"));
    EXPECT_TRUE(get_device_file_access_attempt(real, "dev-2"));
    ASSERT_TRUE(get_file_access_attempt(real));
    // Still 4: the three device failures added nothing to the file counter, and clearing a device
    // row took nothing away.
    EXPECT_EQ(get_file_access_attempt(real)->integer("failed_attempts"), 4);

    clear_file_access_attempts(via_link);
    EXPECT_FALSE(get_file_access_attempt(real));
    EXPECT_TRUE(get_device_file_access_attempt(real, "dev-2"));
}

TEST_F(AccessRecordsTest, DeviceVariantLocksAtThresholdToo) {
    const auto path = (home_.home() / "x.bin").string();
    AccessAttemptState s;
    // Only the state from the fifth call is kept, the first one that carries a lock.
    for (int i = 0; i < 5; ++i) s = record_device_file_access_failure(path, "d");
    EXPECT_TRUE(s.emergency_mode);
    EXPECT_EQ(s.lock_minutes, 1440);
    // Device failures must not create a row in the per-file counter.
    EXPECT_FALSE(get_file_access_attempt(path));
    EXPECT_EQ(get_device_file_access_attempt(path, "d")->integer("emergency_mode"), 1);
}

TEST_F(AccessRecordsTest, TrustedDevices) {
    EXPECT_FALSE(get_trusted_device("fp1"));
    save_trusted_device("alice", "fp1", "Laptop");
    save_trusted_device("bob", "fp2", "Phone", false);
    // Saving a known fingerprint again replaces the label and the trusted flag in place, so two
    // rows remain after three saves.
    save_trusted_device("alice", "fp1", "Work laptop", false);
    auto d = get_trusted_device("fp1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text("device_label"), "Work laptop");
    EXPECT_EQ(d->integer("trusted"), 0);
    EXPECT_EQ(list_trusted_devices().size(), 2u);
    EXPECT_EQ(list_trusted_devices()[0].text("device_fingerprint"), "fp1");
    EXPECT_EQ(list_trusted_devices("bob").size(), 1u);
    remove_trusted_device("fp1");
    EXPECT_FALSE(get_trusted_device("fp1"));
    EXPECT_EQ(list_trusted_devices().size(), 1u);
}

// The key is the owner together with the trimmed, lower-case address. Alice's two spellings
// therefore share one row, where the later name wins, while Carol's entry for the same address
// stays separate.
TEST_F(AccessRecordsTest, TrustedRecipientsAreKeyedByLowerCaseAddress) {
    upsert_trusted_recipient("alice", " Bob ", " Bob@Example.COM ");
    upsert_trusted_recipient("alice", "Robert", "bob@example.com");
    upsert_trusted_recipient("carol", "Bob", "bob@example.com");
    auto rows = list_trusted_recipients("alice");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("recipient_name"), "Robert");
    EXPECT_EQ(rows[0].text("recipient_email"), "bob@example.com");
    // The address comes first here and the owner second, the reverse of upsert_trusted_recipient;
    // both are strings, so the compiler would not notice a swap.
    remove_trusted_recipient("  BOB@example.com", "alice");
    EXPECT_TRUE(list_trusted_recipients("alice").empty());
    EXPECT_EQ(list_trusted_recipients("carol").size(), 1u);
}

TEST_F(AccessRecordsTest, ManagedUsersAreNormalised) {
    try {
        upsert_managed_user("  ", "x", "x@y", "owner");
        // FAIL records the failure and returns from the test; by default it does not throw, so the
        // handler below sees only the store's Error.
        FAIL() << "blank user accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Username is required");
    }
    // Username and email are trimmed and lower-cased, while the display name is only trimmed. A
    // blank role becomes operator and a blank status becomes active.
    upsert_managed_user(" Zed ", " Zed Z ", " Z@Y.org ", "  ", " ");
    upsert_managed_user("amy", "Amy", "amy@y.org", "OWNER", "Active");
    auto rows = list_managed_users();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("username"), "amy");
    EXPECT_EQ(rows[0].text("role_name"), "owner");
    EXPECT_EQ(rows[0].text("status"), "active");
    EXPECT_EQ(rows[1].text("username"), "zed");
    EXPECT_EQ(rows[1].text("display_name"), "Zed Z");
    EXPECT_EQ(rows[1].text("email"), "z@y.org");
    EXPECT_EQ(rows[1].text("role_name"), "operator");
    EXPECT_EQ(rows[1].text("status"), "active");
    // ZED folds to the existing zed, so the row is updated and the count stays at 2.
    upsert_managed_user("ZED", "New", "", "admin", "disabled");
    rows = list_managed_users();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text("display_name"), "New");
    EXPECT_EQ(rows[1].text("status"), "disabled");
    remove_managed_user(" ZeD ");
    EXPECT_EQ(list_managed_users().size(), 1u);
}

TEST_F(AccessRecordsTest, PolicySnapshotsStoreSortedJson) {
    // The initializer lists decide the shape: alpha is an array because its first element is a
    // number, while the inner braces form an object because each entry is a pair starting with a
    // string.
    const nlohmann::json policy = {{"zeta", 1}, {"alpha", {1, {{"y", "\xC3\xBC"}, {"b", true}}}}, {"mid", nullptr}};
    // Keys are sorted at each level, separators are followed by a space, and the two UTF-8 bytes
    // of ü come out as an ASCII escape. A fixed text form means equal policies give equal strings.
    EXPECT_EQ(policy_json_text(policy), R"({"alpha": [1, {"b": true, "y": "\u00fc"}], "mid": null, "zeta": 1})");
    EXPECT_EQ(policy_json_text(nlohmann::json::object()), "{}");
    const auto id = create_policy_snapshot("  ", policy);
    const auto id2 = create_policy_snapshot(" strict ", {{"a", "b"}});
    EXPECT_GT(id2, id);
    // A limit of 0 is raised to 1 and returns the newest snapshot, not an empty list.
    auto rows = list_policy_snapshots(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("policy_name"), "strict");
    rows = list_policy_snapshots();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text("policy_name"), "default");
    EXPECT_EQ(rows[1].text("policy_json"), policy_json_text(policy));

    // The snapshots are created while with_connection is active, so store calls nested inside its
    // callback have to work. With the two above there are 107 rows, enough to show the cap of 100.
    with_connection([](EncryptedSQLiteConnection&) {
        for (int i = 0; i < 105; ++i) create_policy_snapshot("p", {{"i", i}});
    });
    EXPECT_EQ(list_policy_snapshots(1000).size(), 100u);
}

// Follows one request from creation to decision. The plain token exists only in the returned
// value; the row holds its hash, and the listing leaves out even that.
TEST_F(AccessRecordsTest, AccessRequestLifecycle) {
    const auto path = (home_.home() / "plan.docx").string();
    const auto before = now_epoch();
    // The reason is 500 letters with spaces around them. Trimming has to happen before the cut to
    // 300, or the leading spaces would use up part of the limit.
    const auto t = create_access_request(path, " Req@X.org ", " Owner@X.org ", "  " + std::string(500, 'r') + " ");
    EXPECT_EQ(t.request_id.size(), 24u);
    EXPECT_EQ(t.request_token.size(), 43u);
    EXPECT_TRUE(is_url_safe(t.request_id));
    EXPECT_TRUE(is_url_safe(t.request_token));
    EXPECT_EQ(t.reference.masked_name, "pl****.docx");
    EXPECT_NEAR(epoch_of(t.expires_at) - before, 30 * 60, 30);
    auto j = t.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "request_token", "file_id", "path_hash", "masked_name",
                                              "category", "expires_at"}));

    with_connection([&](EncryptedSQLiteConnection& c) {
        auto row = c.query_one("SELECT * FROM access_requests WHERE request_id = ?", {t.request_id});
        // A fatal assertion inside a lambda leaves only the lambda; the rest of the test still
        // runs.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->text("request_token_hash"), sha256_hex(t.request_token));
        EXPECT_EQ(row->text("target_hash"), t.reference.path_hash);
        EXPECT_EQ(row->text("target_label"), "pl****.docx");
        EXPECT_EQ(row->text("requester_email"), "req@x.org");
        EXPECT_EQ(row->text("owner_email"), "owner@x.org");
        EXPECT_EQ(row->text("status"), "pending");
        EXPECT_EQ(row->text("reason"), std::string(300, 'r'));
        for (std::size_t i = 0; i < row->size(); ++i) {
            EXPECT_NE(row->text(row->columns()[i]), t.request_token);  // the token itself is never kept
        }
    });

    auto listed = list_access_requests("OWNER@x.org");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].has("request_token_hash"));
    EXPECT_EQ(listed[0].columns(),
              (std::vector<std::string>{"request_id", "target_hash", "target_label", "requester_email", "owner_email",
                                        "status", "reason", "created_at", "updated_at", "expires_at"}));
    EXPECT_TRUE(list_access_requests("someone@else").empty());

    try {
        // An unknown decision throws, whereas a wrong owner or id returns false. Neither changes
        // the request, which is why the approval further down can still succeed.
        decide_access_request(t.request_id, "owner@x.org", "maybe");
        FAIL() << "odd decision accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid access request decision");
    }
    EXPECT_FALSE(decide_access_request(t.request_id, "intruder@x.org", "approved"));
    EXPECT_TRUE(decide_access_request(" " + t.request_id + " ", " OWNER@x.org", " APPROVED "));
    // A request can be decided once: the denial returns false even for the right owner, and the
    // status stays approved.
    EXPECT_FALSE(decide_access_request(t.request_id, "owner@x.org", "denied"));
    EXPECT_EQ(list_access_requests()[0].text("status"), "approved");
    EXPECT_FALSE(decide_access_request("no-such-id", "owner@x.org", "denied"));
}

// Lifetimes are clamped to between 1 and 1440 minutes. Zero gives 60 seconds, and the tolerance of
// 30 still tells that apart from immediate expiry.
TEST_F(AccessRecordsTest, AccessRequestBounds) {
    const auto before = now_epoch();
    const auto short_lived = create_access_request("/f", "a@b", "o@b", "", 0);
    EXPECT_NEAR(epoch_of(short_lived.expires_at) - before, 60, 30);
    const auto long_lived = create_access_request("/f", "a@b", "o@b", "", 100000);
    EXPECT_NEAR(epoch_of(long_lived.expires_at) - before, 1440 * 60, 30);
    // Together with the two requests above this makes 207 rows, so the list limits become visible:
    // 1000 is cut to 200, 0 is raised to 1, and the default is 50.
    with_connection([](EncryptedSQLiteConnection&) {
        for (int i = 0; i < 205; ++i) create_access_request("/f", "a@b", "o@b");
    });
    EXPECT_EQ(list_access_requests("", 1000).size(), 200u);
    EXPECT_EQ(list_access_requests("o@b", 0).size(), 1u);
    EXPECT_EQ(list_access_requests().size(), 50u);
}

TEST_F(AccessRecordsTest, EnrollmentTokensStoreOnlyTheirHash) {
    // The two rows counted later also show that this refused call stored nothing.
    try {
        issue_agent_enrollment_token("   ");
        FAIL() << "blank address accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "email is required");
    }
    // Neither reg nor sub exists yet, so issuing a token has to create the parent folders, after
    // trimming the spaces around the configured path.
    const auto registry = home_.home() / "reg" / "sub" / "tokens.tsv";
    marvolane::testing::ScopedEnv env("MARVOLANE_AGENT_TOKEN_REGISTRY", " " + registry.string() + " ");
    const auto a = issue_agent_enrollment_token(" Admin@Corp.example ", "  ");
    const auto b = issue_agent_enrollment_token("admin@corp.example", "console");
    EXPECT_EQ(a.email, "admin@corp.example");
    // Four prefix characters plus 43 random-looking ones; the hash below covers the whole token,
    // prefix included.
    EXPECT_EQ(a.agent_token.size(), 47u);
    EXPECT_EQ(a.agent_token.substr(0, 4), kAgentTokenPrefix);
    EXPECT_EQ(b.agent_token.substr(0, 4), kAgentTokenPrefix);
    EXPECT_TRUE(is_url_safe(a.agent_token.substr(4)));
    EXPECT_NE(a.agent_token, b.agent_token);
    EXPECT_EQ(a.token_hash, sha256_hex(a.agent_token));

    with_connection([&](EncryptedSQLiteConnection& c) {
        auto rows = c.query("SELECT * FROM agent_enrollment_tokens ORDER BY id");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].text("token_hash"), a.token_hash);
        EXPECT_EQ(rows[0].text("source"), "download_page");
        EXPECT_EQ(rows[0].integer("active"), 1);
        EXPECT_TRUE(rows[0].is_null("last_used_at"));
        EXPECT_EQ(rows[0].text("created_at"), a.created_at);
        EXPECT_EQ(rows[1].text("source"), "console");
    });

    // The registry gets one tab-separated line per token, appended in order of issue, with the
    // same hash and creation time as the database row.
    EXPECT_EQ(marvolane::testing::read_file(registry),
              a.token_hash + "\tadmin@corp.example\t" + a.created_at + "\n" + b.token_hash +
                  "\tadmin@corp.example\t" + b.created_at + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(registry.c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode, leaving read and write for the owner, read
    // for the group and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(marvolane::testing::read_file(registry).find(a.agent_token), std::string::npos);
}

// A regular file stands where a folder is needed, which fails even for root, unlike permission
// bits. The row is inserted before the registry is written and is not rolled back, so an Error
// from this call does not mean that nothing was stored.
TEST_F(AccessRecordsTest, UnwritableRegistryFailsAfterTheRowIsKept) {
    const auto blocker = home_.home() / "not-a-folder";
    marvolane::testing::write_file(blocker, "x");
    marvolane::testing::ScopedEnv env("MARVOLANE_AGENT_TOKEN_REGISTRY", (blocker / "tokens.tsv").string());
    EXPECT_THROW(issue_agent_enrollment_token("a@b.c"), Error);
    with_connection([](EncryptedSQLiteConnection& c) {
        EXPECT_EQ(c.query_one("SELECT COUNT(*) AS n FROM agent_enrollment_tokens")->integer("n"), 1);
    });
}

// Blank addresses or interests are ignored without an error. The other calls are keyed by
// normalised address and interest, so five calls leave two rows: news, whose source is updated to
// webinar, and beta, whose blank source becomes landing_page.
TEST_F(AccessRecordsTest, MarketingInterestUpserts) {
    add_marketing_interest("", "news");
    add_marketing_interest("a@b.c", "  ");
    add_marketing_interest(" A@B.c ", " News ");
    add_marketing_interest("a@b.c", "news", " webinar ");
    add_marketing_interest("a@b.c", "beta", "");
    with_connection([](EncryptedSQLiteConnection& c) {
        auto rows = c.query("SELECT * FROM marketing_interest ORDER BY id");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].text("email"), "a@b.c");
        EXPECT_EQ(rows[0].text("interest_type"), "news");
        EXPECT_EQ(rows[0].text("source"), "webinar");
        EXPECT_EQ(rows[1].text("source"), "landing_page");
    });
}

// Columns keep their table order, so id comes first, and integers stay numbers instead of becoming
// strings.
TEST_F(AccessRecordsTest, ExportRowsKeysByColumn) {
    save_trusted_device("alice", "fp", "Laptop");
    const auto out = export_rows(list_trusted_devices());
    ASSERT_TRUE(out.is_array());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["device_fingerprint"], "fp");
    EXPECT_EQ(out[0]["trusted"], 1);
    EXPECT_TRUE(out[0]["id"].is_number_integer());
    EXPECT_EQ(out[0].begin().key(), "id");
    EXPECT_TRUE(export_rows({}).empty());
}
