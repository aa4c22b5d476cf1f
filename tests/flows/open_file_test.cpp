// Opening a vault file for a while: time-outs, the preview rules checked before decrypting, the
// decrypt step into a private session folder, relocking and the stale clean-up.
#include "flows/open_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/errors.h"
#include "engine/container.h"
#include "engine/decryption.h"
#include "engine/item_support.h"
#include "engine/streaming.h"
#include "flows/file_lockout.h"
#include "flows_fixture.h"
#include "protection/protection.h"
#include "store/access_records.h"
#include "store/accounts.h"
#include "store/vault_records.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Shared by the helpers and the tests below. Tests that need a failing open pass another password,
// and the legacy fixtures carry their own.
constexpr const char* kFilePassword = "File-Pass-123!";
// Built from the source folder given at compile time, so the fixtures are found whatever folder
// the test binary runs in.
const fs::path kLegacyFixtures = fs::path(MARVOLANE_SOURCE_DIR) / "tests" / "fixtures" / "legacy";

// Gives the message of what the call threw, or an empty string when it returned normally. An
// exception that does not derive from std::exception passes through and fails the test.
template <typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Gives the key of a KeyedError, so a test can compare a stable key instead of wording. An empty
// result means nothing was thrown.
template <typename F>
std::string key_of(F&& call) {
    try {
        call();
    } catch (const KeyedError& e) {
        return e.key();
    } catch (const std::exception& e) {
        // The prefix keeps an exception without a key from passing as a key or as success: a test
        // expecting "" sees "unkeyed: ..." and fails with the message in its output.
        return std::string("unkeyed: ") + e.what();
    }
    return "";
}

// Every regular file below `root` (what a crash or a missed clean-up would leave in plaintext).
std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing root counts as no files, because a refused open may stop before the sessions
    // folder exists.
    if (!fs::exists(root, ec)) return out;
    // The walk uses the error-code forms, so an unreadable folder ends it with the files found so
    // far instead of throwing. Empty folders do not show up in the result, so a test that cares
    // about them has to check separately.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path());
    return out;
}

// Fixture for the tests that need real containers. The usual path is vault_file to make one,
// request_for to describe the open, then prepare_open_payload, with sessions_root as the place to
// look for leftovers.
class OpenFileTest : public SignedInVaultTest {
protected:
    fs::path vault_file(const std::string& name, const std::string& content, const std::string& algorithm = "AESGCM") {
        const fs::path target = vault_ / name;
        write_file(target, content);
        // Encrypts in place, so the returned path is a container holding the given content. This
        // is EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
        // function that returns a path.
        EXPECT_TRUE(encrypt_file({}, target, kFilePassword, session_, "mark", algorithm));
        return target;
    }

    OpenRequest request_for(const fs::path& target, const std::string& password = kFilePassword) {
        OpenRequest request;
        request.target = target;
        request.password = SecretString(password);
        request.session = session_;
        request.container_root = container_;
        request.vault_root = vault_;
        // Drawn anew on each call, so two requests do not share a folder. A test that wants to
        // predict the path of the copy must keep the request and read the name from it.
        request.session_folder = new_session_folder_name();
        // The wrong-password counters are also kept per device. Tests that record failures use
        // this same name to hit this device's counter, or another name to show what failures
        // elsewhere do.
        request.device_fingerprint = "this-device";
        return request;
    }

    fs::path sessions_root() { return get_secure_temp_root() / kOpenSessionsFolder; }

};

}  // namespace

// The configured value wins over the environment, and the result stays within 15 to 300 seconds.
// The rows fit half of that, held between 30 and 90, for the preview, and 30 seconds more, at
// least 60, for the stale age. For example 120 gives 60 and 150, while 45 gives 30 (22 is too low)
// and 75.
TEST(OpenTimeouts, SettingThenEnvironmentThenDefaultClamped) {
    struct Case {
        const char* configured;
        const char* environment;
        int external;
        int preview;
        int stale;
    };
    // A configured value that is not a whole number does not fall through to the environment:
    // "abc" with "45" gives the default 60, while an empty setting with "45" gives 45. Surrounding
    // spaces and a plus sign are accepted, and "-5" is read as a number and raised to 15.
    const Case cases[] = {
        {"10", "", 15, 30, 60},     {"300", "", 300, 90, 330},   {"", "", 60, 30, 90},
        {"abc", "45", 60, 30, 90},  {"", "45", 45, 30, 75},     {"", "soon", 60, 30, 90},
        {"1000", "", 300, 90, 330}, {"-5", "", 15, 30, 60},     {" 120 ", "30", 120, 60, 150},
        {"12.5", "", 60, 30, 90},   {"+100", "", 100, 50, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " / " + c.environment);
        const int external = external_open_timeout_from(c.configured, c.environment);
        EXPECT_EQ(external, c.external);
        EXPECT_EQ(preview_session_timeout_seconds(external), c.preview);
        EXPECT_EQ(stale_open_session_age_seconds(external), c.stale);
    }
}

// The policy is checked before the type, so "main.cpp" is policy_blocked under the dotless list
// although it is a text type. The RAM limit is inclusive, 1000 passing and 1001 not, and applies
// to text and images. A 5000-byte song or PDF goes past it without being limited.
TEST(PreviewRules, TypeSizeAndPolicyDecideWhatThePaneShows) {
    PreviewRules rules;
    rules.ram_limit_bytes = 1000;
    rules.pdf_view_available = true;
    PreviewRules no_pdf = rules;
    no_pdf.pdf_view_available = false;
    // An empty extension list, as in the base rules, allows all the names tried here. Once it has
    // an entry, other types are blocked.
    PreviewRules only_pdf = rules;
    only_pdf.allowed_extensions = {".pdf"};
    // Entries written without the dot must match the same files as entries written with it.
    PreviewRules dotless = rules;
    dotless.allowed_extensions = {"txt", "png"};
    struct Case {
        const char* name;
        std::uint64_t size;
        const PreviewRules* rules;
        PreviewOutcome outcome;
    };
    const Case cases[] = {
        {"notes.txt", 10, &rules, PreviewOutcome::text},
        {"NOTES.TXT", 10, &rules, PreviewOutcome::text},
        {"notes.txt", 1000, &rules, PreviewOutcome::text},
        {"notes.txt", 1001, &rules, PreviewOutcome::size_limited},
        {"build.xml", 1001, &rules, PreviewOutcome::size_limited},  // every text type is bounded
        {"main.cpp", 5, &rules, PreviewOutcome::text},
        {"photo.png", 10, &rules, PreviewOutcome::image},
        {"photo.jpeg", 5000, &rules, PreviewOutcome::size_limited},
        {"song.mp3", 5000, &rules, PreviewOutcome::media_notice},
        {"clip.mp4", 10, &rules, PreviewOutcome::media_notice},
        {"paper.pdf", 5000, &rules, PreviewOutcome::pdf},
        {"paper.pdf", 10, &no_pdf, PreviewOutcome::unavailable},
        {"letter.docx", 10, &rules, PreviewOutcome::unavailable},
        {"README", 10, &rules, PreviewOutcome::unavailable},
        {"notes.txt", 10, &only_pdf, PreviewOutcome::policy_blocked},
        {"paper.pdf", 10, &only_pdf, PreviewOutcome::pdf},
        {"notes.txt", 10, &dotless, PreviewOutcome::text},
        {"main.cpp", 10, &dotless, PreviewOutcome::policy_blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        EXPECT_EQ(decide_preview(c.name, c.size, *c.rules), c.outcome);
    }
    // Tells the caller whether the file has to be decrypted for the pane. A media notice shows no
    // content, so no plaintext needs to be written for it.
    EXPECT_TRUE(preview_needs_content(PreviewOutcome::pdf));
    EXPECT_FALSE(preview_needs_content(PreviewOutcome::media_notice));
}

// The check returns a verdict and ensure_no_active_open_session turns only the refusal into an
// error. The copy has to exist on disk for the first half, since a session whose copy is gone no
// longer blocks another file.
TEST(OpenSessionRule, AnotherOpenFileRefusesAndAVanishedCopyEndsItsSession) {
    IsolatedHome home;
    const fs::path copy = home.home() / "session-000000000000" / "a.txt";
    write_file(copy, "plain");
    OpenFileSession open;
    open.temp_file = copy;
    open.target_file = "/vault/a.txt";
    EXPECT_EQ(check_open_session(std::nullopt, "/vault/b.txt"), OpenSessionCheck::pass);
    EXPECT_EQ(check_open_session(open, "/vault/a.txt"), OpenSessionCheck::pass);
    EXPECT_EQ(check_open_session(open, "/vault/b.txt"), OpenSessionCheck::refuse);
    EXPECT_EQ(key_of([&] { ensure_no_active_open_session(OpenSessionCheck::refuse); }), "relock_before_opening_other");
    // From here the same session and the same other file give vanished_copy instead of refuse: the
    // only thing that changed is the file on disk.
    fs::remove(copy);
    EXPECT_EQ(check_open_session(open, "/vault/b.txt"), OpenSessionCheck::vanished_copy);
    EXPECT_EQ(key_of([&] { ensure_no_active_open_session(OpenSessionCheck::vanished_copy); }), "");
}

TEST_F(OpenFileTest, InspectionBoundsThePlaintextWithoutThePassword) {
    // With one-megabyte chunks, the size 3 * 1048576 + 7 covers several full chunks and a short
    // last one, so overhead that grows with the chunks is part of the bound being tested.
    set_config("performance_chunk_size_mb", "1");
    struct Case {
        const char* algorithm;
        std::size_t size;
    };
    for (const Case c : {Case{"AESGCM", 0}, Case{"AESGCM", 3 * 1048576 + 7}, Case{"HYBRID", 1048576}, Case{"CHACHA20", 99}}) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.size));
        const fs::path target = vault_file("data.txt", std::string(c.size, 'x'), c.algorithm);
        const OpenTargetInfo info = inspect_open_target(target);
        EXPECT_EQ(info.type_name, fs::path("data.txt"));
        EXPECT_EQ(info.container_size, fs::file_size(target));
        // The bound may not be below the real size, or a file over a limit would pass. It may be
        // at most 64 bytes above it, so that a file just under a limit is not turned away by much.
        EXPECT_GE(info.plaintext_bound, c.size);
        EXPECT_LE(info.plaintext_bound, c.size + 64);
        // Encrypting leaves the container protected, so the protection is taken off before the
        // file is removed and the next case reuses its name.
        unprotect_encrypted_path(target);
        fs::remove(target);
    }
    // Not a container: its own name and size.
    write_file(vault_ / "plain.txt", "hello");
    const OpenTargetInfo plain = inspect_open_target(vault_ / "plain.txt");
    EXPECT_EQ(plain.plaintext_bound, 5u);
}

TEST_F(OpenFileTest, LargeMediaAndHugeTextAreRefusedBeforeAnythingIsDecrypted) {
    // Lowers only the media limit, to 1048576 bytes. The RAM limit stays at 32 MiB, which shows
    // that the two are read separately.
    ScopedEnv limit{"MARVOLANE_INTERNAL_PREVIEW_LIMIT_MB", "1"};
    const PreviewRules rules = read_preview_rules(true);
    EXPECT_EQ(rules.large_media_limit_bytes, 1048576u);
    EXPECT_EQ(rules.ram_limit_bytes, 32u * 1048576u);

    const fs::path small = vault_file("clip.mp4", std::string(1000, 'v'));
    EXPECT_EQ(key_of([&] { ensure_internal_preview_reasonable(inspect_open_target(small), rules); }), "");
    const fs::path big = vault_file("movie.mp4", std::string(1048576 + 10, 'v'));
    EXPECT_EQ(key_of([&] { ensure_internal_preview_reasonable(inspect_open_target(big), rules); }),
              "preview_large_media_blocked");

    // A 5 GiB text container (its body made sparse) is bounded by the RAM setting from its size alone.
    const fs::path huge = vault_file("huge.txt", "start");
    unprotect_encrypted_path(huge);
    // Growing the file this way adds a hole, not data, so the test needs neither the disk space
    // nor the time of a real 5 GiB file. The container is no longer valid, which does not matter
    // because nothing decrypts it.
    fs::resize_file(huge, 5ull << 30);
    const OpenTargetInfo info = inspect_open_target(huge);
    // Catches a size cut to 32 bits. 5 GiB would become 1 GiB, which is still above the 32 MiB
    // limit, so the outcome check below would pass without noticing.
    EXPECT_GT(info.plaintext_bound, 4ull << 30);
    EXPECT_EQ(decide_preview(info.type_name, info.plaintext_bound, rules), PreviewOutcome::size_limited);
    fs::remove(huge);
}

TEST_F(OpenFileTest, OpenWritesAReadOnlyCopyUnderTheStoredNameAndClearsTheCounts) {
    const fs::path target = vault_file("report.txt", "quarterly numbers");
    // The new name has another extension, so the copy can only be called "report.txt" if the name
    // comes from inside the container.
    const fs::path renamed = vault_ / "renamed.dat";
    unprotect_encrypted_path(target);
    fs::rename(target, renamed);
    // Three failures are too few to lock the file, or the open below would be refused. They leave
    // counts that a successful open has to clear.
    for (int i = 0; i < 3; ++i) record_wrong_file_password(renamed, "", "this-device", "admin", nullptr);

    const OpenRequest request = request_for(renamed);
    const OpenPayload payload = prepare_open_payload({}, request);
    EXPECT_EQ(payload.temp_file, sessions_root() / request.session_folder / "report.txt");
    EXPECT_EQ(read_file(payload.temp_file), "quarterly numbers");
    struct stat st {};
    ASSERT_EQ(::stat(payload.temp_file.c_str(), &st), 0);
    // Read-only for the owner and nothing for others. The folder needs 0700, because the owner
    // must still be able to enter it and delete the copy.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(::stat(payload.temp_file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(files_below(sessions_root()).size(), 1u);  // the ".preview" name is gone
    EXPECT_EQ(payload.watermark, "mark");
    EXPECT_EQ(payload.algorithm, "AESGCM");
    EXPECT_EQ(payload.session().password.str(), kFilePassword);
    EXPECT_TRUE(is_encrypted_file(renamed));
    EXPECT_EQ(file_lock_remaining(renamed), 0);
    const auto row = get_file_access_attempt(renamed.string());
    // Clearing may delete the row or set it to zero, and both are accepted. The count per file and
    // the count per device are separate rows, so each is checked.
    EXPECT_TRUE(!row || row->integer("failed_attempts") == 0);
    const auto device_row = get_device_file_access_attempt(renamed.string(), "this-device");
    EXPECT_TRUE(!device_row || device_row->integer("failed_attempts") == 0);

    remove_open_temp_file(payload.temp_file);
    EXPECT_FALSE(fs::exists(payload.temp_file.parent_path()));
}

// The name inside a container decides the file name of the copy, so it must not lead out of the
// session folder. A path keeps only its last part, a run of unsuitable characters becomes one
// underscore (the quote and line break after "quoted"), and a name with nothing usable, like "..",
// falls back to the container's own name.
TEST_F(OpenFileTest, HostileStoredNamesBecomeSafeFileNames) {
    struct Case {
        const char* stored;
        const char* copy;
    };
    const Case cases[] = {
        {"-rf \"quoted\"\nname.txt", "-rf _quoted_name.txt"},
        {"../../etc/passwd", "passwd"},
        {"..", "vault.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const fs::path target = vault_ / "vault.txt";
        write_file(target, "content");
        ASSERT_TRUE(encrypt_file({}, target, kFilePassword, session_, "", "AESGCM", true, std::string(c.stored)));
        const OpenPayload payload = prepare_open_payload({}, request_for(target));
        EXPECT_EQ(payload.temp_file.filename(), fs::path(c.copy));
        // The copy must sit exactly one folder below the sessions root. A stored name that still
        // held a separator or ".." would change this parent.
        EXPECT_EQ(payload.temp_file.parent_path().parent_path(), sessions_root());
        remove_open_temp_file(payload.temp_file);
        unprotect_encrypted_path(target);
        fs::remove(target);
    }
}

TEST_F(OpenFileTest, FailedOpensLeaveNoFolderAndTheVaultFileAsItWas) {
    const fs::path target = vault_file("secret.txt", std::string(4000, 'c'));
    const std::string before = read_file(target);
    // A wrong password, and a container damaged in the middle (an integrity failure, not a count).
    EXPECT_EQ(error_of([&] { prepare_open_payload({}, request_for(target, "Wrong-Pass-1!")); }), "Invalid file password");
    std::string damaged = before;
    // XOR with a non-zero value is certain to change the byte. The password used on this file is
    // the right one, so the failure can only come from the damage.
    damaged[damaged.size() - 100] ^= 0x5a;  // inside the body
    const fs::path broken = vault_ / "broken.txt";
    write_file(broken, damaged);
    const std::string integrity = error_of([&] { prepare_open_payload({}, request_for(broken)); });
    EXPECT_EQ(integrity, "Encrypted file integrity check failed");
    // Classified as other, so a damaged file is not taken for a wrong password by a caller that
    // counts failures.
    EXPECT_EQ(classify_open_error(integrity), OpenErrorKind::other);

    EXPECT_TRUE(files_below(sessions_root()).empty());
    std::error_code ec;
    // Also finds an empty session folder left behind, which files_below would miss. On an error
    // is_empty returns false, so the sessions root itself has to exist here.
    EXPECT_TRUE(fs::is_empty(sessions_root(), ec));
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(file_lock_remaining(target), 0);  // counting is the caller's, after its pause
}

TEST_F(OpenFileTest, LockedFileIsRefusedBeforeAnyFolderIsMade) {
    const fs::path target = vault_file("locked.txt", "contents");
    // Five failures recorded from another device lock the file here too, through its own counter.
    for (int i = 0; i < 5; ++i) record_wrong_file_password(target, "", "other-device", "admin", nullptr);
    // The password is correct, so the refusal comes from the lock alone.
    EXPECT_EQ(key_of([&] { prepare_open_payload({}, request_for(target)); }), "access_temporarily_unavailable");
    EXPECT_TRUE(files_below(sessions_root()).empty());
}

TEST_F(OpenFileTest, LegacyContainerIsRepackedWhileItIsOpened) {
    const fs::path target = vault_ / "legacy.bin";
    fs::copy_file(kLegacyFixtures / "sec5.bin", target);
    ASSERT_TRUE(needs_metadata_repack(target));
    // Read before the open, because the repack replaces the old format and this parser would no
    // longer fit the file.
    const std::string own_watermark = parse_legacy_v5(target).metadata.watermark;
    ASSERT_FALSE(own_watermark.empty());
    OpenRequest request = request_for(target, "Legacy-Pass-1");
    // The fields stand for what the user has entered. The repack takes the algorithm from its
    // field, but uses the watermark field only if the file has none of its own.
    request.watermark_field = "field mark";
    request.algorithm_field = "CHACHA20";
    const OpenPayload payload = prepare_open_payload({}, request);
    EXPECT_EQ(read_file(payload.temp_file), read_file(kLegacyFixtures / "plain.bin"));
    EXPECT_FALSE(needs_metadata_repack(target));
    EXPECT_EQ(parse_new_format(target).metadata.algorithm, "CHACHA20");
    const fs::path check = home_.home() / "check.bin";
    // A full decrypt of the repacked container, since a right header alone would not show that the
    // content survived the rewrite.
    const EncryptionMetadata metadata = decrypt_stream_to_path({}, target, "Legacy-Pass-1", check, session_.account_key);
    EXPECT_EQ(read_file(check), read_file(kLegacyFixtures / "plain.bin"));
    EXPECT_EQ(metadata.watermark, own_watermark);  // the file's own wins over the field
    remove_open_temp_file(payload.temp_file);

    // Not signed in (an open from the command line): no repack, the file stays as it was.
    const fs::path second = vault_ / "legacy2.bin";
    fs::copy_file(kLegacyFixtures / "sec5.bin", second);
    OpenRequest anonymous = request_for(second, "Legacy-Pass-1");
    anonymous.session.reset();
    remove_open_temp_file(prepare_open_payload({}, anonymous).temp_file);
    EXPECT_TRUE(needs_metadata_repack(second));
}

TEST_F(OpenFileTest, RelockWritesTheCopyBackKeepsAVersionAndRemovesTheCopy) {
    const fs::path target = vault_file("draft.txt", "first draft");
    OpenPayload payload = prepare_open_payload({}, request_for(target));
    // The copy is created as 0400, so it is made writable before the next line plays the part of
    // an editor saving it.
    harden_temp_file(payload.temp_file, false);
    write_file(payload.temp_file, "second draft");
    RelockRequest relock{payload.session(), session_, container_, vault_};
    relock_open_file({}, relock);
    EXPECT_FALSE(fs::exists(payload.temp_file.parent_path()));
    EXPECT_TRUE(files_below(sessions_root()).empty());
    const fs::path check = home_.home() / "check.txt";
    decrypt_stream_to_path({}, target, kFilePassword, check, session_.account_key);
    EXPECT_EQ(read_file(check), "second draft");
    // The relock replaces the content of the vault file, so the earlier content must be kept as
    // one version.
    EXPECT_EQ(list_file_versions(target.string(), 10).size(), 1u);

    // Nothing open: nothing to relock.
    EXPECT_EQ(key_of([&] { relock_open_file({}, RelockRequest{{}, session_, container_, vault_}); }),
              "no_open_file_relock");
}

TEST_F(OpenFileTest, StaleCleanupRemovesOnlyOldEntriesAndNeverFollowsLinks) {
    const fs::path root = home_.home() / "open_sessions";
    const fs::path share = home_.home() / "temp_share_view";
    const auto now = fs::file_time_type::clock::now();
    // Makes an entry of a given age. The folder's time is set last, because creating a file inside
    // it would move its modification time back to now.
    auto make = [&](const fs::path& path, int age_seconds, bool folder) {
        if (folder) {
            write_file(path / "copy.txt", "plain");
            fs::last_write_time(path / "copy.txt", now - std::chrono::seconds(age_seconds));
        } else {
            write_file(path, "plain");
        }
        fs::last_write_time(path, now - std::chrono::seconds(age_seconds));
    };
    make(root / "session-aaaaaaaaaaaa", 200, true);   // stale
    make(root / "session-bbbbbbbbbbbb", 10, true);    // fresh
    make(root / "session-cccccccccccc", 500, true);   // the open file's: kept
    make(root / "temp_search", 95, true);             // stale at 90 seconds
    make(root / "stray.txt", 100, false);             // stale
    make(share / "old-view", 1000, true);             // past 900 seconds
    make(share / "recent-view", 600, true);
    const fs::path outside = home_.home() / "outside";
    write_file(outside / "keep.txt", "not ours");
    // The link has just been created, yet it is expected to go: it is removed whatever its age,
    // and its target stays.
    fs::create_directory_symlink(outside, root / "session-dddddddddddd");

    StaleCleanupRequest request;
    request.open_session_roots = {root, home_.home() / "missing-root"};
    request.share_view_root = share;
    // An external time-out of 60 seconds gives a stale age of 90. That is why the entry aged 95
    // goes and the one aged 10 stays.
    request.open_session_age_seconds = stale_open_session_age_seconds(60);
    request.keep = {"session-cccccccccccc"};
    // The five are session-aaaaaaaaaaaa, temp_search, stray.txt, the link session-dddddddddddd and
    // old-view. The missing root adds nothing and raises no error.
    EXPECT_EQ(cleanup_stale_sensitive_temp_artifacts(request), 5);

    EXPECT_FALSE(fs::exists(root / "session-aaaaaaaaaaaa"));
    EXPECT_TRUE(fs::exists(root / "session-bbbbbbbbbbbb" / "copy.txt"));
    EXPECT_TRUE(fs::exists(root / "session-cccccccccccc" / "copy.txt"));
    EXPECT_FALSE(fs::exists(root / "temp_search"));
    EXPECT_FALSE(fs::exists(root / "stray.txt"));
    // symlink_status looks at the link itself. A plain exists would follow it and describe the
    // outside folder instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "session-dddddddddddd")));
    EXPECT_EQ(read_file(outside / "keep.txt"), "not ours");
    EXPECT_FALSE(fs::exists(share / "old-view"));
    EXPECT_TRUE(fs::exists(share / "recent-view"));
    EXPECT_FALSE(fs::exists(home_.home() / "missing-root"));
}

// A policy for the extension wins over the algorithm asked for, and the extension is matched
// without regard to case. Without a policy the requested name is normalised, and an unknown one
// becomes HYBRID.
TEST_F(OpenFileTest, AlgorithmForNewContentFollowsTheExtensionPolicy) {
    set_extension_policy(".txt", "CHACHA20");
    EXPECT_EQ(effective_algorithm_for_name("notes.TXT", "AESGCM"), "CHACHA20");
    EXPECT_EQ(effective_algorithm_for_name("photo.png", "aesgcm"), "AESGCM");
    EXPECT_EQ(effective_algorithm_for_name("photo.png", "nonsense"), "HYBRID");
}
