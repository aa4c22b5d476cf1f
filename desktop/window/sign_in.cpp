/*
 * Chains background checks and user-interface prompts so that each step starts only from the
 * success handler of the one before. A sign-in checks the address and password and issues a code,
 * asks for that code, then activates the session and opens the window's views. Between those steps
 * the half-finished sign-in sits in the pending session and pending code, which an edit or a newer
 * attempt may drop, so later steps test them again. Step-up, delete and recovery follow the same
 * pattern but carry their state in the captured callbacks instead of in members.
 */
#include "window/sign_in.h"

#include <QLineEdit>
#include <QTimer>

#include "base/operation.h"
#include "engine/policy.h"
#include "engine/streaming.h"
#include "mail/mailer.h"
#include "base/bytes.h"
#include "base/text.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/store_reader.h"
#include "window/translations/display_text.h"

namespace marvolane {

namespace {

// The needle is read as Latin-1, so only plain ASCII or Latin-1 fragments can be passed here.
bool contains(const QString& text, const char* needle, Qt::CaseSensitivity cs = Qt::CaseSensitive) {
    return text.contains(QLatin1String(needle), cs);
}

// The text an error shows: the window's own text when the error names one.
QString shown_text(const DuzezaDirurWindow& window, const TaskError& error) {
    // With a key, the error's own text is handed over as the second argument beside the
    // translation key; without one it is shown as it came.
    return error.key.isEmpty() ? error.text : window.text()(ss(error.key), ss(error.text));
}

}  // namespace

SignInFlow::SignInFlow(DuzezaDirurWindow& window) : window_(window) {}

// Clears the expected code before dropping the optional that holds it. Calling this with nothing
// pending is harmless, so failure paths can call it freely. It leaves the attempt counter alone.
void SignInFlow::reset_login_verification() {
    pending_session_.reset();
    if (pending_code_) pending_code_->expected.clear();
    pending_code_.reset();
}

// The returned notifier is a raw pointer, so a task that outlives this call must also hold the
// shared pointer, as the step-up task does. The casts are needed because this method is const
// while the window's accessors are not.
RecipientInputs SignInFlow::recipient_inputs() const {
    auto& state = const_cast<DuzezaDirurWindow&>(window_).state();
    return {state.signed_in(), ss(window_.widgets().email->text()), state.owner_email,
            const_cast<DuzezaDirurWindow&>(window_).notifier().get()};
}

void SignInFlow::show_local_code(const PendingCode& pending) {
    // Codes not marked for local display leave without a dialog, so callers can call this for
    // every code they receive.
    if (!pending.show_locally) return;
    const UiText& t = window_.text();
    Dialogs::instance().secret(&window_, t("local_code_title"),
                               t.format("local_code_message", {{"purpose", pending.purpose}, {"code", pending.expected.str()}}));
}

// No value means the prompt was cancelled. An empty entry is not filtered out here; it goes on to
// the code check like any other wrong code.
std::optional<QString> SignInFlow::ask_code() {
    const UiText& t = window_.text();
    return Dialogs::instance().get_text(&window_, t("email_verification"), t("verification_code_prompt"));
}

// ---- sign-in ------------------------------------------------------------------------------

void SignInFlow::login() {
    window_.touch_activity();
    // Drops any earlier sign-in first, so its code can't be used to complete this one.
    reset_login_verification();
    const std::string email = ss(window_.widgets().email->text());
    std::string password = ss(window_.widgets().password->text());  // exactly as typed
    const std::string primary = window_.state().primary_username;
    const std::shared_ptr<SecurityNotifier> notifier = window_.notifier();
    // The first field is false because nobody is signed in yet, and the address comes from the
    // field as typed. The raw notifier pointer stays valid in the worker because the lambda also
    // captures the shared pointer.
    const RecipientInputs recipient{false, email, window_.state().owner_email, notifier.get()};
    // Numbers this attempt so a late answer can be told apart. If attempt 1 is still running when
    // attempt 2 begins, the counter reads 2 and the answer carrying 1 is ignored.
    const unsigned long long attempt = ++attempt_;

    struct Checked {
        std::string email;
        UserSession session;
        PendingCode code;
    };
    window_.run_in_background<Checked>(
        window_.text()("sign_in"),
        [email, password, primary, recipient, notifier](TaskControl&) {
            try {
                Checked checked;
                // The order matters: a code is issued only after the address, the device secret
                // policy and the password have all passed, so a wrong password sends no code.
                checked.email = check_login_email(*notifier, email);
                ensure_device_secret_policy(primary);
                checked.session = check_login_password(primary, password);
                checked.code = issue_action_code(recipient, login_code_purpose());
                return checked;
            } catch (...) {
                // The failure is reported on the worker and then rethrown, which is why the error
                // handler below can use the default that says the alert has already gone out.
                report_failed_sign_in(*notifier, primary);
                throw;
            }
        },
        [this, attempt, password](Checked checked) mutable {
            if (attempt != attempt_) return;
            pending_session_ = std::move(checked.session);
            pending_code_ = std::move(checked.code);
            // The test override leaves offline codes with their own expiry. With an override of 2,
            // any other code expires two seconds from now.
            if (code_lifetime_for_tests_ && !pending_code_->offline)
                pending_code_->expires_at = unix_now() + *code_lifetime_for_tests_;
            // The handler is mutable so the captured password can be moved into the next step
            // instead of being copied once more.
            ask_login_code(checked.email, std::move(password));
        },
        [this](const TaskError& error) { report_login_failure(error); });
    secure_wipe(password);
}

// Runs on the user-interface thread with a session and code pending. The prompt can stay open for
// long, so the state is checked again once it returns, and the password is wiped on both paths
// that stop here.
void SignInFlow::ask_login_code(std::string email, std::string password) {
    show_local_code(*pending_code_);
    const unsigned long long attempt = attempt_;
    auto entered = ask_code();
    if (!entered) {
        reset_login_verification();
        secure_wipe(password);
        window_.set_status(window_.text()("login_cancelled"));
        return;
    }
    // While the prompt was open, an edit may have emptied the pending state or another login may
    // have raised the counter. Either one ends this attempt as expired. No worker saw that
    // failure, so false asks the reporter to send the alert itself.
    if (attempt != attempt_ || !pending_session_ || !pending_code_) {
        secure_wipe(password);
        reset_login_verification();
        report_login_failure({QString(kLoginSessionExpiredText), {}, false}, false);
        return;
    }
    finish_login(std::move(email), std::move(password), ss(*entered));
}

// Takes copies of the pending code and session, because the members may be reset while the worker
// runs. The code is checked before activation, so a wrong or expired one never reaches
// activate_owner_session.
void SignInFlow::finish_login(std::string email, std::string password, std::string entered) {
    const PendingCode pending = *pending_code_;
    const UserSession session = *pending_session_;
    const std::string primary = window_.state().primary_username;
    window_.run_in_background<ActivationResult>(
        window_.text()("sign_in"),
        [pending, session, email, password, entered, primary, notifier = window_.notifier()](TaskControl&) mutable {
            try {
                check_action_code(entered, pending);
                ActivationResult result = activate_owner_session(*notifier, session, email, password);
                secure_wipe(password);
                return result;
            } catch (...) {
                // The capture is the worker's own copy, so it is wiped here on failure as well as
                // after success; the copies in this function are wiped separately below.
                secure_wipe(password);
                report_failed_sign_in(*notifier, primary);
                throw;
            }
        },
        [this, email](ActivationResult result) { activate(result, email); },
        [this](const TaskError& error) { report_login_failure(error); });
    secure_wipe(password);
    secure_wipe(entered);
}

void SignInFlow::activate(const ActivationResult& result, const std::string& email) {
    if (!pending_session_) {  // the fields changed while the code was checked
        report_login_failure({QString(kLoginSessionExpiredText), {}, false}, false);
        return;
    }
    WindowState& state = window_.state();
    // The session must be moved out before the reset on the next lines, which would otherwise
    // destroy it. Clearing the password field afterwards may count as an edit, but by then nothing
    // is pending that could be lost.
    state.session = std::move(*pending_session_);
    state.owner_email = email;
    reset_login_verification();
    window_.widgets().password->clear();
    state.last_activity = std::chrono::steady_clock::now();

    const UiText& t = window_.text();
    // Only an unknown device raises the question. Declining it leaves the sign-in in force and
    // simply stores no trust record.
    if (!result.device_known) {
        const QString question = qs("Trust this device for future sign-ins?\n\n" + result.fingerprint);
        if (Dialogs::instance().ask_yes_no(&window_, t("device_trust"), question)) {
            const std::string username = state.session->username;
            const std::string fingerprint = result.fingerprint;
            // The trust record waits for nothing else; a busy runner leaves it for the next sign-in.
            window_.reader().read<bool>(
                [username, fingerprint] {
                    trust_device(username, fingerprint);
                    return true;
                },
                {}, [this](const std::string& error) {
                    window_.notices().show_dialog(NoticeLevel::critical, window_.text()("device_trust"), qs(error));
                });
        }
    }
    // A watermark already typed is kept; only a field that is empty or holds nothing but spaces
    // gets the default built from the new session.
    if (window_.widgets().watermark->text().trimmed().isEmpty())
        window_.widgets().watermark->setText(qs(create_default_watermark(*state.session)));
    window_.set_status(result.console_synced ? QStringLiteral("Session active. Admin panel account is synced.")
                                             : t.format("session_active", {{"username", state.session->username}}));
    emit window_.lock_state_changed(false);
    window_.refresh_action_states();
    window_.refresh_all();
    // Resumes an encrypt request the program was started with, now that a session exists. The
    // short delay lets this handler return first, and tying the timer to the window cancels it if
    // the window is destroyed.
    if (state.startup_request && state.startup_request->action == "encrypt")
        QTimer::singleShot(120, &window_, [this] { window_.handle_startup_action(); });
}

// Ends the pending sign-in, then picks a dialog by searching the message text. When no worker step
// has reported the failure, the alert is queued on the reader, keeping that work off the
// user-interface thread.
void SignInFlow::report_login_failure(const TaskError& error, bool alert_sent) {
    reset_login_verification();
    if (!alert_sent) {
        const std::string primary = window_.state().primary_username;
        window_.reader().read<bool>([primary, notifier = window_.notifier()] {
            report_failed_sign_in(*notifier, primary);
            return true;
        }, {});
    }
    const UiText& t = window_.text();
    QString message = shown_text(window_, error);
    message = qs(localize_mail_message(t.language(), ss(message), onboarding_sender()));
    Notices& notices = window_.notices();
    // Relay, connection and certificate failures are tested first, so a message that mentions both
    // a failed relay request and Resend gets the plain error rather than the offer to open the
    // mail settings.
    if (contains(message, "Mail relay request failed") || contains(message, "urlopen error") ||
        contains(message, "certificate", Qt::CaseInsensitive)) {
        notices.show_dialog(NoticeLevel::critical, t("sign_in"), message, "login-mail-relay:" + message);
    } else if (contains(message, "Resend") || contains(message, "Mail Settings") || contains(message, "Security email")) {
        const auto open = notices.show_dialog(NoticeLevel::question, t("sign_in"),
                                              t.format("open_mail_settings_now", {{"message", ss(message)}}));
        // Nothing opens when the notice gives no answer or the answer is no, nor when the mail
        // action is absent or disabled.
        if (open && *open) {
            if (QAction* mail = window_.widgets().actions["mail_title"]; mail && mail->isEnabled()) mail->trigger();
        }
    } else {
        notices.show_dialog(NoticeLevel::critical, t("sign_in"), message, "login:" + message);
    }
}

// ---- step-up and delete credentials -------------------------------------------------------

void SignInFlow::require_step_up(const CodePurpose& purpose, std::function<void()> proceed, Failed failed) {
    // Two background tasks with the prompt between them: the first issues the code, the second
    // checks it. The code travels by value in the callbacks, so dropping a pending sign-in doesn't
    // affect a step-up.
    const RecipientInputs recipient = recipient_inputs();
    window_.run_in_background<PendingCode>(
        window_.text()("email_verification"),
        [recipient, purpose, notifier = window_.notifier()](TaskControl&) {
            RecipientInputs inputs = recipient;
            inputs.notifier = notifier.get();  // held by this task for as long as it runs
            return issue_action_code(inputs, purpose);
        },
        [this, proceed, failed](PendingCode pending) {
            if (code_lifetime_for_tests_ && !pending.offline) pending.expires_at = unix_now() + *code_lifetime_for_tests_;
            show_local_code(pending);
            auto entered = ask_code();
            if (!entered) {
                failed(window_.text()("login_cancelled"));
                return;
            }
            const std::string code = ss(*entered);
            window_.run_in_background(
                window_.text()("email_verification"),
                [pending, code](TaskControl&) { check_action_code(code, pending); },
                [proceed] { proceed(); },
                [this, failed](const TaskError& error) { failed(shown_text(window_, error)); });
        },
        [this, failed](const TaskError& error) {
            failed(qs(localize_mail_message(window_.text().language(), ss(shown_text(window_, error)),
                                            onboarding_sender())));
        });
}

void SignInFlow::require_delete_credentials(std::function<void(std::string)> proceed, Failed failed) {
    const UiText& t = window_.text();
    const WindowState& state = window_.state();
    const std::string primary = state.primary_username;
    // The signed-in owner's address takes precedence; the saved setting is used only when that one
    // is empty.
    const std::string expected =
        expected_delete_owner(state.owner_email.empty() ? state.settings.owner_email : state.owner_email);
    auto typed = Dialogs::instance().get_text(&window_, t("delete_file"), t("owner_email"));
    if (!typed) return failed(t("login_cancelled"));
    if (typed->trimmed().isEmpty()) return failed(t("owner_email") + " is required.");
    const std::string address = ss(*typed);

    auto ask_password = [this, primary, proceed, failed] {
        const UiText& text = window_.text();
        auto password = Dialogs::instance().get_text(&window_, text("delete_file"), text("vault_password"), true);
        if (!password) return failed(text("login_cancelled"));
        // Unlike the address, the password isn't trimmed: an entry of three spaces goes on to the
        // check, while an empty one fails here.
        if (password->isEmpty()) return failed(QStringLiteral("Password is required."));
        std::string secret = ss(*password);
        window_.run_in_background(
            text("delete_file"), [primary, secret](TaskControl&) { check_delete_password(primary, secret); },
            [proceed, secret]() mutable {
                // The callback receives its own string by value, so wiping this copy afterwards
                // doesn't blank what it was given.
                proceed(secret);
                secure_wipe(secret);
            },
            [failed](const TaskError& error) { failed(error.text); });
        secure_wipe(secret);
    };
    if (expected.empty() || text::ascii_lower(text::trim(address)) == expected) return ask_password();
    // A wrong address is audited before the action fails.
    window_.run_in_background(
        t("delete_file"), [primary, expected, address](TaskControl&) { check_delete_owner_email(primary, expected, address); },
        ask_password, [failed](const TaskError& error) { failed(error.text); });
}

// ---- recovery -----------------------------------------------------------------------------

void SignInFlow::recover_password() {
    window_.touch_activity();
    const std::string email = ss(window_.widgets().email->text());
    const std::string primary = window_.state().primary_username;
    auto fail = [this](const QString& message) {
        Dialogs::instance().critical(&window_, window_.text()("recovery"), message);
    };
    // Policy and address are checked before any prompt, so a refused recovery never asks for the
    // code or a new password. Cancelling or leaving either prompt empty ends the recovery quietly.
    window_.run_in_background(
        window_.text()("recovery"),
        [email, notifier = window_.notifier()](TaskControl&) {
            ensure_recovery_allowed();
            check_login_email(*notifier, email);
        },
        [this, primary, fail] {
            const UiText& t = window_.text();
            Dialogs& dialogs = Dialogs::instance();
            auto code = dialogs.get_text(&window_, t("recovery"), t("recovery_code_prompt"), true);
            if (!code || code->isEmpty()) return;
            auto fresh = dialogs.get_text(&window_, t("recovery"), t("new_login_password"), true);
            if (!fresh || fresh->isEmpty()) return;
            std::string password = ss(*fresh);
            std::string recovery = ss(*code);
            try {
                // The new password is checked here, before the reset task starts, so an
                // unacceptable one is reported without the recovery code being tried.
                check_new_login_password(password);
            } catch (const KeyedError& e) {
                secure_wipe(password);
                return fail(t(e.key(), e.what()));
            } catch (const std::exception& e) {
                secure_wipe(password);
                return fail(qs(e.what()));
            }
            window_.run_in_background(
                t("recovery"),
                [primary, recovery, password](TaskControl&) mutable {
                    reset_login_password(primary, recovery, password);
                    secure_wipe(password);
                    secure_wipe(recovery);
                },
                [this] {
                    Dialogs::instance().information(&window_, window_.text()("recovery"),
                                                    window_.text()("login_password_updated"));
                },
                [this, fail](const TaskError& error) { fail(shown_text(window_, error)); });
            secure_wipe(password);
            secure_wipe(recovery);
        },
        [this, fail](const TaskError& error) { fail(shown_text(window_, error)); });
}

}  // namespace marvolane
