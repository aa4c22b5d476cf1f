// The dashboard, audit and management tabs, the health check, the central management dialog, the
// log viewer with the diagnostics export, and the compliance export, driven in the real window.
#include "window_fixture.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProgressBar>
#include <QTabWidget>
#include <QTextEdit>

#include <atomic>
#include <chrono>
#include <thread>

#include "flows/unlocked_directory.h"
#include "runtime/audit_report.h"
#include "store/access_records.h"
#include "window/dashboard.h"
#include "window/health_view.h"
#include "window/reports_view.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// The found area is dereferenced at once, so the window must already have its dashboard.
DashboardView& dashboard(DuzezaDirurWindow& win) { return *win.find_area<DashboardView>(); }

// The key has to name an existing tab: operator[] adds an empty entry for an unknown one instead
// of reporting it.
QString tab_text(DuzezaDirurWindow& win, const std::string& key) { return win.widgets().tab_texts[key]->toPlainText(); }

// Files placed in the vault folder from outside the window.
void put_in_vault(DuzezaDirurWindow& win, const std::map<std::string, std::string>& files) {
    // The object works through its lifetime, so it has to stay a named variable: as a temporary it
    // would be gone before the writes below.
    UnlockedDirectory open({win.state().container_root, win.state().vault_root});
    for (const auto& [name, content] : files) write_file(win.state().vault_root / name, content);
}

// Names count up from 0, so a larger set contains a smaller one: writing 60 files over an earlier
// 3 leaves 60 in the folder, not 63.
std::map<std::string, std::string> plain_files(int n) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < n; ++i) files["plain-" + std::to_string(i) + ".txt"] = "hello";
    return files;
}

// A critical setting changed in the database file without the signed write.
void tamper_settings() {
    // The row goes in by raw SQL instead of set_config, so the stored signature no longer covers
    // the settings. The values are matched to the table's columns by position.
    with_connection([](EncryptedSQLiteConnection& conn) {
        conn.execute("INSERT OR REPLACE INTO app_config VALUES ('policy_versions_to_keep', '99', 't')");
    });
}

// For dialogs that appear some time after their action is triggered. It polls for up to 20 seconds
// and returns null if nothing turns up, with the failure already recorded.
template <typename T>
T* wait_for_child(QWidget* parent, const char* name) {
    T* found = nullptr;
    // On failure the QTRY macro executes a plain return, which does not compile in a function
    // returning a pointer. The lambda gives it a void function to return from.
    [&] { QTRY_VERIFY_WITH_TIMEOUT((found = parent->findChild<T*>(name)) != nullptr, 20000); }();
    return found;
}

}  // namespace

// The slots create an owner, open the real window and compare what its tabs, buttons and dialogs
// show with files and settings prepared outside it. The integrity tab is filled by a walk over the
// vault that runs in the background, so its text is polled; walks_started() tells a new walk from
// a reused report, and a test hook slows the walk down so that it can be interrupted.
class DashboardTest : public WindowTest {
    Q_OBJECT

private slots:

    void lockedWindowShowsLoginRequiredAndTheManagementSummary() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        QCOMPARE(tab_text(win, "integrity_tab"), QString("Login required to view dashboard"));
        QCOMPARE(tab_text(win, "audit_tab"), QString("Login required to view dashboard"));
        QCOMPARE(dashboard(win).hidden_stat("session"), QString("Locked"));
        // The placeholder keeps "not known while locked" apart from a real count; the next test
        // sees "0" here once signed in.
        QCOMPARE(win.widgets().stats["paused"].value->text(), QString("--"));
        // The management summary needs no login but arrives later than the login notices, which is
        // why this is polled and those are not.
        QTRY_VERIFY_WITH_TIMEOUT(tab_text(win, "central_management").startsWith("Air-gapped mode: off\nOffline MFA: off"), 10000);
        QVERIFY(tab_text(win, "central_management").contains("Config signature: ok"));
        QCOMPARE(dashboard(win).walks_started(), 0);  // nothing of the vault is walked while locked
    }

    void signedInDashboardWalksOnceAndReusesTheReport() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        // Placed before the login so that the first walk finds them. The third file starts with
        // "SEC5" and is expected as one legacy file, which leaves the plain count at 2.
        put_in_vault(win, {{"a.txt", "plain"}, {"b.txt", "plain"}, {"old.bin", std::string("SEC5") + std::string(64, '\1')}});
        w().sign_in();
        // On failure the message carries the tab's text and the number of walks, which tells a
        // walk that did not start from one that counted wrongly.
        QTRY_VERIFY2_WITH_TIMEOUT(tab_text(win, "integrity_tab").contains("Plain files: 2"), qPrintable(tab_text(win, "integrity_tab") + " walks=" + QString::number(dashboard(win).walks_started())), 60000);
        const QString text = tab_text(win, "integrity_tab");
        QVERIFY2(text.startsWith("Paused jobs: 0\nPlain files: 2\nLegacy files: 1\nRepack needed: 0\nCorrupted items: 0\n"
                                 "Mail configured: "),
                 qPrintable(text));
        QVERIFY(text.endsWith("Container-only mode: off\nAuto-unmount: off"));
        QCOMPARE(win.widgets().stats["paused"].value->text(), QString("0"));
        QCOMPARE(win.widgets().stats["corrupted"].value->text(), QString("0"));
        QCOMPARE(dashboard(win).hidden_stat("session"), QString("admin"));
        QTRY_VERIFY_WITH_TIMEOUT(tab_text(win, "audit_tab").contains(" | admin | login"), 10000);
        // Signing in may start more than one walk, so the number is remembered and compared after
        // the refresh instead of being fixed at 1.
        const int walks = dashboard(win).walks_started();
        QVERIFY(walks >= 1);
        w().wait_refreshed();
        w().wait_idle();
        QCOMPARE(dashboard(win).walks_started(), walks);  // same signature, younger than 4 s

        // The panic lock takes the dashboard and the audit rows off the screen.
        QTest::mouseClick(win.widgets().main_buttons["panic_lock"], Qt::LeftButton);
        // Checked straight after the click without polling: the lock has to clear the texts before
        // the click returns.
        QCOMPARE(tab_text(win, "integrity_tab"), QString("Login required to view dashboard"));
        QCOMPARE(tab_text(win, "audit_tab"), QString("Login required to view dashboard"));
        QCOMPARE(dashboard(win).hidden_stat("session"), QString("Locked"));
        w().wait_idle();
    }

    // A first report of 3 files serves as the marker. The folder then grows to 60, so a tab that
    // still says 3 shows that an interrupted walk did not publish a partial count. Two slowed
    // walks are cut short, one by a task and one by the Stop button, and a third runs to its end.
    void ownerActionsAndTheStopButtonEndTheWalk() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        put_in_vault(win, plain_files(3));
        w().sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(tab_text(win, "integrity_tab").contains("Plain files: 3"), 20000);
        w().wait_idle();
        put_in_vault(win, plain_files(60));
        ScopedEnv every_report("MARVOLANE_PROGRESS_EMIT_INTERVAL", "0");  // the hook runs after each file
        // With 60 files at 25 ms each the walk lasts at least 1.5 seconds, which leaves time to
        // look at the progress row and to interrupt it.
        dashboard(win).set_walk_hook_for_tests([] { std::this_thread::sleep_for(std::chrono::milliseconds(25)); });
        QTest::qWait(4100);  // the report is now too old to be reused
        win.refresh_all();
        // Waits until the walk holds the runner in the mode that gives way to other tasks; the
        // checks below mean nothing before that.
        QTRY_VERIFY_WITH_TIMEOUT(win.runner().yielding(), 10000);
        // The walk holds back nothing of the owner's: buttons stay enabled, no wait notice.
        QVERIFY(win.widgets().main_buttons["check_updates"]->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(win.findChild<QWidget*>("integrity_progress_row")->isVisible(), 5000);
        // A progress bar with a maximum of 0 shows a busy animation without a share done, so this
        // asks for a real total.
        QVERIFY(win.findChild<QProgressBar*>("integrity_progress")->maximum() > 0);

        // An action of the owner is taken at once; the walk makes way.
        std::atomic<bool> ran{false};
        QVERIFY(win.run_in_background("Owner task...", [&](TaskControl&) { ran = true; }, {}));
        // Compared without waiting, so the new task's label has to be set by the time
        // run_in_background returns.
        QCOMPARE(w().status(), QString("Owner task..."));
        QTRY_VERIFY_WITH_TIMEOUT(ran.load(), 10000);
        w().wait_idle();
        QVERIFY(!win.findChild<QWidget*>("integrity_progress_row")->isVisible());
        QVERIFY(tab_text(win, "integrity_tab").contains("Plain files: 3"));  // the last report stays

        // The Stop button ends the next walk and keeps the last report.
        const int before = dashboard(win).walks_started();
        win.refresh_all();
        // The counter rises when a walk starts, so a higher value shows that the refresh began a
        // new walk and the Stop button will not be aimed at the previous one.
        QTRY_VERIFY_WITH_TIMEOUT(dashboard(win).walks_started() > before, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(win.findChild<QWidget*>("integrity_progress_row")->isVisible(), 5000);
        QTest::mouseClick(win.findChild<QPushButton*>("stop_task"), Qt::LeftButton);
        w().wait_idle();
        QVERIFY(tab_text(win, "integrity_tab").contains("Plain files: 3"));
        // A walk that is stopped or makes way is an ordinary end and must not be logged as a
        // failed task.
        QVERIFY(WindowWorld::log_text().find("background_task_failed") == std::string::npos);

        // Without the hook the walk completes and shows every file.
        dashboard(win).set_walk_hook_for_tests({});
        // The same 60 files are walked again, so reaching the full count shows that the earlier
        // interruptions left nothing behind that blocks a later walk.
        win.refresh_all();
        QTRY_VERIFY_WITH_TIMEOUT(tab_text(win, "integrity_tab").contains("Plain files: 60"), 20000);
    }

    // Follows one broken signature through the header note, the main buttons, the management
    // summary and the health check, then mends it with a signed write and expects the note, the
    // health check and the delete button to recover.
    void outsideSettingsEditShowsInHeaderHealthCheckAndButtons() {
        w().create_owner();
        EnterpriseControlsUpdate strict;
        strict.strict_zero_knowledge_mode = true;
        set_enterprise_controls(strict);
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        WindowWidgets& widgets = win.widgets();
        // Strict mode alone switches the exports off; the rest stays while the checks pass.
        for (const char* key : {"delete_file", "open_preview"}) QVERIFY2(!widgets.main_buttons[key]->isHidden(), key);

        // Done with the window open and signed in, so the change has to be noticed by a refresh
        // and not at startup.
        tamper_settings();
        w().wait_refreshed();
        QTRY_COMPARE_WITH_TIMEOUT(widgets.runtime_note->text(), QString("Reverse-engineering or integrity risk detected"), 10000);
        // The delete and preview buttons were visible a moment ago under strict mode alone, so
        // their hiding comes from the broken signature.
        for (const char* key : {"backup", "share_file", "delete_file", "open_preview"})
            QVERIFY2(widgets.main_buttons[key]->isHidden(), key);
        for (const auto& [key, button] : widgets.quick_buttons) QVERIFY2(!button->isHidden(), key.c_str());
        QVERIFY(tab_text(win, "central_management").contains("Config signature: invalid"));

        widgets.actions["health_check"]->trigger();
        auto* dialog = wait_for_child<QDialog>(&win, "health_check_dialog");
        QCOMPARE(dialog->size(), QSize(640, 440));
        QVERIFY2(widgets_missing_names(dialog).isEmpty(), qPrintable(widgets_missing_names(dialog).join(", ")));
        QCOMPARE(dialog->windowTitle(), QString("Health Check"));
        const QString health = dialog->findChild<QTextEdit*>("health_check_text")->toPlainText();
        const QStringList lines = health.split('\n');
        // The checks below address lines by index from 0, so the last of 21 lines is number 20.
        // Inserting a line into the report shifts the later indexes as well as this count.
        QCOMPARE(lines.size(), 21);
        QVERIFY2(lines[1] == "Database: owner@example.org", qPrintable(health));
        QCOMPARE(lines[2], "Vault root: " + QString::fromStdString(win.state().vault_root.string()));
        QCOMPARE(lines[3], QString("Watcher: running"));  // on while signed in
        QVERIFY(lines[4].startsWith("Update source: https://"));
        QCOMPARE(lines[10], QString("Secure notes: 0"));
        // The header note warns of a risk, yet this line stays at "no": the broken settings are
        // reported by the signature line at the end.
        QCOMPARE(lines[17], QString("Runtime risk: no"));
        QCOMPARE(lines[19], QString("Debugger flags: none"));
        QCOMPARE(lines[20], QString("Config signature: invalid"));
        // The health check must not leave a task occupying the runner once its text is shown.
        QVERIFY(!win.runner().busy());

        // The next ordinary signed write makes the settings whole again.
        set_config("mail_port", "587");
        // Closed first so that the next trigger builds a new report instead of leaving the old
        // text on screen.
        dialog->close();
        widgets.actions["health_check"]->trigger();
        // The lookup is repeated on each poll because the text widget may be missing for a while
        // after the close; the null test in front keeps the read from running then.
        QTRY_VERIFY_WITH_TIMEOUT(win.findChild<QTextEdit*>("health_check_text") &&
                                     win.findChild<QTextEdit*>("health_check_text")->toPlainText().endsWith("Config signature: ok"),
                                 20000);
        QTRY_COMPARE_WITH_TIMEOUT(widgets.runtime_note->text(), QString("Runtime guarded"), 10000);
        QVERIFY(!widgets.main_buttons["delete_file"]->isHidden());
    }

    // The device and the user are stored before the window opens, so the panels have known rows to
    // show, while the snapshot panel has to fall back to its empty text.
    void centralManagementDialogShowsItsFivePanels() {
        w().create_owner();
        save_trusted_device("admin", "fp-123", "Work laptop");
        upsert_managed_user("auditor", "Auditor", "audit@example.org", "auditor");
        DuzezaDirurWindow& win = w().open_window();
        win.widgets().actions["central_management"]->trigger();
        auto* dialog = wait_for_child<QDialog>(&win, "central_management_dialog");
        QCOMPARE(dialog->size(), QSize(1040, 720));
        QVERIFY2(widgets_missing_names(dialog).isEmpty(), qPrintable(widgets_missing_names(dialog).join(", ")));
        auto panel = [&](const char* key) { return dialog->findChild<QTextEdit*>(key)->toPlainText(); };
        // Splitting into lines asks for the whole row to match. The capitalised display name
        // passed above does not appear in it.
        QVERIFY(panel("mgmt_panel_users").split('\n').contains("auditor | auditor | active | audit@example.org"));
        QCOMPARE(panel("mgmt_panel_devices"), QString("Work laptop | fp-123 | trusted=True"));
        QCOMPARE(panel("mgmt_panel_snapshots"), QString("No policy snapshots."));
        // The line breaks at both ends make this a whole-line match, so longer wording on the same
        // line would fail.
        QVERIFY(panel("mgmt_panel_enterprise").contains("\nNative backend: Built-in software path\n"));
        QVERIFY(panel("mgmt_panel_posture").startsWith(QString::fromStdString(tr_text("en", "strict_zero_mode_copy")) +
                                                       "\n\nStrict zero-knowledge: False\n"));
        QVERIFY(dialog->findChild<QLabel*>("central_side")->text().contains("\nDevices 1\nSnapshots 0\nChunk "));
        // Another language rebuilds the open dialog.
        win.set_language("tr");
        // The language change replaces the dialog, so the earlier pointer must not be used again
        // and is fetched anew.
        dialog = wait_for_child<QDialog>(&win, "central_management_dialog");
        QCOMPARE(dialog->windowTitle(), QString::fromStdString(tr_text("tr", "central_management")));
        QCOMPARE(dialog->findChild<QTextEdit*>("mgmt_panel_snapshots")->toPlainText(),
                 QString::fromStdString(tr_text("tr", "mgmt_no_snapshots")));
        // Lets outstanding background reads finish before the test returns and the window is torn
        // down.
        win.reader().wait_idle();
    }

    // Writes 310 entries against a viewer limit of 300 lines, so at least the first 10 have to
    // fall off the top while the newest stays.
    void logViewerShowsTheTailAndExportsASignedBundle() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        for (int i = 1; i <= 310; ++i) {
            char line[32];
            // Zero padding keeps the search texts distinct: an unpadded "line-1" would also be
            // found inside "line-10". The result is 9 characters plus the terminator, well within
            // the buffer.
            std::snprintf(line, sizeof line, "line-%04d", i);
            log_event("status", {{"message", std::string(line)}});
        }
        // Log events are posted and written later, so they are flushed here; otherwise the viewer
        // could open before the last lines are in the file.
        flush_posted_log_events();
        win.widgets().actions["log_viewer"]->trigger();
        auto* dialog = wait_for_child<QDialog>(&win, "log_viewer_dialog");
        QCOMPARE(dialog->size(), QSize(760, 500));
        QVERIFY2(widgets_missing_names(dialog).isEmpty(), qPrintable(widgets_missing_names(dialog).join(", ")));
        const QString text = dialog->findChild<QTextEdit*>("log_viewer_text")->toPlainText();
        QCOMPARE(text.split('\n').size(), 300);
        QVERIFY(text.contains("line-0310"));
        QVERIFY(!text.contains("line-0001"));

        // The test does not create the "out" folder, so the export has to do so itself.
        const fs::path output = w().home.home() / "out" / "diag.zip";
        // The answers are consumed in order: first the target path for the save dialog, then a yes
        // to the question that follows.
        Dialogs::instance().answer(DialogAnswer::files({QString::fromStdString(output.string())}));
        Dialogs::instance().answer(DialogAnswer::yes());
        QTest::mouseClick(dialog->findChild<QPushButton*>("diagnostics_export"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Diagnostics exported: diag.zip"), 20000);
        const auto saves = w().shown(DialogKind::save_file);
        QCOMPARE(saves.size(), std::size_t(1));
        QCOMPARE(saves[0].initial, QString::fromStdString((get_app_dir() / "marvolane-diagnostics.zip").string()));
        QCOMPARE(saves[0].text, QString("ZIP Files (*.zip)"));
        const fs::path signature = output.string() + ".sig";
        // Checks the signature against the bytes actually on disk, which says more than the mere
        // presence of the .sig file.
        QVERIFY(verify_signed_file(output, read_file(signature)));
        const auto info = w().shown(DialogKind::information);
        QCOMPARE(info.back().text, QString::fromStdString(output.string() + "\n\nSignature:\n" + signature.string()));
    }

    // First shows that a locked window writes no report, then puts markup into the audit log and
    // follows it through the export into the parsed page.
    void complianceExportWritesEscapedSignedReports() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        std::vector<fs::path> opened;
        // Records the page instead of handing it to the desktop to open. The list is captured by
        // reference and has to outlive the window's use of the opener.
        win.find_area<ReportsView>()->set_page_opener_for_tests([&](const fs::path& page) { opened.push_back(page); });

        // A locked window hands out nothing of the audit chain.
        win.widgets().actions["compliance_report"]->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().startsWith("Compliance Report: "), 5000);
        // The folder itself must be missing, so the refusal has to come before anything is
        // created.
        QVERIFY(!fs::exists(get_app_dir() / "reports"));

        w().sign_in();
        const std::string script = "<script>alert(\"x\")</script>.txt";
        // Covers the characters HTML gives a meaning to, plus the two UTF-8 bytes of an accented
        // e, so both escaping and encoding have to survive.
        const std::string bold = "<b>bold</b> & 'quoted' \xc3\xa9";
        // Logged after the login and right before the export, so that it becomes the newest entry.
        // It is text in the audit log; no such file is needed.
        log_audit("admin", "encrypt", "/vault/" + script, "success", bold);
        win.widgets().actions["compliance_report"]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Compliance report exported"), 20000);
        const fs::path reports = get_app_dir() / "reports";
        const fs::path page = reports / "compliance_report.html";
        // Exactly one page in the list also shows that the refused attempt opened nothing.
        QCOMPARE(opened, std::vector<fs::path>{page});
        QVERIFY(w().banner().contains(QString::fromStdString("Printable report:\n" + page.string())));
        // Here the signature replaces the extension, giving audit_report.sig, whereas the
        // diagnostics bundle appends it to the full name.
        QVERIFY(verify_signed_file(reports / "audit_report.json", read_file(reports / "audit_report.sig")));
        QVERIFY(fs::exists(reports / "metadata_snapshot.json"));

        // Read back by a real HTML parser: the hostile texts are cell text, never elements.
        QProcess python;
        python.start(MARVOLANE_SYSTEM_PYTHON, {QString(MARVOLANE_WINDOW_TEST_DIR) + "/html_cells.py",
                                               QString::fromStdString(page.string())});
        QVERIFY(python.waitForFinished(20000));
        QCOMPARE(python.exitCode(), 0);
        const QJsonObject parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        QStringList elements;
        for (const auto& e : parsed["elements"].toArray()) elements << e.toString();
        // Duplicates are dropped and the rest sorted, so the comparison is independent of row
        // count and tag order, and the expected list has to stay alphabetical. A "script" or "b"
        // element from the logged texts would show up as an extra name.
        elements.removeDuplicates();
        elements.sort();
        QCOMPARE(elements, QStringList({"body", "h1", "head", "html", "meta", "style", "table", "tbody", "td", "th",
                                        "thead", "title", "tr"}));
        const QJsonArray rows = parsed["rows"].toArray();
        // Row 0 is the header; finding "Target" in column 4 anchors the cell numbers used below.
        QCOMPARE(rows[0].toArray()[4].toString(), QString("Target"));
        // The report lists the newest entry first, so the one logged above is row 1. Its result,
        // target and details are in columns 3, 4 and 5 and have to equal the raw texts after the
        // parser has undone the escaping.
        const QJsonArray newest = rows[1].toArray();
        QCOMPARE(newest[3].toString(), QString("success"));
        QCOMPARE(newest[4].toString(), QString::fromStdString("/vault/" + script));
        QCOMPARE(newest[5].toString(), QString::fromStdString(bold));
    }
};

QTEST_MAIN(DashboardTest)
#include "dashboard_test.moc"
