#pragma once
// The owner's small records in the window: secure notes and the password vault (File menu), and
// the trusted recipients and per-extension algorithm rules (actions in no menu). Each is a
// window-modal dialog with a read-only view, "Add / Update", a delete button and "Close"; its
// content is read off the user-interface thread and its changes are saved on the busy runner.
// Secrets are masked until the owner asks to see them; a copied secret leaves the clipboard after
// kClipboardClearSeconds (and at once when the window locks). The notes, password and recipient
// dialogs need a session and close when the window locks.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret_string.h"
#include "flows/owner_lists.h"
#include "window/window_area.h"

class QLabel;
class QPushButton;
class QTextEdit;
class QTimer;

namespace marvolane {

class DuzezaDirurWindow;

inline constexpr int kClipboardClearSeconds = 30;

enum class OwnerListKind { notes, password_items, recipients, extension_rules };

class OwnerListDialog : public QDialog {
    Q_OBJECT
public:
    OwnerListDialog(DuzezaDirurWindow& window, OwnerListKind kind);
    OwnerListKind kind() const { return kind_; }
    void apply_texts();
    // Reads the records again and shows them.
    void reload();
    void add_or_update();
    void remove_one();
    void toggle_secrets();
    void copy_secret();

    // ---- tests and screenshots ----
    QTextEdit* view() const { return view_; }
    bool secrets_shown() const { return revealed_; }
    bool loading() const { return loading_; }

signals:
    // A secret went to the clipboard (its text stays with the area that clears it).
    void secret_copied(const SecretString& secret);

private:
    void render();
    void save(std::function<void()> work);
    QString t(const char* key) const;
    const char* key() const;
    std::optional<UserSession> session() const;
    // False (and the dialog closes) when it needs a session and the window has none.
    bool session_still_open(const std::optional<UserSession>& current);

    DuzezaDirurWindow& window_;
    OwnerListKind kind_;
    QLabel* heading_ = nullptr;
    QTextEdit* view_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QPushButton* copy_ = nullptr;
    std::vector<SealedEntry> entries_;
    std::vector<std::string> lines_;
    bool revealed_ = false;
    bool loading_ = false;
};

class OwnerListsArea : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit OwnerListsArea(DuzezaDirurWindow& window);
    ~OwnerListsArea() override;

    void manage_secure_notes() { open_dialog(OwnerListKind::notes); }
    void manage_password_vault() { open_dialog(OwnerListKind::password_items); }
    void manage_trusted_recipients() { open_dialog(OwnerListKind::recipients); }
    void edit_extension_policies() { open_dialog(OwnerListKind::extension_rules); }

    // ---- WindowArea ----
    void apply_language() override;
    void on_lock() override;

    // The open dialog of that kind (tests, screenshots).
    OwnerListDialog* dialog(OwnerListKind kind) const;
    // True while a copied secret waits to be cleared from the clipboard.
    bool clipboard_pending() const { return copied_.has_value(); }
    QTimer* clipboard_timer() const { return clipboard_timer_; }

private:
    void open_dialog(OwnerListKind kind);
    void remember_copy(const SecretString& secret);
    void clear_clipboard();

    DuzezaDirurWindow& window_;
    std::vector<QPointer<OwnerListDialog>> dialogs_;
    std::optional<SecretString> copied_;
    QTimer* clipboard_timer_ = nullptr;
};

}  // namespace marvolane
