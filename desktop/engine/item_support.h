#pragma once
// Small shared functions of the item operations: the secure temporary root, the default-application
// launcher, private working copies and the recipient-bound package password. (Security notices go
// through the operation context's notifier.)
#include <filesystem>
#include <string>
#include <string_view>

namespace marvolane {

// The private folder that receives temporary plaintext: SECURE_RAMDISK_DIR, else /dev/shm/secure_vault
// (only when it is a real folder owned by this user with mode 0700), else "temp" in the application
// folder. Always hardened before use.
std::filesystem::path get_secure_temp_root();

// Starts the default application for a file: xdg-open on Linux, open on macOS, run directly (never
// through a shell) and not waited for, since the launcher may stay until the application closes.
// Its exit status is not looked at.
void open_with_default_app(const std::filesystem::path& path);

// Copies `source` to a fresh private working file `working`: created exclusively with mode 0600,
// never through a link, with the source's access and modification times. A leftover of an
// interrupted run (possibly a guarded container) is removed first.
void make_private_working_copy(const std::filesystem::path& source, const std::filesystem::path& working);
// Creates a private folder (mode 0700 from the start) "{prefix}{random}" under the secure
// temporary root.
std::filesystem::path make_private_temp_folder(std::string_view prefix);

// The password of a recipient-bound share package: hex SHA-256 of "password|email" (e-mail trimmed
// and lower-cased); the password unchanged when the e-mail is empty.
std::string derive_recipient_package_password(std::string_view password, std::string_view recipient_email = "");
// Hex SHA-256 of the trimmed, lower-cased e-mail.
std::string hash_recipient_identifier(std::string_view recipient_email);

}  // namespace marvolane
