/*
 * Seals and opens buffers with AES-256-GCM or ChaCha20-Poly1305 through OpenSSL's EVP interface.
 * An Aead holds the key and one context per direction, each created on first use and then given
 * only a new nonce per message, so later calls skip key setup. As calls restart these shared
 * contexts, one Aead must not be used by two threads at once. The free functions build an Aead for
 * a single message and keep the tag right behind the ciphertext. Setup and sealing failures throw,
 * while a message that does not authenticate is reported through the return value.
 */
#include "base/aead.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "base/errors.h"

namespace marvolane {

namespace {

// EVP updates take an int length.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

const EVP_CIPHER* cipher_of(AeadKind kind) {
    return kind == AeadKind::aes256gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

// A null output pointer is how EVP tells associated data from message data. It has to be fed after
// the nonce and before the message; empty data leaves the tag unchanged and needs no call.
bool feed_aad(EVP_CIPHER_CTX* c, std::span<const std::uint8_t> aad, int enc) {
    if (aad.empty()) return true;
    int len = 0;
    return enc ? EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1
               : EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

Aead::Aead(AeadKind kind, const std::uint8_t* key) : kind_(kind), key_(key, kAeadKeyLength) {}

Aead::Aead(AeadKind kind, const SecretBytes& key) : kind_(kind) {
    // EVP takes the key as a bare pointer and reads the cipher's full key length, so a short key
    // must be stopped here.
    if (key.size() != kAeadKeyLength) throw Error("Invalid key length");
    key_ = key;
}

Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

EVP_CIPHER_CTX* Aead::context(SslPtr<EVP_CIPHER_CTX>& slot, int enc) {
    if (!slot) {
        SslPtr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
        if (!c || EVP_CipherInit_ex(c.get(), cipher_of(kind_), nullptr, key_.data(), nullptr, enc) != 1)
            throw Error("Cipher initialisation failed");
        // Stored only once initialised: after a throw the slot is still empty and the next call
        // starts again.
        slot = std::move(c);
    }
    return slot.get();
}

// `out` needs room for n bytes plus the tag. A nonce must never repeat under the same key.
void Aead::seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                std::span<const std::uint8_t> aad) {
    EVP_CIPHER_CTX* c = context(enc_, 1);
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 || !feed_aad(c, aad, 1))
        throw Error("Cipher initialisation failed");
    int len = 0;
    // 2.5 GiB goes in as 1, 1 and 0.5 GiB. Output offsets match input offsets because both ciphers
    // return as many bytes as they take.
    for (std::size_t off = 0; off < n; off += kMaxUpdate) {
        int step = static_cast<int>(std::min(kMaxUpdate, n - off));
        if (EVP_EncryptUpdate(c, out + off, &len, in + off, step) != 1) throw Error("Encryption failed");
    }
    if (EVP_EncryptFinal_ex(c, out + n, &len) != 1) throw Error("Encryption failed");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLength), out + n) != 1)
        throw Error("Encryption failed");
}

// Writes the first `split` bytes of plaintext to `out` and the rest to `tail`: n = 100 and split =
// 96 put 4 bytes in `tail`. Plaintext is written before the tag is checked, so on false the caller
// must discard both buffers.
bool Aead::open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, const std::uint8_t* tag,
                std::uint8_t* out, std::span<const std::uint8_t> aad, std::size_t split, std::uint8_t* tail) {
    EVP_CIPHER_CTX* c = context(dec_, 0);
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 || !feed_aad(c, aad, 0))
        throw Error("Cipher initialisation failed");
    // The tag is copied before any output is written, so in-place opening works.
    std::uint8_t expected[kAeadTagLength];
    std::memcpy(expected, tag, kAeadTagLength);
    // With a split at or beyond n everything goes to `out` and `tail` is not touched.
    split = std::min(split, n);
    int len = 0;
    for (std::size_t off = 0; off < split; off += kMaxUpdate) {
        int step = static_cast<int>(std::min(kMaxUpdate, split - off));
        if (EVP_DecryptUpdate(c, out + off, &len, in + off, step) != 1) return false;
    }
    if (split < n && EVP_DecryptUpdate(c, tail, &len, in + split, static_cast<int>(n - split)) != 1) return false;
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLength), expected) != 1) return false;
    std::uint8_t final_block[16];
    return EVP_DecryptFinal_ex(c, final_block, &len) == 1;
}

Bytes aead_seal(AeadKind kind, const SecretBytes& key, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad) {
    if (nonce.size() != kAeadNonceLength) throw Error("Invalid nonce length");
    Aead aead(kind, key);
    Bytes out(plain.size() + kAeadTagLength);
    aead.seal(nonce.data(), plain.data(), plain.size(), out.data(), aad);
    return out;
}

std::optional<SecretBytes> aead_open(AeadKind kind, const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
    // Wrong sizes give the same empty result as a failed tag; testing the key here keeps the
    // constructor from throwing over its length.
    if (nonce.size() != kAeadNonceLength || sealed.size() < kAeadTagLength || key.size() != kAeadKeyLength)
        return std::nullopt;
    const std::size_t n = sealed.size() - kAeadTagLength;
    Aead aead(kind, key);
    // Never an empty output buffer: a null pointer there would make the library take the input as
    // associated data.
    SecretBytes plain(n + 1);
    if (!aead.open(nonce.data(), sealed.data(), n, sealed.data() + n, plain.data(), aad)) return std::nullopt;
    // Drops the spare byte again: 36 sealed bytes give n = 20, a buffer of 21 and a result of 20.
    plain.resize(n);
    return plain;
}

}  // namespace marvolane
