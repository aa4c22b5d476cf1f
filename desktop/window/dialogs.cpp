/*
 * Puts each modal box of the window behind one gate: a public call describes its box in a
 * DialogRequest, hands it to scripted(), and opens the Qt box only when no prepared answer comes
 * back. The answer queue, the list of requests and the count of unanswered ones belong to the one
 * shared instance, so they carry over from caller to caller until reset(). Nothing here locks that
 * state, and Qt widgets belong to the user-interface thread, so calls must come from there.
 */
#include "window/dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace marvolane {

Dialogs& Dialogs::instance() {
    static Dialogs dialogs;
    return dialogs;
}

// Wrapped as a responder that ignores its request, so fixed and computed answers share one queue:
// answer(yes()) followed by answer_with(f) accepts the first dialog and runs f for the second.
void Dialogs::answer(DialogAnswer answer) {
    answers_.push_back([answer](const DialogRequest&) { return answer; });
}

void Dialogs::answer_with(Responder responder) { answers_.push_back(std::move(responder)); }

// strict_ keeps its value, so a test that turned strict mode on is still strict after a reset.
void Dialogs::reset() {
    answers_.clear();
    shown_.clear();
    unanswered_ = 0;
}

// nullopt tells the caller to open the real box. Any value, a cancel included, means the box must
// stay closed.
std::optional<DialogAnswer> Dialogs::scripted(const DialogRequest& request) {
    shown_.push_back(request);
    if (!answers_.empty()) {
        // Taken off the queue before it runs, so a responder that opens another dialog gets the
        // next answer and not itself again.
        Responder next = std::move(answers_.front());
        answers_.pop_front();
        return next(request);
    }
    // Reached only with an empty queue. The cancel answer has accepted false and button -1, which
    // get_text() turns into nullopt and question() into 1.
    if (strict_) {
        ++unanswered_;
        return DialogAnswer::cancel();
    }
    return std::nullopt;
}

namespace {

void message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

}  // namespace

// What the queued answer says does not matter here: its presence alone keeps the box closed.
void Dialogs::information(QWidget* parent, const QString& title, const QString& text) {
    if (scripted({DialogKind::information, title, text})) return;
    message_box(parent, QMessageBox::Information, title, text);
}

void Dialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    if (scripted({DialogKind::warning, title, text})) return;
    message_box(parent, QMessageBox::Warning, title, text);
}

void Dialogs::critical(QWidget* parent, const QString& title, const QString& text) {
    if (scripted({DialogKind::critical, title, text})) return;
    message_box(parent, QMessageBox::Critical, title, text);
}

void Dialogs::secret(QWidget* parent, const QString& title, const QString& text) {
    if (scripted({DialogKind::secret, title, text})) return;
    message_box(parent, QMessageBox::Information, title, text);
}

int Dialogs::question(QWidget* parent, const QString& title, const QString& text, const QStringList& buttons) {
    // An accepted answer is button 0 whatever its index says. Otherwise the index counts, with -1
    // read as 1: cancel() gives 1, and a refusal with button 2 gives 2.
    if (auto a = scripted({DialogKind::question, title, text, buttons})) return a->accepted ? 0 : (a->button < 0 ? 1 : a->button);
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    // Kept in index order, because QMessageBox arranges its buttons by role and platform.
    std::vector<QAbstractButton*> made;
    if (buttons.isEmpty()) {
        made.push_back(box.addButton(QMessageBox::Yes));
        made.push_back(box.addButton(QMessageBox::No));
        // Enter then answers No, so a stray key press does not confirm the question.
        box.setDefaultButton(QMessageBox::No);
    } else {
        for (int i = 0; i < buttons.size(); ++i)
            made.push_back(box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box.exec();
    for (std::size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i]) return static_cast<int>(i);
    // When none of the listed buttons was clicked, the last one counts: 1 for Yes/No, 2 for three
    // buttons.
    return static_cast<int>(made.size()) - 1;
}

std::optional<QString> Dialogs::get_text(QWidget* parent, const QString& title, const QString& prompt, bool masked,
                                         const QString& initial) {
    if (auto a = scripted({DialogKind::text, title, prompt, {}, masked, initial}))
        return a->accepted ? std::optional<QString>(a->text) : std::nullopt;
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, prompt, masked ? QLineEdit::Password : QLineEdit::Normal,
                                               initial, &ok);
    // OK on an empty field gives an empty string, which callers can tell from the nullopt of a
    // cancel.
    return ok ? std::optional<QString>(text) : std::nullopt;
}

std::optional<QString> Dialogs::get_item(QWidget* parent, const QString& title, const QString& prompt,
                                         const QStringList& items, const QString& current) {
    if (auto a = scripted({DialogKind::item, title, prompt, items, false, current}))
        return a->accepted ? std::optional<QString>(a->text) : std::nullopt;
    bool ok = false;
    // indexOf gives -1 for a text that is not in the list, and max turns that into the first
    // entry: in {a, b, c}, "b" preselects 1 and "x" preselects 0.
    const int index = std::max(0, static_cast<int>(items.indexOf(current)));
    const QString item = QInputDialog::getItem(parent, title, prompt, items, index, false, &ok);
    return ok ? std::optional<QString>(item) : std::nullopt;
}

QStringList Dialogs::open_files(QWidget* parent, const QString& title, const QString& folder, const QString& filter) {
    if (auto a = scripted({DialogKind::open_files, title, filter, {}, false, folder})) return a->accepted ? a->paths : QStringList();
    return QFileDialog::getOpenFileNames(parent, title, folder, filter, nullptr, QFileDialog::DontUseNativeDialog);
}

std::optional<QString> Dialogs::save_file(QWidget* parent, const QString& title, const QString& path,
                                          const QString& filter) {
    if (auto a = scripted({DialogKind::save_file, title, filter, {}, false, path})) {
        if (!a->accepted) return std::nullopt;
        // A test may answer with files() or typed(); the first path wins over the text when both
        // are there.
        return a->paths.isEmpty() ? a->text : a->paths.front();
    }
    const QString chosen =
        QFileDialog::getSaveFileName(parent, title, path, filter, nullptr, QFileDialog::DontUseNativeDialog);
    return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
}

std::optional<QString> Dialogs::directory(QWidget* parent, const QString& title, const QString& folder) {
    if (auto a = scripted({DialogKind::directory, title, {}, {}, false, folder})) {
        if (!a->accepted) return std::nullopt;
        return a->paths.isEmpty() ? a->text : a->paths.front();
    }
    const QString chosen = QFileDialog::getExistingDirectory(
        parent, title, folder, QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
}

bool Dialogs::exec_form(QDialog* dialog) {
    DialogRequest request{DialogKind::form, dialog->windowTitle()};
    // The responder gets the live dialog and can fill its fields, since exec() is skipped for a
    // scripted answer. The caller still owns the dialog, and the recorded pointer is good only
    // while it lives.
    request.form = dialog;
    if (auto a = scripted(request)) return a->accepted;
    return dialog->exec() == QDialog::Accepted;
}

}  // namespace marvolane
