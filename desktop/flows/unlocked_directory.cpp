#include "flows/unlocked_directory.h"

#include <map>
#include <mutex>
#include <string>

#include "protection/protection.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

struct Entry {
    int depth = 0;
    bool was_locked = false;
};

// One registry for the whole process. The mutex is held while the folder's mode changes, so a
// scope that begins on one thread never sees a folder half-way through another thread's relock.
std::mutex g_mutex;
std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> entries;
    return entries;
}

std::string key_of(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    abs = abs.lexically_normal();
    std::string key = abs.string();
    while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
    return key;
}

}  // namespace

UnlockedDirectory::UnlockedDirectory(std::vector<fs::path> paths, Relock relock) : relock_(relock) {
    std::lock_guard lock(g_mutex);
    try {
        for (auto& path : paths) {
            if (path.empty()) continue;
            Entry& entry = registry()[key_of(path)];
            if (entry.depth == 0) {
                entry.was_locked = is_directory_locked(path);
                unlock_directory_entry(path);
            }
            ++entry.depth;
            paths_.push_back(std::move(path));
        }
    } catch (...) {
        // Undo what was entered so far; the destructor of a half-built object never runs.
        for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
            auto found = registry().find(key_of(*it));
            if (found != registry().end() && --found->second.depth == 0) registry().erase(found);
        }
        throw;
    }
}

UnlockedDirectory::~UnlockedDirectory() {
    std::lock_guard lock(g_mutex);
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
        auto found = registry().find(key_of(*it));
        if (found == registry().end()) continue;
        if (--found->second.depth > 0) continue;
        const bool relock = relock_ == Relock::always || found->second.was_locked;
        registry().erase(found);
        if (!relock) continue;
        try {
            lock_directory_entry(*it);
        } catch (...) {
            // Locking is best effort: a folder that vanished meanwhile has nothing to lock.
        }
    }
}

bool lock_directory_unless_in_use(const fs::path& path) {
    std::lock_guard lock(g_mutex);
    if (registry().count(key_of(path))) return false;
    lock_directory_entry(path);
    return true;
}

int unlocked_directory_depth(const fs::path& path) {
    std::lock_guard lock(g_mutex);
    auto found = registry().find(key_of(path));
    return found == registry().end() ? 0 : found->second.depth;
}

}  // namespace marvolane
