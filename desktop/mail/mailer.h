#pragma once
// Security e-mail: where the mail settings come from, delivery through the administration
// service's relay or directly through the e-mail service's HTTP API, and readiness checks.
//
// Settings, first non-empty source wins (values trimmed):
//   API key          env RESEND_API_KEY, .env RESEND_API_KEY, setting resend_api_key
//   test recipient   env RESEND_TEST_RECIPIENT, .env, setting resend_test_recipient
//   sender           env MAIL_FROM, .env MAIL_FROM, env SECURE_SMTP_FROM, .env SECURE_SMTP_FROM,
//                    setting mail_from
//   API base URL     env API_BASE_URL, .env, setting api_base_url, built-in default
//   admin base URL   env ADMIN_BASE_URL, .env, setting admin_base_url, built-in default
//   e-mail API host  env RESEND_API_BASE_URL, built-in default (a deployment and test override)
// An environment variable holding only blanks counts as set (and trims to empty), so
// API_BASE_URL="  " switches to direct delivery.
//
// .env files are read afresh at every lookup, in this order (later files win): beside the
// executable, the current folder, the application directory. Lines that are not valid UTF-8
// are skipped. None of these functions throws.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace marvolane {

struct MailResult {
    bool ok = false;
    std::string message;
};

std::vector<std::filesystem::path> dotenv_candidates();
// All candidate files merged into one map.
std::map<std::string, std::string> load_dotenv();
// Parses one file's content (exposed for tests).
void parse_dotenv_text(const std::string& text, std::map<std::string, std::string>& into);

std::string api_base_url();
// The built-in API base address (a setting of the build).
std::string default_api_base_url();
std::string admin_base_url();
std::string resend_api_base_url();
std::string onboarding_sender();
// Resolved values (the API key and test recipient are written back to the store when they differ).
std::string resolved_resend_api_key();
std::string resolved_test_recipient();
std::string resolved_mail_sender();
bool local_fallback_enabled();  // setting mail_dev_fallback is "1"

// True when this process is the administration API service itself (it never relays to itself).
bool is_api_service_process();
bool is_api_service_command_line(const std::vector<std::string>& args);
bool relay_enabled();

bool sync_resend_configuration();
MailResult direct_mail_diagnostics();
MailResult get_mail_diagnostics();
MailResult get_mail_readiness();
bool send_security_email(const std::string& to_email, const std::string& subject, const std::string& body);
MailResult send_security_email_detailed(const std::string& to_email, const std::string& subject,
                                        const std::string& body);

}  // namespace marvolane
