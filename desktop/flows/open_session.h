#pragma once
// The one open file of a window (a decrypted temporary copy of one vault file), where such copies
// live, and the two ways a session ends abruptly: the panic lock and closing the program.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/secret_string.h"
#include "store/accounts.h"

namespace marvolane {

inline constexpr const char* kOpenSessionsFolder = "open_sessions";

struct OpenFileSession {
    std::filesystem::path temp_file;    // the decrypted copy
    std::filesystem::path target_file;  // the vault file it came from
    SecretString password;              // kept for the relock
    std::string watermark;
    std::string algorithm = "HYBRID";

    bool active() const { return !temp_file.empty() && !target_file.empty(); }
    void clear();
};

// The folder that holds open copies: "open_sessions" in the container root while a mounted
// container is in use, else in the secure temporary root. Created and hardened on every lookup.
std::filesystem::path open_session_root(const std::filesystem::path& container_root, bool mounted_container);
// Both places an open copy may be (secure temporary root first); not created.
std::vector<std::filesystem::path> open_session_root_candidates(const std::filesystem::path& container_root);
// Shreds every file below each open-session root and removes the roots. Never throws.
void purge_open_session_roots(const std::filesystem::path& container_root);
// Shreds the open copy and, when it lies in a "session-..." folder, that folder with everything in
// it. Never throws.
void remove_open_temp_file(const std::filesystem::path& temp_file);
// Shreds every regular file below `folder` and removes the folder; links are removed, never
// followed; a link or file in place of the folder is removed. Never throws.
void shred_tree(const std::filesystem::path& folder);

struct PanicLockRequest {
    std::optional<OpenFileSession> open_file;
    std::optional<UserSession> session;
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    std::string primary_username;
};
struct PanicLockOutcome {
    bool reencrypted = false;      // the open copy went back into its vault file
    std::string reencrypt_error;   // why it did not (the lock went on regardless)
};
// The file side of the panic lock: the open copy is encrypted back into its vault file (inside the
// unlocked vault; a failure is logged and the lock goes on), every open-session root is purged,
// the account key leaves the secret store and the audit entry "panic_lock" is written. Errors
// after the re-encryption propagate.
PanicLockOutcome panic_lock_files(const PanicLockRequest& request);

// Closing the program: the open copy is dropped without writing it back (the vault file keeps its
// last encrypted content), the open-session roots are purged and the account key leaves the
// secret store. Never throws.
void close_session_files(const std::optional<OpenFileSession>& open_file, const std::filesystem::path& container_root,
                         const std::string& primary_username);

}  // namespace marvolane
