/*
 * Gives a long operation its throttled progress reports, stop checks, notices and questions,
 * passing each to what the caller put into the context. report() filters by time first, then lets
 * make_progress_report() derive percentage, speed and remaining time. The time of the last report
 * is the only state these functions change; a stop leaves check_stop() as an exception.
 */
#include "base/operation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace marvolane {

double progress_emit_interval() {
    constexpr double kDefault = 0.08;
    const char* raw = std::getenv("MARVOLANE_PROGRESS_EMIT_INTERVAL");
    if (!raw || !*raw) return kDefault;
    char* end = nullptr;
    // Trailing blanks are skipped below, and other text left after the number gives the default:
    // "0.5 " is 0.5, "0.5s" is 0.08. Zero is accepted and turns throttling off.
    double v = std::strtod(raw, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (!end || *end != '\0' || !std::isfinite(v) || v < 0) return kDefault;
    return v;
}

std::string progress_bar(int percent) {
    // Rounds down, so 50 gives 6 cells, 99 gives 11, and the bar is full only from 100.
    int cells = std::clamp(percent, 0, 100) * 12 / 100;
    return "[" + std::string(static_cast<std::size_t>(cells), '#') +
           std::string(static_cast<std::size_t>(12 - cells), '-') + "]";
}

ProgressReport make_progress_report(std::int64_t processed, std::int64_t total, double elapsed_seconds,
                                    std::string_view action) {
    ProgressReport r;
    r.action = std::string(action);
    r.processed = processed;
    r.total = total;
    // The lower bound of a millisecond keeps the speed finite for a report made right at the
    // start.
    double elapsed = std::max(elapsed_seconds, 0.001);
    r.percent = total > 0 ? static_cast<int>(
                                std::floor(static_cast<double>(processed) / static_cast<double>(total) * 100.0))
                          : 0;
    r.speed = static_cast<double>(processed) / elapsed;
    // With 25 of 100 bytes done in 5 s the speed is 5, and the remaining 75 bytes take 15 s.
    r.eta_seconds = r.speed > 0 ? static_cast<std::int64_t>(static_cast<double>(total - processed) / r.speed) : 0;
    return r;
}

std::string format_size(double bytes_per_second) {
    if (bytes_per_second < 1048576.0) return fmt::format("{:.1f} KB/s", bytes_per_second / 1024.0);
    return fmt::format("{:.1f} MB/s", bytes_per_second / 1048576.0);
}

void OperationContext::report(std::int64_t processed, std::int64_t total, ProgressClock::time_point started_at,
                              std::string_view action) const {
    if (total <= 0 || !progress) return;
    const auto now = ProgressClock::now();
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const bool finished = processed >= total;
    const std::int64_t last = last_report_ns_.load(std::memory_order_relaxed);
    if (!finished && last >= 0 && static_cast<double>(now_ns - last) / 1e9 < progress_emit_interval()) return;
    // Stored before the receiver runs, so a call that throws still starts a new interval.
    last_report_ns_.store(now_ns, std::memory_order_relaxed);
    const double elapsed = std::chrono::duration<double>(now - started_at).count();
    // A failing display must never stop the file operation.
    try {
        progress(make_progress_report(processed, total, elapsed, action));
    } catch (...) {
    }
}

void OperationContext::check_stop(std::string_view action) const {
    // The first stop request wins, so the reason read here cannot change after the test.
    if (stop.stop_requested()) throw OperationStopped(stop.reason(), action);
}

void OperationContext::notify(const std::string& subject, const std::string& body) const noexcept {
    if (notifier) notifier->notify(subject, body);
}

bool OperationContext::ask_yes_no(const std::string& title, const std::string& question) const {
    if (!prompts) return false;
    return prompts->ask_yes_no(title, question);
}

}  // namespace marvolane
