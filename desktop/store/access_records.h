#pragma once
// Records about who and what may reach protected files: wrong-password counters with a 24-hour
// emergency lock per file and per device, trusted devices, saved share recipients, managed people,
// policy snapshots, owner-decided access requests, agent enrollment tokens and interest records;
// plus the masked file reference used wherever a file is named without revealing its path.
// Every operation is one unit of work (the schema step runs inside it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/secure_db.h"

namespace marvolane {

// ---- Masked file reference ----
struct FileReference {
    std::string file_id;      // first 16 hex digits of path_hash
    std::string path_hash;    // SHA-256 hex of the resolved absolute path
    std::string masked_name;  // shortened stem + "****" + extension
    std::string category;     // extension without dots, lower case, <= 24 characters; "unknown"
    nlohmann::ordered_json to_json() const;
};
// Never fails.
FileReference file_reference(const std::string& path) noexcept;

// ---- Wrong-password counters ----
inline constexpr int kEmergencyThreshold = 5;
inline constexpr int kEmergencyLockMinutes = 1440;

struct AccessAttemptState {
    std::string target_path;                        // resolved
    std::optional<std::string> device_fingerprint;  // device variant only
    std::int64_t failed_attempts = 0;
    std::string lock_until;  // timestamp text, or "" when not locked
    int lock_minutes = 0;    // 1440 or 0
    bool emergency_mode = false;
    FileReference reference;
    // Members in the record's order, then the four reference members.
    nlohmann::ordered_json to_json() const;
};

AccessAttemptState record_file_access_failure(const std::string& target_path);
AccessAttemptState record_device_file_access_failure(const std::string& target_path,
                                                     const std::string& device_fingerprint);
std::optional<Row> get_file_access_attempt(const std::string& target_path);
std::optional<Row> get_device_file_access_attempt(const std::string& target_path,
                                                  const std::string& device_fingerprint);
void clear_file_access_attempts(const std::string& target_path);
void clear_device_file_access_attempts(const std::string& target_path, const std::string& device_fingerprint);

// ---- Trusted devices ----
void save_trusted_device(const std::string& username, const std::string& device_fingerprint,
                         const std::string& device_label, bool trusted = true);
std::optional<Row> get_trusted_device(const std::string& device_fingerprint);
std::vector<Row> list_trusted_devices(const std::optional<std::string>& username = std::nullopt);
void remove_trusted_device(const std::string& device_fingerprint);

// ---- Trusted recipients ----
void upsert_trusted_recipient(const std::string& username, const std::string& recipient_name,
                              const std::string& recipient_email);
std::vector<Row> list_trusted_recipients(const std::string& username);
void remove_trusted_recipient(const std::string& recipient_email, const std::string& username);

// ---- Managed users ----
// Throws Error("Username is required") for a blank user name.
void upsert_managed_user(const std::string& username, const std::string& display_name, const std::string& email,
                         const std::string& role_name, const std::string& status = "active");
std::vector<Row> list_managed_users();
void remove_managed_user(const std::string& username);

// ---- Policy snapshots ----
// Stores the record as JSON with sorted keys, ASCII only, separators ", " and ": ".
std::int64_t create_policy_snapshot(const std::string& policy_name, const nlohmann::json& policy);
// Newest first; the limit is bounded to 1..100.
std::vector<Row> list_policy_snapshots(int limit = 20);
// The JSON text create_policy_snapshot stores.
std::string policy_json_text(const nlohmann::json& policy);

// A list of rows as a list of JSON records keyed by column name (blobs as Base64 text).
nlohmann::ordered_json export_rows(const std::vector<Row>& rows);

// ---- Access requests ----
struct AccessRequestTicket {
    std::string request_id;
    std::string request_token;  // handed out once; only its hash is stored
    FileReference reference;
    std::string expires_at;
    nlohmann::ordered_json to_json() const;
};
AccessRequestTicket create_access_request(const std::string& target_path, const std::string& requester_email,
                                          const std::string& owner_email, const std::string& reason = "",
                                          int ttl_minutes = 30);
// Never the token hash; latest update first; the limit is bounded to 1..200.
std::vector<Row> list_access_requests(const std::string& owner_email = "", int limit = 50);
// True when a pending request of that owner took the decision. Throws
// Error("invalid access request decision") unless the decision is "approved" or "denied".
bool decide_access_request(const std::string& request_id, const std::string& owner_email,
                           const std::string& decision);

// ---- Enrollment and interest ----
inline constexpr const char* kAgentTokenPrefix = "mva_";

struct AgentEnrollmentToken {
    std::string email;
    std::string agent_token;  // handed out once; only its hash is stored
    std::string token_hash;
    std::string created_at;
    nlohmann::ordered_json to_json() const;
};
// Throws Error("email is required") for a blank address.
AgentEnrollmentToken issue_agent_enrollment_token(const std::string& email,
                                                  const std::string& source = "download_page");
void add_marketing_interest(const std::string& email, const std::string& interest_type,
                            const std::string& source = "landing_page");

}  // namespace marvolane
