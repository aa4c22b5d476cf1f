/*
 * Hands log records from any calling thread to one writer thread through a locked queue. post
 * appends and wakes the writer, which takes records from the front and passes them to log_event.
 * Two counters, posted and written, let flush wait without looking at the queue itself.
 */
#include "window/async_log.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace marvolane {

namespace {

class LogQueue {
public:
    LogQueue() : thread_([this] { run(); }) {}
    // Records still queued are written before the join returns, because run ends only when the
    // queue is empty.
    ~LogQueue() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::string event, LogFields fields) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(std::move(event), std::move(fields));
            ++posted_;
        }
        wake_.notify_all();
    }
    void flush() {
        std::unique_lock lock(mutex_);
        // Records posted after this point are not waited for: with 5 posted, flush returns once
        // written_ reaches 5.
        const auto target = posted_;
        done_cv_.wait(lock, [&] { return written_ >= target; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
            if (queue_.empty() && ending_) return;
            auto [event, fields] = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released during the write, so post never waits for log_event.
            lock.unlock();
            log_event(event, fields);
            lock.lock();
            ++written_;
            done_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_cv_;
    std::deque<std::pair<std::string, LogFields>> queue_;
    unsigned long long posted_ = 0, written_ = 0;
    bool ending_ = false;
    // Declared last because members are built in this order: the thread starts at once and uses
    // the mutex, queue and counters above.
    std::thread thread_;
};

LogQueue& queue() {
    // The writer thread starts with the first post or flush and is joined when the program's
    // static objects are destroyed.
    static LogQueue q;
    return q;
}

}  // namespace

void post_log_event(std::string event, LogFields fields) { queue().post(std::move(event), std::move(fields)); }

void flush_posted_log_events() { queue().flush(); }

}  // namespace marvolane
