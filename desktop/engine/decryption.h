#pragma once
// Reading containers of every generation back into plaintext, and rewriting a container in the
// current form ("repack").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/operation.h"
#include "engine/container.h"
#include "store/accounts.h"

namespace marvolane {

inline constexpr std::string_view kSec4TooLargeText =
    "This legacy encrypted file is too large for the old one-piece format. Repack it on a trusted machine before opening.";
inline constexpr std::string_view kAlertSubject = "Marvolane alert";

// Failure delay after a wrong password: SECURE_FAIL_DELAY seconds (default 2.0).
double failure_delay_seconds();
// Waits the failure delay.
void throttle_attempts();
// Legacy "SEC4" size limit: MARVOLANE_LEGACY_V4_MAX_BYTES (default 512 MiB).
std::uint64_t legacy_v4_max_bytes();

class FileKeyCache;

// Writes the plaintext of the container at `path` to `output_path` (created with mode 0600, never
// through a link) and gives the container's metadata, private metadata opened for "SCV1".
// On any failure the partial output is removed and the container is left as it was; a stop
// requested through the context is seen after the chunk in progress (OperationStopped).
// A wrong password waits the failure delay and queues a notice on the context's notifier
// (WrongPasswordError); damage gives IntegrityError, an account-bound file that this account
// cannot open AccountBoundError. With `keys` (engine/key_cache.h), a file key derived for the same
// salt and profile earlier in the operation is used again.
EncryptionMetadata decrypt_stream_to_path(const OperationContext& ctx, const std::filesystem::path& path,
                                          std::string_view password,
                                          const std::filesystem::path& output_path,
                                          const std::optional<SecretBytes>& account_key = std::nullopt,
                                          FileKeyCache* keys = nullptr);

// ---- The stages of reading an "SCV1" container, for callers that run them their own way ----
//
// open_container        header parsed, file key derived, data key unwrapped (a wrong password
//                       waits the failure delay and notifies), header signature, account binding
//                       and private metadata checked, the body located
// RecordCipher          (engine/records.h) opens each record, pure
// the output            written in record order, made durable, hardened

// A container whose keys opened: everything needed to read its records.
struct OpenedContainer {
    EncryptionMetadata metadata;  // private metadata opened
    SecretBytes data_key;
    std::uint64_t body_offset = 0;  // the first record
    std::uint64_t body_length = 0;  // the records, without the decoy trailer
};

// Throws as decrypt_stream_to_path does for the key and header failures.
OpenedContainer open_container(const OperationContext& ctx, const std::filesystem::path& path, std::string_view password,
                               const std::optional<SecretBytes>& account_key, FileKeyCache* keys = nullptr);

// Rewrites the container at `target_path` in the current form and gives the metadata of the
// container it replaced.
EncryptionMetadata repackage_encrypted_file(const OperationContext& ctx, const std::filesystem::path& target_path,
                                            std::string_view password,
                                            const UserSession& session, std::string_view watermark_text = "",
                                            std::string_view algorithm = "HYBRID",
                                            const std::optional<std::filesystem::path>& plain_source = std::nullopt,
                                            const std::optional<EncryptionMetadata>& source_metadata = std::nullopt);

}  // namespace marvolane
