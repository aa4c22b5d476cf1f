/*
 * Puts the running task's progress and the rows of unfinished jobs on one tab page. The window's
 * timers and its lock signal lead to refresh_jobs_view, which reads rows through the window's
 * reader and hands them to apply_rows; that compares a signature and either rebuilds the list or
 * redraws just the summary. The row buttons write a new status or start the retry steps, and both
 * ways end in another refresh. The signature, the counts line and the two read flags carry the
 * state from one refresh to the next, so a change to one path has to keep them in step for the
 * others.
 */
#include "window/jobs_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "base/text.h"
#include "engine/streaming.h"
#include "flows/vault_files.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/store_reader.h"

namespace marvolane {

namespace {

// The key becomes the object name and the accessible description, not the visible text, which the
// caller sets later. Wrapping is on by default; the status badge turns it off again.
QLabel* state_label(const char* key, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(key);
    label->setAccessibleDescription(key);
    label->setProperty("state_label", true);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The window must already hold the jobs_tab page with a QVBoxLayout on it, because the widgets are
// added to that layout straight away. No texts are set here and no rows are read: apply_language
// does both, so it has to run before the tab shows anything useful.
JobsView::JobsView(DuzezaDirurWindow& window) : window_(window) {
    QWidget* page = window_.widgets().tab_pages.at("jobs_tab");
    // The tab's placeholder text gives way to the view.
    if (QTextEdit* placeholder = window_.widgets().tab_texts.at("jobs_tab")) placeholder->hide();
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    title_ = new QLabel(page);
    title_->setObjectName("CardTitle");
    summary_ = state_label("jobs_summary", page);
    bar_ = new QProgressBar(page);
    bar_->setObjectName("jobs_progress");
    bar_->setRange(0, 100);
    bar_->setValue(0);
    list_ = new QListWidget(page);
    list_->setObjectName("job_list");
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setSpacing(3);
    layout->addWidget(title_);
    layout->addWidget(summary_);
    layout->addWidget(bar_);
    // The stretch of 1 gives the list the spare height; the title, summary and bar keep their own.
    layout->addWidget(list_, 1);

    connect(window_.timer("jobs"), &QTimer::timeout, this, [this] { refresh_jobs_view(); });
    // Progress reports start the 120 ms timer: the summary follows without a store read.
    connect(window_.timer("progress"), &QTimer::timeout, this, [this] { show_summary(); });
    // The read is filtered by the signed-in user, so rows read before a lock or unlock may no
    // longer fit the session.
    connect(&window_, &DuzezaDirurWindow::lock_state_changed, this, [this] { refresh_jobs_view(); });
}

JobsView::~JobsView() = default;

// The title and accessible names change at once, but the rows and the counts line change when the
// read comes back. A read already under way also rebuilds with the new language, since the
// signature is compared at its end.
void JobsView::apply_language() {
    title_->setText(window_.text()("job_queue_progress"));
    list_->setAccessibleName(window_.text()("jobs_tab"));
    bar_->setAccessibleName(window_.text()("job_queue_progress"));
    signature_.clear();  // the rows carry texts of the old language
    refresh_jobs_view();
}

// An empty map means that no task reports progress. A key missing from a map that isn't empty
// reads as zero or as an empty string, so a partial report still gives a usable value.
std::optional<ProgressReport> JobsView::progress() const {
    const QVariantMap& map = window_.state().progress_state;
    if (map.isEmpty()) return std::nullopt;
    ProgressReport report;
    report.action = ss(map.value("action").toString());
    report.processed = map.value("processed").toLongLong();
    report.total = map.value("total").toLongLong();
    report.percent = map.value("percent").toInt();
    report.speed = map.value("speed").toDouble();
    report.eta_seconds = map.value("eta_seconds").toLongLong();
    return report;
}

// Speed and remaining time are held at zero or above before formatting: a speed of -3.0 shows as 0
// bytes, and 1536.7 is cut to 1536. The percentage is printed as reported; only the bar clamps it.
QString JobsView::summary_line(const ProgressReport& report) const {
    const UiText& text = window_.text();
    const std::string action = text::ascii_lower(report.action);
    // Matching ignores ASCII case, so "Encrypting" finds its translation. An action with no case
    // here is shown in its original spelling rather than dropped.
    const QString shown = action == "encrypting"   ? text("job_action_encrypting")
                          : action == "decrypting" ? text("job_action_decrypting")
                          : action.empty()         ? text("job_action_working")
                                                   : qs(report.action);
    return text.format("jobs_summary_progress",
                       {{"action", ss(shown)},
                        {"percent", std::to_string(report.percent)},
                        {"speed", format_file_size(static_cast<std::int64_t>(std::max(0.0, report.speed)))},
                        {"eta", std::to_string(std::max<std::int64_t>(0, report.eta_seconds))}});
}

// Joins the live report with counts_line_, which apply_rows left from the last rebuild, so this
// can run on a progress tick without new rows.
void JobsView::show_summary() {
    const std::optional<ProgressReport> report = progress();
    QString line = report ? summary_line(*report) : window_.text()("no_active_job");
    if (!counts_line_.isEmpty()) line += "\n" + counts_line_;
    summary_->setText(line);
    // QProgressBar ignores a value outside its range, so 104 is brought to 100; passed on as it
    // is, it would leave the bar at its former position.
    bar_->setValue(report ? std::clamp(report->percent, 0, 100) : 0);
}

// One read runs at a time. Calls made meanwhile just set read_again_, so three requests during a
// read lead to one further read, not three.
void JobsView::refresh_jobs_view() {
    if (read_pending_) {
        read_again_ = true;
        return;
    }
    read_pending_ = true;
    // The name is copied here because the read runs on another thread and must not look into the
    // window state. With nobody signed in, the session is not touched and the read gets an empty
    // optional.
    const std::optional<std::string> user =
        window_.state().signed_in() ? std::optional<std::string>(window_.state().session->username) : std::nullopt;
    window_.reader().read<std::vector<JobRow>>(
        [user] { return read_incomplete_jobs(user); },
        [this](std::vector<JobRow> rows) {
            // The flag must drop before the follow-up call below; otherwise that call would take
            // its early return and wait for a read that no longer runs.
            read_pending_ = false;
            apply_rows(std::move(rows));
            // std::exchange resets the request before the next read starts, so one request can't
            // set off an endless chain of reads.
            if (std::exchange(read_again_, false)) refresh_jobs_view();
        },
        [this](const std::string&) {
            // A failed read leaves the rows and signature as they were, but it must still release
            // the flag, or later refreshes would be turned away.
            read_pending_ = false;
            if (std::exchange(read_again_, false)) refresh_jobs_view();
        });
}

void JobsView::apply_rows(std::vector<JobRow> rows) {
    jobs_present_ = !rows.empty();
    // The current progress goes into the signature along with the rows. When the result equals the
    // last one the widgets stay in place, which keeps scroll position and keyboard focus.
    const std::string signature = jobs_signature(progress(), rows);
    if (signature == signature_) {
        show_summary();
        return;
    }
    signature_ = signature;
    ++rebuilds_;
    // Clearing drops the old items together with their row widgets, so a pointer from row_widget
    // must not be kept across a rebuild.
    list_->clear();
    if (rows.empty()) {
        counts_line_.clear();
        auto* item = new QListWidgetItem(window_.text()("no_jobs"), list_);
        item->setFlags(Qt::ItemIsEnabled);
    } else {
        // The counts cover the whole result while the list stops at kJobRowsShown: with 40 rows,
        // 40 are counted and 25 are listed.
        const JobCounts counts = count_jobs(rows);
        counts_line_ = window_.text().format("jobs_counts", {{"running", std::to_string(counts.running)},
                                                             {"paused", std::to_string(counts.paused)},
                                                             {"completed", std::to_string(counts.completed)}});
        for (std::size_t i = 0; i < rows.size() && i < kJobRowsShown; ++i) {
            auto* item = new QListWidgetItem(list_);
            item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(rows[i].id));
            item->setFlags(Qt::ItemIsEnabled);
            QWidget* widget = build_job_row_widget(rows[i]);
            // A list item does not measure the widget placed on it, so the height has to be handed
            // over or the row would be cut to that of an empty text line.
            item->setSizeHint(widget->sizeHint());
            list_->setItemWidget(item, widget);
        }
    }
    show_summary();
}

QWidget* JobsView::build_job_row_widget(const JobRow& row) {
    const UiText& text = window_.text();
    auto* widget = new QWidget(list_);
    widget->setObjectName("job_row_" + QString::number(row.id));
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);

    auto* head = new QHBoxLayout();
    auto* title = new QLabel(qs(job_title(row)), widget);
    title->setObjectName("job_title");
    title->setStyleSheet("font-weight: 700;");
    auto* badge = state_label("job_status", widget);
    badge->setWordWrap(false);
    const std::string status = text::ascii_lower(row.status);
    // The lower-cased status forms the text key and the upper-cased one is the fallback: "Paused"
    // looks up job_status_paused, and would read PAUSED without a text.
    badge->setText(text("job_status_" + status, text::ascii_upper(row.status)));
    badge->setStyleSheet(QString("background: %1; color: white; font-weight: bold; border-radius: 8px; "
                                 "padding: 2px 8px;")
                             .arg(qs(job_status_colour(row.status))));
    head->addWidget(title, 1);
    head->addWidget(badge);
    layout->addLayout(head);

    auto* detail = state_label("job_detail", widget);
    // The detail line is built from a copy, so the job type can be swapped for its display name
    // while the row keeps the stored value.
    JobRow shown = row;
    shown.job_type = ss(text("job_type_" + row.job_type, row.job_type));
    detail->setText(qs(job_detail_line(shown)));
    layout->addWidget(detail);
    auto* bar = new QProgressBar(widget);
    bar->setObjectName("job_progress");
    bar->setAccessibleName(qs(job_title(row)));
    bar->setRange(0, 100);
    bar->setValue(job_percent(row.processed_bytes, row.total_bytes));
    bar->setMaximumHeight(14);
    bar->setTextVisible(false);
    layout->addWidget(bar);

    const JobButtons enabled = job_buttons(row.status);
    auto* buttons = new QHBoxLayout();
    // The click handler captures the id by value, because the row reference ends with apply_rows,
    // long before a click. Buttons that don't apply to the status are disabled, not left out.
    auto add = [&](const char* key, bool on, auto slot) {
        auto* button = new QPushButton(text(key), widget);
        button->setObjectName(key);
        button->setAccessibleName(text(key));
        button->setToolTip(text.tooltip(key));
        button->setProperty("styleName", "SecondaryButton");
        button->setEnabled(on);
        const std::int64_t id = row.id;
        connect(button, &QPushButton::clicked, this, [this, slot, id] { (this->*slot)(id); });
        buttons->addWidget(button);
    };
    add("pause_job", enabled.pause, &JobsView::pause_job_by_id);
    add("retry_job", enabled.retry, &JobsView::retry_job_by_id);
    add("cancel_job", enabled.cancel, &JobsView::cancel_job_by_id);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return widget;
}

// Finds a row by the id stored on its item. A job beyond the shown limit gives null, and so does
// the "no jobs" line, which has no widget.
QWidget* JobsView::row_widget(std::int64_t id) const {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        if (item->data(Qt::UserRole).toLongLong() == id) return list_->itemWidget(item);
    }
    return nullptr;
}

// ---- control --------------------------------------------------------------------------------

void JobsView::set_status_of(std::int64_t id, const char* status, StopReason reason) {
    // A job this window runs stops at its next chunk through the runner; the row is written too,
    // which is all a job of another program needs.
    if (job_running_in_this_process(id) && window_.runner().busy()) window_.runner().request_stop(reason);
    // Copied into a string because the read lambda runs later, on the reader.
    const std::string wanted = status;
    // Success and failure both end in a refresh, so the list shows what the store holds and not
    // what was asked for.
    window_.reader().read<bool>([id, wanted] { return request_job_status(id, wanted); },
                                [this](bool) { refresh_jobs_view(); }, [this](const std::string&) { refresh_jobs_view(); });
}

void JobsView::pause_job_by_id(std::int64_t id) { set_status_of(id, "paused", StopReason::pause); }

void JobsView::cancel_job_by_id(std::int64_t id) { set_status_of(id, "cancelled", StopReason::cancel); }

// The steps run in order: check the session, begin the retry in the store, ask for the vault
// password, then start the background task. Once begin_job_retry has returned a plan, leaving
// before the task starts must go through abandon.
void JobsView::retry_job_by_id(std::int64_t id) {
    const QString title = window_.text()("retry_job");
    auto fail = [this, title, id](const QString& message) {
        window_.notices().show_dialog(NoticeLevel::critical, title, message,
                                      "retry-job:" + QString::number(id) + ":" + message);
        refresh_jobs_view();
    };
    window_.touch_activity();
    try {
        window_.require_session();
    } catch (const std::exception& e) {
        // A KeyedError is shown in the window's language with its own message as fallback; other
        // exceptions show their message unchanged.
        const auto* keyed = dynamic_cast<const KeyedError*>(&e);
        fail(keyed ? window_.text()(keyed->key(), e.what()) : qs(e.what()));
        return;
    }
    // The copy keeps the session for the later callbacks and the task, even if the window's state
    // changes while the dialog is open.
    const UserSession session = *window_.state().session;
    window_.reader().read<std::optional<RetryPlan>>(
        [id] { return begin_job_retry(id); },
        [this, id, title, session, fail](std::optional<RetryPlan> plan) {
            if (!plan) {  // the job went meanwhile
                refresh_jobs_view();
                return;
            }
            refresh_jobs_view();
            const auto typed = Dialogs::instance().get_text(&window_, title, window_.text()("vault_password"), true);
            // A dismissed dialog and an entry of blanks both end up empty, and both abandon the
            // retry.
            const std::string password = typed ? text::trim(ss(*typed)) : std::string();
            auto abandon = [this, id] {
                window_.reader().read<bool>([id] {
                    abandon_job_retry(id);
                    return true;
                }, [this](bool) { refresh_jobs_view(); });
            };
            if (password.empty()) {
                abandon();
                return;
            }
            // The shared pointer lets copies of the task lambda hold one secret instead of
            // duplicating it.
            const auto secret = std::make_shared<SecretString>(password);
            const RetryPlan retry = *plan;
            const bool started = window_.run_in_background(
                title, [retry, secret, session](TaskControl& control) {
                    run_job_retry(control.context(), retry, secret->view(), session);
                },
                [this] {
                    window_.refresh_all();
                    refresh_jobs_view();
                },
                [this, fail](const TaskError& error) {
                    fail(error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text)));
                });
            // If the runner did not take the task, nothing would carry on the retry already begun
            // in the store, so it is given back.
            if (!started) abandon();
        },
        [fail](const std::string& error) { fail(qs(error)); });
}

}  // namespace marvolane
