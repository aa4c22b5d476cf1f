/*
 * Serves three actions: showing the end of the log, exporting a signed diagnostics bundle, and
 * exporting the compliance report together with a signed audit report. The constructor registers
 * them under the window's action names. Each hands its file work to the window's reader or
 * background runner, and callbacks present the result or the error. The log viewer also keeps its
 * last lines in log_lines_, so a language change can redraw it without reading the log again.
 */
#include "window/reports_view.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <tuple>

#include "engine/item_support.h"
#include "runtime/app_runtime.h"
#include "runtime/audit_report.h"
#include "store/secure_db.h"
#include "window/dashboard.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/store_reader.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Upper limit for one reading of the viewer; older lines are left out.
inline constexpr int kLogViewerLines = 300;

// Bundles the paths from the worker into one value, since a task returns a single result to its
// callback.
struct ComplianceFiles {
    fs::path page;
    fs::path report;
    fs::path signature;
};

struct DiagnosticsFiles {
    fs::path bundle;
    fs::path signature;
};

}  // namespace

// The opener is stored as a function value, which the compliance export copies into its task.
ReportsView::ReportsView(DuzezaDirurWindow& window)
    : window_(window), page_opener_([](const fs::path& page) { open_with_default_app(page); }) {
    window_.set_action_handler("log_viewer", [this] { show_log_viewer(); });
    window_.set_action_handler("diagnostics_export", [this] { export_diagnostics_dialog(); });
    window_.set_action_handler("compliance_report", [this] { export_compliance_report(); });
}

void ReportsView::apply_language() {
    // Does nothing until a viewer is open and lines have been read; present_log then finds the
    // existing dialog and just rewrites its texts.
    if (log_dialog_ && log_lines_) present_log(*log_lines_);
}

// ---- log viewer -------------------------------------------------------------------------------

void ReportsView::show_log_viewer() {
    window_.touch_activity();
    // The log is read from its end: it only ever grows.
    window_.reader().read<QStringList>(
        [] {
            QStringList lines;
            for (const auto& line : tail_logs(kLogViewerLines)) lines << QString::fromStdString(line);
            return lines;
        },
        [this](QStringList lines) {
            // Stored before the viewer is filled, because apply_language later redraws from this
            // member.
            log_lines_ = std::move(lines);
            present_log(*log_lines_);
        },
        [this](const std::string& error) {
            window_.show_error("log_viewer", TaskError{qs(error), {}, false}, "log-viewer:");
        });
}

// Builds the dialog on the first call and reuses it afterwards; the part below the if block runs
// each time, so opening the viewer again and changing the language share one path.
void ReportsView::present_log(const QStringList& lines) {
    const UiText& t = window_.text();
    QDialog* dialog = log_dialog_;
    QTextEdit* text = nullptr;
    if (!dialog) {
        dialog = new QDialog(window_.window_widget());
        log_dialog_ = dialog;
        dialog->setObjectName("log_viewer_dialog");
        // Closing destroys the dialog, so log_dialog_ has to read as null afterwards for the next
        // call to build a new one.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setStyleSheet(window_.styleSheet());
        dialog->resize(760, 500);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(16, 14, 16, 12);
        layout->setSpacing(10);
        text = new QTextEdit(dialog);
        text->setObjectName("log_viewer_text");
        text->setReadOnly(true);
        text->setLineWrapMode(QTextEdit::NoWrap);
        auto* buttons = new QHBoxLayout();
        auto* export_button = new QPushButton(dialog);
        // The object name doubles as the text key: the loop below finds the button and its label
        // by the same string, so renaming one without the other breaks the lookup.
        export_button->setObjectName("diagnostics_export");
        export_button->setProperty("styleName", "SecondaryButton");
        export_button->setAutoDefault(false);
        connect(export_button, &QPushButton::clicked, this, [this] { export_diagnostics_dialog(); });
        auto* close = new QPushButton(dialog);
        close->setObjectName("close");
        close->setAutoDefault(false);
        connect(close, &QPushButton::clicked, dialog, &QDialog::close);
        buttons->addStretch(1);
        buttons->addWidget(export_button);
        buttons->addWidget(close);
        layout->addWidget(text, 1);
        layout->addLayout(buttons);
    }
    // Looked up by name because the pointer is still null when the dialog already existed.
    text = dialog->findChild<QTextEdit*>("log_viewer_text");
    dialog->setWindowTitle(t("log_viewer"));
    text->setAccessibleName(t("log_viewer"));
    for (const char* key : {"diagnostics_export", "close"}) {
        auto* button = dialog->findChild<QPushButton*>(key);
        button->setText(t(key));
        button->setAccessibleName(t(key));
    }
    set_text_if_changed(text, lines.isEmpty() ? t("log_viewer_empty", "No logs yet.") : lines.join('\n'));
    dialog->show();
    dialog->raise();
}

// ---- diagnostics --------------------------------------------------------------------------------

void ReportsView::export_diagnostics_dialog() {
    window_.touch_activity();
    const UiText& t = window_.text();
    // The application directory holds the default container: containers/<name>.
    const fs::path app_dir = window_.state().default_container_root.parent_path().parent_path();
    // For a default container at app/containers/main, going up two levels gives app, so the
    // suggested file is app/marvolane-diagnostics.zip.
    const auto chosen = Dialogs::instance().save_file(window_.window_widget(), t("diagnostics_export"),
                                                      qs((app_dir / "marvolane-diagnostics.zip").string()),
                                                      "ZIP Files (*.zip)");
    // A cancelled dialog and a blank name both end here, before a task is started.
    if (!chosen || chosen->trimmed().isEmpty()) return;
    const fs::path output(ss(*chosen));
    window_.run_in_background<DiagnosticsFiles>(
        t("diagnostics_export") + "...",
        [output](TaskControl&) {
            const auto [bundle, signature] = export_signed_diagnostics_bundle(output, {get_db_path()});
            return DiagnosticsFiles{bundle, signature};
        },
        [this](DiagnosticsFiles files) {
            // The texts are fetched again on completion, so the message follows the language in
            // use at that moment. Both paths are shown because the signature is a separate file
            // from the bundle.
            const UiText& text = window_.text();
            window_.set_status(text.format("diagnostics_exported", {{"name", files.bundle.filename().string()}}));
            Dialogs::instance().information(window_.window_widget(), text("diagnostics_export"),
                                            qs(files.bundle.string()) + "\n\n" + text("diagnostics_signature") + "\n" +
                                                qs(files.signature.string()));
        },
        [this](const TaskError& error) { window_.show_error("diagnostics_export", error, "diagnostics-export:"); });
}

// ---- compliance export -------------------------------------------------------------------------

void ReportsView::export_compliance_report() {
    window_.touch_activity();
    const UiText& t = window_.text();
    // The audit chain lives in the encrypted store; a locked window does not hand it out.
    if (!window_.state().signed_in()) {
        window_.notices().show_dialog(NoticeLevel::critical, t("compliance_report"), t("please_log_in_first"),
                                      "compliance-export:" + t("please_log_in_first"));
        return;
    }
    // Copied by value, so the worker calls its own copy and does not read the member from another
    // thread.
    const auto opener = page_opener_;
    window_.run_in_background<ComplianceFiles>(
        t("compliance_report") + "...",
        [opener](TaskControl&) {
            ComplianceFiles files;
            // The namespace is needed: inside this method the bare name would find the member
            // function itself.
            files.page = marvolane::export_compliance_report();
            // The page is written first because its folder decides where the signed report and its
            // signature go.
            std::tie(files.report, files.signature) = export_signed_audit_report(files.page.parent_path());
            // Runs on the worker once both exports have returned; if either throws, the page is
            // not opened.
            if (opener) opener(files.page);
            return files;
        },
        [this](ComplianceFiles files) {
            const UiText& text = window_.text();
            const QString page = qs(files.page.string());
            window_.notices().show_dialog(NoticeLevel::info, text("compliance_report"),
                                          text.format("printable_report", {{"path", files.page.string()}}),
                                          "compliance-export:" + page);
            window_.set_status(text("compliance_exported"));
        },
        [this](const TaskError& error) {
            // An error with a key is translated now, with its own text as the fallback; one
            // without a key is shown as it came.
            const QString message = error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text));
            window_.notices().show_dialog(NoticeLevel::critical, window_.text()("compliance_report"), message,
                                          "compliance-export:" + message);
        });
}

}  // namespace marvolane
