/*
 * Prepares the default container, reads the command-line request and checks the process for
 * tracers and preloaded libraries. Folder changes run inside UnlockedDirectory scopes, and
 * lock_directory_unless_in_use skips a folder that such a scope still holds. The runtime check
 * keeps its last answer in a cache shared by all threads, which run_startup_hardening refreshes.
 */
#include "flows/startup.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/items.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "store/config.h"
#include "store/secure_db.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// The link itself is examined, so a dangling symlink still counts as a taken name.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The first free name among "name", "stem-migrated.ext", "stem-migrated-2.ext", ...
fs::path free_name_in(const fs::path& folder, const fs::path& name) {
    if (!exists_no_follow(folder / name)) return folder / name;
    const std::string stem = name.stem().string();
    const std::string ext = name.extension().string();
    // With "a.txt" and "a-migrated.txt" taken, n = 1 fails and n = 2 gives "a-migrated-2.txt".
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? std::string("-migrated") : "-migrated-" + std::to_string(n);
        const fs::path candidate = folder / (stem + suffix + ext);
        if (!exists_no_follow(candidate)) return candidate;
    }
}

void migrate_vault_data(const fs::path& legacy, const fs::path& payload) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // The names are collected first, because renaming entries while iterating would change the
    // folder being listed.
    for (const auto& entry : fs::directory_iterator(legacy, ec)) entries.push_back(entry.path());
    // A failed listing counts as not moved, so the old folder is kept.
    bool all_moved = !ec;
    for (const auto& entry : entries) {
        std::error_code move_ec;
        fs::rename(entry, free_name_in(payload, entry.filename()), move_ec);
        if (move_ec) all_moved = false;
    }
    // Only an emptied folder goes: whatever could not be moved stays where it was.
    if (all_moved) fs::remove(legacy, ec);
}

}  // namespace

fs::path ensure_default_container() {
    const fs::path container = get_app_dir() / "containers" / kDefaultContainerName;
    fs::create_directories(container);
    // Creating or renaming the payload changes the container folder, so it has to be unlocked for
    // the rest of this function.
    UnlockedDirectory open_container({container});
    const fs::path payload = container / kPayloadFolder;
    std::error_code ec;
    const auto status = fs::symlink_status(payload, ec);
    // The status does not follow links, so a symlink to a folder is also moved aside.
    if (fs::exists(status) && !fs::is_directory(status)) {
        const fs::path broken = container / "payload.broken";
        // An older non-folder "payload.broken" is replaced. A folder of that name is kept, and the
        // new one becomes "payload-migrated.broken".
        if (exists_no_follow(broken) && !fs::is_directory(fs::symlink_status(broken, ec))) fs::remove(broken);
        fs::rename(payload, exists_no_follow(broken) ? free_name_in(container, "payload.broken") : broken);
    }
    fs::create_directories(payload);
    const fs::path legacy = get_app_dir() / "vault_data";
    if (fs::is_directory(fs::symlink_status(legacy, ec))) {
        // This scope must end before the lock call below, which would otherwise find the payload
        // in use and skip it.
        UnlockedDirectory open_payload({payload});
        migrate_vault_data(legacy, payload);
    }
    lock_directory_unless_in_use(payload);
    return container;
}

std::optional<StartupRequest> capture_startup_action(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    StartupRequest request;
    std::string candidate = args[0];
    // A lone "--open" does not match and is itself tried as a path. With a path after it,
    // substr(2) turns "--encrypt" into "encrypt".
    if ((args[0] == "--open" || args[0] == "--encrypt") && args.size() > 1) {
        request.action = args[0].substr(2);
        candidate = args[1];
    }
    std::error_code ec;
    if (candidate.empty() || !fs::exists(candidate, ec)) return std::nullopt;
    request.path = fs::path(candidate);
    return request;
}

namespace {

std::mutex g_guard_mutex;
std::optional<RuntimeGuardState> g_guard_cache;
std::chrono::steady_clock::time_point g_guard_time;

RuntimeGuardState compute_runtime_guard() {
    RuntimeGuardState state;
#ifdef __linux__
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is 10 characters long, hence substr(10) below; "TracerPid: 0" yields "0",
        // meaning no tracer.
        if (line.rfind("TracerPid:", 0) != 0) continue;
        const std::string pid = text::trim(std::string_view(line).substr(10));
        if (!pid.empty() && pid != "0") {
            state.debugger_flags.push_back("tracer_attached");
            // The name is an extra: if it cannot be read, the tracer flag alone still marks the
            // risk.
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            if (std::getline(comm, name) && !text::trim(name).empty()) state.reverse_tools.push_back(text::trim(name));
        }
        break;
    }
#endif
    // These variables are checked on every platform, unlike the tracer; a blank value does not
    // count.
    for (const char* name : {"LD_PRELOAD", "LD_AUDIT", "DYLD_INSERT_LIBRARIES"}) {
        const char* value = std::getenv(name);
        if (value && !text::trim(value).empty()) state.debugger_flags.push_back(text::ascii_lower(name));
    }
    state.has_runtime_risk = !state.debugger_flags.empty() || !state.reverse_tools.empty();
    return state;
}

}  // namespace

RuntimeGuardState check_runtime_integrity(bool force) {
    // Held during the computation too, so threads arriving together wait and share one answer.
    std::lock_guard lock(g_guard_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The steady clock keeps the 30 seconds right even when the system time is changed.
    if (force || !g_guard_cache || now - g_guard_time > std::chrono::seconds(30)) {
        g_guard_cache = compute_runtime_guard();
        g_guard_time = now;
    }
    return *g_guard_cache;
}

StartupHardeningResult run_startup_hardening(const fs::path& container_root, const fs::path& vault_root) {
    StartupHardeningResult result;
    lock_directory_unless_in_use(vault_root);
    lock_directory_unless_in_use(container_root);
    // Temp files of encryptions killed before a job recorded them (best effort: a start never fails
    // for it).
    try {
        remove_orphan_partials();
    } catch (const std::exception&) {
    }
    // Forcing also renews the cache, so unforced calls in the next 30 seconds return this answer.
    result.runtime = check_runtime_integrity(true);
    result.config_signature_valid = verify_config_signature().valid;
    return result;
}

}  // namespace marvolane
