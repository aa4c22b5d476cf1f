#pragma once
// Opening a vault file for a while: the preview rules and their limits (checked before anything is
// decrypted), the time-outs, the decrypt step into a private "session-..." folder, relocking, the
// sensitive-operation guard and the clean-up of stale decrypted copies. The window calls these on
// its worker; nothing here needs Qt.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_string.h"
#include "engine/container.h"
#include "flows/keyed_error.h"
#include "flows/open_session.h"
#include "flows/startup.h"
#include "store/accounts.h"

namespace marvolane {

struct OperationContext;

inline constexpr const char* kRelockBeforeOpeningOtherText =
    "Relock the currently opened file before opening another one.";
inline constexpr const char* kNoOpenFileRelockText = "There is no open file to relock";
inline constexpr const char* kRuntimeSensitiveBlockedText =
    "Sensitive action blocked because a debugger, reverse-engineering tool, or integrity issue was detected on this "
    "device.";
inline constexpr const char* kPreviewLargeMediaBlockedText =
    "This video/media file is too large for internal preview. Use Decrypt File to restore it, or Open External with "
    "enough free space.";
inline constexpr const char* kExternalOpenNeedsContainerText =
    "Open External is disabled until the configured VHD container is mounted.";
inline constexpr const char* kShareViewFolder = "temp_share_view";
inline constexpr const char* kSessionFolderPrefix = "session-";

// ---- time-outs ----------------------------------------------------------------------------

// The external-open time-out from the stored setting and the environment variable
// MARVOLANE_EXTERNAL_OPEN_TIMEOUT: the setting when it is not blank, else the variable, else 60;
// a value that is not a whole number counts as 60; clamped to 15..300.
int external_open_timeout_from(std::string_view configured, std::string_view environment);
// The same, read from the store and the environment (worker).
int external_open_timeout_seconds();
// Half the external-open time-out, at least 30, clamped to 20..90.
int preview_session_timeout_seconds(int external_open_timeout);
// Age after which a leftover in the open-session root is removed: the external-open time-out
// plus 30 seconds, at least 60.
int stale_open_session_age_seconds(int external_open_timeout);
inline constexpr int kShareViewStaleSeconds = 900;

struct OpenTimeouts {
    int external_open = 60;
    int preview = 30;
};
OpenTimeouts read_open_timeouts();

// ---- preview rules ------------------------------------------------------------------------

// Extension sets, lower case with the dot.
bool is_text_preview_type(std::string_view extension);
bool is_image_preview_type(std::string_view extension);
// Types bounded by the RAM setting: the listed text and image types and every other text type.
bool is_ram_limited_preview_type(std::string_view extension);
bool is_large_media_type(std::string_view extension);
bool is_media_notice_type(std::string_view extension);
// The extension of a file name, lower-cased ("" when it has none).
std::string preview_extension(const std::filesystem::path& name);
// MARVOLANE_INTERNAL_PREVIEW_LIMIT_MB (default 512) in bytes.
std::uint64_t internal_preview_limit_bytes();

struct PreviewRules {
    std::vector<std::string> allowed_extensions;  // the enterprise list; empty allows every type
    std::uint64_t ram_limit_bytes = 32ull << 20;
    std::uint64_t large_media_limit_bytes = 512ull << 20;
    bool pdf_view_available = false;
};
// The rules as stored (worker).
PreviewRules read_preview_rules(bool pdf_view_available);

enum class PreviewOutcome {
    text,            // decoded text in the text view
    image,           // scaled image
    pdf,             // the PDF view, reading the kept copy
    media_notice,    // audio and video: a notice to open them elsewhere
    unavailable,     // no internal preview for the type
    policy_blocked,  // the enterprise list leaves the type out
    size_limited,    // larger than the RAM setting allows
};
// What the pane does with a file of this name and plaintext size.
PreviewOutcome decide_preview(const std::filesystem::path& name, std::uint64_t plaintext_size, const PreviewRules& rules);
// True when the outcome shows the file's content, so it is worth decrypting.
bool preview_needs_content(PreviewOutcome outcome);

// What can be learnt of a vault file without its password.
struct OpenTargetInfo {
    std::filesystem::path type_name;  // the stored name when the clear header has one, else the file's name
    std::uint64_t container_size = 0;
    std::uint64_t plaintext_bound = 0;  // the most plaintext its body can hold
};
OpenTargetInfo inspect_open_target(const std::filesystem::path& target);
// Refuses a large-media type whose container is larger than the limit (before any decryption).
void ensure_internal_preview_reasonable(const OpenTargetInfo& info, const PreviewRules& rules);

// ---- guards -------------------------------------------------------------------------------

struct SensitiveGuardState {
    RuntimeGuardState runtime;
    bool config_signature_valid = true;
    bool strict_zero_knowledge = false;
};
// Asks the runtime check and the settings signature afresh (worker).
SensitiveGuardState refresh_sensitive_guards();
// Throws KeyedError("runtime_sensitive_blocked") when strict zero-knowledge mode is on and the
// runtime check found a risk or the settings signature does not hold.
void ensure_runtime_safe_for_sensitive_ops(const SensitiveGuardState& state);

enum class OpenSessionCheck {
    pass,           // no open file, or it is this very file
    vanished_copy,  // the open copy is gone: the session is over, the open may go on
    refuse,         // another file is open
};
// Whether `target` may be opened while `open` is the window's open file.
OpenSessionCheck check_open_session(const std::optional<OpenFileSession>& open, const std::filesystem::path& target);
// Throws KeyedError("relock_before_opening_other") for OpenSessionCheck::refuse.
void ensure_no_active_open_session(OpenSessionCheck check);

// ---- the decrypt step ---------------------------------------------------------------------

// "session-" followed by 12 lower-case hex digits (6 random bytes).
std::string new_session_folder_name();

struct OpenRequest {
    std::filesystem::path target;
    SecretString password;
    std::optional<UserSession> session;  // none when nobody is signed in (an open from the command line)
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    bool mounted_container = false;
    std::string session_folder;        // from new_session_folder_name(), chosen before the task starts
    std::string device_fingerprint;
    std::string watermark_field;       // the window's fields, for a legacy repack
    std::string algorithm_field;
};

struct OpenPayload {
    std::filesystem::path target;
    std::filesystem::path temp_file;  // read-only copy under its stored name
    SecretString password;
    std::string watermark;
    std::string algorithm = "HYBRID";
    OpenTimeouts timeouts;

    // The open-file session this payload starts.
    OpenFileSession session() const;
};

// Refuses a locked file; makes the private session folder; inside the unlocked vault takes the
// vault file's guard off, decrypts it to "{stem}.preview", repacks a legacy container and guards
// the file again whatever happened; renames the copy to the safe form of its stored name and makes
// it read-only; clears the wrong-password counters. On any failure the session folder is removed
// and the error propagates (a wrong password as WrongPasswordError, for the lockout rules).
OpenPayload prepare_open_payload(const OperationContext& ctx, const OpenRequest& request);

// Rewrites a legacy or unsigned container from its decrypted copy, when signed in and needed. The
// watermark is the file's own, else the window's field, else the session's default; the algorithm
// is the one for the stored name. A failure is logged ("warn") and the open goes on; a stop request
// propagates. Answers whether it repacked.
bool maybe_repack_target(const OperationContext& ctx, const std::filesystem::path& target, std::string_view password,
                         const std::optional<UserSession>& session, const EncryptionMetadata& old_metadata,
                         const std::string& watermark_field, const std::string& algorithm_field,
                         const std::filesystem::path& stored_name, const std::filesystem::path& plain_copy);

// The algorithm for new content of a file of this name: its extension's policy wins, else
// `fallback` (the window's algorithm field), each through the policy's choice.
std::string effective_algorithm_for_name(const std::filesystem::path& name, const std::string& fallback);

// ---- relock and clean-up ------------------------------------------------------------------

struct RelockRequest {
    OpenFileSession open;
    UserSession session;
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
};
// Encrypts the open copy back into its vault file inside the unlocked vault (a version of the old
// container is kept) and removes the copy with its session folder. On failure the copy stays.
void relock_open_file(const OperationContext& ctx, const RelockRequest& request);

// Writes the audit entry of a copy handed to another application.
void record_external_open(const std::string& username, const std::filesystem::path& target, int timeout_seconds);

struct StaleCleanupRequest {
    std::vector<std::filesystem::path> open_session_roots;  // each with the open-session age limit
    std::filesystem::path share_view_root;                  // temp_share_view, 900 seconds
    int open_session_age_seconds = 90;
    std::vector<std::string> keep;  // names of entries never touched (the open file's folder, one being made)
};
// Removes entries of the roots last changed at least their age limit ago: folders whole, files
// shredded. Links are removed, never followed. Every error is ignored. Answers how many went.
int cleanup_stale_sensitive_temp_artifacts(const StaleCleanupRequest& request);

}  // namespace marvolane
