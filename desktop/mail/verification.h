#pragma once
// Second-factor codes: the six-digit e-mailed code and the offline authenticator (RFC 6238 TOTP,
// HMAC-SHA-1, 6 digits, 30-second steps).
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret_string.h"

namespace marvolane {

inline constexpr std::string_view kModeMailCode = "mail_code";
inline constexpr std::string_view kModeOfflineTotp = "offline_totp";
inline constexpr std::string_view kOfflineTotpMarker = "__offline_totp__";
inline constexpr std::string_view kTotpIssuer = "Marvolane";
inline constexpr int kEmailCodeLifetimeSeconds = 600;

// RFC 4648 Base32, upper case, without "=" padding.
std::string base32_encode(const std::uint8_t* data, std::size_t n);
inline std::string base32_encode(const Bytes& b) { return base32_encode(b.data(), b.size()); }
// Accepts either case and optional padding; throws Error("Invalid Base32 secret") otherwise.
SecretBytes base32_decode(std::string_view text);

// Trimmed, every blank removed, upper case.
std::string normalise_totp_secret(std::string_view secret);

// "offline_totp" when air-gapped mode or offline MFA is on, else "mail_code".
std::string verification_mode();
// The normalised stored secret; makes and stores one (Base32 of 20 random bytes) when none exists.
std::string ensure_offline_totp_secret();
// otpauth://totp/... enrolment URI for the stored secret.
std::string offline_totp_uri(const std::string& account_name);
// The same for a given secret (normalised before use).
std::string offline_totp_uri_for(const std::string& account_name, const std::string& secret);

// The six-digit code of `secret` for a Unix time. Throws Error when the secret is not Base32.
std::string totp_code(const std::string& secret, std::int64_t for_time);
// True when `code` (blanks ignored) matches the stored secret's code for a step within
// `window` steps of now. Anything that is not six digits is refused before the secret is read.
bool verify_offline_totp(const std::string& code, int window = 1);
bool verify_offline_totp_at(const std::string& code, const std::string& secret, std::int64_t now, int window = 1);

// A uniformly random code in 100000..999999 from the secure random source.
std::string generate_email_code();

// Issuing a code for a desktop action.
struct IssuedCode {
    bool ok = false;
    SecretString expected;    // the code, or the offline marker
    bool offline = false;     // offline mode: nothing was sent
    bool show_locally = false;  // delivery failed and the local test fallback applies: show `expected`
    std::string message;      // delivery message (failure text when !ok)
};
// In offline mode makes sure the secret exists and returns the marker. Otherwise mails
// "Marvolane verification code for {purpose}: {code}" to `to_email`. When delivery fails the code
// is returned only if the local fallback is allowed (not production, mail_dev_fallback "1");
// otherwise ok is false and the message is the delivery message followed by the mail-settings hint.
IssuedCode issue_verification_code(const std::string& to_email, const std::string& subject,
                                   const std::string& purpose);
// Whether the local code fallback is allowed now.
bool local_code_fallback_allowed();

// Checks an entered code; throws Error with the user-facing sentence when it is refused.
// `expires_at` is a Unix time; `now` defaults to the current time.
void check_verification_code(const std::string& entered, const std::string& expected, std::int64_t expires_at,
                             const std::string& purpose, std::int64_t now = -1);

std::int64_t unix_now();

}  // namespace marvolane
