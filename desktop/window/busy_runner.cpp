#include "window/busy_runner.h"

#include <QPointer>
#include <QThread>

#include <cxxabi.h>
#include <typeinfo>

#include "runtime/app_runtime.h"
#include "flows/keyed_error.h"

namespace marvolane {

namespace {

std::string type_name_of_current_exception() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown error";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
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

struct BusyRunner::Task {
    QThread* thread = nullptr;
    StopSource stop;
    std::function<void()> succeed;
    std::function<void(const TaskError&)> fail;
    std::optional<TaskError> error;
};

BusyRunner::BusyRunner(QObject* parent) : QObject(parent) {}

BusyRunner::~BusyRunner() {
    if (!running_) return;
    // Only reached when the owner is torn down without waiting (tests that end early): the task
    // is told to stop and waited for, so no worker outlives the objects it uses.
    running_->stop.request_stop(StopReason::pause);
    running_->thread->wait();
    delete running_->thread;
}

bool BusyRunner::start(const QString& message, std::function<void(TaskControl&)> work, std::function<void()> on_success,
                       std::function<void(const TaskError&)> on_error) {
    return launch(message, std::move(work), std::move(on_success), std::move(on_error));
}

bool BusyRunner::launch(const QString& message, std::function<void(TaskControl&)> body, std::function<void()> succeed,
                        std::function<void(const TaskError&)> fail) {
    if (running_) {
        last_refusal_ = std::chrono::steady_clock::now();
        emit refused(message_);
        return false;
    }
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    raw->succeed = std::move(succeed);
    raw->fail = std::move(fail);

    TaskControl control;
    control.token_ = raw->stop.token();
    QPointer<BusyRunner> self(this);
    control.progress_ = [self](const QVariantMap& progress) {
        if (!self) return;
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

    raw->thread = QThread::create([raw, body = std::move(body), control]() mutable {
        try {
            body(control);
        } catch (const OperationStopped& e) {
            raw->error = TaskError{QString::fromStdString(e.what()), {}, true};
        } catch (const KeyedError& e) {
            raw->error = TaskError{QString::fromStdString(e.what()), QString::fromStdString(e.key()),
                                   control.stop_requested()};
        } catch (const std::exception& e) {
            std::string text = e.what();
            if (text.empty()) text = type_name_of_current_exception();
            raw->error = TaskError{QString::fromStdString(text), {}, control.stop_requested()};
            log_event("background_task_failed", {{"error", text}, {"traceback", type_name_of_current_exception()}});
        } catch (...) {
            const std::string text = type_name_of_current_exception();
            raw->error = TaskError{QString::fromStdString(text), {}, control.stop_requested()};
            log_event("background_task_failed", {{"error", text}, {"traceback", text}});
        }
    });
    connect(raw->thread, &QThread::finished, this, [this, raw] { finish(raw); }, Qt::QueuedConnection);
    running_ = std::move(task);
    message_ = message;
    emit busy_changed(true, message_);
    raw->thread->start();
    return true;
}

void BusyRunner::finish(Task* task) {
    if (!running_ || running_.get() != task) return;  // not ours
    std::unique_ptr<Task> done = std::move(running_);
    done->thread->wait();
    done->thread->deleteLater();
    message_.clear();
    emit busy_changed(false, QString());
    if (done->error) {
        if (done->fail) done->fail(*done->error);
    } else if (done->succeed) {
        done->succeed();
    }
    emit idle();
}

void BusyRunner::set_context_parts(OwnerPrompts* prompts, std::shared_ptr<SecurityNotifier> notifier) {
    prompts_ = prompts;
    notifier_ = std::move(notifier);
}

void BusyRunner::request_stop(StopReason reason) {
    if (running_) running_->stop.request_stop(reason);
}

bool BusyRunner::stop_requested() const { return running_ && running_->stop.stop_requested(); }

}  // namespace marvolane
