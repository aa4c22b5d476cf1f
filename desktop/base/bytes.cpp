/*
 * Wraps the byte-level work of the upper layers around OpenSSL: wiping, random bytes, hashing, and
 * hex and Base64 text. The string and vector overloads funnel into the pointer-and-length forms,
 * which hold the loops and the checks. A failing random source or digest throws
 * std::runtime_error, malformed text throws std::invalid_argument. Calls share no state.
 */
#include "base/bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace marvolane {

void secure_wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}
// Overwrites the content but keeps the length. SecretBytes::clear() relies on this order: the wipe
// covers size() bytes, so it must come before the buffer is emptied.
void secure_wipe(std::string& s) { secure_wipe(s.data(), s.size()); }
void secure_wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }

bool SecretBytes::operator==(const SecretBytes& o) const {
    return constant_time_equal(data_.data(), data_.size(), o.data_.data(), o.data_.size());
}

void random_fill(void* data, std::size_t n) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        // RAND_bytes takes an int count, so a large request goes in steps of 2^30: 2^30 + 5 bytes
        // take two calls, the second for 5.
        int step = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        if (RAND_bytes(p, step) != 1) throw std::runtime_error("Secure random source failed");
        p += step;
        n -= static_cast<std::size_t>(step);
    }
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_fill(out.data(), n);
    return out;
}

std::string random_hex(std::size_t n) {
    Bytes b = random_bytes(n);
    return to_hex(b);
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: 0xa7 becomes 'a' then '7'.
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2) throw std::invalid_argument("odd-length hex");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // "4f" gives hi 4 and lo 15, joined as 4 * 16 + 15 = 79.
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

bool constant_time_equal(const void* a, std::size_t an, const void* b, std::size_t bn) {
    // The length is not hidden: unequal lengths return at once, and only the content compare takes
    // the same time wherever the bytes differ.
    if (an != bn) return false;
    if (an == 0) return true;
    return CRYPTO_memcmp(a, b, an) == 0;
}

Bytes sha256(const void* data, std::size_t n) {
    Bytes out(SHA256_DIGEST_LENGTH);
    if (!EVP_Digest(data, n, out.data(), nullptr, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    return out;
}

std::string sha256_hex(std::string_view s) { return to_hex(sha256(s)); }

Bytes hmac_sha256(const void* key, std::size_t key_len, const void* data, std::size_t n) {
    Bytes out(32);
    unsigned int len = 0;
    // Gives HMAC() a valid address for an empty key or message, whose own pointer may be null.
    static const unsigned char empty = 0;
    if (!HMAC(EVP_sha256(), key_len ? key : &empty, static_cast<int>(key_len),
              static_cast<const unsigned char*>(n ? data : &empty), n, out.data(), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    out.resize(len);
    return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t n) {
    // Four characters for each started group of three bytes: n = 5 gives 4 * (7 / 3) = 8. The zero
    // byte that EVP_EncodeBlock appends lands on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

Bytes base64_decode(std::string_view text) {
    if (text.size() % 4) throw std::invalid_argument("bad base64 length");
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Padding may stand only in the last two places, and in the last but one only before
        // another '=': "ab==" passes, "ab=c" does not.
        if (c == '=') ok = i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
        if (!ok) throw std::invalid_argument("bad base64 character");
    }
    Bytes out(text.size() / 4 * 3);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (len < 0) throw std::invalid_argument("bad base64");
    // EVP_DecodeBlock counts padding as zero bytes, so they are cut here: "TQ==" decodes to 3
    // bytes, pad is 2, and 1 byte remains.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    out.resize(static_cast<std::size_t>(len) - pad);
    return out;
}

}  // namespace marvolane
