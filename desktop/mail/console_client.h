#pragma once
// Requests to the administration console (admin base URL): account log-in check, registration and
// the device agent's enrolment token, plus the two interest-list e-mails. None of these throws;
// each answers a success flag and an English message. Messages never contain the password, the
// bearer token or the agent token: anything the service echoes back is redacted and bounded.
#include <string>

#include "mail/mailer.h"

namespace marvolane {

struct AgentTokenResult {
    bool ok = false;
    std::string token;
    std::string message;
};

MailResult verify_admin_console_login(const std::string& email, const std::string& password);
MailResult register_admin_console_user(const std::string& email, const std::string& password,
                                       bool allow_existing = true);
AgentTokenResult request_agent_token_for_user(const std::string& email, const std::string& password,
                                              const std::string& source = "desktop_initial_setup");
MailResult send_interest_email(const std::string& interest_type, const std::string& to_email);

}  // namespace marvolane
