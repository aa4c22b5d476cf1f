// The desktop program: crash reporting, the store, first-run setup, then the vault window.
#include <QApplication>

#include <string>
#include <vector>

#include "flows/backup.h"
#include "flows/single_instance.h"
#include "mail/mailer.h"
#include "runtime/app_runtime.h"
#include "store/accounts.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/setup_dialog.h"

int main(int argc, char** argv) {
    using namespace marvolane;
    install_crash_reporting();
    // Every file and message dialog is Qt's own.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    // The desktop entry of the installed package (its icon and window matching).
    QGuiApplication::setDesktopFileName("app.marvolane.Marvolane");

    // A restore cut short by a crash is put back before the store is read.
    finish_interrupted_restore();
    init_database();
    sync_resend_configuration();
    std::string language = get_app_language("en");

    const auto instance = InstanceLock::try_acquire(get_app_dir());
    if (!instance) {
        Dialogs::instance().information(nullptr, "Marvolane",
                                        "Marvolane is already open on this device. Switch to the window that is "
                                        "already running.");
        return 0;
    }

    if (!has_completed_setup()) {
        if (local_profile_requires_recovery()) {
            if (!offer_orphaned_profile_backup(language)) return 13;
            init_database();
        }
        const auto outcome = run_initial_setup(language);
        if (!outcome) return 0;
        language = outcome->language;
    }

    DuzezaDirurWindow window(prepare_window_start(), std::vector<std::string>(argv + 1, argv + argc));
    window.show();
    return app.exec();
}
