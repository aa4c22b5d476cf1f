// The window shell: busy runner, refresh debounce, notices, locking and closing while a task runs,
// action states, menus, object and accessible names, command-line requests and languages.
#include "window_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/item_support.h"
#include "engine/streaming.h"
#include "flows/open_session.h"
#include "store/vault_records.h"
#include "store/accounts.h"
#include "window/action_states.h"
#include "window/setup_dialog.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVaultPassword = "Vault-Pass-123!";

// A file large enough that its encryption is still running when the test acts (1 MiB records).
fs::path large_file(const fs::path& path) {
    // One block is 1 MiB, and the 96 copies below make a file of 96 MiB.
    std::string block(1 << 20, '\0');
    // The product alone repeats every 256 bytes; the shifted index changes the pattern every 512.
    // For example, byte 0 is 0 and byte 512 is 1, as the low byte of 512 * 131 is 0 and 512 >> 9
    // is 1.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::string content;
    for (int i = 0; i < 96; ++i) content += block;
    write_file(path, content);
    return path;
}

// Encrypts `path` and, from its first chunk on, holds the run after each progress report until
// the task is asked to stop (30 s at most): the run is still going when the test acts, however
// loaded the machine is.
void encrypt_held_until_stopped(TaskControl& control, const fs::path& path, const UserSession& session) {
    OperationContext ctx = control.context();
    // Keeps the task's own receiver before it is replaced on the next line. Without this copy the
    // reports would no longer reach the window.
    const ProgressReceiver forward = ctx.progress;
    ctx.progress = [forward, &control](const ProgressReport& r) {
        // Passes the report on before holding the run. The tests wait for the window's
        // progress_state to fill, and that has to happen while the encryption is still held.
        if (forward) forward(r);
        // Reports of other actions pass straight through, so only the encryption itself is slowed
        // down.
        if (r.action != "Encrypting") return;
        // The limit is counted afresh for each report. It keeps a test that never asks for a stop
        // from hanging at the first chunk for good.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!control.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    encrypt_file(ctx, path, kVaultPassword, session);
}

// Counts regular files only, so empty folders left under the root do not matter. A missing root
// counts as 0, and the error_code overloads make a failed step end the walk with the count so far
// instead of throwing.
std::size_t files_below(const fs::path& root) {
    std::error_code ec;
    std::size_t n = 0;
    if (!fs::exists(root, ec)) return 0;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

}  // namespace

// Lets ActionInputs be stored in a QVariant, which the data table of actionStates needs for its
// "inputs" column. The macro has to stand outside any namespace, hence the full name.
Q_DECLARE_METATYPE(marvolane::ActionInputs)

class ShellTest : public WindowTest {
    Q_OBJECT

private slots:

    void startsLockedWithTheLayoutInPlace() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        QCOMPARE(win.windowTitle(), QString("Welcome to Marvolane"));
        QCOMPARE(win.size(), QSize(1500, 940));
        QCOMPARE(win.minimumSize(), QSize(1280, 820));
        QVERIFY(!win.state().signed_in());
        QCOMPARE(win.widgets().algorithm->text(), QString("HYBRID"));
        QVERIFY(win.widgets().algorithm->isReadOnly());
        QVERIFY(win.widgets().notice->isHidden());
        QCOMPARE(win.widgets().owner_badge->text(), QString("Owner: owner@example.org"));
        QCOMPARE(win.widgets().tabs->count(), 5);
        QCOMPARE(win.widgets().splitter->count(), 3);
        QVERIFY(!win.widgets().splitter->childrenCollapsible());
        QCOMPARE(win.state().vault_root, get_app_dir() / "containers" / "default.securecontainer" / "payload");
        // Intervals are in milliseconds. The refresh value of 160 is also what the timing in
        // twoRefreshesCloseTogetherGiveOne rests on.
        const std::map<std::string, int> timers = {{"session_timeout", 30000}, {"temp_cleanup", 30000},
                                                   {"jobs", 1200}, {"progress", 120}, {"refresh", 160}};
        for (const auto& [name, interval] : timers) QCOMPARE(win.timer(name)->interval(), interval);
        // The startup hardening ran on the worker and locked the vault folders.
        QTRY_VERIFY_WITH_TIMEOUT(!win.state().runtime_guard_pending, 10000);
        // The note is read only after the pending flag has dropped, because the hardening runs on
        // the worker and may finish after the window has opened.
        QCOMPARE(win.widgets().runtime_note->text(), QString("Runtime guarded"));
    }

    void menusActionsAndButtonsCarryTheirKeys() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        QStringList menus;
        for (QAction* a : win.menuBar()->actions()) menus << a->menu()->objectName();
        QCOMPARE(menus, QStringList({"menu_file", "menu_admin", "menu_help"}));
        QStringList file;
        for (QAction* a : win.widgets().menus["menu_file"]->actions()) file << a->objectName();
        // The whole list is compared, so adding, removing or moving an entry of the File menu has
        // to be matched here.
        QCOMPARE(file, QStringList({"import_files", "delete_file", "bulk_delete", "share_file", "share_packages",
                                    "secure_search", "refresh", "check_updates", "backup_wizard", "restore_backup",
                                    "secure_notes", "password_vault", "scan_import_wizard"}));
        for (const auto& [key, menu] : window_action_menus()) {
            QAction* action = win.findChild<QAction*>(QString::fromStdString(key));
            QVERIFY2(action, key.c_str());
            QVERIFY2(!action->text().isEmpty(), key.c_str());
            // An action without a menu must still exist and have a text, because other code can
            // look it up by key, but it stays invisible.
            if (menu.empty()) QVERIFY2(!action->isVisible(), key.c_str());
        }
        QStringList grid;
        for (const auto& key : main_action_keys()) {
            // An action and a button can have the same object name, as share_file does. The type
            // given to findChild decides which of the two is found.
            auto* button = win.findChild<QPushButton*>(QString::fromStdString(key));
            QVERIFY(button);
            grid << button->objectName();
        }
        QCOMPARE(grid.size(), 9);
        // Actions whose flow is not built yet stay disabled; the shell's own work.
        for (const auto& [key, action] : win.widgets().actions)
            if (!win.has_action_handler(key)) QVERIFY2(!action->isEnabled(), key.c_str());
        // The loop above would also pass if everything were disabled, so some actions that do have
        // a flow are checked here. Nobody has signed in, so these are open in a locked window as
        // well.
        QVERIFY(win.widgets().actions["import_files"]->isEnabled());
        QVERIFY(win.widgets().actions["refresh"]->isEnabled());
        QVERIFY(win.widgets().actions["panic_lock"]->isEnabled());
        QVERIFY(win.widgets().actions["getting_started"]->isEnabled());
        QCOMPARE(win.widgets().actions["backup_wizard"]->text(), QString("Backup Wizard"));
    }

    void everyFieldAndButtonHasAnAccessibleName() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        // Gives the widgets that have no accessible name, and the failure message lists them, so a
        // new field without a name can be found from the test output.
        const QStringList missing = widgets_missing_names(&win);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
        for (const char* key : {"status", "notice", "owner_badge", "session_state", "stat_files"}) {
            auto* label = win.findChild<QLabel*>(key);
            QVERIFY2(label, key);
            QCOMPARE(label->accessibleDescription(), QString(key));
        }
        // The dialog is only built, not shown; that is enough to look through its widgets.
        InitialSetupDialog setup("en");
        const QStringList setup_missing = widgets_missing_names(&setup);
        QVERIFY2(setup_missing.isEmpty(), qPrintable(setup_missing.join(", ")));
    }

    void busyRunnerRefusesASecondRequest() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        // Shared by the worker, which polls it, and the test, which sets it, so it has to be
        // atomic. It holds the first task open for as long as the checks need a busy runner.
        std::atomic<bool> release{false};
        QVERIFY(win.run_in_background("First task...", [&](TaskControl&) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }, {}));
        QCOMPARE(w().status(), QString("First task..."));
        bool ran = false;
        // Overwrites the status so that the refused request has something to put right. Without
        // this line the next comparison would pass even if the refusal did nothing.
        win.set_status("something else");
        QVERIFY(!win.run_in_background("Second task...", [&](TaskControl&) { ran = true; }, {}));
        QCOMPARE(w().status(), QString("First task..."));  // the running task's message
        win.set_status("something else");
        QVERIFY(!win.run_in_background("Third task...", [&](TaskControl&) { ran = true; }, {}));
        QCOMPARE(w().status(), QString("something else"));  // within 1.2 s: unchanged
        // With a task running, the panic lock is the one main button that can still be pressed.
        for (const auto& key : main_action_keys())
            QCOMPARE(win.widgets().main_buttons[key]->isEnabled(), key == "panic_lock");
        // Must come before the wait, as the first task does not end until the flag is set. Only
        // then does the check of ran show that neither refused task was queued for later.
        release = true;
        w().wait_idle();
        QVERIFY(!ran);
    }

    void taskErrorsBecomeOneCriticalNotice() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        // The same failure twice in a row: both runs throw, but the second falls within the 1.6 s
        // in which a repeated message is dropped.
        for (int i = 0; i < 2; ++i) {
            // The exception is thrown on the worker and must not escape from it; its text comes
            // back to the window as a notice under the window's title.
            QVERIFY(win.run_in_background("Failing...", [](TaskControl&) { throw Error("Disk is full"); }, {}));
            w().wait_idle();
        }
        QCOMPARE(w().banner(), QString("Welcome to Marvolane: Disk is full"));
        QCOMPARE(win.widgets().notice->property("level").toString(), QString("critical"));
        const std::string log = WindowWorld::log_text();
        std::size_t count = 0;
        // Each search starts one character after the last hit, so repeated entries are counted one
        // by one.
        for (auto at = log.find("Welcome to Marvolane: Disk is full"); at != std::string::npos;
             at = log.find("Welcome to Marvolane: Disk is full", at + 1))
            ++count;
        QCOMPARE(count, std::size_t(1));  // the repeat within 1.6 s was suppressed
        QVERIFY(log.find("\"event\": \"background_task_failed\"") != std::string::npos);
    }

    void noticeBannerHidesAfterItsTime() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        win.notices().show_dialog(NoticeLevel::info, "Title", "Saved");
        QVERIFY(win.widgets().notice->isVisible());
        QCOMPARE(win.widgets().notice->property("level").toString(), QString("info"));
        QCOMPARE(win.notices().notice_timer()->interval(), 4500);
        win.notices().show_dialog(NoticeLevel::critical, "Title", "Broken");
        QCOMPARE(win.notices().notice_timer()->interval(), 7000);
        // Shortens the 7 s of a critical notice to 50 ms, so the test sees the banner hide without
        // sitting through the real time.
        win.notices().notice_timer()->setInterval(50);
        win.notices().notice_timer()->start();
        QTRY_VERIFY_WITH_TIMEOUT(win.widgets().notice->isHidden(), 2000);
        // The banner is gone by now, but the status line still holds the last notice.
        QCOMPARE(w().status(), QString("Title: Broken"));
    }

    void twoRefreshesCloseTogetherGiveOne() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        // Opening the window may already have refreshed, so the test compares with this count and
        // not with zero.
        const int before = win.refresh_count();
        QElapsedTimer clock;
        win.refresh_all();
        QTest::qWait(100);
        win.refresh_all();
        // Measures from the second call, because that call has to restart the 160 ms timer. If it
        // did not, the refresh would come about 60 ms later, as 100 ms have already passed. The
        // limit of 150 leaves 10 ms for timer inaccuracy.
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(win.refresh_count() > before, 5000);
        QVERIFY2(clock.elapsed() >= 150, qPrintable(QString::number(clock.elapsed())));
        // Longer than two full intervals, so a second refresh still on its way would have been
        // counted.
        QTest::qWait(400);
        QCOMPARE(win.refresh_count(), before + 1);
    }

    void panicLockStopsARunningEncryptionFirst() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        const fs::path big = large_file(w().home.home() / "work" / "big.bin");
        // Copied, because the panic lock clears the window's session while the task is still using
        // it.
        const UserSession session = *win.state().session;
        TaskError seen;
        QVERIFY(win.run_in_background("Encrypting big.bin...", [big, session](TaskControl& control) {
            encrypt_held_until_stopped(control, big, session);
        }, {}, [&](const TaskError& e) { seen = e; }));
        // The encryption is under way once its first progress report arrived.
        QTRY_VERIFY_WITH_TIMEOUT(!win.state().progress_state.isEmpty(), 20000);
        QVERIFY(win.runner().busy());

        // The checks right after the click do not wait: the screen has to lock inside the click,
        // while the file work is put off until the task has stopped.
        QTest::mouseClick(win.widgets().main_buttons["panic_lock"], Qt::LeftButton);
        QVERIFY(!win.state().signed_in());  // locked on screen at once
        QVERIFY(win.widgets().password->text().isEmpty());
        QVERIFY(win.lock_pending());        // the files wait for the task
        QTRY_VERIFY_WITH_TIMEOUT(!win.lock_pending(), 30000);
        w().wait_idle();

        // The stop reaches the error callback as a TaskError with stopped set, which tells it
        // apart from a real failure.
        QVERIFY(seen.stopped);
        QCOMPARE(seen.text, QString("Encryption paused by operator"));
        QVERIFY(!is_encrypted_file(big));  // stopped before the replace: the source is as it was
        QCOMPARE(list_incomplete_jobs("admin").size(), std::size_t(1));  // resumable
        // The job record stays for resuming, but no file may be left in the temporary root.
        QCOMPARE(files_below(get_secure_temp_root()), std::size_t(0));
        // The parts are the account, the action, the result and the message, joined by bars.
        QCOMPARE(WindowWorld::last_audit(), std::string("admin|panic_lock|success|Emergency lock completed on this device"));
        QCOMPARE(w().status(), QString("Panic lock completed. Session cleared and temporary data removed."));
    }

    void closingDuringAnEncryptionStopsItThenCleansUp() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        const fs::path big = large_file(w().home.home() / "work" / "big.bin");
        // A copy left open in the session root, as a preview leaves one.
        const fs::path open_copy = open_session_root(win.state().container_root, false) / "session-0123456789ab" / "notes.txt";
        write_file(open_copy, "plaintext of an open file");
        const UserSession session = *win.state().session;
        TaskError seen;
        QVERIFY(win.run_in_background("Encrypting big.bin...", [big, session](TaskControl& control) {
            encrypt_held_until_stopped(control, big, session);
        }, {}, [&](const TaskError& e) { seen = e; }));
        QTRY_VERIFY_WITH_TIMEOUT(!win.state().progress_state.isEmpty(), 20000);

        // With a task running, close() only asks for the stop. The window stays visible until the
        // task has ended, and the real close follows on its own, which the wait below looks for.
        win.close();
        QVERIFY(!win.close_finished());  // the task is still inside its files
        QVERIFY(win.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(win.close_finished(), 30000);
        QVERIFY(win.isHidden());
        QVERIFY(seen.stopped);
        QVERIFY(!is_encrypted_file(big));
        // Same outcome as after a panic lock: the source is unchanged, one job can be resumed, the
        // temporary root has no files and the session is gone.
        QCOMPARE(list_incomplete_jobs("admin").size(), std::size_t(1));
        QCOMPARE(files_below(get_secure_temp_root()), std::size_t(0));
        QVERIFY(!win.state().signed_in());
    }

    void actionStates_data() {
        // Qt Test pairs this function with actionStates by name and runs that test once per row.
        // The column names and types must match the QFETCH lines there.
        QTest::addColumn<ActionInputs>("inputs");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("hidden");
        ActionInputs locked;
        QTest::newRow("locked") << locked << QStringList{"decrypt_file", "check_updates"} << QStringList{};
        ActionInputs none;
        none.signed_in = true;
        QTest::newRow("signed in, nothing selected")
            << none << QStringList{"import_files", "decrypt_file", "secure_search", "backup", "check_updates", "panic_lock"}
            << QStringList{};
        // Later rows start from a copy of an earlier one, so each row differs only in the inputs
        // it sets. A change to none or one therefore reaches the rows built on it.
        ActionInputs one = none;
        one.selected = 1;
        QTest::newRow("one selected") << one
                                      << QStringList{"import_files", "open_preview", "decrypt_file", "share_file",
                                                     "delete_file", "secure_search", "backup", "check_updates",
                                                     "panic_lock"}
                                      << QStringList{};
        // Compared with one selected file, the preview, share and delete keys drop out, since they
        // work on exactly one file.
        ActionInputs two = none;
        two.selected = 2;
        QTest::newRow("two selected")
            << two << QStringList{"import_files", "decrypt_file", "secure_search", "backup", "check_updates", "panic_lock"}
            << QStringList{};
        ActionInputs busy = one;
        busy.busy = true;
        QTest::newRow("busy") << busy << QStringList{"panic_lock"} << QStringList{};
        // Enabled and visible are separate results: with the gates off, share_file and backup are
        // still listed as enabled but are hidden.
        ActionInputs gates = one;
        gates.share_allowed = false;
        gates.backup_allowed = false;
        QTest::newRow("gates off") << gates
                                   << QStringList{"import_files", "open_preview", "decrypt_file", "share_file",
                                                  "delete_file", "secure_search", "backup", "check_updates", "panic_lock"}
                                   << QStringList{"share_file", "backup"};
        ActionInputs strict = one;
        strict.strict_zero_knowledge = true;
        strict.signature_invalid = true;
        QTest::newRow("strict with invalid signature")
            << strict
            << QStringList{"import_files", "open_preview", "decrypt_file", "share_file", "delete_file", "secure_search",
                           "backup", "check_updates", "panic_lock"}
            << QStringList{"backup", "share_file", "delete_file", "open_preview"};
        // The same holds here: all nine keys count as enabled, but seven are hidden, leaving
        // decrypt_file and check_updates to be seen.
        ActionInputs unmounted = one;
        unmounted.container_unmounted = true;
        QTest::newRow("container not mounted")
            << unmounted
            << QStringList{"import_files", "open_preview", "decrypt_file", "share_file", "delete_file", "secure_search",
                           "backup", "check_updates", "panic_lock"}
            << QStringList{"backup", "panic_lock", "share_file", "delete_file", "import_files", "open_preview",
                           "secure_search"};
    }
    void actionStates() {
        QFETCH(ActionInputs, inputs);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, hidden);
        // The rules are computed from plain inputs, so this test needs no window and no account.
        const ActionStates states = ActionStateRules().compute(inputs);
        QStringList got_enabled, got_hidden;
        for (const auto& key : main_action_keys()) {
            if (states.main.at(key).enabled) got_enabled << QString::fromStdString(key);
            if (!states.main.at(key).visible) got_hidden << QString::fromStdString(key);
        }
        // Compared unsorted, so the enabled lists in the table must follow the order of
        // main_action_keys. The hidden lists are sorted on both sides and may be written in any
        // order.
        QCOMPARE(got_enabled, enabled);
        hidden.sort();
        got_hidden.sort();
        QCOMPARE(got_hidden, hidden);
        // The quick card follows one selection and never hides.
        for (const auto& [key, st] : states.quick) {
            QVERIFY(st.visible);
            // In the "busy" row one file is selected and the user is signed in, yet the busy flag
            // makes this false for each quick key. In the "two selected" row the count does it.
            const bool expected = !inputs.busy && inputs.selected == 1 && (inputs.signed_in || key == "decrypt_file");
            QCOMPARE(st.enabled, expected);
        }
        // Only the "gates off" row clears share_allowed, so that is where the menu entry has to
        // disappear.
        QCOMPARE(states.menu.at("share_packages").visible, inputs.share_allowed);
    }

    void encryptRequestWaitsForSignIn() {
        w().create_owner();
        const fs::path file = w().home.home() / "report.txt";
        write_file(file, "to encrypt");
        DuzezaDirurWindow& win = w().open_window({"--encrypt", file.string()});
        // Stays empty until the handler is called, which makes it possible to tell "not handed
        // over yet" from any request.
        std::optional<StartupRequest> handed;
        win.set_startup_handlers({}, [&](const StartupRequest& r) { handed = r; });
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().startsWith("Import Files: Explorer"), 5000);
        // The request is kept while the window is locked; signing in is what releases it.
        QVERIFY(win.state().startup_request.has_value());
        w().sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(handed.has_value(), 5000);
        QCOMPARE(handed->action, std::string("encrypt"));
        QCOMPARE(handed->path, file);
        // Once handed over, the request is cleared, so a later sign-in does not find it again.
        QVERIFY(!win.state().startup_request.has_value());
    }

    void folderRequestFiltersTheList() {
        w().create_owner();
        const fs::path folder = w().home.home() / "Projects";
        fs::create_directories(folder);
        // Queued before the window opens, because the folder message comes up during the start.
        Dialogs::instance().answer(DialogAnswer::yes());
        DuzezaDirurWindow& win = w().open_window({folder.string()});
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Marvolane folder handoff ready: Projects"), 5000);
        QCOMPARE(win.widgets().filter->text(), QString("Projects"));
        QVERIFY(w().shown(DialogKind::information)[0].text.startsWith(QString::fromUtf8("Bu korumalı klasör")));
    }

    void selectionSkipsPlaceholders() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        QListWidget* list = win.widgets().file_list;
        list->clear();
        // Checks that a call throws a KeyedError with the given key. QFAIL inside the lambda
        // leaves only the lambda: the test is marked as failed, but its later lines still run.
        auto expect_key = [](auto&& call, const char* key) {
            try {
                call();
                QFAIL("no error");
            } catch (const KeyedError& e) {
                QCOMPARE(e.key(), std::string(key));
            }
        };
        // Has a text but no UserRole path, which marks it as a placeholder and not a file.
        auto* placeholder = new QListWidgetItem("No files in vault", list);
        list->setCurrentItem(placeholder);
        expect_key([&] { win.selected_vault_file(); }, "select_vault_file");
        expect_key([&] { win.selected_vault_files(); }, "select_multiple_vault_files");
        // The placeholder keeps row 0, so a.txt, b.txt and c.txt land in rows 1, 2 and 3.
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            auto* item = new QListWidgetItem(name, list);
            item->setData(Qt::UserRole, QString("/vault/") + name);
        }
        list->item(3)->setSelected(true);
        list->item(1)->setSelected(true);
        // NoUpdate moves the current item to b.txt without touching the selection of a.txt and
        // c.txt. The two calls below can then be told apart: one follows the current item, the
        // other the selection.
        list->setCurrentItem(list->item(2), QItemSelectionModel::NoUpdate);
        QCOMPARE(win.selected_vault_file(), fs::path("/vault/b.txt"));
        // c.txt was selected before a.txt, so this also shows that the result follows the order of
        // the list.
        QCOMPARE(win.selected_vault_files(), (std::vector<fs::path>{"/vault/a.txt", "/vault/c.txt"}));
    }

    void progressReachesTheWindowThroughItsSignal() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        QVERIFY(win.run_in_background("Encrypting a.bin...", [](TaskControl& control) {
            control.report_progress({{"action", "Encrypting"}, {"processed", 50}, {"total", 100}, {"percent", 50}});
        }, {}));
        w().wait_idle();
        // Retries even though the runner is idle, because the report crosses from the worker to
        // the window through a signal and may be handled a little later.
        QTRY_COMPARE_WITH_TIMEOUT(win.state().progress_state.value("percent").toInt(), 50, 2000);
        QCOMPARE(win.state().progress_state.value("action").toString(), QString("Encrypting"));
    }

    void backgroundModeWithoutATrayMinimises() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        win.widgets().actions["background_mode"]->trigger();
        // The state flag, the status text and the log event must all tell the same story after one
        // trigger.
        QVERIFY(win.state().background_mode_enabled);
        QCOMPARE(w().status(), QString("Background mode enabled. The watcher will continue while the app stays minimized."));
        QVERIFY(WindowWorld::log_text().find("\"event\": \"background_mode_enabled\"") != std::string::npos);
    }

    void gettingStartedIsAWalkthroughThatDoesNotBlock() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        // Must return with the dialog still open. A blocking dialog would hold the test on this
        // line, and the checks below could not run until somebody closed it.
        win.widgets().actions["getting_started"]->trigger();
        auto* dialog = win.findChild<QDialog*>("getting_started_dialog");
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QString("Getting Started"));
        QCOMPARE(dialog->size(), QSize(620, 430));
        QVERIFY(dialog->findChild<QTextEdit*>("best_practices")->toPlainText().startsWith("Best practices:\n- Keep the recovery code"));
        QTest::mouseClick(dialog->findChild<QPushButton*>("close"), Qt::LeftButton);
        // Looks for the dialog among the window's children, so hiding it is not enough: it has to
        // be gone. The retry allows for a deletion that happens only once the event loop runs.
        QTRY_VERIFY(!win.findChild<QDialog*>("getting_started_dialog"));
    }
};

// As in the share test, this gives the program its main(), so each of the two files is built as a
// test program of its own.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"
