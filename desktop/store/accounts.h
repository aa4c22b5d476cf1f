#pragma once
// Local accounts: scrypt-derived password and recovery keys, each sealing the account key.
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "store/errors.h"

namespace marvolane {

// A signed-in owner. The 32-byte account key binds containers to the account and seals small secrets.
struct UserSession {
    std::int64_t user_id = 0;
    std::string username;
    SecretBytes account_key;
};

// Rejected account input ("Username is required", "Invalid login password", ...).
class AccountError : public Error {
public:
    using Error::Error;
};

// scrypt cost of the password and recovery keys (r = 8, p = 1, 32-byte output).
inline constexpr std::uint64_t kAccountScryptN = 32768;
inline constexpr std::uint32_t kAccountScryptR = 8;
inline constexpr std::uint32_t kAccountScryptP = 1;
inline constexpr const char* kRecoveryCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// scrypt(text as UTF-8, salt) with the account parameters.
SecretBytes derive_account_key(std::string_view text, const Bytes& salt);
// Four groups of five characters from the recovery alphabet, joined by "-".
std::string generate_recovery_code();

// Creates the account and answers its recovery code (shown once, never stored).
std::string create_user(const std::string& username, const std::string& password);
UserSession authenticate_user(const std::string& username, const std::string& password);
// Sets a new login password with the recovery code; the account key stays the same.
void reset_password_with_recovery(const std::string& username, const std::string& recovery_code,
                                  const std::string& new_password);

bool has_users();
// True when first-run setup need not run.
bool has_completed_setup();
std::string get_primary_username(const std::string& default_name = "admin");

// Marker paths of an earlier profile found in the application directory.
std::vector<std::string> local_profile_recovery_markers();
// True when no account is known but markers of an earlier profile exist.
bool local_profile_requires_recovery();

void set_owner_email(const std::string& email);
std::string get_owner_email();
// True when no owner address is stored, or when it equals `email` trimmed and lower-cased.
bool validate_owner_email(const std::string& email);

void set_app_language(const std::string& code);
std::string get_app_language(const std::string& default_code = "en");

}  // namespace marvolane
