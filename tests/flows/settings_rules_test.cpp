// The save rules of the settings dialogs, against a real store: production mode with its bounds,
// forcing, masked token, snapshot and offline secret; the container preparation checks; the mail
// relay address; the policy form; the effective external-open time-out.
#include "flows/settings_rules.h"
#include "flows/open_file.h"

#include <gtest/gtest.h>

#include "flows/feature_gates.h"
#include "flows/keyed_error.h"
#include "flows_fixture.h"
#include "store/access_records.h"
#include "store/secure_db.h"
#include "base/text.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Runs the settings rules against a store whose environment overrides are cleared, so a variable
// set in the developer's shell cannot shift the expected defaults.
class SettingsRulesTest : public FlowsTest {
protected:
    // The form as the dialog opens it, with the time-out field set.
    static ProductionModeForm form_with_timeout(const std::string& timeout) {
        // Starts from the loaded form, so the fields a test does not touch are saved back with the
        // values they had on loading.
        ProductionModeForm form = load_production_mode_form();
        form.external_timeout = timeout;
        return form;
    }
    // Looks for the row itself. An empty string from get_config would not tell a missing key from
    // one stored empty, and the tests on refused saves need that difference.
    static bool has_row(const std::string& key) {
        return with_connection([&](EncryptedSQLiteConnection& conn) {
            return conn.query_one("SELECT 1 AS x FROM app_config WHERE config_key = ?", {key}).has_value();
        });
    }
    // As members these hold from the construction of the fixture, before SetUp, until it is
    // destroyed.
    ScopedEnv env_mode_{"MARVOLANE_ENV", std::nullopt};
    ScopedEnv env_timeout_{"MARVOLANE_EXTERNAL_OPEN_TIMEOUT", std::nullopt};
};

}  // namespace

// Two ranges apply one after the other: the form stores 30 to 900 seconds, and the value is
// bounded again, to at most 300, when it is used.
TEST_F(SettingsRulesTest, TimeOutFieldIsBoundedWhenStoredAndWhenUsed) {
    struct Case {
        const char* field;
        const char* stored;
        int used;
    };
    // "1000" is stored as 900 and used as 300; "10" and "-5" are raised to 30; a blank field
    // becomes 120. Out-of-range numbers are corrected, not refused.
    const Case cases[] = {
        {"1000", "900", 300}, {"10", "30", 30}, {"", "120", 120}, {" 45 ", "45", 45}, {"-5", "30", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        save_production_mode_form(form_with_timeout(c.field), "admin");
        EXPECT_EQ(get_config("external_open_timeout_seconds"), c.stored);
        EXPECT_EQ(external_open_timeout_seconds(), c.used);
    }
}

// The time-out must be parsed before the first write. Otherwise a refused form would leave some of
// its settings changed.
TEST_F(SettingsRulesTest, TimeOutThatIsNoWholeNumberStoresNothing) {
    // Taken before the refused saves, to show below that the configuration was not signed again
    // either.
    const std::string signature = get_config(kConfigSignatureKey);
    for (const char* field : {"abc", "12.5", "1e3", "+"}) {
        SCOPED_TRACE(field);
        ProductionModeForm form = form_with_timeout(field);
        // These two edits are valid in themselves, so they would show up in the store if anything
        // were written ahead of the time-out check.
        form.app_mode = "production";
        form.strict_zero_knowledge_mode = true;
        try {
            save_production_mode_form(form, "admin");
            ADD_FAILURE() << "saved";
        } catch (const KeyedError& e) {
            EXPECT_EQ(e.key(), "external_timeout_invalid");
            // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
            EXPECT_STREQ(e.what(), kExternalTimeoutInvalidText);
        }
        EXPECT_FALSE(has_row("app_mode"));
        EXPECT_FALSE(has_row("strict_zero_knowledge_mode"));
        EXPECT_TRUE(list_policy_snapshots(1).empty());
        EXPECT_EQ(get_config(kConfigSignatureKey), signature);
    }
}

// The order is stored value, then environment variable, then the default of 60 seconds.
TEST_F(SettingsRulesTest, EffectiveTimeOutReadsStoreThenEnvironment) {
    EXPECT_EQ(external_open_timeout_seconds(), 60);
    {
        // The variable lasts until the end of this block, so the cases after it run without an
        // environment value.
        ScopedEnv env("MARVOLANE_EXTERNAL_OPEN_TIMEOUT", "200");
        EXPECT_EQ(external_open_timeout_seconds(), 200);
        set_config("external_open_timeout_seconds", "  ");  // blank counts as unset
        EXPECT_EQ(external_open_timeout_seconds(), 200);
        // With both present, the stored value wins over the 200 from the environment.
        set_config("external_open_timeout_seconds", "90");
        EXPECT_EQ(external_open_timeout_seconds(), 90);
    }
    // set_config bypasses the form, so values below its minimum can reach the store. On use 5 is
    // raised to 15, 301 is cut to 300, and text that is no number falls back to 60.
    for (const auto& [stored, used] : std::vector<std::pair<std::string, int>>{{"5", 15}, {"abc", 60}, {"301", 300}}) {
        set_config("external_open_timeout_seconds", stored);
        EXPECT_EQ(external_open_timeout_seconds(), used) << stored;
    }
}

TEST_F(SettingsRulesTest, StrictZeroKnowledgeForcesTheControlsAndKeepsGatesOff) {
    ProductionModeForm form = form_with_timeout("60");
    form.strict_zero_knowledge_mode = true;
    // Both are set against what strict mode demands, so the "1" values below can only come from
    // the forcing.
    form.disable_recovery_reset = false;
    form.recipient_bound_shares = false;
    save_production_mode_form(form, "admin");
    // The loaded form had these gates on, as development is the mode here. Strict mode has to
    // store them as "0" regardless.
    for (const char* key : {"allow_share_exports", "allow_backup_exports", "allow_external_open"})
        EXPECT_EQ(get_config(key), "0") << key;
    EXPECT_EQ(get_config("disable_recovery_reset"), "1");
    EXPECT_EQ(get_config("recipient_bound_shares"), "1");
    // A gate switched on later behind the dialog's back stays off while strict mode is on.
    set_config("allow_share_exports", "1");
    EXPECT_FALSE(feature_allowed(kGateShareExports));
    const ProductionModeForm reread = load_production_mode_form();
    // The form shows the effective gate and not the stored "1", so saving it again does not carry
    // the bypass along.
    EXPECT_FALSE(reread.allow_share_exports);
    EXPECT_TRUE(reread.strict_zero_knowledge_mode);
    EXPECT_TRUE(verify_config_signature().valid);
}

// While a gate has no stored value of its own, development counts as on and production as off.
TEST_F(SettingsRulesTest, GatesWithoutStoredValuesFollowTheMode) {
    ProductionModeForm form = load_production_mode_form();
    EXPECT_EQ(form.app_mode, "development");
    EXPECT_TRUE(form.allow_share_exports && form.allow_backup_exports && form.allow_external_open);
    set_config("app_mode", "production");
    form = load_production_mode_form();
    EXPECT_EQ(form.app_mode, "production");
    // Holds only when all three gates are off, as one that is on makes the whole expression true.
    EXPECT_FALSE(form.allow_share_exports || form.allow_backup_exports || form.allow_external_open);
    set_config("app_mode", "staging");  // anything else reads as development
    EXPECT_EQ(load_production_mode_form().app_mode, "development");
}

// The form carries a fixed word in place of the token, so the save has to tell an untouched field
// from a new value.
TEST_F(SettingsRulesTest, TokenFieldShowsOnlyTheMask) {
    set_config("central_management_token", "tok-secret-1");
    ProductionModeForm form = form_with_timeout("60");
    EXPECT_EQ(form.central_management_token, "configured");
    struct Case {
        const char* field;
        const char* stored;
    };
    // The mask, in any letter case and with blanks around it, keeps the stored token. Other text
    // is trimmed and stored, and an empty field clears the token.
    const Case cases[] = {{"configured", "tok-secret-1"},
                          {"  CONFIGURED ", "tok-secret-1"},
                          {" tok-new-2 ", "tok-new-2"},
                          {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        form.central_management_token = c.field;
        save_production_mode_form(form, "admin");
        EXPECT_EQ(get_config("central_management_token"), c.stored);
        // The empty case has just cleared the token. It is put back so that the last check has
        // something to mask.
        if (std::string(c.stored) == "") set_config("central_management_token", "tok-secret-1");
    }
    EXPECT_EQ(load_production_mode_form().central_management_token, "configured");
}

TEST_F(SettingsRulesTest, SaveWritesTheSnapshotAndForcesMailFallbackOffInProduction) {
    // Switched on beforehand, so that the "0" below proves that saving in production turned it
    // off.
    set_config("mail_dev_fallback", "1");
    ProductionModeForm form = form_with_timeout("1000");
    form.app_mode = "production";
    form.preview_extensions = " .TXT,.Md ";
    form.central_management_url = " https://console.example.org ";
    form.container_only_mode = true;
    save_production_mode_form(form, "admin");

    EXPECT_EQ(get_config("app_mode"), "production");
    EXPECT_EQ(get_config("mail_dev_fallback"), "0");
    EXPECT_EQ(get_config("container_only_mode"), "1");
    // The stored list is trimmed and in lower case, whereas the snapshot below keeps the letter
    // case as typed.
    EXPECT_EQ(get_config("policy_preview_extensions"), ".txt,.md");
    EXPECT_EQ(get_config("central_management_url"), "https://console.example.org");
    const auto rows = list_policy_snapshots(5);
    // Only the form's save writes a snapshot; the plain set_config call above adds none.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("policy_name"), "production-mode");
    const auto snapshot = nlohmann::json::parse(rows[0].text("policy_json"));
    // The whole object is compared, so a field added to or dropped from the snapshot fails here.
    // The time-out is the bounded 900, not the typed 1000. The gates are true because the form was
    // loaded in development and its explicit values are saved, even though the mode changes to
    // production.
    const nlohmann::json expected = {
        {"app_mode", "production"},         {"external_open_timeout_seconds", 900},
        {"allow_share_exports", true},      {"allow_backup_exports", true},
        {"allow_external_open", true},      {"container_only_mode", true},
        {"auto_unmount_after_lock", false}, {"air_gapped_mode", false},
        {"offline_mfa_enabled", false},     {"require_tpm_for_secrets", false},
        {"strict_zero_knowledge_mode", false}, {"disable_recovery_reset", false},
        {"recipient_bound_shares", true},   {"preview_extensions", ".TXT,.Md"},
        {"central_management_url", "https://console.example.org"},
    };
    EXPECT_EQ(snapshot, expected);
    EXPECT_TRUE(verify_config_signature().valid);

    // Development leaves the fallback as the owner set it.
    set_config("mail_dev_fallback", "1");
    form.app_mode = "development";
    save_production_mode_form(form, "admin");
    EXPECT_EQ(get_config("mail_dev_fallback"), "1");
}

TEST_F(SettingsRulesTest, OfflineCodesMakeTheSecretOnceAndAnnounceIt) {
    ProductionModeForm form = form_with_timeout("60");
    // With offline codes and air-gapped mode both off, no secret is created.
    EXPECT_FALSE(save_production_mode_form(form, "admin").new_offline_secret);
    EXPECT_EQ(get_config("offline_totp_secret"), "");

    form.offline_mfa_enabled = true;
    // Saved with an empty user name, for which the URI must still carry a label; "owner" is
    // expected below.
    const auto first = save_production_mode_form(form, "");
    ASSERT_TRUE(first.new_offline_secret);
    EXPECT_EQ(first.new_offline_secret->secret, get_config("offline_totp_secret"));
    EXPECT_EQ(first.new_offline_secret->secret.size(), 32u);
    // rfind with position 0 tests for a prefix without searching the rest.
    EXPECT_EQ(first.new_offline_secret->uri.rfind("otpauth://totp/", 0), 0u);
    EXPECT_NE(first.new_offline_secret->uri.find("owner"), std::string::npos);
    EXPECT_NE(first.new_offline_secret->uri.find(first.new_offline_secret->secret), std::string::npos);
    // The secret exists now: saving again announces nothing and keeps it.
    form.offline_mfa_enabled = false;
    // Even with the two switches the other way round, the existing secret must survive. A new one
    // would make codes from an authenticator already set up useless.
    form.air_gapped_mode = true;
    EXPECT_FALSE(save_production_mode_form(form, "admin").new_offline_secret);
    EXPECT_EQ(get_config("offline_totp_secret"), first.new_offline_secret->secret);
}

TEST_F(SettingsRulesTest, ContainerPrepChecks) {
    // Nothing is stored yet, so both fields are the proposals computed from the application folder
    // and the default size.
    const ContainerPrepForm proposed = load_container_prep_form();
    EXPECT_EQ(proposed.vhd_path, (get_app_dir() / "vault" / "MarvolaneVault.vhdx").string());
    EXPECT_EQ(proposed.size_gb, "8");

    struct Case {
        const char* path;
        const char* size;
        const char* error;
        int stored_size;
    };
    // Sizes are bounded to 1 to 512 GB: 0 becomes 1, 9999 becomes 512, and blank means 8. The
    // ending is compared without regard to case, and only the last one counts, so ".vhdx.bak" is
    // refused. In the refused rows the stored size plays no part.
    const Case cases[] = {
        {"C:/vault/box.vhdx", "0", "", 1},
        {" /data/Box.VHD ", "", "", 8},
        {"/data/box.vhdx", "9999", "", 512},
        {"/data/box.vhdx", " 64 ", "", 64},
        {"/data/box.iso", "8", "VHD path must end with .vhd or .vhdx", 0},
        {"", "8", "VHD path must end with .vhd or .vhdx", 0},
        {"/data/box.vhdx.bak", "8", "VHD path must end with .vhd or .vhdx", 0},
        {"/data/box.vhdx", "eight", "Target size must be a whole number of GB.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " / " + c.size);
        if (*c.error) {
            EXPECT_EQ(error_of([&] { check_container_prep({c.path, c.size}); }), c.error);
            continue;
        }
        const ContainerPrepValues values = check_container_prep({c.path, c.size});
        save_container_prep(values);
        // The path is trimmed but keeps its letter case, which matters on file systems that tell
        // cases apart.
        EXPECT_EQ(get_config("container_vhd_path"), text::trim(c.path));
        EXPECT_EQ(get_config("container_vhd_size_gb"), std::to_string(c.stored_size));
    }
    // The 64 GB row was the last one saved, and the form now offers its path in place of the
    // computed proposal.
    EXPECT_EQ(load_container_prep_form().vhd_path, "/data/box.vhdx");
}

TEST_F(SettingsRulesTest, RelayAddressIsNormalizedAndChecked) {
    // Blanks go first, then the whole run of slashes at the end, so a path can be appended without
    // doubling them.
    EXPECT_EQ(normalize_api_base_url("  https://relay.example.org/// "), "https://relay.example.org");
    EXPECT_EQ(normalize_api_base_url("   "), default_api_base_url());
    struct Case {
        const char* base;
        const char* error;  // "" = accepted
    };
    // The scheme may be in any case and a path may follow. Plain http passes only for the local
    // machine. An empty address is an error here, although normalizing a blank one gives the
    // default.
    const Case cases[] = {
        {"https://relay.example.org", ""},
        {"HTTPS://relay.example.org/api", ""},
        {"http://127.0.0.1:8443", ""},
        {"http://localhost", ""},
        {"ftp://relay.example.org", "API relay URL must start with http:// or https://"},
        {"relay.example.org", "API relay URL must start with http:// or https://"},
        {"", "API relay URL is required."},
        {"http://relay.example.org",
         "Only https:// service addresses are allowed (plain http:// only for localhost, 127.0.0.1 or ::1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // An accepted address gives no message, which value_or turns into the empty string of the
        // table.
        EXPECT_EQ(validate_mail_settings(c.base).value_or(""), c.error);
    }
}

TEST_F(SettingsRulesTest, MailSaveStoresTheRelayOrNothing) {
    set_config("mail_from", "alerts@example.org");
    // The address is checked before either value is written, so a refused save leaves no row
    // behind, not even the fallback switch.
    EXPECT_THROW(save_mail_settings_form("ftp://relay.example.org", true), MailSettingsError);
    EXPECT_FALSE(has_row("api_base_url"));
    EXPECT_FALSE(has_row("mail_dev_fallback"));

    // Returns the normalized address, the same text that goes into the store.
    EXPECT_EQ(save_mail_settings_form(" https://relay.example.org/ ", true), "https://relay.example.org");
    EXPECT_EQ(get_config("api_base_url"), "https://relay.example.org");
    EXPECT_EQ(get_config("mail_dev_fallback"), "1");
    // Host, port and TLS were not set, so they show their defaults, while the sender comes from
    // the value stored above.
    const MailSettings mail = load_mail_settings();
    EXPECT_EQ(mail.host, "");
    EXPECT_EQ(mail.port, "587");
    EXPECT_EQ(mail.sender, "alerts@example.org");
    EXPECT_EQ(mail.tls, "1");
    save_mail_settings_form("https://relay.example.org", false);
    EXPECT_EQ(get_config("mail_dev_fallback"), "0");
    EXPECT_TRUE(verify_config_signature().valid);
}

TEST_F(SettingsRulesTest, PolicyFormRoundTripKeepsTheUneditedPolicies) {
    set_config("policy_allowed_extensions", ".txt,.pdf");
    // Stored in lower case on purpose: the dialog shows it in upper case, and the save writes that
    // form back.
    set_config("policy_forced_algorithm", "aesgcm");
    PolicyDialogData data = load_policy_dialog();
    EXPECT_EQ(data.form.allowed_extensions, ".txt,.pdf");
    EXPECT_EQ(data.form.forced_algorithm, "AESGCM");
    EXPECT_EQ(data.backends.native_version, "software-fallback");
    EXPECT_FALSE(data.backends.protection_mode.empty());

    // Five different numbers, so two fields mixed up on the way to the store or back would be
    // noticed.
    data.form.min_argon2_memory_mb = 64;
    data.form.max_file_size_mb = 2048;
    data.form.versions_to_keep = 3;
    data.form.chunk_size_mb = 16;
    data.form.ram_open_mb = 256;
    save_policy_form(data.form);
    const PolicyForm reread = load_policy_dialog().form;
    EXPECT_EQ(reread.min_argon2_memory_mb, 64);
    EXPECT_EQ(reread.max_file_size_mb, 2048);
    EXPECT_EQ(reread.versions_to_keep, 3);
    EXPECT_EQ(reread.chunk_size_mb, 16);
    EXPECT_EQ(reread.ram_open_mb, 256);
    // The list of extensions was not edited, yet the save writes the form back; a field lost on
    // loading would wipe the policy here.
    EXPECT_EQ(get_config("policy_allowed_extensions"), ".txt,.pdf");
    EXPECT_EQ(get_config("policy_forced_algorithm"), "AESGCM");
    EXPECT_TRUE(verify_config_signature().valid);
}
