/*
 * Runs one piece of work at a time on its own QThread and brings its outcome back to the runner's
 * thread. Both public starts end in launch(), which fills a Task, wires the thread's finished
 * signal to finish() and starts it. The worker writes only the task's error; finish() joins the
 * thread before reading it, then picks the success or the failure handler. A request that arrives
 * during a yielding task sits in waiting_ until finish() launches it.
 */
#include "window/busy_runner.h"

#include <QPointer>
#include <QThread>

#include <cxxabi.h>
#include <typeinfo>

#include "runtime/app_runtime.h"
#include "flows/keyed_error.h"

namespace marvolane {

namespace {

// Works only inside a catch handler, since it asks the C++ runtime for the exception being
// handled. With none, or one without C++ type information, the answer is "unknown error".
std::string type_name_of_current_exception() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown error";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    // Falls back to the mangled name when demangling fails, so the text still tells the type.
    std::string name = status == 0 && demangled ? demangled : type->name();
    // __cxa_demangle allocates with malloc, so the buffer goes back through free, after the string
    // has copied it. A null pointer is fine here.
    std::free(demangled);
    return name;
}

}  // namespace

void TaskControl::report_progress(const QVariantMap& progress) const {
    if (progress_) progress_(progress);
}

static QVariantMap progress_map(const ProgressReport& report) {
    return {{"action", QString::fromStdString(report.action)},
            {"processed", static_cast<qlonglong>(report.processed)},
            {"total", static_cast<qlonglong>(report.total)},
            {"percent", report.percent},
            {"speed", report.speed},
            {"eta_seconds", static_cast<qlonglong>(report.eta_seconds)}};
}

// State shared by the two threads for one run. The thread's body holds a raw pointer to it, so it
// must stay alive until the thread has been waited for.
struct BusyRunner::Task {
    QThread* thread = nullptr;
    StopSource stop;
    std::function<void()> succeed;
    std::function<void(const TaskError&)> fail;
    std::optional<TaskError> error;
    bool yielding = false;
};

BusyRunner::BusyRunner(QObject* parent) : QObject(parent) {}

BusyRunner::~BusyRunner() {
    if (!running_) return;
    // Only reached when the owner is torn down without waiting (tests that end early): the task
    // is told to stop and waited for, so no worker outlives the objects it uses.
    running_->stop.request_stop(StopReason::pause);
    running_->thread->wait();
    // Deleted directly, since the wait above has ended the thread. finish() does not run on this
    // path, so neither handler is called.
    delete running_->thread;
}

bool BusyRunner::start(const QString& message, std::function<void(TaskControl&)> work, std::function<void()> on_success,
                       std::function<void(const TaskError&)> on_error) {
    return launch(Request{message, std::move(work), std::move(on_success), std::move(on_error)});
}

bool BusyRunner::start_yielding(const QString& message, std::function<void(TaskControl&)> work,
                                std::function<void()> on_success, std::function<void(const TaskError&)> on_error) {
    if (running_) return false;
    return launch(Request{message, std::move(work), std::move(on_success), std::move(on_error), true});
}

// False again as soon as a request is waiting, so a second one is refused instead of replacing the
// first.
bool BusyRunner::yielding() const { return running_ && running_->yielding && !waiting_; }

bool BusyRunner::launch(Request request, bool announce) {
    if (yielding() && !request.yielding) {
        // The yielding task stops at its next checkpoint; this request starts once it has.
        message_ = request.message;
        // One slot is enough, because yielding() is false from here until finish() empties it. The
        // caller gets true although the work has not begun.
        waiting_ = std::move(request);
        running_->stop.request_stop();
        emit busy_changed(true, message_);
        return true;
    }
    if (running_) {
        last_refusal_ = std::chrono::steady_clock::now();
        emit refused(message_);
        return false;
    }
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    raw->succeed = std::move(request.succeed);
    raw->fail = std::move(request.fail);
    raw->yielding = request.yielding;
    // A stop asked for while the request waited is set before the thread starts, so the work meets
    // it at its first check.
    if (request.stop_reason != StopReason::none) raw->stop.request_stop(request.stop_reason);

    TaskControl control;
    control.token_ = raw->stop.token();
    QPointer<BusyRunner> self(this);
    control.progress_ = [self](const QVariantMap& progress) {
        if (!self) return;
        // Called on the worker; the queued call moves the signal to the runner's thread.
        QMetaObject::invokeMethod(self, [self, progress] {
            if (self) emit self->progress(progress);
        }, Qt::QueuedConnection);
    };
    // The task holds the notifier for as long as it runs, whatever happens to the window.
    control.context_ = OperationContext(
        [forward = control.progress_](const ProgressReport& report) {
            forward(progress_map(report));
        },
        control.token_, prompts_, notifier_.get());

    raw->thread = QThread::create([raw, body = std::move(request.body), control]() mutable {
        try {
            body(control);
        } catch (const OperationStopped& e) {
            raw->error = TaskError{QString::fromStdString(e.what()), {}, true};
        } catch (const KeyedError& e) {
            // An error thrown after a stop request counts as stopped, whatever its type, so
            // handlers can tell it from a real failure.
            raw->error = TaskError{QString::fromStdString(e.what()), QString::fromStdString(e.key()),
                                   control.stop_requested()};
        } catch (const std::exception& e) {
            std::string text = e.what();
            if (text.empty()) text = type_name_of_current_exception();
            raw->error = TaskError{QString::fromStdString(text), {}, control.stop_requested()};
            // A yielding task that made way is not a failure worth a log line.
            if (!(raw->yielding && control.stop_requested()))
                log_event("background_task_failed", {{"error", text}, {"traceback", type_name_of_current_exception()}});
        } catch (...) {
            const std::string text = type_name_of_current_exception();
            raw->error = TaskError{QString::fromStdString(text), {}, control.stop_requested()};
            log_event("background_task_failed", {{"error", text}, {"traceback", text}});
        }
    });
    // Connected before the start, so even work that returns at once is noticed.
    connect(raw->thread, &QThread::finished, this, [this, raw] { finish(raw); }, Qt::QueuedConnection);
    // Set before the signal goes out, so a listener that asks busy() or message() sees the new
    // task.
    running_ = std::move(task);
    message_ = request.message;
    if (announce) emit busy_changed(true, message_);
    raw->thread->start();
    return true;
}

void BusyRunner::finish(Task* task) {
    if (!running_ || running_.get() != task) return;  // not ours
    // Taken out of running_ first, which frees the runner: a handler called below may start the
    // next task.
    std::unique_ptr<Task> done = std::move(running_);
    done->thread->wait();
    done->thread->deleteLater();
    message_.clear();
    std::optional<Request> next = std::move(waiting_);
    waiting_.reset();
    // The request a yielding task made way for starts before that task's handlers run, so they
    // cannot take its place.
    if (next) launch(std::move(*next), false);  // announced when it was accepted
    else emit busy_changed(false, QString());
    if (done->error) {
        if (done->fail) done->fail(*done->error);
    } else if (done->succeed) {
        done->succeed();
    }
    // Comes last, and a handler or the waiting request may have started a task by now, so a
    // listener must still check busy().
    emit idle();
}

void BusyRunner::set_context_parts(OwnerPrompts* prompts, std::shared_ptr<SecurityNotifier> notifier) {
    prompts_ = prompts;
    notifier_ = std::move(notifier);
}

void BusyRunner::request_stop(StopReason reason) {
    if (!running_) return;
    running_->stop.request_stop(reason);
    // The waiting request has no stop source yet, so the reason is kept in it for launch() to
    // apply.
    if (waiting_) waiting_->stop_reason = reason;
}

bool BusyRunner::stop_requested() const { return running_ && running_->stop.stop_requested(); }

}  // namespace marvolane
