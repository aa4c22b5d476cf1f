#pragma once
// What the settings dialogs read and store, and the rules of each save: the encryption and
// performance policy, the production-mode controls (the time-out bounds, strict zero-knowledge
// forcing, the masked management token, the "production-mode" policy snapshot, the offline
// verification secret), the container preparation checks and the mail relay settings. No Qt:
// the window's dialogs call these on the worker, the tests call them directly.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mail/mailer.h"
#include "base/errors.h"

namespace marvolane {

// ---- policy and performance -----------------------------------------------------------------

struct PolicyForm {
    int min_argon2_memory_mb = 128;
    std::int64_t max_file_size_mb = 0;
    int versions_to_keep = 10;
    int chunk_size_mb = 8;
    int ram_open_mb = 32;
    // Not edited here; stored again unchanged.
    std::string allowed_extensions;
    std::string forced_algorithm;
};
// Read-only lines of the policy dialog.
struct BackendSummary {
    bool native_ready = false;
    std::string native_version;
    std::string protection_mode;
    bool protection_helper = false;
};
struct PolicyDialogData {
    PolicyForm form;
    BackendSummary backends;
};
PolicyDialogData load_policy_dialog();
void save_policy_form(const PolicyForm& form);

// ---- production mode ------------------------------------------------------------------------

// What the token field shows when a token is stored: the token itself is never shown.
inline constexpr std::string_view kConfiguredTokenMask = "configured";
// An empty time-out field counts as this many seconds.
inline constexpr int kEmptyTimeoutFieldSeconds = 120;
inline constexpr const char* kProductionSnapshotName = "production-mode";

struct ProductionModeForm {
    std::string app_mode = "development";  // "production" or "development"
    std::string external_timeout;          // the field as typed
    std::string preview_extensions;
    std::string central_management_url;
    std::string central_management_token;  // the mask, or a token typed in its place
    bool allow_share_exports = true;
    bool allow_backup_exports = true;
    bool allow_external_open = true;
    bool container_only_mode = false;
    bool auto_unmount_after_lock = false;
    bool air_gapped_mode = false;
    bool offline_mfa_enabled = false;
    bool require_tpm_for_secrets = false;
    bool strict_zero_knowledge_mode = false;
    bool disable_recovery_reset = false;
    bool recipient_bound_shares = true;
};
// The current values: the mode ("development" for anything but "production"), the effective
// external-open time-out, the preview list joined by ",", the gates' answers, the container
// switches and the stored enterprise controls; the mask when a token is stored.
ProductionModeForm load_production_mode_form();

// The field's seconds (an empty field counts as 120); nullopt when it is not a whole number.
std::optional<int> parse_external_timeout_field(std::string_view text);
// The seconds stored for `seconds`: bounded to 30..900.
int stored_external_timeout(std::int64_t seconds);
// With strict zero-knowledge ticked: recovery reset disabled, recipient-bound shares on, and the
// share, backup and external-open features off.
void apply_strict_zero_knowledge(ProductionModeForm& form);
// Whether the token field still holds the mask (in any case), so the stored token stays.
bool token_field_keeps_stored(std::string_view field);
// The "production-mode" policy snapshot of a save.
nlohmann::json production_mode_snapshot(const ProductionModeForm& form, int stored_timeout_seconds);

// An offline authenticator secret made by a save, to be shown once (never logged).
struct OfflineSecretNotice {
    std::string secret;
    std::string uri;
};
struct ProductionModeSaved {
    std::optional<OfflineSecretNotice> new_offline_secret;
};
// The time-out field that is not a whole number.
inline constexpr const char* kExternalTimeoutInvalidText = "External open auto relock must be a whole number of seconds.";

// Stores the form in one unit of work, so a failure leaves every setting as it was: the mode,
// the time-out (30..900), the three gates, the container switches, the enterprise controls (the
// token unchanged while the field shows the mask), the policy snapshot, mail_dev_fallback "0" in
// production, and with air-gapped mode or offline codes on, the offline secret (made when
// missing). Strict zero-knowledge is applied first. Throws KeyedError("external_timeout_invalid")
// when the time-out field is not a whole number; then nothing is stored.
// `account_name` names the enrolment URI ("owner" when empty).
ProductionModeSaved save_production_mode_form(ProductionModeForm form, const std::string& account_name);

// ---- container preparation ------------------------------------------------------------------

inline constexpr const char* kVhdExtensionText = "VHD path must end with .vhd or .vhdx";
inline constexpr const char* kVhdSizeInvalidText = "Target size must be a whole number of GB.";
inline constexpr int kDefaultVhdSizeGb = 8;

struct ContainerPrepForm {
    std::string vhd_path;  // fields as typed
    std::string size_gb;
};
struct ContainerPrepValues {
    std::filesystem::path vhd_path;
    int size_gb = kDefaultVhdSizeGb;  // 1..512
};
// vault/MarvolaneVault.vhdx in the application directory: what the dialog proposes.
std::filesystem::path proposed_vhd_path();
// The stored path (else the proposal) and size (else "8").
ContainerPrepForm load_container_prep_form();
// The path must end with .vhd or .vhdx (any case); the size (empty counts as 8) must be a whole
// number and is bounded to 1..512. Throws KeyedError ("vhd_path_invalid", "vhd_size_invalid")
// otherwise.
ContainerPrepValues check_container_prep(const ContainerPrepForm& form);
void save_container_prep(const ContainerPrepValues& values);

// ---- auto-lock ------------------------------------------------------------------------------

inline constexpr std::array<int, 4> kAutoLockMinutes{5, 15, 30, 60};

// ---- mail relay -----------------------------------------------------------------------------

inline constexpr const char* kMailTestSubject = "Marvolane test";
inline constexpr const char* kMailTestBody = "This is a test security alert from Marvolane.";

// Trimmed, without trailing "/"; an empty result gives the built-in API base address.
std::string normalize_api_base_url(std::string_view text);
// The error text for a normalized relay base, or nullopt when it may be stored: it must be given,
// start with http:// or https://, and plain http is only for this computer (localhost,
// 127.0.0.1, ::1), as the mail client requires.
std::optional<std::string> validate_mail_settings(const std::string& api_base_url);

struct MailSettingsView {
    std::string api_base_url;
    bool local_fallback_in_effect = false;  // the code may be shown locally when mail fails
};
// Copies the e-mail service values into the store, then reads the relay base and whether the
// local code fallback is in effect.
MailSettingsView load_mail_settings_view();
// The mail diagnostics (they ask the relay) and the readiness message.
struct MailStatus {
    MailResult diagnostics;
    MailResult readiness;
};
MailStatus read_mail_status();
// Thrown by save_mail_settings_form when the relay base is refused; nothing was stored.
class MailSettingsError : public Error {
public:
    using Error::Error;
};
// Normalizes and checks the relay base, then stores it, mail_dev_fallback and the mail settings
// (no host, port 587, no user or password, the stored sender, TLS on) and syncs the e-mail
// service values again. Answers the stored base.
std::string save_mail_settings_form(std::string_view api_base_url_field, bool local_fallback);
// The test alert to `owner_email`, and the readiness afterwards.
struct MailTestOutcome {
    MailResult sent;
    MailResult readiness;
};
MailTestOutcome send_mail_test(const std::string& owner_email);

}  // namespace marvolane
