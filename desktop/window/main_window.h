#pragma once
// DuzezaDirurWindow: the vault window. It holds the window's state, builds the layout, owns the
// busy runner, the notices, the timers and the tray icon, and hands each area (sign-in, and the
// views added later) its part through WindowContext.
#include <QMainWindow>
#include <QVariantMap>

#include <functional>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "window/action_states.h"
#include "window/busy_runner.h"
#include "window/ui_text.h"
#include "window/window_area.h"
#include "window/window_layout.h"
#include "window/window_state.h"

class QSystemTrayIcon;
class QTimer;

namespace marvolane {

class Notices;
class SignInFlow;
class WindowPrompts;
class StoreReader;

class DuzezaDirurWindow : public QMainWindow, public WindowContext {
    Q_OBJECT
public:
    // `start` comes from prepare_window_start(); `args` are the command-line arguments after the
    // program name.
    explicit DuzezaDirurWindow(WindowStart start, std::vector<std::string> args = {}, QWidget* parent = nullptr);
    ~DuzezaDirurWindow() override;

    // ---- WindowContext ----
    WindowState& state() override { return state_; }
    BusyRunner& runner() override { return *runner_; }
    Notices& notices() override { return *notices_; }
    StoreReader& reader() override { return *reader_; }
    const UiText& text() const override { return text_; }
    QWidget* window_widget() override { return this; }
    void refresh_all() override;
    void refresh_action_states() override;
    void touch_activity() override;
    void require_session() override;
    void panic_lock() override;
    // A lock whose end shows `completed` instead of the usual sentence (a restore ends its session).
    void panic_lock(const QString& completed);
    std::filesystem::path selected_vault_file() override;
    std::vector<std::filesystem::path> selected_vault_files() override;
    std::shared_ptr<SecurityNotifier> notifier() override { return notifier_; }

    // ---- the shell ----
    // Runs `work` on the busy runner. A refusal shows the running task's message (at most every
    // 1.2 s) and answers false. Without `on_error`, a failure is a critical notice.
    bool run_in_background(const QString& message, std::function<void(TaskControl&)> work,
                           std::function<void()> on_success, std::function<void(const TaskError&)> on_error = {});
    template <typename T>
    bool run_in_background(const QString& message, std::function<T(TaskControl&)> work,
                           std::function<void(T)> on_success, std::function<void(const TaskError&)> on_error = {});
    void set_status(const QString& text);
    void show_error(const QString& title_key, const TaskError& error, const QString& dedupe_prefix = {});
    void apply_language_to_ui();
    void set_language(const std::string& code);
    void apply_action_visibility();
    void check_session_timeout();
    void enable_background_mode();
    // Detaches the disk image after a relock when auto-unmount is on; waits until no task works
    // inside the vault (a lock or the close do it as their own last step).
    void request_auto_unmount();
    bool feature_allowed(std::string_view key) const;
    void add_area(std::unique_ptr<WindowArea> area);
    // The area of that type, when the window has one.
    template <typename T>
    T* find_area() const {
        for (const auto& area : areas_)
            if (auto* found = dynamic_cast<T*>(area.get())) return found;
        return nullptr;
    }
    // Connects a main button, a quick button and a menu action of that key to `handler`; only
    // actions with a handler are ever enabled.
    void set_action_handler(const std::string& key, std::function<void()> handler);
    // Runs the handler of an action key (the file list's context menu); false when none is set.
    bool run_action(const std::string& key);
    bool has_action_handler(const std::string& key) const { return handled_actions_.count(key) > 0; }
    // Hooks of the areas that open and encrypt files, for a path given on the command line. An
    // empty hook leaves the one set before.
    void set_startup_handlers(std::function<void(const StartupRequest&)> open_file,
                              std::function<void(const StartupRequest&)> encrypt);
    // The file-list area's handler of a path given with "--encrypt" (after a sign-in).
    void set_startup_encrypt_handler(std::function<void(const StartupRequest&)> encrypt) {
        startup_encrypt_ = std::move(encrypt);
    }
    // The backup area's handler of a recovery bundle given on the command line (a double-clicked
    // ".mvbackup" file): restored instead of opened.
    void set_startup_restore_handler(std::function<void(const std::filesystem::path&)> restore) {
        startup_restore_ = std::move(restore);
    }
    // The file-list area's handler of paths the watcher queued while a task ran; called after
    // each task that succeeded.
    void set_watch_queue_handler(std::function<void()> drain) { drain_watch_queue_ = std::move(drain); }
    // Runs the command-line request now (it is scheduled at start, and again after a sign-in).
    void handle_startup_action();
    void refresh_quick_actions_summary();
    // The runtime check's answer and the settings signature, asked again by a view; the header
    // and the action visibility follow them.
    void refresh_guard_states(const RuntimeGuardState& guard, bool config_signature_valid);
    ActionStateRules& action_rules() { return action_rules_; }
    SignInFlow& sign_in() { return *sign_in_; }
    WindowWidgets& widgets() { return widgets_; }
    QTimer* timer(const std::string& name) const;
    // Number of full refreshes run so far (tests of the debounce).
    int refresh_count() const { return refresh_count_; }
    // True once the close has finished its clean-up (the window may then go away).
    bool close_finished() const { return close_finished_; }
    // A lock asked for while a task ran, waiting for the task to stop.
    bool lock_pending() const { return lock_pending_; }

signals:
    void progress_update_requested(const QVariantMap& progress);
    void watched_path_requested(const QString& path);
    // A full refresh finished (the store's values are on screen).
    void refreshed();
    // The session started (false) or ended (true).
    void lock_state_changed(bool locked);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_timers();
    void add_dashboard_areas();
    void connect_actions();
    void setup_tray_icon();
    void perform_refresh_all();
    void apply_snapshot(const WindowSnapshot& snapshot);
    void handle_progress_update(const QVariantMap& progress);
    void set_busy(bool busy, const QString& message);
    void run_startup_hardening();
    void handle_startup_open(const StartupRequest& request);
    void finish_lock_ui();
    void start_panic_lock_files();
    void continue_close();
    void start_auto_unmount();
    void show_onboarding();
    void manage_device_trust();
    void refresh_header();

    WindowState state_;
    UiText text_;
    // The queued mail notifier of security notices (the one the terminal shell uses too).
    std::shared_ptr<SecurityNotifier> notifier_;
    WindowWidgets widgets_;
    BusyRunner* runner_ = nullptr;
    StoreReader* reader_ = nullptr;
    Notices* notices_ = nullptr;
    std::unique_ptr<SignInFlow> sign_in_;
    std::unique_ptr<WindowPrompts> prompts_;
    std::vector<std::unique_ptr<WindowArea>> areas_;
    ActionStateRules action_rules_;
    std::map<std::string, QTimer*> timers_;
    QSystemTrayIcon* tray_icon_ = nullptr;
    int refresh_count_ = 0;
    bool lock_pending_ = false;
    bool closing_ = false;
    bool close_finished_ = false;
    bool wait_cursor_ = false;  // the override cursor this window set
    std::optional<PanicLockRequest> pending_lock_;
    QString lock_completed_status_;  // shown when the pending lock is done; empty: the usual one
    bool unmount_pending_ = false;
    std::set<std::string> handled_actions_;
    std::map<std::string, std::function<void()>> action_handlers_;
    std::function<void(const StartupRequest&)> startup_open_;
    std::function<void(const StartupRequest&)> startup_encrypt_;
    std::function<void(const std::filesystem::path&)> startup_restore_;
    std::function<void()> drain_watch_queue_;
    std::chrono::steady_clock::time_point busy_notice_time_{};
};

template <typename T>
bool DuzezaDirurWindow::run_in_background(const QString& message, std::function<T(TaskControl&)> work,
                                          std::function<void(T)> on_success,
                                          std::function<void(const TaskError&)> on_error) {
    auto result = std::make_shared<std::optional<T>>();
    return run_in_background(
        message, [work = std::move(work), result](TaskControl& control) { result->emplace(work(control)); },
        [result, on_success = std::move(on_success)] {
            if (on_success) on_success(std::move(**result));
        },
        std::move(on_error));
}

}  // namespace marvolane
