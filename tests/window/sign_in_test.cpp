// Signing in to the real window: codes through the local relay and offline codes, failures,
// step-up codes, delete credentials, recovery and the inactivity lock.
#include "window_fixture.h"

#include <QListWidget>

#include "flows/device.h"
#include "store/access_records.h"
#include "store/accounts.h"

using namespace marvolane;
using namespace marvolane::testing;

// Drives sign-in through the real window and checks what the owner sees, what is mailed and what
// is stored. A typical test creates the owner, opens the window, queues the dialog answers and
// only then clicks, because the dialogs come up while the sign-in runs and take the answers in
// queue order. Work goes on after the click returns, so results are polled with the QTRY macros,
// and wait_idle() lets the remaining work end before mails, audit rows or dialogs are read.
// Settings such as a relay that is down are in place before the click that depends on them.
class SignInTest : public WindowTest {
    Q_OBJECT

private slots:

    void signsInWithTheMailedCode() {
        w().create_owner();
        w().open_window();
        QVERIFY(!w().window->state().signed_in());
        QCOMPARE(w().window->widgets().email->text(), QString(kOwner));  // pre-filled

        w().answer_code_from_relay();
        Dialogs::instance().answer(DialogAnswer::yes());  // trust this device
        // The padding and the capitals are deliberate: sign-in must still succeed, and the code
        // mail below must go to kOwner, so neither case nor outer blanks count in the address.
        w().click_sign_in("  OWNER@Example.org ", kPassword);
        QTRY_VERIFY_WITH_TIMEOUT(w().window->state().signed_in(), 20000);
        w().wait_idle();

        const auto mails = w().services.mails();
        // The code mail is read from the front of the list, so nothing may be mailed before it.
        QCOMPARE(mails.front().subject, std::string("Marvolane login code"));
        QCOMPARE(mails.front().to, std::string(kOwner));
        QCOMPARE(w().status(), QString("Session active. Admin panel account is synced."));
        QVERIFY(w().window->widgets().password->text().isEmpty());
        QVERIFY(w().window->widgets().watermark->text().startsWith("admin | "));
        const auto questions = w().shown(DialogKind::question);
        QCOMPARE(questions.size(), std::size_t(1));
        QCOMPARE(questions[0].text, QString::fromStdString("Trust this device for future sign-ins?\n\n" + device_fingerprint()));
        // The window's reader has its own idle wait; the stored trust record is looked up only
        // after that wait has ended too.
        w().window->reader().wait_idle();
        QVERIFY(get_trusted_device(device_fingerprint()).has_value());
        QCOMPARE(get_config("onboarding_seen"), std::string("1"));
        // The two buttons swap with the session: the lock becomes available and sign-in is
        // disabled for as long as somebody is signed in.
        QVERIFY(w().window->widgets().main_buttons["panic_lock"]->isEnabled());
        QVERIFY(!w().window->widgets().sign_in->isEnabled());
    }

    void signsInWithAnOfflineCodeWhileTheRelayIsDown() {
        w().create_owner();
        set_config("offline_mfa_enabled", "1");
        w().services.set_relay_up(false);
        w().open_window();
        // The code is computed when the dialog asks for it, not when the answer is queued, since a
        // time-based code made too early could have run out by then.
        Dialogs::instance().answer_with([](const DialogRequest&) {
            return DialogAnswer::typed(QString::fromStdString(totp_code(ensure_offline_totp_secret(), unix_now())));
        });
        Dialogs::instance().answer(DialogAnswer::no());
        w().click_sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(w().window->state().signed_in(), 20000);
        w().wait_idle();
        // Every mail is checked rather than the count, so other mails are allowed and an empty
        // list passes too.
        for (const auto& mail : w().services.mails()) QVERIFY(mail.subject != "Marvolane login code");
    }

    // Qt Test runs refusedCodes() once for each row here. A wrong and a reused code give the same
    // message, while an expired one tells the owner to request a new code.
    void refusedCodes_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wrong") << "wrong" << "The login code is invalid.";
        QTest::newRow("expired") << "expired" << "The login code is missing or expired. Request a new code.";
        QTest::newRow("reused") << "reused" << "The login code is invalid.";
    }
    void refusedCodes() {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        w().create_owner();
        w().open_window();
        std::string old_code;
        // A used code needs a complete sign-in first. The panic lock then signs out again, and its
        // end is awaited so that the second attempt doesn't start while the lock is still at work.
        if (kind == "reused") {
            w().sign_in();
            old_code = *w().services.last_code();
            w().window->panic_lock();
            QTRY_VERIFY_WITH_TIMEOUT(!w().window->lock_pending(), 20000);
        }
        // A negative lifetime makes the code expired from the moment it is issued, so the right
        // code can be typed at once and still be refused. It has to be set before the click that
        // issues the code.
        if (kind == "expired") w().window->sign_in().set_code_lifetime_for_tests(-1);
        // The lambda holds kind and old_code by reference and runs during the wait further down,
        // so both must stay alive until then. By the time the dialog asks, the code mail has gone
        // out and last_code() has a value.
        Dialogs::instance().answer_with([&](const DialogRequest&) {
            const std::string fresh = *w().services.last_code();
            if (kind == "reused") return DialogAnswer::typed(QString::fromStdString(old_code));
            if (kind == "expired") return DialogAnswer::typed(QString::fromStdString(fresh));
            // The guess can never be right by chance: 123456 is typed for a mailed 480217, but
            // 654321 if the mailed code happens to be 123456.
            return DialogAnswer::typed(fresh == "123456" ? "654321" : "123456");
        });
        // Counted before the click because the reused case already has mails from its first
        // sign-in. With none before, at least two must be there at the end: the code and the
        // alert.
        const std::size_t mails_before = w().services.mail_count();
        w().click_sign_in();
        // The wait is for the banner, not for a missing session: nobody is signed in before the
        // click, so that condition would hold at once and prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains(expected), 20000);
        w().wait_idle();
        QVERIFY(!w().window->state().signed_in());
        // A refused code ends the attempt, so no second code can be typed for it; the owner has to
        // start again.
        QVERIFY(!w().window->sign_in().awaiting_code());
        QCOMPARE(w().window->widgets().notice->property("level").toString(), QString("critical"));
        // The owner hears about the failed attempt (after the code mail of this attempt).
        const auto mails = w().services.mails();
        QVERIFY(mails.size() >= mails_before + 2);
        QCOMPARE(mails.back().body, std::string("Invalid desktop login attempt for user admin."));
    }

    void cancelledCodeSendsNoAlert() {
        w().create_owner();
        w().open_window();
        Dialogs::instance().answer(DialogAnswer::cancel());
        w().click_sign_in();
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Login was cancelled before code verification"), 20000);
        w().wait_idle();
        QCOMPARE(w().services.mail_count(), std::size_t(1));  // the code mail only
        QVERIFY(!w().window->sign_in().awaiting_code());
    }

    void relayDownInProductionSaysSo() {
        w().create_owner();
        // The fallback is switched on as well, so this shows that production overrides it: the
        // relay failure is reported and no code is shown on the screen.
        ScopedEnv production("MARVOLANE_ENV", "production");
        set_config("mail_dev_fallback", "1");
        w().services.set_relay_up(false);
        w().open_window();
        w().click_sign_in();
        // On a time-out the status text is printed, which tells what the window was doing instead.
        QTRY_VERIFY2_WITH_TIMEOUT(w().banner().contains("Mail relay request failed"), qPrintable(w().status()), 20000);
        w().wait_idle();
        QVERIFY(w().banner().startsWith(w().window->text()("sign_in") + ": "));
        QVERIFY(!w().window->state().signed_in());
    }

    void localFallbackShowsTheCodeInAModalOnly() {
        w().create_owner();
        set_config("mail_dev_fallback", "1");
        w().services.set_relay_up(false);
        w().open_window();
        Dialogs::instance().answer(DialogAnswer::yes());  // the local code box
        // Finds the code the way a person would, in the box shown just before. If no box has one,
        // the answer is a cancel, so the test fails at the sign-in check below and no made-up code
        // is typed.
        Dialogs::instance().answer_with([](const DialogRequest&) {
            const auto secrets = Dialogs::instance().shown();
            // Matches six digits that stand alone after a blank line at the very end, so a text
            // ending in "\n\n480217" yields 480217 and digits elsewhere in the message are
            // ignored.
            QRegularExpression digits("\\n\\n([0-9]{6})$");
            // Searches from the newest dialog backwards, so the latest code would win if several
            // had been shown.
            for (auto it = secrets.rbegin(); it != secrets.rend(); ++it) {
                if (it->kind != DialogKind::secret) continue;
                auto m = digits.match(it->text);
                if (m.hasMatch()) return DialogAnswer::typed(m.captured(1));
            }
            return DialogAnswer::cancel();
        });
        Dialogs::instance().answer(DialogAnswer::no());
        w().click_sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(w().window->state().signed_in(), 20000);
        w().wait_idle();
        const auto secrets = w().shown(DialogKind::secret);
        QCOMPARE(secrets.size(), std::size_t(1));
        QCOMPARE(secrets[0].title, QString("Local Test Code"));
        // The last six characters are the code itself; it may appear in the box but not in the
        // log.
        const QString code = secrets[0].text.right(6);
        QVERIFY(!QString::fromStdString(WindowWorld::log_text()).contains(code));
    }

    void passwordIsTakenAsTyped() {
        // The leading blank belongs to the password. The first attempt leaves it out and must
        // fail; the second types it and must succeed, which proves that the field isn't trimmed as
        // the address is.
        w().create_owner(" Lead-1!blank");
        w().open_window();
        // No code answer is queued for this attempt, since a wrong password is refused before any
        // code is asked for.
        w().click_sign_in(kOwner, "Lead-1!blank");
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Invalid login password"), 20000);
        w().wait_idle();
        w().answer_code_from_relay();
        Dialogs::instance().answer(DialogAnswer::no());
        w().click_sign_in(kOwner, " Lead-1!blank");
        QTRY_VERIFY_WITH_TIMEOUT(w().window->state().signed_in(), 20000);
        w().wait_idle();
    }

    void otherAddressIsRefused() {
        w().create_owner();
        w().open_window();
        w().click_sign_in("intruder@example.org", kPassword);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("This email address is not allowed"), 20000);
        w().wait_idle();
        const auto mails = w().services.mails();
        // Exactly two mails means that no login code was sent: first the alert naming the refused
        // address, then the general one for the failed attempt.
        QCOMPARE(mails.size(), std::size_t(2));
        QCOMPARE(mails[0].body, std::string("Blocked login attempt with unauthorized email: intruder@example.org"));
        QCOMPARE(mails[1].body, std::string("Invalid desktop login attempt for user admin."));
    }

    void editingTheFieldsDropsAWaitingSignIn() {
        w().create_owner();
        w().open_window();
        // The edit happens while the code dialog is open, and the code typed afterwards is the
        // right one. The refusal can therefore only come from the changed field.
        Dialogs::instance().answer_with([this](const DialogRequest&) {
            QTest::keyClicks(w().window->widgets().password, "x");  // the owner changes the password
            return DialogAnswer::typed(QString::fromStdString(*w().services.last_code()));
        });
        w().click_sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("The login session expired. Try signing in again."), 20000);
        w().wait_idle();
        QVERIFY(!w().window->state().signed_in());
        // The alert is polled because it may arrive after the banner. Calling back() is valid from
        // the first poll on, as the code mail is already in the list.
        QTRY_COMPARE_WITH_TIMEOUT(w().services.mails().back().body, std::string("Invalid desktop login attempt for user admin."),
                                  10000);
    }

    void inactivityLocksTheSession() {
        w().create_owner();
        w().open_window();
        w().sign_in();
        w().wait_refreshed();
        Dialogs::instance().answer(DialogAnswer::yes());  // the time-out notice
        // Moves the last activity back by the whole time-out, so the session counts as idle at
        // once. The shorter timer interval then brings the next check within about 100 ms.
        w().window->state().last_activity -= std::chrono::seconds(w().window->state().session_timeout_seconds);
        w().window->timer("session_timeout")->setInterval(100);
        QTRY_VERIFY_WITH_TIMEOUT(!w().window->state().signed_in(), 5000);
        // The session ends before the lock has finished its work, so the audit row and the final
        // status are read only once the lock and the runner are both done.
        QTRY_VERIFY_WITH_TIMEOUT(!w().window->lock_pending() && !w().window->runner().busy(), 20000);
        const auto infos = w().shown(DialogKind::information);
        QCOMPARE(infos.back().title, QString("Session Timeout"));
        QCOMPARE(infos.back().text, QString("The session was locked due to inactivity."));
        QCOMPARE(WindowWorld::last_audit(), std::string("admin|panic_lock|success|Emergency lock completed on this device"));
        QCOMPARE(w().status(), QString("Panic lock completed. Session cleared and temporary data removed."));
    }

    void activityKeepsTheSession() {
        w().create_owner();
        w().open_window();
        w().sign_in();
        w().wait_refreshed();
        // Two seconds, checked every 100 ms, leaves the idle half of the test ample room to end
        // within its five-second limit.
        w().window->state().session_timeout_seconds = 2;
        w().window->timer("session_timeout")->setInterval(100);
        for (int i = 0; i < 8; ++i) {
            QTest::qWait(200);
            w().window->touch_activity();
        }
        QVERIFY(w().window->state().signed_in());
        // Mouse and keyboard are not activity: only operations are.
        Dialogs::instance().answer(DialogAnswer::yes());
        QTest::mouseMove(w().window->widgets().file_list);
        QTest::keyClicks(w().window->widgets().watermark, "abc");
        QTRY_VERIFY_WITH_TIMEOUT(!w().window->state().signed_in(), 5000);
    }

    void stepUpCodes_data() {
        QTest::addColumn<bool>("right");
        QTest::newRow("right code") << true;
        QTest::newRow("wrong code") << false;
    }
    void stepUpCodes() {
        QFETCH(bool, right);
        w().create_owner();
        w().open_window();
        w().sign_in();
        Dialogs::instance().answer_with([&](const DialogRequest&) {
            const std::string code = *w().services.last_code();
            return DialogAnswer::typed(QString::fromStdString(right ? code : (code == "123456" ? "654321" : "123456")));
        });
        // Stays empty until one of the two callbacks runs, so the wait covers success and failure
        // alike, and the stored text tells which it was.
        std::optional<QString> outcome;
        w().window->sign_in().require_step_up(decrypt_code_purpose("report.pdf"), [&] { outcome = "ok"; },
                                               [&](const QString& message) { outcome = message; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 20000);
        // The purpose given to require_step_up() is part of the message, so "decrypting
        // report.pdf" appears in the refusal as well as in the mail.
        QCOMPARE(*outcome, right ? QString("ok") : QString("The decrypting report.pdf code is invalid."));
        // The step-up mail is expected to be the last one in both rows, the wrong code included.
        const auto mail = w().services.mails().back();
        QCOMPARE(mail.subject, std::string("Marvolane decrypt code"));
        QVERIFY(mail.body.find("for decrypting report.pdf: ") != std::string::npos);
    }

    // The answers are typed in order, address before password. A row with a single answer ends at
    // the address dialog, and an empty audit text means that no new audit row may appear.
    void deleteCredentials_data() {
        QTest::addColumn<QStringList>("answers");  // "-" cancels
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("audit");
        QTest::newRow("verified") << QStringList{" OWNER@example.org", kPassword} << QString("password:") + kPassword
                                  << "admin|delete_auth|success|Owner email and password verified";
        QTest::newRow("other address") << QStringList{"other@example.org"} << "Owner email is invalid."
                                       << "admin|delete_auth|failed|Owner email did not match";
        QTest::newRow("wrong password") << QStringList{kOwner, "Wrong-Pass-1!"} << "Password is invalid."
                                        << "admin|delete_auth|failed|Invalid login password";
        QTest::newRow("cancelled") << QStringList{"-"} << "Login was cancelled before code verification" << "";
        QTest::newRow("blank address") << QStringList{"  "} << "Owner email is required." << "";
        QTest::newRow("blank password") << QStringList{kOwner, ""} << "Password is required." << "";
    }
    void deleteCredentials() {
        QFETCH(QStringList, answers);
        QFETCH(QString, outcome);
        QFETCH(QString, audit);
        w().create_owner();
        w().open_window();
        w().sign_in();
        // Kept so that "nothing was written" can be told from "something was written": if the last
        // row is unchanged after the request, it counts as empty text, which is what the cancelled
        // and blank rows expect.
        const std::string audit_before = WindowWorld::last_audit();
        for (const QString& answer : answers)
            Dialogs::instance().answer(answer == "-" ? DialogAnswer::cancel() : DialogAnswer::typed(answer));
        std::optional<QString> result;
        w().window->sign_in().require_delete_credentials(
            [&](std::string password) { result = "password:" + QString::fromStdString(password); },
            [&](const QString& message) { result = message; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        w().wait_idle();
        QCOMPARE(*result, outcome);
        const std::string last = WindowWorld::last_audit();
        QCOMPARE(QString::fromStdString(last == audit_before ? std::string() : last), audit);
    }

    void trustedDevicesCanBeRemoved() {
        w().create_owner();
        w().open_window();
        w().answer_code_from_relay();
        Dialogs::instance().answer(DialogAnswer::yes());  // trust this device
        w().click_sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(w().window->state().signed_in(), 20000);
        // Lets the reads started by the sign-in finish and their events be delivered before more
        // answers are queued, so that the next dialogs are those of the device list.
        w().window->reader().wait_idle();
        QApplication::processEvents();
        const std::string fingerprint = device_fingerprint();
        Dialogs::instance().answer(DialogAnswer::yes());  // "Remove Device"
        Dialogs::instance().answer(DialogAnswer::typed(QString::fromStdString(device_label() + " | " + fingerprint)));
        Dialogs::instance().answer(DialogAnswer::no());   // the list again, now empty: close
        w().window->widgets().actions["device_trust"]->trigger();
        // The three questions are the trust question of the sign-in, the list holding the device
        // and the list after the removal. Hence the indexes 1 and 2 below.
        QTRY_COMPARE_WITH_TIMEOUT(w().shown(DialogKind::question).size(), std::size_t(3), 10000);
        const auto lists = w().shown(DialogKind::question);
        QVERIFY(lists[1].text.startsWith(QString::fromStdString(device_label() + " | trusted=True | " + fingerprint + " | ")));
        QCOMPARE(lists[1].items, QStringList({"Remove Device", "Close"}));
        QCOMPARE(lists[2].text, QString("No trusted devices."));
        QVERIFY(!get_trusted_device(fingerprint));
    }

    void recoveryResetsThePasswordAsTyped() {
        const std::string code = w().create_owner();
        w().open_window();
        // Blanks around the recovery code are ignored, while the blank that starts the new
        // password is kept.
        Dialogs::instance().answer(DialogAnswer::typed(QString::fromStdString(" " + code + " ")));
        Dialogs::instance().answer(DialogAnswer::typed(" Fresh-Pass-2!"));
        Dialogs::instance().answer(DialogAnswer::yes());
        QTest::mouseClick(w().window->widgets().recovery, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().shown(DialogKind::information).size(), std::size_t(1), 20000);
        QCOMPARE(w().shown(DialogKind::information)[0].text, QString("Login password updated"));
        w().wait_idle();
        // Without its leading blank the new password must be refused; the sign-in that follows
        // uses the exact text.
        QVERIFY_THROWS_EXCEPTION(AccountError, authenticate_user("admin", "Fresh-Pass-2!"));
        w().sign_in(" Fresh-Pass-2!");
    }

    void recoveryRefusesAWeakPassword() {
        const std::string code = w().create_owner();
        w().open_window();
        Dialogs::instance().answer(DialogAnswer::typed(QString::fromStdString(code)));
        Dialogs::instance().answer(DialogAnswer::typed("abcdefgh"));
        Dialogs::instance().answer(DialogAnswer::yes());
        QTest::mouseClick(w().window->widgets().recovery, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().shown(DialogKind::critical).size(), std::size_t(1), 20000);
        QCOMPARE(w().shown(DialogKind::critical)[0].title, QString("Recovery"));
        QVERIFY(w().shown(DialogKind::critical)[0].text.startsWith("This password is not strong enough."));
        // A refused recovery must leave the account as it was. authenticate_user() throws on a
        // wrong password, so getting a key at all shows that the old one still works.
        QVERIFY(authenticate_user("admin", kPassword).account_key.size() == 32);
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file; without
// it the class's meta-object code would be missing at link time.
QTEST_MAIN(SignInTest)
#include "sign_in_test.moc"
