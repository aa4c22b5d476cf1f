/*
 * Opens vault files as temporary decrypted copies, for the preview pane or another application,
 * and ends those opens by relock, time-out or lock. A request first collects its checks on the
 * worker, then continues in the window with the answers, passes a step-up, decrypts on the worker
 * and lands in finish_open. The open file is recorded in the window state; timeouts_ belongs to
 * that record. Since a lock can come between any two of these steps, results carry the lock_epoch_
 * they started with and are dropped when it has moved on.
 */
#include "window/open_files.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <thread>
#include <utility>

#include "base/text.h"
#include "engine/item_support.h"
#include "flows/device.h"
#include "flows/feature_gates.h"
#include "flows/file_lockout.h"
#include "flows/sign_in.h"
#include "protection/protection.h"
#include "store/secure_db.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/sign_in.h"
#include "window/store_reader.h"

namespace fs = std::filesystem;

namespace marvolane {

// Answers that run_open_check gathers on the worker and hands back by value. The defaults stand
// where nothing is asked: without a target, session stays pass and info stays as constructed;
// outside Origin::external, external_allowed stays true without the gate being read.
struct OpenFilesArea::OpenCheck {
    SensitiveGuardState guards;
    OpenSessionCheck session = OpenSessionCheck::pass;
    OpenTargetInfo info;
    PreviewRules rules;
    bool external_allowed = true;
    bool locked = false;  // the startup open checks the lock before it asks for the password
};

// What the decrypt task brings back. kept tells finish_open who owns the copy on disk: when false
// the worker has already removed it, when true finish_open must either record it as the open file
// or discard it.
struct OpenFilesArea::OpenResult {
    OpenPayload payload;
    PreviewContent content;
    bool kept = false;  // the copy stays on disk (a PDF preview, an external open)
};

OpenFilesArea::OpenFilesArea(DuzezaDirurWindow& window)
    : window_(window),
      pane_(std::make_unique<PreviewPane>(window.widgets(), window.text(), this)),
      // Open External needs the configured disk-image container attached: the last answer of the
      // container layer, asked off this thread at every refresh (never attached outside Windows).
      container_mounted_([&window] { return window.state().settings.container.mounted; }),
      launcher_([](const fs::path& path) { open_with_default_app(path); }) {
    window_.set_action_handler("open_preview", [this] { open_selected(); });
    window_.set_action_handler("open_external", [this] { open_external(); });
    window_.set_action_handler("relock_open_file", [this] { relock_current(); });
    window_.set_startup_handlers([this](const StartupRequest& request) { handle_startup_open(request); }, {});
    connect(pane_->relock_button(), &QPushButton::clicked, this, [this] { relock_current(); });
    connect(window_.widgets().file_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // A row with nothing under Qt::UserRole names no file, so a double click on it is ignored
        // instead of ending in an error notice.
        if (item && !item->data(Qt::UserRole).toString().isEmpty()) open_selected();
    });
    connect(window_.timer("preview_session"), &QTimer::timeout, this, [this] { expire_preview_session(); });
    connect(window_.timer("external_open"), &QTimer::timeout, this, [this] { auto_relock_open_file(); });
    connect(window_.timer("temp_cleanup"), &QTimer::timeout, this, [this] { cleanup_stale_sensitive_temp_artifacts(); });
    // An automatic relock that found the runner busy goes on as soon as it is free.
    connect(&window_.runner(), &BusyRunner::idle, this, [this] {
        // The zero timer lets the idle signal finish before a new task starts. If a relock and a
        // start-up open are both waiting, the one that runs second finds the runner busy and goes
        // back to waiting for the next idle.
        if (auto_relock_pending_) QTimer::singleShot(0, this, [this] { auto_relock_open_file(); });
        // So does an open from the command line that came while the start-up checks ran.
        if (startup_waiting_) {
            // The slot is emptied before the request is queued, so a further idle signal cannot
            // open the same file twice. Should the runner be busy again by then,
            // handle_startup_open puts the request back.
            const StartupRequest request = *std::exchange(startup_waiting_, std::nullopt);
            QTimer::singleShot(0, this, [this, request] { handle_startup_open(request); });
        }
    });
}

OpenFilesArea::~OpenFilesArea() = default;

void OpenFilesArea::apply_language() { pane_->apply_language(); }

void OpenFilesArea::on_lock() {
    // The window has dropped the open file and purges its copies; whatever a task brings back now
    // belongs to a session that is over.
    ++lock_epoch_;
    // A relock still waiting for the runner has no file left to work on, and the folder name of a
    // decrypt under way no longer needs protecting, because finish_open will refuse its result.
    // For example, a task started at epoch 4 returns when lock_epoch_ is 5, and its kept copy is
    // discarded.
    auto_relock_pending_ = false;
    in_flight_folder_.clear();
    pane_->set_open_file(false);
    pane_->clear();
}

// ---- helpers --------------------------------------------------------------------------------

QString OpenFilesArea::shown_text(const std::exception& e) const {
    // A KeyedError carries a text key, so it can be shown in the window's language; its own
    // message goes along as the second argument. Other exceptions have no key and appear as they
    // were thrown.
    if (const auto* keyed = dynamic_cast<const KeyedError*>(&e)) return window_.text()(keyed->key(), e.what());
    return QString::fromStdString(e.what());
}

QString OpenFilesArea::file_name(const fs::path& path) const { return qs(path.filename().string()); }

bool OpenFilesArea::file_is_open(const fs::path& target) const {
    // The const_cast is there only to read the state from a const method. The comparison below is
    // that of std::filesystem::path, which goes by spelling: a/b and a/./b count as two files
    // although they name the same one.
    const auto& open = const_cast<DuzezaDirurWindow&>(window_).state().open_file;
    return open && open->active() && open->target_file == target;
}

void OpenFilesArea::discard_copy(const fs::path& copy) {
    // An empty path means there was no copy, as when auto_relock_open_file finds no open file. The
    // removal goes through the reader, so it does not depend on the task runner being free, and
    // nobody waits for its outcome.
    if (copy.empty()) return;
    window_.reader().read<bool>([copy] {
        remove_open_temp_file(copy);
        return true;
    }, {});
}

// Ends the record of the open file, not the copy on disk. A caller that wants the copy removed
// must take its path before calling this, because the record holding it is destroyed here, and
// then pass it to discard_copy.
void OpenFilesArea::reset_open_session_state(bool clear_preview) {
    // Both timers stop first: a time-out left running would otherwise fire later and act on
    // whichever file is open by then.
    window_.timer("preview_session")->stop();
    window_.timer("external_open")->stop();
    auto& open = window_.state().open_file;
    if (open) open->clear();
    open.reset();
    auto_relock_pending_ = false;
    pane_->set_open_file(false);
    if (clear_preview) pane_->clear();
    window_.refresh_quick_actions_summary();
}

void OpenFilesArea::ensure_no_active_open_session(const fs::path& target) {
    const OpenSessionCheck check = check_open_session(window_.state().open_file, target);
    // The record of a vanished copy is dropped before the answer is judged, so it does not linger
    // as an open file whatever the judgement is. The pane keeps what it shows.
    if (check == OpenSessionCheck::vanished_copy) reset_open_session_state(false);
    // The qualifier is needed: inside the class the plain name finds the member, which hides the
    // free function of the same name.
    marvolane::ensure_no_active_open_session(check);
}

void OpenFilesArea::report_before_task(const fs::path& target, const QString& title_key, const QString& message,
                                       const QString& dedupe_prefix, const QString& password_dedupe) {
    const QString title = window_.text()(ss(title_key));
    // Errors raised before the decrypt task exists arrive as text only, so the kind is read from
    // the message. A wrong password takes the path with the pause and the record, and its notice
    // appears after those; everything else is reported at once.
    if (classify_open_error(ss(message)) == OpenErrorKind::wrong_password) {
        handle_wrong_file_password(target, "", [this, title, password_dedupe] {
            window_.notices().show_dialog(NoticeLevel::critical, title, window_.text()("wrong_file_password"),
                                          password_dedupe);
        });
        return;
    }
    window_.notices().show_dialog(NoticeLevel::critical, title, message, dedupe_prefix + message);
}

// ---- wrong passwords --------------------------------------------------------------------------

void OpenFilesArea::handle_wrong_file_password(const fs::path& path, const std::string& details,
                                               std::function<void()> then) {
    // The name and the notifier are copied out of the window here, since record runs on another
    // thread. The shared pointer keeps the notifier alive until the record is written, even if the
    // window lets go of its own.
    const std::string username = window_.state().primary_username;
    const std::shared_ptr<SecurityNotifier> notifier = window_.notifier();
    auto record = [path, details, username, notifier] {
        record_wrong_file_password(path, details, device_fingerprint(), username, notifier.get());
    };
    // Used for success and failure alike, so the user still gets the wrong-password notice when
    // writing the record fails.
    auto done = [then] {
        if (then) then();
    };
    // The pause is spent on the worker: the window keeps drawing, and no other action starts
    // before the failure is on record.
    const bool started = window_.run_in_background(
        window_.text()("file_open_attempt_recorded"),
        [record](TaskControl& control) {
            // Waiting in steps of 25 ms lets a stop request cut the pause short within about one
            // step. The loop then ends and the failure is still recorded, so asking the task to
            // stop does not skip the record.
            const auto until = std::chrono::steady_clock::now() + kWrongPasswordPause;
            while (std::chrono::steady_clock::now() < until && !control.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            record();
        },
        done, [done](const TaskError&) { done(); });
    if (started) return;
    // Another task holds the runner: wait on a timer and record through the reader.
    QTimer::singleShot(kWrongPasswordPause, this, [this, record, done] {
        window_.reader().read<bool>([record] {
            record();
            return true;
        }, [done](bool) { done(); }, [done](const std::string&) { done(); });
    });
}

// Reports a failed decrypt or a failed reload of an open copy. The dedupe keys decide what counts
// as a repeat: wrong password and permission go by path alone, while other errors add the text, so
// two different failures of one file within the cooldown are both shown.
void OpenFilesArea::handle_open_error(const fs::path& target, const TaskError& error, const QString& title_key) {
    if (error.stopped) return;  // a lock or the close asked it to stop; they report themselves
    const QString title = window_.text()(ss(title_key));
    const QString path_text = qs(target.string());
    switch (classify_open_error(ss(error.text))) {
        case OpenErrorKind::wrong_password:
            handle_wrong_file_password(target, "", [this, title, path_text] {
                window_.notices().show_dialog(NoticeLevel::critical, title, window_.text()("wrong_file_password"),
                                              "wrong-password:" + path_text);
            });
            return;
        case OpenErrorKind::permission:
            window_.notices().show_dialog(NoticeLevel::critical, title, window_.text()("operation_permission_error"),
                                          "permission:" + path_text);
            return;
        case OpenErrorKind::other: {
            const QString text = error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text));
            window_.notices().show_dialog(NoticeLevel::critical, title, text, "open-error:" + path_text + ":" + text);
            return;
        }
    }
}

// ---- the checks before a decrypt ------------------------------------------------------------

void OpenFilesArea::run_open_check(const std::optional<fs::path>& target, Origin origin,
                                   std::function<void(OpenCheck)> next) {
    // The worker gets a copy of the open file's record, because the window may change or drop the
    // original while the check runs. Whether a PDF view exists is likewise asked here and passed
    // along as a plain value.
    const std::optional<OpenFileSession> open = window_.state().open_file;
    const bool pdf = PreviewPane::pdf_view_available();
    const QString title_key = origin == Origin::external ? "open_external" : "preview";
    const QString message = target ? "Opening " + file_name(*target) + "..." : window_.text()("open_external");
    window_.run_in_background<OpenCheck>(
        message,
        [target, open, pdf, origin](TaskControl&) {
            OpenCheck check;
            check.guards = refresh_sensitive_guards();
            check.rules = read_preview_rules(pdf);
            if (origin == Origin::external) check.external_allowed = feature_allowed(kGateExternalOpen);
            if (target) {
                check.session = check_open_session(open, *target);
                check.info = inspect_open_target(*target);
                // Either lock is enough: with nothing remaining on the file itself but time
                // remaining for this device, locked is true. The vault file is only inspected so
                // far, not decrypted.
                if (origin == Origin::startup) {
                    check.locked = file_lock_remaining(*target) > 0 ||
                                   device_file_lock_remaining(*target, device_fingerprint()) > 0;
                }
            }
            return check;
        },
        std::move(next), [this, title_key, target](const TaskError& error) {
            if (error.stopped) return;
            const QString text = error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text));
            window_.notices().show_dialog(NoticeLevel::critical, window_.text()(ss(title_key)), text,
                                          (title_key == "preview" ? "preview:" : "external-open:") + text);
        });
}

// Takes over the guard states the check asked afresh, and ends the session of a copy that vanished.
void OpenFilesArea::apply_open_check(const OpenCheck& check) {
    WindowState& state = window_.state();
    state.runtime_guard = check.guards.runtime;
    state.runtime_guard_pending = false;
    state.config_signature_valid = check.guards.config_signature_valid;
    state.config_signature_pending = false;
    window_.apply_action_visibility();
    // Only the record goes; the pane is left alone, as passing false asks.
    if (check.session == OpenSessionCheck::vanished_copy) reset_open_session_state(false);
}

// ---- preview --------------------------------------------------------------------------------

void OpenFilesArea::open_selected() {
    window_.touch_activity();
    fs::path target;
    // The file is fixed here and carried through every later step, so choosing another row while
    // the check runs does not change what is opened. The password field, in contrast, is read only
    // in continue_preview, after the check has returned.
    try {
        window_.require_session();
        target = window_.selected_vault_file();
    } catch (const std::exception& e) {
        const QString text = shown_text(e);
        window_.notices().show_dialog(NoticeLevel::critical, window_.text()("preview"), text, "preview:" + text);
        return;
    }
    run_open_check(target, Origin::preview, [this, target](OpenCheck check) {
        continue_preview(target, check, Origin::preview);
    });
}

// Second half of a preview, for the list and the command line, run with the answers of the check.
// The order matters: the guards come before anything else is decided, an already open copy is
// reused before a password is needed, and the limits are tested before the user is asked to type
// one.
void OpenFilesArea::continue_preview(const fs::path& target, const OpenCheck& check, Origin origin) {
    const QString password_dedupe = "preview-password:" + qs(target.string());
    SecretString password;
    try {
        apply_open_check(check);
        ensure_runtime_safe_for_sensitive_ops(check.guards);
        // Asked again although open_selected did so, since the session may have ended while the
        // check ran. A start-up open works without a session and is therefore left out.
        if (origin == Origin::preview) window_.require_session();
        marvolane::ensure_no_active_open_session(check.session);
        // If apply_open_check has just dropped a vanished copy, the file no longer counts as open
        // and a fresh decrypt follows. Otherwise the copy on disk is read again, with no password
        // and no step-up.
        if (file_is_open(target) && check.session == OpenSessionCheck::pass) {
            show_existing_copy(check.rules, origin);
            return;
        }
        if (origin == Origin::startup && check.locked)
            throw KeyedError("access_temporarily_unavailable", kAccessTemporarilyUnavailableText);
        ensure_internal_preview_reasonable(check.info, check.rules);
        // Nothing is decrypted for a type the pane would not show, nor beyond the RAM setting.
        const PreviewOutcome planned = decide_preview(check.info.type_name, check.info.plaintext_bound, check.rules);
        if (!preview_needs_content(planned)) {
            // The pane is given only the planned outcome and the type name, so it can say why
            // there is no preview; the request ends here without a password or a temporary copy.
            PreviewContent content;
            content.outcome = planned;
            content.name = qs(check.info.type_name.string());
            pane_->show(content);
            return;
        }
        if (origin == Origin::startup) {
            auto typed = Dialogs::instance().get_text(&window_, window_.text()("preview"),
                                                      window_.text()("file_password_prompt"), true);
            // Cancelling the prompt, or entering only blanks, ends the request quietly and is not
            // recorded as a wrong password. Blanks around a real entry are cut below, so " abc "
            // is tried as "abc".
            if (!typed || typed->trimmed().isEmpty()) return;
            password = SecretString(text::trim(ss(*typed)));
        } else {
            password = SecretString(validate_existing_file_password(ss(window_.widgets().vault_password->text())));
        }
    } catch (const std::exception& e) {
        const QString text = shown_text(e);
        report_before_task(target, "preview", text, "preview:", password_dedupe);
        return;
    }
    // Copied because check is a reference to the caller's parameter, which may be gone by the time
    // the step-up calls back.
    const PreviewRules rules = check.rules;
    window_.sign_in().require_step_up(
        file_access_code_purpose(target.filename().string()),
        [this, target, password, origin, rules] { start_decrypt(target, password, origin, rules); },
        [this, target, password_dedupe](const QString& message) {
            report_before_task(target, "preview", message, "preview:", password_dedupe);
        });
}

// Common to all origins once the step-up has passed. Everything the task needs is gathered into
// request by value, including the text of the widgets, which Qt allows to be touched only from the
// window's thread.
void OpenFilesArea::start_decrypt(const fs::path& target, const SecretString& password, Origin origin,
                                  const PreviewRules& rules) {
    const QString title_key = origin == Origin::external ? "open_external" : "preview";
    WindowState& state = window_.state();
    // The step-up can take a while and a lock may have come meanwhile, so the session is tested
    // again just before it is copied into the request.
    if (origin != Origin::startup && !state.signed_in()) {
        window_.notices().show_dialog(NoticeLevel::critical, window_.text()(ss(title_key)),
                                      window_.text()("please_log_in_first"), "preview:" + window_.text()("please_log_in_first"));
        return;
    }
    OpenRequest request;
    request.target = target;
    request.password = password;
    request.session = state.session;
    request.container_root = state.container_root;
    request.vault_root = state.vault_root;
    // The folder name is chosen here, not in the task, so that in_flight_folder_ can name it while
    // the copy is being written and not yet on record.
    request.session_folder = new_session_folder_name();
    request.device_fingerprint = device_fingerprint();
    request.watermark_field = ss(window_.widgets().watermark->text());
    request.algorithm_field = ss(window_.widgets().algorithm->text());
    const bool keep = origin == Origin::external;
    // Noted before the task starts; finish_open compares it with the value at the end to notice a
    // lock in between.
    const unsigned long long epoch = lock_epoch_;
    const std::string folder = request.session_folder;
    const bool started = window_.run_in_background<OpenResult>(
        "Opening " + file_name(target) + "...",
        [request, rules, keep](TaskControl& control) {
            OpenResult result;
            result.payload = prepare_open_payload(control.context(), request);
            // An external open needs the file and not its content, so nothing is loaded and the
            // preview rules are not applied to it.
            if (keep) {
                result.kept = true;
                return result;
            }
            try {
                result.content = load_preview_content(result.payload.temp_file, rules);
            } catch (...) {
                // The copy is not on record yet, so if loading fails nobody else would know to
                // remove it. The rethrow still brings the error to handle_open_error.
                remove_open_temp_file(result.payload.temp_file);
                throw;
            }
            result.kept = result.content.outcome == PreviewOutcome::pdf;
            // Text and images are in memory now: their copy goes before the pane shows them.
            if (!result.kept) remove_open_temp_file(result.payload.temp_file);
            return result;
        },
        [this, origin, epoch](OpenResult result) {
            in_flight_folder_.clear();
            finish_open(std::move(result), origin, epoch);
        },
        [this, target, title_key](const TaskError& error) {
            in_flight_folder_.clear();
            handle_open_error(target, error, title_key);
        });
    // Set only when this task really started: a refused start means another task holds the runner,
    // and the name of a decrypt under way must not be overwritten.
    if (started) in_flight_folder_ = folder;
}

void OpenFilesArea::finish_open(OpenResult result, Origin origin, unsigned long long epoch) {
    WindowState& state = window_.state();
    // A lock came while the task ran: nothing of the file is shown or kept.
    if (epoch != lock_epoch_ || window_.lock_pending() || (origin != Origin::startup && !state.signed_in())) {
        // Only a kept copy still exists at this point; for text and images the worker has removed
        // it already.
        if (result.kept) discard_copy(result.payload.temp_file);
        return;
    }
    const QString copy_name = file_name(result.payload.temp_file);
    if (origin == Origin::external) {
        // The record and its time-outs must be stored first, since launch_external_open_ready
        // reads both from here rather than taking them as arguments.
        state.open_file = result.payload.session();
        timeouts_ = result.payload.timeouts;
        pane_->set_open_file(true);
        window_.refresh_quick_actions_summary();
        launch_external_open_ready();
        return;
    }
    pane_->show(result.content);
    if (result.kept) {
        state.open_file = result.payload.session();
        timeouts_ = result.payload.timeouts;
        pane_->set_open_file(true);
        // Time-outs are held in seconds and QTimer counts milliseconds, so a value of 300 would
        // start the timer at 300000.
        window_.timer("preview_session")->start(timeouts_.preview * 1000);
    } else {
        // Text and images leave no copy behind, so there is nothing to time out or relock. Any
        // earlier record is dropped as well, and the relock button goes by the same state.
        window_.timer("preview_session")->stop();
        auto& open = state.open_file;
        if (open) open->clear();
        open.reset();
        pane_->set_open_file(false);
    }
    window_.refresh_quick_actions_summary();
    if (origin == Origin::startup)
        window_.set_status(window_.text().format("associated_file_opened", {{"name", ss(copy_name)}}));
    else
        window_.set_status(window_.text().format("preview_opened_for", {{"name", ss(copy_name)}}));
}

// Shows the open copy again. open_file must be set, which continue_preview makes sure of through
// file_is_open. The preview time-out is not restarted, so looking at the file again does not
// lengthen its time on disk.
void OpenFilesArea::show_existing_copy(const PreviewRules& rules, Origin origin) {
    const OpenFileSession open = *window_.state().open_file;
    const unsigned long long epoch = lock_epoch_;
    window_.run_in_background<PreviewContent>(
        "Opening " + file_name(open.target_file) + "...",
        [copy = open.temp_file, rules](TaskControl&) { return load_preview_content(copy, rules); },
        [this, origin, epoch, copy = open.temp_file](PreviewContent content) {
            // The file may have been relocked, expired or locked away while its copy was being
            // read; its content must not reappear in the pane after that.
            if (epoch != lock_epoch_ || !window_.state().open_file) return;
            pane_->show(content);
            const std::string name = copy.filename().string();
            window_.set_status(origin == Origin::startup
                                   ? window_.text().format("associated_file_opened", {{"name", name}})
                                   : window_.text().format("preview_opened_for", {{"name", name}}));
        },
        [this, target = open.target_file](const TaskError& error) { handle_open_error(target, error, "preview"); });
}

// ---- the command line -----------------------------------------------------------------------

void OpenFilesArea::handle_startup_open(const StartupRequest& request) {
    if (window_.runner().busy()) {
        // There is one waiting slot, so a later request replaces an earlier one. The idle handler
        // set up in the constructor picks it up.
        startup_waiting_ = request;
        return;
    }
    const fs::path target = request.path;
    run_open_check(target, Origin::startup, [this, target](OpenCheck check) {
        continue_preview(target, check, Origin::startup);
    });
}

// ---- Open External --------------------------------------------------------------------------

void OpenFilesArea::open_external() {
    window_.touch_activity();
    auto fail = [this](const QString& message) {
        window_.notices().show_dialog(NoticeLevel::critical, window_.text()("open_external"), message,
                                      "external-open:" + message);
    };
    // No target is passed, because the file to hand over may be the one already open and the
    // selection is read only later. The check therefore covers the guards, the rules and the
    // feature gate, and leaves the session question to the steps below.
    run_open_check(std::nullopt, Origin::external, [this, fail](OpenCheck check) {
        fs::path target;
        SecretString password;
        try {
            apply_open_check(check);
            ensure_runtime_safe_for_sensitive_ops(check.guards);
            // Thrown as a type of its own so that the first handler below can show the policy
            // text; the general handler would show the exception's message instead.
            if (!check.external_allowed) throw FeatureBlockedError();
            // An unset function counts as not mounted, so Open External is refused rather than let
            // through when nobody can answer.
            if (!container_mounted_ || !container_mounted_()) throw Error(kExternalOpenNeedsContainerText);
            if (!Dialogs::instance().ask_yes_no(&window_, window_.text()("external_open_warning_title"),
                                                window_.text()("external_open_warning_body")))
                return;
            // Read only after the question has been answered, since the open file may have changed
            // while the dialog was up. A file that is open is handed over whatever row is
            // selected, and no password is asked for again.
            const auto& open = window_.state().open_file;
            if (open && open->active()) {
                launch_external_open_ready();
                return;
            }
            window_.require_session();
            target = window_.selected_vault_file();
            // The member version is used here because the earlier check had no target: it looks at
            // the session afresh for the file just selected.
            ensure_no_active_open_session(target);
            password = SecretString(validate_existing_file_password(ss(window_.widgets().vault_password->text())));
        } catch (const FeatureBlockedError&) {
            fail(window_.text()("feature_blocked_by_policy"));
            return;
        } catch (const std::exception& e) {
            fail(shown_text(e));
            return;
        }
        const PreviewRules rules = check.rules;
        window_.sign_in().require_step_up(
            file_access_code_purpose(target.filename().string()),
            [this, target, password, rules] { start_decrypt(target, password, Origin::external, rules); }, fail);
    });
}

void OpenFilesArea::launch_external_open_ready() {
    const auto& current = window_.state().open_file;
    auto fail = [this](const QString& message) {
        window_.notices().show_dialog(NoticeLevel::critical, window_.text()("open_external"), message,
                                      "external-open:" + message);
    };
    if (!current || !current->active()) {
        fail(window_.text()("no_open_file_relock"));
        return;
    }
    // Copied, as is the time-out, because current refers into the window state and the step-up may
    // call back after that has changed. The hand-over has its own step-up purpose, separate from
    // the file access asked for before the decrypt.
    const OpenFileSession open = *current;
    const int seconds = timeouts_.external_open;
    window_.sign_in().require_step_up(
        external_access_code_purpose(open.target_file.filename().string()),
        [this, open, seconds] { hand_over(open, seconds); }, fail);
}

void OpenFilesArea::hand_over(const OpenFileSession& open, int timeout_seconds) {
    // If the preview time-out kept running, it would remove the copy while the other application
    // has it open.
    window_.timer("preview_session")->stop();
    const std::string username = window_.state().signed_in() ? window_.state().session->username : std::string();
    // The launcher is copied into the job so that the job needs nothing from this object while it
    // runs off the window's thread.
    const auto launcher = launcher_;
    const unsigned long long epoch = lock_epoch_;
    window_.reader().read<bool>(
        [copy = open.temp_file, target = open.target_file, username, launcher, timeout_seconds] {
            // Read-only, so the other application cannot save changes into the copy.
            harden_temp_file(copy, true);
            launcher(copy);
            // Comes after the launch, so a launcher that throws leaves no record of an external
            // open. Without a signed-in user there is no name to record it under.
            if (!username.empty()) record_external_open(username, target, timeout_seconds);
            return true;
        },
        [this, epoch, timeout_seconds](bool) {
            // The time-out starts only if the file is still open and no lock came during the
            // launch; otherwise the timer would be running for a file that is no longer there.
            if (epoch != lock_epoch_ || !window_.state().open_file) return;
            window_.timer("external_open")->start(timeout_seconds * 1000);
            window_.set_status(
                window_.text().format("external_auto_relock", {{"seconds", std::to_string(timeout_seconds)}}));
        },
        [this](const std::string& error) {
            const QString message = qs(error);
            window_.notices().show_dialog(NoticeLevel::critical, window_.text()("open_external"), message,
                                          "external-open:" + message);
        });
}

// ---- relocking and the time-outs ------------------------------------------------------------

void OpenFilesArea::relock_current() {
    window_.touch_activity();
    try {
        window_.require_session();
        const auto& open = window_.state().open_file;
        // Tested here because start_relock dereferences both the session and the open file without
        // asking.
        if (!open || !open->active()) throw KeyedError("no_open_file_relock", kNoOpenFileRelockText);
    } catch (const std::exception& e) {
        const QString text = shown_text(e);
        window_.notices().show_dialog(NoticeLevel::critical, window_.text()("relock"), text, "relock:" + text);
        return;
    }
    start_relock(false);
}

// Starts the task that puts the open file back into the vault, by hand or on a time-out. Both
// state.open_file and state.session must be set, so callers test them first. The result is false
// when the runner refuses, which auto_relock_open_file uses to try again later.
bool OpenFilesArea::start_relock(bool automatic) {
    WindowState& state = window_.state();
    RelockRequest request;
    request.open = *state.open_file;
    request.session = *state.session;
    request.container_root = state.container_root;
    request.vault_root = state.vault_root;
    // Taken now because the error handler resets the record before it discards the copy.
    const fs::path copy = request.open.temp_file;
    const bool started = window_.run_in_background(
        "Relocking " + file_name(request.open.target_file) + "...",
        [request](TaskControl& control) { relock_open_file(control.context(), request); },
        [this, automatic] { finish_relock(automatic); },
        [this, automatic, copy](const TaskError& error) {
            if (error.stopped) return;  // a lock re-encrypts the copy itself
            const QString text = error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text));
            window_.notices().show_dialog(NoticeLevel::critical, window_.text()("relock"), text, "relock:" + text);
            // A failed relock by hand leaves the file open; an automatic one ends the open
            // regardless, since the allowed time has passed.
            if (automatic) {
                // The copy is read-only, so the vault file already holds its content: the time is up.
                reset_open_session_state(true);
                discard_copy(copy);
            }
        });
    // Refused while another task runs: the time-outs keep running and the file stays open.
    if (started) {
        // The relock is under way, so neither time-out may fire for the same file while it runs.
        window_.timer("external_open")->stop();
        window_.timer("preview_session")->stop();
        auto_relock_pending_ = false;
    }
    return started;
}

void OpenFilesArea::finish_relock(bool automatic) {
    // The record and the pane are cleared before refresh_all, so the window is redrawn with no
    // file open.
    reset_open_session_state(true);
    window_.set_status(window_.text()(automatic ? "external_auto_relock_done" : "reencrypted_open_file"));
    window_.refresh_all();
}

void OpenFilesArea::expire_preview_session() {
    const auto& open = window_.state().open_file;
    if (!open || !open->active()) return;
    // The path is copied first: open refers into the window state, and the reset destroys the
    // record it points to. A preview that runs out is discarded and not re-encrypted, so no task
    // and no session are needed here.
    const fs::path copy = open->temp_file;
    reset_open_session_state(true);
    discard_copy(copy);
    window_.set_status(window_.text()("preview_session_expired"));
}

void OpenFilesArea::auto_relock_open_file() {
    auto_relock_pending_ = false;
    WindowState& state = window_.state();
    // Re-encrypting needs both an active file and a session. When either is missing, what is left
    // of the record is ended and its copy removed; with no record at all, copy is empty and
    // discard_copy does nothing.
    if (!state.open_file || !state.open_file->active() || !state.signed_in()) {
        const fs::path copy = state.open_file ? state.open_file->temp_file : fs::path();
        reset_open_session_state(false);
        discard_copy(copy);
        return;
    }
    if (window_.runner().busy() || window_.lock_pending()) {
        auto_relock_pending_ = true;  // tried again when the runner is free
        return;
    }
    // The runner can still refuse at this point, so the flag is set again and the next idle signal
    // repeats the attempt.
    if (!start_relock(true)) auto_relock_pending_ = true;
}

void OpenFilesArea::cleanup_stale_sensitive_temp_artifacts() {
    // Never beside a task: it may be writing a copy that is not on record yet.
    if (window_.runner().busy() || window_.lock_pending()) return;
    StaleCleanupRequest request;
    const WindowState& state = window_.state();
    // The folder to spare is named by the last part of the copy's parent path: a copy at
    // open/ab12/report.pdf gives ab12. Without it the cleanup could take away the copy of the file
    // that is open now.
    if (state.open_file && state.open_file->active())
        request.keep.push_back(state.open_file->temp_file.parent_path().filename().string());
    if (!in_flight_folder_.empty()) request.keep.push_back(in_flight_folder_);
    const fs::path container = state.container_root;
    // The roots, the application folder and the time-out setting are looked up inside the job,
    // away from the window's thread. The lambda is mutable because it fills in its own copy of
    // request. Both callbacks are empty: the cleanup reports neither its count nor a failure.
    window_.reader().read<int>(
        [request, container]() mutable {
            request.open_session_roots = open_session_root_candidates(container);
            request.share_view_root = get_app_dir() / kShareViewFolder;
            request.open_session_age_seconds = stale_open_session_age_seconds(external_open_timeout_seconds());
            return marvolane::cleanup_stale_sensitive_temp_artifacts(request);
        },
        {}, {});
}

}  // namespace marvolane
