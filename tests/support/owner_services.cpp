/*
 * Plays a mail relay and an account console on a single HttpsFake, so that a client can register,
 * log in, enroll and send mail against in-memory state. The constructor registers the routes,
 * starts the server and then publishes its address and CA file through environment variables.
 * Handlers run on server threads while tests flip switches and read results, so mails, accounts,
 * the up flags and the delay are all accessed under mutex_. Login hands out a fixed token, which
 * enrollment expects back as a bearer header.
 */
#include "support/owner_services.h"

#include <regex>

#include <nlohmann/json.hpp>

namespace marvolane::testing {

namespace {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Parsing with exceptions off yields a discarded value for bad JSON. That, like an array or a bare
// number, becomes an empty object, so handlers see missing fields instead of throwing.
nlohmann::json parse_body(const httplib::Request& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    return body.is_object() ? body : nlohmann::json::object();
}

// A missing key and a value of another type both give an empty string: {"email": 5} reads as "".
std::string text_of(const nlohmann::json& body, const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

}  // namespace

OwnerServices::OwnerServices()
    : e1_("RESEND_API_KEY", std::nullopt),
      e2_("RESEND_TEST_RECIPIENT", std::nullopt),
      e3_("MAIL_FROM", std::nullopt),
      e4_("SECURE_SMTP_FROM", std::nullopt),
      e5_("RESEND_API_BASE_URL", std::nullopt),
      e6_("MARVOLANE_ENV", std::nullopt) {
    auto& server = fake_.server();
    server.Post("/mail/send-security", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // A mail refused while the relay is down is not recorded, so mail_count() counts accepted
        // mails only.
        if (!relay_up_) {
            reply_json(res, 503, {{"detail", "relay unavailable"}});
            return;
        }
        const auto body = parse_body(req);
        mails_.push_back({text_of(body, "to_email"), text_of(body, "subject"), text_of(body, "body")});
        reply_json(res, 200, {{"ok", true}, {"message", "Security email sent successfully through the relay."}});
    });
    server.Get("/mail/diagnostics", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        reply_json(res, 200, {{"ok", relay_up_}, {"message", relay_up_ ? "Mail relay is ready." : "Mail relay is down."}});
    });
    server.Post("/api/auth/register", [this](const httplib::Request& req, httplib::Response& res) {
        // The delay is copied out and the lock released before waiting; otherwise a slow
        // registration would block the setters and the other handlers. stop() cuts the wait short.
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            delay = console_delay_;
        }
        if (delay.count() > 0) fake_.wait_for_stop(delay);
        std::lock_guard lock(mutex_);
        // Checked after the delay, so a set_console_up() call made during the wait decides the
        // outcome.
        if (!console_up_) {
            reply_json(res, 500, {{"detail", "console unavailable"}});
            return;
        }
        const auto body = parse_body(req);
        const std::string email = text_of(body, "email");
        // A duplicate email gets 409 and the stored password stays as it was.
        if (accounts_.count(email)) {
            reply_json(res, 409, {{"detail", "exists"}});
            return;
        }
        accounts_[email] = text_of(body, "password");
        reply_json(res, 200, {{"ok", true}});
    });
    server.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const auto body = parse_body(req);
        auto found = accounts_.find(text_of(body, "email"));
        // An unknown email and a wrong password give the same 401. Neither the console switch nor
        // the delay affects login.
        if (found == accounts_.end() || found->second != text_of(body, "password")) {
            reply_json(res, 401, {{"detail", "invalid credentials"}});
            return;
        }
        reply_json(res, 200, {{"token", "console-session-token"}});
    });
    server.Post("/api/agent/enroll", [](const httplib::Request& req, httplib::Response& res) {
        // Must match the token in the login reply above; change both together.
        if (req.get_header_value("Authorization") != "Bearer console-session-token") {
            reply_json(res, 401, {{"detail", "no session"}});
            return;
        }
        reply_json(res, 200, {{"agent_token", "mva_test_agent_token"}});
    });
    // Starting comes before the URL variables are set because base_url() needs the bound port, and
    // after the routes are registered.
    fake_.start();
    ca_.emplace("MARVOLANE_CA_BUNDLE", fake_.ca_file().string());
    api_.emplace("API_BASE_URL", fake_.base_url());
    admin_.emplace("ADMIN_BASE_URL", fake_.base_url());
}

// The handlers use this object's mutex and containers, so the server must stop before any member
// is destroyed.
OwnerServices::~OwnerServices() { fake_.stop(); }

// Overwrites the password of an existing account, unlike the register route, which refuses
// duplicates.
void OwnerServices::add_console_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    accounts_[email] = password;
}

bool OwnerServices::has_console_account(const std::string& email) const {
    std::lock_guard lock(mutex_);
    return accounts_.count(email) > 0;
}

void OwnerServices::set_relay_up(bool up) {
    std::lock_guard lock(mutex_);
    relay_up_ = up;
}

void OwnerServices::set_console_up(bool up) {
    std::lock_guard lock(mutex_);
    console_up_ = up;
}

// Affects registrations that read the delay later; one already waiting keeps the value it copied.
void OwnerServices::set_console_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    console_delay_ = delay;
}

std::vector<SentMail> OwnerServices::mails() const {
    std::lock_guard lock(mutex_);
    return mails_;
}

std::size_t OwnerServices::mail_count() const {
    std::lock_guard lock(mutex_);
    return mails_.size();
}

// Searches from the newest mail back, skipping other recipients unless `to` is empty. Mails
// without a code are passed over, so an older code can be returned. For "verification code for
// sign-in: 042137" the result is "042137", kept as text so the leading zero survives.
std::optional<std::string> OwnerServices::last_code(const std::string& to) const {
    static const std::regex code_line("verification code for [^:]*: ([0-9]{6})");
    std::lock_guard lock(mutex_);
    for (auto it = mails_.rbegin(); it != mails_.rend(); ++it) {
        if (!to.empty() && it->to != to) continue;
        std::smatch m;
        if (std::regex_search(it->body, m, code_line)) return m[1].str();
    }
    return std::nullopt;
}

}  // namespace marvolane::testing
