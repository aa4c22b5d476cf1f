/*
 * Carries questions from a worker to the user-interface thread and brings the answers back. A
 * prompt wraps its dialog call in a lambda that writes into a local variable, and on_ui_thread
 * runs that lambda while the caller waits. Locals that hold an answer start as a refusal (no
 * value, or false), so a prompt that could not run returns just that. Once shut_down has set
 * closed_, nothing here resets it.
 */
#include "window/owner_prompts.h"

#include <QStringList>
#include <QThread>
#include <QWidget>

#include "window/dialogs.h"
#include "window/notices.h"
#include "window/ui_text.h"

namespace marvolane {

WindowPrompts::WindowPrompts(QWidget* window, Notices* notices)
    : window_(window), notices_(notices), invoker_(new QObject()) {
    // The invoker has no parent because Qt refuses to move an object that has one; queued calls
    // run in the thread their receiver lives in.
    invoker_->moveToThread(window->thread());
}

WindowPrompts::~WindowPrompts() { shut_down(); }

void WindowPrompts::shut_down() {
    // Set before the delete, so new questions are turned away first. The destructor may call this
    // a second time: the QPointer is null by then and deleting null does nothing.
    closed_ = true;
    // Deleting the invoker drops the questions still waiting for the user-interface thread, which
    // releases the workers blocked on them.
    delete invoker_.data();
}

bool WindowPrompts::on_ui_thread(const std::function<void()>& fn) {
    if (closed_ || !invoker_) return false;
    // A blocking queued call to the caller's own thread would deadlock, so a caller already on
    // that thread runs the function directly.
    if (QThread::currentThread() == invoker_->thread()) {
        fn();
        return true;
    }
    bool ran = false;
    QMetaObject::invokeMethod(
        invoker_.data(), [&] {
            // Asked again on delivery, since closed_ may have changed after the first check; ran
            // then stays false.
            if (closed_) return;
            fn();
            ran = true;
        },
        Qt::BlockingQueuedConnection);
    return ran;
}

void WindowPrompts::show_info(const std::string& title, const std::string& text) {
    on_ui_thread([&] { notices_->show_dialog(NoticeLevel::info, qs(title), qs(text)); });
}

void WindowPrompts::show_error(const std::string& title, const std::string& text) {
    on_ui_thread([&] { notices_->show_dialog(NoticeLevel::critical, qs(title), qs(text)); });
}

std::optional<std::string> WindowPrompts::prompt_secret(const std::string& title, const std::string& prompt) {
    std::optional<std::string> answer;
    on_ui_thread([&] {
        if (auto text = Dialogs::instance().get_text(window_, qs(title), qs(prompt), true)) answer = ss(*text);
    });
    return answer;
}

bool WindowPrompts::ask_yes_no(const std::string& title, const std::string& question) {
    bool yes = false;
    on_ui_thread([&] { yes = Dialogs::instance().ask_yes_no(window_, qs(title), qs(question)); });
    return yes;
}

std::optional<std::filesystem::path> WindowPrompts::select_encrypted_file(const std::filesystem::path& folder,
                                                                           const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return std::nullopt;
    std::optional<std::filesystem::path> chosen;
    on_ui_thread([&] {
        QStringList names;
        for (const auto& file : files) names << qs(file.lexically_relative(folder).string());
        auto picked = Dialogs::instance().get_item(window_, qs(folder.filename().string()), qs(folder.string()), names);
        if (!picked) return;
        // names follows the order of files, so the position of the picked text is the index of the
        // file; -1 for an unknown text leaves nothing chosen.
        const auto index = names.indexOf(*picked);
        if (index >= 0) chosen = files[static_cast<std::size_t>(index)];
    });
    return chosen;
}

}  // namespace marvolane
