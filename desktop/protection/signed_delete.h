#pragma once
// Signed delete tokens and the delete event log.
//
// Every guarded container has a token in <app>/integrity/delete_tokens that binds the container's
// path and exact content to this device under an HMAC key kept in the encrypted settings. A
// protected delete is allowed only when the token verifies against the file's present path and
// content. Every guarding step and delete attempt appends one line to <app>/logs/signed-delete.jsonl.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/errors.h"

namespace marvolane {

inline constexpr std::string_view kSignedDeleteVersion = "v0.4.0-signed-delete";
inline constexpr std::string_view kDeleteTokenKeySetting = "__signed_delete_token_hmac_key";
inline constexpr std::string_view kDeleteDeviceIdSetting = "__signed_delete_device_id";
inline constexpr std::string_view kDeleteKeyKdf = "Argon2id(memory=64MiB,iterations=2,lanes=2)";
inline constexpr std::size_t kContentHashPieceSize = 8u * 1024 * 1024;
inline constexpr std::size_t kDeleteEventErrorLimit = 160;

// A delete that is not authorised (token missing its signature, altered, or for other content).
class PermissionDeniedError : public OsError {
public:
    using OsError::OsError;
};

// A path that does not exist (or is not a regular file where one is needed).
class FileNotFoundError : public OsError {
public:
    using OsError::OsError;
};

// Hex SHA-256 of the path after expanding a leading "~" and resolving it to an absolute path
// without links (the unresolved path when resolving fails); invalid UTF-8 is dropped first.
std::string signed_delete_path_hash(const std::filesystem::path& path);
// Hex SHA-256 of the file's bytes, read in 8 MiB pieces. Throws OsError when unreadable.
std::string signed_delete_content_hash(const std::filesystem::path& path);

// <app>/integrity/delete_tokens and the token file of one path hash / one container.
std::filesystem::path delete_token_dir();
std::filesystem::path delete_token_path_for_hash(const std::string& path_hash);
std::filesystem::path delete_token_path(const std::filesystem::path& container);
// <app>/logs/signed-delete.jsonl
std::filesystem::path signed_delete_log_path();

// The token of a container and the file it was read from; nullopt when there is none or it is
// not a JSON object.
struct LoadedDeleteToken {
    nlohmann::json token;
    std::filesystem::path file;
};
std::optional<LoadedDeleteToken> load_signed_delete_token(const std::filesystem::path& container);

// Writes (replacing) the token of an existing regular file and gives it. Throws
// FileNotFoundError naming the path when it is not one.
// `content_hash`, when given, is the hex SHA-256 of the file's bytes, computed by its writer.
nlohmann::json write_signed_delete_token(const std::filesystem::path& path,
                                         const std::optional<std::string>& content_hash = std::nullopt);

// Tokens of many files, written as above but made durable together (one sync instead of a flush
// of the disk per token). Each entry: the token, or the error that kept it from being written.
struct WrittenDeleteToken {
    std::optional<nlohmann::json> token;
    std::string error;
};
std::vector<WrittenDeleteToken> write_signed_delete_tokens(
    const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>& containers);

// Gives the verified token or throws PermissionDeniedError (FileNotFoundError / OsError when the
// token file itself cannot be read).
nlohmann::json verify_signed_delete_token(const std::filesystem::path& path);

// Logs the attempt, refuses an empty secret ("Delete key is required."), verifies the token and
// gives it; every refusal is logged as "DELETE_FAILED" / "verification_failed".
nlohmann::json authorize_protected_delete(const std::filesystem::path& path, const std::string& delete_secret);

// The caller's outcome after deleting: "DELETE_SUCCESS"/"success" or "DELETE_FAILED"/"failed".
void record_signed_delete_result(const std::filesystem::path& path, bool success,
                                 const nlohmann::json& details = nlohmann::json::object());


// The device id, created and stored when missing or too short.
std::string get_or_create_delete_device_id();

// Shared small helpers of the protection layer.
namespace protection_detail {
// At most `limit` characters (code points), never splitting a UTF-8 sequence.
std::string cut_text(std::string_view text, std::size_t limit);
// Drops bytes that are not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view text);
// UTC now as "YYYY-MM-DDTHH:MM:SS[.ffffff]Z".
std::string utc_now_z();
// Python-style JSON (sorted keys, ", " and ": " separators, non-ASCII kept).
std::string dump_spaced(const nlohmann::json& value);
}  // namespace protection_detail

}  // namespace marvolane
