/*
 * Seals and opens buffers with AES-256-GCM, ChaCha20-Poly1305 or one nested in the other, and
 * computes chunk nonces. The AeadCipher constructor sets up the contexts its algorithm needs; seal
 * and open then run the one or two matching layers. An AES layer tries the accelerator session
 * when there is one and falls back to the library context when that call fails. Callers must bring
 * a fresh nonce for each message under a key.
 */
#include "engine/cipher.h"
#include "engine/cipher_internal.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/aead.h"
#include "engine/native_backend.h"

namespace marvolane {

namespace {

// The labels are hashed into the subkeys without their terminating zero. Changing either one makes
// existing "HYBRID" data impossible to open.
constexpr char kLabelAes[] = "EBKUSAPSJ_EIJ_EOXJF";
constexpr char kLabelChaCha[] = "CQODDGKGQ_IVWSRR_BQIRE";

std::string upper_trimmed(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

}  // namespace

Algorithm algorithm_from_name(std::string_view name) {
    std::string up = upper_trimmed(name);
    if (up == "HYBRID") return Algorithm::hybrid;
    if (up == "CHACHA20") return Algorithm::chacha20;
    return Algorithm::aesgcm;
}

std::string_view algorithm_name(Algorithm a) {
    switch (a) {
        case Algorithm::hybrid: return "HYBRID";
        case Algorithm::chacha20: return "CHACHA20";
        default: return "AESGCM";
    }
}

std::size_t algorithm_overhead(Algorithm a) { return a == Algorithm::hybrid ? 2 * kTagLength : kTagLength; }

// Each layer gets its own subkey, so one nonce can serve both layers without repeating a key and
// nonce pair. The AeadCipher constructor relies on the order: AES first, ChaCha20 second.
std::pair<SecretBytes, SecretBytes> _derive_hybrid_subkeys(const std::uint8_t* key, std::size_t key_len) {
    auto derive = [&](const char* label) {
        std::size_t label_len = std::strlen(label);
        SecretBytes buf(key_len + label_len);
        if (key_len) std::memcpy(buf.data(), key, key_len);
        std::memcpy(buf.data() + key_len, label, label_len);
        Bytes digest = sha256(buf.data(), buf.size());
        SecretBytes out(std::move(digest));
        return out;
    };
    return {derive(kLabelAes), derive(kLabelChaCha)};
}

// The algorithm decides which contexts are set: aes for "AESGCM", chacha for "CHACHA20", both for
// "HYBRID". They are dereferenced without a check, so a layer may run only for an algorithm that
// has it.
struct AeadCipher::Impl {
    Algorithm algorithm;
    std::optional<Aead> aes;     // AES-256-GCM: the key itself, or KA for "HYBRID"
    std::optional<Aead> chacha;  // ChaCha20-Poly1305: the key itself, or KC for "HYBRID"
    // Accelerator session on the AES key, only where the accelerator is loaded.
    std::unique_ptr<AesGcmSession> native;
    Bytes scratch;  // used only by the accelerator path when sealing in place

    void aes_seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        if (native) {
            try {
                const std::uint8_t* src = in;
                // The accelerator is given separate input and output; the copy also preserves the
                // input for the fallback below.
                if (in == out) {
                    scratch.assign(in, in + n);
                    src = scratch.data();
                }
                if (native->seal(nonce, kNonceLength, src, n, out) == n + kTagLength) return;
            } catch (const NativeBackendError&) {
            }
            if (in == out) {  // the failed native call may have scribbled over the input
                std::memcpy(out, scratch.data(), n);
            }
        }
        // This repeats the nonce of a failed accelerator call, but for the same key and input,
        // which GCM turns into the same output.
        aes->seal(nonce, in, n, out);
    }

    // Opens the AES-256-GCM layer of `n_with_tag` bytes; see Aead::open for split/tail.
    bool aes_open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n_with_tag, std::uint8_t* out,
                  std::size_t split = SIZE_MAX, std::uint8_t* tail = nullptr) {
        // Needs n_with_tag to be at least kTagLength, or the subtraction wraps; AeadCipher::open
        // has checked that.
        std::size_t n = n_with_tag - kTagLength;
        split = std::min(split, n);
        if (native) {
            try {
                // Decrypts into a buffer of its own so that a failed call leaves `out` untouched:
                // `out` may be `in`, which the library fallback still has to read. At least one
                // byte is allocated so that an empty message has a real buffer too.
                Bytes plain(std::max<std::size_t>(n, 1));
                if (native->open(nonce, kNonceLength, in, n_with_tag, plain.data()) == n) {
                    std::memcpy(out, plain.data(), split);
                    if (split < n) std::memcpy(tail, plain.data() + split, n - split);
                    OPENSSL_cleanse(plain.data(), plain.size());
                    return true;
                }
                OPENSSL_cleanse(plain.data(), plain.size());
            } catch (const NativeBackendError&) {
            }
        }
        // Also reached when the accelerator does not accept the data, so the library has the final
        // word on the tag.
        return aes->open(nonce, in, n, in + n, out, {}, split, tail);
    }
};

AeadCipher::AeadCipher(Algorithm algorithm, const std::uint8_t* key, std::size_t key_len) : impl_(new Impl) {
    if (key_len != kKeyLength) throw Error("Invalid key length");
    impl_->algorithm = algorithm;
    const std::uint8_t* aes_key = nullptr;
    // Declared outside the switch because aes_key points into ka until the accelerator session has
    // been created.
    SecretBytes ka, kc;
    switch (algorithm) {
        case Algorithm::hybrid: {
            auto sub = _derive_hybrid_subkeys(key, key_len);
            ka = std::move(sub.first);
            kc = std::move(sub.second);
            impl_->aes.emplace(AeadKind::aes256gcm, ka.data());
            impl_->chacha.emplace(AeadKind::chacha20poly1305, kc.data());
            aes_key = ka.data();
            break;
        }
        case Algorithm::chacha20: impl_->chacha.emplace(AeadKind::chacha20poly1305, key); break;
        case Algorithm::aesgcm:
            impl_->aes.emplace(AeadKind::aes256gcm, key);
            aes_key = key;
            break;
    }
    // aes_key stays null for "CHACHA20", which therefore gets no session. A session that cannot be
    // created is no error: the AES layer then runs on the library context alone.
    if (aes_key && native_backend_available()) {
        try {
            impl_->native = std::make_unique<AesGcmSession>(aes_key, kKeyLength);
        } catch (const NativeBackendError&) {
            impl_->native.reset();
        }
    }
}

AeadCipher::AeadCipher(std::string_view algorithm, const SecretBytes& key)
    : AeadCipher(algorithm_from_name(algorithm), key.data(), key.size()) {}

// Defined here because unique_ptr needs the complete Impl to delete it. A moved-from cipher has no
// Impl left and may only be destroyed or assigned to.
AeadCipher::~AeadCipher() = default;
AeadCipher::AeadCipher(AeadCipher&&) noexcept = default;
AeadCipher& AeadCipher::operator=(AeadCipher&&) noexcept = default;

Algorithm AeadCipher::algorithm() const { return impl_->algorithm; }
std::size_t AeadCipher::overhead() const { return algorithm_overhead(impl_->algorithm); }

std::size_t AeadCipher::seal(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                             std::size_t n, std::uint8_t* out) {
    if (nonce_len != kNonceLength) throw Error("Invalid nonce length");
    switch (impl_->algorithm) {
        case Algorithm::aesgcm: impl_->aes_seal(nonce, in, n, out); break;
        case Algorithm::chacha20: impl_->chacha->seal(nonce, in, n, out); break;
        case Algorithm::hybrid:
            // Inner seal into the output, then the outer seal in place over it: no extra buffer.
            impl_->chacha->seal(nonce, in, n, out);
            // Both layers share the nonce under different subkeys. For 100 bytes the inner seal
            // leaves 116 in `out`, and this one makes 132.
            impl_->aes_seal(nonce, out, n + kTagLength, out);
            break;
    }
    return n + overhead();
}

std::size_t AeadCipher::open(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                             std::size_t n, std::uint8_t* out) {
    std::size_t over = overhead();
    // Input too short for its tags gets the same exception as a bad tag, and the check keeps the
    // subtractions below from wrapping.
    if (nonce_len != kNonceLength || n < over) throw CipherAuthError();
    bool ok = false;
    switch (impl_->algorithm) {
        case Algorithm::aesgcm: ok = impl_->aes_open(nonce, in, n, out); break;
        case Algorithm::chacha20: ok = impl_->chacha->open(nonce, in, n - kTagLength, in + n - kTagLength, out); break;
        case Algorithm::hybrid: {
            std::uint8_t inner_tag[kTagLength];
            // `out` has room for the plaintext only, so the inner tag is split off on the way.
            // With n = 132 the AES layer yields 116 bytes: 100 go to `out`, the last 16 to
            // inner_tag.
            std::size_t inner = n - 2 * kTagLength;
            ok = impl_->aes_open(nonce, in, n, out, inner, inner_tag) &&
                 impl_->chacha->open(nonce, out, inner, inner_tag, out);
            break;
        }
    }
    if (!ok) {
        // Never leave unauthenticated plaintext in the caller's buffer.
        OPENSSL_cleanse(out, n - over);
        throw CipherAuthError();
    }
    return n - over;
}

Bytes AeadCipher::seal(const Bytes& nonce, const std::uint8_t* in, std::size_t n) {
    Bytes out(n + overhead());
    seal(nonce.data(), nonce.size(), in, n, out.data());
    return out;
}

Bytes AeadCipher::open(const Bytes& nonce, const std::uint8_t* in, std::size_t n) {
    if (n < overhead()) throw CipherAuthError();
    Bytes out(n - overhead());
    out.resize(open(nonce.data(), nonce.size(), in, n, out.data()));
    return out;
}

Bytes encrypt_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                             const Bytes& plaintext) {
    AeadCipher c(algorithm, key);
    return c.seal(nonce, plaintext.data(), plaintext.size());
}

Bytes encrypt_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                             std::string_view plaintext) {
    AeadCipher c(algorithm, key);
    return c.seal(nonce, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
}

Bytes decrypt_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                             const Bytes& ciphertext) {
    AeadCipher c(algorithm, key);
    return c.open(nonce, ciphertext.data(), ciphertext.size());
}

SecretBytes decrypt_secret_with_algorithm(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce,
                                          const Bytes& ciphertext) {
    AeadCipher c(algorithm, key);
    if (ciphertext.size() < c.overhead()) throw CipherAuthError();
    SecretBytes out(ciphertext.size() - c.overhead());
    out.resize(c.open(nonce.data(), nonce.size(), ciphertext.data(), ciphertext.size(), out.data()));
    return out;
}

// The 64-bit sum is complete before anything is written and memmove allows overlap, so `out` may
// be `base`. A counter of 0 gives the base itself. With bytes 4..11 ending in 00 FF, counter 1
// makes them end in 01 00.
void encode_chunk_nonce(const std::uint8_t* base, std::uint64_t counter, std::uint8_t* out) {
    std::uint64_t v = 0;
    for (int i = 4; i < 12; ++i) v = v << 8 | base[i];
    v += counter;  // wraps modulo 2^64
    std::memmove(out, base, 4);
    for (int i = 11; i >= 4; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

Bytes encode_chunk_nonce(const Bytes& base_nonce, std::uint64_t counter) {
    if (base_nonce.size() != kNonceLength) throw Error("Invalid nonce length");
    Bytes out(kNonceLength);
    encode_chunk_nonce(base_nonce.data(), counter, out.data());
    return out;
}

}  // namespace marvolane
