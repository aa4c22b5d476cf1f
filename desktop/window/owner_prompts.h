#pragma once
// The owner prompts a core operation gets from the window: each question is asked on the
// user-interface thread through the dialogs layer while the worker waits for the answer.
#include <QObject>
#include <QPointer>

#include <atomic>

#include "base/operation.h"

class QWidget;

namespace marvolane {

class Notices;

class WindowPrompts : public OwnerPrompts {
public:
    WindowPrompts(QWidget* window, Notices* notices);
    ~WindowPrompts() override;
    // From now on every question gets its safe answer at once (the window is closing), and a
    // worker waiting for an answer is released.
    void shut_down();

    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    std::optional<std::string> prompt_secret(const std::string& title, const std::string& prompt) override;
    bool ask_yes_no(const std::string& title, const std::string& question) override;
    std::optional<std::filesystem::path> select_encrypted_file(const std::filesystem::path& folder,
                                                                const std::vector<std::filesystem::path>& files) override;

private:
    // Runs `fn` on the user-interface thread and waits for it; false when it could not run.
    bool on_ui_thread(const std::function<void()>& fn);

    QWidget* window_;
    Notices* notices_;
    QPointer<QObject> invoker_;
    std::atomic<bool> closed_{false};
};

}  // namespace marvolane
