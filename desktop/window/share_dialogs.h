#pragma once
// Sharing from the vault window: the share dialog that makes a recipient package of the selected
// vault file, and the package list with revocation. The packages themselves are made, listed and
// revoked by flows/sharing on the busy runner; this file only asks and shows.
#include <QDialog>

#include <string>
#include <utility>
#include <vector>

#include "flows/sharing.h"
#include "window/ui_text.h"
#include "window/window_area.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;

namespace marvolane {

class DuzezaDirurWindow;

// The share dialog: recipient, e-mail, share password, expiry and note, with the owner's trusted
// recipients to pick from. "Share File" accepts, "Exit" rejects.
class ShareFileDialog : public QDialog {
    Q_OBJECT
public:
    using Recipient = std::pair<std::string, std::string>;  // name, e-mail
    ShareFileDialog(const UiText& text, std::vector<Recipient> trusted, QWidget* parent = nullptr);
    ShareForm form() const;

private:
    void pick_trusted(int index);

    std::vector<Recipient> trusted_;
    QLineEdit *recipient_ = nullptr, *email_ = nullptr, *password_ = nullptr, *expiry_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QComboBox* trusted_box_ = nullptr;
};

// The package list: one line per package, "Revoke / Restore" accepts, "Close" rejects.
class SharePackagesDialog : public QDialog {
    Q_OBJECT
public:
    SharePackagesDialog(const UiText& text, const QString& listing, QWidget* parent = nullptr);
};

// The window's share actions `share_file` and `share_packages`.
class ShareArea : public WindowArea {
public:
    explicit ShareArea(DuzezaDirurWindow& window);

    // Makes a package of the selected vault file.
    void share_selected_file();
    // Lists the packages and revokes or restores one.
    void manage_share_packages();

private:
    void show_share_dialog(std::vector<ShareFileDialog::Recipient> trusted, bool recipient_bound);
    void fail(const std::string& title_key, const std::exception& e);

    DuzezaDirurWindow& window_;
};

// Builds the area and connects its actions.
void install_share_area(DuzezaDirurWindow& window);

}  // namespace marvolane
