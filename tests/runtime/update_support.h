#pragma once
// Throwaway Ed25519 keys for signing test manifests.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "runtime/update_utils.h"
#include "support/temp_dir.h"

namespace marvolane::testing {

class TestSigningKey {
public:
    explicit TestSigningKey(const char* type = "ED25519") {
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::string(type) == "EC" ? "P-256" : nullptr));
        if (!key_) throw std::runtime_error("key generation failed");
    }
    static TestSigningKey ec() { return TestSigningKey("EC"); }

    // Writes the public key as PEM (subject public key info).
    void write_public_pem(const std::filesystem::path& path) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        write_file(path, std::string(data, static_cast<std::size_t>(n)));
    }

    // The raw 64-byte Ed25519 signature of `message`.
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) throw std::runtime_error("sign init");
        std::size_t len = 0;
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        std::string sig(len, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
            throw std::runtime_error("sign");
        }
        sig.resize(len);
        return sig;
    }

private:
    struct Free {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// Trusts `pem` for update verification while in scope.
class ScopedUpdateKey {
public:
    explicit ScopedUpdateKey(const std::filesystem::path& pem) { set_update_public_key_path_for_tests(pem); }
    ~ScopedUpdateKey() { set_update_public_key_path_for_tests(std::nullopt); }
    ScopedUpdateKey(const ScopedUpdateKey&) = delete;
    ScopedUpdateKey& operator=(const ScopedUpdateKey&) = delete;
};

// Names of the files in a folder (empty when it does not exist).
inline std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace marvolane::testing
