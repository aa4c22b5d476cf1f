/*
 * Builds the vault list in one pass and acts on what it noticed in a second. The gathering walks
 * the vault folder first, then the tracked rows, under one shared limit of entries and one
 * deadline; a set of resolved paths keeps a file met in both from being listed twice. Missing or
 * unlocked tracked items and unguarded containers travel in the listing to apply_list_findings,
 * which judges them again with the same helper tests before it logs, removes rows or restores
 * guards.
 */
#include "flows/vault_list.h"

#include <chrono>
#include <set>

#include "base/text.h"
#include "engine/container.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "runtime/app_runtime.h"
#include "store/access_records.h"
#include "store/audit.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

using Clock = std::chrono::steady_clock;

// A listed file that is a container whose guard is gone.
bool lost_its_guard(const fs::path& path) { return is_encrypted_file(path) && !is_protected_path(path); }

const char* event_of(TrackedFinding::Kind kind) {
    return kind == TrackedFinding::Kind::deleted ? "unauthorized_delete_detected" : "unauthorized_unlock_detected";
}
const char* reason_of(TrackedFinding::Kind kind) {
    return kind == TrackedFinding::Kind::deleted ? "tracked-file-missing" : "tracked-directory-unlocked";
}

// What a tracked target is now: a finding, or nothing to report.
std::optional<TrackedFinding::Kind> check_tracked(const fs::path& target) {
    std::error_code ec;
    // The status is that of the path itself, not of what a link points to, so a link put where a
    // tracked file was does not pass for the file.
    const fs::file_status st = fs::symlink_status(target, ec);
    if (fs::is_directory(st)) {
        if (!is_directory_locked(target)) return TrackedFinding::Kind::unlocked;
        return std::nullopt;
    }
    // Being there is enough for a file at this point; whether its guard is in place is judged
    // separately by lost_its_guard.
    if (fs::is_regular_file(st)) return std::nullopt;
    return TrackedFinding::Kind::deleted;  // gone, or something else (a link) stands in its place
}

}  // namespace

VaultListRequest vault_list_request(const fs::path& container_root, const fs::path& vault_root) {
    VaultListRequest request;
    request.container_root = container_root;
    request.vault_root = vault_root;
    request.container_only = container_only_enabled();
    request.limit = ui_scan_limit();
    request.seconds = ui_scan_seconds();
    return request;
}

VaultListing list_vault_files(const VaultListRequest& request, const StopToken& stop) {
    VaultListing listing;
    // Leaves before any tracked row is looked at, so files that are out of reach while the
    // container is closed do not become "deleted" findings.
    if (requires_mounted_container()) {
        listing.container_unmounted = true;
        return listing;
    }
    const auto started = Clock::now();
    // Fractional seconds become whole clock ticks: 1.8 gives a deadline 1800 ms after the start.
    // The walk and the tracked rows share it, so a slow walk leaves less time for the rows.
    const auto deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(request.seconds));
    std::set<fs::path> seen;
    {
        // The object lives only in this block and is gone before tracked folders are tested for
        // their lock below.
        UnlockedDirectory unlocked({request.container_root, request.vault_root});
        WalkResult walk = walk_vault_files(request.vault_root, {request.limit, deadline, stop});
        listing.truncated = walk.truncated;
        for (const fs::path& file : walk.files) {
            const fs::path resolved = resolve_path(file);
            seen.insert(resolved);
            if (lost_its_guard(resolved)) listing.unguarded.push_back(resolved);
            listing.entries.push_back({display_name_for_path(resolved, request.vault_root), resolved});
        }
    }
    // No tracked row is checked in this mode, so the listing carries no findings either.
    if (request.container_only) return listing;

    for (const Row& row : list_tracked_files()) {
        // The limit counts the entries of both parts: with a limit of 2500 and 2400 files from the
        // walk, at most 100 tracked ones follow. Findings take no place in it.
        if (listing.entries.size() >= request.limit || Clock::now() >= deadline || stop.stop_requested()) {
            listing.truncated = true;
            break;
        }
        const std::string stored = row.text("target_path");
        const fs::path target = resolve_path(stored);
        if (auto kind = check_tracked(target)) {
            // Keeps the row's own spelling, not the resolved path: apply_list_findings looks the
            // row up and removes it by this exact text.
            listing.findings.push_back({*kind, stored});
            continue;
        }
        // A tracked file that the walk already listed keeps the walk's display name, and two rows
        // that resolve to one path give one entry.
        if (!seen.insert(target).second) continue;
        std::error_code ec;
        // The target may also be a locked folder, which is listed but has no container guard to
        // lose.
        if (fs::is_regular_file(fs::symlink_status(target, ec)) && lost_its_guard(target))
            listing.unguarded.push_back(target);
        std::string display = text::trim(row.text("display_label"));
        if (display.empty()) display = text::trim(display_name_for_path(target, request.vault_root));
        listing.entries.push_back({display, target});
    }
    return listing;
}

ListFindingsOutcome apply_list_findings(const OperationContext& ctx, const VaultListing& listing,
                                        const std::string& username) {
    ListFindingsOutcome outcome;
    if (!listing.findings.empty()) {
        std::set<std::string> still_tracked;
        for (const Row& row : list_tracked_files()) still_tracked.insert(row.text("target_path"));
        for (const TrackedFinding& finding : listing.findings) {
            ctx.check_stop("Operation");
            // Our own delete removes the row after the file: a row gone meanwhile was never lost.
            if (!still_tracked.count(finding.target)) continue;
            // An item that is back, or a folder locked again, gives no kind and is dropped. A
            // folder found unlocked and deleted since gives "deleted", which differs as well; its
            // row stays for the next gathering to judge.
            if (check_tracked(resolve_path(finding.target)) != finding.kind) continue;
            const FileReference ref = file_reference(finding.target);
            log_event(event_of(finding.kind), {{"file_id", ref.file_id},
                                               {"path_hash", ref.path_hash},
                                               {"masked_name", ref.masked_name},
                                               {"category", ref.category},
                                               {"reason", reason_of(finding.kind)}});
            // Without a user name there is no audit record, but the event is still logged and the
            // row still goes. The event carries the fields of the reference, the audit record the
            // target as stored.
            if (!username.empty())
                log_audit(username, event_of(finding.kind), finding.target, "warning",
                          policy_json_text(nlohmann::json(ref.to_json())));
            // Comes last, so an error while logging leaves the row tracked and the finding can be
            // met again. Once the row is gone, later gatherings no longer report the item.
            remove_tracked_file(finding.target);
            ++outcome.reported;
        }
    }
    for (const fs::path& container : listing.unguarded) {
        ctx.check_stop("Operation");
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(container, ec)) || !lost_its_guard(container)) continue;
        // A path that is no longer a file counts in neither total.
        switch (reguard_encrypted_path(container)) {
            case ReguardOutcome::guarded: ++outcome.reguarded; break;
            case ReguardOutcome::content_changed: ++outcome.left_alone; break;
            case ReguardOutcome::not_a_file: break;
        }
    }
    return outcome;
}

std::string truncated_list_status(std::size_t shown) {
    return "Vault list was limited to keep the UI responsive. Showing " + std::to_string(shown) + " items.";
}

}  // namespace marvolane
