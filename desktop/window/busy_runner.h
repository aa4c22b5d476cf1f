#pragma once
// One background task at a time for the window. A second request while a task runs is refused,
// never queued; the caller decides what a refusal means. The one exception is a background task
// the window starts on its own (the dashboard's integrity walk): it gives way, so a request while
// it runs asks it to stop and starts as soon as it has ended. The task's progress and its result or
// error reach the user-interface thread as queued calls. Each task gets its own stop request, so
// a lock or the close of the window can ask it to stop at its next checkpoint.
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/operation.h"

class QThread;

namespace marvolane {

// What a running task can see of its runner (on the worker thread).
class TaskControl {
public:
    // True once a stop was asked for.
    bool stop_requested() const { return token_.stop_requested(); }
    // The context a core operation of this task takes: progress to the window, this task's stop
    // request, the window's prompts and security notifier.
    const OperationContext& context() const { return context_; }
    // A progress map (action, processed, total, percent, speed, eta_seconds) for the window.
    void report_progress(const QVariantMap& progress) const;

private:
    friend class BusyRunner;
    StopToken token_;
    std::function<void(const QVariantMap&)> progress_;
    OperationContext context_;
};

// How a task ended without a result.
struct TaskError {
    QString text;       // the error's sentence (its type name when it has none)
    QString key;        // the window text for it, when the error names one
    bool stopped = false;  // the task ended because a stop was asked for
};

class BusyRunner : public QObject {
    Q_OBJECT
public:
    explicit BusyRunner(QObject* parent = nullptr);
    ~BusyRunner() override;

    // Starts `work` on a worker thread with `message` as the busy text. Returns false (and runs
    // nothing) when a task is running. `on_success` and `on_error` run on this object's thread.
    template <typename T>
    bool start(const QString& message, std::function<T(TaskControl&)> work, std::function<void(T)> on_success,
               std::function<void(const TaskError&)> on_error = {});
    bool start(const QString& message, std::function<void(TaskControl&)> work, std::function<void()> on_success,
               std::function<void(const TaskError&)> on_error = {});
    // A task that gives way to every later request (see above). Refused while any task runs.
    bool start_yielding(const QString& message, std::function<void(TaskControl&)> work, std::function<void()> on_success,
                        std::function<void(const TaskError&)> on_error = {});
    template <typename T>
    bool start_yielding(const QString& message, std::function<T(TaskControl&)> work,
                        std::function<void(T)> on_success, std::function<void(const TaskError&)> on_error = {});

    bool busy() const { return running_ != nullptr; }
    // The running task gives way: the owner's actions need not wait for it.
    bool yielding() const;
    const QString& message() const { return message_; }
    // What every task's context carries besides its own progress and stop request.
    void set_context_parts(OwnerPrompts* prompts, std::shared_ptr<SecurityNotifier> notifier);
    // Asks the running task to stop at its next checkpoint. A pause leaves an encryption
    // resumable (its job and temp file stay), as a lock or a close wants.
    void request_stop(StopReason reason = StopReason::pause);
    bool stop_requested() const;
    // The last refusal time (for callers that space out their busy notices).
    std::chrono::steady_clock::time_point last_refusal() const { return last_refusal_; }

signals:
    void busy_changed(bool busy, const QString& message);
    void progress(const QVariantMap& progress);
    // A request was refused while `running` was the busy text.
    void refused(const QString& running);
    // The task has ended and its handlers have run.
    void idle();

private:
    struct Task;
    struct Request {
        QString message;
        std::function<void(TaskControl&)> body;
        std::function<void()> succeed;
        std::function<void(const TaskError&)> fail;
        bool yielding = false;
        StopReason stop_reason = StopReason::none;  // a stop asked for while it waited
    };
    bool launch(Request request, bool announce = true);
    void finish(Task* task);

    std::unique_ptr<Task> running_;
    OwnerPrompts* prompts_ = nullptr;
    std::shared_ptr<SecurityNotifier> notifier_;
    std::optional<Request> waiting_;  // the request a yielding task makes way for
    QString message_;
    std::chrono::steady_clock::time_point last_refusal_{};
};

namespace detail {
// The body and the success handler of a task whose work answers a value.
template <typename T>
std::pair<std::function<void(TaskControl&)>, std::function<void()>> valued_task(std::function<T(TaskControl&)> work,
                                                                                std::function<void(T)> on_success) {
    auto result = std::make_shared<std::optional<T>>();
    return {[work = std::move(work), result](TaskControl& control) { result->emplace(work(control)); },
            [result, on_success = std::move(on_success)] {
                if (on_success) on_success(std::move(**result));
            }};
}
}  // namespace detail

template <typename T>
bool BusyRunner::start(const QString& message, std::function<T(TaskControl&)> work, std::function<void(T)> on_success,
                       std::function<void(const TaskError&)> on_error) {
    auto [body, succeed] = detail::valued_task<T>(std::move(work), std::move(on_success));
    return start(message, std::move(body), std::move(succeed), std::move(on_error));
}

template <typename T>
bool BusyRunner::start_yielding(const QString& message, std::function<T(TaskControl&)> work,
                                std::function<void(T)> on_success, std::function<void(const TaskError&)> on_error) {
    auto [body, succeed] = detail::valued_task<T>(std::move(work), std::move(on_success));
    return start_yielding(message, std::move(body), std::move(succeed), std::move(on_error));
}

}  // namespace marvolane
