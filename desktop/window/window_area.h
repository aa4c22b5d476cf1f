#pragma once
// One area of the vault window (file list, preview, jobs, ...), handed its part of the window by
// DuzezaDirurWindow and told about the window's events. Areas read the window's state through
// WindowContext and never keep a copy of the session.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace marvolane {

class ActionStateRules;
class SecurityNotifier;
class BusyRunner;
class Notices;
class StoreReader;
class UiText;
struct WindowState;

class WindowContext {
public:
    virtual ~WindowContext() = default;
    virtual WindowState& state() = 0;
    virtual BusyRunner& runner() = 0;
    virtual Notices& notices() = 0;
    virtual StoreReader& reader() = 0;
    virtual const UiText& text() const = 0;
    virtual QWidget* window_widget() = 0;
    virtual void refresh_all() = 0;
    virtual void refresh_action_states() = 0;
    virtual void touch_activity() = 0;
    // Throws the sentence the owner sees when nobody is signed in.
    virtual void require_session() = 0;
    virtual void panic_lock() = 0;
    // The file of the current item of the vault list; placeholders are not files. Throws
    // KeyedError("select_vault_file") when there is none.
    virtual std::filesystem::path selected_vault_file() = 0;
    // The files of every selected item, in list order. Throws
    // KeyedError("select_multiple_vault_files") when none is selected.
    virtual std::vector<std::filesystem::path> selected_vault_files() = 0;
    // Where security notices go: queued, sent from the notifier's own thread. Tasks keep the
    // pointer they use, so the notifier outlives any task that still holds it.
    virtual std::shared_ptr<SecurityNotifier> notifier() = 0;
};

class WindowArea {
public:
    virtual ~WindowArea() = default;
    virtual void apply_language() {}
    // Part of every full refresh (after the store's values were read).
    virtual void refresh() {}
    // The session ended (panic lock, inactivity, close): close anything that shows secrets.
    virtual void on_lock() {}
    virtual void on_busy_changed(bool /*busy*/) {}
    // Adds the area's rules for action states.
    virtual void add_action_rules(ActionStateRules& /*rules*/) {}
};

}  // namespace marvolane
