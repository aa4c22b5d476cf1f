#pragma once
// Structured-log records written from a thread of their own, so the user-interface thread never
// waits for the disk. Records keep their order.
#include <string>

#include "runtime/app_runtime.h"

namespace marvolane {

void post_log_event(std::string event, LogFields fields = {});
// Waits until every posted record is written (tests, shutdown).
void flush_posted_log_events();

}  // namespace marvolane
