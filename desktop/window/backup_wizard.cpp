/*
 * Connects the window's backup, recovery and settings actions to dialogs and background work. Each
 * action first asks its questions on the user-interface thread, then gives the work to the
 * window's runner with one callback for success and one for failure. Cancelling a file dialog ends
 * the action without a message. A successful restore also locks the window and reloads it, as the
 * database underneath has been replaced. The recovery wizard is a small dialog whose buttons lead
 * to these same actions and to the password reset.
 */
#include "window/backup_wizard.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/bytes.h"
#include "flows/backup.h"
#include "flows/feature_gates.h"
#include "flows/keyed_error.h"
#include "runtime/app_runtime.h"
#include "store/secure_db.h"
#include "window/busy_runner.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/sign_in.h"
#include "window/ui_text.h"

namespace marvolane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleFilter = "Marvolane Recovery Bundle (*.mvbackup)";
// Qt splits a file dialog's filter string at the double semicolon, so the owner gets two choices,
// with the bundle first.
constexpr const char* kRestoreFilters = "Marvolane Recovery Bundle (*.mvbackup);;Legacy ZIP Files (*.zip)";
constexpr const char* kJsonFilter = "JSON Files (*.json)";
constexpr const char* kPasswordPrompt = "Recovery bundle password:";
constexpr const char* kRepeatPrompt = "Repeat recovery bundle password:";
constexpr const char* kRestoreWhileBusyText =
    "A task is still running. Wait for it to finish (or stop it) before restoring a backup.";

// A button whose object name is its key and whose accessible name is its label.
QPushButton* keyed_button(const UiText& t, const char* key, QWidget* parent) {
    auto* b = new QPushButton(t(key), parent);
    // apply_language finds the wizard's buttons again by this name, so it has to stay equal to the
    // text key.
    b->setObjectName(key);
    b->setAccessibleName(b->text());
    return b;
}

}  // namespace

BackupWizard::BackupWizard(DuzezaDirurWindow& window) : window_(window) {
    // The handlers hold a plain pointer to this object, so it must still exist whenever the window
    // calls one of them.
    window_.set_startup_restore_handler([this](const fs::path& path) { restore_when_idle(path); });
    window_.set_action_handler("backup", [this] { export_backup(); });
    window_.set_action_handler("backup_wizard", [this] { export_backup(); });
    window_.set_action_handler("restore_backup", [this] { import_backup(); });
    window_.set_action_handler("recovery_wizard", [this] { open_recovery_wizard(); });
    window_.set_action_handler("settings_export", [this] { export_settings_dialog(); });
    window_.set_action_handler("import_settings", [this] { import_settings_dialog(); });
}

QString BackupWizard::app_dir_file(const char* name) const { return qs((get_app_dir() / name).string()); }

// Throws only when strict mode is on and there is a runtime risk or an invalid signature. With
// strict mode off it passes, even if both are present.
void BackupWizard::ensure_runtime_safe() const {
    const WindowState& s = window_.state();
    if (s.settings.controls.strict_zero_knowledge_mode &&
        (s.runtime_guard.has_runtime_risk || !s.config_signature_valid))
        throw KeyedError("runtime_sensitive_blocked",
                         "Sensitive action blocked because a debugger, reverse-engineering tool, or integrity issue "
                         "was detected on this device.");
}

void BackupWizard::export_backup() {
    window_.touch_activity();
    const UiText& t = window_.text();
    // Captures nothing but this, because it is also handed to the background run, which can report
    // after this function has returned.
    auto fail = [this](const TaskError& e) { window_.show_error("backup_wizard", e, "backup-export:"); };
    try {
        // All three checks come before the first dialog, so a refused owner is not asked for a
        // file or a password. Each refusal is a KeyedError, and its key travels with the message
        // to show_error.
        ensure_runtime_safe();
        window_.require_session();
        if (!window_.feature_allowed(kGateBackupExports))
            throw KeyedError("feature_blocked_by_policy", kFeatureBlockedText);
    } catch (const KeyedError& e) {
        return fail(TaskError{qs(e.what()), qs(e.key())});
    }
    Dialogs& dialogs = Dialogs::instance();
    auto target = dialogs.save_file(&window_, t("backup_wizard"), app_dir_file("marvolane-recovery.mvbackup"),
                                    kBundleFilter);
    if (!target || target->isEmpty()) return;
    auto password = dialogs.get_text(&window_, t("backup_wizard"), kPasswordPrompt, true);
    if (!password || password->isEmpty()) return;
    auto repeat = dialogs.get_text(&window_, t("backup_wizard"), kRepeatPrompt, true);
    // A working copy of the password in a plain string, which every way out below has to wipe.
    std::string secret = ss(*password);
    try {
        // Cancelling the second question is reported with the mismatch text, whereas cancelling
        // the first one ends the export silently.
        if (!repeat) throw Error(kBundleMismatchText);
        check_recovery_passwords(secret, ss(*repeat));
        // Checked before the archive is built, so the owner does not wait for a refusal.
        check_recovery_password_length(secret);
    } catch (const std::exception& e) {
        // This return skips the wipe at the end of the function, so the copy is cleared here.
        secure_wipe(secret);
        return fail(TaskError{qs(e.what()), {}});
    }
    const fs::path chosen = ss(*target);
    // The work gets its own copies of the path and password, since the locals are gone or wiped by
    // the time it runs. The lambda is mutable so that it can wipe its copy.
    window_.run_in_background<fs::path>(
        t("backup_wizard"),
        [chosen, secret](TaskControl& control) mutable {
            // The namespace prefix is needed: inside this class the bare name would find the
            // member function that takes no arguments.
            fs::path written = marvolane::export_backup(chosen, secret, control.context());
            secure_wipe(secret);
            return written;
        },
        [this](fs::path written) {
            window_.set_status(window_.text()("backup_exported") + ": " + qs(written.string()));
        },
        fail);
    // Clears only the local copy; the one captured by the work above is separate and stays usable.
    secure_wipe(secret);
}

void BackupWizard::import_backup() {
    window_.touch_activity();
    const UiText& t = window_.text();
    const QStringList chosen =
        Dialogs::instance().open_files(&window_, t("restore_backup"), qs(get_app_dir().string()), kRestoreFilters);
    if (chosen.isEmpty()) return;
    // The dialog can return a list, but a single backup is restored, so only the first entry
    // counts.
    restore_from(ss(chosen.front()));
}

// Reached from the file dialog, from the start-up handler and from the idle signal, so it checks
// the runner itself and does not rely on its callers.
void BackupWizard::restore_from(const fs::path& path) {
    window_.touch_activity();
    const UiText& t = window_.text();
    auto fail = [this](const TaskError& e) { window_.show_error("restore_backup", e, "backup-import:"); };
    // A restore replaces the database a running task may be writing to.
    if (window_.runner().busy()) return fail(TaskError{kRestoreWhileBusyText, {}});
    std::string secret;
    // Only a bundle has a password to ask for. Any other path, such as a legacy ZIP, goes on with
    // the secret left empty.
    if (is_recovery_bundle_path(path)) {
        auto password = Dialogs::instance().get_text(&window_, t("restore_backup"), kPasswordPrompt, true);
        if (!password || password->isEmpty()) return;
        secret = ss(*password);
    }
    // Nothing in the window changes until the success callback runs; after a failure the session
    // stays as it was and only the error is shown.
    const bool started = window_.run_in_background<RestoreOutcome>(
        t("restore_backup"),
        [path, secret](TaskControl& control) mutable {
            RestoreOutcome outcome = restore_backup(path, secret, control.context());
            secure_wipe(secret);
            return outcome;
        },
        [this](RestoreOutcome) {
            // The session belonged to the replaced account: it ends, and the window reads the
            // restored database.
            window_.panic_lock(window_.text()("backup_restored"));
            window_.set_status(window_.text()("backup_restored"));
            window_.refresh_all();
        },
        fail);
    secure_wipe(secret);
    // The busy check at the top holds only for that moment, and the password question may come in
    // between. If the runner refuses the start after all, the owner sees the same message instead
    // of nothing.
    if (!started) fail(TaskError{kRestoreWhileBusyText, {}});
}

void BackupWizard::restore_when_idle(const fs::path& path) {
    // The start-up checks may still hold the runner when a bundle is given on the command line.
    if (!window_.runner().busy()) return restore_from(path);
    // The connection is single-shot, because otherwise every later idle signal would restore the
    // bundle again. The path is captured by value, as this function returns long before the signal
    // comes.
    QObject::connect(
        &window_.runner(), &BusyRunner::idle, &window_, [this, path] { restore_from(path); }, Qt::SingleShotConnection);
}

void BackupWizard::open_recovery_wizard() {
    window_.touch_activity();
    // One wizard at a time: a second request brings the open dialog to the front.
    if (wizard_) {
        wizard_->raise();
        wizard_->activateWindow();
        return;
    }
    const UiText& t = window_.text();
    auto* dialog = new QDialog(&window_);
    // Closing deletes the dialog, and the QPointer in wizard_ then turns null by itself. That is
    // how the check above knows that a new one has to be built.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName("recovery_wizard");
    dialog->setWindowTitle(t("recovery_wizard"));
    dialog->setAccessibleName(t("recovery_wizard"));
    dialog->resize(560, 320);
    auto* layout = new QVBoxLayout(dialog);
    auto* guide = new QLabel(
        "Recovery wizard:\n\n1. Export a signed diagnostics bundle.\n2. Create an encrypted backup package.\n3. Use "
        "Recovery to reset the login password if needed.\n4. Restore backup on a clean device.",
        dialog);
    guide->setObjectName("recovery_wizard_text");
    guide->setWordWrap(true);
    guide->setAccessibleName(guide->text());
    layout->addWidget(guide, 1);
    auto* buttons = new QHBoxLayout();
    auto* diagnostics = keyed_button(t, "diagnostics_export", dialog);
    auto* backup = keyed_button(t, "backup_wizard", dialog);
    auto* recovery = keyed_button(t, "recovery", dialog);
    auto* close = keyed_button(t, "close", dialog);
    for (auto* b : {diagnostics, backup, recovery, close}) buttons->addWidget(b);
    layout->addLayout(buttons);
    // Each connection has the dialog as its context object, so it ends when the dialog is deleted.
    QObject::connect(diagnostics, &QPushButton::clicked, dialog, [this] { export_diagnostics(); });
    QObject::connect(backup, &QPushButton::clicked, dialog, [this] { export_backup(); });
    QObject::connect(recovery, &QPushButton::clicked, dialog, [this] {
        // Resetting the login password from here is a security action of a signed-in owner.
        try {
            // The error is caught inside the handler because Qt does not support exceptions that
            // leave a slot.
            window_.require_session();
        } catch (const KeyedError& e) {
            return window_.show_error("recovery", TaskError{qs(e.what()), qs(e.key())});
        }
        window_.sign_in().recover_password();
    });
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    wizard_ = dialog;
    dialog->show();
}

void BackupWizard::export_diagnostics() {
    window_.touch_activity();
    const UiText& t = window_.text();
    auto target = Dialogs::instance().save_file(&window_, t("diagnostics_export"),
                                                app_dir_file("marvolane-diagnostics.zip"), "ZIP Files (*.zip)");
    if (!target || target->isEmpty()) return;
    const fs::path output = ss(*target);
    // The bundle function returns a pair, and only its first part, the path for the status line,
    // is passed on.
    window_.run_in_background<fs::path>(
        t("diagnostics_export"),
        [output](TaskControl&) { return export_signed_diagnostics_bundle(output).first; },
        [this](fs::path written) { window_.set_status(window_.text()("diagnostics_export") + ": " + qs(written.string())); },
        [this](const TaskError& e) { window_.show_error("diagnostics_export", e, "diagnostics-export:"); });
}

void BackupWizard::export_settings_dialog() {
    window_.touch_activity();
    const UiText& t = window_.text();
    auto target =
        Dialogs::instance().save_file(&window_, t("settings_export"), app_dir_file("settings-export.json"), kJsonFilter);
    if (!target || target->isEmpty()) return;
    const fs::path output = ss(*target);
    // This work has no result, so the success callback takes no argument, unlike the runs that
    // return a path.
    window_.run_in_background(
        t("settings_export"), [output](TaskControl&) { export_settings_file(output); },
        [this] { window_.set_status(window_.text()("settings_exported")); },
        [this](const TaskError& e) { window_.show_error("settings_export", e, "settings-export:"); });
}

void BackupWizard::import_settings_dialog() {
    window_.touch_activity();
    const UiText& t = window_.text();
    const QStringList chosen =
        Dialogs::instance().open_files(&window_, t("import_settings"), qs(get_app_dir().string()), kJsonFilter);
    if (chosen.isEmpty()) return;
    const fs::path source = ss(chosen.front());
    window_.run_in_background(
        t("import_settings"), [source](TaskControl&) { import_settings_file(source); },
        [this] {
            window_.set_status(window_.text()("settings_imported"));
            // Runs after the import has succeeded, so that the window is refreshed with the new
            // settings in place.
            window_.refresh_all();
        },
        [this](const TaskError& e) { window_.show_error("import_settings", e, "settings-import:"); });
}

void BackupWizard::apply_language() {
    // With no wizard open there is nothing to do, as the next one reads its texts while it is
    // being built.
    if (!wizard_) return;
    const UiText& t = window_.text();
    wizard_->setWindowTitle(t("recovery_wizard"));
    for (const char* key : {"diagnostics_export", "backup_wizard", "recovery", "close"}) {
        // The lookup goes by object name, and a key without a matching button is passed over. The
        // accessible name is set again from the new label so that the two stay equal.
        if (auto* b = wizard_->findChild<QPushButton*>(key)) {
            b->setText(t(key));
            b->setAccessibleName(b->text());
        }
    }
}

}  // namespace marvolane
