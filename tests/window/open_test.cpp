// Opening vault files in the window: previews of text, images and PDFs, the preview time-out and
// relock, what is refused before anything is decrypted, Open External, wrong-password lockouts,
// a lock that comes while a file is opened, the command-line open and the clean-up of decrypted
// copies. After every test no plaintext is left in any temporary root.
#include "window_fixture.h"

#include <QListWidget>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTextEdit>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/decryption.h"
#include "engine/item_support.h"
#include "engine/streaming.h"
#include "flows/device.h"
#include "flows/file_lockout.h"
#include "flows/open_file.h"
#include "protection/protection.h"
#include "store/access_records.h"
#include "window/open_files.h"
#include "window/vault_view.h"
#include "window/translations/display_text.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Used both to encrypt the test files and to fill the vault password field. It is separate from
// kPassword, which the start-up tests pass to authenticate_user.
constexpr const char* kFilePassword = "File-Pass-123!";

// Lists the regular files under a folder at any depth. A missing root gives an empty list, and an
// error during the walk ends it with what was gathered so far instead of throwing, since folders
// may vanish while the window is still cleaning up.
std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path());
    return out;
}

// Reads the stored count of failed opens. A file without a row gives 0, so a file never tried and
// one whose count was cleared look the same to the tests.
std::int64_t failures(const fs::path& path) {
    const auto row = get_file_access_attempt(path.string());
    return row ? row->integer("failed_attempts") : 0;
}

// Used for the failure message of expect_no_plaintext_left, so that a failing run names the files
// that stayed behind.
QString joined(const std::vector<fs::path>& paths) {
    QStringList out;
    for (const auto& p : paths) out << QString::fromStdString(p.string());
    return out.join(", ");
}

}  // namespace

// Qt Test runs each private slot as one test. A typical test calls signed_in_window, makes files
// with vault_file, starts an open with preview, waits with the QTRY macros for a status or banner,
// and ends with expect_no_plaintext_left. Opening goes on after the click has returned, so a
// result has to be waited for and cannot be checked straight away.
class OpenTest : public WindowTest {
    Q_OBJECT

    OpenFilesArea& area() { return *w().window->find_area<OpenFilesArea>(); }
    // Goes through area(), which dereferences what find_area returns, so a window has to be open
    // before this is called.
    PreviewPane& pane() { return area().pane(); }
    WindowWidgets& ui() { return w().window->widgets(); }

    // The owner signed in, with the file password in the vault password field.
    DuzezaDirurWindow& signed_in_window(std::vector<std::string> args = {}) {
        // The order matters: the owner account must exist before the sign-in, and the sign-in
        // needs the window. The password field is filled last, once the signed-in window is there.
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window(std::move(args));
        w().sign_in();
        ui().vault_password->setText(kFilePassword);
        return win;
    }

    // An encrypted file outside the vault folder (a tracked file), bound to the signed-in account.
    fs::path vault_file(const std::string& name, const std::string& content) {
        // Writes the plaintext and then encrypts it in place, so the returned path is that of the
        // encrypted file. While signed out, an empty session is passed instead of the window's
        // own.
        const fs::path path = w().home.home() / "docs" / name;
        write_file(path, content);
        UserSession session = w().window->state().session ? *w().window->state().session : UserSession{};
        // QVERIFY cannot be used here: it leaves with a bare return, which a function returning a
        // path does not allow. qFatal ends the whole run, so no test goes on with a file that is
        // still plaintext.
        if (!encrypt_file({}, path, kFilePassword, session, "mark", "AESGCM")) qFatal("not encrypted");
        return path;
    }

    // Makes `path` the current item of the list (adding it when the list does not show it yet).
    void select(const fs::path& path) {
        // A list scan still running would replace the item put in by hand.
        if (auto* view = w().window->find_area<VaultView>()) {
            // The refresh is waited for first and the pending list second; only then is the list
            // stable enough to look through or add to.
            w().wait_refreshed();
            QTRY_VERIFY_WITH_TIMEOUT(!view->list_pending(), 30000);
        }
        QListWidget* list = ui().file_list;
        const QString text = QString::fromStdString(path.string());
        QListWidgetItem* found = nullptr;
        // Items are matched by the full path in their user role, not by the text shown, so two
        // files of the same name in different folders are not mixed up.
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->data(Qt::UserRole).toString() == text) found = list->item(i);
        if (!found) {
            // Passing the list as parent appends the item and makes the list its owner, so nothing
            // here deletes it.
            found = new QListWidgetItem(QString::fromStdString(path.filename().string()), list);
            found->setData(Qt::UserRole, text);
        }
        // The old selection is dropped first so that this file ends up as the one selected item as
        // well as the current one.
        list->clearSelection();
        list->setCurrentItem(found);
        found->setSelected(true);
    }

    // Selects the file and clicks Open Preview; the code prompt is answered from the relay.
    void preview(const fs::path& path, bool expect_code = true) {
        // The answer to the code prompt is set up before the click, so it is ready when the prompt
        // appears. Tests pass expect_code = false where no prompt should come up; an answer
        // prepared there would be left unused.
        select(path);
        if (expect_code) w().answer_code_from_relay();
        QTest::mouseClick(ui().main_buttons["open_preview"], Qt::LeftButton);
    }

    // Gathers files from the three places where decrypted copies may lie: the ramdisk folder of
    // the test home, the temp folder of the application, and the open-sessions folder below the
    // container root.
    std::vector<fs::path> plaintext_left() {
        std::vector<fs::path> left = files_below(w().home.home() / "ramdisk");
        for (const auto& p : files_below(get_app_dir() / "temp")) left.push_back(p);
        for (const auto& p : files_below(w().window->state().container_root / kOpenSessionsFolder)) left.push_back(p);
        return left;
    }

    void expect_no_plaintext_left() {
        // Background tasks and the reader are waited for before looking, because a task that is
        // still removing its copy would otherwise be reported as having left one.
        w().wait_idle();
        w().window->reader().wait_idle();
        const auto left = plaintext_left();
        QVERIFY2(left.empty(), qPrintable(joined(left)));
    }

private slots:
    void textAndImagePreviewsLeaveNoPlaintext_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("shown");
        QTest::newRow("utf-8") << "notes.txt" << QByteArray("Quarterly plan\nşifre ✓") << QString::fromUtf8("Quarterly plan\nşifre ✓");
        // The empty expected text is a marker: the test then works out the expectation with
        // decode_preview_text, so this row checks that the pane agrees with the decoder and not
        // one fixed replacement text.
        QTest::newRow("invalid utf-8") << "broken.txt" << QByteArray("ok \xff\xfe end") << QString();
        QTest::newRow("newline and quote in name") << "a \"b\"\n-c.md" << QByteArray("# title") << QString("# title");
    }
    void textAndImagePreviewsLeaveNoPlaintext() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, shown);
        // Bytes that are not UTF-8 show as the decoder reads them, never as an error.
        if (shown.isEmpty()) shown = QString::fromStdString(decode_preview_text(content.toStdString()));
        signed_in_window();
        const fs::path file = vault_file(name.toStdString(), content.toStdString());
        preview(file);
        // Only the start of the status is compared, as the file name differs from row to row.
        QTRY_VERIFY_WITH_TIMEOUT(w().status().startsWith("Preview opened for"), 30000);
        QCOMPARE(ui().preview_text->toPlainText(), shown);
        QVERIFY(ui().preview_text->isVisible());
        QVERIFY(ui().preview_info->text().startsWith("Previewing: "));
        // A text preview leaves no open file in the window state, so there is nothing to relock
        // and the button stays hidden. A PDF differs: it keeps a copy while it is shown.
        QVERIFY(!w().window->state().open_file);
        QVERIFY(!pane().relock_button()->isVisible());
        expect_no_plaintext_left();
    }

    void imagePreviewIsScaledToFit() {
        signed_in_window();
        QImage image(1600, 1200, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const fs::path path = w().home.home() / "docs" / "photo.png";
        fs::create_directories(path.parent_path());
        QVERIFY(image.save(QString::fromStdString(path.string())));
        // The image was saved as a plain PNG by Qt, so it is encrypted here directly instead of
        // through vault_file, which writes its own content.
        UserSession session = *w().window->state().session;
        QVERIFY(encrypt_file({}, path, kFilePassword, session, "", "HYBRID"));
        preview(path);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Preview opened for photo.png"), 30000);
        QVERIFY(ui().preview_image->isVisible());
        // The 1600 x 1200 image has a 4:3 ratio. At a height of 560 the width is 560 * 1600 / 1200
        // = 746.67, cut to 746.
        QCOMPARE(ui().preview_image->pixmap().size(), QSize(746, 560));
        expect_no_plaintext_left();
    }

    void pdfPreviewKeepsItsCopyUntilTheTimeOutAndRelocks() {
        if (!PreviewPane::pdf_view_available()) QSKIP("built without the PDF modules");
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path pdf = w().home.home() / "docs" / "paper.pdf";
        fs::create_directories(pdf.parent_path());
        {
            // The inner block matters: at its end the painter is destroyed first and the writer
            // after it, which completes the PDF on disk before it is encrypted.
            QPdfWriter writer(QString::fromStdString(pdf.string()));
            QPainter painter(&writer);
            painter.drawText(200, 200, "Confidential paper");
        }
        UserSession session = *win.state().session;
        QVERIFY(encrypt_file({}, pdf, kFilePassword, session, "", "AESGCM"));
        // Keeps the encrypted bytes as they were before any open, for comparison after the relock
        // by hand.
        const std::string before = read_file(pdf);
        preview(pdf);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Preview opened for paper.pdf"), 30000);
        QVERIFY(pane().showing_pdf());
        QCOMPARE(pane().pdf_page_count(), 1);
        // The open file is now recorded in the window state, and its temp_file is the decrypted
        // copy that the pane reads from.
        QVERIFY(win.state().open_file && win.state().open_file->active());
        const fs::path copy = win.state().open_file->temp_file;
        QVERIFY(fs::exists(copy));
        QVERIFY(pane().relock_button()->isVisible());
        // The interval is in milliseconds, so the preview session lasts 30 seconds unless it is
        // cut short.
        QCOMPARE(win.timer("preview_session")->interval(), 30000);
        QVERIFY(win.timer("preview_session")->isActive());

        // Another file is refused while this one is open.
        const fs::path other = vault_file("other.txt", "x");
        // No code is expected: the refusal has to come before the prompt, so a user is not sent a
        // code for an open that cannot happen.
        preview(other, false);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Relock the currently opened file before opening another one."),
                                 20000);

        // The same file again: shown from its copy, no new code.
        preview(pdf, false);
        QTRY_VERIFY_WITH_TIMEOUT(!win.runner().busy() && pane().showing_pdf(), 20000);

        // The time-out clears the copy and the pane.
        win.timer("preview_session")->start(20);
        // Starting the timer with 20 also replaces its interval, so the 30-second time-out comes
        // after 20 ms and the test need not sit it out.
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("The preview session was cleared automatically."), 10000);
        QVERIFY(!win.state().open_file);
        QVERIFY(!pane().showing_pdf());
        QCOMPARE(ui().preview_info->text(), QString("No file selected"));
        expect_no_plaintext_left();
        // The folder made for the copy has to go too, not just the file inside it.
        QVERIFY(!fs::exists(copy.parent_path()));

        // Opened again and relocked by hand: the vault file holds the same content, sealed anew.
        preview(pdf);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Preview opened for paper.pdf"), 30000);
        QTest::mouseClick(pane().relock_button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Open file was re-encrypted"), 30000);
        QVERIFY(!win.state().open_file);
        // Differing bytes show that the file was really encrypted again and not merely left as it
        // was; the decryption that follows shows that it still opens with the same password and
        // account key.
        QVERIFY(read_file(pdf) != before);
        const fs::path check = w().home.home() / "check.pdf";
        decrypt_stream_to_path({}, pdf, kFilePassword, check, session.account_key);
        // The five leading bytes are the signature that a PDF starts with, which is enough to tell
        // that decryption gave back a PDF.
        QCOMPARE(read_file(check).substr(0, 5), std::string("%PDF-"));
        fs::remove(check);
        expect_no_plaintext_left();
    }

    void nothingIsDecryptedForWhatThePaneWouldNotShow() {
        ScopedEnv limit{"MARVOLANE_INTERNAL_PREVIEW_LIMIT_MB", "1"};
        DuzezaDirurWindow& win = signed_in_window();
        // Remembers how many text prompts were shown up to now. The count must be the same at the
        // end, which proves that no case reached the code prompt.
        const auto prompts_before = w().shown(DialogKind::text).size();
        struct Case {
            std::string name;
            std::size_t size;
            QString banner;  // a refusal
            QString pane;    // or what the pane says
        };
        // Each case fills either banner or pane. The video is 1048576 + 100 bytes, just over the 1
        // MB limit set above, so it is refused by size; the others are 2000 bytes and are turned
        // down by their type.
        const std::vector<Case> cases = {
            {"movie.mp4", 1048576 + 100,
             "This video/media file is too large for internal preview. Use Decrypt File to restore it, or Open External "
             "with enough free space.",
             ""},
            {"song.mp3", 2000, "", "Audio and video files are not previewed inside Marvolane."},
            {"letter.docx", 2000, "", "Internal preview is not available for this file type."},
            {"chart.gif", 2000, "", "Internal preview is not available for this file type."},  // not in the default list
        };
        for (const auto& c : cases) {
            const fs::path file = vault_file(c.name, std::string(c.size, 'z'));
            // Without this the chart.gif case could pass on the text left by letter.docx, since
            // both expect the same words.
            pane().clear();  // each case waits for its own text
            preview(file, false);
            if (!c.banner.isEmpty()) QTRY_VERIFY2_WITH_TIMEOUT(w().banner().contains(c.banner), qPrintable(w().banner()), 20000);
            else QTRY_VERIFY2_WITH_TIMEOUT(ui().preview_text->toPlainText().startsWith(c.pane),
                                           qPrintable(ui().preview_text->toPlainText()), 20000);
            if (c.name == "chart.gif")
                QCOMPARE(ui().preview_info->text(), QString("Preview blocked by policy: chart.gif"));
        }
        // A 5 GiB text file: refused by the RAM setting from its size alone.
        const fs::path huge = vault_file("huge.txt", "start");
        // The protection put on the encrypted file is lifted first so that the test can change its
        // size.
        unprotect_encrypted_path(huge);
        // 5 * 2^30 is 5368709120 bytes. The file is only stretched, not written with real content,
        // so the answer must come from the size and not from reading it.
        fs::resize_file(huge, 5ull << 30);
        preview(huge, false);
        QTRY_COMPARE_WITH_TIMEOUT(ui().preview_text->toPlainText(),
                                  QString("This preview was skipped because it would exceed the current RAM limit."), 20000);
        // Removed at once, before the checks that could end the test early, so that a file of this
        // size is not left in the test home.
        fs::remove(huge);
        QCOMPARE(w().shown(DialogKind::text).size(), prompts_before);  // no code was asked for any of them
        QCOMPARE(win.state().open_file.has_value(), false);
        expect_no_plaintext_left();
    }

    void openExternalNeedsTheContainerOnThisSystem() {
        DuzezaDirurWindow& win = signed_in_window();
        select(vault_file("notes.txt", "x"));
        const auto questions_before = w().shown(DialogKind::question).size();
        // The action returns true although the open is then refused: the result only tells that
        // the action ran, and the refusal arrives later as a banner.
        QVERIFY(win.run_action("open_external"));
        QTRY_VERIFY_WITH_TIMEOUT(
            w().banner().contains("Open External is disabled until the configured VHD container is mounted."), 20000);
        // With external opening switched off by policy, the policy message has to appear instead
        // of the one about the container, although the container is still not mounted.
        set_config("allow_external_open", "0");
        win.notices().hide_notice();
        QVERIFY(win.run_action("open_external"));
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("This action is blocked by the current production policy."),
                                 20000);
        // Refused before the warning is asked.
        QCOMPARE(w().shown(DialogKind::question).size(), questions_before);
    }

    void externalOpenHandsOverAndRelocksAfterTheBusyRunnerFrees() {
        DuzezaDirurWindow& win = signed_in_window();
        std::mutex mutex;
        std::vector<fs::path> launched;
        // The gate stands in for a mounted container, and the launcher records the path instead of
        // starting another program.
        area().set_container_gate([] { return true; });
        area().set_launcher([&](const fs::path& path) {
            // The lock lets the launcher be called from a thread other than the one running the
            // test; the test takes the same lock when it reads the list.
            std::lock_guard lock(mutex);
            launched.push_back(path);
        });
        const fs::path file = vault_file("notes.txt", "hand me over");
        select(file);
        const std::size_t mails_before = w().services.mail_count();
        // All answers are queued before the action starts: one yes for the warning question and
        // two codes, which match the two mails counted below.
        Dialogs::instance().answer(DialogAnswer::yes());
        w().answer_code_from_relay();
        w().answer_code_from_relay();
        QVERIFY(win.run_action("open_external"));
        QTRY_COMPARE_WITH_TIMEOUT(w().status(),
                                  QString("External access started. The file will relock automatically in 60 seconds."),
                                  30000);
        QCOMPARE(w().services.mail_count() - mails_before, std::size_t(2));  // two codes
        fs::path copy;
        {
            std::lock_guard lock(mutex);
            QCOMPARE(launched.size(), std::size_t(1));
            copy = launched[0];
        }
        QCOMPARE(read_file(copy), std::string("hand me over"));
        // The copy handed over has no write permission for its owner, so another program gets it
        // as a read-only file.
        QVERIFY((fs::status(copy).permissions() & fs::perms::owner_write) == fs::perms::none);
        QVERIFY(win.timer("external_open")->isActive());
        QVERIFY(WindowWorld::last_audit().find("|open_external|success|timeout=60") != std::string::npos);

        // The time-out comes while another task holds the runner: the relock waits for it.
        std::atomic<bool> release{false};
        win.run_in_background("busy", [&](TaskControl&) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }, {});
        // Shortens the 60-second time-out to 10 ms while the busy task still holds the runner.
        win.timer("external_open")->start(10);
        QTRY_VERIFY_WITH_TIMEOUT(area().auto_relock_waiting(), 10000);
        // While the relock waits, the copy must still be there and the status must not yet claim
        // that the file was relocked.
        QVERIFY(fs::exists(copy));
        QVERIFY(w().status() != QString("The externally opened file was relocked automatically."));
        release = true;
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("The externally opened file was relocked automatically."), 30000);
        QVERIFY(!win.state().open_file);
        expect_no_plaintext_left();
        UserSession session = *win.state().session;
        const fs::path check = w().home.home() / "check.txt";
        // Decrypting the vault file again shows that the relock kept the content. The check file
        // is written after the plaintext check and lies outside the folders it searches.
        decrypt_stream_to_path({}, file, kFilePassword, check, session.account_key);
        QCOMPARE(read_file(check), std::string("hand me over"));
    }

    void fiveWrongPasswordsLockTheFileAndASuccessfulOpenResetsTheCounts() {
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path file = vault_file("plan.txt", "the plan");
        const fs::path other = vault_file("reset.txt", "reset me");
        ui().vault_password->setText("Wrong-Pass-9!");

        // Two failures on one file, then the right password clears its counts.
        for (int i = 0; i < 2; ++i) {
            // The field holds the wrong password, but the code is still asked and answered, so
            // each failure here comes from the password alone.
            preview(other);
            QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("The file password is invalid. The file was not opened."), 30000);
            w().wait_idle();
            // The banner is hidden because the next round waits for the same text; a banner left
            // from this round would satisfy that wait before the new attempt had finished.
            win.notices().hide_notice();
        }
        QCOMPARE(failures(other), std::int64_t(2));
        ui().vault_password->setText(kFilePassword);
        preview(other);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Preview opened for reset.txt"), 30000);
        w().wait_idle();
        // The successful open brings the count from 2 back to 0, so earlier mistakes do not add up
        // with later ones.
        QCOMPARE(failures(other), std::int64_t(0));

        ui().vault_password->setText("Wrong-Pass-9!");
        for (int attempt = 1; attempt <= 5; ++attempt) {
            preview(file);
            // The pause after a wrong password keeps the window drawing: a timer fires meanwhile.
            QTRY_VERIFY_WITH_TIMEOUT(win.runner().message() == QString("Wrong password attempt recorded for this file."), 30000);
            bool ticked = false;
            // Fires only if the event loop keeps running during the pause. The busy check after it
            // confirms that the pause was still going on when the timer fired.
            QTimer::singleShot(50, [&] { ticked = true; });
            QTRY_VERIFY_WITH_TIMEOUT(ticked, 1000);
            QVERIFY(win.runner().busy());
            QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("The file password is invalid. The file was not opened."), 30000);
            w().wait_idle();
            win.notices().hide_notice();
            // Counts are kept per file: the first round expects 1 here although another file has
            // already had two failures.
            QCOMPARE(failures(file), std::int64_t(attempt));
        }
        // After the fifth failure two locks are in force, one on the file itself and one on the
        // file together with this device's fingerprint.
        QVERIFY(file_lock_remaining(file) > 0);
        QVERIFY(device_file_lock_remaining(file, device_fingerprint()) > 0);
        QVERIFY(WindowWorld::last_audit().find("|file_open_attempt|failed|wrong_password | file_id=") != std::string::npos);
        QVERIFY(WindowWorld::last_audit().find("emergency_mode=on") != std::string::npos);
        // The mail goes out on its own time, so the test waits for it instead of checking at once.
        QTRY_VERIFY_WITH_TIMEOUT(w().services.mails().back().body.find("Emergency mode was enabled") != std::string::npos,
                                 20000);
        // The sixth open is refused after its code, even with the right password.
        ui().vault_password->setText(kFilePassword);
        preview(file);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Access cannot be completed right now."), 30000);
        // The count stays at 5: an open refused because of the lock is not recorded as a further
        // failure.
        QCOMPARE(failures(file), std::int64_t(5));
        expect_no_plaintext_left();
    }

    void damagedContainerIsAnIntegrityErrorNotAWrongPassword() {
        signed_in_window();
        const fs::path file = vault_file("damaged.txt", std::string(4000, 'd'));
        unprotect_encrypted_path(file);
        std::string bytes = read_file(file);
        // Flips a single bit and leaves the length unchanged, so the damage can only be noticed by
        // checking the content.
        bytes[bytes.size() - 100] ^= 0x20;
        write_file(file, bytes);
        preview(file);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Encrypted file integrity check failed"), 30000);
        w().wait_idle();
        // The password was right, so the damaged file must not cost the user one of the five
        // attempts.
        QCOMPARE(failures(file), std::int64_t(0));
        expect_no_plaintext_left();
    }

    void aLockDuringTheOpenShowsNothing() {
        DuzezaDirurWindow& win = signed_in_window();
        // With 1 MB chunks the 24 MiB file takes about 24 steps to decrypt, which gives the lock
        // time to arrive in the middle of the work.
        set_config("performance_chunk_size_mb", "1");
        const fs::path file = vault_file("long.txt", std::string(24 << 20, 'l'));
        preview(file);
        // After the code: the decrypt task is running.
        QTRY_VERIFY_WITH_TIMEOUT(w().shown(DialogKind::text).size() == 1 && win.runner().busy() &&
                                     win.runner().message().startsWith("Opening long.txt"),
                                 30000);
        win.panic_lock();
        QTRY_VERIFY_WITH_TIMEOUT(!win.lock_pending() && !win.runner().busy(), 30000);
        // Runs events still queued after the task has ended, so a late result that would fill the
        // pane shows up before the checks and not after them.
        QApplication::processEvents();
        QVERIFY(!win.state().signed_in());
        QVERIFY(ui().preview_text->toPlainText().isEmpty());
        QVERIFY(!win.state().open_file);
        expect_no_plaintext_left();
    }

    void startupOpenAsksForThePasswordWhileSignedOut() {
        w().create_owner();
        // Encrypted by an earlier session of the owner, not bound to the account (a bound file needs
        // the account key, which only a sign-in brings).
        UserSession session = authenticate_user("admin", kPassword);
        session.account_key = SecretBytes();
        const fs::path file = w().home.home() / "docs" / "memo.txt";
        write_file(file, "from the file manager");
        QVERIFY(encrypt_file({}, file, kFilePassword, session, "", "AESGCM"));
        // A copy left behind by a window that crashed is gone once the window starts.
        const fs::path leftover = get_secure_temp_root() / kOpenSessionsFolder / "session-0123456789ab" / "old.txt";
        write_file(leftover, "left by a crash");

        // Both answers are queued before the window exists, because the path given as an argument
        // starts the open by itself. The typed password is for the first prompt, the code for the
        // one after it.
        Dialogs::instance().answer(DialogAnswer::typed(kFilePassword));
        w().answer_code_from_relay();
        DuzezaDirurWindow& win = w().open_window({file.string()});
        // Checked without waiting: the clean-up has to be finished by the time open_window
        // returns.
        QVERIFY(!fs::exists(leftover));
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Opened memo.txt with password verification"), 30000);
        QVERIFY(!win.state().signed_in());
        QCOMPARE(ui().preview_text->toPlainText(), QString("from the file manager"));
        const auto prompts = w().shown(DialogKind::text);
        // The first prompt asks for the password, and it must be masked so that the typed
        // characters are not readable on the screen.
        QCOMPARE(prompts.front().text, QString("Enter the password for this encrypted file:"));
        QVERIFY(prompts.front().masked);
        expect_no_plaintext_left();
    }

    void startupOpenOfALockedFileAsksNothing() {
        w().create_owner();
        UserSession session = authenticate_user("admin", kPassword);
        const fs::path file = w().home.home() / "docs" / "memo.txt";
        write_file(file, "locked away");
        QVERIFY(encrypt_file({}, file, kFilePassword, session, "", "AESGCM"));
        // Five recorded failures lock the file just as five wrong passwords in the window do,
        // without going through the pauses.
        for (int i = 0; i < 5; ++i) record_file_access_failure(file.string());
        w().open_window({file.string()});
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Access cannot be completed right now."), 30000);
        // No answer was queued, and no text prompt may have been shown: the lock is found before
        // the password or a code is asked for.
        QVERIFY(w().shown(DialogKind::text).empty());
    }

    void staleCopiesGoButNotTheOpenOne() {
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path root = get_secure_temp_root() / kOpenSessionsFolder;
        const fs::path stale = root / "session-aaaaaaaaaaaa" / "forgotten.txt";
        write_file(stale, "plain");
        // The stale copy is made to look 600 seconds old. File and folder are both set back, since
        // creating the file has just given the folder a new time.
        const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(600);
        fs::last_write_time(stale, old);
        fs::last_write_time(stale.parent_path(), old);
        const fs::path fresh = root / "session-bbbbbbbbbbbb" / "new.txt";
        write_file(fresh, "plain");
        // Makes the periodic clean-up run after 10 ms. No file is opened in this test, so what
        // spares new.txt is its recent time.
        win.timer("temp_cleanup")->start(10);
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(stale.parent_path()), 10000);
        QVERIFY(fs::exists(fresh));
        // Puts back a long interval so that the clean-up does not keep firing every 10 ms, then
        // removes the fresh copy by hand so that no plaintext outlives the test.
        win.timer("temp_cleanup")->start(30000);
        fs::remove_all(fresh.parent_path());
    }
};

// Supplies main() and runs the slots. The moc file included after it is needed because the class
// with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(OpenTest)
#include "open_test.moc"
