/*
 * Talks to an administration console over JSON requests to check a log-in, register an account or
 * obtain an agent token, and mails two fixed texts to people who express interest. The console
 * calls take their address from admin_base_url(), send a normalised e-mail address, and turn the
 * reply or the exception into a result object. Reply and exception text in those calls passes
 * through safe_detail with a list of secrets that starts with the password. Creating an agent
 * token takes two requests in order, because the log-in token authorises the enrolment. The
 * interest mails go through send_security_email_detailed instead.
 */
#include "mail/console_client.h"

#include "net/https_client.h"
#include "mail/text_util.h"
#include "base/bytes.h"

namespace marvolane {

using mailtext::trim;

namespace {

const char* const kNoAdminUrl = "Admin console URL is not configured.";

std::string normalise_email(const std::string& email) { return mailtext::to_lower(trim(email)); }

// A reply object as the message of a failure, with echoed secrets removed.
std::string reply_text(const nlohmann::json& reply, const std::vector<std::string>& secrets) {
    return mailtext::safe_detail(mailtext::json_text(reply), secrets, 500);
}

std::string status_detail(const HttpStatusError& e, const std::vector<std::string>& secrets) {
    return "HTTP " + std::to_string(e.status()) + " " + mailtext::safe_detail(e.body(), secrets);
}

std::string failure_text(const std::exception& e, const std::vector<std::string>& secrets) {
    return mailtext::safe_detail(e.what(), secrets, 500);
}

// A non-object reply, an absent key and a null all give "", so callers need only one emptiness
// test. contains() has to come before reply[key], because indexing a const nlohmann object with a
// missing key is undefined behaviour.
std::string token_text(const nlohmann::json& reply, const char* key) {
    if (!reply.is_object() || !reply.contains(key) || reply[key].is_null()) return "";
    return trim(mailtext::as_text(reply[key]));
}

}  // namespace

MailResult verify_admin_console_login(const std::string& email, const std::string& password) {
    const std::vector<std::string> secrets{password};
    try {
        const std::string base = admin_base_url();
        if (base.empty()) return {false, kNoAdminUrl};
        // The inner handler takes only HTTP error statuses, worded as "rejected"; other exceptions
        // reach the outer one, worded as "failed".
        try {
            const auto reply = request_json(base + "/api/auth/login", "POST",
                                            nlohmann::json{{"email", normalise_email(email)}, {"password", password}});
            if (!reply.is_object()) return {false, reply_text(reply, secrets)};
            const bool has_token = reply.contains("token") && mailtext::truthy(reply["token"]);
            const bool ok = reply.contains("ok") && mailtext::truthy(reply["ok"]);
            // A reply without an error status is not enough: {} fails, while {"token":"abc"} or
            // {"ok":true} passes.
            if (has_token || ok) return {true, "Admin panel account credentials verified."};
            return {false, reply_text(reply, secrets)};
        } catch (const HttpStatusError& e) {
            if (e.status() == 401) return {false, "admin_credentials_invalid"};
            return {false, "Admin console login rejected: " + status_detail(e, secrets)};
        }
    } catch (const std::exception& e) {
        return {false, "Admin console login failed: " + failure_text(e, secrets)};
    }
}

MailResult register_admin_console_user(const std::string& email, const std::string& password, bool allow_existing) {
    const std::vector<std::string> secrets{password};
    try {
        const std::string base = admin_base_url();
        if (base.empty()) return {false, kNoAdminUrl};
        try {
            const auto reply = request_json(
                base + "/api/auth/register", "POST",
                nlohmann::json{{"email", normalise_email(email)}, {"password", password}, {"role", "USER"}});
            if (!reply.is_object()) return {false, reply_text(reply, secrets)};
            // A missing ok counts as success here, unlike in the log-in check: {} means ready,
            // {"ok":false} means failure.
            if (!reply.contains("ok") || mailtext::truthy(reply["ok"])) return {true, "Admin panel account is ready."};
            return {false, reply_text(reply, secrets)};
        } catch (const HttpStatusError& e) {
            // With allow_existing, registering the same address again still succeeds. That success
            // says nothing about whether the given password matches the existing account.
            if (e.status() == 409) {
                if (allow_existing) return {true, "user already exists"};
                return {false, "email_already_registered"};
            }
            return {false, "Admin console rejected registration: " + status_detail(e, secrets)};
        }
    } catch (const std::exception& e) {
        return {false, "Admin console registration failed: " + failure_text(e, secrets)};
    }
}

AgentTokenResult request_agent_token_for_user(const std::string& email, const std::string& password,
                                              const std::string& source) {
    std::vector<std::string> secrets{password};
    std::string login_token;
    // Results produced after the log-in request leave through finish, which wipes the bearer
    // token. The argument is built before the lambda body runs, so a message is already complete
    // when login_token is cleared.
    auto finish = [&](AgentTokenResult r) {
        secure_wipe(login_token);
        return r;
    };
    try {
        const std::string base = admin_base_url();
        if (base.empty()) return {false, "", kNoAdminUrl};
        const std::string address = normalise_email(email);
        try {
            const auto login = request_json(base + "/api/auth/login", "POST",
                                            nlohmann::json{{"email", address}, {"password", password}});
            login_token = token_text(login, "token");
            if (login_token.empty())
                return finish({false, "", "Admin panel login did not return an auth token."});
            // Has to come before the enrolment request: from here on an echoed bearer token is
            // redacted in the reply text and in both handlers below.
            secrets.push_back(login_token);
            const auto enroll = request_json(base + "/api/agent/enroll", "POST",
                                             nlohmann::json{{"email", address}, {"source", source}}, std::nullopt,
                                             {{"Authorization", "Bearer " + login_token}});
            std::string agent_token = token_text(enroll, "agent_token");
            if (agent_token.empty()) return finish({false, "", reply_text(enroll, secrets)});
            return finish({true, std::move(agent_token), "Agent enrollment token created."});
        } catch (const HttpStatusError& e) {
            return finish({false, "", "Agent enrollment rejected: " + status_detail(e, secrets)});
        }
    } catch (const std::exception& e) {
        return finish({false, "", "Agent enrollment failed: " + failure_text(e, secrets)});
    }
}

MailResult send_interest_email(const std::string& interest_type, const std::string& to_email) {
    try {
        // " Info " and "INFO" both select the first mail; an unknown type ends in a failure with
        // nothing sent.
        const std::string type = mailtext::to_lower(trim(interest_type));
        if (type == "info")
            return send_security_email_detailed(
                to_email, "Marvolane | Product information request",
                "Thank you for your interest in Marvolane.\n\n"
                "Marvolane is a local-first desktop security workspace for protecting sensitive files, controlling "
                "access, and keeping file activity more visible.\n\n"
                "We will follow up with product details, core capabilities, and the best-fit use cases.");
        if (type == "notify")
            return send_security_email_detailed(
                to_email, "Marvolane | We'll let you know when it launches",
                "Thank you for joining the Marvolane interest list.\n\n"
                "We noted that you want to be notified when the product is released. We will send an update to "
                "this address when Marvolane is ready.");
        return {false, "Unsupported interest type."};
    } catch (const std::exception& e) {
        return {false, std::string("Resend delivery failed: ") + e.what()};
    }
}

}  // namespace marvolane
