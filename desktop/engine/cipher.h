#pragma once
// The three sealing algorithms of containers. Keys are 32 bytes, nonces 12, tags 16, and no
// operation uses associated data. Output is ciphertext followed by tag; "HYBRID" nests a
// ChaCha20-Poly1305 seal inside an AES-256-GCM seal under two labelled SHA-256 subkeys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "store/errors.h"

namespace marvolane {

inline constexpr std::array<std::string_view, 3> SUPPORTED_ALGORITHMS = {"HYBRID", "AESGCM", "CHACHA20"};
inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;

// A tag did not verify: wrong key, wrong nonce or altered data. Nothing partial is returned.
class CipherAuthError : public AuthenticationError {
public:
    CipherAuthError() : AuthenticationError("Cipher authentication failed") {}
};

enum class Algorithm { hybrid, aesgcm, chacha20 };

// Upper-cased name; anything other than "HYBRID" and "CHACHA20" seals as "AESGCM".
Algorithm algorithm_from_name(std::string_view name);
std::string_view algorithm_name(Algorithm a);
// Bytes added by one seal: 32 for "HYBRID", 16 otherwise.
std::size_t algorithm_overhead(Algorithm a);
inline std::size_t algorithm_overhead(std::string_view name) { return algorithm_overhead(algorithm_from_name(name)); }


// One algorithm under one key, with cipher contexts kept for reuse across many buffers (a chunk
// loop seals thousands of buffers under the data key). Seals into buffers the caller owns;
// `in` and `out` may be the same buffer but must not otherwise overlap. Not thread-safe.
class AeadCipher {
public:
    AeadCipher(Algorithm algorithm, const std::uint8_t* key, std::size_t key_len);
    AeadCipher(std::string_view algorithm, const SecretBytes& key);
    ~AeadCipher();
    AeadCipher(const AeadCipher&) = delete;
    AeadCipher& operator=(const AeadCipher&) = delete;
    AeadCipher(AeadCipher&&) noexcept;
    AeadCipher& operator=(AeadCipher&&) noexcept;

    Algorithm algorithm() const;
    std::size_t overhead() const;
    // `out` holds n + overhead() bytes; returns that length.
    std::size_t seal(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out);
    // `out` holds n - overhead() bytes; returns that length. Throws CipherAuthError (and wipes the
    // output) when a tag does not verify or the input is shorter than the tags.
    std::size_t open(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out);

    Bytes seal(const Bytes& nonce, const std::uint8_t* in, std::size_t n);
    Bytes open(const Bytes& nonce, const std::uint8_t* in, std::size_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Bytes encrypt_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                             const Bytes& plaintext);
Bytes encrypt_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                             std::string_view plaintext);
Bytes decrypt_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                             const Bytes& ciphertext);
// Opening a wrapped key: the result goes straight into wiped memory.
SecretBytes decrypt_secret_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                                          const Bytes& ciphertext);

// Nonce of chunk `counter`: bytes 0..3 of the base kept, bytes 4..11 as a big-endian 64-bit
// number plus the counter (mod 2^64).
Bytes encode_chunk_nonce(const Bytes& base_nonce, std::uint64_t counter);
void encode_chunk_nonce(const std::uint8_t* base_nonce, std::uint64_t counter, std::uint8_t* out);

}  // namespace marvolane
