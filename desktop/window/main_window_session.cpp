// The session side of the vault window: activity and the inactivity lock, the panic lock, closing,
// the startup hardening and the command-line request.
#include "window/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>

#include "flows/backup.h"
#include "flows/sign_in.h"
#include "flows/vhd_container.h"
#include "runtime/app_runtime.h"
#include "store/access_records.h"
#include "window/async_log.h"
#include "window/dialogs.h"
#include "window/notices.h"
#include "window/sign_in.h"
#include "window/store_reader.h"

namespace fs = std::filesystem;

namespace marvolane {

// Restarts the idle period that check_session_timeout measures. The steady clock keeps changes of
// the system time from triggering or delaying a lock.
void DuzezaDirurWindow::touch_activity() { state_.last_activity = std::chrono::steady_clock::now(); }

// Returns normally only with a signed-in session and a container that does not block the vault.
// Otherwise it throws a KeyedError, whose key lets the caller show translated text, as
// OwnerListsArea::open_dialog does.
void DuzezaDirurWindow::require_session() {
    if (!state_.signed_in()) throw KeyedError("please_log_in_first", kPleaseLogInText);
    // The last answer of the disk-image check (each refresh asks again off this thread).
    if (state_.settings.container.blocks_vault()) throw KeyedError("vhd_mount_required", kVhdMountRequiredText);
}

void DuzezaDirurWindow::check_session_timeout() {
    if (!state_.signed_in()) return;
    const auto idle = std::chrono::steady_clock::now() - state_.last_activity;
    // The limit itself counts as expired: with session_timeout_seconds at 300, 299 idle seconds
    // return here and 300 lock.
    if (idle < std::chrono::seconds(state_.session_timeout_seconds)) return;
    // Lock before the message, so the session is gone and the preview cleared when the dialog
    // appears.
    panic_lock();
    Dialogs::instance().information(this, text_("session_timeout"), text_("session_locked_inactive"));
}

// ---- panic lock -----------------------------------------------------------------------------

void DuzezaDirurWindow::panic_lock(const QString& completed) {
    // Kept in a member because the file step may finish much later, behind a running task; it then
    // replaces the default panic_completed text.
    lock_completed_status_ = completed;
    panic_lock();
}

// Locks in two steps: finish_lock_ui ends the session on screen, then start_panic_lock_files works
// on the files through the runner. In between, pending_lock_ holds what the file step needs, and
// lock_pending_ holds back the automatic unmount and the close.
void DuzezaDirurWindow::panic_lock() {
    timers_["external_open"]->stop();
    timers_["preview_session"]->stop();
    // The session ends on screen at once; what touches files waits until no task is inside them.
    PanicLockRequest request;
    // The request must be filled before finish_lock_ui, which resets the session and the open file
    // in state_.
    if (state_.open_file && state_.open_file->active()) request.open_file = state_.open_file;
    request.session = state_.session;
    request.container_root = state_.container_root;
    request.vault_root = state_.vault_root;
    request.primary_username = state_.primary_username;
    if (pending_lock_) {
        // A second lock while one waits: keep the copy the first one took.
        if (!request.open_file) request.open_file = pending_lock_->open_file;
        // The first lock already reset state_.session, so this request has one only after a new
        // sign-in, and that newer session then wins.
        if (!request.session) request.session = pending_lock_->session;
    }
    pending_lock_ = std::move(request);
    finish_lock_ui();
    lock_pending_ = true;
    // The running task is only asked to pause; pending_lock_ stays filled until
    // start_panic_lock_files takes it.
    if (runner_->busy()) {
        runner_->request_stop(StopReason::pause);
        set_status(text_("panic_lock") + "...");
        refresh_action_states();
        return;
    }
    start_panic_lock_files();
}

// Drops the session from state and screen without starting any file task, so it can run while the
// runner is busy. The areas are told after state_.session is reset, so one that asks for the
// session in on_lock finds none.
void DuzezaDirurWindow::finish_lock_ui() {
    widgets_.password->clear();
    widgets_.vault_password->clear();
    sign_in_->reset_login_verification();
    state_.session.reset();
    if (state_.open_file) state_.open_file->clear();
    state_.open_file.reset();
    widgets_.preview_text->clear();
    widgets_.preview_image->clear();
    widgets_.preview_image->hide();
    for (auto& area : areas_) area->on_lock();
    emit lock_state_changed(true);
    refresh_header();
}

// Runs the waiting request as one runner task. lock_pending_ stays true until that task succeeds
// or fails; without a request it drops at once.
void DuzezaDirurWindow::start_panic_lock_files() {
    if (!pending_lock_) {
        lock_pending_ = false;
        return;
    }
    PanicLockRequest request = std::move(*pending_lock_);
    pending_lock_.reset();
    // Shared by success and failure: a failed lock must drop lock_pending_ too, or
    // request_auto_unmount and closeEvent would go on waiting for it.
    auto finished = [this] {
        lock_pending_ = false;
        refresh_action_states();
    };
    const fs::path program_dir = ss(QCoreApplication::applicationDirPath());
    const bool started = runner_->start(
        text_("panic_lock"),
        [request, program_dir](TaskControl&) {
            panic_lock_files(request);
            // Nothing else works inside the vault now: the disk image may go.
            request_vhd_auto_unmount(program_dir);
        },
        [this, finished] {
            finished();
            set_status(lock_completed_status_.isEmpty() ? text_("panic_completed") : lock_completed_status_);
            lock_completed_status_.clear();
            refresh_all();
        },
        [this, finished](const TaskError& error) {
            finished();
            // Cleared on failure as well, so the text meant for this lock does not appear after a
            // later one.
            lock_completed_status_.clear();
            show_error("panic_lock", error);
            refresh_all();
        });
    if (!started) {  // cannot happen while idle; keep the lock waiting rather than drop it
        // The task captured its own copy, so the original request is still whole and can be put
        // back.
        pending_lock_ = std::move(request);
        runner_->request_stop(StopReason::pause);
    }
}

// ---- closing --------------------------------------------------------------------------------

void DuzezaDirurWindow::closeEvent(QCloseEvent* event) {
    // Closing takes two passes. The first ignores the event and starts the clean-up; when that
    // ends, continue_close sets close_finished_ and calls close() again, which lands here.
    if (close_finished_) {
        event->accept();
        return;
    }
    // In background mode a close only hides the window and leaves the session open. Once closing_
    // is set this branch is skipped, so a real close is not turned into hiding.
    if (state_.background_mode_enabled && tray_icon_ && !closing_) {
        event->ignore();
        hide();
        tray_icon_->show();
        return;
    }
    event->ignore();
    if (closing_) return;
    closing_ = true;
    // Stopped early so that their timeouts start no new work while the session files are being
    // closed.
    for (const char* name : {"external_open", "preview_session", "session_timeout", "temp_cleanup", "jobs"})
        timers_[name]->stop();
    for (auto& area : areas_) area->on_lock();
    refresh_action_states();
    if (runner_->busy()) {
        // A task still writes: it stops at its next checkpoint and the close goes on from there.
        runner_->request_stop(StopReason::pause);
        set_status(text_("close") + "...");
        return;
    }
    if (lock_pending_) return;  // the lock finishes first, then the close goes on
    continue_close();
}

void DuzezaDirurWindow::continue_close() {
    // Copied before the clear below, because close_session_files needs the open file after state_
    // has let go of it.
    std::optional<OpenFileSession> open = state_.open_file;
    if (state_.open_file) state_.open_file->clear();
    state_.open_file.reset();
    state_.session.reset();
    const fs::path container = state_.container_root;
    const fs::path default_container = state_.default_container_root;
    const std::string primary = state_.primary_username;
    // Serves success and failure alike, so a clean-up error does not keep the window open.
    // close_finished_ must be set before close(), or closeEvent would ignore the event again.
    auto done = [this] {
        if (tray_icon_) tray_icon_->hide();
        flush_posted_log_events();
        close_finished_ = true;
        close();
    };
    const fs::path program_dir = ss(QCoreApplication::applicationDirPath());
    const bool started = runner_->start(
        text_("close"),
        [open, container, default_container, primary, program_dir](TaskControl&) {
            close_session_files(open, container, primary);
            // close_session_files was already given the container root; the default root needs a
            // purge of its own only when it is a different path.
            if (default_container != container) purge_open_session_roots(default_container);
            request_vhd_auto_unmount(program_dir);
        },
        done, [done](const TaskError&) { done(); });
    if (!started) runner_->request_stop(StopReason::pause);
}

// ---- automatic unmount ----------------------------------------------------------------------

void DuzezaDirurWindow::request_auto_unmount() {
    // The flag is set first, so the request survives when a task, a lock or a close prevents the
    // start. Lock and close also ask for the unmount at the end of their own file tasks.
    unmount_pending_ = true;
    if (!runner_->busy() && !lock_pending_ && !closing_) start_auto_unmount();
}

void DuzezaDirurWindow::start_auto_unmount() {
    const fs::path program_dir = ss(QCoreApplication::applicationDirPath());
    const bool started = runner_->start(
        text_("unmount_container"), [program_dir](TaskControl&) { request_vhd_auto_unmount(program_dir); },
        [this] { refresh_all(); }, [](const TaskError&) {});
    // A start that the runner refuses leaves the request pending.
    if (started) unmount_pending_ = false;
}

// ---- startup --------------------------------------------------------------------------------

void DuzezaDirurWindow::run_startup_hardening() {
    // Copied here so that the background work does not read state_.
    const fs::path container = state_.container_root;
    const fs::path vault = state_.vault_root;
    run_in_background<StartupHardeningResult>(
        text_("app_title"), [container, vault](TaskControl&) { return marvolane::run_startup_hardening(container, vault); },
        [this](StartupHardeningResult result) {
            state_.runtime_guard = result.runtime;
            state_.runtime_guard_pending = false;
            state_.config_signature_valid = result.config_signature_valid;
            state_.config_signature_pending = false;
            // Only the start-up text is replaced; a status set in the meantime stays.
            if (notices_->status() == text_("app_title")) set_status(text_("ready"));
            apply_action_visibility();
            refresh_all();
        },
        [this](const TaskError& error) {
            post_log_event("startup_hardening_failed", {{"error", ss(error.text)}});
            state_.runtime_guard = RuntimeGuardState{};
            // A check that could not be completed counts as a runtime risk, with the error kept as
            // its reason, rather than as a good result.
            state_.runtime_guard.has_runtime_risk = true;
            state_.runtime_guard.startup_error = ss(error.text);
            state_.runtime_guard_pending = false;
            apply_action_visibility();
            refresh_header();
        });
}

void DuzezaDirurWindow::handle_startup_action() {
    if (!state_.startup_request) return;
    // A copy, because startup_request is reset before the request is used.
    const StartupRequest request = *state_.startup_request;
    std::error_code ec;
    if (request.action == "encrypt") {
        if (!state_.signed_in()) {
            notices_->show_dialog(NoticeLevel::info, text_("import_files"),
                                  QString::fromUtf8("Explorer üzerinden şifreleme isteği alındı. Devam etmek için önce "
                                                    "giriş yap ve kasa şifresini gir."),
                                  "startup-encrypt-login");
            return;  // kept: a sign-in runs it again
        }
        state_.startup_request.reset();
        if (!fs::exists(request.path, ec)) return;
        if (startup_encrypt_) startup_encrypt_(request);
        return;
    }
    // The request is used up before the path is checked, so one for a missing path is dropped and
    // not tried again. The error_code overload makes exists return false on failure instead of
    // throwing.
    state_.startup_request.reset();
    if (!fs::exists(request.path, ec)) return;
    // Without a restore handler a recovery bundle takes the ordinary open path below.
    if (startup_restore_ && is_recovery_bundle_path(request.path)) return startup_restore_(request.path);
    handle_startup_open(request);
}

void DuzezaDirurWindow::handle_startup_open(const StartupRequest& request) {
    std::error_code ec;
    if (fs::is_directory(request.path, ec)) {
        const QString name = qs(request.path.filename().string());
        // A folder is not opened; its name filters the list instead, so a path ending in
        // Docs/Reports sets the filter to Reports.
        widgets_.filter->setText(name);
        Dialogs::instance().information(
            this, text_("app_title"),
            QString::fromUtf8("Bu korumalı klasör Marvolane ile açılmalıdır. Giriş yaptıktan sonra ilgili içerik "
                              "filtrelenmiş listede görünecektir."));
        set_status("Marvolane folder handoff ready: " + name);
        return;
    }
    if (startup_open_) startup_open_(request);
}

}  // namespace marvolane

namespace marvolane {

// Reads the devices through the reader, shows them, and offers to remove one. After a removal it
// calls itself, so the owner sees the list as stored now.
void DuzezaDirurWindow::manage_device_trust() {
    reader_->read<std::vector<Row>>(
        [] { return list_trusted_devices(); },
        [this](std::vector<Row> rows) {
            QStringList lines, choices;
            std::vector<std::string> fingerprints;
            for (const auto& row : rows) {
                const std::string label = row.text("device_label"), fingerprint = row.text("device_fingerprint");
                lines << qs(label + " | trusted=" + (row.integer("trusted") ? "True" : "False") + " | " + fingerprint +
                            " | " + row.text("updated_at"));
                choices << qs(label + " | " + fingerprint);
                // Grows in step with choices, so the index of the picked text also finds its
                // fingerprint.
                fingerprints.push_back(fingerprint);
            }
            const QString body = lines.isEmpty() ? QStringLiteral("No trusted devices.") : lines.join('\n');
            Dialogs& dialogs = Dialogs::instance();
            // Answer 0 is the first button, Remove Device; any other answer ends the dialog.
            if (dialogs.question(this, text_("device_trust"), body, {"Remove Device", text_("close")}) != 0) return;
            if (choices.isEmpty()) return;
            auto picked = dialogs.get_item(this, text_("device_trust"), "Remove Device", choices);
            if (!picked) return;
            const std::string fingerprint = fingerprints[static_cast<std::size_t>(choices.indexOf(*picked))];
            reader_->read<bool>(
                [fingerprint] {
                    remove_trusted_device(fingerprint);
                    return true;
                },
                [this](bool) { manage_device_trust(); });
        },
        [this](const std::string& error) {
            notices_->show_dialog(NoticeLevel::critical, text_("device_trust"), qs(error));
        });
}

}  // namespace marvolane
