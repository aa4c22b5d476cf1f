#pragma once
// Reading and cleaning the desktop program's files from outside. The agent may run as root while
// those folders are writable by the user, so nothing below follows a symbolic link, files are
// opened without blocking, and only real session folders are ever removed.
#include <string>
#include <vector>

namespace marvolane::agent::desktop {

inline constexpr const char* kDatabaseFile = "duvudo_diduvazu.db";

// Opens base/comps[0]/.../comps[n-1]; `base` itself may be a link (it is the configured data
// directory), every component below it must not be. The last component is opened with
// `lastFlags` (O_NOFOLLOW and O_CLOEXEC are added). Returns -1 with `err` set on failure.
int openBelow(const std::string& base, const std::vector<std::string>& comps, int lastFlags, int& err);

// True for "session-" followed by lower-case hexadecimal digits, the desktop's session folders.
bool isSessionName(const std::string& name);

// Removes the folder `name` in the directory `dirfd` with everything below it, never following
// links. Returns 0 or the errno of the first failure.
int removeTreeAt(int dirfd, const std::string& name);

struct SessionFolder {
    std::string name;
    long long mtime = 0;
};

// Lists the session folders of one open-session root (relative components below `base`).
// `err` is 0 when listed, else the errno of the failure; `dirfd` is the open root (caller closes)
// or -1.
std::vector<SessionFolder> listSessions(const std::string& base, const std::vector<std::string>& root,
                                        int& dirfd, int& err);

// The two open-session roots inside a data directory.
const std::vector<std::vector<std::string>>& sessionRoots();

bool isPermissionError(int err);

}  // namespace marvolane::agent::desktop
