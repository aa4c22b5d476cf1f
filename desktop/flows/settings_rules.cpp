/*
 * Loads the settings dialogs' forms from the store, checks and normalizes what was typed, and
 * writes it back. Each area pairs a loader with a save: text fields are parsed or refused before
 * the first write, and the values of one form are written inside a single with_connection call.
 * Some saves carry stored values through unchanged, such as the management token behind its mask
 * or the mail sender. The production-mode save is the most order-dependent, since forced switches,
 * the snapshot and the offline secret build on one another.
 */
#include "flows/settings_rules.h"

#include <algorithm>
#include <cstdlib>

#include "engine/native_backend.h"
#include "flows/feature_gates.h"
#include "flows/open_file.h"
#include "flows/keyed_error.h"
#include "flows/vhd_container.h"
#include "net/https_client.h"
#include "mail/verification.h"
#include "protection/protection.h"
#include "store/access_records.h"
#include "store/config.h"
#include "store/secure_db.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// {".pdf", ".txt"} becomes ".pdf,.txt", with no spaces; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

std::string flag(bool on) { return on ? "1" : "0"; }

// Only the text is lowered, so the suffix must be passed in lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

}  // namespace

// ---- policy ---------------------------------------------------------------------------------

PolicyDialogData load_policy_dialog() {
    PolicyDialogData data;
    with_connection([&](EncryptedSQLiteConnection&) {
        PolicyForm& f = data.form;
        f.min_argon2_memory_mb = get_policy_min_argon2_memory_mb();
        f.max_file_size_mb = get_policy_max_file_size_mb();
        f.versions_to_keep = get_policy_versions_to_keep();
        const PerformanceControls performance = get_performance_controls();
        f.chunk_size_mb = performance.chunk_size_mb;
        f.ram_open_mb = performance.ram_open_mb;
        f.allowed_extensions = joined(get_policy_allowed_extensions());
        f.forced_algorithm = get_policy_forced_algorithm();
    });
    // The backend status is asked after with_connection has returned, so the store work does not
    // wait on it.
    const NativeBackendStatus native = backend_status();
    data.backends.native_ready = native.available;
    data.backends.native_version = native.version;
    const ProtectionBackendStatus protection = protection_backend_status();
    data.backends.protection_mode = protection.mode;
    data.backends.protection_helper = protection.available;
    return data;
}

void save_policy_form(const PolicyForm& f) {
    // The arguments are positional and the last three are neighbouring integers, so a swap would
    // still compile. The extensions and the forced algorithm come from the loaded form; a form
    // built by hand would store them empty.
    set_policy_values(f.min_argon2_memory_mb, f.allowed_extensions, f.max_file_size_mb, f.forced_algorithm,
                      f.versions_to_keep, f.chunk_size_mb, f.ram_open_mb);
}

// ---- production mode ------------------------------------------------------------------------

ProductionModeForm load_production_mode_form() {
    return with_connection([](EncryptedSQLiteConnection&) {
        ProductionModeForm f;
        // Any other stored value is shown as development, and saving the form then writes that
        // word back.
        f.app_mode = get_app_mode() == "production" ? "production" : "development";
        f.external_timeout = std::to_string(external_open_timeout_seconds());
        const EnterpriseControls controls = get_enterprise_controls();
        f.preview_extensions = joined(controls.preview_extensions);
        f.central_management_url = controls.central_management_url;
        // Only the fact that a token exists reaches the form. The save recognizes the mask and
        // puts the stored token back.
        f.central_management_token = controls.central_management_token ? std::string(kConfiguredTokenMask) : "";
        f.allow_share_exports = feature_allowed(kGateShareExports);
        f.allow_backup_exports = feature_allowed(kGateBackupExports);
        f.allow_external_open = feature_allowed(kGateExternalOpen);
        f.container_only_mode = container_only_enabled();
        f.auto_unmount_after_lock = auto_unmount_enabled();
        f.air_gapped_mode = controls.air_gapped_mode;
        f.offline_mfa_enabled = controls.offline_mfa_enabled;
        f.require_tpm_for_secrets = controls.require_tpm_for_secrets;
        f.strict_zero_knowledge_mode = controls.strict_zero_knowledge_mode;
        f.disable_recovery_reset = controls.disable_recovery_reset;
        f.recipient_bound_shares = controls.recipient_bound_shares;
        return f;
    });
}

// An empty field gives 120, "45" gives 45 and "abc" gives nullopt. "5000000" is cut to 1000000
// here and ends up as 900 once stored_external_timeout has bounded it.
std::optional<int> parse_external_timeout_field(std::string_view field) {
    if (text::trim_view(field).empty()) return kEmptyTimeoutFieldSeconds;
    const auto parsed = parse_integer(field);
    if (!parsed) return std::nullopt;
    // Beyond the stored bounds every value ends up the same; keep it inside int.
    return static_cast<int>(std::clamp<std::int64_t>(*parsed, -1000000, 1000000));
}

// 10 becomes 30, 120 stays as it is and 5000 becomes 900. Clamping in 64 bits first keeps the cast
// to int from overflowing.
int stored_external_timeout(std::int64_t seconds) { return static_cast<int>(std::clamp<std::int64_t>(seconds, 30, 900)); }

// Works one way only: with the mode off the form is left alone, and the switches forced earlier do
// not return to their former values.
void apply_strict_zero_knowledge(ProductionModeForm& f) {
    if (!f.strict_zero_knowledge_mode) return;
    f.disable_recovery_reset = true;
    f.recipient_bound_shares = true;
    f.allow_share_exports = false;
    f.allow_backup_exports = false;
    f.allow_external_open = false;
}

// Trimmed and lowered before comparing, so " Configured " still counts as the mask. The mask
// constant must therefore stay in lower case.
bool token_field_keeps_stored(std::string_view field) {
    return text::ascii_lower(text::trim_view(field)) == kConfiguredTokenMask;
}

// Records the values as they are stored: the bounded time-out instead of the typed text, and the
// same trimming as in the save. The management token is left out.
nlohmann::json production_mode_snapshot(const ProductionModeForm& f, int stored_timeout_seconds) {
    return {
        {"app_mode", f.app_mode},
        {"external_open_timeout_seconds", stored_timeout_seconds},
        {"allow_share_exports", f.allow_share_exports},
        {"allow_backup_exports", f.allow_backup_exports},
        {"allow_external_open", f.allow_external_open},
        {"container_only_mode", f.container_only_mode},
        {"auto_unmount_after_lock", f.auto_unmount_after_lock},
        {"air_gapped_mode", f.air_gapped_mode},
        {"offline_mfa_enabled", f.offline_mfa_enabled},
        {"require_tpm_for_secrets", f.require_tpm_for_secrets},
        {"strict_zero_knowledge_mode", f.strict_zero_knowledge_mode},
        {"disable_recovery_reset", f.disable_recovery_reset},
        {"recipient_bound_shares", f.recipient_bound_shares},
        {"preview_extensions", text::trim(f.preview_extensions)},
        {"central_management_url", text::trim(f.central_management_url)},
    };
}

// The form is taken by value, so the forced switches and the normalized mode change this copy and
// not the caller's form.
ProductionModeSaved save_production_mode_form(ProductionModeForm f, const std::string& account_name) {
    const auto seconds = parse_external_timeout_field(f.external_timeout);
    if (!seconds) throw KeyedError("external_timeout_invalid", kExternalTimeoutInvalidText);
    // Has to come before the writes and the snapshot, so that both hold the forced values.
    apply_strict_zero_knowledge(f);
    const int stored_timeout = stored_external_timeout(*seconds);
    const std::string mode = f.app_mode == "production" ? "production" : "development";
    f.app_mode = mode;

    ProductionModeSaved saved;
    with_connection([&](EncryptedSQLiteConnection& conn) {
        set_config(conn, "app_mode", mode);
        set_config(conn, "external_open_timeout_seconds", std::to_string(stored_timeout));
        set_config(conn, std::string(kGateShareExports), flag(f.allow_share_exports));
        set_config(conn, std::string(kGateBackupExports), flag(f.allow_backup_exports));
        set_config(conn, std::string(kGateExternalOpen), flag(f.allow_external_open));
        set_config(conn, kContainerOnlyKey, flag(f.container_only_mode));
        set_config(conn, kAutoUnmountKey, flag(f.auto_unmount_after_lock));

        // Read before ensure_offline_totp_secret can make a secret. Read afterwards, it would
        // equal the new one and the owner would not be shown it.
        const std::string previous_secret = text::trim(get_config(conn, "offline_totp_secret"));
        EnterpriseControlsUpdate update;
        update.air_gapped_mode = f.air_gapped_mode;
        update.offline_mfa_enabled = f.offline_mfa_enabled;
        update.require_tpm_for_secrets = f.require_tpm_for_secrets;
        update.strict_zero_knowledge_mode = f.strict_zero_knowledge_mode;
        update.disable_recovery_reset = f.disable_recovery_reset;
        update.recipient_bound_shares = f.recipient_bound_shares;
        update.preview_extensions = text::trim(f.preview_extensions);
        update.central_management_url = text::trim(f.central_management_url);
        // With the mask still in the field the stored token is read and written back. Without this
        // branch the word "configured" would replace the real token; an emptied field passes on an
        // empty token.
        update.central_management_token = token_field_keeps_stored(f.central_management_token)
                                              ? get_config(conn, "central_management_token")
                                              : text::trim(f.central_management_token);
        set_enterprise_controls(update);

        create_policy_snapshot(kProductionSnapshotName, production_mode_snapshot(f, stored_timeout));
        // Production turns the local code fallback off. In development the stored choice is left
        // as it is.
        if (mode == "production") set_config(conn, "mail_dev_fallback", "0");

        if (f.air_gapped_mode || f.offline_mfa_enabled) {
            const std::string secret = ensure_offline_totp_secret();
            // A secret that already existed comes back unchanged and gives no notice; a difference
            // means this save made it, so it is returned for its one showing.
            if (secret != previous_secret) {
                const std::string account = account_name.empty() ? std::string("owner") : account_name;
                saved.new_offline_secret = OfflineSecretNotice{secret, offline_totp_uri_for(account, secret)};
            }
        }
    });
    return saved;
}

// ---- container preparation ------------------------------------------------------------------

fs::path proposed_vhd_path() { return get_app_dir() / "vault" / "MarvolaneVault.vhdx"; }

ContainerPrepForm load_container_prep_form() {
    return with_connection([](EncryptedSQLiteConnection& conn) {
        ContainerPrepForm form;
        form.vhd_path = text::trim(get_config(conn, kVhdPathKey));
        // A blank stored path counts as missing. The proposal only fills the form and is not
        // stored until the owner saves.
        if (form.vhd_path.empty()) form.vhd_path = proposed_vhd_path().string();
        form.size_gb = text::trim(get_config(conn, kVhdSizeKey));
        if (form.size_gb.empty()) form.size_gb = std::to_string(kDefaultVhdSizeGb);
        return form;
    });
}

// "Vault.VHDX" passes because the ending is compared in lower case. A size of "" gives 8, "0"
// gives 1, "2000" gives 512 and "eight" throws.
ContainerPrepValues check_container_prep(const ContainerPrepForm& form) {
    const std::string path = text::trim(form.vhd_path);
    if (!ends_with_ci(path, ".vhd") && !ends_with_ci(path, ".vhdx"))
        throw KeyedError("vhd_path_invalid", kVhdExtensionText);
    std::int64_t size = kDefaultVhdSizeGb;
    if (!text::trim_view(form.size_gb).empty()) {
        const auto parsed = parse_integer(form.size_gb);
        if (!parsed) throw KeyedError("vhd_size_invalid", kVhdSizeInvalidText);
        size = *parsed;
    }
    return {fs::path(path), static_cast<int>(std::clamp<std::int64_t>(size, 1, 512))};
}

// Does no checks of its own, so the values should come from check_container_prep.
void save_container_prep(const ContainerPrepValues& values) {
    with_connection([&](EncryptedSQLiteConnection& conn) {
        set_config(conn, kVhdPathKey, values.vhd_path.string());
        set_config(conn, kVhdSizeKey, std::to_string(values.size_gb));
    });
}

// ---- mail relay -----------------------------------------------------------------------------

std::string normalize_api_base_url(std::string_view field) {
    std::string base = text::trim(field);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A field holding only blanks or slashes ends up empty here and so selects the built-in
    // address.
    return base.empty() ? default_api_base_url() : base;
}

// Expects a base already passed through normalize_api_base_url. The checks run from general to
// specific, so the owner sees the most fitting message.
std::optional<std::string> validate_mail_settings(const std::string& api_base_url) {
    if (api_base_url.empty()) return std::string("API relay URL is required.");
    const std::string lower = text::ascii_lower(api_base_url);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        return std::string("API relay URL must start with http:// or https://");
    std::string why;
    if (!is_allowed_service_url(api_base_url, &why)) return why;
    return std::nullopt;
}

MailSettingsView load_mail_settings_view() {
    // The sync comes first so that the two reads below see the values it copied into the store.
    sync_resend_configuration();
    MailSettingsView view;
    view.api_base_url = api_base_url();
    view.local_fallback_in_effect = local_code_fallback_allowed();
    return view;
}

// Braced initialization evaluates from left to right, so the diagnostics run before the readiness
// is read.
MailStatus read_mail_status() { return {get_mail_diagnostics(), get_mail_readiness()}; }

std::string save_mail_settings_form(std::string_view field, bool local_fallback) {
    const std::string base = normalize_api_base_url(field);
    // Checked before the first sync, so a refused address leaves the store untouched.
    if (auto error = validate_mail_settings(base)) throw MailSettingsError(*error);
    sync_resend_configuration();
    with_connection([&](EncryptedSQLiteConnection& conn) {
        // save_mail_settings takes the full set of values, so the stored sender is read first and
        // passed back to keep it.
        const std::string sender = load_mail_settings().sender;
        set_config(conn, "api_base_url", base);
        set_config(conn, "mail_dev_fallback", flag(local_fallback));
        save_mail_settings("", "587", "", "", sender, true);
    });
    // Repeated after the save, because the mail settings have just been rewritten.
    sync_resend_configuration();
    return base;
}

MailTestOutcome send_mail_test(const std::string& owner_email) {
    MailTestOutcome outcome;
    outcome.sent = send_security_email_detailed(owner_email, kMailTestSubject, kMailTestBody);
    // Read after the send, so the answer reflects the state the attempt left behind.
    outcome.readiness = get_mail_readiness();
    return outcome;
}

}  // namespace marvolane
