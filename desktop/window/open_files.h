#pragma once
// Opening vault files in the window: the preview (button, quick action, double click, context
// menu), Open External, relocking, the open from the command line, the two time-outs, the clean-up
// of stale decrypted copies and the wrong-password handling. Each step that reads the store or the
// disk runs on the busy runner; prompts and the pane stay on the user-interface thread between the
// steps.
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "flows/open_file.h"
#include "flows/startup.h"
#include "window/preview_pane.h"
#include "window/window_area.h"

namespace marvolane {

class DuzezaDirurWindow;
struct TaskError;

class OpenFilesArea : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit OpenFilesArea(DuzezaDirurWindow& window);
    ~OpenFilesArea() override;

    // ---- the actions ----
    void open_selected();
    void open_external();
    void relock_current();
    void handle_startup_open(const StartupRequest& request);

    // ---- for the areas that read vault files with a password (decrypt, share) ----
    // Waits the wrong-password pause off the user-interface thread, then counts the failure for the
    // file and this device, writes the audit entry and alerts the owner; `then` runs afterwards on
    // the user-interface thread. Actions are refused while it waits.
    void handle_wrong_file_password(const std::filesystem::path& path, const std::string& details,
                                    std::function<void()> then = {});
    // Reports a failed open of `target` as a critical notice titled `title_key` ("preview",
    // "open_external", "decrypt_file"): a wrong password is counted first; a stopped task is quiet.
    void handle_open_error(const std::filesystem::path& target, const TaskError& error, const QString& title_key);
    // The open-session rule on the window's state: another open file refuses with
    // KeyedError("relock_before_opening_other"); a copy that vanished ends its session.
    void ensure_no_active_open_session(const std::filesystem::path& target);

    // ---- WindowArea ----
    void apply_language() override;
    void on_lock() override;

    // ---- tests ----
    PreviewPane& pane() { return *pane_; }
    // True while an automatic relock waits for the runner to become free.
    bool auto_relock_waiting() const { return auto_relock_pending_; }
    // Open External needs the disk-image container, which exists on Windows only; tests stand in
    // for it, and for the default application.
    void set_container_gate(std::function<bool()> mounted) { container_mounted_ = std::move(mounted); }
    void set_launcher(std::function<void(const std::filesystem::path&)> launch) { launcher_ = std::move(launch); }
    const OpenTimeouts& open_timeouts() const { return timeouts_; }

private:
    enum class Origin { preview, external, startup };
    struct OpenCheck;
    struct OpenResult;

    void run_open_check(const std::optional<std::filesystem::path>& target, Origin origin,
                        std::function<void(OpenCheck)> next);
    void apply_open_check(const OpenCheck& check);
    void continue_preview(const std::filesystem::path& target, const OpenCheck& check, Origin origin);
    void start_decrypt(const std::filesystem::path& target, const SecretString& password, Origin origin,
                       const PreviewRules& rules);
    void finish_open(OpenResult result, Origin origin, unsigned long long epoch);
    void show_existing_copy(const PreviewRules& rules, Origin origin);
    void launch_external_open_ready();
    void hand_over(const OpenFileSession& open, int timeout_seconds);
    bool start_relock(bool automatic);
    void finish_relock(bool automatic);
    void expire_preview_session();
    void auto_relock_open_file();
    void cleanup_stale_sensitive_temp_artifacts();
    void reset_open_session_state(bool clear_preview);
    void discard_copy(const std::filesystem::path& copy);
    bool file_is_open(const std::filesystem::path& target) const;
    // A failure before a task ran, reported under `title_key` with the given dedupe prefix; a
    // wrong-password sentence is counted first.
    void report_before_task(const std::filesystem::path& target, const QString& title_key, const QString& message,
                            const QString& dedupe_prefix, const QString& password_dedupe);
    QString shown_text(const std::exception& e) const;
    QString file_name(const std::filesystem::path& path) const;

    DuzezaDirurWindow& window_;
    std::unique_ptr<PreviewPane> pane_;
    OpenTimeouts timeouts_;
    bool auto_relock_pending_ = false;
    std::optional<StartupRequest> startup_waiting_;  // a command-line open that found the runner busy
    std::string in_flight_folder_;      // the session folder an open task is making
    unsigned long long lock_epoch_ = 0;  // grows at every lock: late results of older tasks are dropped
    std::function<bool()> container_mounted_;
    std::function<void(const std::filesystem::path&)> launcher_;
};

}  // namespace marvolane
