/*
 * Ties the vault window together: a constructor builds the runner, store reader, widgets, notices
 * and timers, then adds the areas that fill the window. Refresh requests restart a short timer
 * whose timeout reads a snapshot of the store, copies it into state_ and passes it on to header,
 * actions and areas. Background work goes through run_in_background(), and the runner's idle
 * signal then picks up a waiting lock, close or unmount. Buttons and menu actions get their state
 * from one computation over state_, the runner and the lock and close flags, so code that changes
 * one of these has to call refresh_action_states() afterwards.
 */
#include "window/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>

#include "flows/dashboard.h"
#include "flows/feature_gates.h"
#include "flows/keyed_error.h"
#include "flows/sign_in.h"
#include "mail/security_notifier.h"
#include "runtime/app_runtime.h"
#include "window/async_log.h"
#include "window/dashboard.h"
#include "window/health_view.h"
#include "window/reports_view.h"
#include "window/update_check.h"
#include "window/backup_wizard.h"
#include "window/dialogs.h"
#include "window/file_ops_area.h"
#include "window/jobs_view.h"
#include "window/notes_dialogs.h"
#include "window/notices.h"
#include "window/open_files.h"
#include "window/owner_prompts.h"
#include "window/settings_dialogs.h"
#include "window/setup_dialog.h"
#include "window/share_dialogs.h"
#include "window/sign_in.h"
#include "window/store_reader.h"
#include "window/style.h"
#include "window/vault_view.h"

namespace fs = std::filesystem;

namespace marvolane {

// The order of the body matters. build_timers() borrows a timer from notices_, and add_area() ends
// in refresh_action_states(), which dereferences runner_ and the widgets, so these must exist
// before the first area is added.
DuzezaDirurWindow::DuzezaDirurWindow(WindowStart start, std::vector<std::string> args, QWidget* parent)
    : QMainWindow(parent),
      text_(start.language),
      notifier_(std::make_shared<MailSecurityNotifier>(
          MailSecurityNotifier::kDefaultCapacity,
          [](const std::string& line) { log_event("security_notice_dropped", {{"message", line}}); })) {
    // The icon beside the program; an installed program finds it in the icon theme.
    const QString icon = QCoreApplication::applicationDirPath() + "/assets/marvolane.ico";
    setWindowIcon(QFileInfo::exists(icon) ? QIcon(icon) : QIcon::fromTheme("marvolane"));
    resize(1500, 940);
    setMinimumSize(1280, 820);
    setStyleSheet(window_style_sheet());

    // The start values fill the state until the first snapshot arrives, so header and texts are
    // usable from the first paint.
    state_.language_code = start.language;
    state_.default_container_root = start.default_container_root;
    state_.container_root = start.default_container_root;
    state_.vault_root = start.default_container_root / kPayloadFolder;
    state_.owner_email = start.owner_email;
    state_.primary_username = start.primary_username;
    // The store counts minutes, the state seconds: 15 minutes become 900. apply_snapshot()
    // converts the same way.
    state_.session_timeout_seconds = start.session_timeout_minutes * 60;
    // A default time point would be the clock's epoch, not the moment the window opened.
    state_.last_activity = std::chrono::steady_clock::now();

    runner_ = new BusyRunner(this);
    reader_ = new StoreReader(this);
    widgets_ = build_window_layout(this);
    notices_ = new Notices(widgets_.status, widgets_.notice, this, this);
    prompts_ = std::make_unique<WindowPrompts>(this, notices_);
    // The runner gets a bare pointer to prompts_, which the window owns. The destructor therefore
    // deletes the runner in its body, before members such as prompts_ are destroyed.
    runner_->set_context_parts(prompts_.get(), notifier_);
    sign_in_ = std::make_unique<SignInFlow>(*this);
    widgets_.email->setText(qs(state_.owner_email));

    build_timers();
    // Progress takes a detour through the window's own signal, so a listener can follow it, or a
    // sender feed it, without knowing the runner.
    connect(this, &DuzezaDirurWindow::progress_update_requested, this, &DuzezaDirurWindow::handle_progress_update);
    connect(runner_, &BusyRunner::progress, this, &DuzezaDirurWindow::progress_update_requested);
    connect(runner_, &BusyRunner::busy_changed, this, &DuzezaDirurWindow::set_busy);
    // The time is stored only when a notice is shown, so a burst of refusals can't prolong the
    // silence: refusals at 0, 1000 and 1300 ms show at 0 and 1300.
    connect(runner_, &BusyRunner::refused, this, [this](const QString& running) {
        const auto now = std::chrono::steady_clock::now();
        if (now - busy_notice_time_ <= std::chrono::milliseconds(1200)) return;
        busy_notice_time_ = now;
        set_status(running.isEmpty() ? text_("app_title") : running);
    });
    connect(runner_, &BusyRunner::idle, this, [this] {
        // Another task may have started before this handler runs. A waiting lock or close then
        // asks that one to stop too and tries again at the next idle signal.
        if (runner_->busy()) {
            if (lock_pending_ || closing_) runner_->request_stop();
            return;
        }
        // One follow-up per idle signal, the most urgent first: a pending lock goes before a
        // close, and an unmount waits until neither is due.
        if (lock_pending_) start_panic_lock_files();
        else if (closing_ && !close_finished_) continue_close();
        else if (unmount_pending_) start_auto_unmount();
    });
    // Comes after setWindowIcon(), because the tray icon copies windowIcon().
    setup_tray_icon();
    connect_actions();
    // Areas are refreshed, translated and told about busy changes in the order they are added
    // here.
    add_area(std::make_unique<VaultView>(*this));
    add_area(std::make_unique<OpenFilesArea>(*this));
    add_area(std::make_unique<SettingsDialogs>(*this));
    add_dashboard_areas();
    add_area(std::make_unique<FileOpsArea>(*this));
    add_area(std::make_unique<JobsView>(*this));
    add_area(std::make_unique<OwnerListsArea>(*this));
    add_area(std::make_unique<BackupWizard>(*this));
    install_share_area(*this);

    apply_language_to_ui();
    // This just starts the refresh timer; the store is read once the event loop runs, not inside
    // the constructor.
    refresh_all();
    // Both delayed calls run from the event loop, which main() enters after showing the window.
    // With `this` as their context, a call still waiting is dropped when the window is destroyed.
    QTimer::singleShot(300, this, &DuzezaDirurWindow::run_startup_hardening);
    state_.startup_request = capture_startup_action(args);
    if (state_.startup_request) QTimer::singleShot(300, this, &DuzezaDirurWindow::handle_startup_action);
}

DuzezaDirurWindow::~DuzezaDirurWindow() {
    // A task still running is told to stop and gets safe answers to its questions; the runner
    // then waits for it before anything it uses goes away.
    if (runner_->busy()) runner_->request_stop();
    // Has to come before the delete below: a task blocked on a question could not end, and the
    // wait for it would hang.
    prompts_->shut_down();
    // The runner's last signals must not start a lock, a close or a cursor change from inside the
    // destructor.
    runner_->disconnect(this);
    // Deleted by hand, since Qt deletes children in the base class destructor, when this class's
    // members are already gone.
    delete runner_;
    runner_ = nullptr;
}

// Dashboard, audit and management tabs, health check, central management, reports and updates.
void DuzezaDirurWindow::add_dashboard_areas() {
    // The reference is taken before the move. Moving the unique_ptr leaves the object where it is,
    // so the health view's reference holds as long as areas_ keeps the dashboard.
    auto dashboard = std::make_unique<DashboardView>(*this);
    DashboardView& view = *dashboard;
    add_area(std::move(dashboard));
    add_area(std::make_unique<HealthView>(*this, view));
    add_area(std::make_unique<ReportsView>(*this));
    add_area(std::make_unique<UpdateCheckView>(*this));
}

// ---- timers, actions, tray --------------------------------------------------------------

void DuzezaDirurWindow::build_timers() {
    struct Spec {
        const char* name;
        int interval;
        bool single;
        bool start;
    };
    // The repeating timers run from the start; the one-shots wait for a start() call. One with
    // interval 0 fires on the next pass of the event loop unless its caller sets a delay.
    static const Spec specs[] = {
        {"session_timeout", 30000, false, true}, {"temp_cleanup", 30000, false, true}, {"jobs", 1200, false, true},
        {"external_open", 0, true, false},       {"preview_session", 0, true, false}, {"progress", 120, true, false},
        {"refresh", 160, true, false},
    };
    for (const auto& spec : specs) {
        auto* timer = new QTimer(this);
        timer->setObjectName(spec.name);
        timer->setInterval(spec.interval);
        timer->setSingleShot(spec.single);
        timers_[spec.name] = timer;
        if (spec.start) timer->start();
    }
    // This timer belongs to notices_; the entry merely lets timer("notice") find it.
    timers_["notice"] = notices_->notice_timer();
    // Two timeouts are connected here. The other timers are reached by name through timer().
    connect(timers_["session_timeout"], &QTimer::timeout, this, &DuzezaDirurWindow::check_session_timeout);
    connect(timers_["refresh"], &QTimer::timeout, this, &DuzezaDirurWindow::perform_refresh_all);
}

// Gives null for an unknown name. find() is used because operator[] would add an empty entry, and
// the method is const.
QTimer* DuzezaDirurWindow::timer(const std::string& name) const {
    auto found = timers_.find(name);
    return found == timers_.end() ? nullptr : found->second;
}

// Meant to be called once per key: connections add up, so after a second call a click would run
// both handlers, while run_action() would run just the later one.
void DuzezaDirurWindow::set_action_handler(const std::string& key, std::function<void()> handler) {
    handled_actions_.insert(key);
    action_handlers_[key] = handler;
    auto run = [handler] { handler(); };
    // A key need not exist as all three kinds of widget. Missing ones are skipped, and find()
    // leaves no null entries in the maps.
    if (auto it = widgets_.main_buttons.find(key); it != widgets_.main_buttons.end())
        connect(it->second, &QPushButton::clicked, this, run);
    if (auto it = widgets_.quick_buttons.find(key); it != widgets_.quick_buttons.end())
        connect(it->second, &QPushButton::clicked, this, run);
    if (auto it = widgets_.actions.find(key); it != widgets_.actions.end())
        connect(it->second, &QAction::triggered, this, run);
    // The key now counts as handled, so its widgets may become enabled.
    refresh_action_states();
}

// The enabled state isn't consulted, so a caller that cares has to check it first. An empty
// handler answers false instead of throwing std::bad_function_call.
bool DuzezaDirurWindow::run_action(const std::string& key) {
    auto found = action_handlers_.find(key);
    if (found == action_handlers_.end() || !found->second) return false;
    found->second();
    return true;
}

void DuzezaDirurWindow::set_startup_handlers(std::function<void(const StartupRequest&)> open_file,
                                             std::function<void(const StartupRequest&)> encrypt) {
    if (open_file) startup_open_ = std::move(open_file);
    if (encrypt) startup_encrypt_ = std::move(encrypt);
}

void DuzezaDirurWindow::connect_actions() {
    connect(widgets_.sign_in, &QPushButton::clicked, this, [this] { sign_in_->login(); });
    // The Return key doesn't pass through the button, so the button's state is checked here to
    // keep both ways under the same conditions.
    connect(widgets_.password, &QLineEdit::returnPressed, this, [this] {
        if (widgets_.sign_in->isEnabled()) sign_in_->login();
    });
    connect(widgets_.recovery, &QPushButton::clicked, this, [this] { sign_in_->recover_password(); });
    // textEdited reports typing but not setText(), so filling in the address from code doesn't
    // reset the verification.
    connect(widgets_.email, &QLineEdit::textEdited, this, [this] { sign_in_->reset_login_verification(); });
    connect(widgets_.password, &QLineEdit::textEdited, this, [this] { sign_in_->reset_login_verification(); });
    connect(widgets_.file_list, &QListWidget::itemSelectionChanged, this, [this] {
        refresh_action_states();
        refresh_quick_actions_summary();
    });
    set_action_handler("refresh", [this] { refresh_all(); });
    set_action_handler("panic_lock", [this] { panic_lock(); });
    set_action_handler("getting_started", [this] { show_onboarding(); });
    set_action_handler("background_mode", [this] { enable_background_mode(); });
    set_action_handler("device_trust", [this] { manage_device_trust(); });
}

// Without a system tray tray_icon_ stays null, so code outside this function must test it. The
// icon is created hidden and appears with background mode.
void DuzezaDirurWindow::setup_tray_icon() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_icon_ = new QSystemTrayIcon(windowIcon(), this);
    auto* menu = new QMenu(this);
    menu->addAction("Open Marvolane", this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    menu->addAction(text_("panic_lock"), this, [this] { panic_lock(); });
    menu->addAction(text_("exit"), this, [this] {
        // Cleared before close(), so the close event already finds background mode off.
        state_.background_mode_enabled = false;
        tray_icon_->hide();
        close();
    });
    tray_icon_->setContextMenu(menu);
    connect(tray_icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::DoubleClick) return;
        showNormal();
        raise();
        activateWindow();
    });
}

void DuzezaDirurWindow::enable_background_mode() {
    state_.background_mode_enabled = true;
    // A hidden window can be brought back through the tray menu. Without a tray there would be no
    // way back, so the window is minimized instead.
    if (tray_icon_) {
        tray_icon_->show();
        tray_icon_->showMessage(text_("app_title"),
                                "Background protection is active. Marvolane is still watching the vault from the system "
                                "tray.",
                                QSystemTrayIcon::Information, 4000);
        hide();
    } else {
        showMinimized();
    }
    set_status("Background mode enabled. The watcher will continue while the app stays minimized.");
    post_log_event("background_mode_enabled");
}

// ---- busy runner ----------------------------------------------------------------------------

bool DuzezaDirurWindow::run_in_background(const QString& message, std::function<void(TaskControl&)> work,
                                          std::function<void()> on_success,
                                          std::function<void(const TaskError&)> on_error) {
    // A pending lock or close waits for the runner to fall idle, and new work would hold it up.
    // The caller gets false and the status line shows the task's message.
    if (lock_pending_ || closing_) {
        set_status(message);
        return false;
    }
    if (!on_error) {
        on_error = [this](const TaskError& error) { show_error("app_title", error, "bg-error:"); };
    }
    // The caller's own success step runs before the watch queue is drained. The hook is looked up
    // when the task ends, so one installed in the meantime is used.
    return runner_->start(message, std::move(work), [this, on_success = std::move(on_success)] {
        if (on_success) on_success();
        if (drain_watch_queue_) drain_watch_queue_();
    }, std::move(on_error));
}

// An error with a key is shown through the text table, one without a key as it stands. The prefix
// and the text form the dedupe key, such as "bg-error:" plus the sentence shown; an empty prefix
// gives an empty key.
void DuzezaDirurWindow::show_error(const QString& title_key, const TaskError& error, const QString& dedupe_prefix) {
    const QString text = error.key.isEmpty() ? error.text : text_(ss(error.key), ss(error.text));
    notices_->show_dialog(NoticeLevel::critical, text_(ss(title_key)), text,
                          dedupe_prefix.isEmpty() ? QString() : dedupe_prefix + text);
}

void DuzezaDirurWindow::set_busy(bool busy, const QString& message) {
    // A yielding task (the dashboard's walk) makes way for the owner: nothing waits for it.
    const bool owner_waits = busy && !runner_->yielding();
    if (owner_waits && !message.isEmpty()) set_status(message);
    // Qt keeps override cursors on a stack, so each set needs exactly one restore. wait_cursor_
    // pairs them: two busy signals followed by an idle one push once and pop once.
    if (owner_waits != wait_cursor_) {
        if (owner_waits) QApplication::setOverrideCursor(Qt::WaitCursor);
        else QApplication::restoreOverrideCursor();
        wait_cursor_ = owner_waits;
    }
    setAcceptDrops(!owner_waits);
    widgets_.file_list->setAcceptDrops(!owner_waits);
    // Areas are told whether the owner has to wait, not whether a task runs, so they stay usable
    // during a yielding task.
    for (auto& area : areas_) area->on_busy_changed(owner_waits);
    refresh_action_states();
}

void DuzezaDirurWindow::set_status(const QString& text) { notices_->set_status(text); }

// Keeps the newest values and leaves a running timer alone, since restarting it would postpone the
// display for as long as updates come in. Updates at 0, 50 and 100 ms give one timeout at 120 ms,
// which finds the third.
void DuzezaDirurWindow::handle_progress_update(const QVariantMap& progress) {
    state_.progress_state = progress;
    if (!timers_["progress"]->isActive()) timers_["progress"]->start();
}

// ---- refresh and action states --------------------------------------------------------------

void DuzezaDirurWindow::refresh_all() { timers_["refresh"]->start(); }

// Runs when the refresh timer ends. refresh_all() restarts that timer, so calls at 0, 100 and 200
// ms lead to one read at 360 ms.
void DuzezaDirurWindow::perform_refresh_all() {
    ++refresh_count_;
    reader_->read<WindowSnapshot>(read_window_snapshot, [this](WindowSnapshot snapshot) { apply_snapshot(snapshot); },
                                  [this](const std::string& error) {
                                      // The error text is part of the dedupe key, so a repeated
                                      // failure can be told from a new one.
                                      notices_->show_dialog(NoticeLevel::critical, text_("app_title"), qs(error),
                                                            "refresh:" + qs(error));
                                  });
}

// State is written first because the header, the action states and the areas read it. refreshed()
// comes last, when listeners find everything updated.
void DuzezaDirurWindow::apply_snapshot(const WindowSnapshot& snapshot) {
    state_.settings = snapshot;
    state_.settings_loaded = true;
    // During a session the address already in the state stays; a snapshot replaces it only while
    // nobody is signed in.
    if (!state_.signed_in()) state_.owner_email = snapshot.owner_email;
    state_.primary_username = snapshot.primary_username;
    state_.session_timeout_seconds = snapshot.session_timeout_minutes * 60;
    apply_action_visibility();
    refresh_header();
    for (auto& area : areas_) area->refresh();
    refresh_quick_actions_summary();
    emit refreshed();
}

// A key without a line here counts as allowed, so a new gate has to be added to have an effect.
bool DuzezaDirurWindow::feature_allowed(std::string_view key) const {
    if (key == kGateShareExports) return state_.settings.share_allowed;
    if (key == kGateBackupExports) return state_.settings.backup_allowed;
    if (key == kGateExternalOpen) return state_.settings.external_open_allowed;
    return true;
}

void DuzezaDirurWindow::apply_action_visibility() { refresh_action_states(); }

void DuzezaDirurWindow::refresh_action_states() {
    ActionInputs in;
    in.signed_in = state_.signed_in();
    // A waiting lock or close blocks actions like a running task, even in the moment between two
    // tasks. A yielding task doesn't count.
    in.busy = (runner_->busy() && !runner_->yielding()) || lock_pending_ || closing_;
    // Placeholder rows carry no path and are left out: two files and a placeholder selected
    // together count as 2.
    for (auto* item : widgets_.file_list->selectedItems())
        if (!item->data(Qt::UserRole).toString().isEmpty()) ++in.selected;
    in.container_unmounted = state_.settings.container.blocks_vault();
    in.share_allowed = state_.settings.share_allowed;
    in.backup_allowed = state_.settings.backup_allowed;
    in.strict_zero_knowledge = state_.settings.controls.strict_zero_knowledge_mode;
    in.runtime_risk = state_.runtime_guard.has_runtime_risk;
    in.signature_invalid = !state_.config_signature_valid;
    in.recovery_disabled = state_.settings.recovery_disabled;
        const ActionStates states = action_rules_.compute(in);
    auto handled = [this](const std::string& key) { return handled_actions_.count(key) > 0; };
    for (const auto& [key, st] : states.main) {
        // Every key the rules return needs a button in the layout: operator[] would insert a null
        // pointer for a missing one, and the next line would dereference it.
        QPushButton* button = widgets_.main_buttons[key];
        button->setVisible(st.visible);
        button->setEnabled(st.enabled && handled(key));
    }
    // Quick buttons are disabled but not hidden, whatever the visible flag says.
    for (const auto& [key, st] : states.quick) widgets_.quick_buttons[key]->setEnabled(st.enabled && handled(key));
    for (auto& [key, action] : widgets_.actions) {
        // A menu action is enabled as soon as it has a handler; the computed rules reach it
        // through its visibility instead.
        action->setEnabled(handled(key));
        auto found = states.menu.find(key);
        // Visibility is set just for actions that are placed in a menu. at() throws for a key the
        // menu table doesn't list, so a key with a computed menu state needs an entry there.
        if (found != states.menu.end() && !window_action_menus().at(key).empty()) action->setVisible(found->second.visible);
    }
    // at() throws when an entry is missing, so the rules must return "sign_in" and "recovery" for
    // every input.
    widgets_.sign_in->setEnabled(states.menu.at("sign_in").enabled);
    widgets_.recovery->setVisible(states.menu.at("recovery").visible);
    widgets_.recovery->setEnabled(states.menu.at("recovery").enabled);
    widgets_.email->setEnabled(!in.signed_in);
    widgets_.password->setEnabled(!in.signed_in);
}

void DuzezaDirurWindow::refresh_header() {
    const WindowSnapshot& s = state_.settings;
    // The state's address wins, then the snapshot's; if both are empty the badge shows the
    // "not_configured" text.
    const std::string owner = state_.owner_email.empty() ? s.owner_email : state_.owner_email;
    widgets_.owner_badge->setText(
        text_.format("owner_badge", {{"email", owner.empty() ? ss(text_("not_configured")) : owner}}));
    widgets_.runtime_note->setText(
        text_(runtime_note_key(state_.runtime_guard.has_runtime_risk, state_.config_signature_valid)));
    const ZeroKnowledgeBadge badge = zero_knowledge_badge(s.posture.strict_zero_knowledge, s.controls.strict_zero_knowledge_mode);
    QStringList badge_texts;
    for (const auto& key : badge.text_keys) badge_texts << text_(key);
    widgets_.zero_knowledge_badge->setText(badge_texts.join(QString::fromUtf8(" · ")));
    widgets_.zero_knowledge_badge->setToolTip(text_(badge.tooltip_key));
    // The session is dereferenced only in the signed-in branch, as there may be none otherwise.
    widgets_.session_state->setText(state_.signed_in()
                                        ? text_.format("session_active", {{"username", state_.session->username}})
                                        : text_("please_log_in_first"));
}

void DuzezaDirurWindow::refresh_guard_states(const RuntimeGuardState& guard, bool config_signature_valid) {
    const bool risk_before = state_.runtime_guard.has_runtime_risk;
    const bool valid_before = state_.config_signature_valid;
    // A failed startup hardening stays a risk until the program starts again.
    const std::string startup_error = state_.runtime_guard.startup_error;
    // Replaces the whole guard state, which is why startup_error was copied out beforehand.
    state_.runtime_guard = guard;
    if (!startup_error.empty()) {
        state_.runtime_guard.startup_error = startup_error;
        state_.runtime_guard.has_runtime_risk = true;
    }
    state_.runtime_guard_pending = false;
    state_.config_signature_valid = config_signature_valid;
    state_.config_signature_pending = false;
    // Compares the risk after the startup error was put back. If that error had set the risk and
    // the new check reports none, the value is true before and after, and nothing is redrawn.
    if (risk_before == state_.runtime_guard.has_runtime_risk && valid_before == config_signature_valid) return;
    refresh_header();
    apply_action_visibility();
}

void DuzezaDirurWindow::refresh_quick_actions_summary() {
    // Describes the current item, so with several files selected the summary still shows one.
    QString path;
    if (auto* item = widgets_.file_list->currentItem()) path = item->data(Qt::UserRole).toString();
    if (path.isEmpty()) {
        widgets_.selected_file->setText(text_("no_file_selected_short"));
        widgets_.extension_badge->setText(text_("extension_badge_label") + ": -");
        widgets_.risk_status->setText(text_("risk_status_label") + ": " + text_("risk_ready"));
        widgets_.open_session->setText(text_("open_session_label") + ": " + text_("session_none"));
        return;
    }
    const fs::path p(ss(path));
    // Takes the last extension, in lower case for display: "photo.JPG" shows ".jpg" and "a.tar.gz"
    // shows ".gz". A name without one, or one like ".profile", shows ".file".
    const std::string ext = p.extension().string();
    widgets_.selected_file->setText(qs(p.filename().string()));
    widgets_.extension_badge->setText(text_("extension_badge_label") + ": " +
                                      (ext.empty() ? QStringLiteral(".file") : qs(ext).toLower()));
    // Counts as open only when the open file has this very path and a temporary copy is recorded.
    // Paths are compared as text, without looking at the disk.
    const bool open = state_.open_file && state_.open_file->target_file == p && !state_.open_file->temp_file.empty();
    widgets_.risk_status->setText(text_("risk_status_label") + ": " + text_(open ? "risk_open_session" : "risk_locked"));
    widgets_.open_session->setText(text_("open_session_label") + ": " + text_(open ? "session_preview" : "session_none"));
}

// ---- selection ------------------------------------------------------------------------------

std::filesystem::path DuzezaDirurWindow::selected_vault_file() {
    // Only file items carry their path; the placeholders carry none.
    QListWidgetItem* item = widgets_.file_list->currentItem();
    const QString path = item ? item->data(Qt::UserRole).toString() : QString();
    // Throws instead of returning an empty path, so callers must be ready to catch it; the key
    // lets the message be translated.
    if (path.isEmpty()) throw KeyedError("select_vault_file", "Select a vault file first");
    return fs::path(path.toStdString());
}

std::vector<std::filesystem::path> DuzezaDirurWindow::selected_vault_files() {
    std::vector<fs::path> paths;
    // Walks the rows from top to bottom, so the paths come back in the order shown on screen.
    for (int i = 0; i < widgets_.file_list->count(); ++i) {
        QListWidgetItem* item = widgets_.file_list->item(i);
        const QString path = item->data(Qt::UserRole).toString();
        if (item->isSelected() && !path.isEmpty()) paths.emplace_back(path.toStdString());
    }
    // The result is therefore never empty; a selection of nothing but placeholders ends here too.
    if (paths.empty()) throw KeyedError("select_multiple_vault_files", "Select one or more vault files first");
    return paths;
}

void DuzezaDirurWindow::add_area(std::unique_ptr<WindowArea> area) {
    // The area's rules go in before the closing refresh_action_states(), which then already
    // applies them. find_area() sees the area once it is in areas_.
    area->add_action_rules(action_rules_);
    area->apply_language();
    areas_.push_back(std::move(area));
    refresh_action_states();
}

// ---- language -------------------------------------------------------------------------------

void DuzezaDirurWindow::apply_language_to_ui() {
    setWindowTitle(text_("app_title"));
    apply_layout_texts(widgets_, text_);
    // Header and summary mix translated text with current values, so they are built again rather
    // than just relabelled.
    refresh_header();
    refresh_quick_actions_summary();
    for (auto& area : areas_) area->apply_language();
    apply_action_visibility();
}

void DuzezaDirurWindow::set_language(const std::string& code) {
    state_.language_code = code;
    text_.set_language(code);
    apply_language_to_ui();
    // The screen changes at once and the choice is saved through the store reader. The returned
    // true merely satisfies read(), as no result callback is given; `code` is captured by value so
    // the job doesn't depend on the caller's string.
    reader_->read<bool>([code] {
        set_app_language(code);
        return true;
    }, {});
}

void DuzezaDirurWindow::show_onboarding() { show_getting_started(this); }

}  // namespace marvolane
