#pragma once
// Permanent decrypt, delete, bulk delete and version restore in the window. The questions, the
// step-up code and the delete credentials are asked on the user-interface thread; every step that
// reads or changes the store or the disk runs on the busy runner (delete, bulk delete and restore
// included, so the window never waits for them).
#include <QObject>
#include <QString>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "window/window_area.h"

namespace marvolane {

class DuzezaDirurWindow;
class OpenFilesArea;

class FileOpsArea : public QObject, public WindowArea {
    Q_OBJECT
public:
    explicit FileOpsArea(DuzezaDirurWindow& window);
    ~FileOpsArea() override;

    void decrypt_selected_file();
    void delete_selected_file();
    void bulk_delete_selected_files();
    void restore_version_dialog();

private:
    struct Selection {
        std::vector<std::filesystem::path> targets;
        std::string username;  // who asked: the session may be over when the work runs
    };
    // Records activity and gives the selected file (or all selected files) with the signed-in
    // user; tells the owner and gives nullopt when there is no session or no selection.
    std::optional<Selection> selection(const char* title_key, const QString& dedupe_prefix, bool all_selected);
    void start_delete(const std::vector<std::filesystem::path>& targets, bool bulk, std::string secret,
                      const std::string& username);
    // Runs `go` now when the runner is free and no lock is pending, else as soon as it is.
    void when_runner_free(std::function<void()> go);
    // A failure before the decrypt task ran: a wrong password is counted first.
    void report_decrypt_failure(const std::filesystem::path& target, const QString& message);
    void notice(const char* title_key, const QString& message, const QString& dedupe_prefix);
    QString shown_text(const std::exception& e) const;
    OpenFilesArea* open_area() const;

    DuzezaDirurWindow& window_;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace marvolane
