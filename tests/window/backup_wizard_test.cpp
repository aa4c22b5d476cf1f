// The backup area of the real window: exporting and restoring a recovery bundle, the refusals, a
// bundle given on the command line, the recovery wizard and the settings file.
#include "window_fixture.h"

#include <QAction>
#include <QDialog>

#include "flows/backup.h"
#include "store/accounts.h"
#include "window/backup_wizard.h"
#include "window/busy_runner.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// The exports and restores meant to succeed share this password. At 17 characters it clears the
// 10-character minimum that exportRefusals exercises.
constexpr const char* kBundlePassword = "bundle-password-1";

// Settings export and import are actions the menus do not show (an invisible action cannot fire).
void trigger(DuzezaDirurWindow& window, const std::string& key) {
    // at() throws for an unknown key, so a misspelled action name ends the test instead of
    // yielding a null pointer.
    QAction* action = window.widgets().actions.at(key);
    if (key == "settings_export" || key == "import_settings") action->setVisible(true);
    QVERIFY2(action->isEnabled(), key.c_str());
    action->trigger();
}

// Gives null when the window has no dialog of that object name; the layout test relies on this to
// see that the wizard is gone after Close.
QDialog* wizard_of(DuzezaDirurWindow& window) { return window.findChild<QDialog*>("recovery_wizard"); }

}  // namespace

// Each slot creates an owner in the fixture's world, queues the dialog answers in the order the
// flow will ask for them, and only then clicks or triggers. Outcomes are read from the status
// line, the banner, the recorded dialogs and the stored settings. Much of the work ends after the
// click returns, so results are awaited with QTRY macros or wait_idle before files and settings
// are read.
class BackupWizardTest : public WindowTest {
    Q_OBJECT

private slots:

    // The round trip is proved by one setting: it is "saved" when the bundle is made, "changed"
    // afterwards, and has to read "saved" again after the restore.
    void exportsAndRestoresABundle() {
        w().create_owner();
        set_config("ui_theme", "saved");
        w().open_window();
        w().sign_in();
        const fs::path chosen = w().home.home() / "my-backup.zip";
        // The export asks three things in turn: the path, the password and its repetition. A
        // missing or reordered answer would reach the wrong prompt.
        Dialogs::instance().answer(DialogAnswer::typed(QString::fromStdString(chosen.string())));
        Dialogs::instance().answer(DialogAnswer::typed(kBundlePassword));
        Dialogs::instance().answer(DialogAnswer::typed(kBundlePassword));
        QTest::mouseClick(w().window->widgets().main_buttons.at("backup"), Qt::LeftButton);
        w().wait_idle();
        // The typed name ended in .zip, but the file is expected with the bundle's own extension:
        // my-backup.zip becomes my-backup.mvbackup.
        const fs::path bundle = w().home.home() / "my-backup.mvbackup";
        QVERIFY(w().status().startsWith("Backup package exported"));
        QVERIFY(fs::exists(bundle));
        const auto saves = w().shown(DialogKind::save_file);
        QCOMPARE(saves.size(), std::size_t(1));
        QCOMPARE(saves[0].title, QString("Backup Wizard"));
        QVERIFY(saves[0].initial.endsWith("marvolane-recovery.mvbackup"));
        QCOMPARE(saves[0].text, QString("Marvolane Recovery Bundle (*.mvbackup)"));

        // Without this change the final comparison would also pass if the restore did nothing.
        set_config("ui_theme", "changed");
        // Restoring takes the file and the password once; there is no repetition as there is on
        // export.
        Dialogs::instance().answer(DialogAnswer::files({QString::fromStdString(bundle.string())}));
        Dialogs::instance().answer(DialogAnswer::typed(kBundlePassword));
        trigger(*w().window, "restore_backup");
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Backup restored"), 20000);
        w().wait_idle();
        QVERIFY(!w().window->state().signed_in());  // the session ends after a restore
        QCOMPARE(get_config("ui_theme"), std::string("saved"));
        const auto opens = w().shown(DialogKind::open_files);
        QCOMPARE(opens.back().text, QString("Marvolane Recovery Bundle (*.mvbackup);;Legacy ZIP Files (*.zip)"));
        // The restore ended the session, so this goes through a new login against the restored
        // database.
        w().sign_in();
    }

    // One wizard, opened while locked, stays open for the whole test. Its button is pressed
    // without a session, with bad passwords, and with exports switched off, so it has to judge the
    // situation at the time of the click.
    void exportRefusals() {
        w().create_owner();
        w().open_window();
        // Locked: the wizard's backup button asks for a session first.
        trigger(*w().window, "recovery_wizard");
        QDialog* wizard = wizard_of(*w().window);
        QVERIFY(wizard);
        QTest::mouseClick(wizard->findChild<QPushButton*>("backup_wizard"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Please log in first"), 20000);

        w().sign_in();
        const QString target = QString::fromStdString((w().home.home() / "b.mvbackup").string());
        // The rows isolate one rule apiece. The first pair differs in its last character but is
        // long enough; the second pair matches but has 9 characters, or 5 without the spaces, so
        // it falls below 10 either way.
        const struct {
            const char* first;
            const char* second;
            const char* expected;
        } cases[] = {
            {"bundle-password-1", "bundle-password-2", "Recovery bundle passwords do not match"},
            {"  short  ", "  short  ", "Recovery bundle password must be at least 10 characters"},
        };
        for (const auto& c : cases) {
            Dialogs::instance().answer(DialogAnswer::typed(target));
            Dialogs::instance().answer(DialogAnswer::typed(c.first));
            Dialogs::instance().answer(DialogAnswer::typed(c.second));
            QTest::mouseClick(wizard->findChild<QPushButton*>("backup_wizard"), Qt::LeftButton);
            // The two rows expect different texts, so a banner left by the first cannot satisfy
            // the second.
            QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains(c.expected), 20000);
            QVERIFY(!fs::exists(target.toStdString()));
        }
        // Switched off by policy.
        set_config("allow_backup_exports", "0");
        // The policy was written past the window, so the refresh is awaited before the click. The
        // session is still open, which leaves the policy as the reason for the refusal.
        w().wait_refreshed();
        QTest::mouseClick(wizard->findChild<QPushButton*>("backup_wizard"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("This action is blocked by the current production policy."), 20000);
    }

    void restoreIsRefusedWhileATaskRunsAndForABadBundle() {
        w().create_owner();
        const fs::path bundle = w().home.home() / "saved.mvbackup";
        export_backup(bundle, kBundlePassword);
        // The bytes are taken before the window opens, so the comparison at the end covers
        // everything up to the failed restore: none of it may write to the database file.
        const auto before = read_file(get_db_path());
        w().open_window();

        // Written by the test and read by the worker, hence atomic. The task keeps a reference to
        // it, so it has to stay alive until the task ends.
        std::atomic<bool> release{false};
        QVERIFY(w().window->run_in_background(
            "Working", [&release](TaskControl&) { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
            [] {}));
        // No password is queued here, because the refusal is expected before that prompt.
        Dialogs::instance().answer(DialogAnswer::files({QString::fromStdString(bundle.string())}));
        trigger(*w().window, "restore_backup");
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Wait for it to finish"), 20000);
        // This has to come before wait_idle, since the task loops until the flag is set.
        release = true;
        w().wait_idle();

        Dialogs::instance().answer(DialogAnswer::files({QString::fromStdString(bundle.string())}));
        // At 16 characters this passes the length rule for bundles, so the expected failure is one
        // of authentication.
        Dialogs::instance().answer(DialogAnswer::typed("wrong-password-9"));
        trigger(*w().window, "restore_backup");
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains(kBundleAuthText), 20000);
        w().wait_idle();
        QCOMPARE(read_file(get_db_path()), before);
    }

    // A double-clicked bundle starts the program with its path: it is restored, not opened.
    void bundleOnTheCommandLineIsRestored() {
        w().create_owner();
        set_config("ui_theme", "saved");
        const fs::path bundle = w().home.home() / "given.mvbackup";
        export_backup(bundle, kBundlePassword);
        set_config("ui_theme", "changed");
        // Queued before the window exists, because the restore starts from the constructor's
        // argument and not from a trigger in the test.
        Dialogs::instance().answer(DialogAnswer::typed(kBundlePassword));
        w().window = std::make_unique<DuzezaDirurWindow>(prepare_window_start(), std::vector<std::string>{bundle.string()});
        w().window->show();
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Backup restored"), 30000);
        w().wait_idle();
        QCOMPARE(get_config("ui_theme"), std::string("saved"));
        // One text prompt in total: the path is already known, so the password is all that is
        // asked for, and it has to be masked.
        const auto prompts = w().shown(DialogKind::text);
        QCOMPARE(prompts.size(), std::size_t(1));
        QCOMPARE(prompts[0].title, QString("Restore Backup"));
        QVERIFY(prompts[0].masked);
    }

    void recoveryWizardLayoutAndButtons() {
        w().create_owner();
        w().open_window();
        trigger(*w().window, "recovery_wizard");
        QDialog* wizard = wizard_of(*w().window);
        QVERIFY(wizard);
        QCOMPARE(wizard->windowTitle(), QString("Recovery Wizard"));
        QCOMPARE(wizard->size(), QSize(560, 320));
        // The keys are the object names by which tests find the buttons, so renaming one breaks
        // the clicks in exportRefusals too. The label serves as both visible text and accessible
        // name.
        const struct {
            const char* key;
            const char* label;
        } buttons[] = {{"diagnostics_export", "Diagnostics Export"},
                       {"backup_wizard", "Backup Wizard"},
                       {"recovery", "Recovery"},
                       {"close", "Close"}};
        for (const auto& b : buttons) {
            auto* button = wizard->findChild<QPushButton*>(b.key);
            QVERIFY2(button, b.key);
            QCOMPARE(button->text(), QString(b.label));
            QCOMPARE(button->accessibleName(), QString(b.label));
        }
        auto* text = wizard->findChild<QLabel*>("recovery_wizard_text");
        QVERIFY(text->text().startsWith("Recovery wizard:\n\n1. Export a signed diagnostics bundle."));
        // Resetting the login password from the wizard needs a session.
        QTest::mouseClick(wizard->findChild<QPushButton*>("recovery"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Please log in first"), 20000);
        // The refusal has to come before a secret is requested, not after the user has typed one.
        QVERIFY(w().shown(DialogKind::secret).empty());

        // The diagnostics bundle and its signature.
        const fs::path zip = w().home.home() / "diag.zip";
        // The window is still locked: unlike the backup and recovery buttons, this export goes
        // through without a session.
        Dialogs::instance().answer(DialogAnswer::typed(QString::fromStdString(zip.string())));
        QTest::mouseClick(wizard->findChild<QPushButton*>("diagnostics_export"), Qt::LeftButton);
        w().wait_idle();
        // The signature's name is the full file name plus a suffix, so diag.zip gives
        // diag.zip.sig.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(zip.string() + ".sig"), 20000);

        QTest::mouseClick(wizard->findChild<QPushButton*>("close"), Qt::LeftButton);
        QTRY_VERIFY(!wizard_of(*w().window));
    }

    // The theme is exported as "dark", set to "light" and has to be "dark" again after the import,
    // so an import that does nothing is caught.
    void settingsExportAndImport() {
        w().create_owner();
        set_config("ui_theme", "dark");
        w().open_window();
        w().sign_in();
        const fs::path file = w().home.home() / "settings.json";
        Dialogs::instance().answer(DialogAnswer::typed(QString::fromStdString(file.string())));
        trigger(*w().window, "settings_export");
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Settings exported"), 20000);
        // The search text includes the single space after the colon, so it also pins how the JSON
        // is laid out.
        QVERIFY(read_file(file).find("\"ui_theme\": \"dark\"") != std::string::npos);

        set_config("ui_theme", "light");
        Dialogs::instance().answer(DialogAnswer::files({QString::fromStdString(file.string())}));
        trigger(*w().window, "import_settings");
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Settings imported"), 20000);
        w().wait_idle();
        QCOMPARE(get_config("ui_theme"), std::string("dark"));

        // This parses as JSON, but "config" holds a number, so the refusal has to come from
        // checking the payload's shape and not from a syntax error.
        write_file(file, "{\"config\": 3}");
        Dialogs::instance().answer(DialogAnswer::files({QString::fromStdString(file.string())}));
        trigger(*w().window, "import_settings");
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Invalid settings payload"), 20000);
        w().wait_idle();
    }
};

// Supplies main() with the application object. The moc include after it is needed because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(BackupWizardTest)
#include "backup_wizard_test.moc"
