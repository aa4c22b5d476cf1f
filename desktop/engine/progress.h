#pragma once
// Progress reports of long file operations (encryption and decryption), shared by the desktop
// program and the terminal shell. One process-wide callback; reports to it are throttled to the
// emit interval (MARVOLANE_PROGRESS_EMIT_INTERVAL, default 0.08 s), the final report always passes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/operation.h"

namespace marvolane {

using ProgressCallback = ProgressReceiver;

// Installs the callback; an empty one removes it (reports are then printed to standard output).
void set_progress_callback(ProgressCallback callback);

// Reports one step. Nothing when total <= 0. Errors of the callback are swallowed.
void render_progress(std::int64_t processed, std::int64_t total, ProgressClock::time_point started_at,
                     std::string_view action);

}  // namespace marvolane
