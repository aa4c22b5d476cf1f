#pragma once
// The security notifier that the terminal shell and the window install in their operation
// contexts: notify() puts the notice on a bounded queue and returns at once; a worker thread of
// its own sends each one as a security e-mail to the owner's stored address (nothing is sent
// without one). A notice that finds the queue full is dropped, and the drop is logged.
//
// Destroying the notifier sends what is still queued (each request has its own time-out), so a
// program that ends right after a wrong password still tells the owner.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/operation.h"

namespace marvolane {

class MailSecurityNotifier : public SecurityNotifier {
public:
    // How one notice goes out: to the owner's address, as a security e-mail. Tests replace it.
    using Sender = std::function<void(const std::string& subject, const std::string& body)>;
    // Where a dropped notice is reported (the program's log); may be empty.
    using LogLine = std::function<void(const std::string& line)>;

    static constexpr std::size_t kDefaultCapacity = 32;

    explicit MailSecurityNotifier(std::size_t capacity = kDefaultCapacity, LogLine log = {}, Sender sender = {});
    ~MailSecurityNotifier() override;
    MailSecurityNotifier(const MailSecurityNotifier&) = delete;
    MailSecurityNotifier& operator=(const MailSecurityNotifier&) = delete;

    void notify(const std::string& subject, const std::string& body) noexcept override;

    // Waits until every queued notice was handed to the sender (tests, and a program that wants
    // its notices out before it goes on). False when `timeout` passed first.
    bool flush(std::chrono::milliseconds timeout);
    // Notices dropped because the queue was full.
    std::size_t dropped() const;

private:
    void run();

    struct Notice {
        std::string subject;
        std::string body;
    };

    const std::size_t capacity_;
    LogLine log_;
    Sender sender_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Notice> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::size_t dropped_ = 0;
    std::thread worker_;
};

// The default sender: the stored owner address, then send_security_email; errors are swallowed.
void send_security_notice_to_owner(const std::string& subject, const std::string& body);

}  // namespace marvolane
