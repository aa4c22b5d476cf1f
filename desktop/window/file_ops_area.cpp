/*
 * Carries permanent decrypt, delete, bulk delete and version restore from the window's action to
 * the final status or notice. Each one checks session and selection and asks its questions on the
 * user-interface thread, then gives copies of what it needs to a background task. Decrypt uses two
 * tasks with the step-up code between them, and restore uses one to list the versions and one to
 * write the chosen one back. Both deletes meet in start_delete(), which may have to lock the
 * window first and then wait in a queue for the runner.
 */
#include "window/file_ops_area.h"

#include <QLineEdit>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "flows/device.h"
#include "flows/file_lockout.h"
#include "flows/file_ops.h"
#include "flows/open_file.h"
#include "flows/sign_in.h"
#include "flows/vault_import.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/open_files.h"
#include "window/sign_in.h"
#include "window/vault_view.h"

namespace fs = std::filesystem;

namespace marvolane {

FileOpsArea::FileOpsArea(DuzezaDirurWindow& window) : window_(window) {
    window_.set_action_handler("decrypt_file", [this] { decrypt_selected_file(); });
    window_.set_action_handler("delete_file", [this] { delete_selected_file(); });
    window_.set_action_handler("bulk_delete", [this] { bulk_delete_selected_files(); });
    window_.set_action_handler("restore_version", [this] { restore_version_dialog(); });
    // Each idle signal starts at most one waiting action; the task it starts leads to the next
    // signal. The zero timer lets the other receivers of idle finish first. By then the queue may
    // be empty, so it is checked again, and the runner may be taken again, so the action goes back
    // through when_runner_free(), which then puts it at the end of the queue.
    connect(&window_.runner(), &BusyRunner::idle, this, [this] {
        if (waiting_.empty()) return;
        QTimer::singleShot(0, this, [this] {
            if (waiting_.empty()) return;
            auto go = std::move(waiting_.front());
            waiting_.pop_front();
            when_runner_free(std::move(go));
        });
    });
}

FileOpsArea::~FileOpsArea() = default;

// Null when the window has no such area, so each caller tests the result before using it.
OpenFilesArea* FileOpsArea::open_area() const { return window_.find_area<OpenFilesArea>(); }

// An error with a key is looked up in the window's texts, with its own message passed along; other
// exceptions show their message as it is.
QString FileOpsArea::shown_text(const std::exception& e) const {
    if (const auto* keyed = dynamic_cast<const KeyedError*>(&e)) return window_.text()(keyed->key(), e.what());
    return qs(e.what());
}

// The dedupe key joins prefix and message, so the same message from two actions counts as two:
// "decrypt:" and "delete-file:" keep them apart.
void FileOpsArea::notice(const char* title_key, const QString& message, const QString& dedupe_prefix) {
    window_.notices().show_dialog(NoticeLevel::critical, window_.text()(title_key), message, dedupe_prefix + message);
}

// The action may run long after the caller has returned, so it must hold its data by value and
// must not count on the session still being there.
void FileOpsArea::when_runner_free(std::function<void()> go) {
    if (!window_.runner().busy() && !window_.lock_pending()) {
        go();
        return;
    }
    waiting_.push_back(std::move(go));
}

// ---- permanent decrypt ----------------------------------------------------------------------

void FileOpsArea::report_decrypt_failure(const fs::path& target, const QString& message) {
    // The kind of failure is read from the message text. An empty target means that the failure
    // came before a file was chosen, so there is no file to hold a wrong password against and the
    // plain notice is used.
    if (!target.empty() && classify_open_error(ss(message)) == OpenErrorKind::wrong_password) {
        if (OpenFilesArea* open = open_area()) {
            // Keyed by the file's path and not by the message, so wrong passwords for two files
            // are told apart.
            const QString dedupe = "decrypt-password:" + qs(target.string());
            open->handle_wrong_file_password(target, "", [this, dedupe] {
                window_.notices().show_dialog(NoticeLevel::critical, window_.text()("decrypt_file"),
                                              window_.text()("wrong_file_password"), dedupe);
            });
            // Leaves here because the callback above shows the notice; going on would report the
            // same failure a second time.
            return;
        }
    }
    notice("decrypt_file", message, "decrypt:");
}

void FileOpsArea::decrypt_selected_file() {
    window_.touch_activity();
    fs::path target;
    SecretString password;
    // The order matters for the catch block: target is set before the password is checked, so a
    // bad password is reported against its file, while a missing session or the strict mode
    // refusal leaves target empty.
    try {
        window_.require_session();
        if (window_.state().settings.controls.strict_zero_knowledge_mode)
            throw KeyedError("decrypt_blocked_strict_zero", kDecryptBlockedStrictZeroText);
        target = window_.selected_vault_file();
        if (OpenFilesArea* open = open_area()) open->ensure_no_active_open_session(target);
        password = SecretString(validate_existing_file_password(ss(window_.widgets().vault_password->text())));
    } catch (const std::exception& e) {
        report_decrypt_failure(target, shown_text(e));
        return;
    }
    const QString name = qs(target.filename().string());
    // The guards and the lock are read off this thread; the code is asked only when they pass.
    window_.run_in_background(
        "Decrypting " + name + "...",
        [target](TaskControl&) {
            ensure_runtime_safe_for_sensitive_ops(refresh_sensitive_guards());
            ensure_permanent_decrypt_allowed();
            ensure_file_not_locked(target, device_fingerprint());
        },
        [this, target, password, name] {
            // Runs on the user-interface thread once the checks have passed. The purpose handed
            // over names the file, so the code is asked for this one decrypt.
            window_.sign_in().require_step_up(
                decrypt_code_purpose(target.filename().string()),
                [this, target, password, name] {
                    WindowState& state = window_.state();
                    // The session may have ended while the code was being typed, and state.session
                    // is dereferenced just below.
                    if (!state.signed_in()) {
                        notice("decrypt_file", window_.text()("please_log_in_first"), "decrypt:");
                        return;
                    }
                    // Session and folders are copied because the worker must not read window
                    // state, which can change or be cleared while it runs.
                    const UserSession session = *state.session;
                    const VaultFolders folders{state.container_root, state.vault_root};
                    VaultView* view = window_.find_area<VaultView>();
                    // Shared ownership keeps the suppression alive for the worker even if the view
                    // goes away; without a view it stays null and the callback below does nothing.
                    std::shared_ptr<WatchSuppression> suppression = view ? view->watch_suppression() : nullptr;
                    window_.run_in_background(
                        "Decrypting " + name + "...",
                        [=](TaskControl& control) {
                            // Asked a second time, since the file may have been locked between the
                            // first task and the entry of the code.
                            ensure_file_not_locked(target, device_fingerprint());
                            decrypt_vault_item(control.context(), target, password, session, folders,
                                               [suppression](const fs::path& path) {
                                                   if (suppression) suppression->suppress(path);
                                               });
                        },
                        [this] {
                            window_.set_status(window_.text()("decrypt_completed"));
                            window_.refresh_all();
                        },
                        [this, target](const TaskError& error) {
                            // Once the decrypt itself has run, the whole TaskError goes to the
                            // open-files area; the plain notice serves only a window without one.
                            if (OpenFilesArea* open = open_area()) open->handle_open_error(target, error, "decrypt_file");
                            else notice("decrypt_file", error.text, "decrypt:");
                        });
                },
                [this, target](const QString& message) { report_decrypt_failure(target, message); });
        },
        [this, target](const TaskError& error) {
            // A stop ends the checks quietly, with neither a notice nor a counted password.
            if (error.stopped) return;
            report_decrypt_failure(target, error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text)));
        });
}

// ---- delete ---------------------------------------------------------------------------------

std::optional<FileOpsArea::Selection> FileOpsArea::selection(const char* title_key, const QString& dedupe_prefix,
                                                             bool all_selected) {
    window_.touch_activity();
    try {
        // Must come before the session is dereferenced below for the user name; its exception
        // lands in the same catch as a missing selection.
        window_.require_session();
        Selection out;
        if (all_selected) out.targets = window_.selected_vault_files();
        else out.targets = {window_.selected_vault_file()};
        out.username = window_.state().session->username;
        return out;
    } catch (const std::exception& e) {
        notice(title_key, shown_text(e), dedupe_prefix);
        return std::nullopt;
    }
}

// Nothing is touched until both the question and the credentials have been answered. A No simply
// returns, while a failed credential check is told in a notice. Target and user name are captured
// by value, because the credential callback can come after this method has returned.
void FileOpsArea::delete_selected_file() {
    const auto chosen = selection("delete_file", "delete-file:", false);
    if (!chosen) return;
    const fs::path target = chosen->targets.front();
    const std::string username = chosen->username;
    const std::string name = target.filename().string();
    if (!Dialogs::instance().ask_yes_no(&window_, window_.text()("delete_file"),
                                        window_.text().format("delete_confirm", {{"name", name}})))
        return;
    window_.sign_in().require_delete_credentials(
        [this, target, username](std::string secret) { start_delete({target}, false, std::move(secret), username); },
        [this](const QString& message) { notice("delete_file", message, "delete-file:"); });
}

// One question and one credential cover the whole selection: with three files marked, the question
// shows the count 3 and start_delete() gets all three paths along with a single secret.
void FileOpsArea::bulk_delete_selected_files() {
    const auto chosen = selection("bulk_delete", "bulk-delete:", true);
    if (!chosen) return;
    const std::vector<fs::path> targets = chosen->targets;
    const std::string username = chosen->username;
    if (!Dialogs::instance().ask_yes_no(
            &window_, window_.text()("bulk_delete"),
            window_.text().format("bulk_delete_confirm", {{"count", std::to_string(targets.size())}})))
        return;
    window_.sign_in().require_delete_credentials(
        [this, targets, username](std::string secret) { start_delete(targets, true, std::move(secret), username); },
        [this](const QString& message) { notice("bulk_delete", message, "bulk-delete:"); });
}

void FileOpsArea::start_delete(const std::vector<fs::path>& targets, bool bulk, std::string secret,
                               const std::string& username) {
    const WindowState& state = window_.state();
    // Read now and not inside the queued action, which may run after a lock has changed the
    // window's state.
    const VaultFolders folders{state.container_root, state.vault_root};
    // std::function needs a closure that can be copied; the shared pointer lets those copies refer
    // to one secret.
    auto credential = std::make_shared<SecretString>(std::move(secret));
    // The open copy of a file about to go is relocked and removed first: the window ends locked.
    bool open_among = false;
    if (state.open_file && state.open_file->active())
        for (const auto& target : targets) open_among |= state.open_file->target_file == target;
    auto go = [this, targets, bulk, credential, username, folders] {
        // Pointers to string literals live as long as the program, so the callbacks can keep title
        // without copying it.
        const char* title = bulk ? "bulk_delete" : "delete_file";
        const QString dedupe = bulk ? "bulk-delete:" : "delete-file:";
        auto failed = [this, title, dedupe](const TaskError& error) {
            notice(title, error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text)), dedupe);
            // Files may already be gone when the task fails, so the views are read again here as
            // well as after a success.
            window_.refresh_all();
        };
        if (!bulk) {
            // The task captures the request by value, so the worker has its own path, credential,
            // user name and folders and reads nothing from the window.
            DeleteRequest request{targets.front(), *credential, username, folders};
            const std::string name = targets.front().filename().string();
            window_.run_in_background(
                window_.text()(title), [request](TaskControl&) { protected_delete_file(request); },
                [this, name] {
                    window_.set_status(window_.text().format("deleted_with_email", {{"name", name}}));
                    window_.refresh_all();
                },
                failed);
            return;
        }
        BulkDeleteRequest request{targets, *credential, username, folders};
        window_.run_in_background<BulkDeleteResult>(
            window_.text()(title),
            [request](TaskControl& control) { return bulk_delete_files(control.context(), request); },
            [this](BulkDeleteResult result) {
                window_.set_status(
                    window_.text().format("bulk_deleted_count", {{"count", std::to_string(result.deleted)}}));
                // Files left behind are a partial success and not a task error: the status line
                // still gives the number deleted, and a notice adds the rest. Survivors a and b
                // give the count 2 and the names "a, b".
                if (!result.survivors.empty()) {
                    QStringList names;
                    for (const auto& path : result.survivors) names << qs(path.filename().string());
                    notice("bulk_delete",
                           window_.text().format("bulk_delete_survivors",
                                                 {{"count", std::to_string(result.survivors.size())},
                                                  {"names", ss(names.join(", "))}}),
                           "bulk-delete:");
                }
                window_.refresh_all();
            },
            failed);
    };
    // The lock comes before the delete is offered to the runner. If it is still pending after this
    // call, when_runner_free() queues the delete until it is over. Swapping the two lines could
    // start the delete while the file's open copy is still there.
    if (open_among) window_.panic_lock();
    when_runner_free(std::move(go));
}

// ---- versions -------------------------------------------------------------------------------

void FileOpsArea::restore_version_dialog() {
    const auto chosen = selection("restore_version", "restore-version:", false);
    if (!chosen) return;
    const fs::path target = chosen->targets.front();
    const std::string username = chosen->username;
    // Shared by the listing and the restore task, hence captured by value in the callback between
    // them. A stop is not reported.
    auto failed = [this](const TaskError& error) {
        if (error.stopped) return;
        notice("restore_version", error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text)),
               "restore-version:");
    };
    window_.run_in_background<std::vector<VersionChoice>>(
        window_.text()("restore_version"), [target](TaskControl&) { return list_restore_choices(target); },
        [this, target, username, failed](std::vector<VersionChoice> choices) {
            QStringList lines;
            // The chooser gives back only the text of the chosen line, and version_id_from_line()
            // takes the id out of it again, so a change to the format of these lines has to be
            // made on both sides.
            for (const auto& choice : choices) lines << qs(version_choice_line(choice));
            const auto picked = Dialogs::instance().get_item(&window_, window_.text()("restore_version"),
                                                             window_.text()("choose_version"), lines);
            if (!picked) return;
            const std::optional<std::int64_t> id = version_id_from_line(ss(*picked));
            // A line without a readable id ends the action here, before any restore is started.
            if (!id) return;
            const WindowState& state = window_.state();
            // Target and user name date from the start of the action, the folders from now, after
            // the choice was made.
            const RestoreRequest request{target, *id, username, {state.container_root, state.vault_root}};
            window_.run_in_background(
                window_.text()("restore_version"), [request](TaskControl&) { restore_file_version(request); },
                [this] {
                    window_.set_status(window_.text()("encrypted_version_restored"));
                    window_.refresh_all();
                },
                failed);
        },
        failed);
}

}  // namespace marvolane
