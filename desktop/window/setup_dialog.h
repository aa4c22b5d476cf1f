#pragma once
// First-run setup (the single owner: console account, local account with its recovery code, owner
// e-mail and language), the start-up offer to set an orphaned profile aside, and the Getting
// Started walkthrough.
#include <QDialog>

#include <optional>
#include <string>

#include "window/ui_text.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace marvolane {

class BusyRunner;
class StoreReader;
struct TaskError;

struct SetupOutcome {
    std::string email;
    std::string username;
    std::string language;
};

class InitialSetupDialog : public QDialog {
    Q_OBJECT
public:
    explicit InitialSetupDialog(std::string language, QWidget* parent = nullptr);
    ~InitialSetupDialog() override;

    // Set once the owner exists (the dialog is then accepted).
    const std::optional<SetupOutcome>& outcome() const { return outcome_; }
    const std::string& language() const { return text_.language(); }
    BusyRunner& runner() { return *runner_; }
    // The Create Account button.
    void create_account();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void build();
    void apply_texts();
    void load_mail_diagnostics();
    void set_working(bool working);
    void finish(bool created);

    UiText text_;
    BusyRunner* runner_ = nullptr;
    StoreReader* reader_ = nullptr;
    std::optional<SetupOutcome> outcome_;
    bool exit_requested_ = false;
    QLabel *title_ = nullptr, *copy_ = nullptr, *side_ = nullptr, *requirements_ = nullptr, *requirements_copy_ = nullptr;
    QLabel *form_title_ = nullptr, *hint_ = nullptr, *mail_state_ = nullptr;
    QLabel *email_label_ = nullptr, *username_label_ = nullptr, *language_label_ = nullptr;
    QLabel *password_label_ = nullptr, *repeat_label_ = nullptr;
    QLineEdit *email_ = nullptr, *username_ = nullptr, *password_ = nullptr, *repeat_ = nullptr;
    QComboBox* language_box_ = nullptr;
    QPushButton *create_ = nullptr, *exit_ = nullptr;
    std::string mail_message_;
};

// The setup dialog, modal; nullopt when the owner left it (the program then ends with status 0).
std::optional<SetupOutcome> run_initial_setup(const std::string& language);

// Asks whether to move an orphaned profile aside and does it; true when it was moved.
bool offer_orphaned_profile_backup(const std::string& language);

// Help > Getting Started.
void show_getting_started(QWidget* parent);

}  // namespace marvolane
