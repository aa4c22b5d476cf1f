/*
 * Runs the first-run steps: creating the owner account, moving aside a profile whose account
 * database is missing, and a short walkthrough. create_account() copies the fields into a request,
 * checks it and gives it to the runner; the task sets up the console account, then the local
 * owner, and returns a Created. Its success handler shows the confirmation and the recovery code,
 * stores the outcome and accepts the dialog. Closing during that work only asks the task to stop,
 * and the task's handlers then close the dialog. run_initial_setup() wraps all this in one
 * blocking call.
 */
#include "window/setup_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include "flows/first_run.h"
#include "flows/sign_in.h"
#include "mail/mailer.h"
#include "base/bytes.h"
#include "store/secure_db.h"
#include "window/busy_runner.h"
#include "window/dialogs.h"
#include "window/store_reader.h"
#include "window/style.h"
#include "window/translations/display_text.h"

namespace marvolane {

namespace {

// Object names serve as style names here and are not unique: "HeroHint" and "FieldLabel" each name
// several labels, so a lookup by name would find just one of them.
QLabel* label(const char* object_name, QWidget* parent, bool wrap = true) {
    auto* l = new QLabel(parent);
    l->setObjectName(object_name);
    l->setWordWrap(wrap);
    return l;
}

QFrame* card(const char* object_name, QWidget* parent) {
    auto* f = new QFrame(parent);
    f->setObjectName(object_name);
    return f;
}

// Carries the results from the worker to the success handler on the user-interface thread. The
// recovery code in it is plain text and is wiped by that handler once it has been shown.
struct Created {
    ConsoleLink link = ConsoleLink::created;
    std::string recovery_code;
    std::string confirmation;
    SetupOutcome outcome;
};

}  // namespace

InitialSetupDialog::InitialSetupDialog(std::string language, QWidget* parent)
    : QDialog(parent), text_(std::move(language)), runner_(new BusyRunner(this)), reader_(new StoreReader(this)) {
    setModal(true);
    resize(980, 760);
    setMinimumSize(900, 700);
    setStyleSheet(window_style_sheet());
    // The widgets must exist before apply_texts() words them, and the mail check comes last
    // because its handlers call apply_texts() again.
    build();
    apply_texts();
    // The enabled state of the form follows the runner's signal alone, so success, failure and a
    // stop all release the fields in the same way.
    connect(runner_, &BusyRunner::busy_changed, this, [this](bool busy) { set_working(busy); });
    load_mail_diagnostics();
}

InitialSetupDialog::~InitialSetupDialog() = default;

// Creates every widget once and connects the signals. Most texts are left empty for apply_texts(),
// which can then run again for another language without rebuilding anything.
void InitialSetupDialog::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The content takes the width of the viewport and scrolls when it is taller than the dialog.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* root = new QWidget(scroll);
    root->setObjectName("SetupRoot");
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);

    auto* header = card("HeroCard", root);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(22, 18, 22, 18);
    header_row->setSpacing(18);
    auto* header_text = new QVBoxLayout();
    title_ = label("HeroTitle", header, false);
    copy_ = label("HeroSubtitle", header);
    header_text->addWidget(title_);
    header_text->addWidget(copy_);
    header_text->addStretch(1);
    // The text column has the stretch, so extra width goes to it while the side card keeps at
    // least 220 pixels.
    header_row->addLayout(header_text, 1);
    auto* side = card("SetupSideCard", header);
    side->setMinimumWidth(220);
    auto* side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(16, 14, 16, 14);
    side_ = label("SetupSide", side);
    side_->setText("Single owner\n\nMail verified access\nLocal encrypted vault\nAudit-ready workspace");
    side_layout->addWidget(side_);
    header_row->addWidget(side);
    layout->addWidget(header);

    auto* requirements = card("RequirementsCard", root);
    auto* req_layout = new QVBoxLayout(requirements);
    req_layout->setContentsMargins(20, 14, 20, 14);
    requirements_ = label("CardTitle", requirements, false);
    requirements_copy_ = label("HeroHint", requirements);
    req_layout->addWidget(requirements_);
    req_layout->addWidget(requirements_copy_);
    auto* badges = new QGridLayout();
    badges->setHorizontalSpacing(10);
    badges->setVerticalSpacing(8);
    const char* badge_texts[] = {"1 owner email", "Admin account", "Recovery code", "Local-first setup"};
    for (int i = 0; i < 4; ++i) {
        QLabel* badge = label("SoftBadge", requirements, false);
        badge->setProperty("styleName", "SoftBadge");
        badge->setText(badge_texts[i]);
        badge->setAlignment(Qt::AlignCenter);
        // Fills a grid of two columns row by row: badge 2 lands in row 1, column 0 and badge 3 in
        // row 1, column 1.
        badges->addWidget(badge, i / 2, i % 2);
    }
    req_layout->addLayout(badges);
    layout->addWidget(requirements);

    auto* form_card = card("SetupCard", root);
    auto* form = new QGridLayout(form_card);
    form->setContentsMargins(20, 16, 20, 16);
    form->setHorizontalSpacing(14);
    form->setVerticalSpacing(10);
    form_title_ = label("SetupTitle", form_card, false);
    hint_ = label("HeroHint", form_card);
    form->addWidget(form_title_, 0, 0, 1, 2);
    form->addWidget(hint_, 1, 0, 1, 2);
    // Adds one labelled line edit to the form and hands the label back through the reference,
    // since apply_texts() needs it later. Row 4 is built by hand below because it holds a combo
    // box.
    auto field = [&](const char* key, QLabel*& l, int row, bool masked) {
        l = label("FieldLabel", form_card, false);
        l->setProperty("styleName", "FieldLabel");
        auto* edit = new QLineEdit(form_card);
        edit->setObjectName(key);
        // Password mode shows a placeholder for each typed character; text() still returns the
        // real input.
        if (masked) edit->setEchoMode(QLineEdit::Password);
        l->setBuddy(edit);
        form->addWidget(l, row, 0);
        form->addWidget(edit, row, 1);
        return edit;
    };
    email_ = field("owner_email", email_label_, 2, false);
    email_->setPlaceholderText("owner@example.com");
    username_ = field("username", username_label_, 3, false);
    username_->setText("admin");
    language_label_ = label("FieldLabel", form_card, false);
    language_label_->setProperty("styleName", "FieldLabel");
    language_box_ = new QComboBox(form_card);
    language_box_->setObjectName("language");
    for (const auto& [code, name] : LANGUAGE_OPTIONS) language_box_->addItem(qs(name), qs(code));
    // findData() gives -1 for a language that is not offered, and max() turns that into the first
    // entry, so the box has a selection.
    language_box_->setCurrentIndex(std::max(0, language_box_->findData(qs(text_.language()))));
    language_label_->setBuddy(language_box_);
    form->addWidget(language_label_, 4, 0);
    form->addWidget(language_box_, 4, 1);
    password_ = field("login_password", password_label_, 5, true);
    repeat_ = field("repeat_password", repeat_label_, 6, true);
    mail_state_ = label("mail_diagnostics", form_card);
    mail_state_->setProperty("styleName", "HeroHint");
    mail_state_->setAccessibleDescription("mail_diagnostics");
    mail_state_->setProperty("state_label", true);
    form->addWidget(mail_state_, 7, 0, 1, 2);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addStretch(1);
    exit_ = new QPushButton(form_card);
    exit_->setObjectName("exit");
    exit_->setProperty("styleName", "SecondaryButton");
    // With this off and the create button as the default, Enter in a field creates the account and
    // does not leave the dialog.
    exit_->setAutoDefault(false);
    create_ = new QPushButton(form_card);
    create_->setObjectName("create_account");
    create_->setDefault(true);
    buttons->addWidget(exit_);
    buttons->addWidget(create_);
    form->addLayout(buttons, 8, 0, 1, 2);
    form->setColumnStretch(1, 1);
    layout->addWidget(form_card);
    layout->addStretch(1);

    // The content already has its layout at this point. QScrollArea needs that, as a widget that
    // gets its layout afterwards would not become visible.
    scroll->setWidget(root);
    outer->addWidget(scroll);
    // Tab follows the rows from top to bottom and then reaches the create button before the exit
    // button, although exit stands to its left.
    setTabOrder(email_, username_);
    setTabOrder(username_, language_box_);
    setTabOrder(language_box_, password_);
    setTabOrder(password_, repeat_);
    setTabOrder(repeat_, create_);
    setTabOrder(create_, exit_);

    connect(create_, &QPushButton::clicked, this, &InitialSetupDialog::create_account);
    connect(exit_, &QPushButton::clicked, this, &InitialSetupDialog::reject);
    // Connected after the initial setCurrentIndex(), so that building the form does not call
    // apply_texts() while later widgets are still missing.
    connect(language_box_, &QComboBox::currentIndexChanged, this, [this] {
        text_.set_language(ss(language_box_->currentData().toString()));
        apply_texts();
    });
}

// Can be called at any time after build(). It sets texts and leaves the user's input alone, so
// switching the language halfway through loses nothing.
void InitialSetupDialog::apply_texts() {
    const UiText& t = text_;
    setWindowTitle(t("initial_setup"));
    title_->setText(t("create_title"));
    copy_->setText(t("create_copy"));
    requirements_->setText(t("password_requirements"));
    requirements_copy_->setText(t("password_requirements_copy"));
    form_title_->setText(t("create_account"));
    hint_->setText("Create the first owner account for this device. Mail settings can be updated right after setup.");
    auto name = [](QLabel* l, QWidget* field, const QString& text) {
        l->setText(text);
        field->setAccessibleName(text);
    };
    name(email_label_, email_, t("owner_email"));
    email_->setToolTip(t.tooltip("owner_email"));
    name(username_label_, username_, t("username"));
    name(language_label_, language_box_, t("language"));
    name(password_label_, password_, t("login_password"));
    password_->setToolTip(t.tooltip("login_password"));
    name(repeat_label_, repeat_, t("repeat_password"));
    create_->setText(t("create_account"));
    create_->setAccessibleName(t("create_account"));
    exit_->setText(t("exit"));
    exit_->setAccessibleName(t("exit"));
    // The message is stored as received and translated at each call, which lets it follow a
    // language change. The dots stand in until the check has answered.
    mail_state_->setText(mail_message_.empty()
                             ? QStringLiteral("...")
                             : qs(localize_mail_message(t.language(), mail_message_, onboarding_sender())));
}

// The check informs the user only: success and failure both end as text in mail_message_, and
// neither one blocks the create button.
void InitialSetupDialog::load_mail_diagnostics() {
    reader_->read<MailResult>(
        [] { return get_mail_diagnostics(); },
        [this](MailResult result) {
            mail_message_ = result.message;
            apply_texts();
        },
        [this](const std::string& error) {
            mail_message_ = error;
            apply_texts();
        });
}

void InitialSetupDialog::set_working(bool working) {
    // The exit button is left out on purpose of this list of disabled controls, as reject() uses
    // it to ask a running task to stop.
    create_->setEnabled(!working);
    for (QWidget* w : std::initializer_list<QWidget*>{email_, username_, language_box_, password_, repeat_})
        w->setEnabled(!working);
    // Qt keeps override cursors on a stack, so each call for busy must be matched by exactly one
    // for idle, or the wait cursor would stay.
    if (working) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
}

void InitialSetupDialog::create_account() {
    // The runner handles this dialog's one creation at a time; a second trigger while it works is
    // ignored.
    if (runner_->busy()) return;
    SetupRequest request{ss(email_->text()), ss(username_->text()), ss(password_->text()), ss(repeat_->text()),
                         ss(language_box_->currentData().toString())};
    // The chosen language applies before the check, so that a refusal is already worded in it.
    text_.set_language(request.language);
    apply_texts();
    // Checked here, before any task starts, so a refused request creates nothing and the dialog
    // stays open for corrections. Both ways out wipe the two passwords held in the request before
    // the message box waits for the user.
    try {
        check_setup_request(request);
    } catch (const KeyedError& e) {
        secure_wipe(request.password);
        secure_wipe(request.repeat);
        Dialogs::instance().critical(this, text_("initial_setup"), text_(e.key(), e.what()));
        return;
    } catch (const std::exception& e) {
        secure_wipe(request.password);
        secure_wipe(request.repeat);
        Dialogs::instance().critical(this, text_("initial_setup"), qs(e.what()));
        return;
    }
    // Wiped once the check is done and before the lambda below copies the request, so the worker's
    // copy does not hold the repeated password.
    secure_wipe(request.repeat);
    runner_->start<Created>(
        text_("create_account"),
        [request](TaskControl& control) mutable {
            Created created;
            // Comes first because it can fail without having touched this device; the local owner
            // is created only once the console account is settled.
            created.link = ensure_console_account(request.email, request.password);
            // Leaving the dialog before this point leaves no local account behind.
            if (control.stop_requested()) throw Error(kLoginCancelledText);
            // From here on a stop request is no longer looked at in this function, so the recovery
            // code of a created owner reaches the success handler.
            created.recovery_code = create_local_owner(request);
            created.confirmation = setup_confirmation_text(
                created.link, admin_base_url(), configure_agent_after_account_setup(request.email, request.password));
            created.outcome = {request.email, request.username, request.language};
            // The password is needed up to the agent configuration just above, so it cannot be
            // wiped earlier.
            secure_wipe(request.password);
            return created;
        },
        [this](Created created) {
            // An exit asked for meanwhile is not consulted here: the account exists, so the user
            // gets to see its recovery code and the dialog ends as accepted.
            Dialogs& dialogs = Dialogs::instance();
            dialogs.information(this, text_("initial_setup"), qs(created.confirmation));
            dialogs.secret(this, text_("recovery_code"),
                           text_.format("store_recovery_code", {{"code", created.recovery_code}}));
            secure_wipe(created.recovery_code);
            outcome_ = created.outcome;
            finish(true);
        },
        [this](const TaskError& error) {
            // If the user wanted to leave, the failure is the expected end of the stopped task,
            // and the dialog closes without an error box.
            if (exit_requested_) return finish(false);
            // An error with a key is looked up in the dialog's language; one without a key is
            // shown with its own text.
            const QString text = error.key.isEmpty() ? error.text : text_(ss(error.key), ss(error.text));
            Dialogs::instance().critical(this, text_("initial_setup"), text);
        });
    // This wipes the copy on the user-interface side. The task made its own when the lambda was
    // created, so it is not affected.
    secure_wipe(request.password);
}

// The base class is named explicitly to get past the override of reject(), which would only ask
// for another stop if the runner still counted as busy.
void InitialSetupDialog::finish(bool created) {
    if (created) QDialog::accept();
    else QDialog::reject();
}

// The exit button, Escape and the window's close button all arrive here. When idle the dialog
// closes at once; when busy it stays until a handler calls finish().
void InitialSetupDialog::reject() {
    if (runner_->busy()) {
        // An account being created is finished and shown first: its recovery code exists only now.
        exit_requested_ = true;
        // How far the task has come decides the result. A stop during the console step ends in the
        // error handler and finish(false); a stop while the local owner is being created comes too
        // late, and the success handler runs as usual.
        runner_->request_stop(StopReason::cancel);
        return;
    }
    QDialog::reject();
}

void InitialSetupDialog::closeEvent(QCloseEvent* event) {
    // The event is always refused, so that Qt does not hide the dialog by itself while a task is
    // running; reject() closes it when that is allowed.
    event->ignore();
    reject();
}

// Blocks until the dialog ends. The outcome is returned only for an accepted dialog that has one,
// so a caller can treat an empty result as the user having left.
std::optional<SetupOutcome> run_initial_setup(const std::string& language) {
    InitialSetupDialog dialog(language);
    if (dialog.exec() == QDialog::Accepted && dialog.outcome()) return dialog.outcome();
    return std::nullopt;
}

// ---- orphaned profile -----------------------------------------------------------------------

bool offer_orphaned_profile_backup(const std::string& language) {
    const UiText t(language);
    Dialogs& dialogs = Dialogs::instance();
    // Worked out once, so the folder named in the question is the same one that the move uses and
    // the closing message reports.
    const std::filesystem::path backup = orphaned_profile_backup_folder();
    const QString app = qs(get_app_dir().string());
    const QString text =
        "Existing encrypted Marvolane profile data was found, but the local account database is missing.\n\n"
        "Marvolane can move the old local profile to a recovery backup folder and start a clean setup. Your old "
        "encrypted files are not decrypted or deleted. Keep the backup if you may need recovery later.\n\n"
        "Old profile:\n" + app + "\n\nRecovery backup:\n" + qs(backup.string());
    // Answer 0 is the first button, the backup. Any other answer changes nothing and returns
    // false.
    if (dialogs.question(nullptr, t("initial_setup"), text, {"Back up old profile and start fresh", "Cancel"}) != 0)
        return false;
    try {
        move_orphaned_profile(backup);
    } catch (const std::exception& e) {
        // The caller gets false here as well, so true means the old profile was really moved and a
        // clean setup can follow.
        dialogs.critical(nullptr, t("initial_setup"),
                         "Marvolane could not move the old profile automatically. Close any open files and try "
                         "again.\n\nError: " + qs(e.what()));
        return false;
    }
    dialogs.information(nullptr, t("initial_setup"),
                        "Old Marvolane profile was moved to:\n" + qs(backup.string()) + "\n\nA clean setup can continue now.");
    return true;
}

// ---- walkthrough ----------------------------------------------------------------------------

void show_getting_started(QWidget* parent) {
    // Created on the heap and shown without blocking, so it outlives this function; the
    // delete-on-close attribute frees it, also when there is no parent.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName("getting_started_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Getting Started");
    dialog->resize(620, 430);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(10);
    auto* heading = label("AuthTitle", dialog, false);
    heading->setText("Marvolane Walkthrough");
    auto* steps = label("HeroHint", dialog);
    steps->setText(
        "1. Sign in with the owner email and login password.\n"
        "2. Verify the email code to unlock the workspace.\n"
        "3. Set a vault password and import files with drag and drop.\n"
        "4. Preview files inside the app and relock when finished.\n"
        "5. Use Jobs and File Info tabs to monitor encryption health.");
    auto* practices = new QTextEdit(dialog);
    practices->setObjectName("best_practices");
    practices->setReadOnly(true);
    practices->setAccessibleName("Best practices");
    practices->setPlainText(
        "Best practices:\n"
        "- Keep the recovery code outside the device.\n"
        "- Use a strong vault password for every import or share package.\n"
        "- Review the Integrity tab after interrupted jobs.\n"
        "- Use Secure Share for time-limited exports instead of plain copies.\n"
        "- Configure mail settings before relying on login or deletion approvals.");
    auto* close = new QPushButton("Close", dialog);
    close->setObjectName("close");
    close->setAccessibleName("Close");
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addWidget(heading);
    layout->addWidget(steps);
    // The stretch gives the list of practices any extra height, while the heading and the steps
    // keep theirs.
    layout->addWidget(practices, 1);
    layout->addLayout(buttons);
    // Without a parent there is no style sheet to take over, and the dialog keeps the
    // application's look.
    if (parent) dialog->setStyleSheet(parent->styleSheet());
    dialog->show();
}

}  // namespace marvolane
