// The disk-image container layer as it behaves here (no image can be attached on this system),
// the parts that work on any system (moving the vault onto a mounted root, free target names,
// the mount cache) and the PowerShell texts, which never carry a value.
#include "flows/vhd_container.h"

#include <gtest/gtest.h>

#include "flows/startup.h"
#include "flows/unlocked_directory.h"
#include "flows_fixture.h"
#include "protection/protection.h"
#include "runtime/app_runtime.h"
#include "base/bytes.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// FlowsTest::SetUp runs first and FlowsTest::TearDown last, so the resets here happen inside
// whatever the base fixture has prepared for the test.
class VhdContainerTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        reset_structured_logging_for_tests();
        // The mount cache is shared by the whole process. An answer stored by an earlier test
        // could still be fresh, so it is dropped before each test.
        shared_vhd_mount_cache().invalidate();
    }
    void TearDown() override {
        reset_structured_logging_for_tests();
        FlowsTest::TearDown();
    }
};

// Gives an empty string when no log exists yet; the error_code overload keeps a file-system error
// from throwing. A search in the result therefore yields npos both for a missing log and for a log
// without the text.
std::string log_text() {
    std::error_code ec;
    return fs::exists(get_log_path(), ec) ? read_file(get_log_path()) : std::string();
}

}  // namespace

TEST_F(VhdContainerTest, StoredImageGatesNothingWhereImagesCannotBeAttached) {
    // The expectations below hold only where images cannot be attached, so the test stops here on
    // a system that can.
    ASSERT_FALSE(vhd_platform_available());
    const fs::path image = home_.home() / "MarvolaneVault.vhdx";
    // The configured path names an existing file, so the empty answers below cannot come from a
    // missing image.
    write_file(image, "not really an image");
    set_config(kVhdPathKey, image.string());

    EXPECT_FALSE(configured_vhd_path().has_value());
    EXPECT_FALSE(requires_mounted_container());
    EXPECT_FALSE(is_vhd_mounted());
    // Opening externally is refused here although requires_mounted_container() has just answered
    // false: the two checks are independent of each other.
    EXPECT_EQ(error_of([] { ensure_vhd_mounted_for_external_open(); }),
              "Open External is disabled until the configured VHD container is mounted.");
    const ContainerProbe probe = probe_vhd_container();
    EXPECT_FALSE(probe.configured || probe.required || probe.mounted || probe.blocks_vault());
    // The switches default to off without a configured image; a stored value still counts.
    EXPECT_FALSE(container_only_enabled());
    EXPECT_FALSE(auto_unmount_enabled());
    set_config(kContainerOnlyKey, "1");
    set_config(kAutoUnmountKey, "1");
    EXPECT_TRUE(container_only_enabled());
    EXPECT_TRUE(auto_unmount_enabled());

    const fs::path container = ensure_default_container();
    const ActiveContainer active = refresh_active_container(container, true);
    // Without a mount the given container stays the active one, and the vault root is its payload
    // folder.
    EXPECT_EQ(active.container_root, container);
    EXPECT_EQ(active.vault_root, container / "payload");
    EXPECT_FALSE(active.mounted);
}

TEST_F(VhdContainerTest, ScriptsRefuseToStartHereAndAutoUnmountGoesOn) {
    const fs::path program = home_.home() / "program";
    const fs::path script = vhd_script_path(program, kMountVhdScript);
    EXPECT_EQ(script, program / "installer" / "mount-marvolane-vhd.ps1");
    write_file(script, "param($VhdPath, $SizeGb)");
    try {
        start_elevated_powershell_script(script, {"C:\\vault\\it's.vhdx", "8"});
        // Reached only if nothing was thrown. An exception of a type other than Error is not
        // caught here and fails the test through the framework.
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "PowerShell elevation is only supported on Windows");
    }
    set_config(kAutoUnmountKey, "1");
    write_file(vhd_script_path(program, kUnmountVhdScript), "param($VhdPath)");
    EXPECT_FALSE(request_vhd_auto_unmount(program));  // nothing attached: nothing to do, no error
    // The false result alone cannot tell a quiet return from a skip that was logged, so the log is
    // searched as well.
    EXPECT_EQ(log_text().find("Auto unmount skipped"), std::string::npos);
}

TEST_F(VhdContainerTest, MountedRootTakesOverThePayloadWithoutDroppingClashes) {
    const fs::path container = ensure_default_container();
    const fs::path payload = container / "payload";
    {
        // The guard ends with this block, before activate_mounted_container() runs, so the
        // takeover starts from directories that are no longer held open by the test.
        UnlockedDirectory open({container, payload});
        write_file(payload / "a.txt", "only here");
        // The same name gets different contents on the two sides, so the checks at the end can
        // tell which copy survived where.
        write_file(payload / "same.txt", "local copy");
        write_file(payload / "folder" / "deep.bin", "deep");
    }
    const fs::path mounted = home_.home() / "E" / kMountedContainerFolder;
    write_file(mounted / "payload" / "same.txt", "image copy");

    const ActiveContainer active = activate_mounted_container(container, mounted);
    EXPECT_EQ(active.container_root, mounted);
    EXPECT_EQ(active.vault_root, mounted / "payload");
    EXPECT_TRUE(active.mounted);
    // The lock is checked before the guard below opens the same directory for reading.
    EXPECT_TRUE(is_directory_locked(mounted));
    UnlockedDirectory open({container, payload, mounted, mounted / "payload"});
    // Files without a counterpart on the mounted side arrive there, including one in a subfolder
    // that did not exist there before.
    EXPECT_EQ(read_file(mounted / "payload" / "a.txt"), "only here");
    EXPECT_EQ(read_file(mounted / "payload" / "folder" / "deep.bin"), "deep");
    // In a clash the image copy stays as it was and the local copy stays behind, so neither
    // content is lost. By contrast, a.txt is gone from the old payload because it was moved, not
    // copied.
    EXPECT_EQ(read_file(mounted / "payload" / "same.txt"), "image copy");
    EXPECT_EQ(read_file(payload / "same.txt"), "local copy");
    EXPECT_FALSE(fs::exists(payload / "a.txt"));
}

TEST_F(VhdContainerTest, ImportTargetsTakeTheFirstFreeName) {
    const fs::path workspace = container_import_root(home_.home() / "vault");
    EXPECT_EQ(workspace, home_.home() / "vault" / "workspace");
    EXPECT_TRUE(fs::is_directory(workspace));
    write_file(workspace / "report.pdf", "1");
    write_file(workspace / "report-2.pdf", "2");
    write_file(workspace / "notes", "3");
    // The link target does not exist, so a check that follows links would call the name free. The
    // expected link-2.txt requires looking at the link itself.
    fs::create_symlink(workspace / "gone", workspace / "link.txt");  // a dangling link is taken too
    struct Case {
        const char* name;
        const char* expected;
    };
    // Numbering starts at 2 and goes on until a name is free: report.pdf and report-2.pdf are
    // taken, which gives report-3.pdf. A name without an extension gets the number at its end.
    const Case cases[] = {{"new.pdf", "new.pdf"},       {"report.pdf", "report-3.pdf"}, {"notes", "notes-2"},
                          {"link.txt", "link-2.txt"},   {"archive.tar.gz", "archive.tar.gz"}};
    for (const auto& c : cases) EXPECT_EQ(unique_container_target(workspace, c.name), workspace / c.expected) << c.name;
    write_file(workspace / "archive.tar.gz", "4");
    // Only the last extension is split off: the stem is archive.tar, so the number lands before
    // .gz and not before .tar.gz.
    EXPECT_EQ(unique_container_target(workspace, "archive.tar.gz"), workspace / "archive.tar-2.gz");
}

TEST(VhdMountCacheTest, AnswersAreReusedForFourSeconds) {
    VhdMountCache cache;
    // The time is passed into get() and put(), so the expiry is tested with computed time points
    // and without sleeping.
    const auto t0 = VhdMountCache::Clock::now();
    EXPECT_FALSE(cache.get(t0).has_value());
    cache.put(true, t0);
    EXPECT_EQ(cache.get(t0 + std::chrono::milliseconds(3999)), std::optional<bool>(true));
    // The limit is exclusive: an age of 3999 ms still answers, while exactly 4000 ms gives
    // nothing.
    EXPECT_FALSE(cache.get(t0 + std::chrono::seconds(4)).has_value());
    cache.put(false, t0);
    // A stored false is an answer of its own and differs from an empty optional, which means that
    // the state has to be queried again.
    EXPECT_EQ(cache.get(t0 + std::chrono::seconds(1)), std::optional<bool>(false));
    cache.invalidate();
    EXPECT_FALSE(cache.get(t0).has_value());
}

TEST(VhdCommandText, ValuesComeOnlyFromTheEnvironment) {
    for (const std::string& command : {vhd_attached_query_command(), vhd_drive_query_command(),
                                       elevated_script_command(ScriptWait::started),
                                       elevated_script_command(ScriptWait::finished)}) {
        EXPECT_NE(command.find("$env:MARVOLANE_"), std::string::npos) << command;
        // A colon followed by a backslash would be part of a literal drive path. The $env:
        // references contain a colon but no backslash after it, so they do not trip this check.
        EXPECT_EQ(command.find(":\\"), std::string::npos) << command;
        EXPECT_NE(command.find("$ErrorActionPreference='Stop'"), std::string::npos) << command;
    }
    const std::string wait = elevated_script_command(ScriptWait::finished);
    for (const char* part : {"-Verb RunAs", "-Wait -PassThru", "exit $p.ExitCode", "$env:MARVOLANE_PS_SCRIPT",
                             "'-VhdPath'", "'-SizeGb'", "'-ExecutionPolicy','Bypass','-File'"})
        EXPECT_NE(wait.find(part), std::string::npos) << part;
    // The started variant must not contain the wait switch, or the caller would block until the
    // script ends.
    EXPECT_EQ(elevated_script_command(ScriptWait::started).find("-Wait"), std::string::npos);
}

TEST(VhdCommandText, EncodedCommandIsUtf16LittleEndianInBase64) {
    // The letter becomes the two bytes 61 00, low byte first, and these encode to YQA= with one
    // padding character.
    EXPECT_EQ(encode_powershell_command("a"), "YQA=");
    const Bytes wide = base64_decode(encode_powershell_command("Ab\xC3\xA9\xF0\x9F\x98\x80"));  // "Abé😀"
    // U+00E9 fits one unit, e9 00. U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600,
    // whose upper ten bits give D83D and lower ten bits DE00, stored as 3d d8 00 de. No byte order
    // mark precedes the text.
    EXPECT_EQ(wide, (Bytes{'A', 0, 'b', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde}));
}
