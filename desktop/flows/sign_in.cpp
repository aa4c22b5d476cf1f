/*
 * Steps that can refuse a sign-in, code, delete or recovery do so by throwing, so a caller goes on
 * only after a normal return. Addresses are normalized before they are compared, mailed or
 * returned. A code travels as a PendingCode: issue_action_code fills it, the caller holds it while
 * the user types, and check_action_code reads it back. Delete checks and recovery are likewise
 * split into calls that rely on the caller's order. No state stays here between calls; settings,
 * accounts and audit entries live in the stores.
 */
#include "flows/sign_in.h"

#include "engine/policy.h"
#include "flows/device.h"
#include "mail/console_client.h"
#include "runtime/app_runtime.h"
#include "store/access_records.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/secret_store.h"
#include "base/text.h"

namespace marvolane {

namespace {

// Input of blanks alone becomes an empty string, which is what the fallback chains below test for.
std::string normal_address(std::string_view typed) { return text::ascii_lower(text::trim(typed)); }

[[noreturn]] void refuse_address() { throw KeyedError("unauthorized_email", kUnauthorizedEmailText); }

// Where a notice goes when the caller gave no notifier.
class NoNotices : public SecurityNotifier {
public:
    void notify(const std::string&, const std::string&) noexcept override {}
};

}  // namespace

std::string check_login_email(SecurityNotifier& notifier, std::string_view typed) {
    const std::string address = normal_address(typed);
    if (!validate_owner_email(address)) {
        // The notice is handed over first because refuse_address never returns.
        notifier.notify(std::string(kAlertSubject), "Blocked login attempt with unauthorized email: " + address);
        refuse_address();
    }
    return address;
}

void ensure_device_secret_policy(const std::string& primary_username) {
    if (!get_config_flag("require_tpm_for_secrets", false)) return;
    // Trimming only decides whether the name is blank; any other name is passed on unchanged.
    const std::string slot = text::trim(primary_username).empty() ? std::string("owner") : primary_username;
    // The wording of the status is part of the contract: a status without "tpm" in any letter case
    // blocks the sign-in.
    if (text::ascii_lower(secret_store_status(slot)).find("tpm") == std::string::npos)
        throw KeyedError("tpm_required_message", kTpmRequiredText);
}

UserSession check_login_password(const std::string& primary_username, const std::string& password) {
    return authenticate_user(primary_username, password);
}

void report_failed_sign_in(SecurityNotifier& notifier, const std::string& primary_username) {
    notifier.notify(std::string(kAlertSubject), "Invalid desktop login attempt for user " + primary_username + ".");
}

// The fields are filled by position: the mail says "desktop login", while the check's errors say
// just "login".
CodePurpose login_code_purpose() { return {"Marvolane login code", "desktop login", "login"}; }

CodePurpose file_access_code_purpose(std::string_view file_name) {
    // For "report.pdf" this gives "opening report.pdf", and a wrong entry then reads "The opening
    // report.pdf code is invalid."
    const std::string purpose = "opening " + std::string(file_name);
    return {"Marvolane file access code", purpose, purpose};
}

CodePurpose external_access_code_purpose(std::string_view file_name) {
    const std::string purpose = "opening " + std::string(file_name) + " externally";
    return {"Marvolane external access code", purpose, purpose};
}

CodePurpose decrypt_code_purpose(std::string_view file_name) {
    const std::string purpose = "decrypting " + std::string(file_name);
    return {"Marvolane decrypt code", purpose, purpose};
}

std::string window_verification_mode() {
    // Air-gapped mode is tested first and wins whatever verification_mode would answer.
    if (get_config_flag("air_gapped_mode", false)) return std::string(kModeOfflineTotp);
    return verification_mode();
}

std::string verification_recipient_email(const RecipientInputs& inputs) {
    if (!inputs.signed_in) {
        NoNotices quiet;
        // check_login_email takes a reference, so a null notifier is replaced by the silent one.
        // The stored and window owner addresses are not used as fallbacks here.
        return check_login_email(inputs.notifier ? *inputs.notifier : quiet, inputs.sign_in_email);
    }
    std::string address = normal_address(inputs.window_owner_email);
    if (address.empty()) address = normal_address(get_owner_email());
    if (address.empty()) address = normal_address(inputs.sign_in_email);
    // The check runs on whichever source won, so window and stored addresses are validated like a
    // typed one.
    if (!validate_owner_email(address)) {
        if (inputs.notifier) inputs.notifier->notify(std::string(kAlertSubject), "Blocked verification mail recipient: " + address);
        refuse_address();
    }
    return address;
}

PendingCode issue_action_code(const RecipientInputs& inputs, const CodePurpose& purpose, std::int64_t now) {
    PendingCode pending;
    pending.purpose = purpose.checked_as;
    // This branch returns before a recipient is resolved, so offline mode needs no owner address
    // and sends no mail. Its expires_at stays 0.
    if (window_verification_mode() == kModeOfflineTotp) {
        (void)SecretString(ensure_offline_totp_secret());  // made when missing, not kept
        pending.expected = SecretString(kOfflineTotpMarker);
        pending.offline = true;
        return pending;
    }
    const std::string recipient = verification_recipient_email(inputs);
    IssuedCode issued = issue_verification_code(recipient, purpose.subject, purpose.issued_as);
    if (!issued.ok) throw CodeDeliveryError(issued.message);
    // The clock is read after the mail call returns, so a slow delivery does not shorten the
    // code's lifetime. A `now` of zero or more is used as given.
    if (now < 0) now = unix_now();
    pending.expected = std::move(issued.expected);
    pending.offline = issued.offline;
    pending.show_locally = issued.show_locally;
    pending.expires_at = now + kEmailCodeLifetimeSeconds;
    return pending;
}

void check_action_code(const std::string& entered, const PendingCode& pending, std::int64_t now) {
    // The pending code is not changed by a check; whether it may be tried again or is dropped is
    // up to the caller.
    check_verification_code(entered, pending.expected.str(), pending.expires_at, pending.purpose, now);
}

ActivationResult activate_owner_session(SecurityNotifier& notifier, const UserSession& session,
                                        const std::string& email, const std::string& password) {
    ActivationResult result;
    upsert_managed_user(session.username, session.username, email, "owner", "active");
    const MailResult console = register_admin_console_user(email, password, true);
    result.console_synced = console.ok;
    result.console_message = console.message;
    if (!console.ok) log_event("admin_console_registration_pending", {{"error", console.message}});
    // Reached whether or not the console sync succeeded; its outcome is only carried in the
    // result.
    set_config("onboarding_seen", "1");
    result.fingerprint = device_fingerprint();
    result.device_known = get_trusted_device(result.fingerprint).has_value();
    // Nothing here adds the device to the trust list. Until trust_device is called with this
    // fingerprint, later sign-ins report it as new again.
    if (!result.device_known)
        notifier.notify("Marvolane new device", "A new device fingerprint signed in: " + result.fingerprint);
    return result;
}

void trust_device(const std::string& username, const std::string& fingerprint) {
    save_trusted_device(username, fingerprint, device_label(), true);
    log_event("device_trusted", {{"username", username}, {"device", fingerprint}});
}

std::string expected_delete_owner(const std::string& window_owner_email) {
    std::string address = normal_address(window_owner_email);
    // Unlike the recipient lookup, this neither falls back to the sign-in field nor validates;
    // empty means that no owner is known.
    if (address.empty()) address = normal_address(get_owner_email());
    return address;
}

void check_delete_owner_email(const std::string& primary_username, const std::string& expected_owner,
                              const std::string& typed) {
    // Only the typed side is normalized, so `expected_owner` must come in normalized, as
    // expected_delete_owner returns it.
    if (expected_owner.empty() || normal_address(typed) == expected_owner) return;
    log_audit(primary_username, "delete_auth", "", "failed", "Owner email did not match");
    throw Error("Owner email is invalid.");
}

void check_delete_password(const std::string& primary_username, const std::string& password) {
    try {
        UserSession checked = authenticate_user(primary_username, password);
        // Only the verdict is wanted, so the key that came with the session is cleared at once.
        checked.account_key.clear();
    } catch (const std::exception& e) {
        // The audit entry keeps the real cause, while the caller gets one fixed sentence for every
        // standard exception.
        log_audit(primary_username, "delete_auth", "", "failed", e.what());
        throw Error("Password is invalid.");
    }
    // This text also vouches for the e-mail, so check_delete_owner_email has to run before this
    // function.
    log_audit(primary_username, "delete_auth", "", "success", "Owner email and password verified");
}

void ensure_recovery_allowed() {
    if (get_enterprise_controls().disable_recovery_reset)
        throw Error("Recovery reset is disabled by zero-knowledge policy.");
}

void check_new_login_password(const std::string& password) {
    // Length comes first, so a too short password gets that error and not the weak-password one.
    validate_password_minimum(password);
    if (!is_strong_password(password)) throw KeyedError("weak_password_rejected", kWeakPasswordText);
}

void reset_login_password(const std::string& primary_username, const std::string& recovery_code,
                          const std::string& new_password) {
    // Neither ensure_recovery_allowed nor check_new_login_password is called from here; both must
    // come before.
    reset_password_with_recovery(primary_username, text::trim(recovery_code), new_password);
}

}  // namespace marvolane
