#pragma once
// The Jobs tab: the live progress of the running task and the incomplete jobs, each with pause,
// retry and cancel. The rows are read off the user-interface thread every 1200 ms and rebuilt only
// when what they show changed (at most 25); progress reports redraw the summary at most every
// 120 ms without reading the store. A job this window runs stops at once through the runner's
// stop request; a job of another program stops through its job row at its next checkpoint.
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flows/jobs.h"
#include "window/window_area.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QWidget;

namespace marvolane {

class DuzezaDirurWindow;

class JobsView : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit JobsView(DuzezaDirurWindow& window);
    ~JobsView() override;

    // ---- WindowArea ----
    void apply_language() override;
    void refresh() override { refresh_jobs_view(); }

    // Reads the jobs off the user-interface thread and shows them; a refresh asked for while one
    // runs is run once more after it.
    void refresh_jobs_view();
    void pause_job_by_id(std::int64_t id);
    void cancel_job_by_id(std::int64_t id);
    void retry_job_by_id(std::int64_t id);

    // ---- tests and screenshots ----
    QListWidget* list() const { return list_; }
    QLabel* summary() const { return summary_; }
    QProgressBar* progress_bar() const { return bar_; }
    bool jobs_present() const { return jobs_present_; }
    bool read_pending() const { return read_pending_; }
    int rebuild_count() const { return rebuilds_; }
    // The row widget of a job, when it is shown.
    QWidget* row_widget(std::int64_t id) const;

private:
    void apply_rows(std::vector<JobRow> rows);
    void show_summary();
    QString summary_line(const ProgressReport& report) const;
    QWidget* build_job_row_widget(const JobRow& row);
    void set_status_of(std::int64_t id, const char* status, StopReason reason);
    std::optional<ProgressReport> progress() const;

    DuzezaDirurWindow& window_;
    QLabel* title_ = nullptr;
    QLabel* summary_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QListWidget* list_ = nullptr;
    std::string signature_;
    QString counts_line_;
    bool jobs_present_ = false;
    bool read_pending_ = false;
    bool read_again_ = false;
    int rebuilds_ = 0;
};

}  // namespace marvolane
