#pragma once
// One AEAD primitive (AES-256-GCM or ChaCha20-Poly1305) for every layer: 32-byte keys, 12-byte
// nonces, 16-byte tags, output = ciphertext followed by its tag, optional associated data.
//
// `Aead` keeps one cipher context per direction with the key schedule, so a loop that seals many
// buffers under one key only sets a new nonce per call. It is not thread-safe: one per thread.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/openssl.h"

namespace marvolane {

enum class AeadKind { aes256gcm, chacha20poly1305 };

inline constexpr std::size_t kAeadKeyLength = 32;
inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;

class Aead {
public:
    // `key` holds kAeadKeyLength bytes; it is copied into wiped memory.
    Aead(AeadKind kind, const std::uint8_t* key);
    Aead(AeadKind kind, const SecretBytes& key);  // throws Error unless the key has 32 bytes
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    AeadKind kind() const { return kind_; }

    // Seals n bytes of `in` into `out` (n + 16 bytes: ciphertext, then tag). `in` and `out` may
    // be the same buffer. Throws Error when the library fails.
    void seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
              std::span<const std::uint8_t> aad = {});
    // Opens n bytes of ciphertext under `tag` (in place allowed; the tag is read first). Plaintext
    // bytes [0, split) go to `out`, the rest to `tail`, so a caller can put an inner tag aside.
    // False when the tag does not verify: what was written to `out` is then not authentic.
    [[nodiscard]] bool open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, const std::uint8_t* tag,
                            std::uint8_t* out, std::span<const std::uint8_t> aad = {}, std::size_t split = SIZE_MAX,
                            std::uint8_t* tail = nullptr);

private:
    EVP_CIPHER_CTX* context(SslPtr<EVP_CIPHER_CTX>& slot, int enc);

    AeadKind kind_;
    SecretBytes key_;
    SslPtr<EVP_CIPHER_CTX> enc_, dec_;
};

// One-shot forms for small secrets. A nonce of another length than 12 bytes, a short input or a
// tag that does not verify gives nullopt when opening; the plaintext is never returned partly.
Bytes aead_seal(AeadKind kind, const SecretBytes& key, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad = {});
std::optional<SecretBytes> aead_open(AeadKind kind, const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad = {});

}  // namespace marvolane
