#pragma once
// The watcher of the vault folder: inotify on a thread of its own, one watch per folder (new
// folders are watched as they appear), links never followed and the application's own state never
// entered. A file is reported once it has settled: its size and modification time unchanged for
// the settle time and no other program holding it open, so a file still being written is never
// encrypted half-way. Lost events (a full kernel queue) lead to a rescan.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace marvolane {

struct VaultWatcherOptions {
    std::chrono::milliseconds settle{2000};
    std::chrono::milliseconds poll{250};
    std::filesystem::path app_dir;  // resolved; folders of its own state are not watched
};

class VaultWatcher {
public:
    // Called on the watcher's thread with the resolved path of a settled file.
    using Report = std::function<void(const std::filesystem::path&)>;

    // Starts watching `root` at once; throws when inotify cannot be set up.
    VaultWatcher(std::filesystem::path root, Report report, VaultWatcherOptions options = {});
    // Stops and joins the thread.
    ~VaultWatcher();
    VaultWatcher(const VaultWatcher&) = delete;
    VaultWatcher& operator=(const VaultWatcher&) = delete;

    void stop();
    // Folders watched right now (tests).
    std::size_t watched_folders() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace marvolane
