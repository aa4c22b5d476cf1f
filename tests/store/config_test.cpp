/*
 * Exercises the settings store from outside: tests write through the public setters or
 * import_app_settings, then check what the getters return or what the app_config rows hold. The
 * raw_ helpers go straight to the decrypted database, so a test can alter a row without the
 * signing that an ordinary write brings. Two internal rows recur: the signature over the critical
 * settings, and the seed that keys it when no secret slot is available. Home directory and store
 * caches go together, so a test that switches homes resets the caches before it touches the store
 * again.
 */
#include "store/config.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "store/audit.h"
#include "store/audit_json.h"
#include "base/bytes.h"
#include "store/schema.h"
#include "store/secret_store.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

using namespace marvolane;
using marvolane::testing::IsolatedHome;
using marvolane::testing::ScopedEnv;
using marvolane::testing::TempDir;

namespace {

// Changes made behind the program's back, straight on the decrypted database.
void raw_sql(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    // Bypasses set_config, so the signature row is left as it was. That is what makes an edit of a
    // critical row made through here show up as a mismatch later.
    with_connection([&](EncryptedSQLiteConnection& conn) { conn.execute(sql, params); });
}

std::optional<std::string> raw_value(const std::string& key) {
    return with_connection([&](EncryptedSQLiteConnection& conn) -> std::optional<std::string> {
        const auto r = conn.query_one("SELECT config_value FROM app_config WHERE config_key = ?", {key});
        if (!r) return std::nullopt;
        return r->text("config_value");
    });
}

std::string raw_updated_at(const std::string& key) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        const auto r = conn.query_one("SELECT updated_at FROM app_config WHERE config_key = ?", {key});
        return r ? r->text("updated_at") : std::string();
    });
}

// A stand-in for secret-tool that keeps each slot in a file, so the secret-slot path runs for real.
class FakeKeyring {
public:
    // The bin folder goes in front of the old PATH so that this secret-tool is found first, while
    // the rest stays for the cat and rm that the script calls. getenv may return null, and a
    // std::string must not be built from null.
    FakeKeyring()
        : path_("PATH", (dir_.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
          store_("MARVOLANE_FAKE_KEYRING", (dir_.path() / "slots").string()) {
        std::filesystem::create_directories(dir_.path() / "bin");
        std::filesystem::create_directories(dir_.path() / "slots");
        const auto tool = dir_.path() / "bin" / "secret-tool";
        // The script drops the command word, then scans the remaining words for "account" and
        // takes the word after it as the file name. For example, "lookup service S account A"
        // reads slots/A. Store copies standard input to that file, lookup exits 1 when the file is
        // missing, and a call without an account or with another command exits 2.
        marvolane::testing::write_file(tool,
                                       "#!/bin/sh\n"
                                       "cmd=\"$1\"; shift; acct=\"\"\n"
                                       "while [ $# -gt 0 ]; do [ \"$1\" = account ] && acct=\"$2\"; shift; done\n"
                                       "[ -n \"$acct\" ] || exit 2\n"
                                       "f=\"$MARVOLANE_FAKE_KEYRING/$acct\"\n"
                                       "case \"$cmd\" in\n"
                                       "  store) cat > \"$f\" ;;\n"
                                       "  lookup) [ -f \"$f\" ] || exit 1; cat \"$f\" ;;\n"
                                       "  clear) rm -f \"$f\" ;;\n"
                                       "  *) exit 2 ;;\n"
                                       "esac\n");
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    std::filesystem::path slot_file(const std::string& slot) const { return dir_.path() / "slots" / slot; }

private:
    // Members are built in declaration order, and the initialisers of path_ and store_ call
    // dir_.path(), so dir_ must stay first. Destruction runs in reverse, so the two environment
    // overrides end before the folder they point to does.
    TempDir dir_;
    ScopedEnv path_, store_;
};

}  // namespace

class ConfigTest : public ::testing::Test {
protected:
    // home_ is constructed before SetUp and destroyed after TearDown, so both resets happen while
    // the isolated home is in place. Without them, state cached under one test's home could be
    // used in the next.
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }
    IsolatedHome home_;
};

TEST_F(ConfigTest, GetAndSetRoundTrip) {
    EXPECT_EQ(get_config("mail_host"), "");
    EXPECT_EQ(get_config("mail_host", "dflt"), "dflt");
    set_config("mail_host", "smtp.example.org");
    EXPECT_EQ(get_config("mail_host", "dflt"), "smtp.example.org");
    set_config("mail_host", "");
    EXPECT_EQ(get_config("mail_host", "dflt"), "");  // an empty stored value is still a value
    set_config("owner_email", "o@example.org");
    EXPECT_EQ(get_config("owner_email"), "o@example.org");
}

TEST_F(ConfigTest, NewDatabaseBaselineThenOkWithSeedFallback) {
    // No secret service on this machine: the seed row carries the signing secret.
    const auto first = verify_config_signature();
    EXPECT_TRUE(first.available);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.reason, "baseline-created");
    const auto seed = raw_value(kConfigSeedKey);
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(seed->size(), 64u);
    EXPECT_EQ(seed->find_first_not_of("0123456789abcdef"), std::string::npos);
    // An installation without critical settings signs "{}" with the seed text's bytes.
    EXPECT_EQ(raw_value(kConfigSignatureKey), to_hex(hmac_sha256(*seed, "{}")));

    const auto second = verify_config_signature();
    EXPECT_TRUE(second.valid);
    EXPECT_EQ(second.reason, "ok");
    set_config("policy_forced_algorithm", "AESGCM");
    EXPECT_EQ(raw_value(kConfigSeedKey), seed);  // later signings reuse the seed
    EXPECT_EQ(verify_config_signature().reason, "ok");
}

// The critical keys are written as policy, owner, app, yet the payload lists app_mode,
// owner_email, policy_forced_algorithm: it is sorted by key, has no spaces, and leaves mail_host
// out. Order and spelling are input to the HMAC, so a change to either would invalidate signatures
// already stored.
TEST_F(ConfigTest, SignatureIsHmacOfTheSortedAsciiPayload) {
    set_config("policy_forced_algorithm", "AESGCM");
    // The two escaped bytes are UTF-8 for U+00FC, which the payload must spell as an ASCII escape.
    // The second hex escape ends after BC because the letter r is not a hex digit.
    set_config("owner_email", "j\xC3\xBCrgen@example.de");
    set_config("mail_host", "not critical");
    set_config("app_mode", "production");
    const std::string payload = with_connection([](EncryptedSQLiteConnection& c) { return critical_config_payload(c); });
    EXPECT_EQ(payload,
              "{\"app_mode\":\"production\",\"owner_email\":\"j\\u00fcrgen@example.de\","
              "\"policy_forced_algorithm\":\"AESGCM\"}");
    // The loop variable is unsigned because a plain char may be signed; a byte such as 0xC3 would
    // then be negative and pass the comparison.
    for (unsigned char ch : payload) EXPECT_LT(ch, 0x80);
    const auto seed = raw_value(kConfigSeedKey);
    ASSERT_TRUE(seed);
    EXPECT_EQ(raw_value(kConfigSignatureKey), to_hex(hmac_sha256(*seed, payload)));
}

TEST_F(ConfigTest, OutsideEditsOfCriticalRowsAreDetected) {
    struct Case {
        const char* name;
        std::string sql;
        std::vector<SqlValue> params;
        bool still_valid;
    };
    // Rows marked false touch the signed payload, the signature or the key. Replacing the seed
    // leaves payload and signature alone, but the HMAC is then computed with another key, so the
    // result still differs. Rows marked true touch keys outside the payload. The INSERT values
    // follow the column order config_key, config_value, updated_at.
    const std::vector<Case> cases = {
        {"change forced algorithm", "UPDATE app_config SET config_value = 'CHACHA20' WHERE config_key = 'policy_forced_algorithm'", {}, false},
        {"turn strict mode off", "UPDATE app_config SET config_value = '0' WHERE config_key = 'strict_zero_knowledge_mode'", {}, false},
        {"delete a critical row", "DELETE FROM app_config WHERE config_key = 'owner_email'", {}, false},
        {"add a critical row", "INSERT INTO app_config VALUES ('allow_external_open', '1', 't')", {}, false},
        {"edit the signature", "UPDATE app_config SET config_value = ? WHERE config_key = '__critical_config_sig'", {std::string(64, '0')}, false},
        {"replace the seed", "UPDATE app_config SET config_value = ? WHERE config_key = '__critical_config_seed'", {random_hex(32)}, false},
        {"change a non-critical key", "UPDATE app_config SET config_value = 'evil' WHERE config_key = 'mail_host'", {}, true},
        {"add a non-critical key", "INSERT INTO app_config VALUES ('mail_port', '25', 't')", {}, true},
        {"change another non-critical key", "UPDATE app_config SET config_value = 'x' WHERE config_key = 'mail_user'", {}, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own home, and the caches must be reset after the switch, or the case
        // would run on what the previous one left.
        IsolatedHome fresh;
        reset_store_caches_for_tests();
        set_config("policy_forced_algorithm", "AESGCM");
        set_config("strict_zero_knowledge_mode", "1");
        set_config("owner_email", "o@example.org");
        set_config("mail_host", "smtp.example.org");
        set_config("mail_user", "u");
        ASSERT_EQ(verify_config_signature().reason, "ok") << c.name;
        raw_sql(c.sql, c.params);
        const auto r = verify_config_signature();
        EXPECT_EQ(r.valid, c.still_valid) << c.name;
        EXPECT_EQ(r.reason, c.still_valid ? "ok" : "config-signature-mismatch") << c.name;
        if (!c.still_valid) {
            // The mismatch lasts until the next ordinary write re-signs the current state.
            EXPECT_FALSE(verify_config_signature().valid) << c.name;
            set_config("mail_port", "587");
            EXPECT_EQ(verify_config_signature().reason, "ok") << c.name;
        }
    }
}

TEST_F(ConfigTest, NonCriticalWriteRewritesTheSignatureRow) {
    set_config("policy_versions_to_keep", "10");
    const auto sig = raw_value(kConfigSignatureKey);
    const std::string stamp = raw_updated_at(kConfigSignatureKey);
    // The pause keeps the two updated_at texts from being equal; it works only if the stamps
    // resolve steps of 5 ms or less. The signature itself must stay the same, since mail_host does
    // not enter the payload and the HMAC of the same bytes under the same key does not change.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    set_config("mail_host", "h");
    EXPECT_EQ(raw_value(kConfigSignatureKey), sig);
    EXPECT_NE(raw_updated_at(kConfigSignatureKey), stamp);
}

TEST_F(ConfigTest, SigningSecretLivesInTheSecretSlotWhenAvailable) {
    FakeKeyring keyring;
    set_config("policy_forced_algorithm", "AESGCM");
    EXPECT_FALSE(raw_value(kConfigSeedKey).has_value());
    ASSERT_TRUE(std::filesystem::exists(keyring.slot_file(kConfigSignatureSlot)));
    const auto secret = load_secret(kConfigSignatureSlot);
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 32u);
    const std::string payload = "{\"policy_forced_algorithm\":\"AESGCM\"}";
    // The loaded secret is 32 raw bytes, which may include zero bytes, so key and payload are
    // passed with explicit lengths. This differs from the seed fallback, where the key is the hex
    // text itself.
    EXPECT_EQ(raw_value(kConfigSignatureKey), to_hex(hmac_sha256(secret->data(), secret->size(), payload.data(), payload.size())));
    EXPECT_EQ(verify_config_signature().reason, "ok");

    // A restore on a machine whose store lacks the secret: a new one is made, the old signature
    // reads as a mismatch, and the next ordinary write signs again.
    std::filesystem::remove(keyring.slot_file(kConfigSignatureSlot));
    EXPECT_EQ(verify_config_signature().reason, "config-signature-mismatch");
    set_config("mail_host", "h");
    EXPECT_EQ(verify_config_signature().reason, "ok");
}

TEST_F(ConfigTest, MinArgon2MemoryBoundsAndFallback) {
    // A value that parses is held to 16 through 512: 4096 becomes 512, and both 1 and -5 become
    // 16. Text that is not a whole number, such as abc, 12.5 or an empty string, gives the default
    // of 128. Surrounding spaces and a plus sign are accepted. The long run of nines exceeds 64
    // bits yet yields 512, so overflow must count as too large and not as unreadable.
    const std::pair<const char*, int> cases[] = {
        {"4096", 512}, {"1", 16}, {"abc", 128}, {"", 128}, {" 256 ", 256}, {"-5", 16}, {"12.5", 128},
        {"99999999999999999999999", 512}, {"+64", 64}};
    EXPECT_EQ(get_policy_min_argon2_memory_mb(), 128);
    for (const auto& [stored, expected] : cases) {
        set_config("policy_min_argon2_memory_mb", stored);
        EXPECT_EQ(get_policy_min_argon2_memory_mb(), expected) << stored;
    }
}

TEST_F(ConfigTest, TypedGetterDefaults) {
    EXPECT_TRUE(get_policy_allowed_extensions().empty());
    EXPECT_EQ(get_policy_max_file_size_mb(), 0);
    EXPECT_EQ(get_policy_forced_algorithm(), "");
    EXPECT_EQ(get_policy_versions_to_keep(), 10);
    EXPECT_EQ(get_policy_preview_extensions(), split_config_list(kDefaultPreviewExtensions));
    EXPECT_EQ(get_policy_preview_extensions().size(), 24u);
    EXPECT_EQ(get_performance_chunk_size_mb(), 8);
    EXPECT_EQ(get_performance_ram_open_mb(), 32);
    const auto pc = get_performance_controls();
    EXPECT_EQ(pc.chunk_size_mb, 8);
    EXPECT_EQ(pc.ram_open_mb, 32);
    EXPECT_EQ(get_session_timeout_minutes(), 15);
    EXPECT_EQ(get_session_timeout_minutes(30), 30);
}

TEST_F(ConfigTest, PerformanceControlsAreBoundedButRawGettersAreNot) {
    // The two plain getters return what is stored, and get_performance_controls applies the
    // limits: chunk size 100 comes back as 64, and performance_ram_open_mb 0 comes back as 4. Code
    // that needs bounded numbers has to go through the controls.
    set_config("performance_chunk_size_mb", "100");
    set_config("performance_ram_open_mb", "0");
    EXPECT_EQ(get_performance_chunk_size_mb(), 100);
    EXPECT_EQ(get_performance_ram_open_mb(), 0);
    const auto pc = get_performance_controls();
    EXPECT_EQ(pc.chunk_size_mb, 64);
    EXPECT_EQ(pc.ram_open_mb, 4);
}

TEST_F(ConfigTest, NonIntegerValuesFailTheStrictGetters) {
    // One import stores four texts that are not integers. The strict getters throw on them, empty
    // text included, where get_policy_min_argon2_memory_mb would fall back to 128. A caller must
    // therefore be ready for Error even though an unset key quietly gives a default.
    import_app_settings(nlohmann::json::parse(
        R"({"config":{"policy_max_file_size_mb":"abc","policy_versions_to_keep":"1.5",
                      "performance_chunk_size_mb":"","performance_ram_open_mb":"x"}})"));
    EXPECT_THROW(get_policy_max_file_size_mb(), Error);
    EXPECT_THROW(get_policy_versions_to_keep(), Error);
    EXPECT_THROW(get_performance_chunk_size_mb(), Error);
    EXPECT_THROW(get_performance_ram_open_mb(), Error);
    EXPECT_THROW(get_performance_controls(), Error);
    try {
        get_policy_max_file_size_mb();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("policy_max_file_size_mb"), std::string::npos);
    }
    // Nothing stored was changed by the failed reads.
    EXPECT_EQ(get_config("policy_max_file_size_mb"), "abc");
}

TEST_F(ConfigTest, SetPolicyValuesNormalisesAndBounds) {
    // The extension text is trimmed at its ends and lower-cased but not split on writing, so the
    // inner spaces, the empty entry and the second .txt survive in storage. The getter splits it
    // later, which drops the empty entry and keeps the duplicate. The last two arguments are
    // bounded before they are stored: 0 becomes 1 and 5000 becomes 1024.
    set_policy_values(64, "  .TXT, .Pdf ,,.txt ", 250, " chacha20 ", 3, 0, 5000);
    EXPECT_EQ(get_config("policy_min_argon2_memory_mb"), "64");
    EXPECT_EQ(get_config("policy_allowed_extensions"), ".txt, .pdf ,,.txt");
    EXPECT_EQ(get_config("policy_max_file_size_mb"), "250");
    EXPECT_EQ(get_config("policy_forced_algorithm"), "CHACHA20");
    EXPECT_EQ(get_config("policy_versions_to_keep"), "3");
    EXPECT_EQ(get_config("performance_chunk_size_mb"), "1");
    EXPECT_EQ(get_config("performance_ram_open_mb"), "1024");
    EXPECT_EQ(get_policy_allowed_extensions(), (std::vector<std::string>{".txt", ".pdf", ".txt"}));
    EXPECT_EQ(get_policy_max_file_size_mb(), 250);
    EXPECT_EQ(get_policy_forced_algorithm(), "CHACHA20");
    EXPECT_EQ(verify_config_signature().reason, "ok");
    // The last two arguments are optional, and leaving them out writes 8 and 32 over the earlier 1
    // and 1024; it does not keep the stored values.
    set_policy_values(128, "", 0, "", 10);
    EXPECT_EQ(get_config("performance_chunk_size_mb"), "8");
    EXPECT_EQ(get_config("performance_ram_open_mb"), "32");
}

TEST_F(ConfigTest, ListSplitting) {
    EXPECT_EQ(split_config_list(""), std::vector<std::string>{});
    EXPECT_EQ(split_config_list(" , ,"), std::vector<std::string>{});
    EXPECT_EQ(split_config_list(".A,.b , .C"), (std::vector<std::string>{".a", ".b", ".c"}));
    set_config("policy_preview_extensions", ".MD, .Txt");
    EXPECT_EQ(get_policy_preview_extensions(), (std::vector<std::string>{".md", ".txt"}));
}

TEST_F(ConfigTest, EnterpriseControlsDefaultsAndWrites) {
    auto ec = get_enterprise_controls();
    EXPECT_FALSE(ec.air_gapped_mode);
    EXPECT_FALSE(ec.offline_mfa_enabled);
    EXPECT_FALSE(ec.require_tpm_for_secrets);
    EXPECT_FALSE(ec.strict_zero_knowledge_mode);
    EXPECT_FALSE(ec.disable_recovery_reset);
    EXPECT_TRUE(ec.recipient_bound_shares);
    EXPECT_EQ(ec.preview_extensions.size(), 24u);
    EXPECT_EQ(ec.central_management_url, "");
    EXPECT_FALSE(ec.central_management_token);

    // offline_mfa_enabled is not set on the update, yet it reads back as 0 afterwards, not as the
    // empty string of an absent row: a field left alone is written too, with its default. A caller
    // that wants to keep a stored switch must therefore fill it in first.
    EnterpriseControlsUpdate u;
    u.air_gapped_mode = true;
    u.strict_zero_knowledge_mode = true;
    u.recipient_bound_shares = false;
    u.preview_extensions = " .TXT,.PNG ";
    u.central_management_url = "  https://admin.example.org  ";
    u.central_management_token = "  tok-123  ";
    set_enterprise_controls(u);
    EXPECT_EQ(get_config("air_gapped_mode"), "1");
    EXPECT_EQ(get_config("offline_mfa_enabled"), "0");
    EXPECT_EQ(get_config("recipient_bound_shares"), "0");
    EXPECT_EQ(get_config("policy_preview_extensions"), ".txt,.png");
    EXPECT_EQ(get_config("central_management_token"), "tok-123");
    ec = get_enterprise_controls();
    EXPECT_TRUE(ec.air_gapped_mode);
    EXPECT_TRUE(ec.strict_zero_knowledge_mode);
    EXPECT_FALSE(ec.recipient_bound_shares);
    EXPECT_EQ(ec.preview_extensions, (std::vector<std::string>{".txt", ".png"}));
    EXPECT_EQ(ec.central_management_url, "https://admin.example.org");
    EXPECT_TRUE(ec.central_management_token);
    EXPECT_EQ(verify_config_signature().reason, "ok");

    // Switches are on exactly when the trimmed value is "1".
    set_config("offline_mfa_enabled", " 1 ");
    set_config("air_gapped_mode", "true");
    ec = get_enterprise_controls();
    EXPECT_TRUE(ec.offline_mfa_enabled);
    EXPECT_FALSE(ec.air_gapped_mode);
}

TEST_F(ConfigTest, ZeroKnowledgePosture) {
    auto p = get_zero_knowledge_posture();
    EXPECT_FALSE(p.server_side_plaintext);
    EXPECT_TRUE(p.local_first_workspace);
    EXPECT_FALSE(p.container_gate_enabled);
    EXPECT_FALSE(p.offline_verification_available);
    EXPECT_TRUE(p.mail_required_for_verification);
    EXPECT_TRUE(p.recovery_present);
    EXPECT_FALSE(p.strict_zero_knowledge);
    EXPECT_EQ(p.notes,
              "Marvolane follows a local-first controlled-access posture. It reduces server-side knowledge and "
              "keeps plaintext local, but recovery and managed workflows mean the product should be described as "
              "zero-knowledge-oriented rather than strict zero-knowledge.");

    // Strictness needs several conditions at once. These two settings alone leave it false; with
    // container_only_mode and air_gapped_mode added, the posture turns strict, recovery is no
    // longer reported, and verification no longer needs mail.
    set_config("strict_zero_knowledge_mode", "1");
    set_config("disable_recovery_reset", "1");
    EXPECT_FALSE(get_zero_knowledge_posture().strict_zero_knowledge);  // the container gate is still off
    set_config("container_only_mode", "1");
    set_config("air_gapped_mode", "1");
    p = get_zero_knowledge_posture();
    EXPECT_TRUE(p.container_gate_enabled);
    EXPECT_TRUE(p.offline_verification_available);
    EXPECT_FALSE(p.mail_required_for_verification);
    EXPECT_FALSE(p.recovery_present);
    EXPECT_TRUE(p.strict_zero_knowledge);
    EXPECT_EQ(p.notes,
              "Marvolane follows a local-first controlled-access posture. Strict zero-knowledge mode is active: "
              "recovery reset is disabled, recipient-bound shares are available, new files avoid account-bound "
              "unwrap paths, and the mounted secure workspace is treated as the primary gate.");
}

TEST_F(ConfigTest, MailSettings) {
    auto m = load_mail_settings();
    EXPECT_EQ(m.host, "");
    EXPECT_EQ(m.port, "587");
    EXPECT_EQ(m.tls, "1");
    save_mail_settings(" smtp.example.org ", " 465 ", " user ", " pass word ", " Sender <s@example.org> ", false);
    m = load_mail_settings();
    EXPECT_EQ(m.host, "smtp.example.org");
    EXPECT_EQ(m.port, "465");
    EXPECT_EQ(m.username, "user");
    EXPECT_EQ(m.password, " pass word ");  // passwords are kept as typed
    EXPECT_EQ(m.sender, "Sender <s@example.org>");
    EXPECT_EQ(m.tls, "0");
    EXPECT_EQ(verify_config_signature().reason, "ok");
}

TEST_F(ConfigTest, SessionTimeout) {
    const std::pair<const char*, int> cases[] = {{"500", 120}, {"", 15}, {"  ", 15}, {"abc", 15}, {"0", 1}, {"45", 45}};
    for (const auto& [stored, expected] : cases) {
        set_config("session_timeout_minutes", stored);
        EXPECT_EQ(get_session_timeout_minutes(), expected) << stored;
    }
    set_session_timeout_minutes(0);
    EXPECT_EQ(get_config("session_timeout_minutes"), "1");
    set_session_timeout_minutes(1000);
    EXPECT_EQ(get_config("session_timeout_minutes"), "120");
}

TEST_F(ConfigTest, ExportLeavesOutSecretBearingKeys) {
    // Each value starts with "secret-", so the search of the whole exported text at the end
    // catches a leaked value under whatever name it appears. The delete-token key set next lacks
    // that prefix and is checked by name only.
    for (const auto& key : secret_bearing_config_keys()) set_config(key, "secret-" + key);
    set_config("__signed_delete_token_hmac_key", std::string(64, 'd'));
    set_config("owner_email", "o@example.org");
    set_config("mail_host", "h");
    const auto out = export_app_settings();
    ASSERT_TRUE(out.contains("config"));
    ASSERT_EQ(out.size(), 1u);
    const auto& config = out["config"];
    for (const char* key : {"mail_pass", "resend_api_key", "central_management_token", "offline_totp_secret",
                            "audit_signing_key", "__critical_config_seed", "__signed_delete_token_hmac_key"}) {
        EXPECT_FALSE(config.contains(key)) << key;
    }
    EXPECT_EQ(config["owner_email"], "o@example.org");
    EXPECT_EQ(config["mail_host"], "h");
    // The signature is exported although the seed is not. The importing side signs for itself, so
    // it does not rely on this row.
    EXPECT_TRUE(config.contains("__critical_config_sig"));
    const std::string text = out.dump(2, ' ', true);
    EXPECT_EQ(text.find("secret-"), std::string::npos);
}

TEST_F(ConfigTest, ImportRejectsMalformedPayloadsAndChangesNothing) {
    set_config("mail_host", "keep");
    const auto before = export_app_settings();
    // A config member that is not an object is refused, and so is a top level that is not one. An
    // explicit null counts as malformed, whereas a missing member is accepted below.
    for (const char* text : {R"({"config":["a","b"]})", R"({"config":"x"})", R"({"config":5})", R"([1,2])",
                             R"("config")", R"({"config":null})"}) {
        try {
            import_app_settings(nlohmann::ordered_json::parse(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Invalid settings payload") << text;
        }
    }
    import_app_settings(nlohmann::ordered_json::parse(R"({"other":1})"));  // no config member: nothing to do
    EXPECT_EQ(export_app_settings(), before);
}

TEST_F(ConfigTest, ImportKeepsInternalSecretsAndConvertsValues) {
    // The audit chain, the delete-token key and the offline secret exist before the import.
    log_audit("owner", "login", "", "success", "Local session started");
    with_connection([](EncryptedSQLiteConnection& conn) {
        set_config_unsigned(conn, "__signed_delete_token_hmac_key", std::string(64, 'd'));
        set_config_unsigned(conn, "offline_totp_secret", "JBFHX9CSUMMI2IFV");
    });
    set_config("mail_host", "old");
    const auto audit_key = get_config("audit_signing_key");
    const auto seed = get_config(kConfigSeedKey);
    ASSERT_FALSE(audit_key.empty());
    ASSERT_FALSE(seed.empty());

    import_app_settings(nlohmann::ordered_json::parse(R"({"config":{
        "mail_host":"new", "audit_signing_key":"aaaa", "__signed_delete_token_hmac_key":"bbbb",
        "offline_totp_secret":"cccc", "__critical_config_seed":"dddd", "owner_email":"o@example.org",
        "mail_port":25, "mail_tls":false, "allow_external_open":true, "resend_test_recipient":null,
        "__critical_config_sig":"0000", "mail_pass":"imported-pass"}})"));

    EXPECT_EQ(get_config("audit_signing_key"), audit_key);
    EXPECT_EQ(get_config("__signed_delete_token_hmac_key"), std::string(64, 'd'));
    EXPECT_EQ(get_config("offline_totp_secret"), "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(get_config(kConfigSeedKey), seed);
    EXPECT_EQ(get_config("mail_host"), "new");
    EXPECT_EQ(get_config("owner_email"), "o@example.org");
    EXPECT_EQ(get_config("mail_port"), "25");
    EXPECT_EQ(get_config("mail_tls"), "0");
    EXPECT_EQ(get_config("allow_external_open"), "1");
    EXPECT_EQ(get_config("resend_test_recipient", "<none>"), "");
    EXPECT_EQ(get_config("mail_pass"), "imported-pass");  // older exports carried it
    // The imported state is signed by this installation, and the audit chain still verifies.
    EXPECT_EQ(verify_config_signature().reason, "ok");
    EXPECT_TRUE(verify_audit_chain().valid);
}

TEST_F(ConfigTest, ExportImportRoundTripIntoAnotherInstallation) {
    set_policy_values(256, ".txt", 100, "HYBRID", 4, 16, 64);
    set_config("owner_email", "o@example.org");
    set_config("app_language", "fr");
    // The export must be taken before the home changes. The first installation's seed is not in
    // it, so the signature it carries could not verify in the second one; the ok at the end shows
    // that the import signed with the local secret.
    const std::string text = export_app_settings().dump(2, ' ', true);

    IsolatedHome other;
    reset_store_caches_for_tests();
    set_config("mail_host", "stays");
    import_app_settings(nlohmann::ordered_json::parse(text));
    EXPECT_EQ(get_policy_min_argon2_memory_mb(), 256);
    EXPECT_EQ(get_policy_forced_algorithm(), "HYBRID");
    EXPECT_EQ(get_performance_controls().chunk_size_mb, 16);
    EXPECT_EQ(get_config("owner_email"), "o@example.org");
    EXPECT_EQ(get_config("app_language"), "fr");
    EXPECT_EQ(get_config("mail_host"), "stays");  // keys not in the file keep their values
    EXPECT_EQ(verify_config_signature().reason, "ok");
    // TearDown runs only after other has gone out of scope, so the caches are dropped here while
    // that home still exists.
    reset_store_caches_for_tests();
}

TEST_F(ConfigTest, AppModeFromStoreThenEnvironment) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> env;
        const char* mode;
    } cases[] = {
        {std::nullopt, std::nullopt, "development"},
        {std::nullopt, " Production ", "production"},
        {"  ", "production", "production"},  // a blank stored value cannot override the environment
        {"DEVELOPMENT", "production", "development"},
        {" production ", std::nullopt, "production"},
        {std::nullopt, "   ", "development"},
    };
    init_database();
    for (const auto& c : cases) {
        ScopedEnv env("MARVOLANE_ENV", c.env);
        // All cases share one database, so the row of the previous case is removed first;
        // otherwise the cases without a stored value would still see it.
        with_connection([](EncryptedSQLiteConnection& conn) {
            conn.execute("DELETE FROM app_config WHERE config_key = 'app_mode'");
        });
        if (c.stored) set_config("app_mode", *c.stored);
        EXPECT_EQ(get_app_mode(), c.mode) << c.stored.value_or("-") << " / " << c.env.value_or("-");
        // c.mode is wrapped in a std::string so that == compares the text; between two char
        // pointers it would compare addresses.
        EXPECT_EQ(is_production_mode(), std::string(c.mode) == "production");
    }
}
