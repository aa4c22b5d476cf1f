#pragma once
// Signing in with the login password and a second-factor code, step-up codes before sensitive
// actions, the delete credentials, the recovery reset and the device trust list. Every check that
// touches the store, the disk or the network runs on the busy runner; the prompts are dialogs on
// the user-interface thread between those steps.
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "flows/sign_in.h"
#include "store/accounts.h"

namespace marvolane {

class DuzezaDirurWindow;
struct TaskError;

class SignInFlow {
public:
    explicit SignInFlow(DuzezaDirurWindow& window);

    // The Sign In button.
    void login();
    // The Recovery button.
    void recover_password();
    // Any edit of the sign-in e-mail or password drops a sign-in waiting for its code.
    void reset_login_verification();
    bool awaiting_code() const { return pending_session_.has_value(); }
    // Tests: codes issued from now on expire after `seconds` instead of ten minutes.
    void set_code_lifetime_for_tests(std::optional<int> seconds) { code_lifetime_for_tests_ = seconds; }

    using Failed = std::function<void(const QString& message)>;
    // Sends (or prepares) a code for the action and asks for it; `proceed` runs once it checks.
    // One attempt per action: a wrong code fails it and the owner starts the action again.
    void require_step_up(const CodePurpose& purpose, std::function<void()> proceed, Failed failed);
    // Asks the owner's e-mail and login password before a delete; `proceed` gets the password.
    void require_delete_credentials(std::function<void(std::string password)> proceed, Failed failed);

private:
    void ask_login_code(std::string email, std::string password);
    void finish_login(std::string email, std::string password, std::string entered);
    void activate(const ActivationResult& result, const std::string& email);
    // `alert_sent`: the worker step that failed already told the owner.
    void report_login_failure(const TaskError& error, bool alert_sent = true);
    void show_local_code(const PendingCode& pending);
    std::optional<QString> ask_code();
    RecipientInputs recipient_inputs() const;

    DuzezaDirurWindow& window_;
    std::optional<UserSession> pending_session_;
    std::optional<PendingCode> pending_code_;
    unsigned long long attempt_ = 0;  // which sign-in a late answer belongs to
    std::optional<int> code_lifetime_for_tests_;
};

}  // namespace marvolane
