// Runs under Xvfb: the first-run dialog, the signed-out and the signed-in window, a text preview,
// the production-mode dialog, the file-information drawer, the dashboard, the health check, the
// jobs tab during a run, the password vault and the share dialogs and viewer in English and in
// Turkish, saved as PNG files for people to look at (and kept by CI); and the recovery wizard in
// English.
#include "window_fixture.h"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QPixmap>
#include <QTabWidget>
#include <QTextEdit>

#include "base/bytes.h"
#include "engine/container.h"
#include "engine/streaming.h"
#include "flows/jobs.h"
#include "flows/owner_lists.h"
#include "flows/unlocked_directory.h"
#include "share_viewer/share_viewer.h"
#include "store/vault_records.h"
#include "window/dashboard.h"
#include "window/jobs_view.h"
#include "window/notes_dialogs.h"
#include "window/setup_dialog.h"
#include "window/share_dialogs.h"
#include "window/vault_view.h"

using namespace marvolane;
using namespace marvolane::testing;

namespace {

// Writes one widget as a PNG named without its extension, so "first_run_tr" becomes
// "first_run_tr.png". A failed check returns from this function only: the test is marked as
// failed, but its caller carries on.
void save(QWidget* widget, const QString& name) {
    // mkpath also succeeds when the folder already exists, so each call can make sure of it
    // without a separate check.
    QDir().mkpath(MARVOLANE_SCREENSHOT_DIR);
    // Pending layout and text changes are handled first, otherwise the picture could show the
    // widget as it was before the last call.
    QApplication::processEvents();
    const QPixmap shot = widget->grab();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QString(MARVOLANE_SCREENSHOT_DIR) + "/" + name + ".png"));
}

// English and one other language.
void languages() {
    // Fills the table for the _data slots below. Qt Test runs the matching test once per row, and
    // the value ends up both in the window's language and in the picture's file name.
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("tr") << "tr";
}

// A signed-in window whose vault holds a few containers, a plain file and a legacy one, with
// the dashboard's report on screen.
void open_with_vault(WindowWorld& world, const QString& language) {
    // The waiting macros in here return from this helper only, so a caller has to check
    // QTest::currentTestFailed() before going on with the window.
    world.create_owner(kPassword, language.toStdString());
    DuzezaDirurWindow& win = world.open_window();
    world.sign_in();
    {
        // Holds both folders open for writing while the files are put in. The block ends before
        // the waits, so the folders are not kept open during them.
        UnlockedDirectory open({win.state().container_root, win.state().vault_root});
        for (const char* name : {"contract.pdf", "budget-2026.xlsx", "notes.txt"}) {
            write_file(win.state().vault_root / name, std::string(4096, 'x'));
            // Encrypts each file in place under its own name, so the vault lists containers called
            // "contract.pdf" and so on.
            encrypt_file({}, win.state().vault_root / name, "Vault-Pass-123!", *win.state().session, "", "AESGCM");
        }
        write_file(win.state().vault_root / "draft.txt", "not yet encrypted");
        // Written by hand rather than by encrypt_file(): a 4-byte tag and 64 filler bytes, 68 in
        // all.
        write_file(win.state().vault_root / "archive.sec", std::string("SEC5") + std::string(64, '\1'));
    }
    world.wait_idle();
    world.wait_refreshed();
    // The report opens with a translated line, so the text to wait for is looked up in the same
    // language; a fixed English text would time out in the Turkish run.
    const QString first = QString::fromStdString(tr_text(language.toStdString(), "dash_paused_jobs"));
    QTRY_VERIFY_WITH_TIMEOUT(win.widgets().tab_texts["integrity_tab"]->toPlainText().startsWith(first), 20000);
    // The audit tab is filled separately from the dashboard, so it gets its own wait.
    QTRY_VERIFY_WITH_TIMEOUT(!win.widgets().tab_texts["audit_tab"]->toPlainText().isEmpty(), 20000);
    world.wait_idle();
}

}  // namespace

// Each test builds its own WindowWorld, so the pictures do not depend on the order of the tests.
// The pattern is the same throughout: bring up one window or dialog, wait until its content has
// arrived, then save it under a name ending in the language. The pictures are not compared with
// reference images; the checks only make sure that the right content is on screen when they are
// taken.
class Screenshots : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this first and skips the other tests if it fails. It fails only when the
    // platform is offscreen and DISPLAY is unset as well; an offscreen run with DISPLAY set still
    // passes.
    void initTestCase() { QVERIFY(QGuiApplication::platformName() != "offscreen" || qEnvironmentVariableIsSet("DISPLAY")); }

    // Qt Test pairs a test with the slot of the same name plus "_data", so the two have to be
    // renamed together.
    void firstRunDialog_data() { languages(); }
    void firstRunDialog() {
        QFETCH(QString, language);
        WindowWorld world;
        // Declared after the world, so it is destroyed before it and never outlives the home
        // folder it works in.
        InitialSetupDialog dialog(language.toStdString());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The label reads "..." until the mail check has reported, and the picture should show the
        // result instead of the placeholder.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.findChild<QLabel*>("mail_diagnostics")->text() != "...", 10000);
        dialog.findChild<QLineEdit*>("owner_email")->setText(kOwner);
        save(&dialog, "first_run_" + language);
    }

    void window_data() { languages(); }
    // Takes two pictures from one world, so the signed-out one has to be saved before sign_in().
    void window() {
        QFETCH(QString, language);
        WindowWorld world;
        world.create_owner(kPassword, language.toStdString());
        DuzezaDirurWindow& win = world.open_window();
        // The window starts with this check outstanding; waiting for it keeps a half-finished
        // state out of the picture.
        QTRY_VERIFY_WITH_TIMEOUT(!win.state().runtime_guard_pending, 10000);
        world.wait_refreshed();
        save(&win, "signed_out_" + language);
        world.sign_in();
        world.wait_refreshed();
        // Raised by hand so that the signed-in picture also shows a notice, with its texts taken
        // from the window's own language.
        win.notices().show_dialog(NoticeLevel::info, win.text()("app_title"), win.text()("ready"));
        save(&win, "signed_in_" + language);
    }

    // A text file opened in the preview pane.
    void textPreview_data() { languages(); }
    void textPreview() {
        QFETCH(QString, language);
        WindowWorld world;
        world.create_owner(kPassword, language.toStdString());
        DuzezaDirurWindow& win = world.open_window();
        world.sign_in();
        const std::filesystem::path file = world.home.home() / "Documents" / "meeting-notes.txt";
        // The last line has Turkish and French letters, so the picture also shows whether text
        // beyond ASCII survives the encryption and the preview.
        write_file(file,
                   "Quarterly review - meeting notes\n\n"
                   "1. Budget: the travel budget stays as planned; hardware moves to the second half.\n"
                   "2. Hiring: two interviews next week, offers by the end of the month.\n"
                   "3. Security: every laptop gets full-disk encryption before the audit.\n\n"
                   "Şifreler kasada kalır. Les mots de passe restent dans le coffre.\n");
        const UserSession session = *win.state().session;
        QVERIFY(encrypt_file({}, file, "File-Pass-123!", session, "", "AESGCM"));
        // Must equal the password used for the encryption above, because opening the preview reads
        // it from this field.
        win.widgets().vault_password->setText("File-Pass-123!");
        // The file lies outside the vault, so its row is added by hand. The label is only for
        // show; the full path in Qt::UserRole identifies the file.
        auto* item = new QListWidgetItem("meeting-notes.txt  [Documents]", win.widgets().file_list);
        item->setData(Qt::UserRole, QString::fromStdString(file.string()));
        win.widgets().file_list->setCurrentItem(item);
        // The code is asked for during the click's work, so its answer is queued first.
        world.answer_code_from_relay();
        QTest::mouseClick(win.widgets().main_buttons["open_preview"], Qt::LeftButton);
        // Waiting for the opening words proves that the decrypted text is in the pane, not just
        // that the pane exists.
        QTRY_VERIFY_WITH_TIMEOUT(win.widgets().preview_text->toPlainText().startsWith("Quarterly review"), 30000);
        world.wait_idle();
        save(&win, "text_preview_" + language);
    }

    // One settings dialog, signed in, over the window.
    void productionModeDialog_data() { languages(); }
    void productionModeDialog() {
        QFETCH(QString, language);
        WindowWorld world;
        world.create_owner(kPassword, language.toStdString());
        DuzezaDirurWindow& win = world.open_window();
        world.sign_in();
        win.widgets().actions["production_mode"]->trigger();
        QDialog* dialog = nullptr;
        // The dialog is found by object name and looked up again on each try, so it may appear
        // some time after the action was triggered.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = win.findChild<QDialog*>("production_mode")) && dialog->isVisible(), 10000);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        save(dialog, "production_mode_" + language);
        // Dismisses the dialog as Cancel would, before the window under it is destroyed.
        dialog->reject();
    }

    // The file-information drawer of an imported file.
    void fileInfoDrawer_data() { languages(); }
    void fileInfoDrawer() {
        QFETCH(QString, language);
        WindowWorld world;
        world.create_owner(kPassword, language.toStdString());
        DuzezaDirurWindow& win = world.open_window();
        win.widgets().vault_password->setText("Vault-Pass-123!");
        world.sign_in();
        const auto file = world.home.home() / "Documents" / "quarterly-report.txt";
        std::filesystem::create_directories(file.parent_path());
        write_file(file, "Quarterly figures\n");
        // The first import into a new vault asks for its password once more, in addition to the
        // one in the field.
        Dialogs::instance().answer(DialogAnswer::typed("Vault-Pass-123!"));
        win.find_area<VaultView>()->handle_dropped_files({file});
        // A dropped file is encrypted where it lies, so the original path itself is watched for
        // the change.
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(file), 20000);
        world.wait_idle();
        world.wait_refreshed();
        // Row 0 is chosen next, so the list scan has to be over; until then the row may be missing
        // or about to be replaced.
        QTRY_VERIFY_WITH_TIMEOUT(!win.find_area<VaultView>()->list_pending(), 20000);
        win.widgets().file_list->setCurrentRow(0);
        win.widgets().tabs->setCurrentWidget(win.widgets().tab_pages["file_info_tab"]);
        // "SHA-256" reads the same in both languages, which makes it a usable sign that the
        // details have been filled in.
        QTRY_VERIFY_WITH_TIMEOUT(win.widgets().tab_texts["file_info_tab"]->toPlainText().contains("SHA-256"), 20000);
        save(&win, "file_info_drawer_" + language);
    }

    void dashboard_data() { languages(); }
    void dashboard() {
        QFETCH(QString, language);
        WindowWorld world;
        open_with_vault(world, language);
        // A failure inside open_with_vault() returns only from that helper, so without this check
        // the test would save pictures of an unfinished window.
        if (QTest::currentTestFailed()) return;
        DuzezaDirurWindow& win = *world.window;
        win.widgets().tabs->setCurrentWidget(win.widgets().tab_pages["integrity_tab"]);
        save(&win, "dashboard_" + language);
        win.widgets().tabs->setCurrentWidget(win.widgets().tab_pages["central_management"]);
        save(&win, "management_tab_" + language);
    }

    void healthCheck_data() { languages(); }
    void healthCheck() {
        QFETCH(QString, language);
        WindowWorld world;
        open_with_vault(world, language);
        if (QTest::currentTestFailed()) return;
        DuzezaDirurWindow& win = *world.window;
        win.widgets().actions["health_check"]->trigger();
        QDialog* dialog = nullptr;
        // The same pointer serves both dialogs in turn. The two have different object names, so
        // the second search cannot return the first dialog.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = win.findChild<QDialog*>("health_check_dialog")) != nullptr, 20000);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        save(dialog, "health_check_" + language);
        dialog->close();
        win.widgets().actions["central_management"]->trigger();
        QTRY_VERIFY_WITH_TIMEOUT((dialog = win.findChild<QDialog*>("central_management_dialog")) != nullptr, 20000);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        save(dialog, "central_management_" + language);
    }

    // The jobs tab while an import runs, beside a job paused earlier.
    void jobsTabDuringARun_data() { languages(); }
    // Needs two jobs at once: a small one stopped on purpose before the import, and a large one
    // still under way when the picture is taken.
    void jobsTabDuringARun() {
        QFETCH(QString, language);
        WindowWorld world;
        world.create_owner(kPassword, language.toStdString());
        DuzezaDirurWindow& win = world.open_window();
        win.widgets().vault_password->setText("File-Pass-123!");
        world.sign_in();
        const UserSession session = *win.state().session;
        const auto earlier = world.home.home() / "Documents" / "archive-2025.zip";
        std::filesystem::create_directories(earlier.parent_path());
        write_file(earlier, std::string(6 << 20, 'a'));
        StopSource stop;
        // The pause is requested from the progress callback, so encrypt_file() stops by itself and
        // throws. The exception is dropped below because only the paused job it leaves behind is
        // wanted.
        OperationContext paused([&](const ProgressReport&) { stop.request_stop(StopReason::pause); }, stop.token());
        try {
            encrypt_file(paused, earlier, "File-Pass-123!", session, "", "AESGCM");
        } catch (const std::exception&) {
        }
        const auto video = world.home.home() / "Videos" / "family-holiday.mp4";
        std::filesystem::create_directories(video.parent_path());
        {
            // One random block of 1 MiB is repeated 768 times, giving 768 MiB, so that the run
            // lasts long enough to be pictured.
            const Bytes block = random_bytes(1 << 20);
            std::FILE* out = std::fopen(video.c_str(), "wb");
            QVERIFY(out);
            for (int i = 0; i < 768; ++i) std::fwrite(block.data(), 1, block.size(), out);
            std::fclose(out);
        }
        win.widgets().tabs->setCurrentWidget(win.widgets().tab_pages["jobs_tab"]);
        JobsView& jobs = *win.find_area<JobsView>();
        Dialogs::instance().answer(DialogAnswer::typed("File-Pass-123!"));  // the new vault's password, again
        win.find_area<VaultView>()->handle_dropped_files({video});
        // A running row past its first checkpoint and a progress summary on screen.
        auto running_row_moved = [&jobs, &win] {
            // An item without a row widget gives null labels and is passed over. If no row
            // qualifies, the result is false and the wait asks again.
            for (int i = 0; i < jobs.list()->count(); ++i) {
                QWidget* row = jobs.list()->itemWidget(jobs.list()->item(i));
                QLabel* badge = row ? row->findChild<QLabel*>("job_status") : nullptr;
                QLabel* detail = row ? row->findChild<QLabel*>("job_detail") : nullptr;
                // The bars around the number matter: "encrypt | 0% | ..." is turned down, while
                // "encrypt | 10% | ..." does not contain "| 0% |" and passes. The status text is
                // compared in the window's language.
                if (badge && detail && badge->text() == win.text()("job_status_running") &&
                    !detail->text().contains("| 0% |"))
                    return jobs.summary()->text().contains("%");
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(running_row_moved(), 60000);
        QTest::qWait(150);
        save(&win, "jobs_tab_running_" + language);
        // The picture is taken, so the import is paused rather than run to its end, and the wait
        // below lets it stop before the world is torn down.
        win.runner().request_stop(StopReason::pause);
        world.wait_idle();
    }

    // The password vault with one item shown and one masked, over the window.
    void passwordVault_data() { languages(); }
    void passwordVault() {
        QFETCH(QString, language);
        WindowWorld world;
        world.create_owner(kPassword, language.toStdString());
        DuzezaDirurWindow& win = world.open_window();
        world.sign_in();
        const UserSession session = *win.state().session;
        // The items go straight into the store before the dialog opens, so its first load already
        // contains them.
        save_secure_item(session, "password", "Bank portal", "correct-horse-battery-staple");
        save_secure_item(session, "api_key", "Billing service", "sk-live-51HxQ2e8Lw9");
        save_secure_item(session, "token", "Build server", "ghp-4f7c2a9d1e");
        QVERIFY(win.run_action("password_vault"));
        OwnerListDialog* dialog = nullptr;
        auto& lists = *win.find_area<OwnerListsArea>();
        // loading() alone is not enough: the text has to contain a saved title too, so that an
        // empty list is not pictured.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = lists.dialog(OwnerListKind::password_items)) && !dialog->loading() &&
                                     dialog->view()->toPlainText().contains("Bank portal"),
                                 20000);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        save(dialog, "password_vault_masked_" + language);
        // A toggle, so the order counts: the list starts out masked, and the masked picture has to
        // be saved before this call.
        dialog->toggle_secrets();
        save(dialog, "password_vault_shown_" + language);
        dialog->close();
    }

    // Has no _data slot, so it runs once, in English, and it works from a window where nobody has
    // signed in.
    void recoveryWizard() {
        WindowWorld world;
        world.create_owner(kPassword, "en");
        DuzezaDirurWindow& win = world.open_window();
        world.wait_refreshed();
        // at() throws if the action is missing, whereas operator[] would insert a null entry and
        // the call would go through it.
        win.widgets().actions.at("recovery_wizard")->trigger();
        // Looked up once without a wait, so the wizard has to exist by the time trigger() returns.
        auto* wizard = win.findChild<QDialog*>("recovery_wizard");
        QVERIFY(wizard);
        QVERIFY(QTest::qWaitForWindowExposed(wizard));
        save(wizard, "recovery_wizard_en");
    }

    void shareDialog_data() { languages(); }
    void shareDialog() {
        QFETCH(QString, language);
        WindowWorld world;
        // The dialog takes its texts and its recipients as arguments, so it can be pictured
        // without an owner or a main window.
        ShareFileDialog dialog(UiText(language.toStdString()), {{"Board", "board@example.org"}});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.findChild<QLineEdit*>("share_password")->setText("pkg-secret-1");
        save(&dialog, "share_dialog_" + language);
    }

    void sharePackages_data() { languages(); }
    void sharePackages() {
        QFETCH(QString, language);
        WindowWorld world;
        // Takes the list as ready-made text with one package per line. One is active and one
        // revoked, so the picture shows both states.
        SharePackagesDialog dialog(UiText(language.toStdString()),
                                   "minutes.ruvozev | revoked=False | expires=7d | recipient=bo***@example.org\n"
                                   "report.ruvozev | revoked=True | expires=30d | recipient=-");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        save(&dialog, "share_packages_" + language);
    }

    void shareViewer_data() { languages(); }
    void shareViewer() {
        QFETCH(QString, language);
        WindowWorld world;
        // This test writes no package at that path, because it pictures the form and does not open
        // a share.
        ShareViewer viewer(language.toStdString(), world.home.home() / "shares" / "minutes.ruvozev");
        viewer.set_launch(false);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        // The viewer starts work of its own when shown, so the fields are filled only after its
        // runner is free.
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.runner().busy(), 20000);
        viewer.findChild<QLineEdit*>("share_viewer_email")->setText("board@example.org");
        viewer.findChild<QLineEdit*>("share_password")->setText("pkg-secret-1");
        save(&viewer, "share_viewer_" + language);
    }
};

QTEST_MAIN(Screenshots)
#include "screenshots.moc"
