// The production-mode and zero-knowledge dialog: application mode, external-open time-out,
// preview types, central management, the feature gates and the enterprise controls.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "flows/settings_rules.h"
#include "base/bytes.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/settings_dialogs.h"

namespace marvolane {

namespace {

// The switches in the order the dialog lists them: object name (the setting), label key, member.
struct SwitchSpec {
    const char* key;
    const char* label_key;
    // A pointer to member lets one loop read and write the switches: form.*member picks the
    // matching bool out of a form.
    bool ProductionModeForm::*member;
};
// The position in this table is also the index into Impl::switches, which the constructor fills in
// the same order. show_form, form and apply_texts pair the two by index, so a row added here gets
// its check box, label and form transfer without further code.
const SwitchSpec kSwitches[] = {
    {"allow_share_exports", "allow_share_exports", &ProductionModeForm::allow_share_exports},
    {"allow_backup_exports", "allow_backup_exports", &ProductionModeForm::allow_backup_exports},
    {"allow_external_open", "allow_external_open", &ProductionModeForm::allow_external_open},
    {"container_only_mode", "container_only_mode", &ProductionModeForm::container_only_mode},
    {"auto_unmount_after_lock", "auto_unmount_after_lock", &ProductionModeForm::auto_unmount_after_lock},
    {"air_gapped_mode", "air_gapped_mode", &ProductionModeForm::air_gapped_mode},
    {"offline_mfa_enabled", "offline_mfa_enabled", &ProductionModeForm::offline_mfa_enabled},
    {"require_tpm_for_secrets", "require_tpm_for_secrets", &ProductionModeForm::require_tpm_for_secrets},
    {"strict_zero_knowledge_mode", "strict_zero_badge", &ProductionModeForm::strict_zero_knowledge_mode},
    {"disable_recovery_reset", "disable_recovery_reset", &ProductionModeForm::disable_recovery_reset},
    {"recipient_bound_shares", "recipient_bound_shares", &ProductionModeForm::recipient_bound_shares},
};

}  // namespace

// Holds plain pointers; the widgets belong to their Qt parents and go away with the dialog.
struct ProductionModeDialog::Impl {
    QLabel* title = nullptr;
    QLabel* copy = nullptr;
    QLabel* badge = nullptr;
    QComboBox* mode = nullptr;
    QLineEdit* timeout = nullptr;
    QLineEdit* preview = nullptr;
    QLineEdit* url = nullptr;
    QLineEdit* token = nullptr;
    std::map<std::string, QLabel*> labels;  // by field key
    std::vector<QCheckBox*> switches;       // in kSwitches order
    QPushButton* save = nullptr;
};

// Builds the widgets first, mostly without texts, then fills in the values from the form and
// finally lets apply_texts write the labels. The same apply_texts can then relabel the finished
// dialog without touching what the user has entered.
ProductionModeDialog::ProductionModeDialog(DuzezaDirurWindow& window, const ProductionModeForm& form)
    : SettingsDialog(window, "production_mode", 760, 620, true), d_(std::make_shared<Impl>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(12);

    auto* header = new QFrame(this);
    header->setObjectName("HeroCard");
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(18, 14, 18, 14);
    header_layout->setSpacing(6);
    d_->title = new QLabel(header);
    d_->title->setObjectName("CardTitle");
    d_->copy = new QLabel(header);
    d_->copy->setObjectName("HeroHint");
    d_->copy->setWordWrap(true);
    d_->badge = state_label("strict_zero_summary", header);
    d_->badge->setProperty("styleName", "AccentBadge");
    header_layout->addWidget(d_->title);
    header_layout->addWidget(d_->copy);
    header_layout->addWidget(d_->badge);
    layout->addWidget(header);

    auto* scroll = new QScrollArea(this);
    // Lets the body follow the width of the scroll area; without it the body would keep its own
    // size when the dialog is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    body->setObjectName("SetupRoot");
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(0, 0, 6, 0);
    body_layout->setSpacing(12);
    auto* fields = new QFormLayout();
    fields->setHorizontalSpacing(16);
    fields->setVerticalSpacing(8);
    fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    d_->mode = new QComboBox(body);
    // The item data holds the mode name that form() returns, while the visible text stays empty
    // until apply_texts. The saved value therefore does not depend on the language. The order
    // matters: index 0 is development and index 1 is production, both here and in the calls that
    // use these indexes.
    d_->mode->addItem(QString(), QStringLiteral("development"));
    d_->mode->addItem(QString(), QStringLiteral("production"));
    d_->timeout = new QLineEdit(body);
    d_->preview = new QLineEdit(body);
    d_->url = new QLineEdit(body);
    d_->token = new QLineEdit(body);
    d_->labels["app_mode"] = add_row(fields, d_->mode, "app_mode");
    d_->labels["external_open_timeout_seconds"] = add_row(fields, d_->timeout, "external_open_timeout_seconds");
    d_->labels["policy_preview_extensions"] = add_row(fields, d_->preview, "policy_preview_extensions");
    d_->labels["central_management_url"] = add_row(fields, d_->url, "central_management_url");
    d_->labels["central_management_token"] = add_row(fields, d_->token, "central_management_token");
    body_layout->addLayout(fields);
    // The stored token is never shown, only the mask; a token typed in its place is hidden too.
    connect(d_->token, &QLineEdit::textEdited, this, [this](const QString& text) {
        // textEdited reports typing and not setText, so filling in the form's value further down
        // leaves the echo mode alone. Once switched to password mode, the field stays that way for
        // the life of the dialog.
        if (!token_field_keeps_stored(ss(text))) d_->token->setEchoMode(QLineEdit::Password);
    });

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(8);
    int i = 0;
    for (const SwitchSpec& spec : kSwitches) {
        auto* box = new QCheckBox(body);
        box->setObjectName(spec.key);
        // Two columns, filled row by row: i = 5 lands in row 2, column 1. The eleven switches take
        // six rows, the last holding a single box.
        grid->addWidget(box, i / 2, i % 2);
        d_->switches.push_back(box);
        ++i;
    }
    body_layout->addLayout(grid);
    body_layout->addStretch(1);
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    d_->save = button("save_changes", this);
    buttons->addWidget(d_->save);
    layout->addLayout(buttons);
    connect(d_->save, &QPushButton::clicked, this, &ProductionModeDialog::save);

    show_form(form);
    // Any mode name other than "production" selects development, and form() then returns
    // "development" for it.
    d_->mode->setCurrentIndex(form.app_mode == "production" ? 1 : 0);
    d_->timeout->setText(qs(form.external_timeout));
    d_->preview->setText(qs(form.preview_extensions));
    d_->url->setText(qs(form.central_management_url));
    d_->token->setText(qs(form.central_management_token));
    // setText leaves the cursor at the end, which would scroll a long value so that its beginning
    // is hidden.
    for (QLineEdit* edit : {d_->timeout, d_->preview, d_->url, d_->token}) edit->setCursorPosition(0);
    apply_texts();
}

void ProductionModeDialog::apply_texts() {
    setWindowTitle(t("production_mode"));
    d_->title->setText(t("strict_zero_mode_title"));
    d_->copy->setText(t("strict_zero_mode_copy"));
    d_->badge->setText(t("strict_zero_summary"));
    d_->mode->setItemText(0, t("development_mode"));
    d_->mode->setItemText(1, t("production_mode_label"));
    const std::pair<const char*, const char*> rows[] = {
        {"app_mode", "app_mode_label"},
        {"external_open_timeout_seconds", "external_timeout_label"},
        {"policy_preview_extensions", "preview_extensions_label"},
        {"central_management_url", "central_management_url"},
        {"central_management_token", "central_management_token"},
    };
    // The keys must match those in rows and those used for d_->labels in the constructor.
    // fields.at throws for a key that is absent, while d_->labels[field] would quietly insert a
    // null label, so a new field has to be added in all three places.
    const std::map<std::string, QWidget*> fields = {{"app_mode", d_->mode},
                                                    {"external_open_timeout_seconds", d_->timeout},
                                                    {"policy_preview_extensions", d_->preview},
                                                    {"central_management_url", d_->url},
                                                    {"central_management_token", d_->token}};
    for (const auto& [field, label_key] : rows) label_row(d_->labels[field], fields.at(field), t(label_key));
    for (std::size_t i = 0; i < d_->switches.size(); ++i) {
        d_->switches[i]->setText(t(kSwitches[i].label_key));
        d_->switches[i]->setAccessibleName(d_->switches[i]->text());
    }
    d_->save->setText(t("save_changes"));
    d_->save->setAccessibleName(d_->save->text());
}

void ProductionModeDialog::show_form(const ProductionModeForm& form) {
    // Sets the switches and nothing else. The constructor fills the text fields itself, and save
    // relies on this to redraw the switches while leaving the typed texts as they are.
    for (std::size_t i = 0; i < d_->switches.size(); ++i) d_->switches[i]->setChecked(form.*kSwitches[i].member);
}

// Collects the raw contents of the dialog without checking them; save does the validation, so an
// invalid time-out can be present in the result.
ProductionModeForm ProductionModeDialog::form() const {
    ProductionModeForm form;
    form.app_mode = ss(d_->mode->currentData().toString());
    form.external_timeout = ss(d_->timeout->text());
    form.preview_extensions = ss(d_->preview->text());
    form.central_management_url = ss(d_->url->text());
    form.central_management_token = ss(d_->token->text());
    for (std::size_t i = 0; i < d_->switches.size(); ++i) form.*kSwitches[i].member = d_->switches[i]->isChecked();
    return form;
}

void ProductionModeDialog::save() {
    // The local variable hides the method of the same name, hence the explicit this.
    ProductionModeForm form = this->form();
    if (!parse_external_timeout_field(form.external_timeout)) {
        // Nothing is stored and the dialog stays open for a correction.
        window_.notices().show_dialog(NoticeLevel::critical, t("production_mode"), t("external_timeout_invalid"),
                                      "production-timeout");
        d_->timeout->setFocus();
        return;
    }
    // Applied after the time-out check, so a rejected form leaves the switches untouched. The rule
    // works on the form in place, and the switches are then redrawn from it, so the dialog shows
    // the values that are handed to the task.
    apply_strict_zero_knowledge(form);
    show_form(form);
    // Read on the user-interface thread and copied into the task along with the form, so the
    // worker does not reach into the window's state or the widgets.
    const std::string account = window_.state().primary_username;
    // The dialog can be closed while the task runs; the QPointer then becomes null and the
    // callbacks skip it. The window is captured as a plain pointer without such a check, so it has
    // to outlive the task.
    QPointer<ProductionModeDialog> self(this);
    DuzezaDirurWindow* window = &window_;
    window_.run_in_background<ProductionModeSaved>(
        t("production_mode"), [form, account](TaskControl&) { return save_production_mode_form(form, account); },
        [self, window](ProductionModeSaved saved) {
            const UiText& text = window->text();
            // The session may have ended while the task ran, so the sign-in is checked now and not
            // before the start. Without one the box is skipped.
            if (saved.new_offline_secret && window->state().signed_in()) {
                // Shown once in a modal box, never through the status line or the log.
                Dialogs::instance().secret(window, text("offline_secret_title"),
                                           text.format("offline_secret_message",
                                                       {{"secret", saved.new_offline_secret->secret},
                                                        {"uri", saved.new_offline_secret->uri}}));
            }
            // Kept apart from the block above so that a secret that was not shown is wiped as
            // well. It must come after the box, which is built from these strings.
            if (saved.new_offline_secret) {
                secure_wipe(saved.new_offline_secret->secret);
                secure_wipe(saved.new_offline_secret->uri);
            }
            window->apply_language_to_ui();
            window->refresh_all();
            // The dialog is accepted before the message appears, so the confirmation belongs to
            // the window and is shown even if the dialog has already gone.
            if (self) self->accept();
            Dialogs::instance().information(window, text("production_mode"), text("production_settings_saved"));
        },
        [self](const TaskError& error) {
            // The dialog stays open after a failure, with the entries still in place for another
            // try.
            if (self) self->show_task_error(error);
        });
}

}  // namespace marvolane
