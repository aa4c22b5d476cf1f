// Permanent decrypt, protected delete (one file and a batch) and version restore on real guarded
// containers in a private home.
#include "flows/file_ops.h"

#include <gtest/gtest.h>

#include <set>

#include "base/process.h"
#include "engine/decryption.h"
#include "engine/items.h"
#include "engine/streaming.h"
#include "flows_fixture.h"
#include "protection/protection.h"
#include "protection/signed_delete.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/vault_records.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Drives the delete, decrypt and restore flows end to end and then compares the disk, the tracking
// and version records, the audit log and the signed delete log with what each flow should leave.
// The fixture signs in an owner and builds a vault folder; its helpers encrypt a file there and
// stack saved versions on it. Refusals are provoked with real file attributes, so the tests need
// /usr/bin/chattr and /usr/bin/lsattr and a user and file system that permit them. A guarded
// container has to be unprotected before a test changes or removes it from outside.
constexpr const char* kFilePassword = "File-Pass-123!";

// lsattr prints the flags, a space and the path, so cutting at the first space leaves the flags
// alone. The -d option asks about a folder itself instead of its contents, and "--" keeps a path
// with a leading dash from being read as an option. Empty output gives an empty string.
std::string lsattr_flags(const fs::path& p) {
    const ProcessResult r = run_process({"/usr/bin/lsattr", "-d", "--", p.string()});
    return r.out.substr(0, r.out.find(' '));
}
// Only the flags column is searched, because a path such as "/vault/file.txt" holds an "i" of its
// own.
bool is_immutable(const fs::path& p) { return lsattr_flags(p).find('i') != std::string::npos; }

// A container that cannot be overwritten or removed, as one held by another program is where the
// system refuses that; the attribute goes at the end of the test whatever happened.
struct HeldFile {
    explicit HeldFile(fs::path p) : path(std::move(p)) {
        unprotect_encrypted_path(path);
        // The guard the tests look for is the immutable flag "i", so the block uses a different
        // one. Linux refuses to remove, rename or truncate an append-only file even for root, yet
        // reading still works, which lets a test compare the content while the file is held.
        EXPECT_TRUE(run_process({"/usr/bin/chattr", "+a", "--", path.string()}).ok());
    }
    // Both flags are cleared because a failed delete sets "i" again on the survivor, and a file
    // with either flag cannot be removed with the temporary home.
    ~HeldFile() { run_process({"/usr/bin/chattr", "-a", "-i", "--", path.string()}); }
    fs::path path;
};

// A log that does not exist yet reads as empty, so a search for an entry fails as an ordinary
// expectation and read_file never meets a missing file.
std::string signed_delete_log() {
    std::error_code ec;
    return fs::exists(signed_delete_log_path(), ec) ? read_file(signed_delete_log_path()) : std::string();
}

class FileOpsTest : public FlowsTest {
protected:
    void SetUp() override {
        // The base set-up comes first, since it creates the database that create_user and
        // authenticate_user work on.
        FlowsTest::SetUp();
        create_user("admin", kOwnerPassword);
        session_ = authenticate_user("admin", kOwnerPassword);
        folders_.container_root = home_.home() / "container";
        folders_.vault_root = folders_.container_root / "payload";
        fs::create_directories(folders_.vault_root);
    }

    fs::path vault_file(const std::string& name, const std::string& content) {
        const fs::path target = folders_.vault_root / name;
        write_file(target, content);
        // Encryption happens in place, so the returned path is the container itself. The "mark"
        // argument is the watermark that shows up in the decrypt audit row.
        EXPECT_TRUE(encrypt_file({}, target, kFilePassword, session_, "mark", "AESGCM"));
        upsert_tracked_file(target.string(), name);
        return target;
    }

    // A saved version of `target` as a relock keeps it, holding `content` encrypted.
    fs::path add_version(const fs::path& target, const std::string& content) {
        // The counter is shared with decrypted(), so repeated calls within one test never reuse a
        // file name.
        const fs::path staged = home_.home() / ("staged-" + std::to_string(++staged_count_));
        write_file(staged, content);
        // The staged text becomes the current content of the target, and the container it replaces
        // becomes the saved version. After vault_file("plan.txt", "v1") and add_version(target,
        // "v2"), the target decrypts to "v2" and the returned version holds "v1".
        reencrypt_open_file({}, staged, target, kFilePassword, session_, "mark", "AESGCM");
        const auto rows = list_file_versions(target.string(), 1);
        EXPECT_FALSE(rows.empty());
        // EXPECT_FALSE does not stop the helper, so the empty case is handled again here before
        // front() is used.
        return rows.empty() ? fs::path() : fs::path(rows.front().text("version_path"));
    }

    std::string decrypted(const fs::path& container) {
        const fs::path out = home_.home() / ("plain-" + std::to_string(++staged_count_));
        decrypt_stream_to_path({}, container, kFilePassword, out, session_.account_key);
        return read_file(out);
    }

    DeleteRequest delete_request(const fs::path& target) {
        DeleteRequest request;
        request.target = target;
        // The owner's sign-in password also serves as the delete secret.
        request.delete_secret = SecretString(std::string(kOwnerPassword));
        request.username = "admin";
        request.folders = folders_;
        return request;
    }

    UserSession session_;
    VaultFolders folders_;
    int staged_count_ = 0;
};

// ---- permanent decrypt ----------------------------------------------------------------------

TEST_F(FileOpsTest, DecryptTellsTheWatcherToSkipThePlaintextBeforeAndAfter) {
    const fs::path target = vault_file("report.txt", "quarterly numbers");
    std::vector<fs::path> skipped;
    decrypt_vault_item({}, target, kFilePassword, session_, folders_,
                       [&](const fs::path& path) { skipped.push_back(path); });
    EXPECT_EQ(read_file(target), "quarterly numbers");
    EXPECT_FALSE(is_encrypted_file(target));
    // One file gives exactly two calls, one on each side of the write. ASSERT is needed because
    // the next lines index into the vector.
    ASSERT_EQ(skipped.size(), 2u);
    // Paths are reported in resolved form, so the expected value is resolved too; a home reached
    // through a symbolic link would not compare equal otherwise.
    EXPECT_EQ(skipped[0], fs::weakly_canonical(target));
    EXPECT_EQ(skipped[1], fs::weakly_canonical(target));
    EXPECT_EQ(audit_tail(1).back(), "admin|decrypt|success|watermark=mark");
}

TEST_F(FileOpsTest, DecryptOfAFolderSkipsEveryContainerItHeld) {
    const fs::path a = vault_file("a.txt", "alpha");
    fs::create_directories(folders_.vault_root / "sub");
    const fs::path b = folders_.vault_root / "sub" / "b.txt";
    write_file(b, "beta");
    ASSERT_TRUE(encrypt_file({}, b, kFilePassword, session_, "mark", "AESGCM"));
    // A set drops repeats and order, as each file may be reported more than once.
    std::set<fs::path> skipped;
    decrypt_vault_item({}, folders_.vault_root, kFilePassword, session_, folders_,
                       [&](const fs::path& path) { skipped.insert(path); });
    EXPECT_EQ(read_file(a), "alpha");
    EXPECT_EQ(read_file(b), "beta");
    // Exact equality also shows that neither the vault folder nor "sub" is reported, only the two
    // containers.
    EXPECT_EQ(skipped, (std::set<fs::path>{fs::weakly_canonical(a), fs::weakly_canonical(b)}));
}

TEST_F(FileOpsTest, DecryptRefusalsLeaveTheContainerAsItWas) {
    const fs::path target = vault_file("keep.txt", "secret");
    const std::string before = read_file(target);
    EXPECT_NE(error_of([&] { decrypt_vault_item({}, target, "Wrong-Pass-999!", session_, folders_); })
                  .find("Invalid file password"),
              std::string::npos);
    EXPECT_EQ(read_file(target), before);

    // From here the password is right, so the refusal can only come from the strict mode setting.
    set_config("strict_zero_knowledge_mode", "1");
    bool skipped = false;
    EXPECT_EQ(key_of([&] {
                  decrypt_vault_item({}, target, kFilePassword, session_, folders_,
                                     [&](const fs::path&) { skipped = true; });
              }),
              "decrypt_blocked_strict_zero");
    // The refusal comes before the callback, so a watcher is never told to ignore a path that will
    // not change.
    EXPECT_FALSE(skipped);
    EXPECT_EQ(read_file(target), before);
}

// ---- protected delete -----------------------------------------------------------------------

TEST_F(FileOpsTest, DeleteRemovesTheFileItsVersionsAndItsTracking) {
    const fs::path target = vault_file("plan.txt", "v1");
    const fs::path version = add_version(target, "v2");
    // Without this check the later "version is gone" expectation would also pass for a version
    // that never existed.
    ASSERT_TRUE(fs::exists(version));
    protected_delete_file(delete_request(target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(version));
    EXPECT_TRUE(list_file_versions(target.string()).empty());
    for (const auto& row : list_tracked_files()) EXPECT_NE(row.text("target_path"), target.string());
    EXPECT_NE(signed_delete_log().find("DELETE_SUCCESS"), std::string::npos);
    EXPECT_EQ(audit_tail(1).back(),
              "admin|delete_file|success|Signed delete token verified; owner email and password verified");
}

TEST_F(FileOpsTest, DeleteWithoutAValidTokenTouchesNothing) {
    const fs::path target = vault_file("guarded.txt", "content");
    const std::string before = read_file(target);
    // The token no longer matches a container whose content changed from outside.
    unprotect_encrypted_path(target);
    write_file(target, before + "x");
    protect_encrypted_path(target, std::string(64, '0'));
    EXPECT_FALSE(error_of([&] { protected_delete_file(delete_request(target)); }).empty());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(read_file(target), before + "x");

    // The key is empty and the token still does not match, and the message is the one about the
    // key, so an empty key is reported first.
    DeleteRequest empty = delete_request(target);
    empty.delete_secret = SecretString(std::string());
    EXPECT_EQ(error_of([&] { protected_delete_file(empty); }), "Delete key is required.");
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(FileOpsTest, ASurvivingFileIsGuardedAgainAndKeepsItsVersions) {
    const fs::path target = vault_file("held.txt", "v1");
    const fs::path version = add_version(target, "v2");
    const std::string before = read_file(target);
    {
        HeldFile held(target);
        EXPECT_EQ(error_of([&] { protected_delete_file(delete_request(target)); }), kProtectedDeleteIncompleteText);
        EXPECT_TRUE(fs::exists(target));
        EXPECT_EQ(read_file(target), before);
        // This has to be checked while the file is still held, because the destructor of HeldFile
        // clears the immutable flag.
        EXPECT_TRUE(is_immutable(target));
    }
    EXPECT_TRUE(fs::exists(version));
    EXPECT_EQ(list_file_versions(target.string()).size(), 1u);
    bool tracked = false;
    // One matching row is enough; the flag stays true whatever rows come after it.
    for (const auto& row : list_tracked_files()) tracked |= row.text("target_path") == target.string();
    EXPECT_TRUE(tracked);
    EXPECT_NE(signed_delete_log().find("DELETE_FAILED"), std::string::npos);
    EXPECT_EQ(audit_tail(1).back(), std::string("admin|delete_file|failed|") + kProtectedDeleteIncompleteText);
    // The target still opens with its latest content, so the failed attempt did not damage the
    // container.
    EXPECT_EQ(decrypted(target), "v2");
}

TEST_F(FileOpsTest, BulkDeleteCountsOnlyWhatIsGone) {
    const fs::path gone = vault_file("one.txt", "1");
    const fs::path vanished = vault_file("two.txt", "2");
    const fs::path held_path = vault_file("three.txt", "3");
    const fs::path kept_version = add_version(held_path, "3b");
    const fs::path deleted_version = add_version(gone, "1b");
    // The guard must be lifted first, or the removal that makes this file vanish would itself be
    // refused.
    unprotect_encrypted_path(vanished);
    fs::remove(vanished);

    BulkDeleteRequest request;
    request.targets = {gone, vanished, held_path};
    request.delete_secret = SecretString(std::string(kOwnerPassword));
    request.username = "admin";
    request.folders = folders_;
    BulkDeleteResult result;
    {
        HeldFile held(held_path);
        result = bulk_delete_files({}, request);
        EXPECT_TRUE(is_immutable(held_path));
    }
    // The three targets meet three fates: one is deleted, one was already missing and is skipped,
    // and one survives. Each lands in exactly one part of the result.
    EXPECT_EQ(result.deleted, 1);
    EXPECT_EQ(result.skipped, std::vector<fs::path>{fs::weakly_canonical(vanished)});
    EXPECT_EQ(result.survivors, std::vector<fs::path>{fs::weakly_canonical(held_path)});
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(deleted_version));
    EXPECT_TRUE(fs::exists(kept_version));
    EXPECT_EQ(list_file_versions(held_path.string()).size(), 1u);
    EXPECT_EQ(decrypted(held_path), "3b");
    // audit_tail returns the oldest row first, so the failure of the single file comes before the
    // summary of the batch. The missing file appears in neither count: "count=1; failed=1" for
    // three targets.
    const auto audit = audit_tail(2);
    EXPECT_EQ(audit[0], std::string("admin|delete_file|failed|") + kProtectedDeleteIncompleteText);
    EXPECT_EQ(audit[1], "admin|bulk_delete|warning|count=1; failed=1");
}

TEST_F(FileOpsTest, BulkDeleteOfThreeWhereOneVanishedCountsTwo) {
    const fs::path a = vault_file("a.txt", "a");
    const fs::path b = vault_file("b.txt", "b");
    const fs::path c = vault_file("c.txt", "c");
    unprotect_encrypted_path(b);
    fs::remove(b);
    BulkDeleteRequest request;
    request.targets = {a, b, c};
    request.delete_secret = SecretString(std::string(kOwnerPassword));
    request.username = "admin";
    request.folders = folders_;
    const BulkDeleteResult result = bulk_delete_files({}, request);
    // A file that is already missing is not counted as deleted, yet it does not turn the batch
    // into a failure: three targets give 2, no survivors and the status "success".
    EXPECT_EQ(result.deleted, 2);
    EXPECT_TRUE(result.survivors.empty());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(audit_tail(1).back(), "admin|bulk_delete|success|count=2");
}

TEST_F(FileOpsTest, ARefusedTokenStopsTheBatchAndKeepsWhatWasDeleted) {
    const fs::path first = vault_file("first.txt", "1");
    const fs::path refused = vault_file("refused.txt", "2");
    const fs::path last = vault_file("last.txt", "3");
    const fs::path token = delete_token_path(refused);
    // The token file carries the immutable flag as well, so it must be cleared before the token
    // can be removed.
    ASSERT_TRUE(run_process({"/usr/bin/chattr", "-i", "--", token.string()}).ok());
    fs::remove(token);
    BulkDeleteRequest request;
    // The order matters: the refused file sits in the middle, so the test can tell work done
    // before the refusal from work that was never started.
    request.targets = {first, refused, last};
    request.delete_secret = SecretString(std::string(kOwnerPassword));
    request.username = "admin";
    request.folders = folders_;
    // The call throws instead of returning a result, so the number already deleted is available
    // only from the audit row.
    EXPECT_FALSE(error_of([&] { bulk_delete_files({}, request); }).empty());
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(refused));
    EXPECT_TRUE(fs::exists(last));
    // rfind with position 0 tests for a prefix; the text after "count=1; " is left open, and the
    // whole row is printed if the check fails.
    EXPECT_EQ(audit_tail(1).back().rfind("admin|bulk_delete|failed|count=1; ", 0), 0u) << audit_tail(1).back();
}

// ---- versions -------------------------------------------------------------------------------

TEST_F(FileOpsTest, RestoreKeepsTheCurrentContainerAsAVersionFirst) {
    const fs::path target = vault_file("doc.txt", "first draft");
    const fs::path first = add_version(target, "second draft");  // holds "first draft"
    // The raw encrypted bytes are kept, not the text, so the later comparison shows that the
    // container was saved as it stood and not encrypted anew.
    const std::string current = read_file(target);
    const auto choices = list_restore_choices(target);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].version_path, first);

    RestoreRequest request;
    request.target = target;
    request.version_id = choices[0].id;
    request.username = "admin";
    request.folders = folders_;
    restore_file_version(request);

    EXPECT_EQ(decrypted(target), "first draft");
    EXPECT_TRUE(is_immutable(target));
    const auto after = list_restore_choices(target);
    // The restore adds a version of its own: one existed before, two exist after, and the newest
    // is at index 0.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(read_file(after[0].version_path), current);  // the second draft, kept
    EXPECT_EQ(audit_tail(1).back(), "admin|restore_version|success|version_id=" + std::to_string(choices[0].id));
    // The restored container can be deleted with its signed token.
    protected_delete_file(delete_request(target));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileOpsTest, RestoreRefusesWhatIsNotASavedVersionOfTheFile) {
    const fs::path target = vault_file("lone.txt", "only");
    EXPECT_EQ(key_of([&] { list_restore_choices(target); }), "no_saved_versions");

    const fs::path version = add_version(target, "newer");
    const std::string before = read_file(target);
    RestoreRequest request;
    request.target = target;
    request.username = "admin";
    request.folders = folders_;
    // Only one version exists, so its id plus 100 matches no row of this file.
    request.version_id = list_restore_choices(target)[0].id + 100;
    EXPECT_EQ(key_of([&] { restore_file_version(request); }), "no_saved_versions");

    request.version_id = list_restore_choices(target)[0].id;
    // The record stays but its file no longer holds a container, which must be refused differently
    // from an unknown id.
    write_file(version, "not a container");
    EXPECT_EQ(error_of([&] { restore_file_version(request); }), kVersionMissingText);
    EXPECT_EQ(read_file(target), before);
    // The count is still 1, so the refused restore did not save the current container as a version
    // first.
    EXPECT_EQ(list_restore_choices(target).size(), 1u);
}

TEST(VersionLineTest, TheIdIsTheNumberBeforeTheFirstBar) {
    // The line shows only the file name of the version path, and the last field, 9, does not
    // appear in it.
    VersionChoice choice{42, "2026-01-02T03:04:05+00:00", "/x/versions/doc.txt.17.version", 9};
    EXPECT_EQ(version_choice_line(choice), "42 | 2026-01-02T03:04:05+00:00 | doc.txt.17.version");
    // Leading spaces are accepted and the bar is optional. An empty number, a letter, a minus sign
    // or a value too large for 64 bits gives no id instead of an exception or a clamped number.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42 | 2026 | doc", 42}, {" 7|x", 7}, {"12", 12}, {"| 3", std::nullopt}, {"x1 | y", std::nullopt},
        {"-4 | y", std::nullopt}, {"", std::nullopt}, {"99999999999999999999999 | y", std::nullopt}};
    for (const auto& [line, id] : cases) EXPECT_EQ(version_id_from_line(line), id) << line;
}

}  // namespace
