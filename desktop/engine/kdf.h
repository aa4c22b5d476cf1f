#pragma once
// From a file password to the 32-byte file key: the KDF profile text stored in every container
// ("MULTI_V1|argon_mb=128|argon_iter=4|..."), its bounds, the profile of new containers with the
// policy floor on Argon2id memory, and the derivation itself (Argon2id, scrypt, PBKDF2-HMAC-SHA256).
//
// The pure functions take the environment and the policy floor as values; the thin wrappers
// without those parameters read the environment and the settings store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "store/errors.h"

namespace marvolane {

struct KdfSettings {
    std::int64_t argon_mb = 128;
    std::int64_t argon_iter = 4;
    std::int64_t argon_lanes = 4;
    std::int64_t scrypt_n = 16384;
    std::int64_t scrypt_r = 8;
    std::int64_t scrypt_p = 1;
    std::int64_t pbkdf2_iter = 240000;
    bool operator==(const KdfSettings&) const = default;
};

struct KdfProfile {
    std::string base;  // "MULTI_V1", "ARGON2ID" or any other upper-cased name (read as MULTI_V1)
    KdfSettings settings;
};

// Start-up tuning values (SECURE_ARGON2_MEMORY_MB, SECURE_ARGON2_ITERATIONS, SECURE_ARGON2_LANES,
// SECURE_SCRYPT_N, SECURE_SCRYPT_R, SECURE_SCRYPT_P, SECURE_PBKDF2_ITERATIONS, SECURE_KDF_PROFILE).
struct KdfEnvironment {
    KdfSettings settings;                  // as given, before bounds
    std::string default_profile = "MULTI_V1";  // trimmed, upper-cased; empty means "MULTI_V1"
};

// Reads the variables (unset or blank: the default). A value that is not a whole number throws
// Error naming the variable: keys cannot be derived reliably without it.
KdfEnvironment read_kdf_environment();

// Settings a profile starts from: argon_mb = max(environment memory, policy floor), then bounds.
KdfSettings current_kdf_settings(const KdfEnvironment& env, int policy_floor_mb);

// Reads a profile text against the given starting settings; an empty text means `default_profile`,
// and an empty default means "MULTI_V1".
KdfProfile parse_kdf_profile(std::string_view profile, std::string_view default_profile,
                             const KdfSettings& current);
std::string format_kdf_profile(const KdfProfile& profile);

// The profile string written into a new container.
std::string build_write_kdf_profile(std::string_view profile, const KdfEnvironment& env, int policy_floor_mb);

// Profiles come from files and from other people's share packages: refuse settings whose cost
// would hang the program or exhaust memory before any password check. Far above anything written.
struct KdfCeiling {
    static constexpr std::int64_t argon_iter = 64;
    static constexpr std::int64_t argon_lanes = 64;
    static constexpr std::int64_t scrypt_n = std::int64_t{1} << 20;
    static constexpr std::int64_t scrypt_rp = 64;                           // r × p
    static constexpr std::int64_t scrypt_bytes = std::int64_t{1} << 30;     // 128 × N × r
    static constexpr std::int64_t pbkdf2_iter = 10'000'000;
};
// Throws Error("Key derivation settings exceed the supported limits") when any is exceeded or
// scrypt_n is not a power of two (or a setting is below 1, which only a direct caller can pass).
void check_kdf_cost(const KdfSettings& s);

// The file key for a parsed profile (pure). The password is taken as its UTF-8 bytes.
SecretBytes derive_file_key(std::string_view password, const Bytes& salt, const KdfProfile& profile);
// Parses `profile` against `current`/`default_profile`, checks the cost, derives.
SecretBytes derive_file_key(std::string_view password, const Bytes& salt, std::string_view profile,
                            std::string_view default_profile, const KdfSettings& current);

// The primitives, exposed for known-answer tests and the benchmark.
SecretBytes argon2id_raw(std::string_view password, const Bytes& salt, std::uint32_t passes,
                         std::uint32_t memory_kib, std::uint32_t lanes, std::size_t out_len = 32);
SecretBytes scrypt_raw(std::string_view password, const Bytes& salt, std::uint64_t n, std::uint64_t r,
                       std::uint64_t p, std::size_t out_len = 32);
SecretBytes pbkdf2_sha256_raw(std::string_view password, const Bytes& salt, std::uint64_t iterations,
                              std::size_t out_len = 32);

// ---- Wrappers over the environment and the settings store (policy_min_argon2_memory_mb) ----

// The default profile text (SECURE_KDF_PROFILE, trimmed and upper-cased; "MULTI_V1" when empty).
std::string default_kdf_profile();
SecretBytes derive_file_key(std::string_view password, const Bytes& salt,
                            std::optional<std::string_view> profile = std::nullopt);

}  // namespace marvolane
