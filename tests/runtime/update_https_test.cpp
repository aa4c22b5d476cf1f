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

// Runs the update check and the download against a local HTTPS site, covering signatures, package
// hashes, size limits, stops and certificates. A test starts the site, points the runtime at its
// CA file, trusts a public key and publishes a manifest before it calls the code under test;
// leaving out one of these steps is how several refusals are produced. Failures are compared by
// exception text, with "(no error)" standing for a call that returned normally. After each failed
// transfer the updates folder is listed, because a refused package must not leave even a partial
// file.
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
    // The base class goes first so that cached paths are forgotten before this home is used. The
    // public key is only written here; a test trusts it by creating a ScopedUpdateKey.
    void SetUp() override {
        RuntimeTest::SetUp();
        key_.write_public_pem(home_.home() / "update-public-key.pem");
        std::filesystem::create_directories(app_dir());
    }

    // Serves a manifest naming the package, signed by `signer`; `served` replaces the manifest
    // bytes on the wire (the signature stays that of the original).
    void serve_release(const TestSigningKey& signer, const std::string& sha256,
                       std::optional<std::string> served = std::nullopt) {
        manifest_ = release_.publish(signer, sha256, served);
        // Signs the same bytes once more for later comparison, which relies on a key giving the
        // same signature for the same bytes each time.
        signature_ = signer.sign(manifest_);
        release_.use_for(app_dir());
    }

    void start_site() { release_.start(); }

    std::string package_sha() const { return release_.package_sha(); }
    std::filesystem::path updates() const { return app_dir() / "updates"; }

    ReleaseSite release_;
    // Refers into release_, so release_ has to be declared above it: members are initialised in
    // the order of their declaration.
    HttpsFake& site_ = release_.site();
    TestSigningKey key_;
    const std::string& package_ = release_.package();
    std::string manifest_, signature_;
};

TEST_F(UpdateHttpsTest, VerifiedManifestDownloadsTheVerifiedPackage) {
    start_site();
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    ScopedUpdateKey trusted(home_.home() / "update-public-key.pem");
    serve_release(key_, package_sha());
    std::filesystem::create_directories(updates());
    // Left as if an earlier download had broken off. Its bytes must not end up in the new package.
    write_file(updates() / "marvolane-linux.tar.gz.part", "stale partial data");

    const auto check = check_update_manifest("1.2.0");
    EXPECT_TRUE(check.candidate.manifest_verified);
    EXPECT_TRUE(check.candidate.update_available);
    EXPECT_TRUE(check.candidate.downloadable());
    EXPECT_EQ(check.candidate.release_notes, std::vector<std::string>{"Faster imports"});

    const auto path = download_update({}, check.candidate);
    EXPECT_EQ(path, updates() / update_target_name());
    EXPECT_EQ(read_file(path), package_);
    // The finished package is the only entry, so the partial file is gone as well.
    EXPECT_EQ(folder_entries(updates()), std::vector<std::string>{update_target_name()});
}

TEST_F(UpdateHttpsTest, ManifestSignedByAnotherKeyOrAlteredIsRefused) {
    start_site();
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    ScopedUpdateKey trusted(home_.home() / "update-public-key.pem");
    // A valid key that is never trusted, so its signatures are well formed but must not count.
    TestSigningKey other;

    serve_release(other, package_sha());
    EXPECT_EQ(error_of([] { check_update_manifest("1.2.0"); }), "Update manifest signature could not be verified");

    serve_release(key_, package_sha());
    std::string altered = manifest_;
    // The version is changed after signing. The new text has the same length, and the signature
    // served beside it is still that of the original.
    altered.replace(altered.find("1.3.0"), 5, "9.9.9");
    release_.serve(altered);
    EXPECT_EQ(error_of([] { check_update_manifest("1.2.0"); }), "Update manifest signature could not be verified");

    // Even a relaxed remote manifest is never taken unverified.
    serve_release(other, package_sha());
    // Drops the closing brace and appends a member that waives the signature. The waiver does not
    // help, because the manifest comes from a remote source.
    release_.serve(manifest_.substr(0, manifest_.size() - 1) + ", \"signed_manifest_required\": false}");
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
        // Left empty where only the common start of the message is compared.
        std::string error;
    };
    const std::string wrong = sha256_hex("something else");
    // The limit is tested in two ways, each one byte below the package size: one reply declares
    // its length and can be refused on that, the other is chunked and must be counted as it
    // arrives. The cases that fail for other reasons get 1 << 20 bytes, so that the limit does not
    // interfere.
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
        const std::string err = error_of([&] { download_release({}, site_.url(c.path), "", c.sha, c.max_bytes); });
        if (c.error.empty()) {
            EXPECT_TRUE(err.starts_with("HTTPS request failed: ")) << err;
        } else {
            EXPECT_EQ(err, c.error);
        }
        // Checked within the loop, so a file left by one case cannot be blamed on the next.
        EXPECT_TRUE(folder_entries(updates()).empty());
    }
    // Exactly at the limit is allowed, also when the length is not declared.
    EXPECT_EQ(read_file(download_release({}, site_.url("/pkg/chunked.bin"), "", package_sha(),
                                         static_cast<std::int64_t>(package_.size()))),
              package_);
    // The file is named after the last part of the URL's path.
    EXPECT_EQ(folder_entries(updates()), std::vector<std::string>{"chunked.bin"});
}

TEST_F(UpdateHttpsTest, DownloadReportsProgressAndStopsWhenAsked) {
    start_site();
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    ScopedEnv every_report("MARVOLANE_PROGRESS_EMIT_INTERVAL", "0");
    // Starting at -1 keeps a total that was never reported from looking like a real one.
    std::int64_t last = 0, declared = -1;
    bool grew = true;
    OperationContext watch([&](const ProgressReport& report) {
        // Compares with the previous report before replacing it. Once false, the flag stays false,
        // so a single step backwards is remembered to the end.
        grew = grew && report.processed >= last;
        last = report.processed;
        declared = report.total;
    });
    const auto path = download_release(watch, site_.url("/pkg/marvolane-linux.tar.gz"), "", package_sha(), 1 << 20);
    EXPECT_EQ(read_file(path), package_);
    EXPECT_TRUE(grew);
    // The last report must carry the full size, so a progress display reaches its end.
    EXPECT_EQ(last, static_cast<std::int64_t>(package_.size()));
    EXPECT_EQ(declared, static_cast<std::int64_t>(package_.size()));
    // Cleared away so that the listing at the end speaks only of the stopped transfer.
    std::filesystem::remove(path);

    // A stop ends the transfer at the next check and leaves no partial file.
    StopSource stop;
    // The stop is requested before the download begins, so the outcome does not depend on how fast
    // the transfer runs.
    stop.request_stop();
    int asked = 0;
    OperationContext stopper([&](const ProgressReport&) { ++asked; }, stop.token());
    try {
        download_release(stopper, site_.url("/pkg/chunked.bin"), "", package_sha(), 1 << 20);
        ADD_FAILURE() << "the download went on after a stop";
    } catch (const OperationStopped& e) {
        EXPECT_EQ(e.reason(), StopReason::cancel);
    }
    // The transfer ended before it made a progress report.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(folder_entries(updates()).empty());
}

TEST_F(UpdateHttpsTest, CertificatesAreVerifiedAndManifestReadsAreBounded) {
    start_site();
    {
        // Unsets the variable for this block, so the site's certificate comes from a CA that the
        // client does not know.
        ScopedEnv no_ca(kRuntimeCaBundleEnv, std::nullopt);
        const std::string err = error_of([&] { load_manifest(site_.url("/release/version.json")); });
        // Looks for the word in the message, so that a refused connection or another failure does
        // not pass for a certificate check.
        EXPECT_NE(err.find("certificate"), std::string::npos) << err;
        const std::string download_err =
            error_of([&] { download_release({}, site_.url("/pkg/marvolane-linux.tar.gz"), "", package_sha(), 1 << 20); });
        EXPECT_NE(download_err.find("certificate"), std::string::npos) << download_err;
        EXPECT_TRUE(folder_entries(updates()).empty());
    }
    ScopedEnv ca(kRuntimeCaBundleEnv, site_.ca_file().string());
    EXPECT_EQ(error_of([&] { load_manifest(site_.url("/release/huge.json")); }), "Update manifest exceeds the allowed size");
    serve_release(key_, package_sha());
    const auto loaded = load_manifest(site_.url("/release/version.json"));
    // The manifest must come back byte for byte, because the signature is checked over these bytes
    // and not over the parsed JSON.
    EXPECT_EQ(loaded.bytes, manifest_);
    EXPECT_EQ(load_signature_for_manifest(site_.url("/release/version.json")), signature_);
}

}  // namespace
}  // namespace marvolane::testing
