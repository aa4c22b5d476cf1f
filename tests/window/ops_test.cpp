// Decrypt, delete, bulk delete and version restore in the window; the jobs tab with pause and
// retry of a real import; the notes and password vault dialogs (masked secrets, the clipboard, and
// closing on lock) and the sealed values in the store.
#include "window_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QListWidget>
#include <QPainter>
#include <QPdfWriter>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

#include <openssl/sha.h>

#include "base/bytes.h"
#include "base/process.h"
#include "engine/container.h"
#include "engine/decryption.h"
#include "engine/items.h"
#include "engine/streaming.h"
#include "flows/jobs.h"
#include "flows/owner_lists.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "store/vault_records.h"
#include "window/file_ops_area.h"
#include "window/jobs_view.h"
#include "window/notes_dialogs.h"
#include "window/open_files.h"
#include "window/vault_view.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// tracked_file() encrypts with this password, signed_in_window() types it into the vault password
// field, and decrypted() opens containers with it, so the three must stay in step.
constexpr const char* kFilePassword = "File-Pass-123!";

// Decrypts into a hidden sibling, for example ".check-three.txt" beside "three.txt", reads it and
// removes it, so the container itself stays as it was. It needs the account key, so call it while
// the session still exists.
std::string decrypted(const fs::path& container, const UserSession& session) {
    const fs::path out = container.parent_path() / (".check-" + container.filename().string());
    decrypt_stream_to_path({}, container, kFilePassword, out, session.account_key);
    std::string text = read_file(out);
    fs::remove(out);
    return text;
}

// lsattr prints the flags, a space and then the path. Only the part before the first space is
// searched, so an "i" in a file name cannot count as the flag. With -d a folder is described
// itself rather than its contents. Empty output gives false.
bool is_immutable(const fs::path& p) {
    const ProcessResult r = run_process({"/usr/bin/lsattr", "-d", "--", p.string()});
    return r.out.substr(0, r.out.find(' ')).find('i') != std::string::npos;
}

// Returns the 32 raw digest bytes, not hex, so the result suits comparing but not printing. The
// whole file is read into memory first.
std::string sha256_of_file(const fs::path& path) {
    const std::string data = read_file(path);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

// Each test sets up an owner, a window and a sign-in through the fixture, then drives the window
// by clicks, run_action() or direct calls into an area. Work goes on after those calls return, so
// answers to dialogs are queued beforehand, and results are awaited through the banner, the status
// line or the store. Only then are the files, versions, jobs and audit rows compared, because
// checking earlier would race with the runner.
class OpsTest : public WindowTest {
    Q_OBJECT

    WindowWidgets& ui() { return w().window->widgets(); }
    // The lookup is dereferenced at once, here and in lists(), so both need a window that is
    // already open.
    JobsView& jobs() { return *w().window->find_area<JobsView>(); }
    OwnerListsArea& lists() { return *w().window->find_area<OwnerListsArea>(); }

    // Leaves an owner signed in and the password field filled with the password that
    // tracked_file() uses, so actions reading that field can open those files.
    DuzezaDirurWindow& signed_in_window() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        ui().vault_password->setText(kFilePassword);
        return win;
    }

    // An encrypted, guarded file outside the vault folder, tracked like an import leaves it.
    fs::path tracked_file(const std::string& name, const std::string& content) {
        const fs::path path = w().home.home() / "docs" / name;
        write_file(path, content);
        // Needs a signed-in window, because the optional session is dereferenced without a check.
        const UserSession session = *w().window->state().session;
        // QVERIFY expands to a plain return, which does not compile in a function returning a
        // path, so a failed encryption ends the whole program through qFatal instead.
        if (!encrypt_file({}, path, kFilePassword, session, "mark", "AESGCM")) qFatal("not encrypted");
        upsert_tracked_file(path.string(), name);
        return path;
    }

    // Finds a row by the full path kept in Qt::UserRole, not by its label, so two files with the
    // same name in different folders stay apart. A path not yet listed gets a new row.
    QListWidgetItem* item_for(const fs::path& path) {
        QListWidget* list = ui().file_list;
        const QString text = QString::fromStdString(path.string());
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->data(Qt::UserRole).toString() == text) return list->item(i);
        // Passing the list as parent both appends the item and gives the list its ownership, so
        // nothing here has to delete it.
        auto* item = new QListWidgetItem(QString::fromStdString(path.filename().string()), list);
        item->setData(Qt::UserRole, text);
        return item;
    }

    void select(const std::vector<fs::path>& paths) {
        // A list scan still running would replace the items put in by hand.
        w().wait_refreshed();
        // The pointers gathered below would dangle if a scan rebuilt the list in between, so the
        // scan has to be over before the first item is looked up.
        QTRY_VERIFY_WITH_TIMEOUT(!w().window->find_area<VaultView>()->list_pending(), 30000);
        QListWidget* list = ui().file_list;
        std::vector<QListWidgetItem*> items;
        for (const auto& path : paths) items.push_back(item_for(path));
        list->clearSelection();
        // Making an item current can itself select it, depending on the selection mode, so this
        // comes before the loop that marks the wanted items. It takes the first path, so the list
        // of paths must not be empty.
        list->setCurrentItem(items.front());
        for (auto* item : items) item->setSelected(true);
    }

    // Queues the answers in the order the delete dialogs ask: the confirmation, the owner's email,
    // then the owner's password. Call it before the click or action that raises them; single and
    // bulk delete share the sequence.
    void answer_delete_credentials() {
        Dialogs::instance().answer(DialogAnswer::yes());
        Dialogs::instance().answer(DialogAnswer::typed(kOwner));
        Dialogs::instance().answer(DialogAnswer::typed(kPassword));
    }

    // Starts a fresh read of the store and waits until it has arrived. The last event pass lets
    // the view finish what is still posted before a test looks at rows or buttons.
    void wait_jobs() {
        jobs().refresh_jobs_view();
        QTRY_VERIFY_WITH_TIMEOUT(!jobs().read_pending(), 20000);
        QApplication::processEvents();
    }

    // Buttons are found by object name inside the job's row. The result is null when the job has
    // no row, for example when it falls outside the rows on display.
    QPushButton* job_button(std::int64_t id, const char* key) {
        QWidget* row = jobs().row_widget(id);
        return row ? row->findChild<QPushButton*>(key) : nullptr;
    }

private slots:
    // ---- permanent decrypt ----

    void decryptWithTheRelayCodeIsNotEncryptedAgainByTheWatcher() {
        // signed_in_window() is not used here because this test fills the password field before
        // the sign-in rather than after it.
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        ui().vault_password->setText(kFilePassword);
        w().sign_in();
        VaultView& view = *win.find_area<VaultView>();
        QVERIFY(view.watcher_running());
        // The watcher encrypts a file written into the vault (asking the new vault's password once
        // more): the same watcher must leave the decrypted file alone.
        Dialogs::instance().answer(DialogAnswer::typed(kFilePassword));
        const fs::path file = win.state().vault_root / "contract.txt";
        write_file(file, "signed contract");
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(file), 20000);
        w().wait_idle();

        select({file});
        // The decrypt asks for a one-time code while it runs, so the answer has to be in place
        // before the click.
        w().answer_code_from_relay();
        QTest::mouseClick(ui().main_buttons["decrypt_file"], Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("The selected file was permanently decrypted"), 30000);
        QCOMPARE(read_file(file), std::string("signed contract"));
        // Past the watcher's settle time and the queue: still plain.
        QTest::qWait(4500);
        w().wait_idle();
        QVERIFY(!is_encrypted_file(file));
        QCOMPARE(read_file(file), std::string("signed contract"));
        // The sign-in code, the vault password repeated once, the decrypt code.
        QCOMPARE(shown(DialogKind::text).size(), std::size_t(3));
    }

    // Two refusals with one wrong input each: first a wrong file password with a good code, then
    // the right password with a wrong code. The container's bytes are taken beforehand and must be
    // identical after both.
    void decryptRefusalsLeaveTheFile() {
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path file = tracked_file("locked.txt", "keep");
        const std::string before = read_file(file);
        select({file});
        ui().vault_password->setText("Wrong-Pass-999!");
        // A good code is supplied so that the refusal can only come from the password.
        w().answer_code_from_relay();
        QTest::mouseClick(ui().main_buttons["decrypt_file"], Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("The file password is invalid"), 30000);
        w().wait_idle();
        QCOMPARE(read_file(file), before);
        // The refusal is recorded as well. The audit row is polled for, so it may land after the
        // banner has appeared.
        QTRY_VERIFY_WITH_TIMEOUT(last_audit_action() == "file_open_attempt", 20000);

        // A wrong code leaves it too.
        ui().vault_password->setText(kFilePassword);
        Dialogs::instance().answer(DialogAnswer::typed("000000"));
        QTest::mouseClick(ui().main_buttons["decrypt_file"], Qt::LeftButton);
        w().wait_idle();
        // A refused code is checked without a banner text, so the runner has to be free before the
        // bytes are compared; otherwise a late write could be missed.
        QTRY_VERIFY_WITH_TIMEOUT(!win.runner().busy(), 20000);
        QCOMPARE(read_file(file), before);
    }

    // ---- delete ----

    void deletingTheFileOpenInAPreviewRelocksItFirst() {
        if (!PreviewPane::pdf_view_available()) QSKIP("built without the PDF modules");
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path pdf = w().home.home() / "docs" / "paper.pdf";
        fs::create_directories(pdf.parent_path());
        {
            // The block matters: the painter is destroyed before the writer, and both before the
            // encryption below, so the PDF is complete and closed by the time it is read.
            QPdfWriter writer(QString::fromStdString(pdf.string()));
            QPainter painter(&writer);
            painter.drawText(200, 200, "Confidential paper");
        }
        // tracked_file() can only write a string, so its encrypt and track steps are repeated here
        // for a file that QPdfWriter produced.
        QVERIFY(encrypt_file({}, pdf, kFilePassword, *win.state().session, "", "AESGCM"));
        upsert_tracked_file(pdf.string(), "paper.pdf");
        select({pdf});
        w().answer_code_from_relay();
        QTest::mouseClick(ui().main_buttons["open_preview"], Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Preview opened for paper.pdf"), 30000);
        QVERIFY(win.state().open_file && win.state().open_file->active());
        // The path of the temporary copy is noted while the preview is open, so that its removal
        // can be checked after the delete.
        const fs::path copy = win.state().open_file->temp_file;

        answer_delete_credentials();
        QTest::mouseClick(ui().main_buttons["delete_file"], Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Deleted paper.pdf after owner verification"), 30000);
        w().wait_idle();
        QVERIFY(!fs::exists(pdf));
        QVERIFY(!fs::exists(copy));
        // Deleting the previewed file also ends the session, so from here on state().session must
        // not be dereferenced.
        QVERIFY(!win.state().signed_in());
        QCOMPARE(w().last_audit(),
                 std::string("admin|delete_file|success|Signed delete token verified; owner email and password verified"));
    }

    // Three files with three outcomes: one.txt is deleted, two.txt has already vanished from disk,
    // and three.txt cannot be removed. The expected result is count=1 and failed=1, so the
    // vanished file counts neither as deleted nor as failed.
    void bulkDeleteCountsOnlyTheFilesThatAreGone() {
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path gone = tracked_file("one.txt", "1");
        const fs::path vanished = tracked_file("two.txt", "2");
        const fs::path held = tracked_file("three.txt", "3");
        fs::path staged = w().home.home() / "three-new.txt";
        write_file(staged, "3 again");
        // Re-encrypting replaces the container's content "3" with "3 again" and keeps the old
        // container as one saved version. Both must outlive the failed delete, which is why the
        // same content and count are checked again at the end.
        reencrypt_open_file({}, staged, held, kFilePassword, *win.state().session, "mark", "AESGCM");
        QCOMPARE(list_file_versions(held.string()).size(), std::size_t(1));
        select({gone, vanished, held});
        // The guard has to come off before an ordinary remove can work. This happens after the
        // selection, so the bulk delete meets a path that is still listed but no longer there.
        unprotect_encrypted_path(vanished);
        fs::remove(vanished);
        // A file the system will not let go (on Linux: append-only, which even root cannot remove).
        unprotect_encrypted_path(held);
        QVERIFY(run_process({"/usr/bin/chattr", "+a", "--", held.string()}).ok());

        answer_delete_credentials();
        QVERIFY(win.run_action("bulk_delete"));
        // The count reaches the status line (and the log), then the survivors' notice follows.
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("1 file(s) could not be deleted and stay protected: three.txt"),
                                 30000);
        QVERIFY(w().log_text().find("Bulk deleted 1 file(s)") != std::string::npos);
        w().wait_idle();
        // The test itself lifted the guard from this file earlier, so finding the immutable flag
        // again shows that the bulk delete put it back on the survivor.
        QVERIFY(is_immutable(held));
        // Either flag would block a later removal, even by root, so both are cleared. This must
        // follow the check above, which it would otherwise defeat.
        run_process({"/usr/bin/chattr", "-a", "-i", "--", held.string()});
        QVERIFY(!fs::exists(gone));
        QCOMPARE(decrypted(held, *win.state().session), std::string("3 again"));
        QCOMPARE(list_file_versions(held.string()).size(), std::size_t(1));
        QCOMPARE(w().last_audit(), std::string("admin|bulk_delete|warning|count=1; failed=1"));
    }

    // ---- versions ----

    void restoreKeepsTheCurrentContainerAsAVersion() {
        // A file encrypted once has no versions, so the first restore is expected to end in a
        // notice. Only the re-encryption below creates something to restore.
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path file = tracked_file("draft.txt", "first draft");
        select({file});
        QVERIFY(win.run_action("restore_version"));
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("No saved encrypted versions were found for this file"), 20000);
        w().wait_idle();

        const fs::path staged = w().home.home() / "draft-2.txt";
        write_file(staged, "second draft");
        reencrypt_open_file({}, staged, file, kFilePassword, *win.state().session, "mark", "AESGCM");
        // The bytes of the container about to be replaced, needed later to prove that the restore
        // saved exactly this one.
        const std::string current = read_file(file);
        // A version's label contains text the test cannot know in advance, so the answer is worked
        // out when the dialog opens: the first entry offered, or cancel if there is none.
        Dialogs::instance().answer_with([](const DialogRequest& request) {
            return request.items.isEmpty() ? DialogAnswer::cancel() : DialogAnswer::typed(request.items.front());
        });
        select({file});
        QVERIFY(win.run_action("restore_version"));
        QTRY_COMPARE_WITH_TIMEOUT(w().status(), QString("Encrypted version restored"), 20000);
        w().wait_idle();
        QCOMPARE(decrypted(file, *win.state().session), std::string("first draft"));
        const auto versions = list_file_versions(file.string());
        // One version came from the re-encryption and one from the container the restore replaced:
        // 1 + 1 = 2. Restoring does not use up the version it takes, and the newly saved one is at
        // index 0.
        QCOMPARE(versions.size(), std::size_t(2));
        QCOMPARE(read_file(versions[0].text("version_path")), current);
        const auto items = shown(DialogKind::item);
        QCOMPARE(items.back().text, QString("Choose version:"));
        QVERIFY(items.back().items.front().contains(" | draft.txt."));
    }

    // ---- jobs ----

    void theJobsTabShowsAtMost25RowsAndZeroForAnEmptyTotal() {
        // Creates 30 jobs directly in the store, without running anything, to check the limit on
        // rows, the percentage of an empty job and the reuse of unchanged rows.
        DuzezaDirurWindow& win = signed_in_window();
        win.widgets().tabs->setCurrentWidget(win.widgets().tab_pages["jobs_tab"]);
        wait_jobs();
        // An empty list still holds one item, the placeholder text, so a count of 1 does not mean
        // that there is a job.
        QCOMPARE(jobs().list()->count(), 1);
        QCOMPARE(jobs().list()->item(0)->text(), QString("No queued or interrupted jobs"));
        QCOMPARE(jobs().summary()->text(), QString("No active job"));
        // The last job created, i = 29, has a total of 0 while the others have 100. It is the
        // newest, so it comes first in the store's list and its row must show 0% instead of
        // dividing by zero.
        for (int i = 0; i < 30; ++i)
            create_job("admin", "encrypt", "/nowhere/f" + std::to_string(i), "/nowhere/t", "/nowhere/f" + std::to_string(i),
                       "{}", i == 29 ? 0 : 100);
        wait_jobs();
        QCOMPARE(jobs().list()->count(), 25);
        const auto rows = read_incomplete_jobs("admin");
        QWidget* newest = jobs().row_widget(rows.front().id);
        QVERIFY(newest);
        QCOMPARE(newest->findChild<QLabel*>("job_detail")->text(), QString("encrypt | 0% | 0.0 B / 0.0 B"));
        QCOMPARE(newest->findChild<QLabel*>("job_status")->text(), QString("RUNNING"));
        // The summary counts the rows on display, so 30 running jobs give "Running: 25".
        QVERIFY(jobs().summary()->text().endsWith("Running: 25 | Paused: 0 | Completed: 0"));
        // Nothing changed: the rows are not rebuilt.
        const int rebuilds = jobs().rebuild_count();
        wait_jobs();
        QCOMPARE(jobs().rebuild_count(), rebuilds);
        // A cancel from the tab.
        QTest::mouseClick(job_button(rows.front().id, "cancel_job"), Qt::LeftButton);
        // The store is polled rather than the row, because the view only follows at its next
        // refresh.
        QTRY_COMPARE_WITH_TIMEOUT(get_job(rows.front().id)->text("status"), std::string("cancelled"), 20000);
        wait_jobs();
        // Buttons are looked up again after the refresh, since a changed status can rebuild the
        // rows and leave earlier pointers dangling. A cancelled job stays listed, with Retry on
        // offer and Cancel disabled.
        QVERIFY(job_button(rows.front().id, "retry_job")->isEnabled());
        QVERIFY(!job_button(rows.front().id, "cancel_job")->isEnabled());
        QVERIFY(widgets_missing_names(jobs().list()).isEmpty());
    }

    // The import must still be running when Pause is clicked, so the source is large, and the job
    // is waited for in two places: in the store and as work of this process.
    void pausingARunningImportAndRetryingIt() {
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path source = w().home.home() / "Videos" / "holiday.bin";
        fs::create_directories(source.parent_path());
        {
            // One random block of 1 MiB is written 256 times, which makes 256 MiB without holding
            // that much in memory.
            const Bytes block = random_bytes(1 << 20);
            std::FILE* out = std::fopen(source.c_str(), "wb");
            QVERIFY(out);
            for (int i = 0; i < 256; ++i) std::fwrite(block.data(), 1, block.size(), out);
            std::fclose(out);
        }
        // Taken now because the import encrypts the source in place, after which the original
        // bytes are only reachable by decrypting.
        const std::string digest = sha256_of_file(source);
        win.widgets().tabs->setCurrentWidget(win.widgets().tab_pages["jobs_tab"]);
        Dialogs::instance().answer(DialogAnswer::typed(kFilePassword));  // the new vault's password, again
        win.find_area<VaultView>()->handle_dropped_files({source});
        // The import's job appears running; its Pause stops it through the runner at once.
        std::int64_t id = 0;
        // Called again on each try of the wait below. It stores the newest job's number in id as a
        // side effect, so id is only meaningful once the wait has succeeded.
        auto running = [&id] {
            const auto rows = read_incomplete_jobs("admin");
            if (rows.empty()) return false;
            id = rows.front().id;
            return job_running_in_this_process(id);
        };
        QTRY_VERIFY_WITH_TIMEOUT(running(), 30000);
        wait_jobs();
        QPushButton* pause = job_button(id, "pause_job");
        QVERIFY(pause && pause->isEnabled());
        QTest::mouseClick(pause, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("Encryption paused by operator"), 30000);
        w().wait_idle();
        // A paused import leaves the source plain: the container takes its place only when the run
        // completes.
        QVERIFY(!is_encrypted_file(source));
        wait_jobs();
        QCOMPARE(jobs().row_widget(id)->findChild<QLabel*>("job_status")->text(), QString("PAUSED"));
        QCOMPARE(get_job(id)->text("status"), std::string("paused"));
        QPushButton* retry = job_button(id, "retry_job");
        QVERIFY(retry && retry->isEnabled());

        Dialogs::instance().answer(DialogAnswer::typed(kFilePassword));
        QTest::mouseClick(retry, Qt::LeftButton);
        // A finished job's record is removed from the store, so success shows as its absence, not
        // as a status to compare.
        QTRY_VERIFY_WITH_TIMEOUT(!get_job(id).has_value(), 60000);
        w().wait_idle();
        QVERIFY(is_encrypted_file(source));
        // Decrypted to a separate path, so the container is not touched, and compared by digest
        // with the source as it was before the import.
        const fs::path out = w().home.home() / "check.bin";
        decrypt_stream_to_path({}, source, kFilePassword, out, win.state().session->account_key);
        QVERIFY(sha256_of_file(out) == digest);
        wait_jobs();
        QCOMPARE(jobs().list()->item(0)->text(), QString("No queued or interrupted jobs"));
    }

    // The paused job is made by calling encrypt_file() directly, which avoids having to catch a
    // run in the window at the right moment.
    void aRetryWhoseSourceIsGoneStaysPausedWithTheReason() {
        DuzezaDirurWindow& win = signed_in_window();
        const fs::path source = w().home.home() / "big.bin";
        write_file(source, std::string(3 << 20, 'x'));
        StopSource stop;
        // The progress callback asks for the pause itself, so the 3 MiB encryption stops at a
        // point of its own making and not after a timed wait.
        OperationContext ctx([&](const ProgressReport&) { stop.request_stop(StopReason::pause); }, stop.token());
        // The stop leaves encrypt_file() as an exception. It is swallowed here because the single
        // job left in the store is the result that counts.
        try {
            encrypt_file(ctx, source, kFilePassword, *win.state().session, "", "AESGCM");
        } catch (const std::exception&) {
        }
        const auto rows = read_incomplete_jobs("admin");
        QCOMPARE(rows.size(), std::size_t(1));
        fs::remove(source);
        wait_jobs();
        QTest::mouseClick(job_button(rows[0].id, "retry_job"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w().banner().contains("The source file of this job is missing"), 20000);
        QVERIFY(w().banner().contains(QString::fromStdString(source.filename().string())));
        QCOMPARE(get_job(rows[0].id)->text("status"), std::string("paused"));
        QCOMPARE(shown(DialogKind::text).size(), std::size_t(1));  // only the sign-in code: no password asked
    }

    // ---- notes, password vault ----

    void notesAreSealedHiddenUntilAskedAndCloseOnLock() {
        DuzezaDirurWindow& win = signed_in_window();
        QVERIFY(win.run_action("secure_notes"));
        OwnerListDialog* dialog = nullptr;
        // The macro evaluates its expression again on each try, so the pointer is assigned afresh
        // until the dialog exists and has loaded its rows. The view's text means nothing before
        // that.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = lists().dialog(OwnerListKind::notes)) && !dialog->loading(), 20000);
        QCOMPARE(dialog->view()->toPlainText(), QString("No secure notes."));
        // The answers are consumed in the order the dialog asks: the title first, then the secret
        // text.
        Dialogs::instance().answer(DialogAnswer::typed("Safe"));
        Dialogs::instance().answer(DialogAnswer::typed("combination 31-7-22"));
        QTest::mouseClick(dialog->findChild<QPushButton*>("add_update"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->view()->toPlainText().contains(" | Safe | "), 20000);
        QVERIFY(!dialog->view()->toPlainText().contains("31-7-22"));
        QVERIFY(dialog->view()->toPlainText().contains(QString::fromUtf8(kHiddenSecretText)));
        QTest::mouseClick(dialog->findChild<QPushButton*>("show_secrets"), Qt::LeftButton);
        QVERIFY(dialog->view()->toPlainText().contains("combination 31-7-22"));
        QCOMPARE(dialog->findChild<QPushButton*>("show_secrets")->text(), QString("Hide Secrets"));
        QVERIFY(widgets_missing_names(dialog).isEmpty());
        // Stored sealed: neither the value in the store nor the database file holds the text.
        const auto rows = list_secure_notes("admin");
        QCOMPARE(rows.size(), std::size_t(1));
        QVERIFY(rows[0].text("encrypted_value").find("31-7-22") == std::string::npos);
        // The raw bytes of the database file are searched as well, so a plain copy anywhere in
        // that file would be noticed, not just one in the column read above.
        QVERIFY(read_file(get_db_path()).find("31-7-22") == std::string::npos);

        // Copying puts it on the clipboard until the timer clears it.
        Dialogs::instance().answer_with([](const DialogRequest& r) { return DialogAnswer::typed(r.items.front()); });
        QTest::mouseClick(dialog->findChild<QPushButton*>("copy_secret"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("combination 31-7-22"));
        QCOMPARE(lists().clipboard_timer()->interval(), 30000);
        QVERIFY(w().status().contains("30 seconds"));
        QVERIFY(!w().status().contains("31-7-22"));
        // start(10) replaces the interval, so the clearing code runs after 10 ms instead of 30
        // seconds. The interval therefore has to be checked before this line.
        lists().clipboard_timer()->start(10);
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().isEmpty(), 5000);

        // The password vault too; the lock closes both and clears a copied secret.
        QVERIFY(win.run_action("password_vault"));
        OwnerListDialog* vault = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((vault = lists().dialog(OwnerListKind::password_items)) && !vault->loading(), 20000);
        // A password item asks for three values where a note asks for two: the kind, the title and
        // the secret.
        Dialogs::instance().answer(DialogAnswer::typed("api_key"));
        Dialogs::instance().answer(DialogAnswer::typed("Billing"));
        Dialogs::instance().answer(DialogAnswer::typed("sk-live-7781"));
        QTest::mouseClick(vault->findChild<QPushButton*>("add_update"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(vault->view()->toPlainText().contains(" | api_key | Billing | "), 20000);
        QVERIFY(shown(DialogKind::text).back().masked);  // the secret is typed masked
        Dialogs::instance().answer_with([](const DialogRequest& r) { return DialogAnswer::typed(r.items.front()); });
        QTest::mouseClick(vault->findChild<QPushButton*>("copy_secret"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("sk-live-7781"));
        // A QPointer turns null when its object is destroyed, so the wait below proves that the
        // dialogs are deleted, not merely hidden. The raw pointers must not be used after the
        // lock.
        QPointer<OwnerListDialog> notes_open(dialog), vault_open(vault);
        win.panic_lock();
        QTRY_VERIFY_WITH_TIMEOUT(notes_open.isNull() && vault_open.isNull(), 10000);
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
        w().wait_idle();
        // Locked: the dialogs do not open.
        QVERIFY(win.run_action("secure_notes"));
        // run_action() returns true even while locked, so its result cannot tell whether a dialog
        // opened; looking the dialog up can.
        QVERIFY(!lists().dialog(OwnerListKind::notes));
    }

    // Both lists normalise what is typed, so the tests enter mixed case and compare the line that
    // comes back.
    void recipientsAndExtensionRules() {
        DuzezaDirurWindow& win = signed_in_window();
        QVERIFY(win.run_action("trusted_recipients"));
        OwnerListDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = lists().dialog(OwnerListKind::recipients)) && !dialog->loading(), 20000);
        Dialogs::instance().answer(DialogAnswer::typed("Ada"));
        Dialogs::instance().answer(DialogAnswer::typed("Ada@Example.ORG"));
        QTest::mouseClick(dialog->findChild<QPushButton*>("add_update"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->view()->toPlainText(), QString("Ada | ada@example.org"), 20000);
        dialog->close();

        QVERIFY(win.run_action("file_policy_rules"));
        OwnerListDialog* rules = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((rules = lists().dialog(OwnerListKind::extension_rules)) && !rules->loading(), 20000);
        QCOMPARE(rules->view()->toPlainText(), QString("No extension rules."));
        Dialogs::instance().answer(DialogAnswer::typed("PDF"));
        Dialogs::instance().answer(DialogAnswer::typed("CHACHA20"));
        QTest::mouseClick(rules->findChild<QPushButton*>("add_update"), Qt::LeftButton);
        // "PDF" is stored in lower case with a leading dot, as ".pdf".
        QTRY_COMPARE_WITH_TIMEOUT(rules->view()->toPlainText(), QString(".pdf -> CHACHA20"), 20000);
        // The delete dialog is answered with the rule's whole line as displayed, not with the
        // extension alone.
        Dialogs::instance().answer(DialogAnswer::typed(".pdf -> CHACHA20"));
        QTest::mouseClick(rules->findChild<QPushButton*>("delete_file"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rules->view()->toPlainText(), QString("No extension rules."), 20000);
        rules->close();
    }

private:
    // Kept out of the private slots, where Qt Test would run it as a test. With no audit rows it
    // returns an empty string, so a polling caller simply tries again.
    static std::string last_audit_action() {
        auto rows = list_audit_logs(1);
        return rows.empty() ? std::string() : rows[0].action;
    }
    std::vector<DialogRequest> shown(DialogKind kind) { return w().shown(kind); }
};

// The class is declared in a .cpp file, so its generated moc code has to be included after it, as
// the next line does.
QTEST_MAIN(OpsTest)
#include "ops_test.moc"
