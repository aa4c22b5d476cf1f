#pragma once
// Scoped unlocking of folder entries (the vault folder and its container), shared by every thread
// of the process. A folder is unlocked when the first scope that names it begins and locked again
// only when the last one ends, so the user-interface thread leaving its scope never locks a folder
// that the worker is still inside.
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace marvolane {

class UnlockedDirectory {
public:
    // What happens when the last scope of a folder ends.
    enum class Relock {
        always,         // lock it (the vault's folders are kept locked between operations)
        if_was_locked,  // put back the state the first scope found
    };

    // Empty paths are skipped; the others are unlocked in the order given and locked again in the
    // reverse order.
    explicit UnlockedDirectory(std::vector<std::filesystem::path> paths, Relock relock = Relock::always);
    UnlockedDirectory(std::initializer_list<std::filesystem::path> paths, Relock relock = Relock::always)
        : UnlockedDirectory(std::vector<std::filesystem::path>(paths), relock) {}
    ~UnlockedDirectory();
    UnlockedDirectory(const UnlockedDirectory&) = delete;
    UnlockedDirectory& operator=(const UnlockedDirectory&) = delete;

private:
    std::vector<std::filesystem::path> paths_;
    Relock relock_;
};

// Locks the folder's entry unless a scope holds it open at this moment (that scope locks it when it
// ends). Answers whether it was locked now.
bool lock_directory_unless_in_use(const std::filesystem::path& path);

// Scopes currently open for the folder (0 when none), for tests and diagnostics.
int unlocked_directory_depth(const std::filesystem::path& path);

}  // namespace marvolane
