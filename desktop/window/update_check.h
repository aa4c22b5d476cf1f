#pragma once
// "Check for Updates": the manifest is loaded and verified on the busy runner, the owner decides
// from what it says, and a verified package is downloaded on the runner with its progress and a
// Stop button. Only a package named by a verified manifest and matching its SHA-256 is kept, and
// only such a package is ever started (on Windows, as the installer).
#include <QObject>
#include <QPointer>

#include "runtime/update_utils.h"
#include "window/window_area.h"

class QDialog;

namespace marvolane {

class DuzezaDirurWindow;

class UpdateCheckView : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit UpdateCheckView(DuzezaDirurWindow& window);

    void check_for_updates();

    // The download's progress dialog while it runs (tests).
    QDialog* progress_dialog() const { return progress_dialog_; }

private:
    void offer(const UpdateCheck& check);
    void download(const UpdateCandidate& candidate);
    void show_progress_dialog();
    void show_failure(const QString& error);

    DuzezaDirurWindow& window_;
    QPointer<QDialog> progress_dialog_;
};

}  // namespace marvolane
