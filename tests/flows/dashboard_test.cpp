// The dashboard, audit tab, management views and health check: their lines, caches, header rules
// and the integrity walk with progress and stop.
#include "flows/dashboard.h"

#include <gtest/gtest.h>

#include "engine/streaming.h"
#include "flows/management.h"
#include "flows_fixture.h"
#include "protection/protection.h"
#include "store/access_records.h"
#include "store/accounts.h"
#include "store/vault_records.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Puts a newline between lines and none after the last, so a whole panel can be compared with a
// single literal and a mismatch shows the full text.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

// The three switches are passed in a different order from the one they are printed in: first mail,
// then auto-unmount, then container-only. With true, false, true the panel reads mail True,
// container-only on, auto-unmount off.
TEST(DashboardLines, FollowTheReportAndSwitches) {
    IntegrityReport r;
    r.paused_jobs = 2;
    r.plain_files = 3;
    r.legacy_files = 1;
    r.repack_needed_files = 4;
    r.corrupted_items = 5;
    r.secret_store = "file-fallback";
    EXPECT_EQ(joined(build_dashboard_lines(r, true, false, true)),
              "Paused jobs: 2\nPlain files: 3\nLegacy files: 1\nRepack needed: 4\nCorrupted items: 5\n"
              "Mail configured: True\nHardware secret store: file-fallback\nContainer-only mode: on\n"
              "Auto-unmount: off");
    // All three switches are flipped against the first call, which shows that each line follows
    // its own argument. Index 6 is skipped because it holds the secret store line, which depends
    // on the report and not on a switch.
    const auto off = build_dashboard_lines(IntegrityReport{}, false, true, false);
    EXPECT_EQ(off[5], "Mail configured: False");
    EXPECT_EQ(off[7], "Container-only mode: off");
    EXPECT_EQ(off[8], "Auto-unmount: on");
    // Labels and words come from the lookup; the values stay.
    const LabelLookup upper = [](std::string_view key, std::string_view) { return "<" + std::string(key) + ">"; };
    // This lookup drops its second argument and returns the key in angle brackets, so any text
    // that bypassed the lookup would show up here. The 2 comes from the report unchanged, while
    // the word for "on" is itself looked up, under value_on.
    EXPECT_EQ(build_dashboard_lines(r, true, false, true, upper)[0], "<dash_paused_jobs>: 2");
    EXPECT_EQ(build_dashboard_lines(r, true, false, true, upper)[7], "<dash_container_only>: <value_on>");
}

// The signature is compared as exact text: keys in alphabetical order and no spaces. Fields left
// unset appear with their defaults, among them mounted as true, so a new field or a changed
// default alters this string.
TEST(DashboardSignature, IsSortedJsonOfItsInputs) {
    DashboardSignatureInputs in;
    in.user = "admin";
    in.file_count = 3;
    EXPECT_EQ(dashboard_signature(in),
              R"({"container_only":false,"file_count":3,"mounted":true,"mounted_required":false,"runtime_risk":false,"user":"admin"})");
    // Only the file count differs from the first input, 3 against 4, so the unequal signatures can
    // be put down to that field.
    DashboardSignatureInputs other = in;
    other.file_count = 4;
    EXPECT_NE(dashboard_signature(other), dashboard_signature(in));
}

// The caches take the current time as an argument, so ages are made by adding to a fixed t0 and
// the test never has to sleep.
TEST(DashboardCaches, IntegrityReportIsReusedForFourSecondsPerSignature) {
    const auto t0 = DashboardClock::time_point{} + 100s;
    IntegrityReportCache cache;
    // A cache that has stored nothing answers with null, which callers must treat as "build the
    // report again".
    EXPECT_EQ(cache.reusable("a", t0), nullptr);
    IntegrityReport r;
    r.plain_files = 7;
    cache.store(r, "a", t0);
    struct Case {
        const char* signature;
        std::chrono::milliseconds age;
        bool reused;
    };
    // The ages 3900 ms and 4100 ms sit on either side of the four-second limit, and the exact edge
    // is left open. Signature "b" is refused at 10 ms although the report is fresh, because a
    // changed signature alone ends reuse.
    for (const Case& c : {Case{"a", 0ms, true}, Case{"a", 3900ms, true}, Case{"a", 4100ms, false}, Case{"b", 10ms, false}}) {
        const IntegrityReport* got = cache.reusable(c.signature, t0 + c.age);
        EXPECT_EQ(got != nullptr, c.reused) << c.signature << " " << c.age.count();
        // The expectation above does not stop the test, so the pointer is checked before it is
        // read. Finding 7 shows that the stored report came back and not an empty one.
        if (got) {
            EXPECT_EQ(got->plain_files, 7);
        }
    }
}

TEST(DashboardCaches, MailDiagnosticsAreReusedForFifteenSecondsUnlessEmpty) {
    const auto t0 = DashboardClock::time_point{} + 100s;
    MailDiagnosticsCache cache;
    EXPECT_FALSE(cache.reusable(t0));
    // The stored result is keyed by time alone, with no signature. Reads at 14 and 16 seconds then
    // bracket the fifteen-second limit.
    cache.store({true, "Relay ok"}, t0);
    EXPECT_TRUE(cache.reusable(t0 + 14s));
    EXPECT_FALSE(cache.reusable(t0 + 16s));
    EXPECT_FALSE(cache.reusable(t0 + 1s, true));  // forced
    // Storing again replaces the earlier result. The next read is only one second later, well
    // inside the window, so the refusal comes from what was stored and not from its age.
    cache.store({false, ""}, t0);
    EXPECT_FALSE(cache.reusable(t0 + 1s));  // an empty message is asked again at once
}

TEST(DashboardCaches, MailStatValue) {
    const std::string sender = "onboarding@resend.dev";
    struct Case {
        MailDiagnostics d;
        const char* expected;
    };
    // A successful result gives "Ready" whatever the sender is. Among the failures, a message that
    // contains the sender address or speaks of the test recipient gives "Test", and the missing
    // key and the empty message both give "Missing".
    for (const Case& c : {Case{{true, "Resend API is active."}, "Ready"},
                          Case{{false, "Current sender is onboarding@resend.dev and can only deliver"}, "Test"},
                          Case{{false, "No TEST RECIPIENT is configured"}, "Test"},
                          Case{{false, "Resend API key is missing."}, "Missing"},
                          Case{{false, ""}, "Missing"}}) {
        EXPECT_EQ(mail_stat_value(c.d, sender), c.expected) << c.d.message;
    }
}

// Row a has both a target and details and shows only the target. Row b has no target, so its
// details take that place, and row c has neither, which leaves the last column empty but keeps its
// separator.
TEST(AuditTab, OneLinePerRowWithTargetElseDetails) {
    EXPECT_EQ(audit_tab_text({}), "No audit records");
    AuditLogRow a{3, "admin", "encrypt", "/v/a.txt", "success", "ignored", "t", "", ""};
    AuditLogRow b{2, "admin", "login", "", "failed", "Wrong password", "t", "", ""};
    AuditLogRow c{1, "admin", "panic_lock", "", "success", "", "t", "", ""};
    EXPECT_EQ(audit_tab_text({a, b, c}),
              "3 | admin | encrypt | success | /v/a.txt\n2 | admin | login | failed | Wrong password\n"
              "1 | admin | panic_lock | success | ");
}

TEST(HeaderRules, RuntimeNoteAndZeroKnowledgeBadge) {
    // The two arguments pull in opposite directions: the guarded note needs the first to be false
    // and the second to be true. Either one being wrong is enough for the risk note.
    EXPECT_EQ(runtime_note_key(false, true), "runtime_guarded");
    EXPECT_EQ(runtime_note_key(true, true), "runtime_risk_detected");
    EXPECT_EQ(runtime_note_key(false, false), "runtime_risk_detected");
    struct Case {
        bool posture, requested;
        std::vector<std::string> keys;
        const char* tooltip;
    };
    // A full posture shows the badge alone. A request without the full posture shows the badge and
    // the "off" key together but keeps the summary tooltip, and only when neither holds does the
    // tooltip change to the mode copy.
    for (const Case& c : {Case{true, true, {"strict_zero_badge"}, "strict_zero_summary"},
                          Case{false, true, {"strict_zero_badge", "strict_zero_off"}, "strict_zero_summary"},
                          Case{false, false, {"strict_zero_off"}, "strict_zero_mode_copy"}}) {
        const ZeroKnowledgeBadge badge = zero_knowledge_badge(c.posture, c.requested);
        EXPECT_EQ(badge.text_keys, c.keys);
        EXPECT_EQ(badge.tooltip_key, c.tooltip);
    }
}

// ---- the walk and the store-backed views -------------------------------------------------------

class DashboardStoreTest : public FlowsTest {
protected:
    // The order matters: the base fixture comes first, then the account, and only then the login
    // that yields the session fill_vault encrypts with. The sub folder is there so that the walk
    // has to descend.
    void SetUp() override {
        FlowsTest::SetUp();
        create_user("admin", kOwnerPassword);
        session_ = authenticate_user("admin", kOwnerPassword);
        vault_ = home_.home() / "vault";
        fs::create_directories(vault_ / "sub");
    }

    // Two good containers, one cut short, one legacy header and two plain files.
    void fill_vault() {
        for (const char* name : {"a.txt", "sub/b.txt", "cut.txt"}) {
            write_file(vault_ / name, std::string(3000, 'x'));
            // Encryption leaves the container at the path of the original, so these three names
            // remain three files in the walk. ASSERT_TRUE returns from this helper only; the
            // calling test carries on after a failure.
            ASSERT_TRUE(encrypt_file({}, vault_ / name, "File-Pass-123!", session_, "", "AESGCM"));
        }
        // The protection on the encrypted file is lifted first, because the lines below overwrite
        // that same path.
        unprotect_encrypted_path(vault_ / "cut.txt");
        const std::string whole = read_file(vault_ / "cut.txt");
        // Only the last 40 bytes are dropped. The start of the container stays intact, so the file
        // is still recognised as one and is counted as corrupted instead of plain.
        write_file(vault_ / "cut.txt", whole.substr(0, whole.size() - 40));
        // The four leading characters are what put this file in the legacy count; the hundred
        // bytes after them are filler and form no real container.
        write_file(vault_ / "old.bin", std::string("SEC5") + std::string(100, '\1'));
        write_file(vault_ / "plain.txt", "hello");
        write_file(vault_ / "sub/plain2.txt", "hello");
        // A link to a file outside the vault is not followed.
        write_file(home_.home() / "outside.txt", "outside");
        // Following this link would raise the plain count from 2 to 3 and the progress total from
        // 6 to 7, so the walk test would notice.
        fs::create_symlink(home_.home() / "outside.txt", vault_ / "link.txt");
    }

    UserSession session_;
    fs::path vault_;
};

TEST_F(DashboardStoreTest, WalkCountsEveryStateAndReportsProgress) {
    fill_vault();
    // An interval of zero turns off the throttling of progress reports. The exact number of
    // reports expected below depends on it.
    ScopedEnv every_report("MARVOLANE_PROGRESS_EMIT_INTERVAL", "0");
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    const OperationContext ctx([&](const ProgressReport& p) { seen.emplace_back(p.processed, p.total); });
    const IntegrityReport r = walk_vault_integrity(ctx, vault_, "admin");
    // The six files split into two plain, one legacy and one corrupted, and the two good
    // containers, a.txt and sub/b.txt, raise no counter at all.
    EXPECT_EQ(r.plain_files, 2);
    EXPECT_EQ(r.legacy_files, 1);
    EXPECT_EQ(r.corrupted_items, 1);
    EXPECT_EQ(r.repack_needed_files, 0);
    EXPECT_EQ(r.paused_jobs, 0);
    EXPECT_FALSE(r.secret_store.empty());
    // This has to be an ASSERT, since calling back() on an empty vector is undefined. There is one
    // report for each file, and the last one reads 6 of 6.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen.back(), std::make_pair(std::int64_t{6}, std::int64_t{6}));

    // A vault folder that does not exist gives a report of zeros and no exception.
    const IntegrityReport none = walk_vault_integrity({}, home_.home() / "missing", "admin");
    EXPECT_EQ(none.plain_files + none.legacy_files + none.corrupted_items, 0);
}

TEST_F(DashboardStoreTest, AStopEndsTheWalkWithoutAReport) {
    fill_vault();
    ScopedEnv every_report("MARVOLANE_PROGRESS_EMIT_INTERVAL", "0");
    StopSource before;
    before.request_stop();
    // The stop is already set when the walk starts, and the context has no progress callback, so
    // stopping does not depend on one being present.
    EXPECT_THROW(walk_vault_integrity(OperationContext({}, before.token()), vault_, "admin"), OperationStopped);
    StopSource midway;
    int inspected = 0;
    // The callback holds midway and inspected by reference, so both must outlive the context. It
    // records the count before asking for the stop.
    const OperationContext ctx(
        [&](const ProgressReport& p) {
            inspected = static_cast<int>(p.processed);
            if (p.processed == 2) midway.request_stop();
        },
        midway.token());
    EXPECT_THROW(walk_vault_integrity(ctx, vault_, "admin"), OperationStopped);
    // The stop is requested from inside the second report. A count still at 2 proves that no third
    // file was reported before the exception, out of the six in the vault.
    EXPECT_EQ(inspected, 2);
}

TEST_F(DashboardStoreTest, ManagementTabOnDefaults) {
    const ManagementData data = read_management_data(false);
    // The closing notes are taken from the posture function and not written out, so their wording
    // can change without touching this test. Everything before them is fixed text and pins the
    // defaults, including the order of the preview extensions.
    EXPECT_EQ(management_tab_text(data),
              "Air-gapped mode: off\nOffline MFA: off\nTPM required: off\nCentral URL: not configured\n"
              "Preview extensions: .txt, .md, .pdf, .png, .jpg, .jpeg, .json, .cpp, .c, .cs, .java, .go, .js, .ts, "
              ".html, .css, .xml, .yaml, .yml, .sh, .ps1, .sql, .mp3, .mp4\n"
              "Chunk size: 1 MB\nOpen/preview RAM limit: 32 MB\nRuntime risk: no\nConfig signature: ok\n\n"
              "Managed users: 0\nTrusted devices: 0\nPolicy snapshots: 0\n\n"
              "Strict zero-knowledge: no\nLocal-first workspace: yes\nServer-side plaintext: no\n\n" +
                  get_zero_knowledge_posture().notes);
}

TEST_F(DashboardStoreTest, CentralManagementPanels) {
    save_trusted_device("admin", "fp-1", "Laptop");
    create_policy_snapshot("production-mode", nlohmann::json{{"app_mode", "production"}});
    EnterpriseControlsUpdate update;
    update.strict_zero_knowledge_mode = true;
    update.central_management_url = "https://central.example.org";
    set_enterprise_controls(update);

    CentralManagementView v = central_management_view(read_management_data(true));
    EXPECT_EQ(v.subtitle_key, "strict_zero_mode_copy");  // requested, not the full posture
    EXPECT_EQ(v.posture_intro_key, "strict_zero_mode_copy");
    // One device and one snapshot were saved above. The admin account made in SetUp is not
    // counted, so the users line stays at 0.
    EXPECT_EQ(v.side_lines, (std::vector<std::string>{"Users 0", "Devices 1", "Snapshots 1", "Chunk 1 MB"}));
    EXPECT_EQ(v.users, "No managed users.");
    EXPECT_EQ(v.devices, "Laptop | fp-1 | trusted=True");
    // Searching backwards from position 0 can only match at the very start, so this checks a
    // prefix. The rest of the snapshot line is left open.
    EXPECT_EQ(v.snapshots.rfind("#1 | production-mode | ", 0), 0u) << v.snapshots;
    EXPECT_NE(v.enterprise.find("Central URL: https://central.example.org\n"), std::string::npos);
    EXPECT_NE(v.enterprise.find("\nNative backend: Built-in software path\nNative version: software-fallback\n"
                                "Runtime risk: no\nConfig signature: ok"),
              std::string::npos)
        << v.enterprise;
    EXPECT_EQ(v.posture.rfind("Strict zero-knowledge: False\nLocal-first workspace: True\nServer-side plaintext: False\n\n", 0), 0u);

    // The update object still carries the strict mode and the URL from before, so this call adds
    // one setting to them. Together with container-only mode it turns the posture from False to
    // True and the subtitle to the summary.
    update.disable_recovery_reset = true;
    set_enterprise_controls(update);
    set_config("container_only_mode", "1");
    v = central_management_view(read_management_data(false));
    EXPECT_EQ(v.subtitle_key, "strict_zero_summary");
    EXPECT_EQ(v.posture.rfind("Strict zero-knowledge: True\n", 0), 0u);
}

TEST(HealthLines, EveryLineInOrder) {
    HealthInputs in;
    in.mail_message = "Resend API is active.";
    in.owner_email = "owner@example.org";
    in.vault_root = "/v/payload";
    in.watcher_running = true;
    in.update_source = "https://updates.example.org/release/version.json";
    // The fields are filled by position: the fourth number appears as "Repack needed: 2" and the
    // last text as the secret store. Reordering the members of the struct would change what this
    // builds.
    in.vault_report = IntegrityReport{0, 0, 0, 2, 0, true, "keyring"};
    in.trusted_devices = 1;
    in.extension_policies = 3;
    in.secure_notes = 4;
    in.password_items = 5;
    in.native_version = "software-fallback";
    in.protection_mode = "chattr-fallback";
    in.guard.has_runtime_risk = true;
    in.guard.debugger_flags = {"tracer_attached", "ld_preload"};
    in.config_signature_valid = false;
    // Timeout, chunk size and RAM limit were not set above, so 15 minutes, 8 MB and 32 MB are the
    // defaults of the input struct. Lists are joined with a comma and a space, and an empty list
    // prints "none".
    EXPECT_EQ(joined(health_check_lines(in)),
              "Mail: Resend API is active.\nDatabase: owner@example.org\nVault root: /v/payload\nWatcher: running\n"
              "Update source: https://updates.example.org/release/version.json\nSecret store: keyring\n"
              "Repack needed: 2\nSession timeout: 15 minute(s)\nTrusted devices: 1\nExtension policies: 3\n"
              "Secure notes: 4\nPassword items: 5\nChunk size: 8 MB\nOpen/preview RAM limit: 32 MB\n"
              "Native backend: Built-in software path\nNative backend version: software-fallback\n"
              "Protection helper: chattr-fallback / fallback\nRuntime risk: yes\nReverse tools: none\n"
              "Debugger flags: tracer_attached, ld_preload\nConfig signature: invalid");
    // Without an owner email the database line falls back to "initialized". Without a vault report
    // the secret store is "unknown" and the repack count 0, so both lines still keep their places.
    HealthInputs locked;
    locked.vault_root = "/gone";
    const auto lines = health_check_lines(locked);
    EXPECT_EQ(lines[1], "Database: initialized");
    EXPECT_EQ(lines[3], "Watcher: stopped");
    EXPECT_EQ(lines[5], "Secret store: unknown");
    EXPECT_EQ(lines[6], "Repack needed: 0");
}

TEST_F(DashboardStoreTest, HealthInputsFromTheStoreSeeAnOutsideSettingsEdit) {
    set_config("owner_email", kOwnerEmail);
    upsert_secure_note("admin", "n1", "sealed");
    upsert_secure_item("admin", "password", "mail", "sealed");
    // This second item is of another kind. The password count must stay at 1 although two secure
    // items are stored.
    upsert_secure_item("admin", "token", "ci", "sealed");
    HealthRequest request;
    request.vault_root = vault_;
    request.session_user = "admin";
    request.primary_user = "admin";
    // A mail result supplied in the request is used as it is, and the same result is handed back
    // through the last argument.
    request.mail = MailDiagnostics{true, "cached message"};
    MailDiagnostics used;
    HealthInputs in = collect_health_inputs({}, request, &used);
    EXPECT_EQ(in.mail_message, "cached message");
    EXPECT_EQ(used.message, "cached message");
    EXPECT_EQ(in.owner_email, kOwnerEmail);
    EXPECT_EQ(in.secure_notes, 1);
    EXPECT_EQ(in.password_items, 1);
    ASSERT_TRUE(in.vault_report);
    // The signature is checked as valid before the direct edit below, so the later change to
    // invalid can only come from that edit.
    EXPECT_TRUE(in.config_signature_valid);

    // A critical setting changed in the database file without the signed write.
    with_connection([](EncryptedSQLiteConnection& conn) {
        conn.execute("UPDATE app_config SET config_value = 'attacker@example.org' WHERE config_key = 'owner_email'");
    });
    // Only the session user is cleared, and the primary user stays set to admin. The note count
    // still falls from 1 to 0, so it follows the session and not the primary user.
    request.session_user.clear();
    in = collect_health_inputs({}, request);
    EXPECT_FALSE(in.config_signature_valid);
    EXPECT_EQ(in.secure_notes, 0);  // nothing of a user's secrets while locked
    EXPECT_EQ(health_check_lines(in).back(), "Config signature: invalid");
}

}  // namespace
