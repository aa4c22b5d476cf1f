// Imports in place and into the container workspace, the scan wizard, the watcher's encryption,
// the vault password rules and the suppression of the watcher.
#include "flows/vault_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/decryption.h"
#include "engine/streaming.h"
#include "flows/keyed_error.h"
#include "flows/vault_files.h"
#include "protection/protection.h"
#include "store/config.h"
#include "store/vault_records.h"
#include "vault_fixture.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Runs vault imports on real files below the fixture's home folder and judges them by what remains
// on disk and in the tracking table. The fixture supplies the session and place_, whose
// suppression object a test can query after an import. With the importer's last flag off, files
// are encrypted where they lie; with it on, an encrypted copy goes to the vault's workspace folder
// and the source is removed.
std::vector<std::string> tracked_targets() {
    std::vector<std::string> out;
    for (const Row& row : list_tracked_files()) out.push_back(row.text("target_path"));
    // Sorting frees the expectations from row order; '-' sorts before letters, so the oddly named
    // Desktop file leads the in-place list.
    std::sort(out.begin(), out.end());
    return out;
}

std::string decrypted(const fs::path& container, const UserSession& session) {
    // The plaintext goes two levels above the container: Desktop/one.txt yields out-one.txt in the
    // home folder. It is removed again below, so later plaintext walks do not count it.
    const fs::path out = container.parent_path().parent_path() / ("out-" + container.filename().string());
    decrypt_stream_to_path({}, container, kVaultPassword, out, session.account_key);
    std::string text = read_file(out);
    fs::remove(out);
    return text;
}

}  // namespace

TEST(VaultImportRulesTest, VaultPasswordsMustBeLongAndStrong) {
    EXPECT_EQ(validate_vault_password("  Vault-Pass-123!  ").str(), "Vault-Pass-123!");
    EXPECT_THROW(validate_vault_password("  abc12 "), Error);
    try {
        validate_vault_password("longbutweak");
        FAIL();
    } catch (const KeyedError& e) {
        EXPECT_EQ(e.key(), "weak_password_rejected");
    }
    EXPECT_EQ(validate_vault_password("longbutweak", false).str(), "longbutweak");
}

TEST(VaultImportRulesTest, SuppressedPathsExpire) {
    WatchSuppression suppression;
    // Every query passes a time derived from this one instant, so expiry is tested exactly and
    // without sleeping.
    const auto now = WatchSuppression::Clock::now();
    suppression.suppress("/vault/a.txt", std::chrono::seconds(8), now);
    suppression.suppress("/vault/b.txt", std::chrono::seconds(1), now);
    EXPECT_TRUE(suppression.suppressed("/vault/./a.txt", now + std::chrono::seconds(7)));
    EXPECT_FALSE(suppression.suppressed("/vault/c.txt", now));
    EXPECT_FALSE(suppression.suppressed("/vault/b.txt", now + std::chrono::seconds(2)));  // expired, and gone
    EXPECT_EQ(suppression.size(), 1u);
    // The end is exclusive: at exactly eight seconds the entry no longer holds, and the lookup
    // drops it.
    EXPECT_FALSE(suppression.suppressed("/vault/a.txt", now + std::chrono::seconds(8)));
    EXPECT_EQ(suppression.size(), 0u);
}

TEST_F(VaultFlowsTest, AlgorithmsFollowExtensionRulesUnderPolicy) {
    set_extension_policy("PDF", "chacha20");
    EXPECT_EQ(effective_algorithm_for_path("/x/report.PDF", "AESGCM"), "CHACHA20");
    EXPECT_EQ(effective_algorithm_for_path("/x/notes.txt", "aesgcm"), "AESGCM");
    EXPECT_EQ(effective_algorithm_for_path("/x/notes.txt", "unknown"), "HYBRID");
    set_config("policy_forced_algorithm", "HYBRID");
    // The forced policy outranks the extension rule too, which gave CHACHA20 for a PDF above.
    EXPECT_EQ(effective_algorithm_for_path("/x/report.pdf", "AESGCM"), "HYBRID");
}

TEST_F(VaultFlowsTest, ImportsInPlaceTrackFilesAndLockFolders) {
    const fs::path one = plain(home_.home() / "Desktop" / "one.txt", "first");
    const fs::path odd = plain(home_.home() / "Desktop" / "-odd \"name\"\nline.txt", "second");
    const fs::path folder = home_.home() / "Projects";
    plain(folder / "a.txt");
    plain(folder / "deep" / "b.md");
    const fs::path already = plain(folder / "c.txt");
    // Already a container before the import starts. The folder pass skips it without an error, so
    // neither the returned names nor the tracked rows include it.
    ASSERT_TRUE(encrypt_file({}, already, kVaultPassword, session_, "mark", "AESGCM"));
    // Nothing is written at this path: a missing file is passed over and the rest of the batch
    // goes on.
    const fs::path vanished = home_.home() / "Desktop" / "vanished.txt";

    const EncryptContext ctx = context();
    VaultImporter importer({}, ctx, place_);
    EXPECT_FALSE(importer.container_only());
    // Taken before the import, so the suppression query further down cannot fall past the expiry
    // however long encryption takes.
    const auto before = std::chrono::steady_clock::now();
    const auto names = importer.import_paths({folder, one, vanished, odd});
    // Single files come first under their bare names, then the folder's files under full paths,
    // although the folder was passed first.
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "-odd \"name\"\nline.txt", (folder / "a.txt").string(),
                                               (folder / "deep" / "b.md").string()}));
    EXPECT_EQ(decrypted(odd, session_), "second");
    EXPECT_TRUE(is_directory_locked(folder));
    EXPECT_EQ(tracked_targets(), (std::vector<std::string>{odd.string(), one.string(), folder.string(),
                                                           (folder / "a.txt").string(),
                                                           (folder / "deep" / "b.md").string()}));
    // Each target was kept from the watcher while it was encrypted.
    EXPECT_TRUE(place_.suppression->suppressed(one, before));
    // The walk on the next line swallows iterator errors and returns an empty list for a folder it
    // cannot open, so without this step the check could pass unseen.
    unlock_directory_entry(folder);
    EXPECT_TRUE(plaintext_below(folder).empty());

    // A single file that is already a container is refused by name.
    try {
        importer.import_one(one);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Encryption was skipped for one.txt");
    }
}

TEST_F(VaultFlowsTest, FoldersHoldingTheApplicationsStateAreRefused) {
    plain(home_.home() / "Desktop" / "a.txt");
    const EncryptContext ctx = context();
    VaultImporter importer({}, ctx, place_);
    // The home folder contains the application directory, so a parent is refused as well; a.txt
    // shows that the refusal comes before its encryption.
    EXPECT_THROW(importer.import_paths({home_.home()}), PolicyRefusalError);
    EXPECT_FALSE(is_encrypted_file(home_.home() / "Desktop" / "a.txt"));
    EXPECT_THROW(importer.encrypt_directory_in_place(home_.app_dir() / "logs"), PolicyRefusalError);
}

TEST_F(VaultFlowsTest, ContainerOnlyImportsCopyIntoTheWorkspace) {
    const fs::path first = plain(home_.home() / "one" / "a.txt", "first a");
    const fs::path second = plain(home_.home() / "two" / "a.txt", "second a");
    ::chmod(first.c_str(), 0640);
    const fs::path folder = home_.home() / "Photos";
    plain(folder / "p1.jpg", "p1");
    plain(folder / "trip" / "p2.jpg", "p2");

    const EncryptContext ctx = context();
    VaultImporter importer({}, ctx, place_, true);
    // Both sources are called a.txt; the second takes the next free name instead of overwriting
    // the first.
    EXPECT_EQ(importer.import_paths({first, second}), (std::vector<std::string>{"a.txt", "a-2.txt"}));
    const fs::path workspace = vault_ / "workspace";
    EXPECT_EQ(decrypted(workspace / "a.txt", session_), "first a");
    EXPECT_EQ(decrypted(workspace / "a-2.txt", session_), "second a");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(list_tracked_files().empty());

    const auto copies = importer.encrypt_directory_in_place(folder);
    EXPECT_EQ(copies, (std::vector<fs::path>{workspace / "Photos" / "p1.jpg", workspace / "Photos" / "trip" / "p2.jpg"}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(is_directory_locked(workspace / "Photos"));
    // A folder import tracks the copied folder but not its files, unlike the in-place case; the
    // single files above got no rows.
    EXPECT_EQ(tracked_targets(), (std::vector<std::string>{(workspace / "Photos").string()}));
    // Needed before decrypting: the helper writes out-p2.jpg two levels above the container, which
    // is this very folder.
    unlock_directory_entry(workspace / "Photos");
    EXPECT_EQ(decrypted(workspace / "Photos" / "trip" / "p2.jpg", session_), "p2");
    EXPECT_TRUE(plaintext_below(vault_).empty());
}

TEST_F(VaultFlowsTest, AFailedOrStoppedContainerOnlyImportLeavesNoPlaintextCopy) {
    const fs::path source = plain(home_.home() / "big.bin", std::string(3 * 1048576, 'x'));
    const fs::path refused = plain(home_.home() / "script.exe", "MZ");
    // The list lets .bin through, so the stopped import gets past this policy and ends because of
    // the stop, while .exe is refused.
    set_config("policy_allowed_extensions", ".bin,.txt");
    const EncryptContext ctx = context();

    VaultImporter importer({}, ctx, place_, true);
    EXPECT_THROW(importer.import_one(refused), PolicyRefusalError);

    // A stop while the copy encrypts (seen after its first chunk).
    StopSource stop;
    // The stop comes from the import's own progress callback, through the source whose token the
    // context carries, so no second thread or timing is involved.
    OperationContext stopping([&](const ProgressReport&) { stop.request_stop(); }, stop.token());
    VaultImporter stopped(stopping, ctx, place_, true);
    EXPECT_THROW(stopped.import_one(source), OperationStopped);

    EXPECT_EQ(read_file(source), std::string(3 * 1048576, 'x'));
    EXPECT_EQ(read_file(refused), "MZ");
    EXPECT_TRUE(plaintext_below(vault_).empty());
    std::error_code ec;
    // With an error code is_empty returns false on failure, so this also requires the workspace
    // folder to exist.
    EXPECT_TRUE(fs::is_empty(vault_ / "workspace", ec));
    EXPECT_TRUE(list_incomplete_jobs().empty());
}

TEST_F(VaultFlowsTest, CopiesKeepTimesAndPermissionsAndNeverOverwrite) {
    const fs::path source = plain(home_.home() / "src.txt", "bytes");
    ::chmod(source.c_str(), 0640);
    // Two days back, so a kept time cannot be mistaken for the moment the copy was made.
    const auto when = fs::last_write_time(source) - std::chrono::hours(48);
    fs::last_write_time(source, when);
    const fs::path copy = home_.home() / "copy.txt";
    copy_file_with_times({}, source, copy);
    EXPECT_EQ(read_file(copy), "bytes");
    EXPECT_EQ(fs::last_write_time(copy), when);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_THROW(copy_file_with_times({}, source, copy), OsError);  // exists already
    fs::create_symlink(source, home_.home() / "link.txt");
    EXPECT_THROW(copy_file_with_times({}, home_.home() / "link.txt", home_.home() / "copy2.txt"), OsError);
}

TEST_F(VaultFlowsTest, TheScanWizardTagsAndKeepsToItsBounds) {
    const fs::path folder = home_.home() / "Scan";
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) plain(folder / name);
    const EncryptContext ctx = context();
    VaultImporter importer({}, ctx, place_, false);
    // Three files exist, so the limit of 2 leaves out sub/c.txt; the tag is trimmed and
    // lower-cased to "work".
    EXPECT_EQ(importer.scan_import_folder(folder, "Work ", 2, 600), 2u);
    EXPECT_EQ(list_file_tags((folder / "a.txt").string()), (std::vector<std::string>{"work"}));
    EXPECT_FALSE(is_encrypted_file(folder / "sub" / "c.txt"));
    // Unlike a folder import, the wizard throws on a file that is already a container.
    try {
        importer.scan_import_folder(folder, "", 100, 600);  // a.txt is a container now
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Encryption was skipped for a.txt");
    }
}

TEST_F(VaultFlowsTest, WatchedFilesNeedAPasswordAndAreTracked) {
    const fs::path file = plain(vault_ / "dropped.txt", "dropped");
    // An unusable password yields false, not an exception, as do an existing container and a
    // missing file below.
    EXPECT_FALSE(encrypt_existing_vault_file({}, file, session_, " abc ", "AESGCM", "", vault_));
    EXPECT_EQ(read_file(file), "dropped");
    EXPECT_TRUE(encrypt_existing_vault_file({}, file, session_, kVaultPassword, "AESGCM", "", vault_));
    EXPECT_EQ(decrypted(file, session_), "dropped");
    EXPECT_EQ(tracked_targets(), (std::vector<std::string>{file.string()}));
    EXPECT_FALSE(encrypt_existing_vault_file({}, file, session_, kVaultPassword, "AESGCM", "", vault_));
    EXPECT_FALSE(encrypt_existing_vault_file({}, vault_ / "missing.txt", session_, kVaultPassword, "", "", vault_));
}

TEST_F(VaultFlowsTest, TheVaultPasswordIsCheckedAgainstAContainer) {
    EXPECT_EQ(check_vault_password(place_, kVaultPassword), VaultPasswordCheck::no_container);
    // A tracked container elsewhere counts when the vault folder holds none.
    const fs::path tracked = plain(home_.home() / "t.txt");
    ASSERT_TRUE(encrypt_file({}, tracked, kVaultPassword, session_, "", "AESGCM"));
    upsert_tracked_file(tracked.string());
    EXPECT_EQ(check_vault_password(place_, kVaultPassword), VaultPasswordCheck::matches);
    EXPECT_EQ(check_vault_password(place_, "Other-Pass-123!"), VaultPasswordCheck::mismatch);

    const fs::path inside = plain(vault_ / "v.txt");
    // Uses a different password from the tracked file's, so the checks show which container was
    // consulted: once the vault folder holds one, it decides.
    ASSERT_TRUE(encrypt_file({}, inside, "Inside-Pass-123!", session_, "", "AESGCM"));
    EXPECT_EQ(check_vault_password(place_, "Inside-Pass-123!"), VaultPasswordCheck::matches);
    EXPECT_EQ(check_vault_password(place_, kVaultPassword), VaultPasswordCheck::mismatch);
}
