#pragma once
// Whole operations on files and folders that the terminal shell and the window call: encrypt in
// place, decrypt for good, open for a while and relock with a version kept, vault folders,
// continuing interrupted jobs, and integrity reports. Each writes one audit entry per item.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/operation.h"
#include "base/secret_string.h"
#include "engine/container.h"
#include "engine/item_support.h"
#include "store/accounts.h"

namespace marvolane {

// Every operation below reports progress, sees a stop request and asks the owner through its
// context. A stop is seen at the next chunk of the file in hand and between files; what is left
// is what a failure at that point leaves (files already done stay done).

// Gives the number of files encrypted.
int encrypt_item(const OperationContext& ctx, const std::filesystem::path& path, const UserSession& session,
                 std::string_view password, std::string_view watermark_text = "", std::string_view algorithm = "AESGCM");
void decrypt_item_permanent(const OperationContext& ctx, const std::filesystem::path& path, std::string_view password,
                            const UserSession& session);

struct OpenedFile {
    std::filesystem::path plaintext;  // inside a private "secure_open_" folder
    EncryptionMetadata metadata;      // source_path set to the container's path
};
// Decrypts into a private folder and starts the default application. A folder asks the owner to
// pick a container through the context's prompts (without prompts none is chosen); `launch` false
// leaves starting an application to the caller.
OpenedFile open_then_relock(const OperationContext& ctx, const std::filesystem::path& selected_path,
                            std::string_view password, const UserSession& session, bool launch = true);
void reencrypt_open_file(const OperationContext& ctx, const std::filesystem::path& source_temp,
                         const std::filesystem::path& target_path, std::string_view password,
                         const UserSession& session, std::string_view watermark, std::string_view algorithm = "HYBRID");

// Copies the container at `target` into the application's "versions" folder as
// "{name}.{seconds}.version" (with a counter when that name is taken) and records it as a version
// of `target`; gives the copy's path.
std::filesystem::path save_file_version(const std::filesystem::path& target, const std::string& username);
// Keeps the newest versions of `target` that the policy allows and removes the others' copies.
void trim_saved_versions(const std::filesystem::path& target);

void create_vault(const std::filesystem::path& path, const UserSession& session, std::string_view file_password_hint,
                  std::string_view watermark_text = "", std::string_view algorithm = "HYBRID");
// `vault_passwords` maps a vault folder's path text to its file password.
int sync_vaults(const OperationContext& ctx, const UserSession& session,
                const std::map<std::string, SecretString>& vault_passwords);
// True when the folder holds no container, or when the password unwraps the data key of one of
// them (so new files are not encrypted under a mistyped password).
bool vault_password_matches(const std::filesystem::path& folder, std::string_view password);
// Whether the password unwraps the data key of a current-format container (the key derivation and
// the unwrap only); nullopt when the file is not one or its header cannot be read.
std::optional<bool> password_unwraps(const std::filesystem::path& container, std::string_view password);

// What runs killed before a job recorded them left behind (remove_orphan_partial), in the folders
// of the user's jobs and in the user's vault folders (every user's without a name): resuming
// removes it first, and the start-up clean-up before anyone signs in.
void remove_orphan_partials(const std::optional<std::string>& username = std::nullopt);
// Asks for each job's password through the context's prompts (without prompts nothing is asked and
// nothing continued). A stop request ends the whole run; other errors are shown and the next job
// follows.
int resume_incomplete_jobs(const OperationContext& ctx, const UserSession& session);

// "ok", "repack_needed", "corrupted_chunk", "missing_chunk_data", "corrupted_header", "legacy", "plain".
std::string inspect_encrypted_file_integrity(const std::filesystem::path& path);
// Progress counts files (inspected against found); a stop request ends the walk with
// OperationStopped before the next file.
nlohmann::json collect_integrity_report(const OperationContext& ctx, const std::filesystem::path& vault_root,
                                        const std::string& username);

// Every regular file below `folder` at all depths; links are never followed.
std::vector<std::filesystem::path> walk_regular_files(const std::filesystem::path& folder);
// Refuses folders whose encryption would take the application's own state with it.
void refuse_application_state(const std::filesystem::path& path);

}  // namespace marvolane
