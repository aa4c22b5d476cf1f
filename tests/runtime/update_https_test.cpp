// The update check and download against a local HTTPS release site with a throwaway CA.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/https_fetch.h"
#include "runtime/update_utils.h"
#include "runtime_fixture.h"
#include "base/bytes.h"
#include "support/https_fake.h"
#include "update_support.h"

namespace marvolane::testing {
namespace {

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class UpdateHttpsTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 31 + 7) % 251);
        key_.write_public_pem(home_.home() / "update-public-key.pem");
        std::filesystem::create_directories(app_dir());
    }

    // Serves a manifest naming the package, signed by `signer`; `served` replaces the manifest
    // bytes on the wire when given (the signature stays that of the original).
    void serve_release(const TestSigningKey& signer, const std::string& sha256,
                       std::optional<std::string> served = std::nullopt) {
        const nlohmann::json m = {{"desktop_version", "1.3.0"},
                                  {"download_url_" + platform_key(), site_.url("/pkg/marvolane-linux.tar.gz")},
                                  {"desktop_sha256", sha256},
                                  {"max_download_mb", 16},
                                  {"release_notes", "Faster imports"}};
        manifest_ = m.dump(2);
        signature_ = signer.sign(manifest_);
        served_ = served.value_or(manifest_);
        write_file(app_dir() / "update_url.txt", site_.url("/release/version.json") + "\n");
    }

    void start_site() {
        site_.server().Get("/release/version.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(served_, "application/json");
        });
        site_.server().Get("/release/version.sig", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(signature_, "application/octet-stream");
        });
        site_.server().Get("/pkg/marvolane-linux.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package_, "application/gzip");
        });
        site_.server().Get("/pkg/chunked.bin", [this](const httplib::Request&, httplib::Response& res) {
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
        site_.server().Get("/pkg/truncated.bin", [this](const httplib::Request&, httplib::Response& res) {
            // Declares the whole package, sends half, then closes the connection.
            res.set_content_provider(package_.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(package_.data(), package_.size() / 2);
                                         return offset == 0;
                                     });
        });
        site_.server().Get("/pkg/to-http", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:1/pkg/marvolane-linux.tar.gz");
        });
        site_.server().Get("/release/huge.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"pad\": \"" + std::string(kMaxManifestBytes + 10, 'x') + "\"}", "application/json");
        });
        site_.start();
    }

    std::string package_sha() const { return sha256_hex(package_); }
    std::filesystem::path updates() const { return app_dir() / "updates"; }

    HttpsFake site_;
    std::optional<ScopedEnv> ca_;
    TestSigningKey key_;
    std::string package_ = std::string(200000, '\0');
    std::string manifest_, signature_, served_;
};

TEST_F(UpdateHttpsTest, VerifiedManifestDownloadsTheVerifiedPackage) {
    start_site();
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    ScopedUpdateKey trusted(home_.home() / "update-public-key.pem");
    serve_release(key_, package_sha());
    std::filesystem::create_directories(updates());
    write_file(updates() / "marvolane-linux.tar.gz.part", "stale partial data");

    const auto check = check_update_manifest("1.2.0");
    EXPECT_TRUE(check.candidate.manifest_verified);
    EXPECT_TRUE(check.candidate.update_available);
    EXPECT_TRUE(check.candidate.downloadable());
    EXPECT_EQ(check.candidate.release_notes, std::vector<std::string>{"Faster imports"});

    const auto path = download_update(check.candidate);
    EXPECT_EQ(path, updates() / update_target_name());
    EXPECT_EQ(read_file(path), package_);
    EXPECT_EQ(folder_entries(updates()), std::vector<std::string>{update_target_name()});
}

TEST_F(UpdateHttpsTest, ManifestSignedByAnotherKeyOrAlteredIsRefused) {
    start_site();
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    ScopedUpdateKey trusted(home_.home() / "update-public-key.pem");
    TestSigningKey other;

    serve_release(other, package_sha());
    EXPECT_EQ(error_of([] { check_update_manifest("1.2.0"); }), "Update manifest signature could not be verified");

    serve_release(key_, package_sha());
    std::string altered = manifest_;
    altered.replace(altered.find("1.3.0"), 5, "9.9.9");
    served_ = altered;
    EXPECT_EQ(error_of([] { check_update_manifest("1.2.0"); }), "Update manifest signature could not be verified");

    // Even a relaxed remote manifest is never taken unverified.
    serve_release(other, package_sha());
    served_ = manifest_.substr(0, manifest_.size() - 1) + ", \"signed_manifest_required\": false}";
    EXPECT_EQ(error_of([] { check_update_manifest("1.2.0"); }), "Update manifest signature could not be verified");
    EXPECT_TRUE(folder_entries(updates()).empty());
}

TEST_F(UpdateHttpsTest, TamperedOrOversizedPackagesLeaveNothingBehind) {
    start_site();
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    struct Case {
        const char* label;
        std::string path;
        std::string sha;
        std::int64_t max_bytes;
        std::string error;
    };
    const std::string wrong = sha256_hex("something else");
    const std::vector<Case> cases = {
        {"wrong hash", "/pkg/marvolane-linux.tar.gz", wrong, 1 << 20, "Downloaded update hash verification failed"},
        {"truncated download", "/pkg/truncated.bin", package_sha(), 1 << 20,
         "HTTPS request failed: the connection closed before the whole reply arrived"},
        {"declared one byte over", "/pkg/marvolane-linux.tar.gz", package_sha(),
         static_cast<std::int64_t>(package_.size()) - 1, "Downloaded update exceeds the allowed manifest size"},
        {"streamed one byte over", "/pkg/chunked.bin", package_sha(), static_cast<std::int64_t>(package_.size()) - 1,
         "Downloaded update exceeds the allowed manifest size"},
        {"redirect to plain http", "/pkg/to-http", package_sha(), 1 << 20, ""},
        {"missing package", "/pkg/none", package_sha(), 1 << 20, "HTTPS request failed with status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string err = error_of([&] { download_release(site_.url(c.path), "", c.sha, c.max_bytes); });
        if (c.error.empty()) {
            EXPECT_TRUE(err.starts_with("HTTPS request failed: ")) << err;
        } else {
            EXPECT_EQ(err, c.error);
        }
        EXPECT_TRUE(folder_entries(updates()).empty());
    }
    // Exactly at the limit is allowed, also when the length is not declared.
    EXPECT_EQ(read_file(download_release(site_.url("/pkg/chunked.bin"), "", package_sha(),
                                         static_cast<std::int64_t>(package_.size()))),
              package_);
    EXPECT_EQ(folder_entries(updates()), std::vector<std::string>{"chunked.bin"});
}

TEST_F(UpdateHttpsTest, CertificatesAreVerifiedAndManifestReadsAreBounded) {
    start_site();
    {
        ScopedEnv no_ca(kRuntimeCaBundleEnv, std::nullopt);
        const std::string err = error_of([&] { load_manifest(site_.url("/release/version.json")); });
        EXPECT_NE(err.find("certificate"), std::string::npos) << err;
        const std::string download_err =
            error_of([&] { download_release(site_.url("/pkg/marvolane-linux.tar.gz"), "", package_sha(), 1 << 20); });
        EXPECT_NE(download_err.find("certificate"), std::string::npos) << download_err;
        EXPECT_TRUE(folder_entries(updates()).empty());
    }
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    EXPECT_EQ(error_of([&] { load_manifest(site_.url("/release/huge.json")); }), "Update manifest exceeds the allowed size");
    serve_release(key_, package_sha());
    const auto loaded = load_manifest(site_.url("/release/version.json"));
    EXPECT_EQ(loaded.bytes, manifest_);
    EXPECT_EQ(load_signature_for_manifest(site_.url("/release/version.json")), signature_);
}

}  // namespace
}  // namespace marvolane::testing
