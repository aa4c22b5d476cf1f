// The default container, the command-line request, the startup hardening and the runtime check.
#include "flows/startup.h"

#include <gtest/gtest.h>

#include "engine/streaming.h"
#include "engine/streaming_internal.h"
#include "flows/unlocked_directory.h"
#include "flows_fixture.h"
#include "protection/protection.h"
#include "store/vault_records.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

class StartupTest : public FlowsTest {};

}  // namespace

TEST_F(StartupTest, DefaultContainerIsMadeAndLocked) {
    const fs::path container = ensure_default_container();
    EXPECT_EQ(container, get_app_dir() / "containers" / "default.securecontainer");
    EXPECT_TRUE(is_directory_locked(container));
    // The payload lies inside the locked container, so the outer folder is opened before the inner
    // one is examined. The other tests here unlock in the same order.
    unlock_directory_entry(container);
    EXPECT_TRUE(is_directory_locked(container / "payload"));
    // A second start finds everything in place.
    EXPECT_EQ(ensure_default_container(), container);
}

TEST_F(StartupTest, PayloadThatIsAFileMovesAside) {
    const fs::path container = get_app_dir() / "containers" / "default.securecontainer";
    write_file(container / "payload", "not a folder");
    // The name used for moving aside is already taken. The newer file must replace this leftover,
    // as the content read back below shows, and a real folder must then take its place.
    write_file(container / "payload.broken", "older leftover");
    ensure_default_container();
    unlock_directory_entry(container);
    EXPECT_EQ(read_file(container / "payload.broken"), "not a folder");
    unlock_directory_entry(container / "payload");
    EXPECT_TRUE(fs::is_directory(container / "payload"));
}

TEST_F(StartupTest, OldVaultFolderMovesInWithoutDroppingClashes) {
    const fs::path container = get_app_dir() / "containers" / "default.securecontainer";
    // Both folders hold a report.txt. The payload's copy keeps its name and the incoming one
    // becomes report-migrated.txt, so neither content is lost. The old folder goes once its files,
    // including those in subfolders, have moved.
    write_file(container / "payload" / "report.txt", "already in the payload");
    write_file(get_app_dir() / "vault_data" / "report.txt", "from the old folder");
    write_file(get_app_dir() / "vault_data" / "photo.jpg", "photo");
    write_file(get_app_dir() / "vault_data" / "sub" / "deep.txt", "deep");

    ensure_default_container();
    unlock_directory_entry(container);
    unlock_directory_entry(container / "payload");
    const fs::path payload = container / "payload";
    EXPECT_EQ(read_file(payload / "report.txt"), "already in the payload");
    EXPECT_EQ(read_file(payload / "report-migrated.txt"), "from the old folder");
    EXPECT_EQ(read_file(payload / "photo.jpg"), "photo");
    EXPECT_EQ(read_file(payload / "sub" / "deep.txt"), "deep");
    EXPECT_FALSE(fs::exists(get_app_dir() / "vault_data"));
}

TEST(StartupRequestCapture, ActionsAndPaths) {
    TempDir dir;
    const fs::path file = dir / "doc.txt";
    write_file(file, "x");
    const std::string f = file.string();
    // The arguments leave out the program name. Only the first one can select an action: a plain
    // path means open, so a flag placed after the path changes nothing.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> action;
    } cases[] = {
        {{}, std::nullopt},
        {{f}, "open"},
        {{"--open", f}, "open"},
        {{"--encrypt", f}, "encrypt"},
        {{"--encrypt"}, std::nullopt},  // taken as a path, which does not exist
        {{"--encrypt", (dir / "missing").string()}, std::nullopt},
        {{f, "--encrypt"}, "open"},
    };
    for (const auto& c : cases) {
        const auto request = capture_startup_action(c.args);
        // This stops the test on a mismatch. Past it, both optionals are either set or empty, so
        // skipping empty requests also makes it valid to dereference c.action.
        ASSERT_EQ(request.has_value(), c.action.has_value()) << ::testing::PrintToString(c.args);
        if (!request) continue;
        EXPECT_EQ(request->action, *c.action);
        EXPECT_EQ(request->path, file);
    }
}

TEST(RuntimeGuard, PreloadedLibrariesCountAsRisk) {
    {
        // Passing nullopt removes the variable for this block. The forced check then stores a
        // clean result, which the unforced call below returns even though the variable has been
        // set by then.
        ScopedEnv clean("LD_PRELOAD", std::nullopt);
        EXPECT_FALSE(check_runtime_integrity(true).has_runtime_risk);
    }
    // The dynamic loader reads this variable when a process starts, so setting it now loads
    // nothing and the library need not exist.
    ScopedEnv preload("LD_PRELOAD", "/tmp/hook.so");
    const RuntimeGuardState cached = check_runtime_integrity(false);  // a fresh answer is not asked for
    EXPECT_FALSE(cached.has_runtime_risk);
    const RuntimeGuardState state = check_runtime_integrity(true);
    EXPECT_TRUE(state.has_runtime_risk);
    // The whole list is compared, so any further flag, such as one for an attached debugger, would
    // fail the test too.
    EXPECT_EQ(state.debugger_flags, std::vector<std::string>{"ld_preload"});
}

// The start-up clean-up removes a temp file of ours that no job records (an encryption killed
// before its job was written) and keeps the one a job records.
TEST_F(StartupTest, HardeningRemovesUnrecordedTempFiles) {
    const UserSession session{1, "owner", SecretBytes(random_bytes(32))};
    const fs::path folder = home_.home() / "docs";
    write_file(folder / "kept.txt", "recorded job");
    write_file(folder / "orphan.txt", "killed before its job was recorded");
    { EncryptJob job = _build_encrypt_job(session, folder / "kept.txt", "Pass-word-1", "", "AESGCM", false, std::nullopt, std::nullopt); }
    {
        // Deleting the record reproduces a kill before the job was written. The inner scope ends
        // the job object before the clean-up runs, just as it ended for the recorded file.
        EncryptJob job = _build_encrypt_job(session, folder / "orphan.txt", "Pass-word-1", "", "AESGCM", false, std::nullopt,
                                            std::nullopt);
        delete_job(job.id);
    }
    const fs::path container = ensure_default_container();
    run_startup_hardening(container, container / "payload");
    EXPECT_FALSE(fs::exists(encrypt_temp_path(folder / "orphan.txt")));
    EXPECT_TRUE(fs::exists(encrypt_temp_path(folder / "kept.txt")));
    // Only the temp file may go; the user's source file has to survive the clean-up unchanged.
    EXPECT_EQ(read_file(folder / "orphan.txt"), "killed before its job was recorded");
}

TEST_F(StartupTest, HardeningLocksUnlessAnOperationIsInside) {
    const fs::path container = ensure_default_container();
    const fs::path vault = container / "payload";
    {
        // While this object lives, both folders count as in use, so hardening has to leave them
        // open. Locking them now would cut off the operation working inside.
        UnlockedDirectory busy({container, vault});
        const StartupHardeningResult result = run_startup_hardening(container, vault);
        EXPECT_TRUE(result.config_signature_valid);
        EXPECT_FALSE(is_directory_locked(vault));  // the running operation keeps it open
    }
    // Checked before hardening runs again, so this lock comes from the end of the operation's
    // scope. The second run then shows that hardening keeps an idle container locked.
    EXPECT_TRUE(is_directory_locked(container));
    run_startup_hardening(container, vault);
    EXPECT_TRUE(is_directory_locked(container));
}
