// The jobs tab without Qt: texts and signature of the rows, and pause, cancel and retry of real
// encryptions through their job rows and the caller's stop request.
#include "flows/jobs.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "engine/decryption.h"
#include "engine/streaming.h"
#include "flows_fixture.h"
#include "store/accounts.h"
#include "store/vault_records.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Checks the wording, buttons and change signature of job rows as plain functions, then interrupts
// real encryptions and resumes them. The control tests act from inside the progress callback,
// which runs during the encryption, so a pause or cancel lands while the file is partly done. What
// links the steps is the job row in the store: a stop leaves it paused or cancelled,
// begin_job_retry marks it running and returns a plan, and run_job_retry finishes that plan or
// puts the row back to paused.
constexpr const char* kFilePassword = "File-Pass-123!";

JobRow row(std::int64_t id, const std::string& status, std::int64_t processed = 0, std::int64_t total = 0) {
    JobRow r;
    r.id = id;
    r.status = status;
    r.job_type = "encrypt";
    // The name follows from the id, so row(7, ...) yields "/vault/file-7.txt" and the title "#7
    // file-7.txt".
    r.final_path = "/vault/file-" + std::to_string(id) + ".txt";
    r.processed_bytes = processed;
    r.total_bytes = total;
    return r;
}

TEST(JobTextTest, RowsSummaryAndCounts) {
    EXPECT_EQ(job_percent(0, 0), 0);
    // A total of zero gives 0 and no division by zero, and a negative count is held at 0.
    EXPECT_EQ(job_percent(5, 0), 0);
    EXPECT_EQ(job_percent(1, 3), 33);
    EXPECT_EQ(job_percent(3, 3), 100);
    EXPECT_EQ(job_percent(-1, 3), 0);

    EXPECT_EQ(job_title(row(7, "paused")), "#7  file-7.txt");
    // 1536 bytes are 1.5 KB and 3 << 20 bytes are 3.0 MB; that share is about 0.05 percent and
    // shows as 0%.
    EXPECT_EQ(job_detail_line(row(7, "paused", 1536, 3 << 20)), "encrypt | 0% | 1.5 KB / 3.0 MB");
    EXPECT_EQ(job_detail_line(row(8, "running", 0, 0)), "encrypt | 0% | 0.0 B / 0.0 B");

    EXPECT_EQ(jobs_summary_line(std::nullopt), "No active job");
    ProgressReport progress;
    progress.action = "Encrypting";
    progress.percent = 42;
    // The speed is in bytes per second, and 1048576 bytes count as one MB.
    progress.speed = 1.5 * 1048576;
    progress.eta_seconds = 3;
    EXPECT_EQ(jobs_summary_line(progress), "Encrypting 42% | Speed 1.5 MB/s | ETA 3s");
    progress.action.clear();
    EXPECT_EQ(jobs_summary_line(progress).rfind("Working 42%", 0), 0u);

    std::vector<JobRow> rows;
    // Rows run from the highest id down, as the tab lists them. All 30 would hold 10 running and
    // 20 paused, so 9 and 16 can only come from the first 25.
    for (int i = 30; i >= 1; --i) rows.push_back(row(i, i % 3 == 0 ? "running" : "paused"));
    // Only the 25 rows shown are counted: ids 30..6 hold 9 multiples of 3.
    EXPECT_EQ(jobs_counts_line(rows), "Running: 9 | Paused: 16 | Completed: 0");
}

TEST(JobTextTest, ButtonsAndBadgesFollowTheStatus) {
    struct Case {
        const char* status;
        bool pause, retry, cancel;
        const char* colour;
    };
    // "PAUSED" shows that case does not matter. A cancelled job can be retried but not cancelled
    // again, a completed one offers nothing, and "queued" gets pause and cancel like a running
    // job, with a colour of its own.
    const Case cases[] = {{"running", true, false, true, "#1d5c63"},  {"PAUSED", false, true, true, "#bd5f2e"},
                          {"cancelled", false, true, false, "#9a3d2e"}, {"completed", false, false, false, "#2f6f45"},
                          {"queued", true, false, true, "#5d4630"}};
    for (const auto& c : cases) {
        const JobButtons b = job_buttons(c.status);
        EXPECT_EQ(b.pause, c.pause) << c.status;
        EXPECT_EQ(b.retry, c.retry) << c.status;
        EXPECT_EQ(b.cancel, c.cancel) << c.status;
        EXPECT_EQ(job_status_colour(c.status), c.colour) << c.status;
    }
}

TEST(JobTextTest, TheSignatureChangesOnlyWithWhatTheTabShows) {
    std::vector<JobRow> rows = {row(2, "running", 10, 100), row(1, "paused", 5, 100)};
    const std::string base = jobs_signature(std::nullopt, rows);
    EXPECT_EQ(jobs_signature(std::nullopt, rows), base);
    // Neither the metadata nor the source path is displayed, so changing them must not cause a
    // redraw.
    rows[1].metadata_json = "{\"algorithm\": \"AESGCM\"}";
    rows[1].source_path = "/elsewhere";
    EXPECT_EQ(jobs_signature(std::nullopt, rows), base);
    rows[0].processed_bytes = 11;
    EXPECT_NE(jobs_signature(std::nullopt, rows), base);
    // The old value is put back so that the progress report is the only difference in the next
    // comparison.
    rows[0].processed_bytes = 10;
    ProgressReport progress;
    progress.percent = 1;
    EXPECT_NE(jobs_signature(progress, rows), base);
    // Beyond the 25 rows shown nothing counts.
    std::vector<JobRow> many;
    for (int i = 30; i >= 1; --i) many.push_back(row(i, "paused"));
    const std::string first = jobs_signature(std::nullopt, many);
    // The last element is id 1 in position 30, well past the 25 rows that are shown.
    many.back().status = "running";
    EXPECT_EQ(jobs_signature(std::nullopt, many), first);
    // A path that is not UTF-8 still gives a signature.
    many.front().final_path = std::string("/bad\xff name");
    EXPECT_FALSE(jobs_signature(std::nullopt, many).empty());
}

class JobControlTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        create_user("admin", kOwnerPassword);
        session_ = authenticate_user("admin", kOwnerPassword);
        source_ = home_.home() / "big.bin";
        // The base fixture sets a chunk size of 1 MB, so this content spans several chunks and
        // ends in a short one. A stop at the first progress report therefore leaves work undone.
        content_ = random_bytes(3 * 1048576 + 123);
        write_file(source_, std::string(content_.begin(), content_.end()));
    }

    std::int64_t only_job_id() {
        const auto jobs = read_incomplete_jobs("admin");
        EXPECT_EQ(jobs.size(), 1u);
        // EXPECT_EQ does not end the helper, so an empty list returns 0 and front() is not called
        // on it.
        return jobs.empty() ? 0 : jobs.front().id;
    }

    std::string decrypted() {
        const fs::path out = home_.home() / "check.bin";
        // The source path is read because encryption replaces the file in place.
        decrypt_stream_to_path({}, source_, kFilePassword, out, session_.account_key);
        return read_file(out);
    }

    UserSession session_;
    fs::path source_;
    Bytes content_;
};

TEST_F(JobControlTest, AStopWithThePauseReasonLeavesAPausedJobThatRetryFinishes) {
    StopSource stop;
    bool seen_running = false;
    OperationContext ctx([&](const ProgressReport&) {
        // Later reports are ignored once the stop is requested, so seen_running keeps what was
        // observed while the job was active.
        if (stop.stop_requested()) return;
        const auto jobs = read_incomplete_jobs("admin");
        // The row must exist and be owned by this process before the run ends; the same check is
        // expected to be false after the stop.
        seen_running = !jobs.empty() && job_running_in_this_process(jobs.front().id);
        stop.request_stop(StopReason::pause);
    }, stop.token());
    EXPECT_EQ(error_of([&] { encrypt_file(ctx, source_, kFilePassword, session_, "", "AESGCM"); }),
              "Encryption paused by operator");
    EXPECT_TRUE(seen_running);
    const auto jobs = read_incomplete_jobs("admin");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, "paused");
    EXPECT_FALSE(job_running_in_this_process(jobs[0].id));
    EXPECT_GT(jobs[0].processed_bytes, 0);
    // Progress strictly between zero and the total shows a partial run, which the resume check
    // below depends on.
    EXPECT_LT(jobs[0].processed_bytes, jobs[0].total_bytes);
    EXPECT_TRUE(job_buttons(jobs[0].status).retry);

    const auto plan = begin_job_retry(jobs[0].id);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->algorithm, "AESGCM");
    // The row is marked as running by begin_job_retry already, before run_job_retry has done any
    // work.
    EXPECT_EQ(get_job(jobs[0].id)->text("status"), "running");
    std::int64_t first_report = -1;
    run_job_retry(OperationContext([&](const ProgressReport& r) {
                      // The value -1 means nothing was reported yet, so only the first report of
                      // the retry is kept.
                      if (first_report < 0) first_report = r.processed;
                  }),
                  *plan, kFilePassword, session_);
    // It went on from where it stopped, not from the start.
    EXPECT_GT(first_report, jobs[0].processed_bytes);
    // A finished job no longer counts as incomplete, so the list for this user is empty again.
    EXPECT_TRUE(read_incomplete_jobs("admin").empty());
    EXPECT_EQ(decrypted(), std::string(content_.begin(), content_.end()));
}

TEST_F(JobControlTest, APauseThroughTheJobRowStopsTheRunThatOwnsIt) {
    // No stop token is passed here; the changed status in the job row is the only thing that can
    // end this run.
    OperationContext ctx([&](const ProgressReport&) {
        for (const auto& job : read_incomplete_jobs(std::nullopt)) request_job_status(job.id, "paused");
    });
    EXPECT_EQ(error_of([&] { encrypt_file(ctx, source_, kFilePassword, session_, "", "AESGCM"); }),
              "Encryption paused by operator");
    const std::int64_t id = only_job_id();
    EXPECT_EQ(get_job(id)->text("status"), "paused");
    // Nothing is running any more, so the request simply changes the stored status. An id without
    // a row returns false.
    EXPECT_TRUE(request_job_status(id, "cancelled"));
    EXPECT_EQ(get_job(id)->text("status"), "cancelled");
    EXPECT_FALSE(request_job_status(id + 1000, "paused"));
}

TEST_F(JobControlTest, ARetryWithoutItsSourceStaysPausedWithTheReason) {
    StopSource stop;
    OperationContext ctx([&](const ProgressReport&) { stop.request_stop(StopReason::pause); }, stop.token());
    EXPECT_FALSE(error_of([&] { encrypt_file(ctx, source_, kFilePassword, session_, "", "AESGCM"); }).empty());
    const std::int64_t id = only_job_id();

    // Gone before the retry starts.
    fs::rename(source_, home_.home() / "moved.bin");
    EXPECT_EQ(key_of([&] { begin_job_retry(id); }), "job_source_missing");
    // The refusal must leave the status alone; a row marked as running with no work behind it
    // would look active.
    EXPECT_EQ(get_job(id)->text("status"), "paused");
    EXPECT_NE(error_of([&] { begin_job_retry(id); }).find(source_.string()), std::string::npos);

    // Gone while the password was asked.
    fs::rename(home_.home() / "moved.bin", source_);
    // The source is back, so this call succeeds and marks the row running. The file then
    // disappears between the two steps, and run_job_retry itself has to return the row to paused.
    const auto plan = begin_job_retry(id);
    ASSERT_TRUE(plan);
    fs::remove(source_);
    EXPECT_EQ(key_of([&] { run_job_retry({}, *plan, kFilePassword, session_); }), "job_source_missing");
    EXPECT_EQ(get_job(id)->text("status"), "paused");

    // A job that vanished is ignored.
    delete_job(id);
    // A missing row gives an empty plan and not an error, unlike a missing source.
    EXPECT_FALSE(begin_job_retry(id));
}

TEST_F(JobControlTest, AWrongPasswordOnRetryLeavesTheJobPaused) {
    StopSource stop;
    // The stop reason decides both the message and the stored status: cancel gives "cancelled"
    // where pause gives "paused". A cancelled job can still be retried.
    OperationContext ctx([&](const ProgressReport&) { stop.request_stop(StopReason::cancel); }, stop.token());
    EXPECT_EQ(error_of([&] { encrypt_file(ctx, source_, kFilePassword, session_, "", "AESGCM"); }),
              "Encryption cancelled by operator");
    const std::int64_t id = only_job_id();
    EXPECT_EQ(get_job(id)->text("status"), "cancelled");
    const auto plan = begin_job_retry(id);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(error_of([&] { run_job_retry({}, *plan, "Other-Pass-456!", session_); }).empty());
    // The job was cancelled before, but a failed retry leaves it paused and not cancelled.
    EXPECT_EQ(get_job(id)->text("status"), "paused");
    // Giving up on a job that is already paused changes nothing.
    abandon_job_retry(id);
    EXPECT_EQ(get_job(id)->text("status"), "paused");
    // The partial work survives the attempt with the wrong password, so a new plan with the right
    // one completes the file, and the content matches byte for byte.
    run_job_retry({}, *begin_job_retry(id), kFilePassword, session_);
    EXPECT_EQ(decrypted(), std::string(content_.begin(), content_.end()));
}

}  // namespace
