#pragma once
// Share packages: one vault file handed to somebody else as its own container under a password
// chosen for the occasion (optionally bound to the recipient's e-mail), with a JSON sidecar
// (expiry, revocation, recipient) and a plain-text instruction file, all three in the "shares"
// folder of the application folder. Making, listing, revoking and restoring packages, and the
// share viewer's checks and output.
//
// A package and its sidecar come back from anybody: the viewer reads the sidecar as hostile input
// (bounded size, no links or special files, strict types) and writes nothing unless every check
// passes and the password opens the package.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/operation.h"
#include "base/secret_string.h"
#include "flows/keyed_error.h"
#include "store/accounts.h"

namespace marvolane {

inline constexpr const char* kSharesFolderName = "shares";
inline constexpr const char* kShareViewFolderName = "temp_share_view";
inline constexpr const char* kSharePackageExtension = ".ruvozev";
inline constexpr const char* kShareOutputExtension = ".opened";
inline constexpr int kDefaultShareExpiryDays = 7;
inline constexpr int kMaxShareExpiryDays = 365;
// The largest sidecar read back; the writer's are a few hundred bytes.
inline constexpr std::int64_t kMaxSidecarBytes = 64 * 1024;
// Outputs of the viewer older than this are shredded when the viewer starts.
inline constexpr std::chrono::minutes kShareOutputLifetime{20};

// Texts of the share viewer (English; the viewer shows them as they are).
inline constexpr const char* kShareChooseFirstText = "Choose a share package first.";
inline constexpr const char* kShareEnterPasswordText = "Enter the share password.";
inline constexpr const char* kShareRevokedText = "This share package has been revoked.";
inline constexpr const char* kShareEmailRequiredText =
    "This package is recipient-bound. Enter the recipient email first.";
inline constexpr const char* kShareEmailMismatchText = "The entered recipient email does not match this share package.";
inline constexpr const char* kShareExpiredText = "This share package has expired.";
inline constexpr const char* kShareDetailsDamagedText =
    "The details file beside this share package is damaged or not valid. Ask the sender for the package again.";
inline constexpr const char* kShareNotAPackageText = "The chosen file is not a share package.";
inline constexpr const char* kShareUnknownPackageText = "There is no share package of that name.";

// A share refusal: its sentence is what the viewer or the window shows.
class ShareRefusedError : public Error {
public:
    using Error::Error;
};

// The introduction of the share dialog and the opening instructions of a package.
std::string share_intro_copy();
std::string share_opening_instructions(bool recipient_bound);
// The first two characters, "***@" and everything after the first "@", for an address with an "@"
// of at least 3 characters; else "".
std::string mask_recipient_email(std::string_view email);

// What the owner typed in the share dialog.
struct ShareForm {
    std::string recipient_name;
    std::string recipient_email;
    SecretString share_password;
    std::string expiry_days;  // "" means the default
    std::string delivery_note;
};
// The form checked and normalised.
struct ShareDetails {
    std::string recipient_name;   // trimmed
    std::string recipient_email;  // trimmed, lower case
    SecretString share_password;  // trimmed, not empty
    int expiry_days = kDefaultShareExpiryDays;
    std::string delivery_note;  // trimmed
    bool recipient_binding = false;
};
// Throws KeyedError `share_password_required` or `expiry_range` (also for an expiry that is not a
// whole number). Binding is on when `recipient_bound_shares` is on and an e-mail was given.
ShareDetails validate_share_form(const ShareForm& form, bool recipient_bound_shares);
// The enterprise control deciding recipient binding (on unless switched off).
bool recipient_bound_shares_enabled();

struct SharePackageRequest {
    std::filesystem::path vault_file;
    SecretString file_password;  // the vault file's password
    UserSession session;
    ShareDetails details;
    std::string algorithm = "HYBRID";
    // Where the plaintext is staged: the window's open-session temporary area.
    std::filesystem::path staging_root;
    // Folders unlocked while the vault file is read (the container and the vault folder).
    std::vector<std::filesystem::path> unlock_folders;
    // Defaults to "shares" in the application folder.
    std::filesystem::path shares_folder;
    std::string device_fingerprint;  // this device, for its wrong-password counter
};
struct SharePackage {
    std::string package_name;  // "{stem}.ruvozev"
    std::filesystem::path package;
    std::filesystem::path sidecar;
    std::filesystem::path instructions;
};
// Makes the package. A file under a wrong-password lock (its own or this device's) is refused
// before it is read, with KeyedError `access_temporarily_unavailable`; a wrong file password
// counts on both counters and is audited as "file_open_attempt". On any failure nothing of the package stays in the
// shares folder; the staged plaintext is shredded on every way out and the vault file is guarded
// again whatever happened.
SharePackage build_share_package(const OperationContext& ctx, const SharePackageRequest& request);

std::filesystem::path default_shares_folder();
std::filesystem::path default_share_view_folder();

// ---- The package list ----
struct SharePackageEntry {
    std::string name;
    bool revoked = false;
    std::string expires;    // the sidecar's days, or "-"
    std::string recipient;  // the masked e-mail, or "-"
};
// Every "*.ruvozev" regular file in the folder, by name; an unreadable or missing sidecar counts
// as empty. The folder is created when missing.
std::vector<SharePackageEntry> list_share_packages(const std::filesystem::path& shares_folder);
// One line per package, or "No share packages.".
std::string format_share_package_list(const std::vector<SharePackageEntry>& entries);
// Flips "revoked" of the named package (a plain name from the list) and gives the new state;
// "revoked_at" is the time of revocation, "" once restored. A missing sidecar starts empty; a
// damaged one is refused and left as it is.
bool toggle_share_revocation(const std::filesystem::path& shares_folder, const std::string& package_name);

// ---- The viewer ----
// The sidecar fields the viewer acts on, read strictly.
struct ShareSidecar {
    bool revoked = false;
    bool recipient_binding = false;
    std::string recipient_email_hash;
    std::string created_at;
    int expires_in_days = 0;
};
// Throws ShareRefusedError(kShareDetailsDamagedText) on anything but the writer's form.
ShareSidecar parse_share_sidecar(std::string_view text,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The sidecar beside a package ("{package name}.json"), when there is one. A link, a special file,
// an oversized or unreadable file is refused as damaged.
std::optional<ShareSidecar> read_share_sidecar(const std::filesystem::path& package,
                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct ShareOpenRequest {
    std::filesystem::path package;
    std::string recipient_email;
    SecretString share_password;
    // Defaults to "temp_share_view" in the application folder.
    std::filesystem::path output_folder;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    bool launch = true;  // start the default application on the output
};
// Checks the package and its sidecar, then decrypts it into "{name}.opened" (private, read-only)
// and gives that path. Every refusal throws before anything is written; decryption errors pass
// unchanged.
std::filesystem::path open_share_package(const OperationContext& ctx, const ShareOpenRequest& request);
// Shreds "*.opened" files in the folder older than the output lifetime. Never throws.
void purge_stale_share_outputs(const std::filesystem::path& output_folder,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace marvolane
