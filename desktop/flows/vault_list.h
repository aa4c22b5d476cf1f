#pragma once
// The vault list: the files inside the vault folder and the tracked files elsewhere, gathered
// within a bound of entries and time, and what the gathering noticed that needs writing: tracked
// items deleted or unlocked from outside, and containers whose guard was taken off.
//
// Gathering (list_vault_files) only reads, so it may run beside other work; the writing
// (apply_list_findings) runs with the window's other file work, one task at a time, and checks
// every finding again first: an item that a delete of our own removed meanwhile is not reported.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/operation.h"
#include "flows/vault_files.h"

namespace marvolane {

struct VaultFileEntry {
    std::string display;          // the text shown
    std::filesystem::path path;   // resolved, absolute

    bool operator==(const VaultFileEntry&) const = default;
};

struct VaultListRequest {
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    bool container_only = false;  // tracked files are not listed
    std::size_t limit = 2500;
    double seconds = 1.8;
};
// The request with the limits of the environment and the container-only setting.
VaultListRequest vault_list_request(const std::filesystem::path& container_root, const std::filesystem::path& vault_root);

// A tracked item that changed from outside.
struct TrackedFinding {
    enum class Kind { deleted, unlocked };
    Kind kind = Kind::deleted;
    std::string target;  // as the tracked row stores it

    bool operator==(const TrackedFinding&) const = default;
};

struct VaultListing {
    std::vector<VaultFileEntry> entries;  // vault folder first (path order), then tracked files
    bool truncated = false;               // the bound of entries or time ended the gathering
    bool container_unmounted = false;     // a disk-image container keeps the vault closed
    std::vector<TrackedFinding> findings;
    std::vector<std::filesystem::path> unguarded;  // listed containers without their guard
};

// Gathers the list. Reads only; a stop request ends it early (marked truncated).
VaultListing list_vault_files(const VaultListRequest& request, const StopToken& stop = {});

struct ListFindingsOutcome {
    int reported = 0;     // tracked rows reported and removed
    int reguarded = 0;    // containers guarded again
    int left_alone = 0;   // containers whose content no longer matches their delete token
};
// Writes what the gathering found, after checking each finding again: for a tracked item still
// missing (or still an unlocked folder) the log event and, when `username` is not empty, the
// audit record "unauthorized_delete_detected" / "unauthorized_unlock_detected" (status
// "warning"), then the row goes; a container still without its guard is guarded again unless its
// content changed since its delete token was signed (that token is never signed again).
ListFindingsOutcome apply_list_findings(const OperationContext& ctx, const VaultListing& listing,
                                        const std::string& username);

// The status line of a truncated list.
std::string truncated_list_status(std::size_t shown);

}  // namespace marvolane
