// Sign-in steps, codes, delete credentials and recovery against the local relay and console.
#include "flows/sign_in.h"

#include <gtest/gtest.h>

#include "flows/device.h"
#include "mail/security_notifier.h"
#include "flows_fixture.h"
#include "runtime/app_runtime.h"
#include "store/access_records.h"
#include "store/accounts.h"

using namespace marvolane;
using namespace marvolane::testing;

namespace {

// Sends each notice at once, as the queued notifier's worker does, so the relay has it when the
// call returns.
class SendingNotifier : public SecurityNotifier {
public:
    // Because this override is noexcept, an exception escaping the send would end the whole test
    // process through std::terminate, not just fail one test.
    void notify(const std::string& subject, const std::string& body) noexcept override {
        send_security_notice_to_owner(subject, body);
    }
};

// GoogleTest builds a new fixture object for each test, so the mail list and the relay and console
// switches never carry over. That lets a test expect exact mail counts. Both members exist before
// SetUp runs.
class SignInFlowTest : public FlowsTest {
protected:
    // The base fixture goes up first here and comes down last in TearDown, so both logging resets
    // run while its environment is still in place.
    void SetUp() override {
        FlowsTest::SetUp();
        reset_structured_logging_for_tests();
    }
    void TearDown() override {
        reset_structured_logging_for_tests();
        FlowsTest::TearDown();
    }
    OwnerServices services_;
    SendingNotifier notifier_;
};

}  // namespace

// With no owner stored there is nothing to compare against, so an address is only trimmed and
// lower-cased. Once an owner is set, the same call also refuses a differing address, mails an
// alert through the notifier and throws.
TEST_F(SignInFlowTest, LoginEmailIsTheOwnersAddressInAnyCase) {
    EXPECT_EQ(check_login_email(notifier_, "  Anyone@Example.ORG "), "anyone@example.org");  // no owner yet
    set_owner_email(kOwnerEmail);
    EXPECT_EQ(check_login_email(notifier_, " OWNER@example.org\t"), kOwnerEmail);
    // Neither accepted address caused a mail, so the single mail counted further down must come
    // from the refused attempt.
    EXPECT_EQ(services_.mail_count(), 0u);

    // A try block is used because both the key and the text of the error are read. FAIL() returns
    // from the test without throwing, so the handler cannot hide it.
    try {
        check_login_email(notifier_, "intruder@example.org");
        FAIL() << "accepted another address";
    } catch (const KeyedError& e) {
        EXPECT_EQ(e.key(), "unauthorized_email");
        EXPECT_STREQ(e.what(), kUnauthorizedEmailText);
    }
    // This has to be an ASSERT: calling back() on an empty list is undefined behaviour, so the
    // test must stop here if no alert went out.
    ASSERT_EQ(services_.mail_count(), 1u);
    const SentMail alert = services_.mails().back();
    EXPECT_EQ(alert.to, kOwnerEmail);
    EXPECT_EQ(alert.subject, "Marvolane alert");
    EXPECT_EQ(alert.body, "Blocked login attempt with unauthorized email: intruder@example.org");
}

TEST_F(SignInFlowTest, MailedCodeChecksTrimmedAndExpires) {
    set_owner_email(kOwnerEmail);
    // The braces give the signed-in flag, the text of the sign-in field and the window's owner
    // address. The last argument fixes the clock at 1000, so the expiry checks below don't depend
    // on real time.
    const PendingCode pending = issue_action_code({false, "Owner@Example.org", ""}, login_code_purpose(), 1000);
    ASSERT_EQ(services_.mail_count(), 1u);
    const SentMail mail = services_.mails().back();
    EXPECT_EQ(mail.to, kOwnerEmail);
    EXPECT_EQ(mail.subject, "Marvolane login code");
    const auto code = services_.last_code();
    ASSERT_TRUE(code);
    EXPECT_EQ(mail.body, "Marvolane verification code for desktop login: " + *code +
                             "\n\nThis code expires in 10 minutes.");
    // Issued at 1000 with a life of 600 seconds, the code ends at 1600, which matches the 10
    // minutes promised in the mail.
    EXPECT_EQ(pending.expires_at, 1600);
    EXPECT_FALSE(pending.offline);

    // The last second counts: 1600 still passes, while 1601 is refused below. Blanks around the
    // typed code are ignored.
    EXPECT_NO_THROW(check_action_code("  " + *code + " ", pending, 1600));
    // The issued code is random, so the wrong one is picked to differ from it. If 123456 was
    // mailed, 654321 is tried instead.
    const std::string other = *code == "123456" ? "654321" : "123456";
    EXPECT_EQ(error_of([&] { check_action_code(other, pending, 1001); }), "The login code is invalid.");
    EXPECT_EQ(error_of([&] { check_action_code(*code, pending, 1601); }),
              "The login code is missing or expired. Request a new code.");
    // A request without an expected code gets the same answer as an expired one. The time 1001 is
    // well within the limit, so the cleared field alone causes the refusal.
    PendingCode none = pending;
    none.expected.clear();
    EXPECT_EQ(error_of([&] { check_action_code(*code, none, 1001); }),
              "The login code is missing or expired. Request a new code.");
}

// Each purpose carries a mail subject, a wording for the mail and a wording for the error text.
// The two wordings differ only for login, which is mailed as "desktop login" but reported as
// "login".
TEST_F(SignInFlowTest, StepUpPurposesNameTheFile) {
    struct Case {
        CodePurpose purpose;
        const char* subject;
        const char* issued;
        const char* checked;
    } cases[] = {
        {login_code_purpose(), "Marvolane login code", "desktop login", "login"},
        {file_access_code_purpose("a.pdf"), "Marvolane file access code", "opening a.pdf", "opening a.pdf"},
        {external_access_code_purpose("a.pdf"), "Marvolane external access code", "opening a.pdf externally",
         "opening a.pdf externally"},
        {decrypt_code_purpose("a.pdf"), "Marvolane decrypt code", "decrypting a.pdf", "decrypting a.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.purpose.subject, c.subject);
        EXPECT_EQ(c.purpose.issued_as, c.issued);
        EXPECT_EQ(c.purpose.checked_as, c.checked);
    }
    set_owner_email(kOwnerEmail);
    // Issued at 50 and checked at 60, the code has not expired, so the message is about the
    // digits. It is built around checked_as: "The", then "decrypting a.pdf", then "code is
    // invalid."
    const PendingCode pending = issue_action_code({true, "", kOwnerEmail}, decrypt_code_purpose("a.pdf"), 50);
    EXPECT_EQ(error_of([&] { check_action_code("000000", pending, 60); }), "The decrypting a.pdf code is invalid.");
}

// The slot that must be ignored holds a different address: the sign-in field when signed in, the
// window address when locked. Reading the wrong slot would therefore give a wrong recipient or a
// refusal instead of passing unnoticed.
TEST_F(SignInFlowTest, RecipientFollowsTheSessionState) {
    set_owner_email(kOwnerEmail);
    // Signed in: the window's owner address first, then the stored one.
    EXPECT_EQ(verification_recipient_email({true, "ignored@example.org", " OWNER@example.org "}), kOwnerEmail);
    EXPECT_EQ(verification_recipient_email({true, "ignored@example.org", ""}), kOwnerEmail);
    // Locked: the sign-in field, checked like a sign-in.
    EXPECT_EQ(verification_recipient_email({false, "Owner@example.org", "other@example.org"}), kOwnerEmail);
    // The optional fourth value is the notifier that carries the alert. The mail is sent before
    // the exception reaches the caller, so it can be read straight afterwards.
    EXPECT_THROW(verification_recipient_email({false, "other@example.org", "", &notifier_}), KeyedError);
    EXPECT_EQ(services_.mails().back().body, "Blocked login attempt with unauthorized email: other@example.org");
    // A window address that is not the owner's is refused with its own alert.
    EXPECT_THROW(verification_recipient_email({true, "", "other@example.org", &notifier_}), KeyedError);
    // Both refusals throw the same type, so only the mail body shows which of the two checks
    // stopped the address.
    EXPECT_EQ(services_.mails().back().body, "Blocked verification mail recipient: other@example.org");
}

TEST_F(SignInFlowTest, RelayDownFailsClearlyUnlessAFallbackApplies) {
    set_owner_email(kOwnerEmail);
    // The relay stays down for the rest of the test, so the local and offline cases below succeed
    // without it.
    services_.set_relay_up(false);
    {
        // The production setting ends with this block, but mail_dev_fallback stays in the
        // configuration. The next case relies on that: the same flag takes effect once the
        // environment is no longer production.
        ScopedEnv production("MARVOLANE_ENV", "production");
        set_config("mail_dev_fallback", "1");  // never honoured in production
        try {
            issue_action_code({false, kOwnerEmail, ""}, login_code_purpose());
            FAIL() << "a failed delivery passed";
        } catch (const CodeDeliveryError& e) {
            const std::string message = e.what();
            // rfind with position 0 matches only at the very start, which makes it a prefix test.
            // The transport detail after the prefix varies, so just the opening and the closing
            // hint are compared.
            EXPECT_EQ(message.rfind("Mail relay request failed: ", 0), 0u) << message;
            EXPECT_NE(message.find("\n\nOpen Admin > Mail Settings and verify the sender address for Resend delivery."),
                      std::string::npos);
        }
    }
    // Development with the local fallback: the code is handed to the window to show.
    const PendingCode local = issue_action_code({false, kOwnerEmail, ""}, login_code_purpose());
    EXPECT_TRUE(local.show_locally);
    // The pending request itself holds the six-character code, which is how the window can show it
    // and how this test can type it back.
    EXPECT_EQ(local.expected.size(), 6u);
    EXPECT_NO_THROW(check_action_code(local.expected.str(), local));

    // Offline codes work with the relay down and send nothing.
    set_config("offline_mfa_enabled", "1");
    const std::size_t before = services_.mail_count();
    const PendingCode offline = issue_action_code({false, kOwnerEmail, ""}, login_code_purpose());
    EXPECT_TRUE(offline.offline);
    // An offline request stores a fixed marker in place of a mailed code. The code accepted below
    // is worked out from the stored secret and the current time instead.
    EXPECT_EQ(offline.expected.str(), kOfflineTotpMarker);
    EXPECT_EQ(services_.mail_count(), before);
    // The secret must be the one the check uses, so it is fetched through
    // ensure_offline_totp_secret rather than made up here.
    const std::string now_code = totp_code(ensure_offline_totp_secret(), unix_now());
    EXPECT_NO_THROW(check_action_code(" " + now_code + " ", offline));
    const std::string wrong = now_code == "000000" ? "111111" : "000000";
    EXPECT_EQ(error_of([&] { check_action_code(wrong, offline); }), "The login code is invalid.");
    // Air-gapped mode alone also selects offline codes.
    set_config("offline_mfa_enabled", "0");
    set_config("air_gapped_mode", "1");
    EXPECT_EQ(window_verification_mode(), "offline_totp");
}

TEST_F(SignInFlowTest, PasswordsAreTakenAsTypedAtSignInAndRecovery) {
    // create_user returns the recovery code, which the reset below needs. The leading blank is
    // part of the password, so the same text without it is refused.
    const std::string code = create_user("admin", " Lead-1!blank");
    EXPECT_THROW(check_login_password("admin", "Lead-1!blank"), AccountError);
    EXPECT_EQ(check_login_password("admin", " Lead-1!blank").username, "admin");

    // The two inputs are treated differently: the recovery code loses its surrounding blanks and
    // newline, while the new password keeps its two leading blanks and one trailing blank.
    reset_login_password("admin", "  " + code + "\n", "  New-Pass-2! ");
    EXPECT_THROW(check_login_password("admin", "New-Pass-2!"), AccountError);
    EXPECT_NO_THROW(check_login_password("admin", "  New-Pass-2! "));
}

TEST_F(SignInFlowTest, NewLoginPasswordRules) {
    // "Ab1!" has four characters and fails on length. "abcdef" below has exactly six, so it passes
    // the length rule and is refused as weak, with a key that tells the two cases apart.
    EXPECT_EQ(error_of([] { check_new_login_password("Ab1!"); }), "Password must be at least 6 characters long");
    try {
        check_new_login_password("abcdef");
        FAIL();
    } catch (const KeyedError& e) {
        EXPECT_EQ(e.key(), "weak_password_rejected");
    }
    EXPECT_NO_THROW(check_new_login_password("Strong-1!"));

    // Recovery is allowed by default. Checking that first shows that the later refusal comes from
    // the policy switch and not from the initial state.
    EXPECT_NO_THROW(ensure_recovery_allowed());
    EnterpriseControlsUpdate controls;
    controls.disable_recovery_reset = true;
    set_enterprise_controls(controls);
    EXPECT_EQ(error_of([] { ensure_recovery_allowed(); }), "Recovery reset is disabled by zero-knowledge policy.");
}

// Without the setting, a missing TPM is accepted. The refusal presumes that no TPM is available to
// the code under test, so the setting alone changes the outcome.
TEST_F(SignInFlowTest, TpmPolicyBlocksSignInWithoutTpm) {
    EXPECT_NO_THROW(ensure_device_secret_policy("admin"));
    set_config("require_tpm_for_secrets", "1");
    try {
        ensure_device_secret_policy("admin");
        FAIL();
    } catch (const KeyedError& e) {
        EXPECT_EQ(e.key(), "tpm_required_message");
        EXPECT_STREQ(e.what(), kTpmRequiredText);
    }
}

TEST_F(SignInFlowTest, DeleteCredentialsAreAudited) {
    create_user("admin", kOwnerPassword);
    set_owner_email(kOwnerEmail);
    EXPECT_EQ(expected_delete_owner(""), kOwnerEmail);
    // A window address wins over the stored owner even when the two differ, and it comes back
    // trimmed and lower-cased. Only an empty one falls back to the stored address.
    EXPECT_EQ(expected_delete_owner(" Window@Example.org"), "window@example.org");

    // The second argument is the expected owner and the third is what was typed. A mismatch writes
    // its audit row before throwing, so the row is already the newest one below.
    EXPECT_EQ(error_of([] { check_delete_owner_email("admin", kOwnerEmail, "someone@example.org"); }),
              "Owner email is invalid.");
    EXPECT_EQ(audit_tail(1).back(), "admin|delete_auth|failed|Owner email did not match");
    EXPECT_NO_THROW(check_delete_owner_email("admin", kOwnerEmail, " OWNER@example.org "));
    EXPECT_NO_THROW(check_delete_owner_email("admin", "", "anything"));  // no owner to compare with

    EXPECT_EQ(error_of([] { check_delete_password("admin", "wrong-password"); }), "Password is invalid.");
    EXPECT_EQ(audit_tail(1).back(), "admin|delete_auth|failed|Invalid login password");
    EXPECT_NO_THROW(check_delete_password("admin", kOwnerPassword));
    // check_delete_password never receives an email, yet its success row vouches for both
    // credentials. A caller therefore has to run check_delete_owner_email first.
    EXPECT_EQ(audit_tail(1).back(), "admin|delete_auth|success|Owner email and password verified");
}

TEST_F(SignInFlowTest, ActivationSyncsConsoleAndAsksTrustOncePerDevice) {
    create_user("admin", kOwnerPassword);
    set_owner_email(kOwnerEmail);
    const UserSession session = check_login_password("admin", kOwnerPassword);

    // Activation takes the plain password as well as the session. One call registers the owner at
    // the console, marks onboarding as seen, records a managed user and compares the device with
    // the trusted ones.
    const ActivationResult first = activate_owner_session(notifier_, session, kOwnerEmail, kOwnerPassword);
    EXPECT_TRUE(first.console_synced);
    EXPECT_TRUE(services_.has_console_account(kOwnerEmail));
    EXPECT_EQ(first.fingerprint, device_fingerprint());
    EXPECT_FALSE(first.device_known);
    EXPECT_EQ(get_config("onboarding_seen"), "1");
    // The size is asserted because the next line indexes the first entry, which must exist.
    ASSERT_EQ(list_managed_users().size(), 1u);
    EXPECT_EQ(list_managed_users()[0].text("email"), kOwnerEmail);
    const SentMail notice = services_.mails().back();
    EXPECT_EQ(notice.subject, "Marvolane new device");
    EXPECT_EQ(notice.body, "A new device fingerprint signed in: " + first.fingerprint);

    // Declining stores nothing, so the next sign-in asks again; trusting ends the question.
    EXPECT_FALSE(activate_owner_session(notifier_, session, kOwnerEmail, kOwnerPassword).device_known);
    trust_device("admin", first.fingerprint);
    // Counted after the second activation, so any mail it sent is already included. Equality below
    // then shows that the third activation, on a trusted device, sent nothing.
    const std::size_t mails = services_.mail_count();
    EXPECT_TRUE(activate_owner_session(notifier_, session, kOwnerEmail, kOwnerPassword).device_known);
    EXPECT_EQ(services_.mail_count(), mails);
    const auto device = get_trusted_device(first.fingerprint);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->text("device_label"), device_label());
    // The search is for exact JSON text, including the space after the colon, so a change in how
    // the logger formats its lines would break it.
    EXPECT_NE(read_file(get_log_path()).find("\"event\": \"device_trusted\""), std::string::npos);
}

TEST_F(SignInFlowTest, ConsoleOutageDoesNotStopTheSignIn) {
    create_user("admin", kOwnerPassword);
    const UserSession session = check_login_password("admin", kOwnerPassword);
    // The console goes down only after the password check, so the session is valid and the outage
    // affects activation alone. Activation must report the failure in its result and not throw.
    services_.set_console_up(false);
    const ActivationResult result = activate_owner_session(notifier_, session, kOwnerEmail, kOwnerPassword);
    EXPECT_FALSE(result.console_synced);
    EXPECT_NE(result.console_message.find("HTTP 500"), std::string::npos) << result.console_message;
    const std::string log = read_file(get_log_path());
    // Finding this event proves the log was written, which gives the next check its meaning: the
    // password handed to activation must not appear in a log that has content.
    EXPECT_NE(log.find("admin_console_registration_pending"), std::string::npos);
    EXPECT_EQ(log.find(kOwnerPassword), std::string::npos);
}

TEST(DeviceFingerprint, HostSystemAndMachine) {
    const std::string fp = device_fingerprint();
    const auto first = fp.find('|');
    // If the first separator is missing, first + 1 wraps round to 0 and this search finds nothing
    // either, so the single assertion on second covers both.
    const auto second = fp.find('|', first + 1);
    ASSERT_NE(second, std::string::npos) << fp;
    EXPECT_EQ(fp.substr(0, first), device_label());
    // For "box|Linux|x86_64" the separators are at 3 and 9, so this takes 9 - 3 - 1 = 5 characters
    // from position 4. The fixed name ties the test to Linux.
    EXPECT_EQ(fp.substr(first + 1, second - first - 1), "Linux");
    EXPECT_FALSE(fp.substr(second + 1).empty());
}
