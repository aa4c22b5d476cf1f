#pragma once
// Signed updates: the release manifest, its Ed25519 signature, versions and the verified download.
//
// A manifest is trusted only when its detached signature verifies against the public key shipped
// with the program, and a package is kept only when such a manifest names its SHA-256 and the
// downloaded bytes match it. Manifests and signatures are read with a size cap; packages with the
// limit the manifest allows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/operation.h"
#include "store/errors.h"

namespace marvolane {

// The running desktop version.
inline constexpr const char* kDesktopVersion = "1.2.0";

inline constexpr std::int64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::int64_t kMaxSignatureBytes = 1024 * 1024;
inline constexpr long kManifestTimeoutMs = 8000;
inline constexpr long kDownloadTimeoutMs = 30000;

struct LoadedManifest {
    nlohmann::json manifest;   // always an object
    std::string bytes;         // exactly as stored or served (byte-order mark included)
};

struct UpdateCandidate {
    std::string current_version;
    std::string latest_version;
    std::string minimum_supported_version;
    std::string platform;
    std::string channel;
    std::string download_url;
    std::string expected_sha256;
    int max_download_mb = 512;
    std::vector<std::string> release_notes;
    bool manifest_verified = false;
    bool update_available = false;
    bool update_required = false;
    bool signed_manifest_required = true;

    bool downloadable() const { return !download_url.empty() && !expected_sha256.empty() && manifest_verified; }
};

// "windows", "linux", "macos", else the system name lower-cased with blanks as "_".
std::string platform_key();

// Applies the remote source rule: scheme "https" and a host, else Error.
void require_https_source(const std::string& url);
bool is_remote_source(std::string_view source);

// Reads a manifest from an "https://" address (8 s, at most 1 MiB) or a local file.
// A manifest that is not a JSON object fails.
LoadedManifest load_manifest(const std::string& source);

// Where the detached signature of `source` lies: the URL with everything after its last "."
// replaced by "sig", or the local file with its extension replaced by ".sig".
std::string signature_source_for(const std::string& source);
std::string load_signature_for_manifest(const std::string& source);

// True when the signature verifies, false when no usable public key is installed; throws Error
// ("Update manifest signature is invalid") or the loading error otherwise.
bool verify_manifest_signature(const std::string& source, std::string_view manifest_bytes);

// The shipped public key: release/update-public-key.pem beside the program's executable, or, for a
// program installed in <prefix>/bin, in <prefix>/share/marvolane/release when only that one exists.
std::filesystem::path update_public_key_path();
// That choice for a given program folder.
std::filesystem::path shipped_update_key_for(const std::filesystem::path& program_dir);
// Points verification at another key file (tests only); nullopt restores the shipped one.
void set_update_public_key_path_for_tests(std::optional<std::filesystem::path> path);

std::vector<std::int64_t> parse_version(std::string_view text);
// -1, 0 or 1 as `a` is older than, equal to or newer than `b`.
int compare_versions(std::string_view a, std::string_view b);

UpdateCandidate build_update_candidate(const nlohmann::json& manifest, const std::string& current_version,
                                       bool manifest_verified, const std::string& platform = platform_key());

std::string sha256_path(const std::filesystem::path& path);
bool verify_download_hash(const std::filesystem::path& path, const std::string& expected_sha256);

// Downloads `url` into the folder updates of the application directory under `target_name`
// (else the URL's last path part, else "marvolane-update.bin") through a ".part" file, and
// keeps it only when its SHA-256 matches. Returns the final path.
// The context sees the transfer and may stop it (OperationStopped; no partial file is left).
std::filesystem::path download_release(const OperationContext& ctx, const std::string& url,
                                       const std::string& target_name, const std::string& expected_sha256,
                                       std::int64_t max_bytes);

// The package name this platform downloads: "Marvolane-setup.exe" or "marvolane-linux.tar.gz".
std::string update_target_name();
// Downloads the candidate's package; refuses a candidate that is not downloadable.
std::filesystem::path download_update(const OperationContext& ctx, const UpdateCandidate& candidate);

// The manifest address: update_url.txt in the application directory, else the setting
// update_manifest_url, else the built-in release manifest.
std::string get_update_manifest_source();

// The non-interactive part of "Check for Updates": load, verify, build, and refuse an
// unverified manifest unless it is a local file outside production mode that does not require
// a signature ("Update manifest signature could not be verified").
struct UpdateCheck {
    std::string source;
    UpdateCandidate candidate;
    std::vector<std::string> status_lines;
    std::string notes_block;
    // The message of the update-available or up-to-date box (without the trailing question or
    // warning that the window adds).
    std::string message;
};
UpdateCheck check_update_manifest(const std::string& current_version = kDesktopVersion);

std::vector<std::string> update_status_lines(const UpdateCandidate& candidate);
std::string update_notes_block(const UpdateCandidate& candidate);

// Texts of the dialog flow.
inline constexpr const char* kUpdateNotDownloadedText =
    "The update was not downloaded because the manifest is missing a verified signature, HTTPS URL, or SHA-256 hash.";
inline constexpr const char* kUpdateDownloadQuestion = "Do you want to download the verified update package now?";
std::string linux_update_downloaded_text();

}  // namespace marvolane
