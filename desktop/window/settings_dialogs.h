#pragma once
// The settings dialogs of the Admin and Help menus: policy and performance, production mode and
// zero-knowledge, container preparation, auto-lock, language, and mail delivery (reached from a
// failed sign-in). Each dialog opens without blocking (window-modal), gets its values read off
// the user-interface thread and saves on the busy runner. The security dialogs need a signed-in
// session and close when the window locks; language and mail stay available while locked.
// Secrets made by a save (the offline authenticator secret) appear once in a modal box that is
// never logged; the management token is never shown.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <string>

#include "window/window_area.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace marvolane {

class DuzezaDirurWindow;
struct ContainerPrepForm;
struct MailSettingsView;
struct PolicyDialogData;
struct ProductionModeForm;
class TaskControl;
struct TaskError;

// What every settings dialog shares: named after its key, parented to the window, deleted once
// closed, and re-labelled when the language changes.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(DuzezaDirurWindow& window, const char* key, int width, int height, bool needs_session);
    const std::string& key() const { return key_; }
    bool needs_session() const { return needs_session_; }
    virtual void apply_texts() = 0;

protected:
    QString t(const char* key) const;
    // A button named after its text key.
    QPushButton* button(const char* key, QWidget* parent, bool secondary = false);
    // A label showing a state: read by its text, described by its key.
    QLabel* state_label(const char* key, QWidget* parent);
    // A form row: the label (named key + "_label") and the field (named `field_key`), which takes
    // the label's text as its accessible name in apply_texts (see label_row).
    QLabel* add_row(QFormLayout* form, QWidget* field, const char* field_key);
    void label_row(QLabel* label, QWidget* field, const QString& text);
    // Shows the error of a task as a critical notice titled with this dialog's text.
    void show_task_error(const TaskError& error, const QString& dedupe_prefix = {});
    // Runs `work` on the busy runner; closes the dialog once it succeeded, else shows the error.
    void save_and_close(std::function<void(TaskControl&)> work);

    DuzezaDirurWindow& window_;

private:
    std::string key_;
    bool needs_session_;
};

class PolicySettingsDialog : public SettingsDialog {
public:
    PolicySettingsDialog(DuzezaDirurWindow& window, const PolicyDialogData& data);
    void apply_texts() override;

private:
    void save();
    struct Impl;
    std::shared_ptr<Impl> d_;
};

class ProductionModeDialog : public SettingsDialog {
public:
    ProductionModeDialog(DuzezaDirurWindow& window, const ProductionModeForm& form);
    void apply_texts() override;
    // The form as the fields stand.
    ProductionModeForm form() const;

private:
    void save();
    void show_form(const ProductionModeForm& form);
    struct Impl;
    std::shared_ptr<Impl> d_;
};

class ContainerPrepDialog : public SettingsDialog {
public:
    ContainerPrepDialog(DuzezaDirurWindow& window, const ContainerPrepForm& form);
    void apply_texts() override;
    // Asks afresh whether the image is attached and shows it.
    void refresh_status();

private:
    // Checks and stores the fields; `then` runs after the saved box (not on a refusal).
    void save(std::function<void()> then = {});
    void run_script(const char* script, const char* button_key);
    struct Impl;
    std::shared_ptr<Impl> d_;
};

class AutoLockDialog : public SettingsDialog {
public:
    AutoLockDialog(DuzezaDirurWindow& window, int current_minutes);
    void apply_texts() override;

private:
    void save();
    QLabel* timeout_label_ = nullptr;
    QComboBox* timeout_ = nullptr;
    QPushButton* save_ = nullptr;
};

class LanguageDialog : public SettingsDialog {
public:
    LanguageDialog(DuzezaDirurWindow& window, const std::string& current);
    void apply_texts() override;

private:
    void save();
    QListWidget* languages_ = nullptr;
    QPushButton* save_ = nullptr;
};

class MailSettingsDialog : public SettingsDialog {
public:
    MailSettingsDialog(DuzezaDirurWindow& window, const MailSettingsView& view);
    void apply_texts() override;
    void refresh_status();

private:
    void save();
    void send_test();
    struct Impl;
    std::shared_ptr<Impl> d_;
};

// The area that opens the dialogs from their actions, keeps at most one of each, closes the
// security ones when the window locks, and moves the vault onto an attached disk image.
class SettingsDialogs : public WindowArea {
public:
    explicit SettingsDialogs(DuzezaDirurWindow& window);

    void edit_policy_settings();
    void edit_production_mode_settings();
    void edit_container_prep_settings();
    void edit_auto_lock_settings();
    void edit_language_settings();
    void edit_mail_settings();

    void apply_language() override;
    void refresh() override;
    void on_lock() override;

private:
    // Refuses a security dialog while locked; raises one that is already open.
    bool may_open(const char* key, bool needs_session);
    void show(SettingsDialog* dialog);
    // A security dialog made from values read off the user-interface thread.
    template <typename T>
    void open_after_read(const char* key, T (*read)(), std::function<SettingsDialog*(const T&)> make);
    void sync_active_container();

    DuzezaDirurWindow& window_;
    std::map<std::string, QPointer<SettingsDialog>> open_;
};

}  // namespace marvolane
