#pragma once
// Every modal question, message box, input box and file chooser of the window goes through here.
// Tests answer them in advance (or from a function that runs when the dialog would open), so no
// test ever waits on a modal; in strict mode a dialog nobody answered is recorded and cancelled.
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QWidget;

namespace marvolane {

enum class DialogKind { information, warning, critical, secret, question, text, item, open_files, save_file, directory, form };

struct DialogRequest {
    DialogKind kind = DialogKind::information;
    QString title;
    QString text;
    QStringList items;        // choices of an item box, button texts of a question
    bool masked = false;      // a password box
    QString initial;          // pre-filled text, selected item, start folder
    QWidget* form = nullptr;  // a form dialog: tests fill its fields (by object name) before answering
};

struct DialogAnswer {
    bool accepted = false;    // OK / Yes / a file was chosen
    QString text;             // typed text or chosen item
    QStringList paths;        // chosen files
    int button = -1;          // index of the question's button that was pressed
    static DialogAnswer yes() { return {true, {}, {}, 0}; }
    static DialogAnswer no() { return {false, {}, {}, 1}; }
    static DialogAnswer cancel() { return {}; }
    static DialogAnswer typed(const QString& t) { return {true, t, {}, 0}; }
    static DialogAnswer files(const QStringList& p) { return {true, {}, p, 0}; }
};

class Dialogs {
public:
    static Dialogs& instance();

    void information(QWidget* parent, const QString& title, const QString& text);
    void warning(QWidget* parent, const QString& title, const QString& text);
    void critical(QWidget* parent, const QString& title, const QString& text);
    // A message that holds a secret (a code, a recovery code): shown once in a modal box, never
    // copied to the status line or the log.
    void secret(QWidget* parent, const QString& title, const QString& text);
    // Yes/No, or the given buttons (the first is the accepting one). Answers the button index.
    int question(QWidget* parent, const QString& title, const QString& text, const QStringList& buttons = {});
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
        return question(parent, title, text) == 0;
    }
    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& prompt, bool masked = false,
                                    const QString& initial = {});
    std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& prompt,
                                    const QStringList& items, const QString& current = {});
    QStringList open_files(QWidget* parent, const QString& title, const QString& folder = {}, const QString& filter = {});
    std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& path = {},
                                     const QString& filter = {});
    std::optional<QString> directory(QWidget* parent, const QString& title, const QString& folder = {});
    // A dialog of the window's own with fields (the share dialog, the package list), shown
    // modally. True when it was accepted.
    bool exec_form(QDialog* dialog);

    // ---- tests ----
    using Responder = std::function<DialogAnswer(const DialogRequest&)>;
    // Answers the next dialog (in the order they are queued).
    void answer(DialogAnswer answer);
    void answer_with(Responder responder);
    // Unanswered dialogs are recorded and cancelled instead of shown.
    void set_strict(bool strict) { strict_ = strict; }
    bool strict() const { return strict_; }
    const std::vector<DialogRequest>& shown() const { return shown_; }
    std::size_t pending_answers() const { return answers_.size(); }
    std::size_t unanswered() const { return unanswered_; }
    void reset();

private:
    std::optional<DialogAnswer> scripted(const DialogRequest& request);
    std::deque<Responder> answers_;
    std::vector<DialogRequest> shown_;
    std::size_t unanswered_ = 0;
    bool strict_ = false;
};

}  // namespace marvolane
