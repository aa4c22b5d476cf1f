#pragma once
// Settings: text values by key in app_config, with signed critical keys and typed getters.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/secure_db.h"

namespace marvolane {

// Reserved rows of the signature and its fallback secret, and the secret slot of the signing key.
inline constexpr const char* kConfigSignatureKey = "__critical_config_sig";
inline constexpr const char* kConfigSeedKey = "__critical_config_seed";
inline constexpr const char* kConfigSignatureSlot = "__marvolane_config_sig__";

// The keys covered by the signature.
const std::vector<std::string>& critical_config_keys();
// Keys never written to exported settings files.
const std::vector<std::string>& secret_bearing_config_keys();
// Internal secrets that an import never replaces (replacing them would break the audit chain,
// delete tokens, offline codes or the settings signature).
const std::vector<std::string>& import_protected_config_keys();

// The stored value (also when empty), else `default_value`.
std::string get_config(const std::string& key, const std::string& default_value = "");
std::string get_config(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& default_value = "");
// Writes the value and re-signs the critical keys.
void set_config(const std::string& key, const std::string& value);
void set_config(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& value);
// Writes one row without re-signing: only for internal keys outside the signature
// (audit_signing_key, delete-token keys).
void set_config_unsigned(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& value);
// A switch: on exactly when the trimmed stored value is "1"; `default_on` when there is no row.
bool get_config_flag(const std::string& key, bool default_on);
bool get_config_flag(EncryptedSQLiteConnection& conn, const std::string& key, bool default_on);

// A whole number in decimal text (blanks around it and a sign allowed; out-of-range values
// saturate); nullopt for anything else.
std::optional<std::int64_t> parse_integer(std::string_view text);

// The exact bytes that are signed: the critical keys that have a row, sorted, as ASCII JSON.
std::string critical_config_payload(EncryptedSQLiteConnection& conn);
// Recomputes and stores __critical_config_sig over the rows as they stand in `conn`.
void resign_critical_config(EncryptedSQLiteConnection& conn);

struct ConfigSignatureResult {
    bool available = true;
    bool valid = false;
    std::string reason;  // "baseline-created", "ok" or "config-signature-mismatch"
};
ConfigSignatureResult verify_config_signature();

int get_policy_min_argon2_memory_mb();                  // 16..512
std::vector<std::string> get_policy_allowed_extensions();  // lower case; empty = no restriction
std::int64_t get_policy_max_file_size_mb();             // 0 = no limit
std::string get_policy_forced_algorithm();              // upper case or empty
int get_policy_versions_to_keep();
std::vector<std::string> get_policy_preview_extensions();
int get_performance_chunk_size_mb();                    // as stored (unbounded)
int get_performance_ram_open_mb();                      // as stored (unbounded)
// The four integer getters above throw Error ("Invalid integer setting ...") when the stored
// value is not a whole number; get_policy_min_argon2_memory_mb falls back to 128 instead.

struct PerformanceControls {
    int chunk_size_mb = 8;   // bounded 1..64
    int ram_open_mb = 32;    // bounded 4..1024
};
PerformanceControls get_performance_controls();

inline constexpr const char* kDefaultPreviewExtensions =
    ".txt,.md,.pdf,.png,.jpg,.jpeg,.json,.cpp,.c,.cs,.java,.go,.js,.ts,.html,.css,.xml,.yaml,.yml,.sh,.ps1,.sql,.mp3,.mp4";

// Splits a comma-separated list, trimming and lower-casing items and dropping empty ones.
std::vector<std::string> split_config_list(const std::string& text);

void set_policy_values(int min_argon2_memory_mb, const std::string& allowed_extensions,
                       std::int64_t max_file_size_mb, const std::string& forced_algorithm, int versions_to_keep,
                       int chunk_size_mb = 8, int ram_open_mb = 32);

struct EnterpriseControls {
    bool air_gapped_mode = false;
    bool offline_mfa_enabled = false;
    bool require_tpm_for_secrets = false;
    bool strict_zero_knowledge_mode = false;
    bool disable_recovery_reset = false;
    bool recipient_bound_shares = true;
    std::vector<std::string> preview_extensions;
    std::string central_management_url;
    bool central_management_token = false;  // a non-blank token is stored; the token is never returned
};
EnterpriseControls get_enterprise_controls();

struct EnterpriseControlsUpdate {
    bool air_gapped_mode = false;
    bool offline_mfa_enabled = false;
    bool require_tpm_for_secrets = false;
    bool strict_zero_knowledge_mode = false;
    bool disable_recovery_reset = false;
    bool recipient_bound_shares = true;
    std::string preview_extensions = kDefaultPreviewExtensions;
    std::string central_management_url;
    std::string central_management_token;
};
void set_enterprise_controls(const EnterpriseControlsUpdate& update);

struct ZeroKnowledgePosture {
    bool server_side_plaintext = false;
    bool local_first_workspace = true;
    bool container_gate_enabled = false;
    bool offline_verification_available = false;
    bool mail_required_for_verification = true;
    bool recovery_present = true;
    bool strict_zero_knowledge = false;
    std::string notes;
};
ZeroKnowledgePosture get_zero_knowledge_posture();

struct MailSettings {
    std::string host;
    std::string port = "587";
    std::string username;
    std::string password;
    std::string sender;
    std::string tls = "1";
};
void save_mail_settings(const std::string& host, const std::string& port, const std::string& username,
                        const std::string& password, const std::string& sender, bool tls);
MailSettings load_mail_settings();

// The application mode: the stored app_mode, else the environment variable MARVOLANE_ENV, else
// "development"; trimmed and lower-cased. A blank stored value counts as unset, so it cannot
// override a production environment. Every "is this production?" question goes through here.
std::string get_app_mode();
std::string get_app_mode(EncryptedSQLiteConnection& conn);
bool is_production_mode();

int get_session_timeout_minutes(int default_minutes = 15);  // 1..120
void set_session_timeout_minutes(int minutes);

// {"config": {key: value, ...}} ordered by key, without the secret-bearing keys.
nlohmann::json export_app_settings();
// Writes every member of `config` (in the order given) through the signed write. Throws Error
// "Invalid settings payload" when the payload or its `config` member is not an object; then
// nothing is written. The import-protected keys above are skipped.
void import_app_settings(const nlohmann::ordered_json& payload);
void import_app_settings(const nlohmann::json& payload);

}  // namespace marvolane
