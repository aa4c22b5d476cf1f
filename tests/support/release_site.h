#pragma once
// A local release site for update tests: throwaway Ed25519 signing keys, and an HTTPS fake that
// serves a signed manifest, its signature and a package, plus the broken downloads a real site
// can produce (truncated, streamed without a length, redirected to plain http).
//
// Header only: include it from tests that link the runtime module.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "runtime/update_utils.h"
#include "store/bytes.h"
#include "support/https_fake.h"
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

// Routes: /release/version.json and /release/version.sig (what publish() set), the package at
// /pkg/marvolane-linux.tar.gz, /pkg/chunked.bin (no declared length), /pkg/slow.bin (in small
// pieces with pauses), /pkg/truncated.bin (half of it, then the connection closes), /pkg/to-http (a redirect to plain http) and
// /release/huge.json (a manifest over the size cap).
class ReleaseSite {
public:
    ReleaseSite() {
        for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 31 + 7) % 251);
        auto& server = site_.server();
        server.Get("/release/version.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(current().served, "application/json");
        });
        server.Get("/release/version.sig", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(current().signature, "application/octet-stream");
        });
        server.Get("/pkg/marvolane-linux.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package_, "application/gzip");
        });
        server.Get("/pkg/chunked.bin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                if (offset >= package_.size()) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min<std::size_t>(16384, package_.size() - offset);
                sink.write(package_.data() + offset, n);
                return true;
            });
        });
        server.Get("/pkg/slow.bin", [this](const httplib::Request&, httplib::Response& res) {
            // The package in small pieces with a pause before each: a download that takes seconds.
            res.set_content_provider(package_.size(), "application/octet-stream",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (site_.wait_for_stop(std::chrono::milliseconds(60))) return false;
                                         sink.write(package_.data() + offset, std::min<std::size_t>(4096, length));
                                         return true;
                                     });
        });
        server.Get("/pkg/truncated.bin", [this](const httplib::Request&, httplib::Response& res) {
            // Declares the whole package, sends half, then closes the connection.
            res.set_content_provider(package_.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(package_.data(), package_.size() / 2);
                                         return offset == 0;
                                     });
        });
        server.Get("/pkg/to-http", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:1/pkg/marvolane-linux.tar.gz");
        });
        server.Get("/release/huge.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"pad\": \"" + std::string(kMaxManifestBytes + 10, 'x') + "\"}", "application/json");
        });
    }

    void start() { site_.start(); }
    HttpsFake& site() { return site_; }
    std::string url(const std::string& path) const { return site_.url(path); }
    const std::filesystem::path& ca_file() const { return site_.ca_file(); }
    const std::string& package() const { return package_; }
    std::string package_sha() const { return sha256_hex(package_); }

    // Publishes a manifest of `version` naming the package at `package_path` with `sha256`,
    // signed by `signer`; `served` replaces the manifest bytes on the wire (the signature stays
    // that of the original). Answers the manifest text.
    std::string publish(const TestSigningKey& signer, const std::string& sha256,
                        std::optional<std::string> served = std::nullopt, const std::string& version = "1.3.0",
                        const std::string& package_path = "/pkg/marvolane-linux.tar.gz") {
        const nlohmann::json m = {{"desktop_version", version},
                                  {"download_url_" + platform_key(), site_.url(package_path)},
                                  {"desktop_sha256", sha256},
                                  {"max_download_mb", 16},
                                  {"release_notes", "Faster imports"}};
        Published p;
        p.manifest = m.dump(2);
        p.signature = signer.sign(p.manifest);
        p.served = served.value_or(p.manifest);
        std::lock_guard lock(mutex_);
        published_ = p;
        return p.manifest;
    }
    // Serves other manifest bytes (the signature stays).
    void serve(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        published_.served = bytes;
    }
    // Points the desktop program of `app_dir` at this site's manifest.
    void use_for(const std::filesystem::path& app_dir) const {
        std::filesystem::create_directories(app_dir);
        write_file(app_dir / "update_url.txt", site_.url("/release/version.json") + "\n");
    }

private:
    struct Published {
        std::string manifest, signature, served;
    };
    Published current() {
        std::lock_guard lock(mutex_);
        return published_;
    }

    HttpsFake site_;
    std::string package_ = std::string(200000, '\0');
    std::mutex mutex_;
    Published published_;
};

}  // namespace marvolane::testing
