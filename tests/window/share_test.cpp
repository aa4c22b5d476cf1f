// Sharing from the window: the share dialog makes a package of the selected vault file; the
// package list revokes and restores it; the share viewer opens it with the right password and
// address, and refuses it when revoked, expired or opened with another address.
#include "window_fixture.h"

#include <QComboBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/streaming.h"
#include "flows/sharing.h"
#include "flows/unlocked_directory.h"
#include "share_viewer/share_viewer.h"
#include "store/access_records.h"
#include "window/share_dialogs.h"
#include "window/vault_view.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVaultPassword = "Vault-Pass-123!";
constexpr const char* kContent = "board minutes, final\n";

// Fills the share form when it opens and presses Share File (or Exit).
Dialogs::Responder fill_share_form(QString email, QString password, QString expiry, bool accept = true) {
    // Captures by value because the responder runs later, when the dialog opens, after the
    // arguments of this call are gone.
    return [=](const DialogRequest& request) {
        // Turns down other dialogs, and also keeps the lookups below from touching a null form.
        // With accept set to false the fields are still filled in, but the answer is a cancel.
        if (request.kind != DialogKind::form || !request.form) return DialogAnswer::cancel();
        request.form->findChild<QLineEdit*>("share_recipient")->setText("Board");
        request.form->findChild<QLineEdit*>("share_recipient_email")->setText(email);
        request.form->findChild<QLineEdit*>("share_password")->setText(password);
        request.form->findChild<QLineEdit*>("share_expiry_days")->setText(expiry);
        request.form->findChild<QPlainTextEdit*>("share_delivery_note")->setPlainText("Read before Monday");
        return accept ? DialogAnswer::yes() : DialogAnswer::cancel();
    };
}

}  // namespace

// Qt Test runs each private slot as a test of its own, so the two helpers stay in the plain
// private section. Otherwise they would need to follow the rules for slots, and could not take
// arguments.
class ShareTest : public WindowTest {
    Q_OBJECT

    // A signed-in window with one vault file selected and its password typed.
    fs::path signed_in_with_vault_file() {
        // The order matters: the owner account has to exist before anyone signs in, and the
        // session dereferenced for the encryption below is there only after the sign-in.
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        const fs::path file = win.state().vault_root / "minutes.txt";
        {
            // The block limits the lifetime of this object to the write and the encryption, so it
            // is gone before the waits below begin.
            UnlockedDirectory unlocked({win.state().container_root, win.state().vault_root});
            write_file(file, kContent);
            // Uses qFail and not QVERIFY, because QVERIFY returns without a value and this helper
            // returns a path. qFail records the failure and lets the helper run on.
            if (!encrypt_file({}, file, kVaultPassword, *win.state().session, "", "AESGCM"))
                QTest::qFail("the vault file was not encrypted", __FILE__, __LINE__);
        }
        // The watcher saw the file appear: its look at it ends before the test acts.
        QTest::qWait(2600);
        // Being idle is not enough, since a path the watcher noticed may still be queued. So the
        // next line also waits until no watched path is pending, and the refresh is waited for
        // last, before the list is changed by hand.
        w().wait_idle();
        (void)QTest::qWaitFor([&] { return win.find_area<VaultView>()->pending_watched_paths() == 0 && !win.runner().busy(); }, 20000);
        w().wait_refreshed();
        auto* item = new QListWidgetItem("minutes.txt");
        // The visible text is just the file name; the full path travels in the UserRole data.
        // Making the item current and typing the password completes what the share action starts
        // from.
        item->setData(Qt::UserRole, QString::fromStdString(file.string()));
        win.widgets().file_list->addItem(item);
        win.widgets().file_list->setCurrentItem(item);
        win.widgets().vault_password->setText(kVaultPassword);
        return file;
    }

    // Runs the viewer on `package` and answers its one message; gives the message's text.
    QString view(const fs::path& package, const QString& email, const QString& password, DialogKind* kind = nullptr) {
        ShareViewer viewer("en", package);
        viewer.set_launch(false);
        (void)QTest::qWaitFor([&] { return !viewer.runner().busy(); }, 20000);
        // These object names are a contract with the viewer: findChild gives a null pointer for an
        // unknown name, and the result is used at once.
        viewer.findChild<QLineEdit*>("share_viewer_email")->setText(email);
        viewer.findChild<QLineEdit*>("share_password")->setText(password);
        QString text;
        // Starts as a kind that no caller expects. If no message comes, the text stays empty and
        // the kind stays at this value, so the caller's comparisons fail.
        DialogKind seen = DialogKind::text;
        Dialogs::instance().answer_with([&](const DialogRequest& r) {
            text = r.text;
            seen = r.kind;
            return DialogAnswer::yes();
        });
        // The message may come after the click returns, so the wait below needs both a text and an
        // idle runner. That way the viewer is not destroyed in the middle of its work.
        QTest::mouseClick(viewer.findChild<QPushButton*>("share_viewer_open"), Qt::LeftButton);
        (void)QTest::qWaitFor([&] { return !text.isEmpty() && !viewer.runner().busy(); }, 20000);
        if (kind) *kind = seen;
        return text;
    }

private slots:
    void aPackageMadeInTheWindowOpensInTheViewerUntilRevoked() {
        const fs::path file = signed_in_with_vault_file();
        DuzezaDirurWindow& win = *w().window;
        // Answers are used up in the order they are queued: first the form, then the message. The
        // expiry is left empty on purpose, and the package list further down shows it as
        // expires=7d.
        Dialogs::instance().answer_with(fill_share_form("Board@Example.org", "pkg-secret-1", ""));
        Dialogs::instance().answer(DialogAnswer::yes());  // the "package created" message
        QTest::mouseClick(win.widgets().main_buttons["share_file"], Qt::LeftButton);
        w().wait_idle();
        const fs::path shares = default_shares_folder();
        const fs::path package = shares / "minutes.ruvozev";
        // One share leaves three files named after the stem: minutes.txt gives minutes.ruvozev,
        // its .json sidecar and a README.
        QVERIFY(fs::exists(package));
        QVERIFY(fs::exists(shares / "minutes.ruvozev.json"));
        QVERIFY(fs::exists(shares / "minutes-README.txt"));
        const auto info = w().shown(DialogKind::information);
        // Checks the count first, because QCOMPARE leaves the test on a mismatch and so info[0] is
        // not read from an empty list.
        QCOMPARE(info.size(), std::size_t(1));
        QCOMPARE(info[0].title, QString("Share File"));
        QCOMPARE(info[0].text, QString::fromStdString("Recipient package created:\n" + package.string()));
        QCOMPARE(w().status(), QString("Share package created for minutes.txt"));
        // Sharing must leave the vault file itself encrypted.
        QVERIFY(is_encrypted_file(file));
        QCOMPARE(list_trusted_recipients("admin").size(), std::size_t(1));

        // The recipient opens it with the address in any case; another address is refused.
        DialogKind kind{};
        QString shown = view(package, "  BOARD@example.org", "pkg-secret-1", &kind);
        QCOMPARE(kind, DialogKind::information);
        QVERIFY2(shown.startsWith("Opened:\n"), qPrintable(shown));
        // "Opened:\n" is 8 characters long, so mid(8) leaves just the output path. The prefix
        // check above has to come first for this cut to be right.
        const fs::path output = fs::path(ss(shown.mid(8)));
        QCOMPARE(read_file(output), std::string(kContent));
        QCOMPARE(view(package, "other@example.org", "pkg-secret-1", &kind), QString(kShareEmailMismatchText));
        QCOMPARE(kind, DialogKind::critical);
        // The address is right here, so the refusal comes from the password alone and has a
        // different text from the address mismatch above.
        QCOMPARE(view(package, "board@example.org", "wrong-secret"), QString("Invalid file password"));

        // Revoke through the package list: the form, then the package, then the list again.
        Dialogs::instance().answer_with([](const DialogRequest& r) {
            const QString listing = r.form->findChild<QTextEdit*>("share_package_list")->toPlainText();
            return listing == "minutes.ruvozev | revoked=False | expires=7d | recipient=bo***@example.org"
                       ? DialogAnswer::yes()
                       : DialogAnswer::typed(listing);  // accepted anyway; the item answer below checks
        });
        // Second of three queued answers: it picks the package to revoke. The list then opens
        // again, and the third answer records its text and closes it.
        Dialogs::instance().answer(DialogAnswer::typed("minutes.ruvozev"));
        QString second_listing;
        Dialogs::instance().answer_with([&](const DialogRequest& r) {
            second_listing = r.form->findChild<QTextEdit*>("share_package_list")->toPlainText();
            return DialogAnswer::cancel();  // Close
        });
        win.findChild<QAction*>("share_packages")->trigger();
        // Waits until the whole queue is used up, which means the second list has been shown; only
        // then is second_listing filled in.
        QTRY_COMPARE_WITH_TIMEOUT(Dialogs::instance().pending_answers(), std::size_t(0), 20000);
        w().wait_idle();
        QCOMPARE(second_listing, QString("minutes.ruvozev | revoked=True | expires=7d | recipient=bo***@example.org"));
        const auto items = w().shown(DialogKind::item);
        QCOMPARE(items.size(), std::size_t(1));
        QCOMPARE(items[0].text, QString("Share package:"));
        // The address and the password are both correct, so revocation is the only reason left to
        // refuse.
        QCOMPARE(view(package, "board@example.org", "pkg-secret-1"), QString(kShareRevokedText));

        // Expired: the sidecar says one day, made two days ago.
        toggle_share_revocation(shares, "minutes.ruvozev");
        // The ordered variant keeps the sidecar's keys in their order, so the rewritten file
        // differs in the two edited values and perhaps in spacing.
        auto sidecar = nlohmann::ordered_json::parse(read_file(shares / "minutes.ruvozev.json"));
        sidecar["expires_in_days"] = 1;
        // With a life of one day this package ran out on 2 January 2020, so the check does not
        // depend on the day the test runs.
        sidecar["created_at"] = "2020-01-01T00:00:00";
        write_file(shares / "minutes.ruvozev.json", sidecar.dump(2));
        QCOMPARE(view(package, "board@example.org", "pkg-secret-1"), QString(kShareExpiredText));
    }

    void refusalsComeBeforeAnythingIsStaged() {
        signed_in_with_vault_file();
        DuzezaDirurWindow& win = *w().window;
        struct Case {
            QString password, expiry, message;
        };
        // The accepted range is 1 to 365, so 0 and 366 sit just outside each end, and "soon" is
        // not a number at all. The first row has a valid expiry, which leaves the empty password
        // as its only fault.
        const std::vector<Case> cases = {
            {"", "7", "Share package password is required"},
            {"pkg-secret-1", "0", "Expiry must be between 1 and 365 days"},
            {"pkg-secret-1", "366", "Expiry must be between 1 and 365 days"},
            {"pkg-secret-1", "soon", "Expiry must be between 1 and 365 days"},
        };
        for (const auto& c : cases) {
            QTest::qWait(1700);  // the same message again within 1.6 s is shown only once
            Dialogs::instance().reset();
            Dialogs::instance().answer_with(fill_share_form("", c.password, c.expiry));
            win.findChild<QAction*>("share_file")->trigger();
            QTRY_COMPARE_WITH_TIMEOUT(Dialogs::instance().pending_answers(), std::size_t(0), 20000);
            w().wait_idle();
            // A critical notice of the window: the banner, titled by the action.
            QCOMPARE(w().banner(), "Share File: " + c.message);
        }
        // The folder may be missing or empty; both mean that the four refused requests left no
        // file behind.
        QVERIFY(!fs::exists(default_shares_folder()) || fs::is_empty(default_shares_folder()));

        // A short file password is refused before the dialog opens.
        Dialogs::instance().reset();
        // Five characters, one short of the minimum of six. The loop above did show forms, so the
        // final check relies on the reset having dropped the record of them.
        win.widgets().vault_password->setText("12345");
        win.findChild<QAction*>("share_file")->trigger();
        // Read without any wait: the refusal has to happen inside trigger() itself.
        QCOMPARE(w().banner(), QString("Share File: Password must be at least 6 characters long"));
        QVERIFY(w().shown(DialogKind::form).empty());
    }

    void theViewerAsksForAPackageAndAPasswordFirst() {
        WindowWorld& world = w();
        (void)world;
        ShareViewer viewer("en");
        viewer.set_launch(false);
        QCOMPARE(viewer.windowTitle(), QString("Marvolane Share Viewer"));
        QCOMPARE(viewer.size(), QSize(520, 220));
        Dialogs::instance().answer(DialogAnswer::yes());
        // No package was given to the constructor or picked yet, so this call must stop at the
        // missing package, before it looks at the password.
        viewer.open_share();
        QCOMPARE(w().shown(DialogKind::critical).back().text, QString(kShareChooseFirstText));
        QCOMPARE(w().shown(DialogKind::critical).back().title, QString("Share Viewer"));

        const fs::path chosen = home_path() / "given.ruvozev";
        // A single letter is no real package. It is enough here, because the missing password must
        // be reported before the content matters.
        write_file(chosen, "x");
        Dialogs::instance().answer(DialogAnswer::files({QString::fromStdString(chosen.string())}));
        viewer.pick_share();
        const auto pick = w().shown(DialogKind::open_files).back();
        QCOMPARE(pick.title, QString("Share Viewer"));
        QCOMPARE(pick.text, QString("Secure Share (*.ruvozev)"));
        QCOMPARE(pick.initial, QString::fromStdString(default_shares_folder().string()));
        QCOMPARE(viewer.findChild<QLabel*>("share_viewer_intro")->text(),
                 QString::fromStdString("Selected package:\n" + chosen.string()));
        Dialogs::instance().answer(DialogAnswer::yes());
        viewer.open_share();
        QCOMPARE(w().shown(DialogKind::critical).back().text, QString(kShareEnterPasswordText));
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.runner().busy(), 20000);
    }

private:
    fs::path home_path() { return w().home.home(); }
};

// Supplies this test program's own main(). The .moc file has to be included after it, since a
// class with Q_OBJECT in a .cpp file gets its meta-object code that way.
QTEST_MAIN(ShareTest)
#include "share_test.moc"
