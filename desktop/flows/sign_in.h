#pragma once
// The steps of signing in, step-up codes, delete credentials and recovery that need no window:
// each step is one call the window runs on its worker and the terminal shell runs in place.
// Prompts stay with the caller, between the steps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/operation.h"
#include "base/secret_string.h"
#include "engine/decryption.h"  // kAlertSubject, the subject of every security notice
#include "flows/keyed_error.h"
#include "mail/verification.h"
#include "store/accounts.h"

namespace marvolane {

inline constexpr const char* kUnauthorizedEmailText = "This email address is not allowed for this Marvolane installation";
inline constexpr const char* kTpmRequiredText =
    "This policy requires TPM-backed protection on this device. Login is blocked because TPM was not detected.";
inline constexpr const char* kLoginCancelledText = "Login was cancelled before code verification";
inline constexpr const char* kWeakPasswordText =
    "This password is not strong enough. Use a stronger password with uppercase letters, lowercase letters, numbers "
    "and special characters.";
inline constexpr const char* kPleaseLogInText = "Please log in first";
inline constexpr const char* kLoginSessionExpiredText = "The login session expired. Try signing in again.";

// Security notices of these steps go to the caller's notifier (the window and the terminal shell
// give their queued mail notifier), never out on the calling thread.

// The sign-in e-mail, trimmed and lower-cased, when it may sign in (no owner is stored, or it is
// the owner's address). Otherwise the owner gets the alert "Blocked login attempt with
// unauthorized email: {address}" and KeyedError("unauthorized_email") is thrown.
std::string check_login_email(SecurityNotifier& notifier, std::string_view typed);

// With require_tpm_for_secrets on, signing in needs a secret store whose status mentions "tpm"
// (the status of `primary_username`, or of "owner" when that is empty).
void ensure_device_secret_policy(const std::string& primary_username);

// The password check: the local account `primary_username` with the password exactly as typed
// (leading and trailing blanks are part of it). Writes the account's login audit entries.
UserSession check_login_password(const std::string& primary_username, const std::string& password);

// Sends the owner "Invalid desktop login attempt for user {name}." (when an owner is set).
void report_failed_sign_in(SecurityNotifier& notifier, const std::string& primary_username);

// ---- codes --------------------------------------------------------------------------------

// One kind of code: the mail subject, the purpose written into the mail and the purpose named by
// the check's error sentences.
struct CodePurpose {
    std::string subject;
    std::string issued_as;
    std::string checked_as;
};
CodePurpose login_code_purpose();
CodePurpose file_access_code_purpose(std::string_view file_name);
CodePurpose external_access_code_purpose(std::string_view file_name);
CodePurpose decrypt_code_purpose(std::string_view file_name);

// "offline_totp" when air-gapped mode or offline MFA is on, else "mail_code".
std::string window_verification_mode();

// Who receives a code. While locked it is the checked sign-in e-mail; while signed in the
// window's owner e-mail, else the stored owner e-mail, else the sign-in field.
struct RecipientInputs {
    bool signed_in = false;
    std::string sign_in_email;     // the field as typed
    std::string window_owner_email;
    SecurityNotifier* notifier = nullptr;  // where a refused address is reported (none: not reported)
};
// The address (trimmed, lower case). An address the owner check refuses sends the alert
// "Blocked verification mail recipient: {address}" (or, while locked, the sign-in alert) and
// throws KeyedError("unauthorized_email").
std::string verification_recipient_email(const RecipientInputs& inputs);

// A code sent (or prepared) for one action; `expires_at` is a Unix time.
struct PendingCode {
    SecretString expected;         // the code, or the offline marker
    std::int64_t expires_at = 0;
    bool offline = false;
    bool show_locally = false;     // delivery failed and the local test fallback applies
    std::string purpose;           // the purpose the check names
};
// Offline mode prepares the offline secret and answers the marker; otherwise a fresh code goes to
// the recipient. A failed delivery throws CodeDeliveryError unless the local fallback applies.
PendingCode issue_action_code(const RecipientInputs& inputs, const CodePurpose& purpose, std::int64_t now = -1);

// The mail service's message for a failed code delivery, with the hint to the mail settings.
class CodeDeliveryError : public Error {
public:
    using Error::Error;
};

// Checks an entered code against a pending one (trimmed; offline codes by time step). Throws
// Error "The {purpose} code is invalid." or "... is missing or expired. Request a new code.".
void check_action_code(const std::string& entered, const PendingCode& pending, std::int64_t now = -1);

// ---- after a successful sign-in -----------------------------------------------------------

struct ActivationResult {
    bool console_synced = false;
    std::string console_message;
    std::string fingerprint;
    bool device_known = false;     // the fingerprint is already in the trust list
};
// Records the owner as managed user, syncs the console account (a failure is logged as
// admin_console_registration_pending and does not stop the sign-in), marks onboarding seen and
// looks the device up; an unknown device sends the owner "Marvolane new device".
ActivationResult activate_owner_session(SecurityNotifier& notifier, const UserSession& session,
                                        const std::string& email, const std::string& password);
// Remembers this device as trusted for the user and logs device_trusted.
void trust_device(const std::string& username, const std::string& fingerprint);

// ---- delete credentials -------------------------------------------------------------------

// The owner address a delete must name: the window's owner e-mail, else the stored one.
std::string expected_delete_owner(const std::string& window_owner_email);
// Compares the typed address (trimmed, lower case) with the expected one; a mismatch writes the
// failed delete_auth audit entry and throws "Owner email is invalid.". Nothing is compared when
// no owner is known.
void check_delete_owner_email(const std::string& primary_username, const std::string& expected_owner,
                              const std::string& typed);
// Checks the login password (as typed); writes the delete_auth audit entry either way and
// throws "Password is invalid." on a mismatch.
void check_delete_password(const std::string& primary_username, const std::string& password);

// ---- recovery -----------------------------------------------------------------------------

// Throws "Recovery reset is disabled by zero-knowledge policy." when the control is on.
void ensure_recovery_allowed();
// At least 6 characters and strong (KeyedError "weak_password_rejected" otherwise).
void check_new_login_password(const std::string& password);
// Sets the new login password with the recovery code (trimmed). The password is taken as typed,
// as sign-in takes it, so the password that was set is the one that signs in.
void reset_login_password(const std::string& primary_username, const std::string& recovery_code,
                          const std::string& new_password);

}  // namespace marvolane
