#pragma once
// The outside services a desktop owner meets, played on one local HTTPS fake: the mail relay
// (/mail/send-security, /mail/diagnostics) and the administration console (/api/auth/login,
// /api/auth/register, /api/agent/enroll). While the object lives, the mail and console settings
// of the process point at it, with the fake's certificate authority trusted.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/https_fake.h"
#include "support/temp_dir.h"

namespace marvolane::testing {

struct SentMail {
    std::string to;
    std::string subject;
    std::string body;
};

class OwnerServices {
public:
    OwnerServices();
    ~OwnerServices();

    // Console accounts: e-mail -> password.
    void add_console_account(const std::string& email, const std::string& password);
    bool has_console_account(const std::string& email) const;
    // false: the relay answers 503 to every delivery (a relay that is down).
    void set_relay_up(bool up);
    // false: registration answers 500.
    void set_console_up(bool up);
    // Registration answers only after this long (a slow console).
    void set_console_delay(std::chrono::milliseconds delay);

    std::vector<SentMail> mails() const;
    // The six-digit code of the newest verification mail to `to` (any recipient when empty).
    std::optional<std::string> last_code(const std::string& to = "") const;
    std::size_t mail_count() const;
    HttpsFake& fake() { return fake_; }

private:
    HttpsFake fake_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> accounts_;
    std::vector<SentMail> mails_;
    bool relay_up_ = true;
    bool console_up_ = true;
    std::chrono::milliseconds console_delay_{0};
    std::optional<ScopedEnv> ca_, api_, admin_;
    ScopedEnv e1_, e2_, e3_, e4_, e5_, e6_;
};

}  // namespace marvolane::testing
