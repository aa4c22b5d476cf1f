// "Check for Updates" in the real window against a local HTTPS release site: what the owner is
// told for each kind of release, the download with its progress and Stop button, and that
// nothing unverified is ever kept.
#include "window_fixture.h"

#include <QDialog>
#include <QPointer>
#include <QProgressBar>

#include "support/release_site.h"
#include "window/update_check.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Publishes a signed manifest and a package on a local HTTPS site, clicks "Check for Updates" and
// compares the dialogs, banner, status and updates folder with what that release should give. A
// test creates the owner, builds a Release, publishes, opens the window and queues its answers
// before the click, since the check runs on after the click returns. Listing a missing folder
// gives an empty result instead of an exception, so "nothing was kept" holds whether the updates
// folder is empty or was never made.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

class UpdateCheckTest : public WindowTest {
    Q_OBJECT

    // The site and its key, for one test function (made after its world, gone before it); the
    // window trusts both.
    struct Release {
        // The comma expression writes the public key file first and then yields the path of the CA
        // file. The key file is thus on disk before the trusted member, initialised next, is given
        // its path.
        explicit Release(WindowWorld& world)
            : ca("MARVOLANE_CA_BUNDLE", (key.write_public_pem(world.home.home() / "update-public-key.pem"),
                                         site.ca_file().string())),
              trusted(world.home.home() / "update-public-key.pem") {
            site.start();
            site.use_for(get_app_dir());
        }
        // The order of these members matters: they are initialised from top to bottom, and ca uses
        // both site and key. They are destroyed in reverse, so the two overrides end before the
        // key and the site are gone.
        ReleaseSite site;
        TestSigningKey key;
        ScopedEnv ca;
        ScopedUpdateKey trusted;
    };

    fs::path updates() const { return get_app_dir() / "updates"; }

    // Only starts the check; callers have to wait for its dialog, banner or status.
    void check(DuzezaDirurWindow& win) { QTest::mouseClick(win.widgets().main_buttons["check_updates"], Qt::LeftButton); }

private slots:
    // The running version is 1.2.0, so 1.3.0 is an update and 1.2.0 is not. The expected column
    // also selects which branch of outcomes() does the checking.
    void outcomes_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("tamper");  // "", "manifest", "key", "hash"
        QTest::addColumn<QString>("expected");  // "downloaded", "up to date", else the failure text
        QTest::newRow("valid") << "1.3.0" << "/pkg/marvolane-linux.tar.gz" << "" << "downloaded";
        QTest::newRow("up to date") << "1.2.0" << "/pkg/marvolane-linux.tar.gz" << "" << "up to date";
        QTest::newRow("tampered manifest") << "1.3.0" << "/pkg/marvolane-linux.tar.gz" << "manifest"
                                           << "Update check failed: Update manifest signature could not be verified";
        QTest::newRow("wrong key") << "1.3.0" << "/pkg/marvolane-linux.tar.gz" << "key"
                                   << "Update check failed: Update manifest signature could not be verified";
        QTest::newRow("tampered package") << "1.3.0" << "/pkg/marvolane-linux.tar.gz" << "hash"
                                          << "Update check failed: Downloaded update hash verification failed";
        QTest::newRow("truncated download")
            << "1.3.0" << "/pkg/truncated.bin" << ""
            << "Update check failed: HTTPS request failed: the connection closed before the whole reply arrived";
        // Only the start of the message is given, and the banner is compared by its beginning, so
        // the reason after the colon is left open.
        QTest::newRow("redirect to plain http") << "1.3.0" << "/pkg/to-http" << "" << "Update check failed: HTTPS request failed: ";
    }
    void outcomes() {
        QFETCH(QString, version);
        QFETCH(QString, package);
        QFETCH(QString, tamper);
        QFETCH(QString, expected);
        w().create_owner();
        Release r(w());
        // A second key that the window doesn't trust; a manifest signed with it is well-formed but
        // must fail the signature check.
        TestSigningKey other;
        // For the "hash" case the manifest is properly signed but names the digest of other data.
        // The signature passes, and only the check of the downloaded package can fail.
        const std::string sha = tamper == "hash" ? sha256_hex("another package") : r.site.package_sha();
        const std::string manifest =
            r.site.publish(tamper == "key" ? other : r.key, sha, std::nullopt, version.toStdString(), package.toStdString());
        // Replaces the closing brace with one more field and a new brace, so {...} becomes {...,
        // "channel": "beta"}. The manifest still parses, but its bytes are no longer those that
        // were signed.
        if (tamper == "manifest") r.site.serve(manifest.substr(0, manifest.size() - 1) + ", \"channel\": \"beta\"}");
        DuzezaDirurWindow& win = w().open_window();

        // A bad signature stops the check before anything is offered. The hash and transport
        // failures come later, after the owner has agreed to the download, so those rows need an
        // answer and show one question.
        const bool offered = expected != "up to date" && tamper != "manifest" && tamper != "key";
        if (offered) Dialogs::instance().answer(DialogAnswer::yes());       // download?
        // "downloaded" uses two answers, the question and the closing box; "up to date" uses one,
        // for the box alone.
        if (expected == "downloaded" || expected == "up to date") Dialogs::instance().answer(DialogAnswer::yes());  // info box
        check(win);
        if (expected == "downloaded") {
            const fs::path package_file = updates() / "marvolane-linux.tar.gz";
            QTRY_COMPARE_WITH_TIMEOUT(w().shown(DialogKind::information).size(), std::size_t(1), 20000);
            const DialogRequest info = w().shown(DialogKind::information)[0];
            QCOMPARE(info.title, QString("Update Downloaded"));
            QVERIFY(info.text.startsWith(QString::fromStdString("Update package saved to:\n" + package_file.string() +
                                                                "\n\nLinux update package downloaded. Close Marvolane")));
            QCOMPARE(read_file(package_file), r.site.package());
            // The package must be the only entry, so a leftover partial file beside it would fail
            // the test.
            QCOMPARE(entries(updates()), std::vector<std::string>{"marvolane-linux.tar.gz"});
            const DialogRequest question = w().shown(DialogKind::question)[0];
            QVERIFY(question.text.startsWith("A newer Marvolane desktop release is available.\n\nCurrent version: 1.2.0\n"
                                             "Latest version: 1.3.0\n"));
            QVERIFY(question.text.contains("Manifest signature verified: Yes\n"));
            QVERIFY(question.text.endsWith("Release notes:\n- Faster imports\n\nDo you want to download the verified update "
                                           "package now?"));
            QVERIFY(WindowWorld::log_text().find("\"message\": \"Update available: 1.3.0\"") != std::string::npos);
        } else if (expected == "up to date") {
            QTRY_COMPARE_WITH_TIMEOUT(w().shown(DialogKind::information).size(), std::size_t(1), 20000);
            QVERIFY(w().shown(DialogKind::information)[0].text.startsWith("Desktop app is up to date.\n\nCurrent version: 1.2.0"));
            QCOMPARE(w().status(), QString("Desktop app is up to date"));
            QVERIFY(w().shown(DialogKind::question).empty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(w().banner().startsWith("Check for Updates: " + expected), 20000);
            QCOMPARE(win.widgets().notice->property("level").toString(), QString("critical"));
            QCOMPARE(w().shown(DialogKind::question).size(), std::size_t(offered ? 1 : 0));
            QVERIFY(entries(updates()).empty());  // nothing unverified, no partial file
        }
        w().wait_idle();
    }

    void manifestWithoutAHashIsNeverDownloaded() {
        w().create_owner();
        Release r(w());
        // An empty digest under a valid signature: the manifest is accepted, but the package could
        // not be verified, so the owner gets a warning in place of the download question.
        r.site.publish(r.key, "");
        DuzezaDirurWindow& win = w().open_window();
        Dialogs::instance().answer(DialogAnswer::yes());
        check(win);
        QTRY_COMPARE_WITH_TIMEOUT(w().shown(DialogKind::warning).size(), std::size_t(1), 20000);
        const DialogRequest warning = w().shown(DialogKind::warning)[0];
        QCOMPARE(warning.title, QString("Check for Updates"));
        QVERIFY(warning.text.contains("Package SHA-256 present: No\n"));
        QVERIFY(warning.text.endsWith(QString("\n\n") + kUpdateNotDownloadedText));
        // With no question shown, the owner was never given a way to start the download.
        QVERIFY(w().shown(DialogKind::question).empty());
        QVERIFY(entries(updates()).empty());
        w().wait_idle();
    }

    void stopEndsTheDownloadAndKeepsNothing() {
        w().create_owner();
        Release r(w());
        // A package that arrives slowly keeps the progress dialog open long enough to be examined
        // and stopped.
        r.site.publish(r.key, r.site.package_sha(), std::nullopt, "1.3.0", "/pkg/slow.bin");
        DuzezaDirurWindow& win = w().open_window();
        Dialogs::instance().answer(DialogAnswer::yes());
        check(win);
        // A QPointer turns null when the dialog is deleted, so it never dangles. It is assigned
        // inside the wait because the dialog appears only some time after the click.
        QPointer<QDialog> dialog;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = win.find_area<UpdateCheckView>()->progress_dialog()) != nullptr, 20000);
        QCOMPARE(w().status(), QString("Downloading the verified update package..."));
        QVERIFY2(widgets_missing_names(dialog).isEmpty(), qPrintable(widgets_missing_names(dialog).join(", ")));
        QPointer<QProgressBar> bar = dialog->findChild<QProgressBar*>("update_progress");
        // Waits for real progress, so that Stop interrupts a running download and not one that has
        // yet to begin. The null check covers a dialog that closes during the wait.
        QTRY_VERIFY_WITH_TIMEOUT(bar && bar->value() > 0, 20000);
        QVERIFY(dialog->findChild<QLabel*>("update_progress_label")->text().contains(" / "));
        // The button stays disabled while a download runs, so a second check can't be started
        // beside it.
        QVERIFY(!win.widgets().main_buttons["check_updates"]->isEnabled());
        QTest::mouseClick(dialog->findChild<QPushButton*>("stop_task"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Update download stopped. Nothing was installed."), 20000);
        w().wait_idle();
        // After the stop the view must have let go of its dialog, the folder must hold no partial
        // file, and no "downloaded" box may have appeared.
        QVERIFY(!win.find_area<UpdateCheckView>()->progress_dialog());
        QVERIFY(entries(updates()).empty());
        QVERIFY(w().shown(DialogKind::information).empty());
    }
};

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
