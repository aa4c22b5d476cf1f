/*
 * Keeps settings as text rows in app_config and layers typed getters, grouped setters and JSON
 * export and import over them. Functions without a connection parameter reach the database through
 * one helper that prepares the schema and runs a callback, inside which the connection-taking
 * overloads do the work. Grouped setters write their rows first and then compute one HMAC over the
 * critical keys, because the signature reads the rows as they stand. The key for that HMAC is
 * looked up on each use and created when there is none, so even computing a signature may write to
 * storage.
 */
#include "store/config.h"
#include "base/text.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "store/audit_json.h"
#include "base/bytes.h"
#include "store/errors.h"
#include "store/schema.h"
#include "store/secret_store.h"

namespace marvolane {

// Scans digit by digit and keeps checking characters after saturation, so a very long number
// followed by a letter is still rejected. A lone sign or blank text gives nullopt, and a leading
// '+' is accepted.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    const std::string t = text::trim(text);
    if (t.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        i = 1;
    }
    if (i >= t.size()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool saturated = false;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        const int digit = t[i] - '0';
        // Tests for overflow without overflowing. With value 922337203685477580, digit 7 passes
        // because (kMax - 7) / 10 is that same number, while digit 8 gives a limit one lower and
        // saturates.
        if (!saturated && value > (kMax - digit) / 10) saturated = true;
        if (!saturated) value = value * 10 + digit;
    }
    // The most negative value also arrives here, since its magnitude exceeds kMax by one;
    // returning the minimum is then the exact result.
    if (saturated) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
    return negative ? -value : value;
}

namespace {

using text::trim;
std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return s;
}

// Names the key and the offending text in the error, for getters where a bad value must stop the
// caller instead of turning into a default.
std::int64_t require_integer(const std::string& key, const std::string& value) {
    const auto parsed = parse_integer(value);
    if (!parsed) throw Error(fmt::format("Invalid integer setting {}: '{}'", key, value));
    return *parsed;
}

// Clamps in 64 bits before narrowing, so a huge stored number ends at a bound instead of wrapping
// to an unrelated int. Needs lo <= hi, with both inside the int range.
int clamp_int(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return static_cast<int>(std::clamp(v, lo, hi));
}

int to_int(std::int64_t v) {
    return clamp_int(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// Inserts or replaces one row and refreshes its timestamp. It leaves the signature alone, so code
// that writes a critical key with it must call resign_critical_config afterwards in the same unit.
void upsert(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& value) {
    conn.execute(
        "INSERT INTO app_config (config_key, config_value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(config_key) DO UPDATE SET config_value = excluded.config_value, updated_at = excluded.updated_at",
        {key, value, utc_now()});
}

// The signing secret of the critical settings: the secret slot, else the seed row, else a new
// secret in the slot, else a new seed row.
SecretBytes signing_secret(EncryptedSQLiteConnection& conn) {
    // The slot is asked first and wins over a seed row. Changing this order could select a
    // different secret and make an existing signature fail to match. An empty slot value counts as
    // absent.
    if (auto slot = load_secret(kConfigSignatureSlot); slot && !slot->empty()) {
        SecretBytes secret(std::move(*slot));
        return secret;
    }
    const auto seed_row = conn.query_one("SELECT config_value FROM app_config WHERE config_key = ?",
                                         {std::string(kConfigSeedKey)});
    if (seed_row) {
        std::string seed = seed_row->text("config_value");
        // A blank seed row counts as missing, so the search goes on to create a new secret.
        if (!trim(seed).empty()) {
            SecretBytes secret(seed);
            // The plain string copy is wiped once the secret holds the value, so it does not
            // linger in freed memory.
            secure_wipe(seed);
            return secret;
        }
    }
    SecretBytes fresh(random_bytes(32));
    // The fresh secret may be used only if it was stored; otherwise the next call could not find
    // it again and the signature would not verify. When storing fails, a seed row takes its place.
    if (store_secret(kConfigSignatureSlot, fresh.bytes())) return fresh;
    std::string seed = random_hex(32);
    upsert(conn, kConfigSeedKey, seed);
    // Built from the seed text in the same way as when the row is read back, so this call and
    // later ones sign with the same key.
    SecretBytes secret(seed);
    secure_wipe(seed);
    return secret;
}

// Hex HMAC-SHA256 of the current critical rows. Both signing and verifying use it, so the two
// cannot drift apart in payload or key choice.
std::string expected_signature(EncryptedSQLiteConnection& conn) {
    const SecretBytes secret = signing_secret(conn);
    const std::string payload = critical_config_payload(conn);
    return to_hex(hmac_sha256(secret.data(), secret.size(), payload.data(), payload.size()));
}

// Runs init_database before the callback, so a getter works even as the first access to a new
// database. The callback's result is passed through, and it should use the connection it is given
// rather than the overloads that open their own unit.
template <typename Fn>
auto in_unit(Fn&& fn) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        return fn(conn);
    });
}

}  // namespace

// The order here is free, because the payload is sorted by the query. Adding or removing a key
// changes the payload of a database that has a row for it, so its stored signature stops matching
// until it is signed again.
const std::vector<std::string>& critical_config_keys() {
    static const std::vector<std::string> keys = {
        "owner_email", "app_mode", "allow_share_exports", "allow_backup_exports", "allow_external_open",
        "container_only_mode", "auto_unmount_after_lock", "air_gapped_mode", "offline_mfa_enabled",
        "require_tpm_for_secrets", "strict_zero_knowledge_mode", "disable_recovery_reset",
        "recipient_bound_shares", "policy_preview_extensions", "policy_min_argon2_memory_mb",
        "policy_allowed_extensions", "policy_max_file_size_mb", "policy_forced_algorithm",
        "policy_versions_to_keep", "performance_chunk_size_mb", "performance_ram_open_mb",
        "external_open_timeout_seconds", "central_management_url", "central_management_token", "mail_from",
        "resend_api_key", "resend_test_recipient"};
    return keys;
}

// This list differs from the import list: mail_pass, resend_api_key and central_management_token
// are left out of exports, yet an import may set them. The signature row is the reverse case,
// exported but skipped on import.
const std::vector<std::string>& secret_bearing_config_keys() {
    static const std::vector<std::string> keys = {
        "mail_pass", "resend_api_key", "central_management_token", "offline_totp_secret",
        "audit_signing_key", kConfigSeedKey, "__signed_delete_token_hmac_key"};
    return keys;
}

const std::vector<std::string>& import_protected_config_keys() {
    static const std::vector<std::string> keys = {
        "audit_signing_key", "__signed_delete_token_hmac_key", "offline_totp_secret", kConfigSeedKey,
        kConfigSignatureKey};
    return keys;
}

// The default stands in for a missing row only; an empty stored value is returned as empty, so
// callers that treat blank as unset must test for it themselves.
std::string get_config(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& default_value) {
    const auto row = conn.query_one("SELECT config_value FROM app_config WHERE config_key = ?", {key});
    if (!row) return default_value;
    return row->text("config_value");
}

std::string get_config(const std::string& key, const std::string& default_value) {
    return in_unit([&](EncryptedSQLiteConnection& conn) { return get_config(conn, key, default_value); });
}

void set_config_unsigned(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& value) {
    upsert(conn, key, value);
}

void set_config(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& value) {
    upsert(conn, key, value);
    // Signing after a write to the signature row itself would at once replace the value just
    // written, so that key is left out.
    if (key != kConfigSignatureKey) resign_critical_config(conn);
}

void set_config(const std::string& key, const std::string& value) {
    in_unit([&](EncryptedSQLiteConnection& conn) { set_config(conn, key, value); });
}

// A row that exists decides alone: " 1 " is on, while "true", "0" and empty text are off, even
// when default_on is true.
bool get_config_flag(EncryptedSQLiteConnection& conn, const std::string& key, bool default_on) {
    const auto row = conn.query_one("SELECT config_value FROM app_config WHERE config_key = ?", {key});
    if (!row) return default_on;
    return trim(row->text("config_value")) == "1";
}

bool get_config_flag(const std::string& key, bool default_on) {
    return in_unit([&](EncryptedSQLiteConnection& conn) { return get_config_flag(conn, key, default_on); });
}

// Keys without a row are left out rather than written as empty, so a deleted row and an emptied
// one give different payloads. With two rows the text is, for example,
// {"allow_share_exports":"1","app_mode":"production"}. The reserved signature and seed rows are
// filtered out, since a signature cannot cover itself.
std::string critical_config_payload(EncryptedSQLiteConnection& conn) {
    const auto& critical = critical_config_keys();
    std::vector<std::pair<std::string, std::string>> members;
    // Byte-wise ordering of the keys (SQLite's BINARY collation), as the signature requires.
    for (const auto& row : conn.query(
             "SELECT config_key, config_value FROM app_config WHERE config_key NOT IN (?, ?) ORDER BY config_key",
             {std::string(kConfigSignatureKey), std::string(kConfigSeedKey)})) {
        std::string key = row.text("config_key");
        if (std::find(critical.begin(), critical.end(), key) == critical.end()) continue;
        members.emplace_back(std::move(key), row.text("config_value"));
    }
    return ascii_json_object(members);
}

// Must follow the last critical write of a unit; a later write would leave the signature
// describing older values. The old signature is not consulted.
void resign_critical_config(EncryptedSQLiteConnection& conn) {
    upsert(conn, kConfigSignatureKey, expected_signature(conn));
}

ConfigSignatureResult verify_config_signature() {
    return in_unit([](EncryptedSQLiteConnection& conn) {
        ConfigSignatureResult result;
        result.available = true;
        const std::string stored = trim(get_config(conn, kConfigSignatureKey));
        // With no signature there is nothing to compare, so the present rows are signed and become
        // the baseline for later checks.
        if (stored.empty()) {
            resign_critical_config(conn);
            result.valid = true;
            result.reason = "baseline-created";
            return result;
        }
        const std::string expected = expected_signature(conn);
        // The comparison takes the same time wherever the texts first differ, so timing does not
        // reveal how much of the signature matched.
        result.valid = constant_time_equal(expected, stored);
        result.reason = result.valid ? "ok" : "config-signature-mismatch";
        return result;
    });
}

// ---- typed getters ----

namespace {

// Text that is no number becomes 128, while numbers are pulled into range: "8" gives 16 and "2048"
// gives 512.
int min_argon2_from(const std::string& value) {
    const auto parsed = parse_integer(value);
    return clamp_int(parsed.value_or(128), 16, 512);
}

}  // namespace

int get_policy_min_argon2_memory_mb() {
    return min_argon2_from(get_config("policy_min_argon2_memory_mb", "128"));
}

std::vector<std::string> split_config_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // The last item has no comma, so the text's end stands in for one and start then moves past
    // size() to end the loop. ".TXT, ,md" is cut at starts 0, 5 and 7 and gives ".txt" and "md".
    // Empty text makes one pass and gives an empty list.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = lower(trim(std::string_view(text).substr(start, comma - start)));
        if (!item.empty()) items.push_back(std::move(item));
        start = comma + 1;
    }
    return items;
}

std::vector<std::string> get_policy_allowed_extensions() {
    return split_config_list(get_config("policy_allowed_extensions", ""));
}

// Stays in 64 bits, unlike the other policy and performance numbers, which are narrowed to int
// with saturation. A stored empty value throws, because the default "0" covers only a missing row.
std::int64_t get_policy_max_file_size_mb() {
    return require_integer("policy_max_file_size_mb", get_config("policy_max_file_size_mb", "0"));
}

std::string get_policy_forced_algorithm() {
    return upper(trim(get_config("policy_forced_algorithm", "")));
}

int get_policy_versions_to_keep() {
    return to_int(require_integer("policy_versions_to_keep", get_config("policy_versions_to_keep", "10")));
}

std::vector<std::string> get_policy_preview_extensions() {
    return split_config_list(get_config("policy_preview_extensions", kDefaultPreviewExtensions));
}

int get_performance_chunk_size_mb() {
    return to_int(require_integer("performance_chunk_size_mb", get_config("performance_chunk_size_mb", "8")));
}

int get_performance_ram_open_mb() {
    return to_int(require_integer("performance_ram_open_mb", get_config("performance_ram_open_mb", "32")));
}

// Reads both numbers in one unit and bounds them, so a stored chunk size of "0" comes back as 1
// and a RAM limit of "2000" as 1024. Text that is no whole number still throws instead of falling
// back to the defaults.
PerformanceControls get_performance_controls() {
    return in_unit([](EncryptedSQLiteConnection& conn) {
        PerformanceControls pc;
        pc.chunk_size_mb = clamp_int(
            require_integer("performance_chunk_size_mb", get_config(conn, "performance_chunk_size_mb", "8")), 1, 64);
        pc.ram_open_mb = clamp_int(
            require_integer("performance_ram_open_mb", get_config(conn, "performance_ram_open_mb", "32")), 4, 1024);
        return pc;
    });
}

void set_policy_values(int min_argon2_memory_mb, const std::string& allowed_extensions,
                       std::int64_t max_file_size_mb, const std::string& forced_algorithm, int versions_to_keep,
                       int chunk_size_mb, int ram_open_mb) {
    in_unit([&](EncryptedSQLiteConnection& conn) {
        // Stored as given; its range is applied when get_policy_min_argon2_memory_mb reads it. The
        // two performance values below are bounded here instead, because their single getters
        // return them without those bounds.
        upsert(conn, "policy_min_argon2_memory_mb", std::to_string(min_argon2_memory_mb));
        upsert(conn, "policy_allowed_extensions", lower(trim(allowed_extensions)));
        upsert(conn, "policy_max_file_size_mb", std::to_string(max_file_size_mb));
        upsert(conn, "policy_forced_algorithm", upper(trim(forced_algorithm)));
        upsert(conn, "policy_versions_to_keep", std::to_string(versions_to_keep));
        upsert(conn, "performance_chunk_size_mb", std::to_string(std::clamp(chunk_size_mb, 1, 64)));
        upsert(conn, "performance_ram_open_mb", std::to_string(std::clamp(ram_open_mb, 4, 1024)));
        // One signature over the final state equals signing after each write.
        resign_critical_config(conn);
    });
}

EnterpriseControls get_enterprise_controls() {
    return in_unit([](EncryptedSQLiteConnection& conn) {
        EnterpriseControls ec;
        ec.air_gapped_mode = get_config_flag(conn, "air_gapped_mode", false);
        ec.offline_mfa_enabled = get_config_flag(conn, "offline_mfa_enabled", false);
        ec.require_tpm_for_secrets = get_config_flag(conn, "require_tpm_for_secrets", false);
        ec.strict_zero_knowledge_mode = get_config_flag(conn, "strict_zero_knowledge_mode", false);
        ec.disable_recovery_reset = get_config_flag(conn, "disable_recovery_reset", false);
        ec.recipient_bound_shares = get_config_flag(conn, "recipient_bound_shares", true);
        ec.preview_extensions = split_config_list(get_config(conn, "policy_preview_extensions", kDefaultPreviewExtensions));
        ec.central_management_url = trim(get_config(conn, "central_management_url", ""));
        // The token is read just to learn whether it is non-blank. The result carries that yes or
        // no, and the local copy is wiped.
        std::string token = get_config(conn, "central_management_token", "");
        ec.central_management_token = !trim(token).empty();
        secure_wipe(token);
        return ec;
    });
}

// Writes every field of the update, so the caller must fill in the whole struct: a member left at
// its default replaces what was stored. In particular, a blank token clears the saved one, and
// get_enterprise_controls cannot supply it for a round trip.
void set_enterprise_controls(const EnterpriseControlsUpdate& u) {
    in_unit([&](EncryptedSQLiteConnection& conn) {
        auto sw = [](bool on) { return std::string(on ? "1" : "0"); };
        upsert(conn, "air_gapped_mode", sw(u.air_gapped_mode));
        upsert(conn, "offline_mfa_enabled", sw(u.offline_mfa_enabled));
        upsert(conn, "require_tpm_for_secrets", sw(u.require_tpm_for_secrets));
        upsert(conn, "strict_zero_knowledge_mode", sw(u.strict_zero_knowledge_mode));
        upsert(conn, "disable_recovery_reset", sw(u.disable_recovery_reset));
        upsert(conn, "recipient_bound_shares", sw(u.recipient_bound_shares));
        upsert(conn, "policy_preview_extensions", lower(trim(u.preview_extensions)));
        upsert(conn, "central_management_url", trim(u.central_management_url));
        upsert(conn, "central_management_token", trim(u.central_management_token));
        resign_critical_config(conn);
    });
}

ZeroKnowledgePosture get_zero_knowledge_posture() {
    return in_unit([](EncryptedSQLiteConnection& conn) {
        const bool container_gate = trim(get_config(conn, "container_only_mode", "0")) == "1";
        const bool offline_mfa = get_config_flag(conn, "offline_mfa_enabled", false);
        const bool air_gapped = get_config_flag(conn, "air_gapped_mode", false);
        const bool recovery_disabled = get_config_flag(conn, "disable_recovery_reset", false);
        const bool strict_mode = get_config_flag(conn, "strict_zero_knowledge_mode", false);
        ZeroKnowledgePosture p;
        p.server_side_plaintext = false;
        p.local_first_workspace = true;
        p.container_gate_enabled = container_gate;
        // Air-gapped mode counts as offline verification by itself, and it also switches off the
        // need for mail below, whether or not offline MFA is enabled.
        p.offline_verification_available = offline_mfa || air_gapped;
        p.mail_required_for_verification = !air_gapped;
        p.recovery_present = !recovery_disabled;
        // The strict setting alone is not enough. With strict mode on and recovery disabled but
        // container_only_mode at "0", this is false and the notes take the softer wording.
        p.strict_zero_knowledge = strict_mode && recovery_disabled && container_gate;
        p.notes = "Marvolane follows a local-first controlled-access posture. ";
        if (p.strict_zero_knowledge) {
            p.notes +=
                "Strict zero-knowledge mode is active: recovery reset is disabled, recipient-bound shares are "
                "available, new files avoid account-bound unwrap paths, and the mounted secure workspace is "
                "treated as the primary gate.";
        } else {
            p.notes +=
                "It reduces server-side knowledge and keeps plaintext local, but recovery and managed workflows "
                "mean the product should be described as zero-knowledge-oriented rather than strict "
                "zero-knowledge.";
        }
        return p;
    });
}

void save_mail_settings(const std::string& host, const std::string& port, const std::string& username,
                        const std::string& password, const std::string& sender, bool tls) {
    in_unit([&](EncryptedSQLiteConnection& conn) {
        upsert(conn, "mail_host", trim(host));
        upsert(conn, "mail_port", trim(port));
        upsert(conn, "mail_user", trim(username));
        // The password is stored untrimmed, since blanks at its ends may belong to it. Of the rows
        // written here, mail_from alone is among the signed critical keys.
        upsert(conn, "mail_pass", password);
        upsert(conn, "mail_from", trim(sender));
        upsert(conn, "mail_tls", tls ? "1" : "0");
        resign_critical_config(conn);
    });
}

// Values come back as stored, and the fallback port and TLS switch apply only to missing rows, so
// a port saved as empty text stays empty. The TLS switch remains text, "1" or "0" as
// save_mail_settings writes it.
MailSettings load_mail_settings() {
    return in_unit([](EncryptedSQLiteConnection& conn) {
        MailSettings m;
        m.host = get_config(conn, "mail_host", "");
        m.port = get_config(conn, "mail_port", "587");
        m.username = get_config(conn, "mail_user", "");
        m.password = get_config(conn, "mail_pass", "");
        m.sender = get_config(conn, "mail_from", "");
        m.tls = get_config(conn, "mail_tls", "1");
        return m;
    });
}

std::string get_app_mode(EncryptedSQLiteConnection& conn) {
    std::string mode = trim(get_config(conn, "app_mode"));
    if (mode.empty()) {
        const char* env = std::getenv("MARVOLANE_ENV");
        // getenv returns null for an unset variable, and building text from null would be
        // undefined, hence the empty string. A variable holding only blanks falls through to
        // "development" as well.
        mode = trim(env ? env : "");
        if (mode.empty()) mode = "development";
    }
    return text::ascii_lower(mode);
}

std::string get_app_mode() {
    return in_unit([](EncryptedSQLiteConnection& conn) { return get_app_mode(conn); });
}

bool is_production_mode() { return get_app_mode() == "production"; }

// A missing, blank or unreadable value leads to default_minutes, which is then bounded like a
// stored number: "0" gives 1, "500" gives 120, and a default of 200 also gives 120.
int get_session_timeout_minutes(int default_minutes) {
    const std::string raw = get_config("session_timeout_minutes", std::to_string(default_minutes));
    std::optional<std::int64_t> value;
    if (!trim(raw).empty()) value = parse_integer(raw);
    return clamp_int(value.value_or(default_minutes), 1, 120);
}

void set_session_timeout_minutes(int minutes) {
    // Bounded on writing as well as on reading, so the stored text already matches what the getter
    // will return.
    set_config("session_timeout_minutes", std::to_string(std::clamp(minutes, 1, 120)));
}

// Reads the rows in one unit and copies values as JSON strings, so numbers and switches stay text
// and a later import stores the same text again.
nlohmann::json export_app_settings() {
    return in_unit([](EncryptedSQLiteConnection& conn) {
        const auto& secret = secret_bearing_config_keys();
        nlohmann::json config = nlohmann::json::object();
        for (const auto& row : conn.query("SELECT config_key, config_value FROM app_config ORDER BY config_key")) {
            const std::string key = row.text("config_key");
            if (std::find(secret.begin(), secret.end(), key) != secret.end()) continue;
            config[key] = row.text("config_value");
        }
        nlohmann::json out = nlohmann::json::object();
        out["config"] = std::move(config);
        return out;
    });
}

namespace {

// The text stored for an imported value: strings as they are, switches as "1"/"0", null as
// empty text, numbers and structures as compact JSON.
std::string imported_text(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_null()) return "";
    // Indent -1 gives the compact form, so 5 becomes "5" and [1, 2] becomes "[1,2]". The replace
    // handler substitutes invalid UTF-8 inside a structure, where the default handler would throw.
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Checks the payload and converts its values before opening the database, so a malformed payload
// causes no write. A payload object without a config member is accepted and does nothing.
void import_app_settings(const nlohmann::ordered_json& payload) {
    if (!payload.is_object()) throw Error("Invalid settings payload");
    const auto it = payload.find("config");
    if (it == payload.end()) return;
    if (!it->is_object()) throw Error("Invalid settings payload");
    const auto& protected_keys = import_protected_config_keys();
    std::vector<std::pair<std::string, std::string>> writes;
    for (const auto& [key, value] : it->items()) {
        if (std::find(protected_keys.begin(), protected_keys.end(), key) != protected_keys.end()) continue;
        writes.emplace_back(key, imported_text(value));
    }
    // With nothing left to write, for example when only protected keys were given, it returns
    // before the signature is touched.
    if (writes.empty()) return;
    // One unit of work: a failure leaves every stored setting as it was.
    in_unit([&](EncryptedSQLiteConnection& conn) {
        for (const auto& [key, value] : writes) upsert(conn, key, value);
        resign_critical_config(conn);
    });
    // Imported values can include passwords and tokens, so these working copies are wiped after
    // the write; the payload itself stays with the caller.
    for (auto& w : writes) secure_wipe(w.second);
}

// A plain json object keeps its members sorted by key, so after this conversion they are written
// in that order, not in the order of the source text.
void import_app_settings(const nlohmann::json& payload) {
    import_app_settings(nlohmann::ordered_json(payload));
}

}  // namespace marvolane
