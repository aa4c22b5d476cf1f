#pragma once
// What the vault list, the imports, the watcher and the search share: their limits, how a vault
// file is named on screen, free names in the container workspace, the walks (which never follow
// links and never enter the application's own state) and the container settings.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/operation.h"
#include "flows/vhd_container.h"

namespace marvolane {

// ---- Limits (environment, with their defaults) ----------------------------------------------

// MARVOLANE_UI_SCAN_LIMIT (2500): most entries the vault list gathers.
std::size_t ui_scan_limit();
// MARVOLANE_UI_SCAN_SECONDS (1.8): most seconds the vault list spends gathering.
double ui_scan_seconds();
// MARVOLANE_SCAN_IMPORT_MAX_FILES (5000): most files one scan-wizard run imports.
std::size_t scan_import_max_files();
// MARVOLANE_SCAN_IMPORT_MAX_SECONDS (600): most seconds one scan-wizard run spends.
double scan_import_max_seconds();
// MARVOLANE_SEARCH_MAX_BYTES (64 MiB): largest container whose content is searched, and most
// plaintext bytes scanned per file.
std::int64_t search_max_bytes();

// ---- Names ----------------------------------------------------------------------------------

// Letters lower-cased across Unicode (as the search compares names); bytes that are not UTF-8 are
// kept as they are.
std::string unicode_lower(std::string_view text);
// "0.0 B", "1.5 KB", ... up to TB, one decimal; a negative count shows as 0.
std::string format_file_size(std::int64_t bytes);
// Absolute, with "." and ".." and the links of its folders resolved (the path itself need not
// exist).
std::filesystem::path resolve_path(const std::filesystem::path& path);
// The path relative to the vault root when it lies inside, else "name  [parent folder]".
std::string display_name_for_path(const std::filesystem::path& path, const std::filesystem::path& vault_root);
// `name` inside `folder` when nothing has it, else "stem-2.ext", "stem-3.ext", ... (the first
// free one). Folders count like files.
std::filesystem::path free_name_in(const std::filesystem::path& folder, const std::string& name);

// ---- Walks ----------------------------------------------------------------------------------

// True for a folder a walk must not enter: one that holds the application directory or its
// database, or one inside the application directory other than the vault folders of its
// containers ("containers/<name>/payload" and below). `app_dir` is resolved.
bool is_application_state(const std::filesystem::path& folder, const std::filesystem::path& app_dir);
// The resolved application directory (empty when it cannot be found).
std::filesystem::path resolved_app_dir();

struct WalkLimits {
    std::size_t max_files = SIZE_MAX;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    StopToken stop;
};
struct WalkResult {
    // Regular files: a folder's own files in name order, then those of each subfolder in turn.
    std::vector<std::filesystem::path> files;
    bool truncated = false;  // a file beyond the limit, the deadline or a stop ended the walk
};
// Every regular file below `root` at all depths, until a limit is reached. Links are skipped, never followed; folders of the application's own state and
// unreadable folders are skipped.
WalkResult walk_vault_files(const std::filesystem::path& root, const WalkLimits& limits = {});

inline constexpr const char* kContainerNotMountedText = "Mount the configured VHD container to access the vault.";

}  // namespace marvolane
