/*
 * Builds the sentence of a stopped operation from its action and reason, and matches error texts
 * without regard to case.
 */
#include "base/errors.h"

#include "base/text.h"

namespace marvolane {

namespace {

std::string stop_sentence(StopReason reason, std::string_view action) {
    std::string what = action.empty() ? std::string("Operation") : std::string(action);
    return what + (reason == StopReason::pause ? " paused by operator" : " cancelled by operator");
}

}  // namespace

// A reason other than pause, none included, is stored as cancel, which agrees with the sentence
// stop_sentence() builds.
OperationStopped::OperationStopped(StopReason reason, std::string_view action)
    : Error(stop_sentence(reason, action)), reason_(reason == StopReason::pause ? StopReason::pause : StopReason::cancel) {}

bool error_mentions(const std::exception& e, const std::string& needle) {
    return text::ascii_lower(e.what()).find(text::ascii_lower(needle)) != std::string::npos;
}

}  // namespace marvolane
