// Link-safe access to the desktop program's data directory.
#include "desktop_files.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvolane::agent::desktop {

namespace {

// Opens, lists and deletes folders below a data directory through open descriptors rather than
// full paths, so a path swapped midway cannot lead a later step elsewhere. openBelow walks down
// one component at a time; listSessions uses it to open a root, filters the entries and hands the
// open descriptor back with the folders it found. The caller passes that descriptor and a folder
// name to removeTreeAt and closes it afterwards. Failures travel as errno values, not as
// exceptions.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Names of a directory's entries, read from its open descriptor (which stays open).
std::vector<std::string> entryNames(int dirfd, int& err) {
    err = 0;
    // closedir closes the descriptor it was given, so the stream gets a copy. Both share one read
    // offset, hence the rewind below: without it a second listing would start where the first
    // ended.
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        err = errno;
        return {};
    }
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(dup));
    if (!d) {
        err = errno;
        ::close(dup);
        return {};
    }
    ::rewinddir(d.get());
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
        errno = 0;
    }
    if (errno != 0) err = errno;
    return names;
}

int removeTreeDepth(int dirfd, const std::string& name, int depth) {
    // The top folder is depth 0, so 256 levels below it are entered and the next gives ELOOP. This
    // bounds the recursion and the descriptors held, one per level.
    if (depth > 256) return ELOOP;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int first = 0;
    int err = 0;
    // The names are all gathered before the first deletion, so removals cannot disturb the
    // directory stream. A child that fails does not stop its siblings.
    for (const std::string& child : entryNames(fd, err)) {
        struct stat st{};
        if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!first) first = errno;
            continue;
        }
        int rc = 0;
        if (S_ISDIR(st.st_mode)) rc = removeTreeDepth(fd, child, depth + 1);
        else if (::unlinkat(fd, child.c_str(), 0) != 0) rc = errno;
        if (rc && !first) first = rc;
    }
    if (err && !first) first = err;
    ::close(fd);
    // With a child left behind this fails too, but `first` already holds the real cause.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno;
    return first;
}

}  // namespace

bool isPermissionError(int err) { return err == EACCES || err == EPERM; }

int openBelow(const std::string& base, const std::vector<std::string>& comps, int lastFlags, int& err) {
    err = 0;
    // With no components, `lastFlags` applies to the base itself.
    int fd = ::open(base.c_str(), (comps.empty() ? lastFlags : O_RDONLY | O_DIRECTORY) | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    for (size_t i = 0; i < comps.size(); ++i) {
        const bool last = i + 1 == comps.size();
        const int flags = (last ? lastFlags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd, comps[i].c_str(), flags);
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (next < 0) {
            err = e;
            return -1;
        }
        fd = next;
    }
    return fd;
}

bool isSessionName(const std::string& name) {
    static const std::string prefix = "session-";
    // "session-" alone is refused, "session-1a" passes, "session-1A" does not.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

int removeTreeAt(int dirfd, const std::string& name) { return removeTreeDepth(dirfd, name, 0); }

const std::vector<std::vector<std::string>>& sessionRoots() {
    static const std::vector<std::vector<std::string>> roots = {
        {"temp", "open_sessions"},
        {"containers", "default.securecontainer", "open_sessions"},
    };
    return roots;
}

std::vector<SessionFolder> listSessions(const std::string& base, const std::vector<std::string>& root,
                                        int& dirfd, int& err) {
    // When reading the entries fails partway, `err` is set but `dirfd` is still open and must be
    // closed.
    dirfd = openBelow(base, root, O_RDONLY | O_DIRECTORY, err);
    if (dirfd < 0) return {};
    std::vector<SessionFolder> out;
    for (const std::string& name : entryNames(dirfd, err)) {
        if (!isSessionName(name)) continue;
        struct stat st{};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        out.push_back({name, static_cast<long long>(st.st_mtim.tv_sec)});
    }
    return out;
}

}  // namespace marvolane::agent::desktop
