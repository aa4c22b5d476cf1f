/*
 * Watches the vault folder tree with inotify on a thread of its own and reports each new file once
 * it has stopped changing. An event puts a file into the settling map; after each wake-up the
 * thread compares the stamps there and hands a file to the callback when it has kept still long
 * enough and nobody is seen to hold it open. The constructor sets up the descriptors and the
 * watches before it starts the thread, and from then on the maps belong to that thread and need no
 * lock. stop() sets a flag, wakes the thread through an eventfd and joins it.
 */
#include "flows/vault_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "flows/vault_files.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

using Clock = std::chrono::steady_clock;

// Arrivals are what matters; no event for writing is asked for, so the end of a write is found by
// comparing stamps in check_settled. The two SELF events tell that a watched folder moved or went.
// IN_ONLYDIR and IN_DONT_FOLLOW refuse a path that has become a file or a link since it was
// examined.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

struct Stamp {
    off_t size = -1;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

// Gives nothing for a link, a folder or a missing path, which is how files that are gone leave the
// settling map. Seconds and nanoseconds become one number: 1 s and 5 ns give 1000000005.
std::optional<Stamp> regular_stamp(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Stamp{st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// True when another open file description refers to the file: a writer that has not finished. A
// write lease is granted only when nobody else has the file open; where leases are not available
// (another owner's file, a file system without them) nothing can be told and the answer is false.
bool held_open_elsewhere(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    // A granted lease is given back at once, since it would hold up the next program that opens
    // the file.
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    else held = errno == EAGAIN || errno == EBUSY;
    ::close(fd);
    return held;
}

}  // namespace

struct VaultWatcher::State {
    fs::path root;
    Report report;
    VaultWatcherOptions options;
    int inotify = -1;
    int wake = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> folders{0};
    std::thread thread;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

    // The inode tells whether the folder at the path is still the one that was watched or another
    // that took its name.
    struct Watch {
        fs::path path;
        ino_t inode = 0;
    };
    // Keyed by watch descriptor. The kernel gives the same descriptor for a folder already
    // watched, so watching it again under a new path replaces the old path.
    std::map<int, Watch> watches;
    struct Settling {
        Stamp stamp;
        Clock::time_point since;
    };
    // `since` is when the stamp was last seen to change, or when the file was last found open
    // elsewhere.
    std::map<fs::path, Settling> settling;

    // Runs too when the constructor throws halfway, hence the -1 defaults. Once the thread has
    // started it must be joined before this, as it polls both descriptors.
    ~State() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    // Watches the folder and every folder below it; with `files`, the files already inside (they
    // arrived before their folder was watched) start settling too.
    bool add_tree(const fs::path& folder, bool files) {
        // The watch is set before the folder is read: a file created in between is seen by the
        // walk, by an event or by both, and settle merges the two because it is keyed by path.
        if (!add_folder(folder)) return false;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end && !stopping; it.increment(ec)) {
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_symlink(st)) {
                it.disable_recursion_pending();
            } else if (fs::is_directory(st)) {
                // A folder that is refused takes everything below it out of the walk.
                if (!add_folder(it->path())) it.disable_recursion_pending();
            } else if (files && fs::is_regular_file(st)) {
                settle(it->path());
            }
        }
        return true;
    }

    bool add_folder(const fs::path& folder) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        // The application's own state folders get no watch, so files appearing in them are not
        // picked up by events.
        if (is_application_state(folder, options.app_dir)) return false;
        const int wd = ::inotify_add_watch(inotify, folder.c_str(), kWatchMask);
        if (wd < 0) return false;
        watches[wd] = {folder, st.st_ino};
        folders = watches.size();
        return true;
    }

    void forget(int wd) {
        watches.erase(wd);
        folders = watches.size();
    }

    void settle(const fs::path& path) {
        // A file already settling starts its wait afresh.
        auto stamp = regular_stamp(path);
        if (!stamp) return;
        settling[path] = {*stamp, Clock::now()};
    }

    // Events were lost: every folder is watched again, and the files that changed since the
    // watcher started settle again.
    void rescan() {
        add_tree(root, false);
        std::error_code ec;
        // The margin of one second also takes in files stamped just before the start.
        const auto since = started - std::chrono::seconds(1);
        for (const fs::path& file : walk_vault_files(root).files) {
            auto mtime = fs::last_write_time(file, ec);
            if (ec) continue;
            // The file clock may count from another epoch, so the time is converted before it is
            // compared with the system clock.
            const auto as_system = std::chrono::file_clock::to_sys(mtime);
            if (as_system >= since) settle(file);
        }
    }

    void handle(const inotify_event& event) {
        // Must come before the lookup: an overflow event belongs to no watch and would be dropped
        // as unknown.
        if (event.mask & IN_Q_OVERFLOW) {
            rescan();
            return;
        }
        auto found = watches.find(event.wd);
        if (event.mask & IN_IGNORED) {
            if (found != watches.end()) forget(event.wd);
            return;
        }
        if (found == watches.end()) return;
        if (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) {
            // A folder moved within the vault was watched again under its new name already;
            // one that left (or went) is no longer ours, nor is anything below it.
            struct stat st {};
            // A copy, because the loop below erases the entry that `found` refers to.
            const Watch watch = found->second;
            if (::lstat(watch.path.c_str(), &st) == 0 && st.st_ino == watch.inode) return;
            for (auto it = watches.begin(); it != watches.end();) {
                const auto& p = it->second.path;
                // The added slash keeps neighbours apart: when "/v/a" leaves, "/v/a/b" goes with
                // it and "/v/ab" stays.
                const bool below = p == watch.path || p.native().starts_with(watch.path.native() + "/");
                if (below) {
                    ::inotify_rm_watch(inotify, it->first);
                    // The kernel answers the removal with IN_IGNORED, which then finds no entry
                    // and is passed over.
                    it = watches.erase(it);
                } else {
                    ++it;
                }
            }
            folders = watches.size();
            return;
        }
        // An event without a name concerns the watched folder itself.
        if (event.len == 0 || !(event.mask & (IN_CREATE | IN_MOVED_TO))) return;
        const fs::path path = found->second.path / event.name;
        if (event.mask & IN_ISDIR) add_tree(path, true);
        else settle(path);
    }

    // Reports files whose stamp has held for the settle time. With a settle time of 2 s, a file
    // last seen to change at 10 s is reported at the first check from 12 s on, unless it is open
    // elsewhere.
    void check_settled() {
        const auto now = Clock::now();
        for (auto it = settling.begin(); it != settling.end() && !stopping;) {
            const auto stamp = regular_stamp(it->first);
            if (!stamp) {
                it = settling.erase(it);
                continue;
            }
            if (!(*stamp == it->second.stamp)) {
                it->second = {*stamp, now};
                ++it;
                continue;
            }
            if (now - it->second.since < options.settle) {
                ++it;
                continue;
            }
            if (held_open_elsewhere(it->first)) {
                // A file still held open waits the full settle time again, even if its stamp does
                // not change.
                it->second.since = now;
                ++it;
                continue;
            }
            // The callback runs on the watcher's thread, so no further events are read until it
            // returns.
            report(resolve_path(it->first));
            it = settling.erase(it);
        }
    }

    void run() {
        // The alignment lets each event header be read in place through the cast below.
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stopping) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
            // With nothing settling the thread sleeps until an event or stop() wakes it; otherwise
            // it wakes at the poll interval, since a file that has gone quiet raises no event.
            const int timeout = settling.empty() ? -1 : static_cast<int>(options.poll.count());
            const int ready = ::poll(fds, 2, timeout);
            if (stopping) break;
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                // Reads until the non-blocking descriptor has nothing left. One read can hold many
                // events, each as long as its header plus the `len` bytes of its name.
                for (;;) {
                    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
                    if (n <= 0) break;
                    for (char* p = buffer; p < buffer + n;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(p);
                        handle(*event);
                        p += sizeof(inotify_event) + event->len;
                    }
                }
            }
            check_settled();
        }
    }
};

VaultWatcher::VaultWatcher(fs::path root, Report report, VaultWatcherOptions options)
    : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
    state_->report = std::move(report);
    state_->options = std::move(options);
    state_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state_->inotify < 0) throw OsError(std::string("Cannot watch the vault: ") + std::strerror(errno));
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->wake < 0) throw OsError(std::string("Cannot watch the vault: ") + std::strerror(errno));
    // Files already in the vault are not put to settle. The call fails when the root is missing,
    // is a link or is application state.
    if (!state_->add_tree(state_->root, false)) throw OsError("Cannot watch the vault: " + state_->root.string());
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

VaultWatcher::~VaultWatcher() { stop(); }

void VaultWatcher::stop() {
    // A second call, such as the destructor's after an explicit stop, finds the thread already
    // joined and does nothing.
    if (!state_ || !state_->thread.joinable()) return;
    // Set before the write, so the woken thread sees it. The flag alone would not do, because poll
    // may be sleeping without a timeout.
    state_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wake, &one, sizeof one);
    state_->thread.join();
}

std::size_t VaultWatcher::watched_folders() const { return state_->folders; }

}  // namespace marvolane
