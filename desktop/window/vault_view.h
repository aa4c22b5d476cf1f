#pragma once
// The file-list area of the vault window: the vault list with its filter and context menu, the
// file-information drawer, every import path (button, drag and drop, command line, scan wizard),
// the watcher of the vault folder with its queue, and secure search. The work itself is in
// desktop/flows; this area only gathers the fields, runs it on the busy runner and shows it.
#include <QObject>
#include <QString>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/secret_string.h"
#include "flows/file_info.h"
#include "flows/vault_import.h"
#include "flows/vault_list.h"
#include "window/window_area.h"

class QListWidgetItem;
class QMenu;
class QPoint;

namespace marvolane {

class DuzezaDirurWindow;
class VaultWatcher;

class VaultView : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit VaultView(DuzezaDirurWindow& window);
    ~VaultView() override;

    // ---- WindowArea ----
    void apply_language() override;
    void refresh() override;
    void on_lock() override;

    // Gathers the list off the user-interface thread and shows it; a refresh asked for while one
    // runs is run once more after it.
    void refresh_file_list();
    void apply_file_filter();
    void refresh_file_info();
    // The entries of the last refresh, in list order.
    const std::vector<VaultFileEntry>& entries() const { return entries_; }
    bool list_truncated() const { return truncated_; }
    // True while a list gathering runs (tests wait for it).
    bool list_pending() const { return list_pending_; }
    bool file_info_pending() const { return info_pending_ > 0; }

    void import_files();
    void handle_dropped_files(const std::vector<std::filesystem::path>& paths);
    void encrypt_startup_path(const std::filesystem::path& path);
    void run_scan_import_wizard();
    void run_secure_search();

    void start_watcher();
    void stop_watcher();
    bool watcher_running() const { return watcher_ != nullptr; }
    void queue_watched_path(const QString& path);
    void drain_watched_path_queue();
    std::size_t pending_watched_paths() const { return pending_.size(); }
    // The paths the watcher leaves alone for a while (a permanent decrypt adds its plaintext).
    std::shared_ptr<WatchSuppression> watch_suppression() const { return suppression_; }

    // The context menu for the item at `position` of the list (nullptr on empty space or a
    // placeholder); the caller owns it.
    QMenu* build_context_menu(const QPoint& position);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_listing(const VaultListing& listing);
    void apply_findings(const VaultListing& listing);
    // Runs `then` once the vault password typed now is known to be the vault's: it opens a file
    // of the vault, or (with no file to try) the owner typed it once more. Tells the owner and
    // stops otherwise. A watched file needs no strong password and reports only on the status
    // line. False when the check could not start (the runner was busy).
    bool with_confirmed_password(const QString& title_key, bool watched, std::function<void(SecretString)> then);
    void start_import(const QString& title_key, const QString& busy, std::vector<std::filesystem::path> paths);
    void finish_import_paths(const std::vector<std::string>& names);
    void encrypt_watched(const std::filesystem::path& path);
    // Records activity and checks for a session; tells the owner when there is none.
    bool session_ready(const QString& title_key, const QString& dedupe_prefix = {});
    // What an encryption task takes from the window's fields, gathered on this thread.
    struct EncryptFields {
        UserSession session;
        std::string algorithm;
        std::string watermark;
        ImportPlace place;
        std::shared_ptr<SecretString> password;
    };
    EncryptFields encrypt_fields(SecretString password) const;
    void show_task_error(const QString& title_key, const QString& text, const QString& dedupe_prefix = {});
    void trigger_action(const std::string& key);
    ImportPlace import_place() const;
    bool action_enabled(const std::string& key) const;

    DuzezaDirurWindow& window_;
    std::vector<VaultFileEntry> entries_;
    bool truncated_ = false;
    bool container_unmounted_ = false;
    bool list_pending_ = false;
    bool list_again_ = false;
    int info_pending_ = 0;
    int info_generation_ = 0;
    std::shared_ptr<FileInfoCaches> caches_ = std::make_shared<FileInfoCaches>();
    std::shared_ptr<WatchSuppression> suppression_ = std::make_shared<WatchSuppression>();
    std::unique_ptr<VaultWatcher> watcher_;
    std::deque<std::filesystem::path> pending_;
    // The vault password this session has confirmed (cleared on lock).
    std::optional<SecretString> confirmed_password_;
};

}  // namespace marvolane
