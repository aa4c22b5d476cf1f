#pragma once
// The jobs tab without Qt: the incomplete jobs as the tab shows them, the signature that tells
// whether the rows must be rebuilt, the summary texts, which buttons a status allows, and the
// pause, cancel and retry of a job through its row.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/operation.h"
#include "flows/keyed_error.h"
#include "store/accounts.h"

namespace marvolane {

inline constexpr std::size_t kJobRowsShown = 25;
inline constexpr const char* kJobSourceMissingText = "The source file of this job is missing; the job stays paused: ";
inline constexpr const char* kJobNotContinuedText = "The job could not be continued; it stays paused: ";

struct JobRow {
    std::int64_t id = 0;
    std::string status;
    std::string job_type;
    std::filesystem::path source_path;
    std::filesystem::path final_path;
    std::int64_t processed_bytes = 0;
    std::int64_t total_bytes = 0;
    std::string metadata_json;
};

// The incomplete jobs of the user (every user's when none is signed in), newest first.
std::vector<JobRow> read_incomplete_jobs(const std::optional<std::string>& username);

// processed * 100 / total rounded down, 0 when the total is 0 (and never outside 0..100).
int job_percent(std::int64_t processed, std::int64_t total);
// Sorted-key JSON of the progress state and, for the first kJobRowsShown rows, their id, status,
// processed and total bytes and final path. Equal signatures need no rebuild of the rows.
std::string jobs_signature(const std::optional<ProgressReport>& progress, const std::vector<JobRow>& rows);
// "Encrypting 42% | Speed 1.5 MB/s | ETA 3s", or "No active job" without a progress state.
std::string jobs_summary_line(const std::optional<ProgressReport>& progress);
struct JobCounts {
    int running = 0;
    int paused = 0;
    int completed = 0;
};
// The statuses of the rows shown, counted.
JobCounts count_jobs(const std::vector<JobRow>& rows);
// "Running: 1 | Paused: 2 | Completed: 0" over the rows shown.
std::string jobs_counts_line(const std::vector<JobRow>& rows);
// "#7  report.pdf"
std::string job_title(const JobRow& row);
// "encrypt | 42% | 1.5 MB / 3.0 MB"
std::string job_detail_line(const JobRow& row);
// The badge colour of a status (#rrggbb).
std::string job_status_colour(std::string_view status);

struct JobButtons {
    bool pause = false;
    bool retry = false;
    bool cancel = false;
};
JobButtons job_buttons(std::string_view status);

// Sets the row's status ("paused" or "cancelled"); false when the job no longer exists. The
// encryption that runs it stops at its next checkpoint.
bool request_job_status(std::int64_t job_id, std::string_view status);

struct RetryPlan {
    std::int64_t job_id = 0;
    std::filesystem::path source_path;
    std::string algorithm;  // the metadata's, "AESGCM" when absent
    std::string watermark;  // the metadata's, empty when absent
};
// Marks the job "running" and gives what its retry needs; nullopt when the job no longer exists.
// A job whose source is gone is marked "paused" and fails with KeyedError("job_source_missing").
std::optional<RetryPlan> begin_job_retry(std::int64_t job_id);
// The owner gave no password, or the runner refused: the job goes back to "paused".
void abandon_job_retry(std::int64_t job_id);
// Continues the job from its processed bytes. Any failure leaves the job "paused" (when it still
// exists) and is thrown; a source that vanished, or an encryption that did nothing while the job
// stays, fails with a reason instead of leaving the job "running".
void run_job_retry(const OperationContext& ctx, const RetryPlan& plan, std::string_view password,
                   const UserSession& session);

}  // namespace marvolane
