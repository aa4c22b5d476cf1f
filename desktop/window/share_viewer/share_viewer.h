#pragma once
// The share viewer: a small window of its own program that opens a share package for its
// recipient. It checks the package's sidecar (revoked, bound to another address, expired) and
// decrypts the package into a private, read-only ".opened" copy shown in its default application.
// The checks and the decryption run on a worker thread; every question and message goes through
// the dialogs layer the vault window uses.
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

#include "window/ui_text.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace marvolane {

class BusyRunner;

class ShareViewer : public QWidget {
    Q_OBJECT
public:
    // `package` preselects a package (the file the desktop entry was opened for).
    explicit ShareViewer(std::string language, std::optional<std::filesystem::path> package = std::nullopt,
                         QWidget* parent = nullptr);
    ~ShareViewer() override;

    // "Choose Share Package".
    void pick_share();
    // "Open Package".
    void open_share();

    const std::optional<std::filesystem::path>& package() const { return package_; }
    // The last copy opened, for tests.
    const std::filesystem::path& last_output() const { return last_output_; }
    BusyRunner& runner() { return *runner_; }
    // Tests keep the default application from starting.
    void set_launch(bool launch) { launch_ = launch; }

private:
    void select(const std::filesystem::path& package);

    UiText text_;
    BusyRunner* runner_ = nullptr;
    QLabel* label_ = nullptr;
    QLineEdit *email_ = nullptr, *password_ = nullptr;
    QPushButton *choose_ = nullptr, *open_ = nullptr;
    std::optional<std::filesystem::path> package_;
    std::filesystem::path last_output_;
    bool launch_ = true;
};

// The viewer's language: the system's when it is one of the five, else English.
std::string share_viewer_language();

}  // namespace marvolane
