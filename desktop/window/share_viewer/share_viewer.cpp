/*
 * Shows a small window in which a recipient chooses a share package, enters an e-mail and the
 * share password, and has the package opened on a worker. The package comes from the constructor
 * or the file chooser, and both go through select(), which keeps the stored path and the label in
 * step. open_share() copies the fields into a request, and the path of the opened copy comes back
 * to the window thread to be shown. The same runner also clears out old copies at start-up, and
 * its busy signal disables both buttons meanwhile.
 */
#include "share_viewer/share_viewer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/text.h"
#include "flows/sharing.h"
#include "window/busy_runner.h"
#include "window/dialogs.h"
#include "window/style.h"

namespace fs = std::filesystem;

namespace marvolane {

std::string share_viewer_language() {
    // Takes the first two letters of the system locale: tr_TR gives tr and is accepted, while
    // de_DE gives de, which is not in the list and ends up as en.
    const std::string code = ss(QLocale::system().name().left(2).toLower());
    for (const char* known : {"tr", "en", "fr", "es", "ru"})
        if (code == known) return code;
    return "en";
}

ShareViewer::ShareViewer(std::string language, std::optional<fs::path> package, QWidget* parent)
    : QWidget(parent), text_(std::move(language)) {
    const UiText& t = text_;
    setObjectName("share_viewer");
    setWindowTitle(t("share_viewer_title"));
    setStyleSheet(window_style_sheet());
    resize(520, 220);
    runner_ = new BusyRunner(this);

    auto* layout = new QVBoxLayout(this);
    label_ = new QLabel(t("share_viewer_intro"));
    label_->setObjectName("share_viewer_intro");
    // It shows the viewer's state (which package is chosen).
    label_->setProperty("state_label", true);
    label_->setAccessibleDescription("share_viewer_intro");
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    email_ = new QLineEdit;
    email_->setObjectName("share_viewer_email");
    email_->setPlaceholderText(t("share_viewer_email_placeholder"));
    email_->setAccessibleName(t("share_viewer_email_placeholder"));
    password_ = new QLineEdit;
    password_->setObjectName("share_password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(t("share_password"));
    password_->setAccessibleName(t("share_password"));
    choose_ = new QPushButton(t("share_viewer_choose"));
    choose_->setObjectName("share_viewer_choose");
    choose_->setAccessibleName(choose_->text());
    open_ = new QPushButton(t("share_viewer_open"));
    open_->setObjectName("share_viewer_open");
    open_->setAccessibleName(open_->text());
    open_->setDefault(true);

    layout->addWidget(label_);
    layout->addWidget(email_);
    layout->addWidget(password_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(choose_);
    buttons->addStretch(1);
    buttons->addWidget(open_);
    layout->addLayout(buttons);

    connect(choose_, &QPushButton::clicked, this, &ShareViewer::pick_share);
    connect(open_, &QPushButton::clicked, this, &ShareViewer::open_share);
    // The viewer is a plain QWidget, so there is no QDialog to pass Enter on to the default
    // button; this connection makes Enter in the password field open the package.
    connect(password_, &QLineEdit::returnPressed, this, &ShareViewer::open_share);
    // Connected before the clean-up below starts, so that this first task is covered by the signal
    // too.
    connect(runner_, &BusyRunner::busy_changed, this, [this](bool busy, const QString&) {
        choose_->setEnabled(!busy);
        open_->setEnabled(!busy);
    });
    // Needs the label built above, because select() writes the path into it.
    if (package) select(*package);

    // Copies left by earlier runs go once they are old enough; errors do not matter here.
    runner_->start(QString(), [](TaskControl&) { purge_stale_share_outputs(default_share_view_folder()); }, [] {},
                   [](const TaskError&) {});
}

ShareViewer::~ShareViewer() {
    // The runner is stopped and deleted here rather than left to the parent. Qt deletes children
    // in the base class destructor, after members such as text_ and last_output_ are gone, and the
    // runner's callbacks use them through this. Deleting a child also removes it from its parent,
    // so it is not deleted twice.
    if (runner_->busy()) runner_->request_stop(StopReason::cancel);
    delete runner_;
    runner_ = nullptr;
}

void ShareViewer::select(const fs::path& package) {
    // The path is not checked here; a missing or unreadable file comes to light when it is opened.
    package_ = package;
    label_->setText(text_("share_viewer_selected") + "\n" + qs(package.string()));
}

void ShareViewer::pick_share() {
    const QStringList chosen = Dialogs::instance().open_files(this, text_("share_viewer"),
                                                              qs(default_shares_folder().string()),
                                                              text_("share_viewer_filter"));
    // A cancelled chooser returns an empty list and keeps the earlier choice. If several files
    // come back, the first is used.
    if (!chosen.isEmpty()) select(fs::path(ss(chosen.front())));
}

void ShareViewer::open_share() {
    const QString title = text_("share_viewer");
    if (!package_) {
        Dialogs::instance().critical(this, title, kShareChooseFirstText);
        return;
    }
    auto request = std::make_shared<ShareOpenRequest>();
    request->package = *package_;
    request->recipient_email = ss(email_->text());
    request->share_password = SecretString(ss(password_->text()));
    request->launch = launch_;
    // Trimming serves just this test: a password of blanks is refused, but one with a space at
    // either end is sent on with its spaces. An empty e-mail is not stopped here.
    if (text::trim_view(request->share_password.view()).empty()) {
        Dialogs::instance().critical(this, title, kShareEnterPasswordText);
        return;
    }
    runner_->start<fs::path>(
        title,
        [request](TaskControl& control) {
            // The time is taken when the worker starts on the package, not when the button was
            // pressed.
            request->now = std::chrono::system_clock::now();
            return open_share_package(control.context(), *request);
        },
        [this, title](fs::path output) {
            // Stored before the message box opens, since that box blocks until it is dismissed.
            last_output_ = output;
            Dialogs::instance().information(this, title, text_("share_viewer_opened") + "\n" + qs(output.string()));
        },
        [this, title](const TaskError& error) { Dialogs::instance().critical(this, title, error.text); });
}

}  // namespace marvolane
