/*
 * Takes the user from the "check_updates" action to a downloaded release. The constructor
 * registers the action; check_for_updates fetches the manifest as a background task, offer shows
 * the outcome and asks, and download runs a second task while show_progress_dialog displays its
 * progress. The callbacks capture `this`, so the view must outlive the tasks it starts. Failures
 * of both tasks end in show_failure, while a stopped task does not.
 */
#include "window/update_check.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

QString status_text(const UpdateCheck& check) {
    QStringList lines;
    for (const auto& line : check.status_lines) lines << qs(line);
    return lines.join('\n');
}

}  // namespace

UpdateCheckView::UpdateCheckView(DuzezaDirurWindow& window) : window_(window) {
    window_.set_action_handler("check_updates", [this] { check_for_updates(); });
}

void UpdateCheckView::check_for_updates() {
    window_.touch_activity();
    window_.run_in_background<UpdateCheck>(
        window_.text()("update_checking"), [](TaskControl&) { return check_update_manifest(kDesktopVersion); },
        [this](UpdateCheck check) { offer(check); },
        [this](const TaskError& error) {
            // A check that was stopped ends without a message.
            if (!error.stopped) show_failure(error.text);
        });
}

void UpdateCheckView::show_failure(const QString& error) {
    const UiText& t = window_.text();
    const QString text = t.format("update_check_failed", {{"error", ss(error)}});
    window_.notices().show_dialog(NoticeLevel::critical, t("check_updates"), text, "update-check:" + text);
}

void UpdateCheckView::offer(const UpdateCheck& check) {
    const UiText& t = window_.text();
    Dialogs& dialogs = Dialogs::instance();
    QWidget* parent = window_.window_widget();
    const UpdateCandidate& candidate = check.candidate;
    const QString details = status_text(check) + "\n\nRelease notes:\n" + qs(check.notes_block);
    // A required update goes on even when update_available is false.
    if (!candidate.update_available && !candidate.update_required) {
        window_.set_status(t("app_up_to_date"));
        dialogs.information(parent, t("check_updates"), t("app_up_to_date") + ".\n\n" + details);
        return;
    }
    const QString message = "A newer Marvolane desktop release is available.\n\n" + details;
    window_.set_status(t.format("update_available_status", {{"latest", candidate.latest_version}}));
    if (!candidate.downloadable()) {
        dialogs.warning(parent, t("check_updates"), message + "\n\n" + kUpdateNotDownloadedText);
        return;
    }
    if (!dialogs.ask_yes_no(parent, t("check_updates"), message + "\n\n" + kUpdateDownloadQuestion)) return;
    download(candidate);
}

// `candidate` belongs to the check result, which is gone once offer's caller returns, so the task
// and its success callback each hold a copy.
void UpdateCheckView::download(const UpdateCandidate& candidate) {
    const bool started = window_.run_in_background<fs::path>(
        window_.text()("update_downloading"),
        [candidate](TaskControl& control) { return download_update(control.context(), candidate); },
        [this, candidate](fs::path path) {
            if (progress_dialog_) progress_dialog_->close();
            const UiText& t = window_.text();
            const QString saved = t("update_saved_to") + "\n" + qs(path.string());
            QWidget* parent = window_.window_widget();
#ifdef _WIN32
            // A file ending in .exe, in upper or lower case, is started as an installer; other
            // packages fall through to the plain notice of where they were saved.
            if (qs(path.extension().string()).compare(".exe", Qt::CaseInsensitive) == 0) {
                window_.set_status(qs("Verified update downloaded: " + candidate.latest_version + ". Starting installer..."));
                Dialogs::instance().information(
                    parent, t("update_downloaded"),
                    saved + "\n\n" +
                        QString::fromUtf8("Güncelleme doğrulandı. Marvolane şimdi kapanacak ve kurulum otomatik başlayacak."));
                // Only a package whose SHA-256 matched a verified manifest reaches this point.
                QProcess::startDetached(qs(path.string()), {});
                // The installer was started detached, so it keeps running when this process ends.
                window_.close();
                return;
            }
            Dialogs::instance().information(parent, t("update_downloaded"), saved);
#elif defined(__linux__)
            (void)candidate;
            Dialogs::instance().information(parent, t("update_downloaded"),
                                            saved + "\n\n" + qs(linux_update_downloaded_text()));
#else
            (void)candidate;
            Dialogs::instance().information(parent, t("update_downloaded"), saved);
#endif
        },
        [this](const TaskError& error) {
            if (progress_dialog_) progress_dialog_->close();
            // A stopped download only changes the status line; the error dialog is left for real
            // failures.
            if (error.stopped) {
                window_.set_status(window_.text()("update_download_stopped"));
                return;
            }
            show_failure(error.text);
        });
    // Without a started task there would be no progress to show.
    if (started) show_progress_dialog();
}

void UpdateCheckView::show_progress_dialog() {
    const UiText& t = window_.text();
    auto* dialog = new QDialog(window_.window_widget());
    progress_dialog_ = dialog;
    dialog->setObjectName("update_progress_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setStyleSheet(window_.styleSheet());
    dialog->setWindowTitle(t("check_updates"));
    dialog->resize(440, 150);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(10);
    auto* label = new QLabel(t("update_downloading"), dialog);
    label->setObjectName("update_progress_label");
    label->setProperty("state_label", true);
    label->setAccessibleDescription("update_progress_label");
    auto* bar = new QProgressBar(dialog);
    bar->setObjectName("update_progress");
    bar->setAccessibleName(t("update_downloading"));
    // An empty range makes Qt show a busy indicator, used until a total size is known.
    bar->setRange(0, 0);
    auto* stop = new QPushButton(t("stop_task"), dialog);
    stop->setObjectName("stop_task");
    stop->setAccessibleName(t("stop_task"));
    stop->setProperty("styleName", "SecondaryButton");
    // Push buttons in a dialog are auto-default otherwise, and Enter could press Stop.
    stop->setAutoDefault(false);
    // Only asks the task to stop. The dialog stays open until a callback in download closes it.
    connect(stop, &QPushButton::clicked, this, [this] { window_.runner().request_stop(StopReason::cancel); });
    // Closing the dialog while the package arrives stops the download as well.
    connect(dialog, &QDialog::rejected, this, [this] {
        // Closing a visible QDialog goes through reject(), so the close at the end of a download
        // arrives here as well; the busy test limits the request to a running task.
        if (window_.runner().busy()) window_.runner().request_stop(StopReason::cancel);
    });
    // `bar` is the context object, so Qt drops this connection when the dialog's widgets are
    // destroyed.
    connect(&window_.runner(), &BusyRunner::progress, bar, [bar, label, base = t("update_downloading")](const QVariantMap& progress) {
        if (progress.value("action").toString() != "Downloading") return;
        const QLocale locale;
        const qlonglong received = progress.value("processed").toLongLong();
        const qlonglong total = progress.value("total").toLongLong();
        QString amount = locale.formattedDataSize(received);
        // A missing total reads as 0 and leaves the bar in its busy state. With 1536 of 3072 bytes
        // and a percent of 50, the bar moves to 50 and the label ends in "1.50 KiB / 3.00 KiB" in
        // an English locale.
        if (total > 0) {
            bar->setRange(0, 100);
            bar->setValue(progress.value("percent").toInt());
            amount += " / " + locale.formattedDataSize(total);
        }
        label->setText(base + "\n" + amount);
    });
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(stop);
    layout->addWidget(label);
    layout->addWidget(bar);
    layout->addLayout(buttons);
    // show() returns at once, so the event loop goes on and can deliver progress.
    dialog->show();
}

}  // namespace marvolane
