// The vault list: its bounds, the tracked items changed from outside, guards put back, and the
// shared helpers (sizes, names, walks) it rests on.
#include "flows/vault_list.h"

#include <gtest/gtest.h>

#include "engine/streaming.h"
#include "flows/vault_files.h"
#include "protection/protection.h"
#include "protection/signed_delete.h"
#include "runtime/app_runtime.h"
#include "store/config.h"
#include "store/vault_records.h"
#include "vault_fixture.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Follows the vault list from gathering to repair, after tests of the helpers for sizes, names and
// walks. list_vault_files reports entries, tracked items changed from outside, and containers that
// lost their guard. apply_list_findings takes that listing and checks it against the present state
// before it writes audit rows, drops tracked rows or restores guards. Some tests therefore alter
// files or rows between the two calls, to show that a stale finding changes nothing.
std::vector<std::string> displays(const VaultListing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(e.display);
    return out;
}

std::string log_text() {
    // A log not written yet counts as empty text, so a missing event shows as a failed assertion
    // instead of a read error.
    std::error_code ec;
    return fs::exists(get_log_path(), ec) ? read_file(get_log_path()) : std::string();
}

}  // namespace

TEST(VaultFilesTest, SizesRunFromBytesToTerabytes) {
    // Units step by 1024, so 1536 bytes is 1.5 KB. Negative sizes count as zero, and TB is the
    // last unit, so 2^50 bytes stays at 1024.0 TB.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0.0 B"},          {-5, "0.0 B"},           {1023, "1023.0 B"},
        {1536, "1.5 KB"},      {1048576, "1.0 MB"},     {5LL << 30, "5.0 GB"},
        {3LL << 40, "3.0 TB"}, {1LL << 50, "1024.0 TB"},
    };
    for (const auto& [bytes, shown] : cases) EXPECT_EQ(format_file_size(bytes), shown) << bytes;
}

TEST(VaultFilesTest, DisplayNamesAndFreeNames) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault / "docs");
    EXPECT_EQ(display_name_for_path(vault / "docs" / "a.txt", vault), "docs/a.txt");
    // Outside the vault the parent folder's name is added in brackets, which tells apart equal
    // names from different places.
    EXPECT_EQ(display_name_for_path(dir / "elsewhere" / "b.pdf", vault), "b.pdf  [elsewhere]");

    // Files and folders both take a name; the next free one gets "-2", "-3", ...
    write_file(vault / "a.txt", "x");
    fs::create_directory(vault / "reports");
    write_file(vault / "archive.tar.gz", "x");
    EXPECT_EQ(free_name_in(vault, "new.txt"), vault / "new.txt");
    EXPECT_EQ(free_name_in(vault, "a.txt"), vault / "a-2.txt");
    write_file(vault / "a-2.txt", "x");
    EXPECT_EQ(free_name_in(vault, "a.txt"), vault / "a-3.txt");
    EXPECT_EQ(free_name_in(vault, "reports"), vault / "reports-2");
    // The number goes before the last extension, hence archive.tar-2.gz.
    EXPECT_EQ(free_name_in(vault, "archive.tar.gz"), vault / "archive.tar-2.gz");
}

TEST(VaultFilesTest, UnicodeLowerKeepsWhatIsNotText) {
    EXPECT_EQ(unicode_lower("ÇAĞRI Report.TXT"), "çağri report.txt");
    EXPECT_EQ(unicode_lower("ÉTÉ Ünïcode"), "été ünïcode");
    // 0xFF and a 0xC3 without its continuation byte are not valid UTF-8. They pass through
    // unchanged, and the Z after 0xC3 is still folded, not swallowed as part of a sequence.
    EXPECT_EQ(unicode_lower(std::string("A\xff\xc3Z")), std::string("a\xff\xc3z"));
}

TEST(VaultFilesTest, ApplicationStateIsNeverAVaultFolder) {
    const fs::path app = "/home/u/.marvolane";
    // A folder counts as state when it contains the application directory or lies inside it,
    // except from a container's payload folder downwards, where vault files live.
    const std::vector<std::pair<fs::path, bool>> cases = {
        {"/home/u", true},                                              // holds the application directory
        {"/", true},
        {app, true},
        {app / "logs", true},
        {app / "containers", true},
        {app / "containers/default.securecontainer", true},
        {app / "containers/default.securecontainer/payload", false},  // the vault folder itself
        {app / "containers/default.securecontainer/payload/docs", false},
        {"/home/u/Documents", false},
    };
    for (const auto& [folder, state] : cases) EXPECT_EQ(is_application_state(folder, app), state) << folder;
    EXPECT_FALSE(is_application_state("/home/u", ""));
}

TEST_F(VaultFlowsTest, WalksSkipLinksAndTheApplicationsOwnState) {
    plain(vault_ / "a.txt");
    plain(vault_ / "sub" / "b.txt");
    plain(home_.home() / "outside" / "secret.txt");
    fs::create_directory_symlink(home_.app_dir(), vault_ / "app-link");
    fs::create_directory_symlink(home_.home() / "outside", vault_ / "outside-link");
    fs::create_symlink(home_.home() / "outside" / "secret.txt", vault_ / "file-link.txt");
    // Three links were planted, two to folders and one to a file; none is followed or listed, so
    // the walk does not leave the vault or reach application files through them.
    const WalkResult walk = walk_vault_files(vault_);
    EXPECT_EQ(walk.files, (std::vector<fs::path>{vault_ / "a.txt", vault_ / "sub" / "b.txt"}));
    EXPECT_FALSE(walk.truncated);

    // A walk of the home folder never enters the application directory.
    for (const fs::path& file : walk_vault_files(home_.home()).files)
        EXPECT_FALSE(file.native().starts_with(home_.app_dir().native())) << file;
}

TEST_F(VaultFlowsTest, ALargeVaultListsTheLimitAndSaysSo) {
    // Starting at 10000 gives the numbers equal width, so name order equals number order and
    // f10000.txt must lead the list. 3000 files exceed the limit of 2500.
    for (int i = 0; i < 3000; ++i) write_file(vault_ / ("f" + std::to_string(10000 + i) + ".txt"), "x");
    const VaultListing listing = list_vault_files(vault_list_request(container_, vault_));
    EXPECT_EQ(listing.entries.size(), 2500u);
    EXPECT_TRUE(listing.truncated);
    EXPECT_EQ(listing.entries.front().display, "f10000.txt");
    EXPECT_EQ(truncated_list_status(listing.entries.size()),
              "Vault list was limited to keep the UI responsive. Showing 2500 items.");

    // The bound comes from the environment; a stop ends the gathering early, marked truncated.
    ScopedEnv limit("MARVOLANE_UI_SCAN_LIMIT", "10");
    EXPECT_EQ(list_vault_files(vault_list_request(container_, vault_)).entries.size(), 10u);
    StopSource stop;
    stop.request_stop();
    const VaultListing stopped = list_vault_files(vault_list_request(container_, vault_), stop.token());
    EXPECT_TRUE(stopped.truncated);
    // The stop is set before gathering begins, so at most one entry may slip in before it is
    // noticed.
    EXPECT_LE(stopped.entries.size(), 1u);
}

TEST_F(VaultFlowsTest, TrackedFilesFollowTheVaultFolder) {
    const fs::path inside = plain(vault_ / "in.txt");
    const fs::path outside = plain(home_.home() / "Documents" / "out.txt");
    upsert_tracked_file(inside.string(), "in.txt");           // listed once, from the vault folder
    upsert_tracked_file(outside.string(), "  out label  ");
    const VaultListing listing = list_vault_files(vault_list_request(container_, vault_));
    // The tracked file inside the vault adds no second entry, and the outside label loses its
    // surrounding blanks.
    EXPECT_EQ(displays(listing), (std::vector<std::string>{"in.txt", "out label"}));
    EXPECT_EQ(listing.entries[1].path, outside);
    EXPECT_TRUE(listing.findings.empty());

    // In container-only mode tracked files are not listed.
    set_config("container_only_mode", "1");
    EXPECT_EQ(displays(list_vault_files(vault_list_request(container_, vault_))), (std::vector<std::string>{"in.txt"}));
}

TEST_F(VaultFlowsTest, TrackedItemsChangedFromOutsideAreReportedOnce) {
    const fs::path gone = plain(home_.home() / "Documents" / "gone.txt");
    const fs::path folder = home_.home() / "Locked";
    plain(folder / "inner.txt");
    upsert_tracked_file(gone.string(), "");
    upsert_tracked_file(folder.string(), "");
    lock_directory_entry(folder);
    fs::remove(gone);
    unlock_directory_entry(folder);  // as someone outside would

    const VaultListing listing = list_vault_files(vault_list_request(container_, vault_));
    EXPECT_TRUE(listing.entries.empty());
    ASSERT_EQ(listing.findings.size(), 2u);
    for (const auto& finding : {TrackedFinding{TrackedFinding::Kind::unlocked, folder.string()},
                                TrackedFinding{TrackedFinding::Kind::deleted, gone.string()}})
        EXPECT_EQ(std::count(listing.findings.begin(), listing.findings.end(), finding), 1);
    EXPECT_EQ(apply_list_findings({}, listing, "admin").reported, 2);
    EXPECT_TRUE(list_tracked_files().empty());
    std::string audit;
    // Joins the last two rows, since the order in which the two findings were written is not part
    // of the check.
    for (const auto& row : audit_tail(2)) audit += row + "\n";
    // The folder has no extension, so its category is unknown; gone.txt gives txt.
    EXPECT_NE(audit.find("admin|unauthorized_unlock_detected|warning|{\"category\": \"unknown\""), std::string::npos)
        << audit;
    EXPECT_NE(audit.find("admin|unauthorized_delete_detected|warning|{\"category\": \"txt\", \"file_id\": "),
              std::string::npos)
        << audit;
    const std::string log = log_text();
    EXPECT_NE(log.find("\"reason\": \"tracked-file-missing\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"reason\": \"tracked-directory-unlocked\""), std::string::npos);

    // Applying the same findings again reports nothing: the rows are gone.
    EXPECT_EQ(apply_list_findings({}, listing, "admin").reported, 0);
}

TEST_F(VaultFlowsTest, FindingsAreCheckedAgainBeforeAnythingIsWritten) {
    const fs::path file = plain(home_.home() / "Documents" / "moved.txt");
    upsert_tracked_file(file.string(), "");
    fs::remove(file);
    const VaultListing listing = list_vault_files(vault_list_request(container_, vault_));
    ASSERT_EQ(listing.findings.size(), 1u);
    // Baseline for the whole test: neither a stale finding nor a signed-out one may add an audit
    // row.
    const std::size_t audit_rows = list_audit_logs(-1).size();

    // Our own delete removed the row meanwhile; a file put back is no longer missing either.
    remove_tracked_file(file.string());
    EXPECT_EQ(apply_list_findings({}, listing, "admin").reported, 0);
    // With both row and file back, the finding is stale because the file exists, and the row must
    // stay.
    upsert_tracked_file(file.string(), "");
    plain(file);
    EXPECT_EQ(apply_list_findings({}, listing, "admin").reported, 0);
    EXPECT_EQ(list_audit_logs(-1).size(), audit_rows);
    EXPECT_EQ(list_tracked_files().size(), 1u);

    // Signed out: the log event only, no audit record.
    fs::remove(file);
    // An empty user name stands for signed out; the finding still counts as reported.
    EXPECT_EQ(apply_list_findings({}, list_vault_files(vault_list_request(container_, vault_)), "").reported, 1);
    EXPECT_EQ(list_audit_logs(-1).size(), audit_rows);
}

TEST_F(VaultFlowsTest, OnlyContainersAreGuardedAgainAndChangedContentIsLeftAlone) {
    const fs::path kept = plain(vault_ / "kept.txt");
    const fs::path changed = plain(vault_ / "changed.txt");
    plain(vault_ / "plain.txt");
    ASSERT_TRUE(encrypt_file({}, kept, kVaultPassword, session_, "mark", "AESGCM"));
    ASSERT_TRUE(encrypt_file({}, changed, kVaultPassword, session_, "mark", "AESGCM"));
    // Encryption itself sets the guard; without this condition the later checks would prove
    // nothing.
    ASSERT_TRUE(is_protected_path(kept));
    EXPECT_TRUE(list_vault_files(vault_list_request(container_, vault_)).unguarded.empty());

    // Someone takes both guards off and alters one container.
    set_immutable(kept, false);
    // An immutable file cannot be opened for writing, so the flag must go before the content is
    // altered below.
    set_immutable(changed, false);
    // The file still counts as a container after the added tail, so it is listed as unguarded next
    // to kept.txt.
    write_file(changed, read_file(changed) + "tail");
    const std::string token_before = read_file(delete_token_path(changed));

    const VaultListing listing = list_vault_files(vault_list_request(container_, vault_));
    // plain.txt is no container, so it stays out of this list.
    EXPECT_EQ(listing.unguarded, (std::vector<fs::path>{changed, kept}));
    const ListFindingsOutcome outcome = apply_list_findings({}, listing, "admin");
    EXPECT_EQ(outcome.reguarded, 1);
    EXPECT_EQ(outcome.left_alone, 1);
    EXPECT_TRUE(is_protected_path(kept));
    EXPECT_NO_THROW(verify_signed_delete_token(kept));
    EXPECT_EQ(read_file(delete_token_path(changed)), token_before);  // never signed over new content
    // The old token belongs to the content before the tail, so it no longer verifies: the change
    // remains visible instead of being approved by a new signature.
    EXPECT_THROW(verify_signed_delete_token(changed), PermissionDeniedError);
}

TEST_F(VaultFlowsTest, AStoredDiskImageKeepsTheListOpenWhereImagesCannotBeAttached) {
    plain(vault_ / "a.txt");
    const fs::path image = plain(home_.home() / "vault.vhdx", "image");
    set_config("container_vhd_path", image.string());
    const VaultListing listing = list_vault_files(vault_list_request(container_, vault_));
    EXPECT_FALSE(listing.container_unmounted);
    EXPECT_EQ(listing.entries.size(), 1u);
    EXPECT_FALSE(container_only_enabled());  // follows an attachable image only
    // The setting alone is enough, whatever the stored image allows.
    set_config("container_only_mode", "1");
    EXPECT_TRUE(container_only_enabled());
}
