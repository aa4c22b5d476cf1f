/*
 * Fills the integrity, audit and management tabs and the figures around them. A refresh shows a
 * kept integrity report when it still fits; otherwise it starts a walk of the vault as a yielding
 * task on the window's runner, whose result is stored and drawn by show_report(). Mail, audit and
 * management data come through readers and are drawn when they arrive. Answers can come after a
 * lock or a change of user, so the walk and audit results check the session before they are shown.
 */
#include "window/dashboard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "mail/mailer.h"
#include "store/audit.h"
#include "window/async_log.h"
#include "window/main_window.h"
#include "window/store_reader.h"

namespace marvolane {

// Setting the text of a QTextEdit resets its cursor and scroll position, so a refresh that brings
// the same text leaves the reader's place alone.
void set_text_if_changed(QTextEdit* edit, const QString& text) {
    if (edit->toPlainText() != text) edit->setPlainText(text);
}

namespace {

QString joined_lines(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) out << qs(line);
    return out.join('\n');
}

}  // namespace

DashboardView::DashboardView(DuzezaDirurWindow& window) : window_(window) {
    // A reader of its own for the mail check, apart from the window's reader that serves the audit
    // and management tabs.
    mail_reader_ = new StoreReader(this);
    progress_delay_ = new QTimer(this);
    progress_delay_->setSingleShot(true);
    // Short walks finish before anyone could read a progress bar; only longer ones show it.
    progress_delay_->setInterval(400);
    connect(progress_delay_, &QTimer::timeout, this, [this] { progress_row_->show(); });
    // Tasks that end without refreshing the window (the list's bookkeeping, the watcher's) would
    // otherwise leave a walk put off for good.
    connect(&window_.runner(), &BusyRunner::idle, this, [this] {
        // The idle signal does not promise a free runner, as a handler may already have started
        // another task. The flag then stays set for the next idle.
        if (!walk_deferred_ || window_.runner().busy()) return;
        // Cleared before the refresh, because start_walk() may set it again if the runner has
        // become busy.
        walk_deferred_ = false;
        if (window_.state().signed_in()) refresh_dashboard();
    });
    build_progress_row();
    hidden_stats_ = {{"mail", "--"}, {"secret", "--"}, {"session", "Locked"}};
}

DashboardView::~DashboardView() = default;

// Puts the progress row at the bottom of the integrity tab and leaves it hidden. The page must
// already have a layout, since the row is added to it.
void DashboardView::build_progress_row() {
    QWidget* page = window_.widgets().tab_pages["integrity_tab"];
    progress_row_ = new QWidget(page);
    progress_row_->setObjectName("integrity_progress_row");
    auto* row = new QHBoxLayout(progress_row_);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(8);
    progress_label_ = new QLabel(progress_row_);
    progress_label_->setObjectName("integrity_progress_label");
    progress_label_->setProperty("styleName", "HeroHint");
    progress_label_->setProperty("state_label", true);
    progress_label_->setAccessibleDescription("integrity_progress_label");
    progress_bar_ = new QProgressBar(progress_row_);
    progress_bar_->setObjectName("integrity_progress");
    progress_bar_->setTextVisible(false);
    progress_bar_->setMaximumHeight(10);
    stop_button_ = new QPushButton(progress_row_);
    stop_button_->setObjectName("stop_task");
    stop_button_->setProperty("styleName", "SecondaryButton");
    stop_button_->setAutoDefault(false);
    // Passes cancel explicitly, because request_stop() without an argument means pause.
    connect(stop_button_, &QPushButton::clicked, this, [this] { window_.runner().request_stop(StopReason::cancel); });
    auto* text_column = new QVBoxLayout();
    text_column->setSpacing(2);
    text_column->addWidget(progress_label_);
    text_column->addWidget(progress_bar_);
    row->addLayout(text_column, 1);
    row->addWidget(stop_button_);
    progress_row_->hide();
    page->layout()->addWidget(progress_row_);
}

// The lookup holds a copy of the language, so it stays usable on its own but keeps the old
// language after a switch. Ask for a new one at each drawing.
LabelLookup DashboardView::labels() const {
    return [language = window_.text().language()](std::string_view key, std::string_view english) {
        return tr_text(language, key, english);
    };
}

QString DashboardView::hidden_stat(const std::string& key) const {
    // Uses find() because operator[] would insert an empty entry for an unknown key.
    auto found = hidden_stats_.find(key);
    return found == hidden_stats_.end() ? QString() : found->second;
}

std::int64_t DashboardView::file_count() const {
    std::int64_t files = 0;
    QListWidget* list = window_.widgets().file_list;
    // Only rows that carry a value under UserRole count as files. With five rows, one of them
    // without that value, the answer is 4.
    for (int i = 0; i < list->count(); ++i)
        if (!list->item(i)->data(Qt::UserRole).toString().isEmpty()) ++files;
    return files;
}

// ---- WindowArea -------------------------------------------------------------------------------

void DashboardView::apply_language() {
    const UiText& t = window_.text();
    stop_button_->setText(t("stop_task"));
    stop_button_->setAccessibleName(t("stop_task"));
    progress_bar_->setAccessibleName(t("integrity_dashboard"));
    // A language change redraws from what is already held and starts no walk or read. Signed in
    // without a report, the integrity tab keeps its text until one arrives.
    if (!window_.state().signed_in()) {
        show_locked();
    } else if (integrity_.last()) {
        show_report(*integrity_.last());
    }
    // on_lock() drops the rows, so after a lock there are none here to write over the login text.
    if (audit_rows_) set_text_if_changed(window_.widgets().tab_texts["audit_tab"], qs(audit_tab_text(*audit_rows_, labels())));
    if (management_)
        set_text_if_changed(window_.widgets().tab_texts["central_management"], qs(management_tab_text(*management_, labels())));
}

void DashboardView::refresh() {
    refresh_dashboard();
    refresh_audit();
    refresh_management_summary();
}

// Forgets the report, the audit rows and the last error before the locked text is drawn. A kept
// report could otherwise be reused at the next sign-in, and a kept error would stop show_report()
// from writing its lines.
void DashboardView::on_lock() {
    integrity_.clear();
    audit_rows_.reset();
    dashboard_error_.clear();
    show_locked();
}

void DashboardView::show_locked() {
    WindowWidgets& w = window_.widgets();
    set_text_if_changed(w.tab_texts["integrity_tab"], window_.text()("dashboard_login_required"));
    // What the audit rows name (files, actions) stays out of a locked window.
    set_text_if_changed(w.tab_texts["audit_tab"], window_.text()("dashboard_login_required"));
    w.stats["paused"].value->setText("--");
    w.stats["corrupted"].value->setText("--");
    hidden_stats_["session"] = "Locked";
}

// ---- dashboard --------------------------------------------------------------------------------

void DashboardView::refresh_dashboard() {
    // Tries the cheapest answer first: the locked text, the text for an unmounted container, a
    // kept report that still fits, and only then a new walk.
    WindowState& st = window_.state();
    WindowWidgets& w = window_.widgets();
    w.stats["files"].value->setText(QString::number(file_count()));
    if (!st.signed_in()) {
        show_locked();
        return;
    }
    // Signed in: the locked text goes at once, before the first report arrives.
    if (w.tab_texts["integrity_tab"]->toPlainText() == window_.text()("dashboard_login_required"))
        w.tab_texts["integrity_tab"]->clear();
    const WindowSnapshot& s = st.settings;
    // With the container missing there is nothing to walk, so fixed figures stand in for a report
    // and neither the mail check nor a walk is started.
    if (s.container.blocks_vault()) {
        set_text_if_changed(w.tab_texts["integrity_tab"], window_.text()("dashboard_container_unmounted", kDashboardUnmountedText));
        w.stats["files"].value->setText("0");
        w.stats["paused"].value->setText("-");
        w.stats["corrupted"].value->setText("-");
        hidden_stats_ = {{"mail", "Ready"}, {"secret", "waiting"}, {"session", qs(st.session->username)}};
        return;
    }
    ask_mail_diagnostics();
    // The signature gathers the inputs that make a kept report out of date. When the list goes
    // from 12 files to 13, for instance, the file count passed in differs from the one the report
    // was stored under.
    const std::string signature = dashboard_signature({st.session->username, file_count(), s.container_only,
                                                       s.container.required, s.container.mounted,
                                                       st.runtime_guard.has_runtime_risk});
    if (const IntegrityReport* cached = integrity_.reusable(signature, DashboardClock::now())) {
        show_report(*cached);
        return;
    }
    // Meanwhile the last report (if any) stays on screen.
    if (integrity_.last()) show_report(*integrity_.last());
    start_walk(signature);
}

// Starts at most one walk at a time, and none while a lock is pending. Callers must be signed in,
// since the session is dereferenced below.
void DashboardView::start_walk(const std::string& signature) {
    // A task of the owner is running: its end refreshes the window, and the walk comes then.
    if (walk_running_ || window_.lock_pending()) return;
    if (window_.runner().busy()) {
        // The idle handler from the constructor picks this flag up and refreshes again once the
        // runner is free.
        walk_deferred_ = true;
        return;
    }
    // The worker gets copies of the path, the user and the hook, so it does not read window state
    // that this thread may change.
    const std::filesystem::path vault = window_.state().vault_root;
    const std::string user = window_.state().session->username;
    const ProgressReceiver progress = walk_progress();
    const std::function<void()> hook = walk_hook_;
    // Set before the start so that a nested refresh, set off by the runner's busy signal, does not
    // begin a second walk.
    walk_running_ = true;
    ++walks_started_;
    const bool started = window_.runner().start_yielding<IntegrityReport>(
        QString(),
        [vault, user, progress, hook](TaskControl& control) {
            // The hook, when set, runs on the worker thread: once before the walk and again after
            // reports that are not the last. It runs at 4 of 10 but not at 10 of 10.
            if (hook) hook();
            // The task's own stop request, with the progress going to the row under the dashboard.
            const OperationContext ctx(
                [&](const ProgressReport& report) {
                    progress(report);
                    if (hook && report.processed < report.total) hook();
                },
                control.context().stop);
            return walk_vault_integrity(ctx, vault, user);
        },
        [this, signature, user](IntegrityReport report) {
            // Both handlers clear this first. If an early return left it set, start_walk() would
            // turn away later walks.
            walk_running_ = false;
            end_walk_progress();
            const WindowState& st = window_.state();
            if (!st.signed_in() || st.session->username != user) return;  // locked meanwhile
            // Stored under the signature taken before the walk. If a file was added meanwhile, the
            // next refresh computes another signature and does not mistake this report for a
            // current one.
            integrity_.store(report, signature, DashboardClock::now());
            dashboard_error_.clear();
            show_report(report);
        },
        [this](const TaskError& error) {
            walk_running_ = false;
            end_walk_progress();
            // A stop (the owner's Stop, an action of theirs, a lock) keeps what was shown.
            if (error.stopped || !window_.state().signed_in()) return;
            // While this is set, show_report() updates the figures but leaves the error text on
            // the tab. A later successful walk or a lock clears it.
            dashboard_error_ = error.text;
            post_log_event("warn", {{"message", "Integrity dashboard: " + ss(error.text)}});
            set_text_if_changed(window_.widgets().tab_texts["integrity_tab"], error.text);
        });
    // walk_progress() has already started the delay timer, so a refused start has to undo that as
    // well as the flag, or the row would appear with no walk behind it.
    if (!started) {
        walk_running_ = false;
        end_walk_progress();
    }
}

// Prepares the row on this thread and returns the receiver that the worker calls. The receiver
// touches no widget itself; it posts the two counts to show_progress().
ProgressReceiver DashboardView::walk_progress() {
    // An empty range makes the bar show plain activity until the first report brings a total.
    progress_bar_->setRange(0, 0);
    progress_label_->setText(window_.text()("integrity_dashboard") + "...");
    progress_delay_->start();
    QPointer<DashboardView> self(this);
    // The context already spaces the reports out; each one is posted to the progress row.
    return [self](const ProgressReport& report) {
        QMetaObject::invokeMethod(
            self.data(), [self, done = report.processed, total = report.total] {
                if (self) self->show_progress(done, total);
            },
            Qt::QueuedConnection);
    };
}

void DashboardView::show_progress(std::int64_t done, std::int64_t total) {
    // The bar counts in int, so both values are capped at 1 << 30, which is 1073741824. For 3 of
    // 10 the cap changes nothing. The label below shows the uncapped counts.
    progress_bar_->setRange(0, static_cast<int>(std::min<std::int64_t>(total, 1 << 30)));
    progress_bar_->setValue(static_cast<int>(std::min<std::int64_t>(done, 1 << 30)));
    progress_label_->setText(
        window_.text().format("integrity_checking", {{"done", std::to_string(done)}, {"total", std::to_string(total)}}));
}

void DashboardView::end_walk_progress() {
    // The timer is stopped as well as the row hidden: a walk that ends after 150 ms would
    // otherwise have its row appear at 400 ms and stay.
    progress_delay_->stop();
    progress_row_->hide();
}

void DashboardView::ask_mail_diagnostics() {
    // One question at a time, and none while the last answer may still be reused. Frequent
    // refreshes therefore do not repeat the mail check.
    if (mail_pending_ || mail_.reusable(DashboardClock::now())) return;
    mail_pending_ = true;
    mail_reader_->read<MailDiagnostics>(
        [] {
            const MailResult result = get_mail_diagnostics();
            return MailDiagnostics{result.ok, result.message};
        },
        [this](MailDiagnostics diagnostics) {
            mail_pending_ = false;
            mail_.store(std::move(diagnostics), DashboardClock::now());
            // Redraws the report with the new mail state. Without a report there is nothing to do,
            // since show_report() reads the stored answer when the walk ends.
            if (window_.state().signed_in() && integrity_.last()) show_report(*integrity_.last());
        },
        [this](const std::string& error) {
            mail_pending_ = false;
            // A failed check is stored as an answer that is not ok, with the same time stamp as a
            // good one, so the reuse test above covers it too.
            mail_.store({false, error}, DashboardClock::now());
        });
}

// Draws one report together with the latest mail answer and the current settings. It starts
// nothing, so a walk's end, a mail answer or a language change can call it freely.
void DashboardView::show_report(const IntegrityReport& report) {
    const WindowState& st = window_.state();
    WindowWidgets& w = window_.widgets();
    // Before the first mail answer a default value stands in, so the report does not have to wait
    // for mail.
    const MailDiagnostics mail = mail_.last().value_or(MailDiagnostics{});
    const WindowSnapshot& s = st.settings;
    if (dashboard_error_.isEmpty()) {
        set_text_if_changed(w.tab_texts["integrity_tab"],
                            joined_lines(build_dashboard_lines(report, s.container_only, s.auto_unmount, mail.ok, labels())));
    }
    w.stats["files"].value->setText(QString::number(file_count()));
    w.stats["paused"].value->setText(QString::number(report.paused_jobs));
    w.stats["corrupted"].value->setText(QString::number(report.corrupted_items));
    hidden_stats_["mail"] = qs(mail_stat_value(mail, onboarding_sender()));
    hidden_stats_["secret"] = qs(report.secret_store);
    hidden_stats_["session"] = st.signed_in() ? qs(st.session->username) : QStringLiteral("Locked");
}

// ---- audit and management tabs ----------------------------------------------------------------

void DashboardView::refresh_audit() {
    if (!window_.state().signed_in()) return;  // show_locked() holds the tab
    window_.reader().read<std::vector<AuditLogRow>>(
        [] { return list_audit_logs(kAuditTabRows); },
        [this](std::vector<AuditLogRow> rows) {
            // Asked again because the window may have been locked during the read; rows that
            // arrive then are neither kept nor shown.
            if (!window_.state().signed_in()) return;
            audit_rows_ = std::move(rows);
            set_text_if_changed(window_.widgets().tab_texts["audit_tab"], qs(audit_tab_text(*audit_rows_, labels())));
        },
        [this](const std::string& error) {
            set_text_if_changed(window_.widgets().tab_texts["audit_tab"], qs(error));
        });
}

// Runs signed in or not, unlike the audit read, and its data is not dropped by on_lock().
void DashboardView::refresh_management_summary() {
    window_.reader().read<ManagementData>(
        [] { return read_management_data(false); },
        [this](ManagementData data) {
            management_ = std::move(data);
            set_text_if_changed(window_.widgets().tab_texts["central_management"],
                                qs(management_tab_text(*management_, labels())));
            // Hands the same data on to the window's guard display, so that display and this tab
            // come from one read. It follows the move above because it reads the stored copy.
            window_.refresh_guard_states(management_->guard, management_->config_signature_valid);
        },
        [this](const std::string& error) {
            set_text_if_changed(window_.widgets().tab_texts["central_management"], qs(error));
        });
}

}  // namespace marvolane
