#pragma once
// Progress reports of long file operations (encryption and decryption), shared by the desktop
// program and the terminal shell. One process-wide callback; reports to it are throttled to the
// emit interval (MARVOLANE_PROGRESS_EMIT_INTERVAL, default 0.08 s), the final report always passes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace marvolane {

struct ProgressReport {
    std::string action;           // "Encrypting" or "Decrypting"
    std::int64_t processed = 0;   // bytes
    std::int64_t total = 0;       // bytes
    int percent = 0;              // whole number
    double speed = 0.0;           // bytes per second
    std::int64_t eta_seconds = 0; // whole number
};

using ProgressCallback = std::function<void(const ProgressReport&)>;
using ProgressClock = std::chrono::steady_clock;

// Installs the callback; an empty one removes it (reports are then printed to standard output).
void set_progress_callback(ProgressCallback callback);

// Reports one step. Nothing when total <= 0. Errors of the callback are swallowed.
void render_progress(std::int64_t processed, std::int64_t total, ProgressClock::time_point started_at,
                     std::string_view action);

// "12.3 KB/s" below 1048576 bytes per second, else "45.6 MB/s".
std::string format_size(double bytes_per_second);

// The emit interval in seconds (MARVOLANE_PROGRESS_EMIT_INTERVAL; a blank, negative or unreadable
// value gives the default 0.08).
double progress_emit_interval();

// The record a report carries, without throttling or output (exposed for the shell and tests).
ProgressReport make_progress_report(std::int64_t processed, std::int64_t total, double elapsed_seconds,
                                    std::string_view action);
// The 12-cell bar, e.g. "[######------]".
std::string progress_bar(int percent);

}  // namespace marvolane
