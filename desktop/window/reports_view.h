#pragma once
// The log viewer, the signed diagnostics bundle and the compliance export of the Admin menu.
// Reading the log's tail, writing bundles and reports run off the user-interface thread.
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>

#include "window/window_area.h"

class QDialog;

namespace marvolane {

class DuzezaDirurWindow;

class ReportsView : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit ReportsView(DuzezaDirurWindow& window);

    void apply_language() override;

    // A dialog with the last 300 lines of the structured log.
    void show_log_viewer();
    // Asks where to save, then writes the signed bundle of the log and the database file. The
    // recovery wizard offers it too.
    void export_diagnostics_dialog();
    // The printable page, the signed audit report and the metadata snapshot in reports/; the
    // page is then opened in the default browser.
    void export_compliance_report();

    QDialog* log_dialog() const { return log_dialog_; }
    // Tests: what opens the finished page (the default application otherwise).
    void set_page_opener_for_tests(std::function<void(const std::filesystem::path&)> opener) {
        page_opener_ = std::move(opener);
    }

private:
    void present_log(const QStringList& lines);

    DuzezaDirurWindow& window_;
    QPointer<QDialog> log_dialog_;
    std::optional<QStringList> log_lines_;
    std::function<void(const std::filesystem::path&)> page_opener_;
};

}  // namespace marvolane
