#pragma once
// Binding to the optional native AES-256-GCM accelerator "orvakin". The library only exists on
// Windows, beside the program; everywhere else the binding reports "software-fallback" and every
// caller does the work in OpenSSL. Containers are byte-identical either way.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "store/errors.h"

namespace marvolane {

// Raised by every failed native call; callers answer it by repeating the step in OpenSSL.
class NativeBackendError : public Error {
public:
    using Error::Error;
};

struct NativeBackendStatus {
    bool available = false;
    std::string version = "software-fallback";
    std::string path;
};

NativeBackendStatus backend_status();
bool native_backend_available();

// Chunk size for a new container: the library's answer, else max(1 MiB, min(preferred_mb, 64) MiB).
std::size_t recommended_chunk_bytes(std::uint64_t file_size, std::uint64_t preferred_mb);

Bytes encrypt_aesgcm(const Bytes& key, const Bytes& nonce, const Bytes& plaintext);
Bytes decrypt_aesgcm(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext);

// Buffer forms used by the cipher suite: seal/open into a buffer the caller owns.
// `out` must hold n + 16 (seal) or n - 16 (open) bytes; the result is the output length.
std::size_t native_seal_aesgcm(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t n, std::uint8_t* out);
std::size_t native_open_aesgcm(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* nonce,
                               std::size_t nonce_len, const std::uint8_t* in, std::size_t n, std::uint8_t* out);

// A key session of the accelerator: the handle is created on construction (throws
// NativeBackendError when unavailable) and always released on destruction.
class AesGcmSession {
public:
    explicit AesGcmSession(const Bytes& key);
    AesGcmSession(const std::uint8_t* key, std::size_t key_len);
    ~AesGcmSession();
    AesGcmSession(const AesGcmSession&) = delete;
    AesGcmSession& operator=(const AesGcmSession&) = delete;
    void* handle() const { return handle_; }

    std::size_t seal(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out) const;
    std::size_t open(const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out) const;

private:
    void* handle_ = nullptr;
};

Bytes session_encrypt_aesgcm(void* handle, const Bytes& nonce, const Bytes& plaintext);
Bytes session_decrypt_aesgcm(void* handle, const Bytes& nonce, const Bytes& ciphertext);

// Trust rule for one candidate library file (exposed so it can be checked on every platform):
// the file exists and ends in ".dll" (any case), its resolved folder is one of `trusted_folders`
// (also resolved), and "<file>.sha256" starts with the 64-hex SHA-256 of the file. Any error: false.
bool native_candidate_trusted(const std::filesystem::path& library,
                              const std::vector<std::filesystem::path>& trusted_folders);

// Candidate locations in the order they are tried, for a given application root and code folder.
std::vector<std::filesystem::path> native_candidate_paths(const std::filesystem::path& app_root,
                                                          const std::filesystem::path& code_folder);

}  // namespace marvolane
