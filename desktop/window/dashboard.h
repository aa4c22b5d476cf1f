#pragma once
// The integrity dashboard, the stat cards, the audit tab and the management tab of the vault
// window.
//
// The integrity walk runs on the busy runner as a task that makes way for the owner's actions
// (BusyRunner::start_yielding), with its progress and a Stop button under the dashboard. The mail
// diagnostics may wait on the relay, so they are asked on a reader of their own; the audit rows
// and the management summary are small reads on the window's reader. Texts are only set when
// they changed.
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flows/dashboard.h"
#include "flows/management.h"
#include "window/window_area.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QWidget;

namespace marvolane {

class DuzezaDirurWindow;
class StoreReader;

class DashboardView : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit DashboardView(DuzezaDirurWindow& window);
    ~DashboardView() override;

    // ---- WindowArea ----
    void apply_language() override;
    void refresh() override;
    void on_lock() override;

    void refresh_dashboard();
    void refresh_audit();
    void refresh_management_summary();

    // Labels in the window's language, for the flows that build the texts.
    LabelLookup labels() const;

    // The mail diagnostics as last asked (shared with the health check).
    MailDiagnosticsCache& mail_cache() { return mail_; }
    // The stat values kept but not shown: "mail", "secret" and "session".
    QString hidden_stat(const std::string& key) const;

    // A progress receiver for a walk on the worker: it posts each report to the progress row
    // under the dashboard, whose Stop button asks the runner's task to stop.
    ProgressReceiver walk_progress();
    void end_walk_progress();

    // Tests: the number of walks started, and a hook run on the worker at the start and after
    // each progress report.
    int walks_started() const { return walks_started_; }
    void set_walk_hook_for_tests(std::function<void()> hook) { walk_hook_ = std::move(hook); }

private:
    void build_progress_row();
    void start_walk(const std::string& signature);
    void ask_mail_diagnostics();
    void show_report(const IntegrityReport& report);
    void show_progress(std::int64_t done, std::int64_t total);
    void show_locked();
    std::int64_t file_count() const;

    DuzezaDirurWindow& window_;
    StoreReader* mail_reader_ = nullptr;
    IntegrityReportCache integrity_;
    MailDiagnosticsCache mail_;
    bool walk_running_ = false;
    bool walk_deferred_ = false;  // put off while a task ran: started when the runner is idle
    bool mail_pending_ = false;
    int walks_started_ = 0;
    std::function<void()> walk_hook_;
    std::map<std::string, QString> hidden_stats_;
    std::optional<std::vector<AuditLogRow>> audit_rows_;
    std::optional<ManagementData> management_;
    QString dashboard_error_;

    QWidget* progress_row_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QTimer* progress_delay_ = nullptr;
};

// Sets the text only when it differs from what is shown (keeps the reader's scroll position).
void set_text_if_changed(QTextEdit* edit, const QString& text);

}  // namespace marvolane
