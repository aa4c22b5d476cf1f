// First-run setup in the real dialog: a new owner, a linked console account, refusals, and leaving
// the dialog at each step without a half-made account.
#include "window_fixture.h"

#include <QComboBox>

#include "store/access_records.h"
#include "store/accounts.h"
#include "window/setup_dialog.h"

using namespace marvolane;
using namespace marvolane::testing;

namespace {

// Leaves the user name at its preset value. The language is chosen by the data of the entry and
// not by its label, because labels are free to differ from codes such as "es"; a code that is not
// offered gives index -1.
void fill(InitialSetupDialog& dialog, const QString& email, const QString& password, const QString& repeat,
          const QString& language = "en") {
    dialog.findChild<QLineEdit*>("owner_email")->setText(email);
    dialog.findChild<QLineEdit*>("login_password")->setText(password);
    dialog.findChild<QLineEdit*>("repeat_password")->setText(repeat);
    auto* box = dialog.findChild<QComboBox*>("language");
    box->setCurrentIndex(box->findData(language));
}

}  // namespace

class SetupTest : public WindowTest {
    Q_OBJECT

private slots:

    void createsTheOwnerAndShowsTheRecoveryCodeOnce() {
        QVERIFY(!has_completed_setup());
        InitialSetupDialog dialog("en");
        dialog.show();
        QCOMPARE(dialog.size(), QSize(980, 760));
        QCOMPARE(dialog.findChild<QLineEdit*>("username")->text(), QString("admin"));
        // The diagnostics arrive after the dialog is shown, so they are polled. The expected text
        // is English, so this comes before fill switches the dialog to Spanish.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.findChild<QLabel*>("mail_diagnostics")->text() == "Mail relay is ready.", 10000);
        // The address is typed with outer spaces and capitals. The outcome, the console account
        // and the stored owner address are all compared with kOwner, so it has to be normalised
        // before any of them is written.
        fill(dialog, " Owner@Example.org ", kPassword, kPassword, "es");
        QCOMPARE(dialog.windowTitle(), QString::fromStdString(tr_text("es", "initial_setup")));
        Dialogs::instance().answer(DialogAnswer::yes());  // confirmation
        Dialogs::instance().answer(DialogAnswer::yes());  // recovery code
        QTest::mouseClick(dialog.findChild<QPushButton*>("create_account"), Qt::LeftButton);
        // A new dialog already has the result Rejected, so Accepted can only come from a finished
        // setup. The long limit covers the console request and the account creation.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.result(), int(QDialog::Accepted), 20000);

        QCOMPARE(dialog.outcome()->email, std::string(kOwner));
        QCOMPARE(dialog.outcome()->language, std::string("es"));
        QVERIFY(w().services.has_console_account(kOwner));
        QVERIFY(has_completed_setup());
        QCOMPARE(get_owner_email(), std::string(kOwner));
        QCOMPARE(get_app_language(), std::string("es"));
        QCOMPARE(get_config("agent_bootstrap_status"), std::string("token_created_non_windows"));
        const auto infos = w().shown(DialogKind::information);
        QCOMPARE(infos.size(), std::size_t(1));
        QVERIFY(infos[0].text.startsWith("Local account is ready.\n\nAdmin panel account was also created for this email:\n" +
                                         QString::fromStdString(w().services.fake().base_url())));
        QVERIFY(infos[0].text.endsWith("Linux agent setup can use it during service installation."));
        const auto secrets = w().shown(DialogKind::secret);
        QCOMPARE(secrets.size(), std::size_t(1));
        // Takes everything after the first blank line of the box, which must be the code alone: 23
        // characters, with no text behind it.
        const QString code = secrets[0].text.section("\n\n", 1);
        QCOMPARE(code.size(), 23);
        // The code that was shown is the one that resets the password.
        reset_password_with_recovery("admin", code.toStdString(), "Other-Pass-2!");
        // Signing in with the new password and getting a 32-byte account key shows that the reset
        // left a usable account, not just a changed password.
        QVERIFY(authenticate_user("admin", "Other-Pass-2!").account_key.size() == 32);
        QVERIFY(!QString::fromStdString(WindowWorld::log_text()).contains(code));
    }

    void linksAnExistingConsoleAccount() {
        w().services.add_console_account(kOwner, kPassword);
        InitialSetupDialog dialog("en");
        fill(dialog, kOwner, kPassword, kPassword);
        Dialogs::instance().answer(DialogAnswer::yes());
        Dialogs::instance().answer(DialogAnswer::yes());
        // Called directly, without a shown dialog or a click. The console account already exists
        // with the same password, so setup signs in to it and reports it as linked where a new one
        // would be reported as created.
        dialog.create_account();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.result(), int(QDialog::Accepted), 20000);
        QVERIFY(w().shown(DialogKind::information)[0].text.contains(
            "Existing admin panel account was verified and linked for this email:"));
    }

    void refusals_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("console_password");  // an existing console account, or ""
        QTest::addColumn<QString>("message");
        // Tells whether the console may have been contacted by the time of the refusal. The first
        // four rows fail on local checks and must send nothing to it; the last can only be refused
        // by asking.
        QTest::addColumn<bool>("console_asked");
        QTest::newRow("no address") << "" << kPassword << kPassword << "" << "Enter a valid owner email address" << false;
        QTest::newRow("mismatch") << kOwner << kPassword << "Owner-Pass-2!" << "" << "Passwords do not match" << false;
        // Four characters fail the length check even though the kinds are mixed. The next row has
        // exactly six, which passes the length check and is then refused for strength, so both
        // limits are covered.
        QTest::newRow("short") << kOwner << "Ab1!" << "Ab1!" << "" << "Password must be at least 6 characters long" << false;
        QTest::newRow("six lower-case letters")
            << kOwner << "abcdef" << "abcdef" << ""
            << "This password is not strong enough. Use a stronger password with uppercase letters, lowercase "
               "letters, numbers and special characters."
            << false;
        QTest::newRow("console password differs")
            << kOwner << kPassword << kPassword << "Console-Pass-9!"
            << "This email already exists in the Marvolane admin panel, but the password is not correct. Sign in "
               "with the existing admin panel password or reset it first."
            << true;
    }
    void refusals() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(QString, console_password);
        QFETCH(QString, message);
        QFETCH(bool, console_asked);
        if (!console_password.isEmpty()) w().services.add_console_account(kOwner, console_password.toStdString());
        InitialSetupDialog dialog("en");
        dialog.show();
        fill(dialog, email, password, repeat);
        Dialogs::instance().answer(DialogAnswer::yes());  // the error box
        // Requests made up to here, for instance while the dialog opened, are left out of the
        // count below.
        const std::size_t requests = w().services.fake().request_count();
        dialog.create_account();
        QTRY_COMPARE_WITH_TIMEOUT(w().shown(DialogKind::critical).size(), std::size_t(1), 20000);
        // The error box can be recorded while the task is still finishing. Waiting for the runner
        // ensures that the checks for users and owner address see the final state.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.runner().busy(), 20000);
        const DialogRequest box = w().shown(DialogKind::critical)[0];
        QCOMPARE(box.title, QString("Initial Setup"));
        QCOMPARE(box.text, message);
        QVERIFY(dialog.isVisible());  // stays open
        QVERIFY(!has_users());
        QCOMPARE(get_owner_email(), std::string());
        std::size_t console_requests = 0;
        const auto all = w().services.fake().requests();
        // rfind with position 0 is a starts-with test, so just paths under /api/ count as asking
        // the console and other requests to the same fake service are ignored.
        for (std::size_t i = requests; i < all.size(); ++i)
            if (all[i].path.rfind("/api/", 0) == 0) ++console_requests;
        QCOMPARE(console_requests > 0, console_asked);
    }

    void orphanedProfileOffer_data() {
        QTest::addColumn<bool>("accept");
        QTest::newRow("declined") << false;
        QTest::newRow("accepted") << true;
    }
    void orphanedProfileOffer() {
        QFETCH(bool, accept);
        const std::filesystem::path app = get_app_dir();
        // Container data without any user in the database is what makes the profile count as
        // orphaned, so this one file is enough to trigger the offer.
        write_file(app / "containers" / "old.securecontainer" / "payload" / "report.pdf", "sealed bytes");
        QVERIFY(local_profile_requires_recovery());
        Dialogs::instance().answer(accept ? DialogAnswer::yes() : DialogAnswer::no());
        // Accepting brings up a second box, the notice that the profile was moved. Declining shows
        // no such box, so an answer queued for it would be left over.
        if (accept) Dialogs::instance().answer(DialogAnswer::yes());
        QCOMPARE(offer_orphaned_profile_backup("en"), accept);
        const DialogRequest question = w().shown(DialogKind::question).at(0);
        QCOMPARE(question.title, QString("Initial Setup"));
        QCOMPARE(question.items, QStringList({"Back up old profile and start fresh", "Cancel"}));
        QVERIFY(question.text.contains("Old profile:\n" + QString::fromStdString(app.string()) + "\n\nRecovery backup:\n"));
        // The path is the last thing in the question, so everything after the heading is the path.
        // The folder must not exist after declining.
        const QString backup = question.text.section("Recovery backup:\n", 1);
        QCOMPARE(std::filesystem::exists(backup.toStdString()), accept);
        // Checked together with the line above: the data is in exactly one of the two places, so
        // the profile is moved and not copied.
        QCOMPARE(std::filesystem::exists(app / "containers"), !accept);
        if (!accept) return;
        QCOMPARE(w().shown(DialogKind::information).at(0).text,
                 "Old Marvolane profile was moved to:\n" + backup + "\n\nA clean setup can continue now.");
        QCOMPARE(read_file(backup.toStdString() + "/containers/old.securecontainer/payload/report.pdf"),
                 std::string("sealed bytes"));
        // The old profile is gone from the app folder, so the database is set up anew before
        // asking again whether a recovery is needed.
        init_database();
        QVERIFY(!local_profile_requires_recovery());
    }

    void leavingBeforeCreatingEndsSetup() {
        InitialSetupDialog dialog("en");
        dialog.show();
        QTest::mouseClick(dialog.findChild<QPushButton*>("exit"), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // The result alone would not tell much, since Rejected is also what a new dialog reports.
        // The missing outcome and the empty user table show that nothing was created.
        QVERIFY(!dialog.outcome());
        QVERIFY(!has_users());
    }

    void leavingWhileTheConsoleAnswersLeavesNoAccount() {
        // The console answers after 1500 ms and the close below comes about 200 ms after the task
        // is seen running, so it falls while the request is still open.
        w().services.set_console_delay(std::chrono::milliseconds(1500));
        InitialSetupDialog dialog("en");
        dialog.show();
        fill(dialog, kOwner, kPassword, kPassword);
        dialog.create_account();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.runner().busy(), 5000);
        QTest::qWait(200);
        dialog.close();  // Exit / the window's close button while the console is asked
        // Closing is put off while the task runs: the dialog stays visible, and goes away as
        // rejected once the task has ended. Setup must then not go on to write the user or the
        // owner address.
        QVERIFY(dialog.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 20000);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!has_users());
        QCOMPARE(get_owner_email(), std::string());
        QVERIFY(!has_completed_setup());
    }
};

QTEST_MAIN(SetupTest)
#include "setup_test.moc"
