/*
 * Turns byte counts into progress reports and sends each to the installed callback or, without
 * one, to standard output. Callback and throttle time sit in one process-wide state behind a
 * mutex, so operations on several threads may report at once.
 */
#include "engine/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace marvolane {

namespace {

struct ProgressState {
    std::mutex mutex;
    ProgressCallback callback;
    std::optional<ProgressClock::time_point> last_report;  // shared by every operation in the process
};

ProgressState& state() {
    static ProgressState s;
    return s;
}

}  // namespace

void set_progress_callback(ProgressCallback callback) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.callback = std::move(callback);
}

void render_progress(std::int64_t processed, std::int64_t total, ProgressClock::time_point started_at,
                     std::string_view action) {
    if (total <= 0) return;
    auto now = ProgressClock::now();
    double elapsed = std::chrono::duration<double>(now - started_at).count();
    ProgressReport report = make_progress_report(processed, total, elapsed, action);

    ProgressCallback callback;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.callback) {
            bool finished = processed >= total;
            // The first report passes because no time is stored yet. With an interval of 0.08 s,
            // reports at 0.00, 0.05 and 0.09 s give sent, dropped, sent. Dropped ones leave the
            // stored time alone, so steady fast reports cannot postpone the next one forever.
            if (!finished && s.last_report) {
                double since = std::chrono::duration<double>(now - *s.last_report).count();
                if (since < progress_emit_interval()) return;
            }
            s.last_report = now;
            // Copied under the lock but called after its release, so a slow display does not block
            // other threads and the callback may itself call set_progress_callback.
            callback = s.callback;
        }
    }
    if (callback) {
        // A failing display must never stop the file operation.
        try {
            callback(report);
        } catch (...) {
        }
        return;
    }
    // Printed reports skip the throttle, which applies only while a callback is installed.
    std::string text = fmt::format("{}...\n{} %{}\nSpeed: {}\nETA: {}s{}", report.action, progress_bar(report.percent),
                                   report.percent, format_size(report.speed), report.eta_seconds,
                                   processed >= total ? "\n" : "\r");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace marvolane
