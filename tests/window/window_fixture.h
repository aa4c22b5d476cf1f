#pragma once
// The real vault window on the offscreen platform with a private home, quick key derivation, the
// mail relay and console played locally, and every modal answered by the test (a modal nobody
// answered is cancelled and counted, never shown).
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flows/first_run.h"
#include "mail/security_notifier.h"
#include "mail/verification.h"
#include "runtime/app_runtime.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "support/owner_services.h"
#include "support/temp_dir.h"
#include "window/async_log.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/sign_in.h"
#include "window/store_reader.h"

namespace marvolane::testing {

inline constexpr const char* kOwner = "owner@example.org";
inline constexpr const char* kPassword = "Owner-Pass-1!";

// Interactive widgets below `top` without an accessible name, and state labels whose description
// is not their key (or that carry a name): what a screen reader could not announce.
inline QStringList widgets_missing_names(QWidget* top) {
    QStringList missing;
    for (QWidget* child : top->findChildren<QWidget*>()) {
        if (child->property("state_label").toBool()) {
            if (child->accessibleDescription() != child->objectName() || !child->accessibleName().isEmpty())
                missing << "state label " + child->objectName();
            continue;
        }
        const bool interactive = qobject_cast<QLineEdit*>(child) || qobject_cast<QPushButton*>(child) ||
                                 qobject_cast<QCheckBox*>(child) || qobject_cast<QAbstractSpinBox*>(child) ||
                                 qobject_cast<QComboBox*>(child) || qobject_cast<QListWidget*>(child) ||
                                 qobject_cast<QTextEdit*>(child);
        if (!interactive) continue;
        // The editor inside a combo box or a spin box is named through its owner.
        if (qobject_cast<QLineEdit*>(child) && (qobject_cast<QComboBox*>(child->parentWidget()) ||
                                                qobject_cast<QAbstractSpinBox*>(child->parentWidget())))
            continue;
        if (child->accessibleName().trimmed().isEmpty()) missing << child->metaObject()->className() + QString(" ") + child->objectName();
    }
    return missing;
}

// One test function's world: created in init(), dropped in cleanup().
class WindowWorld {
public:
    WindowWorld() {
        reset_store_caches_for_tests();
        reset_structured_logging_for_tests();
        init_database();
        set_config("policy_min_argon2_memory_mb", "16");
        set_config("performance_chunk_size_mb", "1");
        Dialogs::instance().reset();
        Dialogs::instance().set_strict(true);
    }
    ~WindowWorld() {
        window.reset();
        flush_posted_log_events();
        Dialogs::instance().reset();
        reset_store_caches_for_tests();
        reset_structured_logging_for_tests();
    }

    // The owner as first-run setup leaves it; answers the recovery code.
    std::string create_owner(const std::string& password = kPassword, const std::string& language = "en") {
        SetupRequest request{kOwner, "admin", password, password, language};
        services.add_console_account(kOwner, password);
        return create_local_owner(request);
    }

    DuzezaDirurWindow& open_window(std::vector<std::string> args = {}) {
        window = std::make_unique<DuzezaDirurWindow>(prepare_window_start(), std::move(args));
        window->show();
        (void)QTest::qWaitForWindowExposed(window.get());
        wait_started();
        return *window;
    }

    // The startup hardening runs on the worker 300 ms after start: tests begin after it.
    void wait_started() {
        QTRY_VERIFY_WITH_TIMEOUT(!window->state().runtime_guard_pending && !window->runner().busy(), 20000);
        wait_refreshed();
    }

    // Waits for the next full refresh to land on screen.
    void wait_refreshed() {
        const int before = window->refresh_count();
        window->refresh_all();
        QTRY_VERIFY_WITH_TIMEOUT(window->refresh_count() > before && !window->runner().busy(), 20000);
        window->reader().wait_idle();
        QApplication::processEvents();
    }

    // Answers the next code prompt with the newest code the relay received.
    void answer_code_from_relay() {
        Dialogs::instance().answer_with([this](const DialogRequest&) {
            auto code = services.last_code();
            return code ? DialogAnswer::typed(QString::fromStdString("  " + *code + " ")) : DialogAnswer::cancel();
        });
    }

    // Fills the sign-in card and clicks Sign In; the code prompt and the trust question must have
    // their answers queued already.
    void click_sign_in(const std::string& email = kOwner, const std::string& password = kPassword) {
        WindowWidgets& w = window->widgets();
        w.email->setText(QString::fromStdString(email));
        w.password->setText(QString::fromStdString(password));
        QTest::mouseClick(w.sign_in, Qt::LeftButton);
    }

    void wait_idle() {
        QTRY_VERIFY_WITH_TIMEOUT(!window->runner().busy(), 20000);
        QApplication::processEvents();
        flush_notices();
    }

    // Security notices leave from the notifier's own thread: the relay has them after this.
    void flush_notices() {
        if (auto* queued = dynamic_cast<MailSecurityNotifier*>(window->notifier().get()))
            QVERIFY(queued->flush(std::chrono::seconds(20)));
    }

    // Signs in through the relay and declines device trust.
    void sign_in(const std::string& password = kPassword) {
        answer_code_from_relay();
        Dialogs::instance().answer(DialogAnswer::no());
        click_sign_in(kOwner, password);
        QTRY_VERIFY_WITH_TIMEOUT(window->state().signed_in(), 20000);
        wait_idle();
    }

    // The structured log as written so far ("" before the first record).
    static std::string log_text() {
        flush_posted_log_events();
        std::error_code ec;
        return std::filesystem::exists(get_log_path(), ec) ? read_file(get_log_path()) : std::string();
    }

    QString status() const { return window->notices().status(); }
    QString banner() const { return window->widgets().notice->text(); }

    // The requests of a kind the dialogs layer saw, in order.
    std::vector<DialogRequest> shown(DialogKind kind) const {
        std::vector<DialogRequest> out;
        for (const auto& r : Dialogs::instance().shown())
            if (r.kind == kind) out.push_back(r);
        return out;
    }

    // "user|action|status|details" of the newest audit row.
    static std::string last_audit() {
        auto rows = list_audit_logs(1);
        if (rows.empty()) return {};
        return rows[0].username + "|" + rows[0].action + "|" + rows[0].status + "|" + rows[0].details;
    }

    IsolatedHome home;
    FastKdfEnv kdf;
    ScopedEnv ram{"SECURE_RAMDISK_DIR", (home.home() / "ramdisk").string()};
    OwnerServices services;
    std::unique_ptr<DuzezaDirurWindow> window;
};

// Base of the window test classes: a fresh world for every test function, and no modal left
// unanswered at its end.
class WindowTest : public QObject {
    Q_OBJECT
protected:
    WindowWorld& w() { return *world_; }
    std::unique_ptr<WindowWorld> world_;

private slots:
    void init() { world_ = std::make_unique<WindowWorld>(); }
    void cleanup() {
        QCOMPARE(Dialogs::instance().unanswered(), std::size_t(0));
        world_.reset();
    }
};

}  // namespace marvolane::testing
