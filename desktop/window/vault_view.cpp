/*
 * Fills the file list and information drawer of the vault window, and takes files into the vault
 * from choosers, drops, the command line, a folder scan and the folder watcher. Reads for the list
 * and the drawer go to the window's reader; encryption and search go to its busy runner, with the
 * fields they need copied first so the tasks do not read widgets. Encryption passes through
 * with_confirmed_password, which remembers a confirmed password until on_lock. Listings land in
 * `entries_`, and apply_file_filter builds the visible rows from there. Rows without a path in
 * Qt::UserRole are placeholders, and the rest of the code relies on that test.
 */
#include "window/vault_view.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <utility>

#include "base/text.h"
#include "flows/device.h"
#include "flows/file_lockout.h"
#include "flows/keyed_error.h"
#include "flows/unlocked_directory.h"
#include "flows/vault_files.h"
#include "flows/vault_search.h"
#include "flows/vault_watcher.h"
#include "store/accounts.h"
#include "store/config.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/store_reader.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// The folder the import choosers start in.
QString import_start_folder() {
    // An unset and an empty HOME are treated alike: the chooser then starts from the root folder.
    const QByteArray env = qgetenv("HOME");
    const fs::path home = env.isEmpty() ? fs::path("/") : fs::path(env.toStdString());
    // The first folder that exists wins. With HOME=/home/u, no Desktop but a Downloads folder, the
    // result is /home/u/Downloads; with none of the three it is /home/u itself.
    for (const char* name : {"Desktop", "Downloads", "Documents"}) {
        // The error_code overload makes an unreadable folder count as absent instead of throwing
        // out of a menu action.
        std::error_code ec;
        if (fs::is_directory(home / name, ec)) return qs((home / name).string());
    }
    return qs(home.string());
}

// The comparison is case-sensitive and sees the last extension alone: "a.pdf.tmp" is ignored,
// while "a.TMP" is not. A file named just ".tmp" has no extension for std::filesystem, so it is
// not ignored either.
bool ignored_watch_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".tmp" || ext == ".partial" || ext == ".version";
}

// Keeps the local files and drops other URLs, so a mixed drag yields just its local part. An empty
// result, also given for null data, tells eventFilter that the drag is not for this view.
std::vector<fs::path> local_files_of(const QMimeData* mime) {
    std::vector<fs::path> out;
    if (!mime || !mime->hasUrls()) return out;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) out.emplace_back(url.toLocalFile().toStdString());
    return out;
}

}  // namespace

VaultView::VaultView(DuzezaDirurWindow& window) : window_(window) {
    WindowWidgets& w = window_.widgets();
    QListWidget* list = w.file_list;
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setAcceptDrops(true);
    // An item view receives its drag events on the viewport, so a filter on the list alone would
    // miss them. The list and the window get the same filter to take drops outside the rows.
    list->viewport()->installEventFilter(this);
    list->installEventFilter(this);
    window_.setAcceptDrops(true);
    window_.installEventFilter(this);

    connect(w.filter, &QLineEdit::textChanged, this, [this] { apply_file_filter(); });
    // Both signals are needed: with extended selection the current item can move without the
    // selection changing, and the other way round. A double refresh is harmless because the
    // generation counter lets the last answer win.
    connect(list, &QListWidget::itemSelectionChanged, this, [this] { refresh_file_info(); });
    connect(list, &QListWidget::currentItemChanged, this, [this] { refresh_file_info(); });
    connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        if (item && !item->data(Qt::UserRole).toString().isEmpty()) trigger_action("open_preview");
    });
    connect(list, &QListWidget::customContextMenuRequested, this, [this, list](const QPoint& position) {
        // The menu has the list as its parent, which would keep it alive until the list dies. The
        // unique_ptr deletes it as soon as exec returns.
        std::unique_ptr<QMenu> menu(build_context_menu(position));
        if (menu) menu->exec(list->viewport()->mapToGlobal(position));
    });
    // The watcher's callback emits this window signal instead of calling the view. With Qt's
    // automatic connection an emit from another thread is queued to this object's thread, so
    // `pending_` is touched on one thread.
    connect(&window_, &DuzezaDirurWindow::watched_path_requested, this, &VaultView::queue_watched_path);
    connect(&window_, &DuzezaDirurWindow::lock_state_changed, this, [this](bool locked) {
        // Only unlocking is handled here; what locking has to drop is done in on_lock.
        if (locked) return;
        start_watcher();
        refresh_file_list();
    });

    window_.set_action_handler("import_files", [this] { import_files(); });
    window_.set_action_handler("scan_import_wizard", [this] { run_scan_import_wizard(); });
    window_.set_action_handler("secure_search", [this] { run_secure_search(); });
    window_.set_watch_queue_handler([this] { drain_watched_path_queue(); });
    window_.set_startup_encrypt_handler([this](const StartupRequest& request) { encrypt_startup_path(request.path); });
}

// The watcher's callback captures `this`, so it goes first, while the other members still exist.
// `pending_` is declared after `watcher_` and would otherwise be destroyed before it.
VaultView::~VaultView() { stop_watcher(); }

void VaultView::apply_language() {
    // The placeholder rows and the drawer's empty text are translated when they are built, so both
    // are built again.
    apply_file_filter();
    refresh_file_info();
}

void VaultView::refresh() { refresh_file_list(); }

// Drops what belongs to the session: queued paths, the confirmed password and the cached file
// information. The closing refresh_file_info also raises the generation, so a drawer read still
// under way cannot put its text back after the lock.
void VaultView::on_lock() {
    stop_watcher();
    pending_.clear();
    confirmed_password_.reset();
    caches_->clear();
    refresh_file_info();
}

// ---- the list -------------------------------------------------------------------------------

void VaultView::refresh_file_list() {
    // One flag stands for any number of requests: three refreshes asked for during a read lead to
    // a single further read.
    if (list_pending_) {
        list_again_ = true;
        return;
    }
    list_pending_ = true;
    const WindowState& state = window_.state();
    const fs::path container = state.container_root, vault = state.vault_root;
    window_.reader().read<VaultListing>(
        [container, vault] { return list_vault_files(vault_list_request(container, vault)); },
        [this](VaultListing listing) {
            // Must be cleared before refresh_file_list is called below, or that call would only
            // set `list_again_` and no read would start.
            list_pending_ = false;
            show_listing(listing);
            // The exchange resets the flag before the new read starts, so requests arriving during
            // that read are counted afresh.
            if (std::exchange(list_again_, false)) refresh_file_list();
        },
        [this](const std::string& error) {
            // After an error `entries_` and the rows stay as they were, and a waiting refresh is
            // still run.
            list_pending_ = false;
            window_.set_status(qs(error));
            if (std::exchange(list_again_, false)) refresh_file_list();
        });
}

void VaultView::show_listing(const VaultListing& listing) {
    // These fields are set before apply_file_filter, which takes the rows and the choice of
    // placeholder from them.
    container_unmounted_ = listing.container_unmounted;
    entries_ = listing.entries;
    truncated_ = listing.truncated;
    apply_file_filter();
    if (listing.truncated) window_.set_status(qs(truncated_list_status(listing.entries.size())));
    window_.refresh_action_states();
    apply_findings(listing);
}

void VaultView::apply_findings(const VaultListing& listing) {
    if (listing.findings.empty() && listing.unguarded.empty()) return;
    // Writing waits for the runner to be free: the next refresh finds them again otherwise.
    if (window_.runner().busy()) return;
    const std::string username = window_.state().signed_in() ? window_.state().session->username : std::string();
    // The listing is captured by copy, so a later refresh can replace `entries_` while the task
    // runs. Neither its outcome nor its error is shown.
    window_.runner().start<ListFindingsOutcome>(
        {}, [listing, username](TaskControl& control) {
                        return apply_list_findings(control.context(), listing, username);
        },
        [](ListFindingsOutcome) {}, [](const TaskError&) {});
}

// Rebuilds the rows from `entries_` without touching the disk, so it can run on each keystroke in
// the filter. The current and selected rows are noted by path first, because clear() deletes the
// items themselves.
void VaultView::apply_file_filter() {
    QListWidget* list = window_.widgets().file_list;
    const QString current = list->currentItem() ? list->currentItem()->data(Qt::UserRole).toString() : QString();
    QStringList selected;
    for (auto* item : list->selectedItems()) selected << item->data(Qt::UserRole).toString();
    // Without the blocker, clearing and refilling the list would start a drawer read for each
    // change of current item or selection. The call to refresh_file_info at the end replaces them
    // with one.
    const QSignalBlocker block(list);
    list->clear();
    if (container_unmounted_) {
        list->addItem(qs(kContainerNotMountedText));
    } else {
        // The filter is trimmed and lowercased, then looked for in both the shown name and the
        // full path. Typing "Tax " searches for "tax", which also keeps a file whose folder is
        // called Taxes.
        const std::string query = unicode_lower(text::trim(ss(window_.widgets().filter->text())));
        for (const VaultFileEntry& entry : entries_) {
            if (!query.empty() && unicode_lower(entry.display).find(query) == std::string::npos &&
                unicode_lower(entry.path.string()).find(query) == std::string::npos)
                continue;
            auto* item = new QListWidgetItem(qs(entry.display), list);
            item->setData(Qt::UserRole, qs(entry.path.string()));
            item->setToolTip(qs(entry.path.string()));
            if (item->data(Qt::UserRole).toString() == current) list->setCurrentItem(item);
            if (selected.contains(item->data(Qt::UserRole).toString())) item->setSelected(true);
        }
        // Tells an empty vault apart from a filter that hides everything. The row gets no
        // Qt::UserRole data, which marks it as a placeholder.
        if (list->count() == 0) list->addItem(window_.text()(entries_.empty() ? "no_files_vault" : "no_files_filter"));
    }
    int files = 0;
    // Counts rows with a path, so a lone placeholder gives 0 and a filter that leaves 3 files
    // gives 3. The figure follows the filter, not the size of the vault.
    for (int i = 0; i < list->count(); ++i) files += !list->item(i)->data(Qt::UserRole).toString().isEmpty();
    window_.widgets().stats["files"].value->setText(QString::number(files));
    window_.refresh_action_states();
    window_.refresh_quick_actions_summary();
    refresh_file_info();
}

// ---- the drawer -----------------------------------------------------------------------------

void VaultView::refresh_file_info() {
    QTextEdit* drawer = window_.widgets().tab_texts["file_info_tab"];
    QListWidget* list = window_.widgets().file_list;
    QListWidgetItem* item = list->currentItem();
    const QString path = item ? item->data(Qt::UserRole).toString() : QString();
    // Raised before the early return too, so clearing the selection also invalidates a read under
    // way. If file A is asked for as generation 5 and file B as 6, A's late answer compares 5 with
    // 6 and is dropped.
    const int generation = ++info_generation_;
    if (path.isEmpty() || !window_.state().signed_in()) {
        drawer->setPlainText(window_.text()("file_info_empty"));
        return;
    }
    FileInfoRequest request{fs::path(ss(path)), ss(item->text()), window_.state().container_root,
                            window_.state().vault_root};
    // A counter and not a flag, since several reads can overlap. Each callback lowers it, even
    // when its text is out of date, or file_info_pending() would stay true.
    ++info_pending_;
    // The lambda holds its own shared_ptr, so the caches outlive the view if the read does.
    auto caches = caches_;
    window_.reader().read<std::string>(
        [request, caches] { return file_info_text(request, *caches); },
        [this, generation, drawer](std::string text) {
            --info_pending_;
            if (generation == info_generation_) drawer->setPlainText(qs(text));
        },
        [this, generation, drawer](const std::string& error) {
            --info_pending_;
            if (generation == info_generation_) drawer->setPlainText(qs(error));
        });
}

// ---- the context menu -----------------------------------------------------------------------

bool VaultView::action_enabled(const std::string& key) const {
    // These two have no button whose state could be asked, so the menu offers them at all times.
    if (key == "open_external" || key == "restore_version") return true;
    auto& buttons = window_.widgets().main_buttons;
    auto found = buttons.find(key);
    // isVisibleTo leaves the window's own visibility out of it: a button hidden within the window
    // disables its menu entry, but a window that is not on screen does not.
    return found != buttons.end() && found->second->isVisibleTo(&window_) && found->second->isEnabled();
}

// Goes through the existing action or button, so the menu obeys the same enabled state as the rest
// of the window. A disabled one ends the call here; it does not fall through to run_action.
void VaultView::trigger_action(const std::string& key) {
    WindowWidgets& w = window_.widgets();
    if (auto found = w.actions.find(key); found != w.actions.end()) {
        if (found->second->isEnabled()) found->second->trigger();
        return;
    }
    if (auto found = w.main_buttons.find(key); found != w.main_buttons.end()) {
        if (found->second->isEnabled()) found->second->click();
        return;
    }
    // Actions of the menu alone (restore a version, open elsewhere) have no widget of their own.
    window_.run_action(key);
}

QMenu* VaultView::build_context_menu(const QPoint& position) {
    QListWidget* list = window_.widgets().file_list;
    QListWidgetItem* item = list->itemAt(position);
    if (!item || item->data(Qt::UserRole).toString().isEmpty()) return nullptr;
    // A right click inside the selection keeps it whole, so the menu acts on all selected files.
    // With rows 1 to 3 selected, a right click on row 4 leaves only row 4 selected.
    if (!item->isSelected()) {
        list->clearSelection();
        list->setCurrentItem(item);
        item->setSelected(true);
    }
    auto* menu = new QMenu(list);
    menu->setObjectName("file_context_menu");
    const UiText& text = window_.text();
    auto add = [&](const std::string& key) {
        QAction* action = menu->addAction(text(key));
        action->setObjectName(qs(key));
        action->setToolTip(text.tooltip(key));
        action->setEnabled(action_enabled(key));
        // The enabled state above is taken when the menu is built; trigger_action checks the
        // widget again when the entry is chosen. `key` is copied because the connection outlives
        // this function.
        connect(action, &QAction::triggered, this, [this, key] { trigger_action(key); });
    };
    add("open_preview");
    add("decrypt_file");
    add("open_external");
    menu->addSeparator();
    add("share_file");
    add("restore_version");
    add("delete_file");
    return menu;
}

// ---- imports --------------------------------------------------------------------------------

ImportPlace VaultView::import_place() const {
    // Hands out the same suppression object that queue_watched_path asks, not a copy, so paths
    // added to it by a task are seen by the watcher's queue.
    return {window_.state().container_root, window_.state().vault_root, suppression_};
}

void VaultView::show_task_error(const QString& title_key, const QString& text, const QString& dedupe_prefix) {
    // The text is part of the dedupe key, so two different errors of one action get different
    // keys. Without a prefix the key stays empty.
    window_.notices().show_dialog(NoticeLevel::critical, window_.text()(ss(title_key)), text,
                                  dedupe_prefix.isEmpty() ? QString() : dedupe_prefix + text);
}

bool VaultView::with_confirmed_password(const QString& title_key, bool watched, std::function<void(SecretString)> then) {
    // A watched file only sets the status line: nobody asked for that encryption.
    auto fail = [this, title_key, watched](const QString& text) {
        if (watched) window_.set_status(text);
        else show_task_error(title_key, text, title_key + ":");
    };
    SecretString password;
    try {
        window_.require_session();
        password = validate_vault_password(ss(window_.widgets().vault_password->text()), !watched);
    } catch (const KeyedError& e) {
        // True means the request was dealt with, not that `then` ran. Returning false would make
        // encrypt_watched put the path back in the queue for an error already reported.
        fail(window_.text()(e.key(), e.what()));
        return true;
    } catch (const std::exception& e) {
        fail(qs(e.what()));
        return true;
    }
    // For a password already confirmed there is no background check, and `then` runs inside this
    // very call.
    if (confirmed_password_ && confirmed_password_->view() == password.view()) {
        then(std::move(password));
        return true;
    }
    const ImportPlace place = import_place();
    // Shared by the task and the callback, so the password is not copied into each closure.
    auto typed = std::make_shared<SecretString>(password);
    return window_.run_in_background<VaultPasswordCheck>(
        window_.text()("import_files"),
        [place, typed](TaskControl& control) {
            return check_vault_password(place, typed->view(), control.context().stop);
        },
        [this, title_key, typed, then, fail](VaultPasswordCheck check) {
            if (check == VaultPasswordCheck::mismatch) {
                fail(qs(kVaultPasswordMismatchText));
                return;
            }
            // A mismatch has returned above; a result other than these two goes straight on to be
            // remembered.
            if (check == VaultPasswordCheck::no_container) {
                // The first file of the vault: the password is typed once more before it is used.
                auto again = Dialogs::instance().get_text(&window_, window_.text()(ss(title_key)),
                                                          window_.text()("repeat_password"), true);
                // Cancelling the repeat ends the import quietly, and the password stays
                // unconfirmed.
                if (!again) return;
                if (SecretString(text::trim(ss(*again))).view() != typed->view()) {
                    fail(qs(kPasswordsDoNotMatchText));
                    return;
                }
            }
            // Remembered before `then` runs, so the next import with the same password skips the
            // check. A different password typed later fails the comparison above and is checked
            // anew.
            confirmed_password_ = *typed;
            then(*typed);
        },
        [fail](const TaskError& error) { fail(error.text); });
}

void VaultView::start_import(const QString& title_key, const QString& busy, std::vector<fs::path> paths) {
    with_confirmed_password(title_key, false, [this, busy, paths = std::move(paths)](SecretString password) {
        // Read after the password is confirmed, so the algorithm and watermark are those in the
        // window at that moment, not those when the import was asked for.
        const EncryptFields fields = encrypt_fields(std::move(password));
        window_.run_in_background<std::vector<std::string>>(
            busy,
            [=](TaskControl& control) {
                                // Built inside the task, so the work of preparing the context does
                                // not hold up the window.
                                const EncryptContext context =
                    build_encrypt_context(fields.session, fields.password->view(), fields.algorithm, fields.watermark);
                VaultImporter importer(control.context(), context, fields.place);
                return importer.import_paths(paths);
            },
            [this](std::vector<std::string> names) { finish_import_paths(names); });
    });
}

void VaultView::finish_import_paths(const std::vector<std::string>& names) {
    window_.set_status(window_.text().format("background_import_complete", {{"count", std::to_string(names.size())}}));
    if (!names.empty()) {
        QStringList lines{window_.text()("vault_import")};
        // At most eight names are listed: an import of 20 files shows the title and 8 names here,
        // while the status line gives the full 20.
        for (std::size_t i = 0; i < names.size() && i < 8; ++i) lines << qs(names[i]);
        window_.widgets().preview_info->setText(lines.join('\n'));
    }
    window_.refresh_all();
}

bool VaultView::session_ready(const QString& title_key, const QString& dedupe_prefix) {
    window_.touch_activity();
    try {
        window_.require_session();
        return true;
    } catch (const std::exception& e) {
        show_task_error(title_key, qs(e.what()), dedupe_prefix);
        return false;
    }
}

// Needs a signed-in session, as `session` is dereferenced without a test. The password moves into
// a shared_ptr so that copying the fields into a task does not copy it.
VaultView::EncryptFields VaultView::encrypt_fields(SecretString password) const {
    return {*window_.state().session, ss(window_.widgets().algorithm->text()), ss(window_.widgets().watermark->text()),
            import_place(), std::make_shared<SecretString>(std::move(password))};
}

void VaultView::import_files() {
    if (!session_ready("import", "import:")) return;
    const UiText& text = window_.text();
    Dialogs& dialogs = Dialogs::instance();
    // The answer is recognised by comparing it with the label, so the offered text and the
    // compared text must stay the same object.
    const QString files_choice = QStringLiteral("Dosya(lar)"), folder_choice = QStringLiteral("Klasör");
    auto choice = dialogs.get_item(&window_, text("import_files"), QString::fromUtf8("Ne içe aktarılsın?"),
                                   {files_choice, folder_choice});
    if (!choice) return;
    std::vector<fs::path> paths;
    if (*choice == folder_choice) {
        auto folder = dialogs.directory(&window_, text("import_files"), import_start_folder());
        if (!folder || folder->isEmpty()) return;
        paths.emplace_back(ss(*folder));
    } else {
        for (const QString& file : dialogs.open_files(&window_, text("import_files"), import_start_folder()))
            paths.emplace_back(ss(file));
    }
    // A cancelled file chooser ends up here with nothing chosen.
    if (paths.empty()) return;
    start_import("import", text("import_files"), std::move(paths));
}

void VaultView::handle_dropped_files(const std::vector<fs::path>& paths) {
    // No session test is made here: with_confirmed_password makes it and shows the error under the
    // drop's own title.
    if (paths.empty() || window_.runner().busy()) return;
    window_.touch_activity();
    start_import("drag_drop", window_.text()("import_files"), paths);
}

void VaultView::encrypt_startup_path(const fs::path& path) {
    start_import("import", qs("Encrypting " + path.filename().string() + "..."), {path});
}

// One filter serves the viewport, the list and the window. Returning false passes the event on to
// the widget's own handling; returning true ends it here.
bool VaultView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // QDragEnterEvent derives from QDragMoveEvent, so this cast holds for both event
            // types.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (local_files_of(drag->mimeData()).empty() || window_.runner().busy()) return false;
            drag->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const auto paths = local_files_of(drop->mimeData());
            // Tested again although the drag was accepted, because a task may have started between
            // the last move and the drop.
            if (paths.empty() || window_.runner().busy()) return false;
            drop->acceptProposedAction();
            handle_dropped_files(paths);
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
    }
}

// ---- scan wizard ----------------------------------------------------------------------------

void VaultView::run_scan_import_wizard() {
    if (!session_ready("scan_import_wizard", "scan-import:")) return;
    const UiText& text = window_.text();
    Dialogs& dialogs = Dialogs::instance();
    auto folder = dialogs.directory(&window_, text("scan_import_wizard"), qs(qgetenv("HOME").toStdString()));
    if (!folder || folder->isEmpty()) return;
    // Cancelling the tag prompt does not cancel the scan; it goes on with an empty tag.
    const std::string tag = ss(dialogs.get_text(&window_, text("scan_import_wizard"), "Auto tag:").value_or(QString()));
    const fs::path root(ss(*folder));
    with_confirmed_password("scan_import_wizard", false, [this, root, tag](SecretString password) {
        const EncryptFields fields = encrypt_fields(std::move(password));
        window_.run_in_background<std::size_t>(
            window_.text()("scan_import_wizard"),
            [=](TaskControl& control) {
                                const EncryptContext context =
                    build_encrypt_context(fields.session, fields.password->view(), fields.algorithm, fields.watermark);
                VaultImporter importer(control.context(), context, fields.place);
                // The scan is bounded both by a number of files and by time, so the count reported
                // may be less than what the folder holds.
                return importer.scan_import_folder(root, text::trim(tag), scan_import_max_files(),
                                                   scan_import_max_seconds());
            },
            [this](std::size_t count) {
                window_.set_status(window_.text().format("imported_encrypted_count", {{"count", std::to_string(count)}}));
                window_.refresh_all();
            },
            [this](const TaskError& error) {
                show_task_error("scan_import_wizard", error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text)),
                                "scan-import:");
            });
    });
}

// ---- secure search --------------------------------------------------------------------------

void VaultView::run_secure_search() {
    if (!session_ready("secure_search")) return;
    const UiText& text = window_.text();
    auto answer = Dialogs::instance().get_text(&window_, text("secure_search"), text("search_text_prompt"));
    if (!answer) return;
    const std::string query = unicode_lower(text::trim(ss(*answer)));
    if (query.empty()) return;
    auto request = std::make_shared<SecureSearchRequest>();
    request->query = query;
    request->password = SecretString(text::trim(ss(window_.widgets().vault_password->text())));
    request->strict_zero_knowledge = window_.state().settings.posture.strict_zero_knowledge;
    // Searches the whole last listing, including rows the filter hides; files left out of a
    // truncated listing are not searched.
    request->entries = entries_;
    request->container_root = window_.state().container_root;
    request->vault_root = window_.state().vault_root;
    request->account_key = window_.state().session->account_key;
    request->max_bytes = search_max_bytes();
    // A file under a wrong-password lock is not tried: a search must not become a way round it.
    request->access_locked = [fingerprint = device_fingerprint()](const std::filesystem::path& path) {
        return file_lock_remaining(path) > 0 || device_file_lock_remaining(path, fingerprint) > 0;
    };
    window_.run_in_background<std::vector<std::string>>(
        text("secure_search"),
        [request](TaskControl& control) {
                        // The qualification is needed: inside the class the plain name would find
                        // the member function, not the free one.
                        return marvolane::run_secure_search(control.context(), *request);
        },
        [this, query](std::vector<std::string> lines) {
            const UiText& text = window_.text();
            QStringList shown;
            // Up to 50 lines are shown, while the status line gives the total: 120 results show 50
            // lines and a count of 120.
            for (std::size_t i = 0; i < lines.size() && i < 50; ++i) shown << qs(lines[i]);
            const QString body = shown.isEmpty() ? text("no_matches") : shown.join('\n');
            // The key holds the query and the number of results, so repeating a search that finds
            // a different number gets a new key.
            window_.notices().show_dialog(NoticeLevel::info, text("secure_search"), body,
                                          qs("search-results:" + query + ":" + std::to_string(lines.size())));
            window_.set_status(text.format("search_completed", {{"count", std::to_string(lines.size())}}));
        },
        [this](const TaskError& error) {
            show_task_error("secure_search", error.key.isEmpty() ? error.text : window_.text()(ss(error.key), ss(error.text)));
        });
}

// ---- the watcher ----------------------------------------------------------------------------

void VaultView::start_watcher() {
    // The old watcher goes first, so that two never report the same folder, and an early return or
    // an error leaves none running.
    stop_watcher();
    try {
        if (requires_mounted_container()) return;
        const fs::path vault = window_.state().vault_root;
        VaultWatcherOptions options;
        options.app_dir = resolved_app_dir();
        // The folders are watched while they are open; the watches stay when they lock again.
        UnlockedDirectory unlocked({window_.state().container_root, vault});
        watcher_ = std::make_unique<VaultWatcher>(
            vault, [this](const fs::path& path) { emit window_.watched_path_requested(qs(path.string())); }, options);
    } catch (const std::exception&) {
        watcher_.reset();  // the vault stays usable without it
    }
}

void VaultView::stop_watcher() { watcher_.reset(); }

void VaultView::queue_watched_path(const QString& text) {
    const fs::path path(ss(text));
    // Suppression and extension are tested on the path as reported, before it is resolved.
    if (suppression_->suppressed(path)) return;
    if (ignored_watch_extension(path)) return;
    const fs::path resolved = resolve_path(path);
    // Compared in resolved form, so several events for one file, or two spellings of its path,
    // take one place in the queue. The order of arrival is kept.
    if (std::find(pending_.begin(), pending_.end(), resolved) == pending_.end()) pending_.push_back(resolved);
    drain_watched_path_queue();
}

void VaultView::drain_watched_path_queue() {
    // All three conditions leave the queue as it is, so the paths wait for a later call. Each call
    // takes one path at most.
    if (window_.runner().busy() || pending_.empty() || !window_.state().signed_in()) return;
    const fs::path path = pending_.front();
    pending_.pop_front();
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is dropped like a folder or a file
    // that has vanished since the event.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        // The next path is taken from the event loop and not by a direct call, so a long run of
        // vanished files does not nest one call per file.
        QTimer::singleShot(0, this, [this] { drain_watched_path_queue(); });
        return;
    }
    encrypt_watched(path);
}

void VaultView::encrypt_watched(const fs::path& path) {
    const QString field = window_.widgets().vault_password->text();
    // Left plain while no usable vault password is typed.
    if (text::trim(ss(field)).size() < 6) {
        QTimer::singleShot(0, this, [this] { drain_watched_path_queue(); });
        return;
    }
    const bool asked = with_confirmed_password("import_files", true, [this, path](SecretString password) {
        const EncryptFields fields = encrypt_fields(std::move(password));
        const bool started = window_.run_in_background<bool>(
            window_.text()("import_files"),
            [=](TaskControl& control) {
                                // Held for the whole encryption, since the file is read and
                                // replaced inside the vault folder itself.
                                UnlockedDirectory unlocked({fields.place.container_root, fields.place.vault_root});
                return encrypt_existing_vault_file(control.context(), path, fields.session, fields.password->view(),
                                                   fields.algorithm, fields.watermark, fields.place.vault_root);
            },
            [this](bool encrypted) {
                if (encrypted) window_.refresh_all();
            },
            [this](const TaskError& error) {
                window_.set_status(error.text);
                // The failed path is not queued again, so one bad file cannot block those behind
                // it.
                QTimer::singleShot(0, this, [this] { drain_watched_path_queue(); });
            });
        // The runner was taken in the meantime: the path returns to the front and keeps its turn.
        if (!started) pending_.push_front(path);
    });
    // Reached with false only when the password check could not start. `then` has not run in that
    // case, so the path is not put back twice.
    if (!asked) pending_.push_front(path);
}

}  // namespace marvolane
