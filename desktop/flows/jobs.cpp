/*
 * Turns stored job rows into the texts, colours and button states a jobs tab shows, and changes a
 * job's status by writing to its row. Display data flows one way: read_incomplete_jobs copies the
 * rows into JobRow values, and the formatting functions work on those copies without touching the
 * store. A retry has two steps: begin_job_retry marks the row "running" and returns a plan, then
 * either run_job_retry or abandon_job_retry must follow, because nothing else here takes the row
 * out of "running" again.
 */
#include "flows/jobs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/streaming.h"
#include "flows/vault_files.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// One cap for both the signature and the counts, so they describe the same rows: 40 rows give 25,
// 3 rows give 3.
std::size_t shown_count(const std::vector<JobRow>& rows) { return std::min(rows.size(), kJobRowsShown); }

// Malformed JSON, a non-object, a missing key and a non-string value all come back as an empty
// string, which leaves the choice of a default to the caller.
std::string metadata_text(const std::string& metadata_json, const char* key) {
    try {
        const auto j = nlohmann::json::parse(metadata_json);
        if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    } catch (...) {
    }
    return {};
}

bool job_exists(std::int64_t job_id) { return get_job(job_id).has_value(); }

// Swallows store failures because run_job_retry calls it while another exception is being handled,
// and that first error is the one to report. The existence check avoids writing to a row that has
// been dropped.
void pause_if_present(std::int64_t job_id) {
    try {
        if (job_exists(job_id)) set_job_status(job_id, std::string(kJobPaused));
    } catch (...) {
    }
}

// symlink_status looks at the link itself, so a symbolic link to a regular file counts as absent,
// as does a directory. With the error code, an unreadable path gives false instead of an
// exception.
bool source_present(const fs::path& source) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(source, ec));
}

}  // namespace

std::vector<JobRow> read_incomplete_jobs(const std::optional<std::string>& username) {
    std::vector<JobRow> out;
    for (const auto& row : list_incomplete_jobs(username)) {
        JobRow job;
        job.id = row.integer("id");
        job.status = row.text("status");
        job.job_type = row.text("job_type");
        job.source_path = row.text("source_path");
        job.final_path = row.text("final_path");
        job.processed_bytes = row.integer("processed_bytes");
        job.total_bytes = row.integer("total_bytes");
        job.metadata_json = row.text("metadata_json");
        out.push_back(std::move(job));
    }
    return out;
}

// The product is computed in floating point, so a huge byte count cannot overflow the 64-bit
// integer. 999 of 1000 gives 99; 100 appears only once processed reaches total.
int job_percent(std::int64_t processed, std::int64_t total) {
    if (total <= 0 || processed <= 0) return 0;
    if (processed >= total) return 100;
    return static_cast<int>((static_cast<long double>(processed) * 100) / total);
}

// The library keeps object keys sorted, so equal state gives equal text and the strings can be
// compared directly. Without progress the state is an empty object, so the start or end of an
// operation also changes the signature.
std::string jobs_signature(const std::optional<ProgressReport>& progress, const std::vector<JobRow>& rows) {
    nlohmann::json j = nlohmann::json::object();
    nlohmann::json state = nlohmann::json::object();
    if (progress) {
        state = {{"action", progress->action},   {"percent", progress->percent},
                 {"speed", progress->speed},     {"eta_seconds", progress->eta_seconds},
                 {"processed", progress->processed}, {"total", progress->total}};
    }
    j["progress"] = state;
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < shown_count(rows); ++i) {
        const JobRow& row = rows[i];
        list.push_back({{"id", row.id},
                        {"status", row.status},
                        {"processed_bytes", row.processed_bytes},
                        {"total_bytes", row.total_bytes},
                        {"final_path", row.final_path.string()}});
    }
    j["rows"] = list;
    // Paths that are not UTF-8 are written as text with replacements, never thrown.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A negative speed or remaining time is shown as 0, and the fraction of a byte per second is
// dropped before formatting.
std::string jobs_summary_line(const std::optional<ProgressReport>& progress) {
    if (!progress) return "No active job";
    const std::string action = progress->action.empty() ? std::string("Working") : progress->action;
    return action + " " + std::to_string(progress->percent) + "% | Speed " +
           format_file_size(static_cast<std::int64_t>(std::max(0.0, progress->speed))) + "/s | ETA " +
           std::to_string(std::max<std::int64_t>(0, progress->eta_seconds)) + "s";
}

// Any other status, such as "cancelled", is left uncounted, so the three numbers may add up to
// less than the rows shown.
JobCounts count_jobs(const std::vector<JobRow>& rows) {
    JobCounts counts;
    for (std::size_t i = 0; i < shown_count(rows); ++i) {
        const std::string status = text::ascii_lower(rows[i].status);
        if (status == kJobRunning) ++counts.running;
        else if (status == kJobPaused) ++counts.paused;
        else if (status == kJobCompleted) ++counts.completed;
    }
    return counts;
}

std::string jobs_counts_line(const std::vector<JobRow>& rows) {
    const JobCounts counts = count_jobs(rows);
    return "Running: " + std::to_string(counts.running) + " | Paused: " + std::to_string(counts.paused) +
           " | Completed: " + std::to_string(counts.completed);
}

std::string job_title(const JobRow& row) {
    return "#" + std::to_string(row.id) + "  " + row.final_path.filename().string();
}

std::string job_detail_line(const JobRow& row) {
    return row.job_type + " | " + std::to_string(job_percent(row.processed_bytes, row.total_bytes)) + "% | " +
           format_file_size(row.processed_bytes) + " / " + format_file_size(row.total_bytes);
}

std::string job_status_colour(std::string_view status) {
    const std::string s = text::ascii_lower(status);
    if (s == kJobRunning) return "#1d5c63";
    if (s == kJobPaused) return "#bd5f2e";
    if (s == kJobCancelled) return "#9a3d2e";
    if (s == kJobCompleted) return "#2f6f45";
    return "#5d4630";
}

// A status outside the three named ones is treated as active: pause and cancel, no retry. "paused"
// allows retry and cancel, "cancelled" allows retry alone, and "completed" allows nothing.
JobButtons job_buttons(std::string_view status) {
    const std::string s = text::ascii_lower(status);
    const bool paused = s == kJobPaused, cancelled = s == kJobCancelled, completed = s == kJobCompleted;
    return JobButtons{!paused && !cancelled && !completed, paused || cancelled, !cancelled && !completed};
}

bool request_job_status(std::int64_t job_id, std::string_view status) {
    if (!job_exists(job_id)) return false;
    set_job_status(job_id, std::string(status));
    return true;
}

std::optional<RetryPlan> begin_job_retry(std::int64_t job_id) {
    const auto row = get_job(job_id);
    if (!row) return std::nullopt;
    RetryPlan plan;
    plan.job_id = job_id;
    plan.source_path = row->text("source_path");
    const std::string metadata = row->text("metadata_json");
    plan.algorithm = metadata_text(metadata, "algorithm");
    if (plan.algorithm.empty()) plan.algorithm = "AESGCM";
    plan.watermark = metadata_text(metadata, "watermark");
    // Tested before the row becomes "running", so a job without its source is never announced as
    // started. The pause is stored before the throw.
    if (!source_present(plan.source_path)) {
        set_job_status(job_id, std::string(kJobPaused));
        throw KeyedError("job_source_missing", kJobSourceMissingText + plan.source_path.string());
    }
    // Written last, once the plan is complete; from here on the caller owes a run or an abandon.
    set_job_status(job_id, std::string(kJobRunning));
    return plan;
}

// Does not throw, even when the store fails, and does nothing for a job whose row is gone.
void abandon_job_retry(std::int64_t job_id) { pause_if_present(job_id); }

void run_job_retry(const OperationContext& ctx, const RetryPlan& plan, std::string_view password,
                   const UserSession& session) {
    try {
        // Checked again here: the source may have gone while the owner typed the password.
        if (!source_present(plan.source_path))
            throw KeyedError("job_source_missing", kJobSourceMissingText + plan.source_path.string());
        // The job id is not passed on; here it serves only to check and pause the row.
        const bool encrypted = encrypt_file(ctx, plan.source_path, password, session, plan.watermark, plan.algorithm);
        // Nothing to encrypt may still finish the job (the engine drops the row of a source that is
        // already a container); a row left behind would otherwise stay "running" for ever.
        if (!encrypted && job_exists(plan.job_id))
            throw KeyedError("job_not_continued", kJobNotContinuedText + plan.source_path.string());
    } catch (...) {
        // The bare rethrow below still carries the original error, since a failure inside this
        // call is caught there.
        pause_if_present(plan.job_id);
        throw;
    }
}

}  // namespace marvolane
