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

double progress_emit_interval() {
    constexpr double kDefault = 0.08;
    const char* raw = std::getenv("MARVOLANE_PROGRESS_EMIT_INTERVAL");
    if (!raw || !*raw) return kDefault;
    char* end = nullptr;
    double v = std::strtod(raw, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (!end || *end != '\0' || !std::isfinite(v) || v < 0) return kDefault;
    return v;
}

std::string progress_bar(int percent) {
    int cells = std::clamp(percent, 0, 100) * 12 / 100;
    return "[" + std::string(static_cast<std::size_t>(cells), '#') + std::string(static_cast<std::size_t>(12 - cells), '-') +
           "]";
}

ProgressReport make_progress_report(std::int64_t processed, std::int64_t total, double elapsed_seconds,
                                    std::string_view action) {
    ProgressReport r;
    r.action = std::string(action);
    r.processed = processed;
    r.total = total;
    double elapsed = std::max(elapsed_seconds, 0.001);
    r.percent = total > 0 ? static_cast<int>(std::floor(static_cast<double>(processed) / static_cast<double>(total) * 100.0))
                          : 0;
    r.speed = static_cast<double>(processed) / elapsed;
    r.eta_seconds = r.speed > 0 ? static_cast<std::int64_t>(static_cast<double>(total - processed) / r.speed) : 0;
    return r;
}

std::string format_size(double bytes_per_second) {
    if (bytes_per_second < 1048576.0) return fmt::format("{:.1f} KB/s", bytes_per_second / 1024.0);
    return fmt::format("{:.1f} MB/s", bytes_per_second / 1048576.0);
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
            if (!finished && s.last_report) {
                double since = std::chrono::duration<double>(now - *s.last_report).count();
                if (since < progress_emit_interval()) return;
            }
            s.last_report = now;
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
    std::string text = fmt::format("{}...\n{} %{}\nSpeed: {}\nETA: {}s{}", report.action, progress_bar(report.percent),
                                   report.percent, format_size(report.speed), report.eta_seconds,
                                   processed >= total ? "\n" : "\r");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace marvolane
