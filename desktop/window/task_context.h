#pragma once
// The operation context of a task on the busy runner: the runner's stop request (Stop button,
// lock, closing window) reaches the core through it, and its progress goes to the receiver given,
// by default the runner's progress display.
#include <QVariantMap>

#include <stop_token>
#include <utility>

#include "base/operation.h"
#include "window/busy_runner.h"

namespace marvolane {

// The window's progress record of one report.
inline QVariantMap progress_map(const ProgressReport& report) {
    QVariantMap map;
    map["action"] = QString::fromStdString(report.action);
    map["processed"] = static_cast<qlonglong>(report.processed);
    map["total"] = static_cast<qlonglong>(report.total);
    map["percent"] = report.percent;
    map["speed"] = report.speed;
    map["eta_seconds"] = static_cast<qlonglong>(report.eta_seconds);
    return map;
}

class TaskContext {
public:
    explicit TaskContext(const TaskControl& control)
        : TaskContext(control, [&control](const ProgressReport& report) { control.report_progress(progress_map(report)); }) {}
    TaskContext(const TaskControl& control, ProgressReceiver progress)
        : link_(control.stop_token(), StopLink{source_}), context_(std::move(progress), source_.token()) {}
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    operator const OperationContext&() const { return context_; }

private:
    struct StopLink {
        StopSource source;
        void operator()() { source.request_stop(); }
    };
    StopSource source_;
    std::stop_callback<StopLink> link_;
    OperationContext context_;
};

}  // namespace marvolane
