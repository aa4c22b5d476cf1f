// The mail delivery dialog: the relay address, the local code fallback while it is in effect,
// the current diagnostics and readiness, and a test alert to the owner.
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "flows/settings_rules.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/settings_dialogs.h"
#include "window/store_reader.h"
#include "window/translations/display_text.h"

namespace marvolane {

// Holds the dialog's widgets and the state behind its texts. The pointers don't own anything: the
// widgets are children of the dialog. The two messages are kept untranslated so that apply_texts
// can render them again after a language change; an empty optional means no status has arrived
// yet.
struct MailSettingsDialog::Impl {
    // Taken from the view at construction and not updated afterwards. It decides both whether the
    // fallback box is visible and whether its tick counts when saving.
    bool fallback_in_effect = false;
    QLabel* title = nullptr;
    QLabel* copy = nullptr;
    QLineEdit* relay = nullptr;
    QLabel* relay_label = nullptr;
    QCheckBox* fallback = nullptr;
    QLabel* fallback_copy = nullptr;
    QLabel* fallback_warning = nullptr;
    QLabel* diagnostics = nullptr;
    QLabel* readiness = nullptr;
    QPushButton* save = nullptr;
    QPushButton* test = nullptr;
    std::optional<std::string> diagnostics_text;  // the last message, as the mail service gave it
    std::optional<std::string> readiness_text;
};

// Builds the widgets, connects the buttons, then sets the texts and asks for the status. The texts
// come first so the status lines show "..." until the read answers.
MailSettingsDialog::MailSettingsDialog(DuzezaDirurWindow& window, const MailSettingsView& view)
    : SettingsDialog(window, "mail_title", 620, 420, false), d_(std::make_shared<Impl>()) {
    d_->fallback_in_effect = view.local_fallback_in_effect;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    d_->title = new QLabel(this);
    d_->title->setObjectName("CardTitle");
    d_->copy = new QLabel(this);
    d_->copy->setObjectName("HeroHint");
    d_->copy->setWordWrap(true);
    layout->addWidget(d_->title);
    layout->addWidget(d_->copy);
    auto* fields = new QFormLayout();
    fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    d_->relay = new QLineEdit(this);
    d_->relay->setText(qs(view.api_base_url));
    d_->relay_label = add_row(fields, d_->relay, "api_base_url");
    layout->addLayout(fields);

    // The fallback can be switched off here, never on: the box exists only while it is in effect.
    d_->fallback = new QCheckBox(this);
    d_->fallback->setObjectName("local_code_fallback");
    // The box starts ticked even when it is hidden, so its state means nothing without
    // fallback_in_effect.
    d_->fallback->setChecked(true);
    d_->fallback_copy = new QLabel(this);
    d_->fallback_copy->setObjectName("local_code_fallback_copy");
    d_->fallback_copy->setProperty("styleName", "SettingsNote");
    d_->fallback_copy->setWordWrap(true);
    d_->fallback_warning = new QLabel(this);
    d_->fallback_warning->setObjectName("local_fallback_testing_only");
    d_->fallback_warning->setProperty("styleName", "SettingsNote");
    d_->fallback_warning->setWordWrap(true);
    // The box and its two notes share one condition; hidden widgets take no room in the layout.
    for (QWidget* w : std::initializer_list<QWidget*>{d_->fallback, d_->fallback_copy, d_->fallback_warning}) {
        layout->addWidget(w);
        w->setVisible(d_->fallback_in_effect);
    }

    d_->diagnostics = state_label("mail_diagnostics", this);
    d_->readiness = state_label("mail_readiness", this);
    layout->addWidget(d_->diagnostics);
    layout->addWidget(d_->readiness);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    d_->test = button("send_test", this, true);
    d_->save = button("save", this);
    buttons->addWidget(d_->test);
    buttons->addWidget(d_->save);
    layout->addLayout(buttons);
    connect(d_->save, &QPushButton::clicked, this, &MailSettingsDialog::save);
    connect(d_->test, &QPushButton::clicked, this, &MailSettingsDialog::send_test);
    apply_texts();
    refresh_status();
}

// Can be run again at any time: it sets labels, placeholder and status lines but leaves the relay
// field's content alone, so an address being typed survives a language change or a status update.
void MailSettingsDialog::apply_texts() {
    const UiText& text = window_.text();
    setWindowTitle(t("mail_title"));
    d_->title->setText(t("mail_title"));
    d_->copy->setText(t("mail_copy") + " " + t("mail_test_mode_copy"));
    label_row(d_->relay_label, d_->relay, t("api_relay_url"));
    d_->relay->setPlaceholderText(t("api_relay_placeholder"));
    d_->fallback->setText(t("local_code_fallback"));
    d_->fallback->setAccessibleName(d_->fallback->text());
    d_->fallback_copy->setText(t("local_code_fallback_copy"));
    d_->fallback_warning->setText(t("local_fallback_testing_only"));
    // A message not yet received becomes "..."; one that has arrived is translated afresh from its
    // stored form on each call.
    auto localized = [&](const std::optional<std::string>& message) {
        return message ? qs(localize_mail_message(text.language(), *message, onboarding_sender())) : QStringLiteral("...");
    };
    d_->diagnostics->setText(text.format("diagnostics_prefix", {{"text", ss(localized(d_->diagnostics_text))}}));
    d_->readiness->setText(localized(d_->readiness_text));
    d_->save->setText(t("save"));
    d_->test->setText(t("send_test"));
    for (QPushButton* b : {d_->save, d_->test}) b->setAccessibleName(b->text());
}

// The answer may come after the dialog is closed, so the callback holds a QPointer and returns
// when the dialog is gone.
void MailSettingsDialog::refresh_status() {
    QPointer<MailSettingsDialog> self(this);
    window_.reader().read<MailStatus>(read_mail_status, [self](MailStatus status) {
        if (!self) return;
        self->d_->diagnostics_text = status.diagnostics.message;
        self->d_->readiness_text = status.readiness.message;
        self->apply_texts();
    });
}

// The form is read here, on the user-interface thread, and passed to the task as plain values,
// because widgets must not be touched from a worker.
void MailSettingsDialog::save() {
    const std::string relay = ss(d_->relay->text());
    // Both parts are needed: with the fallback not in effect the hidden box is still ticked, and
    // the first operand turns that into false. Saving can therefore keep or drop the fallback but
    // not introduce it.
    const bool fallback = d_->fallback_in_effect && d_->fallback->isChecked();
    QPointer<MailSettingsDialog> self(this);
    // The window is captured apart from the dialog, so the notice still appears when the dialog
    // was closed before the task ended.
    DuzezaDirurWindow* window = &window_;
    window_.run_in_background(
        t("mail_title"), [relay, fallback](TaskControl&) { save_mail_settings_form(relay, fallback); },
        [self, window] {
            // The saved settings may change the diagnostics, so they are read again rather than
            // left from before.
            if (self) self->refresh_status();
            window->notices().show_dialog(NoticeLevel::info, window->text()("mail_title"),
                                          window->text()("mail_settings_saved"));
        },
        [self](const TaskError& error) {
            if (self) self->show_task_error(error, "mail-settings:");
        });
}

// Stores the form before sending, so the test uses the address now in the field. Pressing the test
// button therefore saves the settings too, even if the save button is never used.
void MailSettingsDialog::send_test() {
    const std::string relay = ss(d_->relay->text());
    const bool fallback = d_->fallback_in_effect && d_->fallback->isChecked();
    const WindowState& state = window_.state();
    // The address in the window state wins; the one in the settings is used when that is empty. If
    // both are empty, the empty string is passed on.
    const std::string owner = state.owner_email.empty() ? state.settings.owner_email : state.owner_email;
    QPointer<MailSettingsDialog> self(this);
    DuzezaDirurWindow* window = &window_;
    window_.run_in_background<MailTestOutcome>(
        t("send_test"),
        [relay, fallback, owner](TaskControl&) {
            save_mail_settings_form(relay, fallback);
            return send_mail_test(owner);
        },
        [self, window](MailTestOutcome outcome) {
            const UiText& text = window->text();
            // A refused delivery arrives here as an ordinary outcome with ok false, apart from the
            // error callback below, which handles a task that failed.
            if (outcome.sent.ok) {
                window->notices().show_dialog(NoticeLevel::info, text("mail_title"), text("mail_test_success"));
            } else {
                const QString message = qs(localize_mail_message(text.language(), outcome.sent.message, onboarding_sender()));
                window->notices().show_dialog(NoticeLevel::critical, text("mail_title"), message, "mail-test:" + message);
            }
            // The notice above needs just the window; from here on the dialog's own labels are
            // changed, so it must still exist.
            if (!self) return;
            // The test's own message takes the place of the diagnostics on display, until the next
            // refresh_status overwrites it.
            self->d_->diagnostics_text = outcome.sent.message;
            self->d_->readiness_text = outcome.readiness.message;
            self->apply_texts();
        },
        [self](const TaskError& error) {
            if (self) self->show_task_error(error, "mail-test:");
        });
}

}  // namespace marvolane
