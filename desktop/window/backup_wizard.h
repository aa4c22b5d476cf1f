#pragma once
// The backup area of the window: exporting a recovery bundle, restoring one (or a legacy ZIP),
// the recovery wizard, and the settings export and import. The work runs on the busy runner; the
// questions are dialogs on the user-interface thread before it starts.
#include <QPointer>
#include <QString>

#include <filesystem>
#include <string>

#include "window/window_area.h"

class QDialog;

namespace marvolane {

class DuzezaDirurWindow;

class BackupWizard : public WindowArea {
public:
    explicit BackupWizard(DuzezaDirurWindow& window);

    void export_backup();
    // Asks for a bundle or legacy ZIP, then restores it.
    void import_backup();
    // Restores `path` (a double-clicked bundle given on the command line, or the chosen file).
    void restore_from(const std::filesystem::path& path);
    // The same once the runner is idle.
    void restore_when_idle(const std::filesystem::path& path);
    void open_recovery_wizard();
    void export_settings_dialog();
    void import_settings_dialog();
    // The wizard dialog while it is open (tests).
    QDialog* wizard_dialog() const { return wizard_; }

    void apply_language() override;

private:
    void export_diagnostics();
    // The sensitive-operation guard: strict zero-knowledge mode with a runtime risk or an invalid
    // settings signature refuses.
    void ensure_runtime_safe() const;
    QString app_dir_file(const char* name) const;

    DuzezaDirurWindow& window_;
    QPointer<QDialog> wizard_;
};

}  // namespace marvolane
