/*
 * Queues security notices and mails them to the owner from a worker thread, so callers do not wait
 * for delivery. notify() adds to the queue and run() takes notices out one at a time; they share
 * their state with flush() and the destructor under mutex_. wake_ tells the worker about new work
 * or shutdown, and idle_ tells flush() that nothing is left.
 */
#include "mail/security_notifier.h"

#include "base/text.h"
#include "mail/mailer.h"
#include "store/accounts.h"

namespace marvolane {

void send_security_notice_to_owner(const std::string& subject, const std::string& body) {
    try {
        const std::string to = text::trim(get_owner_email());
        if (to.empty()) return;
        (void)send_security_email(to, subject, body);
    } catch (...) {
        // A notice must never turn into another error.
    }
}

MailSecurityNotifier::MailSecurityNotifier(std::size_t capacity, LogLine log, Sender sender)
    : capacity_(capacity ? capacity : 1),
      log_(std::move(log)),
      sender_(sender ? std::move(sender) : Sender(send_security_notice_to_owner)) {
    // Started in the constructor body, once the other members exist, because run() uses the mutex
    // and the queue straight away.
    worker_ = std::thread([this] { run(); });
}

MailSecurityNotifier::~MailSecurityNotifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void MailSecurityNotifier::notify(const std::string& subject, const std::string& body) noexcept {
    bool dropped = false;
    try {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) {
            ++dropped_;
            dropped = true;
        } else {
            queue_.push_back({subject, body});
        }
    } catch (...) {
        dropped = true;  // out of memory: the notice is lost, the caller goes on
    }
    if (dropped) {
        try {
            if (log_) log_("Security notice dropped (queue full): " + subject);
        } catch (...) {
        }
        return;
    }
    wake_.notify_one();
}

bool MailSecurityNotifier::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
}

std::size_t MailSecurityNotifier::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void MailSecurityNotifier::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and everything was sent
        Notice notice = std::move(queue_.front());
        queue_.pop_front();
        // Set before the lock is released; otherwise flush() could see an empty queue while this
        // notice is still being sent. The notice no longer counts towards capacity, so a capacity
        // of 32 allows 32 waiting plus this one.
        sending_ = true;
        lock.unlock();
        try {
            sender_(notice.subject, notice.body);
        } catch (...) {
        }
        lock.lock();
        sending_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace marvolane
