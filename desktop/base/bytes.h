#pragma once
// Byte strings, secure random bytes, hex, constant-time compare and the hash primitives every
// layer uses. Secret material lives in SecretBytes, which wipes itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marvolane {

using Bytes = std::vector<std::uint8_t>;

// Overwrites memory in a way the optimiser keeps.
void secure_wipe(void* data, std::size_t size);
void secure_wipe(std::string& s);
void secure_wipe(Bytes& b);

// A byte buffer for keys and passwords: wiped when destroyed or reassigned.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : data_(n) {}
    SecretBytes(const std::uint8_t* p, std::size_t n) : data_(p, p + n) {}
    explicit SecretBytes(Bytes b) : data_(std::move(b)) {}
    explicit SecretBytes(std::string_view s) : data_(s.begin(), s.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) {}
    SecretBytes& operator=(const SecretBytes& o) { if (this != &o) { clear(); data_ = o.data_; } return *this; }
    SecretBytes& operator=(SecretBytes&& o) noexcept { if (this != &o) { clear(); data_ = std::move(o.data_); } return *this; }
    ~SecretBytes() { clear(); }

    void clear() { secure_wipe(data_); data_.clear(); }
    std::uint8_t* data() { return data_.data(); }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    void resize(std::size_t n) { data_.resize(n); }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    const Bytes& bytes() const { return data_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }
    bool operator==(const SecretBytes& o) const;

private:
    Bytes data_;
};

// Cryptographically secure random bytes; throws on failure of the system source.
Bytes random_bytes(std::size_t n);
void random_fill(void* data, std::size_t n);
// Lower-case hex of n random bytes (2n digits).
std::string random_hex(std::size_t n);

std::string to_hex(const std::uint8_t* data, std::size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
inline std::string to_hex(std::string_view s) { return to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
// Parses hex (either case); throws std::invalid_argument on a bad digit or odd length.
Bytes from_hex(std::string_view hex);

bool constant_time_equal(const void* a, std::size_t an, const void* b, std::size_t bn);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(a.data(), a.size(), b.data(), b.size());
}

Bytes sha256(const void* data, std::size_t n);
inline Bytes sha256(std::string_view s) { return sha256(s.data(), s.size()); }
std::string sha256_hex(std::string_view s);
Bytes hmac_sha256(const void* key, std::size_t key_len, const void* data, std::size_t n);
inline Bytes hmac_sha256(std::string_view key, std::string_view data) {
    return hmac_sha256(key.data(), key.size(), data.data(), data.size());
}

std::string base64_encode(const std::uint8_t* data, std::size_t n);
inline std::string base64_encode(std::string_view s) { return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }
// Strict standard Base64 (with padding); throws std::invalid_argument on malformed input.
Bytes base64_decode(std::string_view text);

inline std::string_view as_view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace marvolane
