/*
 * Builds the policy, auto-lock and language dialogs, and opens and closes these and the other
 * settings dialogs through one area object. An action handler calls may_open(), which raises an
 * open dialog or refuses while nobody is signed in; values are read in the background where
 * needed, and show() checks again before it records the dialog in open_ and opens it. Constructors
 * create the widgets and apply_texts() words them, so a language change repeats only the latter.
 * Saves run as background tasks, except for the language, which is applied directly. The area also
 * switches the vault between the default container and an attached image.
 */
#include "window/settings_dialogs.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "flows/settings_rules.h"
#include "flows/startup.h"
#include "flows/vhd_container.h"
#include "store/config.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/store_reader.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Spin boxes and check boxes in the window's palette.
const char* const kDialogStyle = R"(
QSpinBox { background: #ffffff; border: 1px solid #d9c8b0; border-radius: 8px; padding: 4px 8px; min-height: 20px; }
QSpinBox:focus { border: 2px solid #0f766e; }
QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 26px; border: none;
    border-left: 1px solid #eadbc6; background: #fbf4ea; }
QSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 8px; }
QSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 8px; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover { background: #e4f1ef; }
QSpinBox::up-arrow { image: url(:/marvolane/arrow-up.png); width: 10px; height: 7px; }
QSpinBox::down-arrow { image: url(:/marvolane/arrow-down.png); width: 10px; height: 7px; }
QLabel[styleName="SettingsNote"] { color: #76685a; font-size: 9pt; }
QLabel[styleName="SettingsLine"] { color: #3a2f25; font-weight: 600; }
)";

}  // namespace

// ---- the shared dialog ----------------------------------------------------------------------

SettingsDialog::SettingsDialog(DuzezaDirurWindow& window, const char* key, int width, int height, bool needs_session)
    : QDialog(&window), window_(window), key_(key), needs_session_(needs_session) {
    setObjectName(key);
    // Accepting, rejecting and closing all end in deletion, which empties the QPointer held in
    // SettingsDialogs::open_. That empty pointer is what lets the same dialog be opened again.
    setAttribute(Qt::WA_DeleteOnClose);
    // Input to the parent window is blocked while the dialog is up, yet open() returns at once, so
    // task results and on_lock() can still reach it.
    setWindowModality(Qt::WindowModal);
    setStyleSheet(kDialogStyle);
    resize(width, height);
}

QString SettingsDialog::t(const char* key) const { return window_.text()(key); }

// The button has no text yet; each dialog's apply_texts() supplies it, so that a language change
// can replace it.
QPushButton* SettingsDialog::button(const char* key, QWidget* parent, bool secondary) {
    auto* b = new QPushButton(parent);
    b->setObjectName(key);
    if (secondary) b->setProperty("styleName", "SecondaryButton");
    // A push button inside a QDialog is auto-default unless told otherwise, and Enter in a field
    // could press it. A dialog that wants Enter to save asks for it with setDefault(true), as the
    // policy dialog does.
    b->setAutoDefault(false);
    return b;
}

QLabel* SettingsDialog::state_label(const char* key, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(key);
    label->setAccessibleDescription(key);
    label->setProperty("state_label", true);
    label->setWordWrap(true);
    // Lets the user select and copy the status, for instance the version in the policy dialog.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* SettingsDialog::add_row(QFormLayout* form, QWidget* field, const char* field_key) {
    field->setObjectName(field_key);
    // The parent is null while the form is not yet part of the dialog's layout, as in
    // AutoLockDialog. Qt then gives the label its parent when the form is added to that layout.
    auto* label = new QLabel(form->parentWidget());
    label->setObjectName(QString(field_key) + "_label");
    label->setProperty("styleName", "FieldLabel");
    label->setBuddy(field);
    form->addRow(label, field);
    return label;
}

// Label and accessible name get the same words in one call, so a screen reader does not keep the
// old language after a switch.
void SettingsDialog::label_row(QLabel* label, QWidget* field, const QString& text) {
    label->setText(text);
    field->setAccessibleName(text);
}

void SettingsDialog::show_task_error(const TaskError& error, const QString& dedupe_prefix) {
    window_.show_error(QString::fromStdString(key_), error, dedupe_prefix);
}

void SettingsDialog::save_and_close(std::function<void(TaskControl&)> work) {
    // The task can outlast the dialog, which the user or on_lock() may close meanwhile. The
    // QPointer turns null in that case and both handlers below do nothing.
    QPointer<SettingsDialog> self(this);
    window_.run_in_background(
        windowTitle(), std::move(work),
        [self] {
            if (self) self->accept();
        },
        [self](const TaskError& error) {
            // A failed save leaves the dialog open with the fields as typed, so the user can
            // correct them and try again.
            if (self) self->show_task_error(error);
        });
}

// ---- policy and performance -----------------------------------------------------------------

struct PolicySettingsDialog::Impl {
    // The values as they were read. save() starts from a copy of them, so that anything the form
    // holds beyond the five edited fields goes back unchanged.
    PolicyForm form;
    // Kept so that apply_texts() can word the status lines again without another background read.
    BackendSummary backends;
    struct Field {
        // Points at a string literal named in the constructor's table, so it stays valid after
        // that local table is gone.
        const char* label_key;
        QSpinBox* spin;
        QLabel* label;
    };
    std::vector<Field> fields;  // argon, max size, versions, chunk, RAM
    QLabel* native = nullptr;
    QLabel* native_copy = nullptr;
    QLabel* protection = nullptr;
    QLabel* protection_copy = nullptr;
    QPushButton* save = nullptr;
};

// Impl is complete only in this source file. The shared_ptr takes its deleter from make_shared
// here, so the header gets by with a forward declaration.
PolicySettingsDialog::PolicySettingsDialog(DuzezaDirurWindow& window, const PolicyDialogData& data)
    : SettingsDialog(window, "policy_settings", 620, 420, true), d_(std::make_shared<Impl>()) {
    d_->form = data.form;
    d_->backends = data.backends;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(8);
    layout->addLayout(form);
    struct Spec {
        const char* config_key;
        const char* label_key;
        int min, max, step, value;
        bool megabytes;
    };
    const PolicyForm& f = data.form;
    // The order of the rows is a contract with save(), which reads the spin boxes back by
    // position; a row inserted or moved here needs the same change there. The file size limit is a
    // 64-bit value and is clamped before the cast to int: 5000000 becomes 1048576 and -5 becomes
    // 0.
    const Spec specs[] = {
        {"policy_min_argon2_memory_mb", "policy_argon_memory_label", 16, 512, 16, f.min_argon2_memory_mb, true},
        {"policy_max_file_size_mb", "policy_max_file_size_label", 0, 1048576, 1,
         static_cast<int>(std::clamp<std::int64_t>(f.max_file_size_mb, 0, 1048576)), true},
        {"policy_versions_to_keep", "policy_versions_label", 1, 200, 1, f.versions_to_keep, false},
        {"performance_chunk_size_mb", "performance_chunk_label", 1, 64, 1, f.chunk_size_mb, true},
        {"performance_ram_open_mb", "performance_ram_label", 4, 1024, 1, f.ram_open_mb, true},
    };
    for (const Spec& spec : specs) {
        auto* spin = new QSpinBox(this);
        // The range must come before the value, because a new QSpinBox allows 0 to 99 and
        // setValue() pulls its argument into the current range: a stored 512 would show as 99. A
        // stored value outside the row's own limits is moved to the nearest limit in the same way.
        spin->setRange(spec.min, spec.max);
        // The step applies to the arrows and keys only. In the memory row 64 goes to 80, but a
        // typed 70 is accepted too.
        spin->setSingleStep(spec.step);
        spin->setValue(spec.value);
        if (spec.megabytes) spin->setSuffix(" MB");
        QLabel* label = add_row(form, spin, spec.config_key);
        d_->fields.push_back({spec.label_key, spin, label});
    }
    layout->addSpacing(6);
    d_->native = state_label("native_backend_status", this);
    d_->native->setProperty("styleName", "SettingsLine");
    d_->native_copy = new QLabel(this);
    d_->native_copy->setObjectName("native_backend_copy");
    d_->native_copy->setProperty("styleName", "SettingsNote");
    d_->native_copy->setWordWrap(true);
    d_->protection = state_label("protection_backend_label", this);
    d_->protection->setProperty("styleName", "SettingsLine");
    d_->protection_copy = new QLabel(this);
    d_->protection_copy->setObjectName("protection_backend_copy");
    d_->protection_copy->setProperty("styleName", "SettingsNote");
    d_->protection_copy->setWordWrap(true);
    for (QLabel* l : {d_->native, d_->native_copy, d_->protection, d_->protection_copy}) layout->addWidget(l);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    d_->save = button("save", this);
    d_->save->setDefault(true);
    buttons->addWidget(d_->save);
    layout->addLayout(buttons);
    connect(d_->save, &QPushButton::clicked, this, &PolicySettingsDialog::save);
    // Has to come last, as it walks the fields and status labels created above. The base
    // constructor could not make this call, because the override is not active while the base is
    // being built.
    apply_texts();
}

void PolicySettingsDialog::apply_texts() {
    setWindowTitle(t("policy_settings"));
    for (const auto& field : d_->fields) label_row(field.label, field.spin, t(field.label_key));
    const BackendSummary& b = d_->backends;
    // The line is put together again from the stored summary: the label, the translated state and
    // the version, which is not translated.
    d_->native->setText(t("native_backend_status") + ": " +
                        t(b.native_ready ? "native_backend_ready" : "native_backend_fallback") + " · " +
                        QString::fromStdString(b.native_version));
    d_->native_copy->setText(t("native_backend_copy"));
    d_->protection->setText(t("protection_backend_label") + ": " + QString::fromStdString(b.protection_mode) + " · " +
                            t(b.protection_helper ? "protection_helper_yes" : "protection_helper_no"));
    d_->protection_copy->setText(t("protection_backend_copy"));
    d_->save->setText(t("save"));
    d_->save->setAccessibleName(d_->save->text());
}

void PolicySettingsDialog::save() {
    PolicyForm form = d_->form;
    // The indexes follow the constructor's table: 0 memory, 1 file size, 2 versions, 3 chunk size,
    // 4 RAM limit.
    form.min_argon2_memory_mb = d_->fields[0].spin->value();
    form.max_file_size_mb = d_->fields[1].spin->value();
    form.versions_to_keep = d_->fields[2].spin->value();
    form.chunk_size_mb = d_->fields[3].spin->value();
    form.ram_open_mb = d_->fields[4].spin->value();
    // The task captures the form by value, since the worker must not touch widgets and the dialog
    // may be gone before the task ends.
    save_and_close([form](TaskControl&) { save_policy_form(form); });
}

// ---- auto-lock ------------------------------------------------------------------------------

AutoLockDialog::AutoLockDialog(DuzezaDirurWindow& window, int current_minutes)
    : SettingsDialog(window, "auto_lock_settings", 420, 170, true) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    auto* form = new QFormLayout();
    timeout_ = new QComboBox(this);
    // Each item carries its minutes as data and gets its text in apply_texts(). Selection and
    // saving work with the data, so they do not depend on the language.
    for (int minutes : kAutoLockMinutes) timeout_->addItem(QString(), minutes);
    // findData() returns -1 for a limit that is not among the choices, and the first choice is
    // then shown selected.
    const int index = timeout_->findData(current_minutes);
    timeout_->setCurrentIndex(index < 0 ? 0 : index);
    timeout_label_ = add_row(form, timeout_, "session_timeout_minutes");
    layout->addLayout(form);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    save_ = button("save_changes", this);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(save_, &QPushButton::clicked, this, &AutoLockDialog::save);
    apply_texts();
}

void AutoLockDialog::apply_texts() {
    setWindowTitle(t("auto_lock_settings"));
    label_row(timeout_label_, timeout_, t("auto_lock_timeout"));
    // Only the texts of the existing items change, so the user's current selection survives a
    // language switch.
    for (int i = 0; i < timeout_->count(); ++i)
        timeout_->setItemText(i, window_.text().format("timeout_minutes",
                                                       {{"minutes", std::to_string(timeout_->itemData(i).toInt())}}));
    save_->setText(t("save_changes"));
    save_->setAccessibleName(save_->text());
}

void AutoLockDialog::save() {
    const int minutes = timeout_->currentData().toInt();
    // The window's limit changes at once; the store keeps it for the next start.
    window_.state().session_timeout_seconds = minutes * 60;
    save_and_close([minutes](TaskControl&) { set_session_timeout_minutes(minutes); });
}

// ---- language -------------------------------------------------------------------------------

LanguageDialog::LanguageDialog(DuzezaDirurWindow& window, const std::string& current)
    : SettingsDialog(window, "language", 360, 300, false) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    languages_ = new QListWidget(this);
    languages_->setObjectName("app_language");
    for (const auto& [code, name] : LANGUAGE_OPTIONS) {
        // The length is passed along with the pointer, so the text does not have to end in a zero
        // byte.
        auto* item = new QListWidgetItem(QString::fromUtf8(name.data(), static_cast<int>(name.size())), languages_);
        item->setData(Qt::UserRole, QString::fromUtf8(code.data(), static_cast<int>(code.size())));
        if (code == current) languages_->setCurrentItem(item);
    }
    // Used when the current code matches no entry. It relies on English being the second entry of
    // LANGUAGE_OPTIONS, so reordering that list means changing this row too.
    if (!languages_->currentItem()) languages_->setCurrentRow(1);  // English
    layout->addWidget(languages_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    save_ = button("save", this);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(save_, &QPushButton::clicked, this, &LanguageDialog::save);
    // A double click picks and saves in one go. The slot takes no argument, so Qt drops the item
    // that the signal passes.
    connect(languages_, &QListWidget::itemDoubleClicked, this, &LanguageDialog::save);
    apply_texts();
}

void LanguageDialog::apply_texts() {
    setWindowTitle(t("language"));
    languages_->setAccessibleName(t("language"));
    save_->setText(t("save"));
    save_->setAccessibleName(save_->text());
}

void LanguageDialog::save() {
    const QListWidgetItem* item = languages_->currentItem();
    // Without a selected item, or with an empty code, English is used, so set_language() does not
    // get an empty string from here.
    const std::string code = item ? item->data(Qt::UserRole).toString().toStdString() : std::string("en");
    window_.set_language(code.empty() ? std::string("en") : code);
    window_.refresh_all();
    // Closing only schedules the deletion for the event loop, so window_ can still be used for the
    // notice that follows.
    accept();
    window_.notices().show_dialog(NoticeLevel::info, window_.text()("language"), window_.text()("restart_language"),
                                  "language-restart");
}

// ---- the area -------------------------------------------------------------------------------

SettingsDialogs::SettingsDialogs(DuzezaDirurWindow& window) : window_(window) {
    // The handlers capture this object, so it has to live for as long as the window can call them.
    window.set_action_handler("policy_settings", [this] { edit_policy_settings(); });
    window.set_action_handler("production_mode", [this] { edit_production_mode_settings(); });
    window.set_action_handler("container_prep", [this] { edit_container_prep_settings(); });
    window.set_action_handler("auto_lock_settings", [this] { edit_auto_lock_settings(); });
    window.set_action_handler("language", [this] { edit_language_settings(); });
    window.set_action_handler("mail_title", [this] { edit_mail_settings(); });
}

bool SettingsDialogs::may_open(const char* key, bool needs_session) {
    // Entries stay in the map after a dialog closes; their QPointer is then null and counts as not
    // open.
    if (auto found = open_.find(key); found != open_.end() && found->second) {
        found->second->raise();
        found->second->activateWindow();
        return false;
    }
    if (needs_session && !window_.state().signed_in()) {
        const UiText& t = window_.text();
        window_.notices().show_dialog(NoticeLevel::critical, t(key), t("please_log_in_first"),
                                      QString("settings-session:") + key);
        return false;
    }
    return true;
}

// Takes over a freshly built dialog and either opens it or schedules its deletion, so callers must
// not use the pointer afterwards.
void SettingsDialogs::show(SettingsDialog* dialog) {
    // The dialog's own key must equal the key given to may_open(), as both look up the same map.
    // With differing keys a second copy could open beside the first.
    auto& slot = open_[dialog->key()];
    if (slot || (dialog->needs_session() && !window_.state().signed_in())) {
        // Opened twice while its values were read, or locked meanwhile.
        dialog->deleteLater();
        return;
    }
    slot = dialog;
    // Closing a settings dialog in any way refreshes the views that show its values.
    QObject::connect(dialog, &QDialog::finished, &window_, [this] { window_.refresh_all(); });
    dialog->open();
}

// Checks, reads on the background reader, then builds the dialog back on the user-interface
// thread. The session check is fixed to true, so a dialog that must open while locked cannot come
// this way. A failed read shows a notice and builds no dialog.
template <typename T>
void SettingsDialogs::open_after_read(const char* key, T (*read)(), std::function<SettingsDialog*(const T&)> make) {
    if (!may_open(key, true)) return;
    window_.reader().read<T>(
        read, [this, make](T values) { show(make(values)); },
        [this, key](const std::string& error) {
            window_.notices().show_dialog(NoticeLevel::critical, window_.text()(key), qs(error));
        });
}

void SettingsDialogs::edit_policy_settings() {
    // The type is spelled out because the compiler cannot deduce it from a lambda passed as a
    // std::function.
    open_after_read<PolicyDialogData>("policy_settings", load_policy_dialog, [this](const PolicyDialogData& data) {
        return new PolicySettingsDialog(window_, data);
    });
}

void SettingsDialogs::edit_production_mode_settings() {
    open_after_read<ProductionModeForm>("production_mode", load_production_mode_form, [this](const ProductionModeForm& form) {
        return new ProductionModeDialog(window_, form);
    });
}

void SettingsDialogs::edit_container_prep_settings() {
    open_after_read<ContainerPrepForm>("container_prep", load_container_prep_form, [this](const ContainerPrepForm& form) {
        return new ContainerPrepDialog(window_, form);
    });
}

void SettingsDialogs::edit_auto_lock_settings() {
    if (!may_open("auto_lock_settings", true)) return;
    // This value is already in the window state, so no read is needed. The division drops a
    // remainder: 90 seconds arrive as 1 minute.
    show(new AutoLockDialog(window_, window_.state().session_timeout_seconds / 60));
}

void SettingsDialogs::edit_language_settings() {
    if (!may_open("language", false)) return;
    show(new LanguageDialog(window_, window_.state().language_code));
}

void SettingsDialogs::edit_mail_settings() {
    // Mail stays reachable while locked: a failed sign-in leads here.
    if (!may_open("mail_title", false)) return;
    // The same read-then-show path as open_after_read(), but without its demand for a session.
    window_.reader().read<MailSettingsView>(
        load_mail_settings_view, [this](MailSettingsView view) { show(new MailSettingsDialog(window_, view)); },
        [this](const std::string& error) {
            window_.notices().show_dialog(NoticeLevel::critical, window_.text()("mail_title"), qs(error));
        });
}

void SettingsDialogs::apply_language() {
    for (auto& [key, dialog] : open_)
        if (dialog) dialog->apply_texts();
}

void SettingsDialogs::on_lock() {
    // Rejecting discards unsaved edits. A save already handed to the runner carries its own copy
    // of the values and is not stopped by this.
    for (auto& [key, dialog] : open_)
        if (dialog && dialog->needs_session()) dialog->reject();
}

void SettingsDialogs::refresh() { sync_active_container(); }

// The vault follows the disk image: onto it once it is attached (moving the local payload there
// on the worker), back to the default container when it is gone.
void SettingsDialogs::sync_active_container() {
    WindowState& s = window_.state();
    const bool use_image = s.settings.container.required && s.settings.container.mounted;
    const bool on_default = s.container_root == s.default_container_root;
    // There are two switches to make, and in the remaining cases nothing happens. An image that is
    // required but no longer mounted while the vault still points to it leads back to the default
    // here, by changing the two paths alone.
    if (!use_image && !on_default) {
        s.container_root = s.default_container_root;
        s.vault_root = s.default_container_root / kPayloadFolder;
        return;
    }
    // Moving onto the image needs the runner. If it is busy the step is skipped, and a later
    // refresh() tries again because the container is still the default one.
    if (!use_image || !on_default || window_.runner().busy()) return;
    // Copied so that the worker does not read the window state, which belongs to the
    // user-interface thread.
    const fs::path default_container = s.default_container_root;
    window_.run_in_background<ActiveContainer>(
        window_.text()("container_prep"),
        [default_container](TaskControl&) { return refresh_active_container(default_container, true); },
        [this](ActiveContainer active) {
            // Both paths change together and only after the task has succeeded, so the window
            // keeps using the default container until then.
            window_.state().container_root = active.container_root;
            window_.state().vault_root = active.vault_root;
            window_.refresh_all();
        });
}

}  // namespace marvolane
