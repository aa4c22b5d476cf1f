#pragma once
// The operation context: what one long core operation (encrypt, decrypt, open, relock, repack,
// folder walks, vault sync, resume, integrity report) gets from the program that asked for it.
//
// Everything here belongs to one call, never to the process: the progress receiver of that call,
// its stop request, the owner prompts and the security notifier. The core reads no standard input
// and prints nothing; a program that wants a progress bar or a question on the console installs
// them here, and a window installs its own. Every member may be left empty:
//   progress  empty: no reports
//   stop      empty: the run is never stopped from here (the job row still can)
//   prompts   null: the core takes the safe default (no weak password, no choice made)
//   notifier  null: no security notice
//
// A context is used by one operation at a time; it is not shared by two threads at once. The
// stop source is the exception: request_stop() may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace marvolane {

// One progress report of a long file operation.
struct ProgressReport {
    std::string action;            // "Encrypting" or "Decrypting"
    std::int64_t processed = 0;    // bytes
    std::int64_t total = 0;        // bytes
    int percent = 0;               // whole number
    double speed = 0.0;            // bytes per second
    std::int64_t eta_seconds = 0;  // whole number
};

using ProgressReceiver = std::function<void(const ProgressReport&)>;
using ProgressClock = std::chrono::steady_clock;

// The record a report carries for the given progress and elapsed time (no throttling).
ProgressReport make_progress_report(std::int64_t processed, std::int64_t total, double elapsed_seconds,
                                    std::string_view action);
// The emit interval in seconds: MARVOLANE_PROGRESS_EMIT_INTERVAL, default 0.08 (a blank, negative
// or unreadable value gives the default).
double progress_emit_interval();
// "12.3 KB/s" below 1048576 bytes per second, else "45.6 MB/s".
std::string format_size(double bytes_per_second);
// The 12-cell bar, e.g. "[######------]".
std::string progress_bar(int percent);

// How the core asks the owner something; the terminal shell and the window each implement it.
class OwnerPrompts {
public:
    virtual ~OwnerPrompts() = default;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    // A secret typed by the owner; nullopt when the owner gave up (end of input, cancel).
    virtual std::optional<std::string> prompt_secret(const std::string& title, const std::string& prompt) = 0;
    // A yes/no question (the weak-password question, for one); false when the owner gave up.
    virtual bool ask_yes_no(const std::string& title, const std::string& question) = 0;
    // Lets the owner pick one of the containers below a folder; nullopt when none was chosen.
    virtual std::optional<std::filesystem::path> select_encrypted_file(const std::filesystem::path& folder,
                                                                        const std::vector<std::filesystem::path>& files) = 0;
};

// Where security notices go (a wrong file password, a blocked account-bound file). notify()
// queues the notice and returns at once: it never blocks on the network and never throws.
class SecurityNotifier {
public:
    virtual ~SecurityNotifier() = default;
    virtual void notify(const std::string& subject, const std::string& body) noexcept = 0;
};

// The stop request of one run, with its reason. The source stays with the caller (a stop button,
// a lock, a closing window); the token goes into the context. Both are cheap to copy and share one
// state, so a stop requested on any thread is seen by the run at its next check.
class StopToken {
public:
    StopToken() = default;
    bool stop_requested() const { return state_ && state_->load(std::memory_order_acquire) != 0; }
    StopReason reason() const {
        return state_ ? static_cast<StopReason>(state_->load(std::memory_order_acquire)) : StopReason::none;
    }

private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<std::atomic<int>> state) : state_(std::move(state)) {}
    std::shared_ptr<std::atomic<int>> state_;
};

class StopSource {
public:
    StopSource() : state_(std::make_shared<std::atomic<int>>(0)) {}
    // The first request wins; false when a stop was already requested.
    bool request_stop(StopReason reason = StopReason::cancel) {
        int expected = 0;
        const int wanted = static_cast<int>(reason == StopReason::pause ? StopReason::pause : StopReason::cancel);
        return state_->compare_exchange_strong(expected, wanted, std::memory_order_acq_rel);
    }
    bool stop_requested() const { return state_->load(std::memory_order_acquire) != 0; }
    StopToken token() const { return StopToken(state_); }

private:
    std::shared_ptr<std::atomic<int>> state_;
};

struct OperationContext {
    ProgressReceiver progress;
    StopToken stop;
    OwnerPrompts* prompts = nullptr;
    SecurityNotifier* notifier = nullptr;

    OperationContext() = default;
    OperationContext(ProgressReceiver progress_receiver, StopToken stop_token = {}, OwnerPrompts* owner_prompts = nullptr,
                     SecurityNotifier* security_notifier = nullptr)
        : progress(std::move(progress_receiver)),
          stop(std::move(stop_token)),
          prompts(owner_prompts),
          notifier(security_notifier) {}
    OperationContext(const OperationContext& other)
        : progress(other.progress), stop(other.stop), prompts(other.prompts), notifier(other.notifier) {}
    OperationContext& operator=(const OperationContext& other) {
        progress = other.progress;
        stop = other.stop;
        prompts = other.prompts;
        notifier = other.notifier;
        last_report_ns_.store(-1);
        return *this;
    }

    // Reports progress to this call's receiver. Nothing when total <= 0 or without a receiver.
    // Reports closer together than the emit interval are dropped, except the final one; an error
    // of the receiver never stops the work.
    void report(std::int64_t processed, std::int64_t total, ProgressClock::time_point started_at,
                std::string_view action) const;
    bool stop_requested() const { return stop.stop_requested(); }
    // Throws OperationStopped (with `action` in its sentence) when a stop was requested.
    void check_stop(std::string_view action = "Operation") const;
    // Queues a security notice; nothing without a notifier.
    void notify(const std::string& subject, const std::string& body) const noexcept;
    // Asks the owner; false (the safe answer) without prompts or when the question fails.
    bool ask_yes_no(const std::string& title, const std::string& question) const;

private:
    // Time of the last report of this context (steady clock, ns); -1 before the first.
    mutable std::atomic<std::int64_t> last_report_ns_{-1};
};

}  // namespace marvolane
