// The settings dialogs driven through the real window: which need a session, what each stores
// (within its bounds, with the settings signature still valid), the secret that is shown once
// and never logged, the masked token, the container dialog on a system that cannot attach
// images, the relay address and test alert, the auto-lock limit, the language, and the
// automatic unmount that waits for the running task.
#include "window_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QSpinBox>

#include <atomic>
#include <thread>

#include "flows/vhd_container.h"
#include "store/access_records.h"
#include "window/settings_dialogs.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// The visible dialog of that key once it opened (its values are read off the UI thread first).
QDialog* wait_dialog(DuzezaDirurWindow& win, const char* key) {
    // Stays null when ten seconds pass without a visible match, so callers test the result before
    // using it.
    QDialog* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            // A closed dialog can still be a child of the window, so a match on the object name is
            // not enough and visibility decides. With several visible matches the last one found
            // is returned.
            for (QDialog* d : win.findChildren<QDialog*>(key))
                if (d->isVisible()) found = d;
            return found != nullptr;
        },
        10000);
    return found;
}

// Looks once, without processing events. Callers that expect a change wrap it in
// QTRY_VERIFY_WITH_TIMEOUT; callers that expect nothing to open let the event loop run first with
// qWait.
bool dialog_open(DuzezaDirurWindow& win, const char* key) {
    for (QDialog* d : win.findChildren<QDialog*>(key))
        if (d->isVisible()) return true;
    return false;
}

// Triggers the action stored under the key, then searches for a dialog whose object name is that
// same key, so the two names must stay equal. Returns null after ten seconds when the action was
// refused.
QDialog* open_dialog(DuzezaDirurWindow& win, const char* key) {
    win.widgets().actions[key]->trigger();
    return wait_dialog(win, key);
}

template <typename T>
T* field(QDialog* dialog, const char* name) {
    // findChild matches the object name and the type T together, so a name that exists on another
    // widget class also gives null.
    T* found = dialog->findChild<T*>(name);
    if (!found) qWarning("no field %s", name);
    return found;
}

void click(QDialog* dialog, const char* button) { QTest::mouseClick(field<QPushButton>(dialog, button), Qt::LeftButton); }

// Asks the table itself instead of get_config, so a key that was never written is told apart from
// one that holds an empty value. The refusal tests use this to show that nothing was stored.
bool has_row(const std::string& key) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        return conn.query_one("SELECT 1 AS x FROM app_config WHERE config_key = ?", {key}).has_value();
    });
}

}  // namespace

class SettingsTest : public WindowTest {
    Q_OBJECT

private slots:
    // Qt Test pairs this slot with the test of the same name without _data and runs that test once
    // per row. The title column serves twice, as the expected window title and as the start of the
    // refusal banner.
    void securityDialogsNeedASession_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("opens_locked");
        QTest::newRow("policy") << "policy_settings" << "Policy Settings" << false;
        QTest::newRow("production") << "production_mode" << "Production Mode" << false;
        QTest::newRow("container") << "container_prep" << "Container Prep" << false;
        QTest::newRow("auto-lock") << "auto_lock_settings" << "Auto-Lock Settings" << false;
        QTest::newRow("language") << "language" << "Language" << true;
        QTest::newRow("mail") << "mail_title" << "Mail delivery" << true;
    }
    void securityDialogsNeedASession() {
        QFETCH(QString, key);
        QFETCH(QString, title);
        QFETCH(bool, opens_locked);
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        const QByteArray name = key.toUtf8();
        // Triggered directly and not through open_dialog, which would spend its full ten seconds
        // waiting for a dialog that most of the rows must not open.
        win.widgets().actions[key.toStdString()]->trigger();
        if (opens_locked) {
            QDialog* dialog = wait_dialog(win, name.constData());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), title);
            dialog->reject();
            return;
        }
        QCOMPARE(w().banner(), title + ": Please log in first");
        // Gives a dialog that opens late time to appear. Without the pause the next check could
        // pass merely because the dialog was not there yet.
        QTest::qWait(200);
        QVERIFY(!dialog_open(win, name.constData()));
        // Signed in, it opens; a lock closes it again.
        w().sign_in();
        QDialog* dialog = open_dialog(win, name.constData());
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), title);
        const QStringList missing = widgets_missing_names(dialog);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
        win.panic_lock();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog_open(win, name.constData()), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!win.lock_pending(), 20000);
    }

    void productionModeStoresBoundedValuesAndShowsTheSecretOnce() {
        w().create_owner();
        // Stored before the window opens, so the dialog finds a token already set. The search
        // below uses only the start of this value, tok-never, and so catches a cut-off token as
        // well as a whole one.
        set_config("central_management_token", "tok-never-shown-1");
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        QDialog* dialog = open_dialog(win, "production_mode");
        QVERIFY(dialog);
        QCOMPARE(dialog->size(), QSize(760, 620));
        auto* token = field<QLineEdit>(dialog, "central_management_token");
        QCOMPARE(token->text(), QString("configured"));
        for (QWidget* child : dialog->findChildren<QWidget*>()) {
            if (auto* edit = qobject_cast<QLineEdit*>(child)) QVERIFY(!edit->text().contains("tok-never"));
            if (auto* label = qobject_cast<QLabel*>(child)) QVERIFY(!label->text().contains("tok-never"));
        }
        QCOMPARE(field<QLineEdit>(dialog, "external_open_timeout_seconds")->text(), QString("60"));
        field<QLineEdit>(dialog, "external_open_timeout_seconds")->setText("1000");
        field<QComboBox>(dialog, "app_mode")->setCurrentIndex(1);
        field<QCheckBox>(dialog, "strict_zero_knowledge_mode")->setChecked(true);
        field<QCheckBox>(dialog, "offline_mfa_enabled")->setChecked(true);
        // These two boxes are set against what saving forces: exports go on and are turned off
        // again, recipient binding goes off and is turned on again. The checks after the click
        // could not pass if the save kept the values as ticked.
        field<QCheckBox>(dialog, "allow_share_exports")->setChecked(true);
        field<QCheckBox>(dialog, "recipient_bound_shares")->setChecked(false);
        // Answers are queued in the order the boxes will appear, and before the click, because a
        // box that comes up while the save runs needs its answer waiting.
        Dialogs::instance().answer(DialogAnswer::yes());  // the secret
        Dialogs::instance().answer(DialogAnswer::yes());  // saved
        click(dialog, "save_changes");
        // The forced switches change on screen at once.
        QVERIFY(!field<QCheckBox>(dialog, "allow_share_exports")->isChecked());
        QVERIFY(field<QCheckBox>(dialog, "disable_recovery_reset")->isChecked());
        QVERIFY(field<QCheckBox>(dialog, "recipient_bound_shares")->isChecked());
        w().wait_idle();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog_open(win, "production_mode"), 5000);

        // The typed 1000 is not refused but lowered to 900. Text that is no number is handled
        // differently and stops the save, as the next test shows.
        QCOMPARE(get_config("external_open_timeout_seconds"), std::string("900"));
        QCOMPARE(get_config("app_mode"), std::string("production"));
        QCOMPARE(get_config("allow_share_exports"), std::string("0"));
        // The field held the word "configured" when the dialog was saved, and that placeholder
        // must not replace the stored token.
        QCOMPARE(get_config("central_management_token"), std::string("tok-never-shown-1"));
        QCOMPARE(list_policy_snapshots(1).at(0).text("policy_name"), std::string("production-mode"));
        QVERIFY(verify_config_signature().valid);

        const std::string secret = get_config("offline_totp_secret");
        // An empty secret would make the contains check on the box below pass for any text, so it
        // is ruled out first.
        QVERIFY(!secret.empty());
        const auto secrets = w().shown(DialogKind::secret);
        QCOMPARE(secrets.size(), std::size_t(1));
        QCOMPARE(secrets[0].title, QString("Offline Verification Ready"));
        QVERIFY(secrets[0].text.contains(QString::fromStdString(secret)));
        QVERIFY(secrets[0].text.contains("otpauth://totp/"));
        const auto infos = w().shown(DialogKind::information);
        QCOMPARE(infos.back().text, QString("Production mode settings saved"));
        // Never through the status line, the banner or the log.
        QVERIFY(!w().status().contains(QString::fromStdString(secret)));
        QVERIFY(!w().banner().contains(QString::fromStdString(secret)));
        QVERIFY(WindowWorld::log_text().find(secret) == std::string::npos);
        // The gates now answer off on screen too.
        w().wait_refreshed();
        // The stored 0 closes the gate and the share button goes with it. isVisibleTo asks whether
        // the button would show if the window did, so the answer does not depend on the window
        // being on screen.
        QVERIFY(!win.feature_allowed("allow_share_exports"));
        QVERIFY(!win.widgets().main_buttons["share_file"]->isVisibleTo(&win));
    }

    void productionModeRefusesATimeOutThatIsNoNumber() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        QDialog* dialog = open_dialog(win, "production_mode");
        QVERIFY(dialog);
        field<QLineEdit>(dialog, "external_open_timeout_seconds")->setText("two minutes");
        // A second, valid change is made as well, so the test can tell a save that stops as a
        // whole from one that skips just the bad field.
        field<QCheckBox>(dialog, "air_gapped_mode")->setChecked(true);
        click(dialog, "save_changes");
        QCOMPARE(w().banner(), QString("Production Mode: External open auto relock must be a whole number of seconds."));
        // No background task is running right after the click, so the refusal comes before any
        // write is handed over.
        QVERIFY(!win.runner().busy());
        QTest::qWait(200);
        QVERIFY(dialog_open(win, "production_mode"));
        QVERIFY(!has_row("app_mode"));
        QVERIFY(!has_row("air_gapped_mode"));
        dialog->reject();
    }

    void policyDialogStoresItsBoundedValues() {
        w().create_owner();
        set_config("performance_ram_open_mb", "5000");  // out of bounds: shown bounded
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        QDialog* dialog = open_dialog(win, "policy_settings");
        QVERIFY(dialog);
        QCOMPARE(dialog->size(), QSize(620, 420));
        // The stored 5000 is shown as 1024. This box is not touched afterwards, yet saving writes
        // 1024 over the 5000, as checked below.
        QCOMPARE(field<QSpinBox>(dialog, "performance_ram_open_mb")->value(), 1024);
        QCOMPARE(field<QSpinBox>(dialog, "policy_min_argon2_memory_mb")->singleStep(), 16);
        QCOMPARE(field<QSpinBox>(dialog, "policy_min_argon2_memory_mb")->suffix(), QString(" MB"));
        QVERIFY(field<QLabel>(dialog, "native_backend_status")->text().startsWith("Native backend: "));
        QVERIFY(field<QLabel>(dialog, "protection_backend_label")->text().contains(" · helper: "));
        field<QSpinBox>(dialog, "policy_min_argon2_memory_mb")->setValue(9999);  // bounded by the box
        field<QSpinBox>(dialog, "policy_versions_to_keep")->setValue(7);
        field<QSpinBox>(dialog, "performance_chunk_size_mb")->setValue(32);
        // Taken before the click so that a refresh caused by closing counts as new. Read later, it
        // could already include that refresh and leave the last check waiting for another.
        const int refreshes = win.refresh_count();
        click(dialog, "save");
        w().wait_idle();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog_open(win, "policy_settings"), 5000);
        // The box cut 9999 to its maximum of 512 at setValue, so 512 is what the save received.
        QCOMPARE(get_config("policy_min_argon2_memory_mb"), std::string("512"));
        QCOMPARE(get_config("policy_versions_to_keep"), std::string("7"));
        QCOMPARE(get_config("performance_chunk_size_mb"), std::string("32"));
        QCOMPARE(get_config("performance_ram_open_mb"), std::string("1024"));
        QVERIFY(verify_config_signature().valid);
        QTRY_VERIFY_WITH_TIMEOUT(win.refresh_count() > refreshes, 5000);  // closing refreshes the views
    }

    void containerDialogChecksAndCannotStartScriptsHere() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        QDialog* dialog = open_dialog(win, "container_prep");
        QVERIFY(dialog);
        auto* path = field<QLineEdit>(dialog, "container_vhd_path");
        auto* size = field<QLineEdit>(dialog, "container_vhd_size_gb");
        QCOMPARE(path->text(), QString::fromStdString((get_app_dir() / "vault" / "MarvolaneVault.vhdx").string()));
        QCOMPARE(size->text(), QString("8"));
        // The state is filled in after the dialog opens, so the label is polled. Its text carries
        // the colour as markup, which is why the next line can search for the colour code.
        QTRY_VERIFY_WITH_TIMEOUT(field<QLabel>(dialog, "container_state")->text().contains("Not mounted. Open External stays blocked."), 5000);
        QVERIFY(field<QLabel>(dialog, "container_state")->text().contains("#8a3c2f"));

        // The extension check runs within the click: the error box is already recorded when click
        // returns. It comes before the store, so no row is written.
        path->setText("D:/images/vault.iso");
        Dialogs::instance().answer(DialogAnswer::yes());
        click(dialog, "save_changes");
        QCOMPARE(w().shown(DialogKind::critical).back().text, QString("VHD path must end with .vhd or .vhdx"));
        QVERIFY(!has_row("container_vhd_path"));

        // The upper-case extension passes and the path is stored exactly as typed, so the check
        // has to ignore case.
        const fs::path image = w().home.home() / "images" / "Vault.VHDX";
        path->setText(QString::fromStdString(image.string()));
        // A size of 0 is raised to 1 and not refused, as the stored value below shows.
        size->setText("0");
        // Saved, administrator approval, then the refusal of this system.
        for (int i = 0; i < 3; ++i) Dialogs::instance().answer(DialogAnswer::yes());
        click(dialog, "create_container");
        // Zero pending answers means that all three boxes have been shown and answered. Only then
        // does waiting for the runner to go idle cover the whole sequence.
        QTRY_COMPARE_WITH_TIMEOUT(Dialogs::instance().pending_answers(), std::size_t(0), 10000);
        w().wait_idle();
        QCOMPARE(get_config("container_vhd_path"), image.string());
        QCOMPARE(get_config("container_vhd_size_gb"), std::string("1"));
        const auto infos = w().shown(DialogKind::information);
        QCOMPARE(infos.at(infos.size() - 2).text, QString("Container prep settings saved"));
        QCOMPARE(infos.back().text,
                 QString("VHD operations require administrator approval. A Windows elevation prompt will open."));
        const auto critical = w().shown(DialogKind::critical);
        QCOMPARE(critical.back().title, QString("Container Prep"));
        QCOMPARE(critical.back().text, QString("PowerShell elevation is only supported on Windows"));

        // Here no image is ever attached: a stored one gates nothing.
        write_file(image, "an image file");
        dialog->reject();
        w().wait_refreshed();
        // The image file now exists at the stored path and the views have been refreshed. The
        // vault must still stay open, with its buttons visible and its root under the default
        // container folder.
        QVERIFY(!win.state().settings.container.blocks_vault());
        win.require_session();  // does not throw
        for (const char* key : {"import_files", "backup", "secure_search", "panic_lock"})
            QVERIFY2(win.widgets().main_buttons[key]->isVisibleTo(&win), key);
        QCOMPARE(win.state().vault_root, win.state().default_container_root / "payload");
    }

    void autoLockChangesTheLimitAtOnce() {
        w().create_owner();
        set_config("session_timeout_minutes", "45");  // not offered: the first entry is selected
        DuzezaDirurWindow& win = w().open_window();
        w().sign_in();
        QDialog* dialog = open_dialog(win, "auto_lock_settings");
        QVERIFY(dialog);
        auto* timeout = field<QComboBox>(dialog, "session_timeout_minutes");
        QStringList entries;
        for (int i = 0; i < timeout->count(); ++i) entries << timeout->itemText(i);
        QCOMPARE(entries, QStringList({"5 minutes", "15 minutes", "30 minutes", "60 minutes"}));
        QCOMPARE(timeout->currentIndex(), 0);
        timeout->setCurrentIndex(2);
        click(dialog, "save_changes");
        // Index 2 is 30 minutes, and 30 * 60 = 1800 seconds. The window's limit is compared before
        // wait_idle, so it has to change within the click, while the stored minutes are read after
        // the write is done.
        QCOMPARE(win.state().session_timeout_seconds, 1800);
        w().wait_idle();
        QCOMPARE(get_session_timeout_minutes(), 30);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog_open(win, "auto_lock_settings"), 5000);
    }

    void languageChangesEveryTextAtOnce() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        QDialog* dialog = open_dialog(win, "language");  // open while locked
        QVERIFY(dialog);
        auto* list = field<QListWidget>(dialog, "app_language");
        QCOMPARE(list->count(), 5);
        QCOMPARE(list->currentItem()->text(), QString("English"));
        list->setCurrentRow(2);
        QCOMPARE(list->currentItem()->text(), QString::fromUtf8("Français"));
        click(dialog, "save");
        // The expected texts come from tr_text and not from literals, so a reworded translation
        // does not break the test. No wait comes first: the window must be retranslated within the
        // click.
        QCOMPARE(win.widgets().sign_in->text(), QString::fromStdString(tr_text("fr", "sign_in")));
        QCOMPARE(win.widgets().menus["menu_file"]->title(), QString::fromStdString(tr_text("fr", "menu_file")));
        // Screen readers announce the accessible name, so it has to change together with the
        // visible text.
        QCOMPARE(win.widgets().sign_in->accessibleName(), win.widgets().sign_in->text());
        QCOMPARE(w().banner(), QString::fromStdString(tr_text("fr", "language") + ": " + tr_text("fr", "restart_language")));
        // A text without French falls back to English.
        QCOMPARE(win.text()("protection_backend_copy"), QString::fromStdString(tr_text("en", "protection_backend_copy")));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog_open(win, "language"), 5000);
        // The stored language is read once the reader is idle. The texts above were compared
        // without this wait, so the screen must not depend on the write having finished.
        win.reader().wait_idle();
        QCOMPARE(get_app_language(), std::string("fr"));
    }

    void mailDialogChecksTheRelayAndSendsATestAlert() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        QDialog* dialog = open_dialog(win, "mail_title");  // open while locked
        QVERIFY(dialog);
        QCOMPARE(dialog->size(), QSize(620, 420));
        auto* relay = field<QLineEdit>(dialog, "api_base_url");
        // No api_base_url row exists at this point, as the check after the refused save shows, so
        // the field displays the address in effect and not merely a stored one.
        QCOMPARE(relay->text(), QString::fromStdString(w().services.fake().base_url()));
        // The fallback is not in effect: its box is hidden and cannot be switched on.
        QVERIFY(!field<QCheckBox>(dialog, "local_code_fallback")->isVisibleTo(dialog));
        // A text ending in three dots means the check is still running. The prefix alone could be
        // met by that waiting text, so both conditions are needed.
        QTRY_VERIFY_WITH_TIMEOUT(field<QLabel>(dialog, "mail_diagnostics")->text().startsWith("Current diagnostics: ") &&
                                     !field<QLabel>(dialog, "mail_diagnostics")->text().endsWith("..."),
                                 10000);

        relay->setText("ftp://relay.example.org");
        click(dialog, "save");
        w().wait_idle();
        QCOMPARE(w().banner(), QString("Mail delivery: API relay URL must start with http:// or https://"));
        QVERIFY(!has_row("api_base_url"));

        // The added slash is removed before storing, so the base address followed by "/" comes
        // back as the plain base address.
        relay->setText(QString::fromStdString(w().services.fake().base_url() + "/"));
        click(dialog, "save");
        w().wait_idle();
        QCOMPARE(get_config("api_base_url"), w().services.fake().base_url());
        QCOMPARE(get_config("mail_dev_fallback"), std::string("0"));
        QCOMPARE(w().banner(), QString("Mail delivery: Mail settings were saved."));

        // Compared as a difference, so earlier mails do not matter and a second copy of the alert
        // would fail the test.
        const std::size_t before = w().services.mail_count();
        click(dialog, "send_test");
        w().wait_idle();
        QCOMPARE(w().services.mail_count(), before + 1);
        const SentMail sent = w().services.mails().back();
        QCOMPARE(sent.to, std::string(kOwner));
        QCOMPARE(sent.subject, std::string("Marvolane test"));
        QCOMPARE(sent.body, std::string("This is a test security alert from Marvolane."));
        QCOMPARE(w().banner(), QString("Mail delivery: Test alert was sent successfully."));

        w().services.set_relay_up(false);
        click(dialog, "send_test");
        w().wait_idle();
        QCOMPARE(win.widgets().notice->property("level").toString(), QString("critical"));
        // The diagnostics line shows the delivery's own message, as the banner does.
        const QString shown = field<QLabel>(dialog, "mail_diagnostics")->text();
        // Cuts off the fixed prefix and keeps the delivery's message. The length test below keeps
        // an empty message from matching a banner that holds nothing but its own prefix.
        const QString message = shown.mid(QString("Current diagnostics: ").size());
        QVERIFY2(message.size() > 10 && w().banner() == "Mail delivery: " + message, qPrintable(shown));
        dialog->reject();
    }

    void mailDialogOffersTheLocalFallbackOnlyWhileInEffect() {
        w().create_owner();
        set_config("mail_dev_fallback", "1");
        DuzezaDirurWindow& win = w().open_window();
        QDialog* dialog = open_dialog(win, "mail_title");
        QVERIFY(dialog);
        auto* fallback = field<QCheckBox>(dialog, "local_code_fallback");
        QVERIFY(fallback->isVisibleTo(dialog));
        QVERIFY(fallback->isChecked());
        // Unticking the box and saving writes 0 over the stored 1, so the fallback can be switched
        // off here.
        fallback->setChecked(false);
        click(dialog, "save");
        w().wait_idle();
        QCOMPARE(get_config("mail_dev_fallback"), std::string("0"));
        dialog->reject();
    }

    void autoUnmountWaitsForTheRunningTask() {
        w().create_owner();
        DuzezaDirurWindow& win = w().open_window();
        std::vector<QString> statuses;
        // Status texts are collected as they arrive, so positions in the vector give the order in
        // which the task and the unmount were announced.
        QObject::connect(&win.notices(), &Notices::status_changed, &win,
                         [&](const QString& text) { statuses.push_back(text); });
        // Written by the test and read by the task on another thread, hence atomic. Until it turns
        // true the task keeps the runner busy, so the unmount is certain to be requested while it
        // runs.
        std::atomic<bool> release{false};
        QVERIFY(win.run_in_background("Writing...", [&](TaskControl&) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }, {}));
        win.request_auto_unmount();
        // Runs the event loop for 100 ms, so that an unmount that did not wait would have had the
        // chance to announce itself.
        QTest::qWait(100);
        QVERIFY(std::find(statuses.begin(), statuses.end(), QString("Unmount Container")) == statuses.end());
        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(std::find(statuses.begin(), statuses.end(), QString("Unmount Container")) != statuses.end(),
                                 5000);
        w().wait_idle();
        const auto writing = std::find(statuses.begin(), statuses.end(), QString("Writing..."));
        const auto unmount = std::find(statuses.begin(), statuses.end(), QString("Unmount Container"));
        // Both iterators point into the same vector, so the smaller one is the earlier status. A
        // missing "Writing..." would give end(), which is not less than unmount, and would fail
        // too.
        QVERIFY(writing < unmount);
    }
};

// Q_OBJECT is used in a source file here, so the moc file must be included below the class;
// without it the meta-object code is missing at link time.
QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
