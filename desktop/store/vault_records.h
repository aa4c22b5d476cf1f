#pragma once
// Records about files and folders (no file contents): kept versions, watermarks, tags and
// collections, tracked files, vault folders, resumable jobs, forced algorithms per extension, and
// the owner's sealed notes and password items. Every operation is one unit of work (the schema
// step runs inside it); inside an outer unit of work they share its connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/accounts.h"
#include "base/bytes.h"
#include "store/secure_db.h"

namespace marvolane {

// ---- File versions ----
void add_file_version(const std::string& username, const std::string& target_path, const std::string& version_path,
                      std::int64_t size_bytes);
// Rows id, username, target_path, version_path, size_bytes, created_at; newest first.
std::vector<Row> list_file_versions(const std::string& target_path, int limit = 20);
void delete_file_versions(const std::string& target_path);
// Deletes every row of the path beyond the `keep` newest; returns the deleted rows (id,
// version_path), newest first, so that the caller removes their files.
std::vector<Row> trim_file_versions(const std::string& target_path, int keep);

// ---- Watermarks ----
void upsert_watermark(const std::string& target_path, const std::string& watermark_text, const std::string& username);
// The text, or "" when none is stored.
std::string get_watermark(const std::string& target_path);
// Rows target_path, watermark_text, updated_by, updated_at; latest first.
std::vector<Row> list_watermarks(int limit = 50);

// ---- Tags and collections ----
// Replaces the path's tags (trimmed, lower case, blanks dropped, duplicates merged, sorted).
void set_file_tags(const std::string& target_path, const std::vector<std::string>& tags);
std::vector<std::string> list_file_tags(const std::string& target_path);
// Rows target_path, tag_name whose tag contains the query (SQL LIKE), by path then tag.
std::vector<Row> search_tags(const std::string& query, int limit = 100);
// The collection's id, created when missing. Throws Error("Collection name is required").
std::int64_t create_collection(const std::string& name);
// Rows id, collection_name, created_at, item_count; by name.
std::vector<Row> list_collections();
void assign_file_to_collection(const std::string& collection_name, const std::string& target_path);
std::vector<std::string> list_collection_items(const std::string& collection_name);
std::vector<std::string> get_file_collections(const std::string& target_path);

// ---- Tracked files ----
void upsert_tracked_file(const std::string& target_path, const std::string& display_label = "");
void remove_tracked_file(const std::string& target_path);
std::vector<Row> list_tracked_files();

// ---- Vault folders ----
void upsert_vault(const std::string& username, const std::string& vault_path, const std::string& file_password_hint,
                  const std::string& watermark_text, const std::string& algorithm, bool auto_encrypt = true);
std::vector<Row> list_vaults(const std::optional<std::string>& username = std::nullopt);
// The registered vault whose folder is the path or one of its ancestors (the deepest one wins).
std::optional<Row> get_vault_for_path(const std::string& path);

// ---- Jobs ----
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobPaused = "paused";
inline constexpr std::string_view kJobCancelled = "cancelled";
inline constexpr std::string_view kJobCompleted = "completed";

std::int64_t create_job(const std::string& username, const std::string& job_type, const std::string& source_path,
                        const std::string& temp_path, const std::string& final_path, const std::string& metadata_json,
                        std::int64_t total_bytes);
void update_job(std::int64_t job_id, std::int64_t processed_bytes, const std::string& status = "running");
void set_job_status(std::int64_t job_id, const std::string& status);
std::optional<Row> get_job(std::int64_t job_id);
void complete_job(std::int64_t job_id);
void delete_job(std::int64_t job_id);
// Jobs whose status is not "completed" (of that user, or all), highest id first.
std::vector<Row> list_incomplete_jobs(const std::optional<std::string>& username = std::nullopt);

// ---- Forced algorithm per extension ----
// "PDF", " .pdf " and ".pdf" are one key: trimmed, lower case, with a leading ".".
std::string normalize_extension(const std::string& extension);
void set_extension_policy(const std::string& extension, const std::string& algorithm);
std::vector<Row> list_extension_policies();
// The forced algorithm, or "".
std::string get_extension_policy(const std::string& extension);
void delete_extension_policy(const std::string& extension);

// ---- Notes and password items (values arrive sealed; see seal_small_secret) ----
std::int64_t upsert_secure_note(const std::string& username, const std::string& title, const std::string& sealed_value);
std::vector<Row> list_secure_notes(const std::string& username);
void delete_secure_note(std::int64_t note_id, const std::string& username);
std::int64_t upsert_secure_item(const std::string& username, const std::string& item_type, const std::string& label,
                                const std::string& sealed_value);
std::vector<Row> list_secure_items(const std::string& username,
                                   const std::optional<std::string>& item_type = std::nullopt);
void delete_secure_item(std::int64_t item_id, const std::string& username);

// Sealed small secret: URL-safe Base64 (padded) of a fresh 12-byte nonce followed by the
// AES-256-GCM ciphertext and tag of the UTF-8 text under the 32-byte account key, no associated
// data. Sealing with a session that holds no 32-byte key throws Error("Please log in first").
std::string seal_small_secret(const SecretBytes& account_key, std::string_view text);
std::string seal_small_secret(const UserSession& session, std::string_view text);
// The opened text (malformed UTF-8 bytes dropped), or nullopt when the value does not open under
// this key (another account, damaged). Throws Error("Please log in first") without a 32-byte key.
std::optional<std::string> open_small_secret(const SecretBytes& account_key, std::string_view sealed);
std::optional<std::string> open_small_secret(const UserSession& session, std::string_view sealed);

}  // namespace marvolane
