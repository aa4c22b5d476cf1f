// The file-list area: imports by the command line and by a drop, the watcher of the vault folder,
// the bounded list, tamper detection, the context menu, the drawer and secure search.
#include "window_fixture.h"

#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QTextEdit>
#include <QUrl>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "engine/container.h"
#include "engine/decryption.h"
#include "flows/keyed_error.h"
#include "flows/open_session.h"
#include "flows/vault_files.h"
#include "store/vault_records.h"
#include "window/vault_view.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVaultPassword = "Vault-Pass-123!";

// Takes the immutable attribute off, as someone outside the program would.
void clear_immutable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

QStringList list_texts(DuzezaDirurWindow& win) {
    QStringList out;
    for (int i = 0; i < win.widgets().file_list->count(); ++i) out << win.widgets().file_list->item(i)->text();
    return out;
}

std::string decrypted(const fs::path& container, const UserSession& session) {
    // Beside the folder, never inside the watched vault folder.
    const fs::path out = container.parent_path().parent_path() / (".check-" + container.filename().string());
    decrypt_stream_to_path({}, container, kVaultPassword, out, session.account_key);
    std::string text = read_file(out);
    fs::remove(out);
    return text;
}

// Every regular file left in the open-session roots of the container.
std::vector<fs::path> left_in_temp_roots(const fs::path& container) {
    std::vector<fs::path> out;
    for (const fs::path& root : open_session_root_candidates(container)) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) out.push_back(it->path());
    }
    return out;
}

}  // namespace

class VaultTest : public WindowTest {
    Q_OBJECT

    VaultView& view() { return *w().window->find_area<VaultView>(); }

    // Waits until the list shows what the disk holds now.
    void wait_list() {
        view().refresh_file_list();
        QTRY_VERIFY_WITH_TIMEOUT(!view().list_pending(), 20000);
        w().wait_idle();
    }

    // Signs in with the vault password typed and answers the one repeat of the first import.
    void sign_in_with_vault_password(bool repeat) {
        w().window->widgets().vault_password->setText(kVaultPassword);
        w().answer_code_from_relay();
        Dialogs::instance().answer(DialogAnswer::no());
        if (repeat) Dialogs::instance().answer(DialogAnswer::typed(kVaultPassword));
        w().click_sign_in();
        QTRY_VERIFY_WITH_TIMEOUT(w().window->state().signed_in(), 20000);
        w().wait_idle();
    }

    void select(const QString& text) {
        QListWidget* list = w().window->widgets().file_list;
        const auto found = list->findItems(text, Qt::MatchExactly);
        QCOMPARE(found.size(), 1);
        list->setCurrentItem(found[0]);
    }

private slots:
    void importsByTheCommandLineAndByADrop() {
        w().create_owner();
        const fs::path first = w().home.home() / "Desktop" / "-first \"quoted\"\nname.txt";
        fs::create_directories(first.parent_path());
        write_file(first, "first secret");
        DuzezaDirurWindow& win = w().open_window({"--encrypt", first.string()});
        sign_in_with_vault_password(true);  // the vault holds no file yet: the password is asked again
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(first), 20000);
        w().wait_idle();
        QCOMPARE(decrypted(first, *win.state().session), std::string("first secret"));
        QCOMPARE(w().status(), QString("1 item(s) were encrypted in the background."));
        wait_list();
        QVERIFY(list_texts(win).join('|').contains("-first"));

        // A drop of a file and of a vanished one: the password is known now, nothing is asked.
        const fs::path second = w().home.home() / "Downloads" / "second.md";
        fs::create_directories(second.parent_path());
        write_file(second, "second secret");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(second.string())),
                      QUrl::fromLocalFile(QString::fromStdString((w().home.home() / "gone.txt").string()))});
        QWidget* target = win.widgets().file_list->viewport();
        // A task of the window's own (the dashboard's walk, a watcher finding) may start the moment
        // the runner is idle: let it end, so the drop is the only work.
        w().wait_idle();
        // A drag enters first: the drop goes to the widget that accepted it.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        QVERIFY(drop.isAccepted());
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(second), 20000);
        w().wait_idle();
        QCOMPARE(decrypted(second, *win.state().session), std::string("second secret"));
        wait_list();
        QVERIFY(list_texts(win).contains("second.md  [Downloads]"));

        // Another password than the vault's is refused before anything is encrypted.
        const fs::path third = w().home.home() / "Desktop" / "third.txt";
        write_file(third, "third");
        win.widgets().vault_password->setText("Other-Pass-456!");
        view().handle_dropped_files({third});
        QTRY_VERIFY2_WITH_TIMEOUT(w().banner().contains("does not open the files already in the vault"), qPrintable(w().banner() + " / " + w().status()), 20000);
        w().wait_idle();
        QCOMPARE(read_file(third), std::string("third"));
    }

    void aFileWrittenIntoTheVaultIsEncryptedOnceItIsComplete() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        sign_in_with_vault_password(false);
        QVERIFY(view().watcher_running());
        // One container in the vault already, so the typed password is checked against it.
        // The first file of the vault asks for the password once more.
        Dialogs::instance().answer(DialogAnswer::typed(kVaultPassword));
        const fs::path seed = win.state().vault_root / "seed.txt";
        write_file(seed, "seed");
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(seed), 20000);
        w().wait_idle();

        // Another process writes a file in pieces over 3 seconds.
        const fs::path file = win.state().vault_root / "incoming.txt";
        std::string whole;
        {
            std::FILE* out = std::fopen(file.c_str(), "wb");
            QVERIFY(out);
            for (int i = 0; i < 4; ++i) {
                const std::string piece = "piece " + std::to_string(i) + "\n";
                std::fputs(piece.c_str(), out);
                std::fflush(out);
                whole += piece;
                QTest::qWait(1000);
                QVERIFY(!is_encrypted_file(file));
            }
            std::fclose(out);
        }
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(file), 20000);
        w().wait_idle();
        QCOMPARE(decrypted(file, *win.state().session), whole);
        wait_list();
        QVERIFY(list_texts(win).contains("incoming.txt"));
        std::vector<std::string> tracked;
        for (const Row& row : list_tracked_files()) tracked.push_back(row.text("target_path"));
        QVERIFY(std::count(tracked.begin(), tracked.end(), resolve_path(file).string()) == 1);

        // Temporary names are left alone.
        write_file(win.state().vault_root / "download.partial", "partial");
        QTest::qWait(3000);
        w().wait_idle();
        QCOMPARE(read_file(win.state().vault_root / "download.partial"), std::string("partial"));
    }

    void aLargeVaultListsItsBoundAndTamperingIsReported() {
        w().create_owner();
        {
            DuzezaDirurWindow& probe = w().open_window();
            const fs::path vault = probe.state().vault_root;
            w().window.reset();
            for (int i = 0; i < 3000; ++i) write_file(vault / ("f" + std::to_string(10000 + i) + ".bin"), "x");
        }
        DuzezaDirurWindow& win = w().open_window();
        wait_list();
        QCOMPARE(view().entries().size(), std::size_t(2500));
        QVERIFY(view().list_truncated());
        QCOMPARE(w().status(), QString("Vault list was limited to keep the UI responsive. Showing 2500 items."));
        QCOMPARE(win.widgets().file_list->item(0)->text(), QString("f10000.bin"));
        for (int i = 0; i < 3000; ++i) fs::remove(win.state().vault_root / ("f" + std::to_string(10000 + i) + ".bin"));

        // A tracked file deleted from outside the program is reported once and leaves the list.
        sign_in_with_vault_password(false);
        const fs::path tracked = w().home.home() / "Documents" / "tracked.txt";
        fs::create_directories(tracked.parent_path());
        write_file(tracked, "tracked");
        Dialogs::instance().answer(DialogAnswer::typed(kVaultPassword));
        view().handle_dropped_files({tracked});
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(tracked), 20000);
        w().wait_idle();
        wait_list();
        QVERIFY(list_texts(win).contains("tracked.txt  [Documents]"));
        clear_immutable(tracked);
        fs::remove(tracked);
        wait_list();
        QTRY_VERIFY_WITH_TIMEOUT(list_tracked_files().empty(), 20000);
        w().wait_idle();
        QVERIFY(!list_texts(win).contains("tracked.txt  [Documents]"));
        QCOMPARE(list_texts(win), QStringList{"No files in vault"});
        int reported = 0;
        for (const auto& row : list_audit_logs(50)) reported += row.action == "unauthorized_delete_detected";
        QCOMPARE(reported, 1);
        wait_list();
        reported = 0;
        for (const auto& row : list_audit_logs(50)) reported += row.action == "unauthorized_delete_detected";
        QCOMPARE(reported, 1);
    }

    void theFilterMenuDrawerAndSearchShowTheVault() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        sign_in_with_vault_password(false);
        for (const char* name : {"minutes.md", "photo.jpg"}) {
            const fs::path file = w().home.home() / "Desktop" / name;
            fs::create_directories(file.parent_path());
            write_file(file, std::string("the secret budget of ") + name);
        }
        Dialogs::instance().answer(DialogAnswer::typed(kVaultPassword));
        view().handle_dropped_files({w().home.home() / "Desktop" / "minutes.md", w().home.home() / "Desktop" / "photo.jpg"});
        QTRY_VERIFY_WITH_TIMEOUT(is_encrypted_file(w().home.home() / "Desktop" / "photo.jpg"), 20000);
        w().wait_idle();
        wait_list();
        QStringList shown = list_texts(win);
        shown.sort();
        QCOMPARE(shown, (QStringList{"minutes.md  [Desktop]", "photo.jpg  [Desktop]"}));

        // The filter, and its placeholder that is never a file.
        win.widgets().filter->setText("PHOTO");
        QCOMPARE(list_texts(win), QStringList{"photo.jpg  [Desktop]"});
        win.widgets().filter->setText("nothing like it");
        QCOMPARE(list_texts(win), QStringList{"No files match the current filter"});
        win.widgets().file_list->setCurrentRow(0);
        QVERIFY_THROWS_EXCEPTION(KeyedError, win.selected_vault_file());
        QVERIFY(!view().build_context_menu(win.widgets().file_list->visualItemRect(win.widgets().file_list->item(0)).center()));
        win.widgets().filter->clear();

        // The context menu: its entries in order, selecting the item under the pointer.
        QListWidget* list = win.widgets().file_list;
        const int photo_row = list->row(list->findItems("photo.jpg  [Desktop]", Qt::MatchExactly).value(0));
        std::unique_ptr<QMenu> menu(view().build_context_menu(list->visualItemRect(list->item(photo_row)).center()));
        QVERIFY(menu);
        QStringList keys;
        for (QAction* action : menu->actions()) keys << (action->isSeparator() ? "-" : action->objectName());
        QCOMPARE(keys, (QStringList{"open_preview", "decrypt_file", "open_external", "-", "share_file", "restore_version",
                                    "delete_file"}));
        QVERIFY(win.selected_vault_file() == resolve_path(w().home.home() / "Desktop" / "photo.jpg"));
        QCOMPARE(list->selectedItems().size(), 1);
        QVERIFY(menu->findChild<QAction*>("open_external")->isEnabled());

        // The drawer of the current file.
        select("minutes.md  [Desktop]");
        QTextEdit* drawer = win.widgets().tab_texts["file_info_tab"];
        QTRY_VERIFY_WITH_TIMEOUT(drawer->toPlainText().startsWith("Name: minutes.md"), 20000);
        const QString info = drawer->toPlainText();
        QVERIFY(info.contains("Integrity: ok"));
        QVERIFY(!info.contains("Algorithm: -"));
        QVERIFY(info.contains("Tags: None"));

        // Secure search: by content, leaving no decrypted copy behind.
        Dialogs::instance().answer(DialogAnswer::typed("  SECRET budget "));
        win.widgets().actions["secure_search"]->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w().status().startsWith("Secure search completed"), 20000);
        QCOMPARE(w().status(), QString("Secure search completed with 1 match(es)"));
        QVERIFY(w().banner().contains("content:minutes.md  [Desktop]"));
        QVERIFY(left_in_temp_roots(win.state().container_root).empty());
    }
};

QTEST_MAIN(VaultTest)
#include "vault_test.moc"
