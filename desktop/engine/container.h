#pragma once
// The container file format: "SCV1" (JSON header, chunked body, optional decoy trailer) and the
// read-only legacy generations "SEC5" and "SEC4". The header bytes are compact ASCII-only JSON
// with a fixed key order; they must stay byte-identical across versions and implementations.
//
// An "SCV1" container, byte by byte (lengths in bytes, integers big-endian):
//
//   +--------+----------+-----------------------+-----------+-----+-----------+---------------+
//   | magic  | length L | header                | record 0  | ... | record k  | decoy trailer |
//   | "SCV1" | uint32   | L bytes, 1..1048576   |           |     |           | 0 or 384..1536|
//   |   4    |    4     | compact ASCII JSON    |           |     |           | random bytes  |
//   +--------+----------+-----------------------+-----------+-----+-----------+---------------+
//
//   record i:  +----------+--------------------------------------------------+
//              | length n | chunk i of the plaintext, sealed                 |
//              | uint32 4 | n = plain + 16 (AESGCM, CHACHA20), + 32 (HYBRID)  |
//              +----------+--------------------------------------------------+
//   Every chunk holds "chunk_size" plaintext bytes except the last, which may be shorter; an
//   empty plaintext has no record. Chunk i is sealed under the data key with the nonce
//   chunk_nonce + i (its last 8 bytes as a big-endian counter, modulo 2^64), no associated data.
//   The trailer's length is "decoy_trailer_len" in the header (0: none); readers skip it.
//
//   The header's binary fields are Base64 text: "salt" 16, "chunk_nonce" 12, "user_wrap_nonce"
//   12, "account_wrap_nonce" 12 or empty, "wrapped_user_key" 48 (AESGCM, CHACHA20) or 64
//   (HYBRID): the 32-byte data key sealed under the file key, derived from the password, "salt"
//   and "kdf_profile"; "wrapped_account_key" the same under the account key, or empty;
//   "private_meta_nonce" 12 and "private_metadata" (sealed under the data key), and
//   "header_signature" 32 (HMAC-SHA-256 of the other fields under the file key), each may be empty in
//   older containers. There is no end marker: the plaintext size sealed in the private metadata
//   tells a reader that records are missing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "store/errors.h"

namespace marvolane {

inline constexpr std::string_view kMagicCurrent = "SCV1";
inline constexpr std::string_view kMagicV5 = "SEC5";
inline constexpr std::string_view kMagicV4 = "SEC4";
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kDataKeyLength = 32;
inline constexpr std::size_t kHeaderSignatureLength = 32;
inline constexpr std::size_t kDecoyTrailerMin = 384;
inline constexpr std::size_t kDecoyTrailerMax = 1536;
inline constexpr std::size_t kMaxMetadataNameLength = 180;
inline constexpr std::string_view kFallbackName = "decrypted-file";
// Longest header a reader accepts (and a writer writes).
inline constexpr std::uint64_t kMaxHeaderLength = 1048576;

// A container header that cannot be read: not UTF-8, not JSON, a missing key, a wrong type, bad
// Base64, or fewer bytes than its length field claims.
class ContainerFormatError : public Error {
public:
    using Error::Error;
};

struct EncryptionMetadata {
    std::string algorithm;
    std::string kdf_profile;
    Bytes salt;
    Bytes chunk_nonce;
    Bytes user_wrap_nonce;
    Bytes account_wrap_nonce;
    Bytes wrapped_user_key;
    Bytes wrapped_account_key;
    std::string watermark;
    std::string owner;
    std::string original_name;
    std::string created_at;
    std::int64_t chunk_size = 0;
    std::string source_path;
    Bytes private_meta_nonce;
    Bytes encrypted_private_metadata;
    Bytes header_signature;
    std::int64_t decoy_trailer_len = 0;
    std::int64_t version = 1;
    // Plaintext length, sealed with the private metadata after its five keys; absent in containers
    // written before it was recorded. Readers that know it refuse a body that ends early or runs long.
    std::optional<std::int64_t> plaintext_size;

    bool operator==(const EncryptionMetadata&) const = default;
};

struct ParsedFile {
    EncryptionMetadata metadata;
    std::uint64_t header_size = 0;  // magic + length field + header
};

// The pieces of a "SEC4" file; `ciphertext` (with its tag) points into the caller's buffer.
struct LegacySec4 {
    Bytes salt;
    Bytes data_nonce;
    Bytes user_wrap_nonce;
    Bytes account_wrap_nonce;
    Bytes wrapped_user_key;
    Bytes wrapped_account_key;
    std::span<const std::uint8_t> ciphertext;
};

std::string b64e(const Bytes& data);
Bytes b64d(std::string_view text);  // strict; throws ContainerFormatError

// The header's members in their fixed order (binary fields as Base64 text).
nlohmann::ordered_json header_values(const EncryptionMetadata& metadata);
// The header bytes of an "SCV1" container (without magic and length field).
std::string build_header(const EncryptionMetadata& metadata);

// Refuses (ContainerFormatError) key material of the wrong length: salt 16 bytes; chunk and user
// wrap nonces 12; the account wrap and private metadata nonces 12 or empty; the header signature 32
// or empty; wrapped keys 48 or 64 bytes (a data key sealed by one of the algorithms; the account's
// may be empty). Readers rely on these lengths, so they are checked before anything else is done
// with a header.
void check_key_material_lengths(const EncryptionMetadata& metadata);
// Header bytes to metadata (lengths checked as above). "chunk_size" defaults to
// `default_chunk_size` when absent.
EncryptionMetadata parse_header_bytes(std::string_view raw, std::int64_t default_chunk_size);
// As above with the configured chunk size (see set_default_chunk_size_provider).
EncryptionMetadata parse_header_bytes(std::string_view raw);
// The chunk size assumed for headers without "chunk_size". Without a provider: the configured
// chunk size (get_configured_chunk_size for a size of 0).
void set_default_chunk_size_provider(std::function<std::int64_t()> provider);

// Read the magic, the length field and the header; no chunk, no password. Another magic:
// Error("Encrypted file format is not supported").
ParsedFile parse_new_format(const std::filesystem::path& path);
ParsedFile parse_legacy_v5(const std::filesystem::path& path);
LegacySec4 parse_legacy_sec4(std::span<const std::uint8_t> data);

std::string get_encrypted_file_magic(const std::filesystem::path& path);
bool is_encrypted_file(const std::filesystem::path& path);
bool needs_metadata_repack(const std::filesystem::path& path);

std::string safe_metadata_filename(std::string_view raw_name, std::string_view fallback = kFallbackName);


// ---- Writing and opening a container's key material ----

struct NewContainerInput {
    std::string algorithm = "HYBRID";  // already chosen under policy
    std::string kdf_profile;           // the write profile (all seven settings named)
    std::optional<SecretBytes> account_key;  // set when the container is account-bound
    std::string watermark;
    std::string owner;
    std::string original_name;  // raw; sanitised here with `original_name_fallback`
    std::string original_name_fallback = std::string(kFallbackName);
    std::string created_at;
    std::string source_path;
    std::int64_t chunk_size = 0;
    std::int64_t decoy_trailer_len = 0;
    std::optional<std::int64_t> plaintext_size;  // sealed when known
};

struct NewContainerKeys {
    EncryptionMetadata metadata;  // signed, private metadata sealed
    SecretBytes data_key;
    SecretBytes file_key;
};

class FileKeyCache;
// Draws salt, data key and nonces, derives the file key, wraps the data key, seals the private
// metadata and signs the header, in that order. With `keys`, the salt and file key are those of
// the operation's batch (drawn and derived once for all its containers); the data key, nonces
// and private metadata stay the container's own.
NewContainerKeys create_container_metadata(std::string_view password, const NewContainerInput& input,
                                           FileKeyCache* keys = nullptr);

// Opens `wrapped_user_key` (CipherAuthError on a wrong password) / `wrapped_account_key`.
SecretBytes unwrap_data_key(const EncryptionMetadata& metadata, const SecretBytes& file_key);
SecretBytes unwrap_account_data_key(const EncryptionMetadata& metadata, const SecretBytes& account_key);
// Compares a non-empty header signature in constant time; a mismatch throws
// IntegrityError ("Encrypted file integrity check failed"). An unsigned header passes.
void verify_header_signature(const EncryptionMetadata& metadata, const SecretBytes& file_key);

// A uniformly drawn decoy trailer length, 384..1536.
std::int64_t draw_decoy_trailer_len();

}  // namespace marvolane
