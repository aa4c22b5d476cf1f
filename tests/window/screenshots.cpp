// Runs under Xvfb: the first-run dialog, the signed-out and the signed-in window in English and in
// Turkish, saved as PNG files for people to look at (and kept by CI).
#include "window_fixture.h"

#include <QDir>
#include <QPixmap>

#include "window/setup_dialog.h"

using namespace marvolane;
using namespace marvolane::testing;

namespace {

void save(QWidget* widget, const QString& name) {
    QDir().mkpath(MARVOLANE_SCREENSHOT_DIR);
    QApplication::processEvents();
    const QPixmap shot = widget->grab();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QString(MARVOLANE_SCREENSHOT_DIR) + "/" + name + ".png"));
}

// English and one other language.
void languages() {
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("tr") << "tr";
}

}  // namespace

class Screenshots : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QGuiApplication::platformName() != "offscreen" || qEnvironmentVariableIsSet("DISPLAY")); }

    void firstRunDialog_data() { languages(); }
    void firstRunDialog() {
        QFETCH(QString, language);
        WindowWorld world;
        InitialSetupDialog dialog(language.toStdString());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.findChild<QLabel*>("mail_diagnostics")->text() != "...", 10000);
        dialog.findChild<QLineEdit*>("owner_email")->setText(kOwner);
        save(&dialog, "first_run_" + language);
    }

    void window_data() { languages(); }
    void window() {
        QFETCH(QString, language);
        WindowWorld world;
        world.create_owner(kPassword, language.toStdString());
        DuzezaDirurWindow& win = world.open_window();
        QTRY_VERIFY_WITH_TIMEOUT(!win.state().runtime_guard_pending, 10000);
        world.wait_refreshed();
        save(&win, "signed_out_" + language);
        world.sign_in();
        world.wait_refreshed();
        win.notices().show_dialog(NoticeLevel::info, win.text()("app_title"), win.text()("ready"));
        save(&win, "signed_in_" + language);
    }
};

QTEST_MAIN(Screenshots)
#include "screenshots.moc"
