/*
 * Resolves mail settings from the environment, .env files, the store and built-in values, then
 * uses them to send security e-mail or to say whether sending would work. relay_enabled() picks
 * the route: with an API base URL, and outside the API service process, requests go to the relay;
 * otherwise they go straight to the Resend API. The direct route first runs
 * direct_mail_diagnostics() and stops if that reports a problem. Delivery failures come back as a
 * MailResult, with remote error text filtered against the message body and, on the direct route,
 * the API key.
 */
#include "mail/mailer.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "mail/build_defaults.h"
#include "net/https_client.h"
#include "mail/text_util.h"
#include "store/config.h"
#include "store/secure_db.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace marvolane {

using mailtext::trim;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;  // set only when non-empty
    return std::string(v);
}

// A setting from the store; a store that cannot be read counts as holding nothing, so mail
// functions keep answering with a message instead of failing.
std::string config_value(const std::string& key, const std::string& fallback = "") {
    try {
        return get_config(key, fallback);
    } catch (const std::exception&) {
        return fallback;
    }
}

// A line such as "MAIL_FROM=" is in the map with an empty value. It counts as unset here, so the
// lookup moves on to the next source.
std::optional<std::string> dotenv_value(const std::map<std::string, std::string>& env, const std::string& key) {
    auto it = env.find(key);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

fs::path executable_dir() {
#ifdef _WIN32
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    // A length equal to the buffer size means the path was cut off. It is treated like a failure,
    // since its parent could be the wrong folder.
    if (n == 0 || n >= 32768) return {};
    return fs::path(std::wstring(buf, n)).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.is_absolute()) return {};
    return exe.parent_path();
#endif
}

// Environment, then .env, then (optionally) the store; the result is trimmed and, for the two
// Resend values, written back to the store when it differs from what is stored there.
std::string lookup_setting(const char* env_key, const std::string& config_key, bool use_store,
                           const std::map<std::string, std::string>& dotenv) {
    // Trimming happens after a source has been chosen. A variable holding "  " therefore ends the
    // search: neither .env nor the store is asked, the result is "", and nothing is written back.
    std::optional<std::string> value = env_value(env_key);
    if (!value) value = dotenv_value(dotenv, env_key);
    if (!value && use_store) {
        std::string stored = config_value(config_key);
        if (!stored.empty()) value = stored;
    }
    std::string result = trim(value.value_or(""));
    if (!result.empty() && !config_key.empty()) {
        try {
            // Comparing first avoids a store write at every lookup. It also tidies stored text: "
            // abc " trims to "abc", differs from what is stored, and is replaced.
            if (get_config(config_key) != result) set_config(config_key, result);
        } catch (const std::exception&) {
            // The value is still used for this call; persisting it is best effort.
        }
    }
    return result;
}

std::string strip_trailing_slashes(std::string s) {
    s = trim(s);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The first source that is set wins before it is trimmed, so a stored value of blanks or "/" gives
// an empty URL, not the built-in one. Trailing slashes go because callers append paths that begin
// with one: "host//" becomes "host", then "host/mail/diagnostics".
std::string base_url_setting(const char* env_key, const char* config_key, const char* builtin) {
    if (auto v = env_value(env_key)) return strip_trailing_slashes(*v);
    const auto dotenv = load_dotenv();
    if (auto v = dotenv_value(dotenv, env_key)) return strip_trailing_slashes(*v);
    const std::string stored = config_value(config_key);
    if (!stored.empty()) return strip_trailing_slashes(stored);
    return strip_trailing_slashes(builtin);
}

// Lists the digit runs as well as the whole body, because an error reply may quote a number, such
// as a login code, without the text around it.
std::vector<std::string> body_secrets(const std::string& body) {
    std::vector<std::string> secrets = mailtext::digit_runs(body);
    secrets.push_back(body);
    return secrets;
}

}  // namespace

// ---- .env files ----------------------------------------------------------------------------

std::vector<fs::path> dotenv_candidates() {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path exe_dir = executable_dir();
    if (!exe_dir.empty()) out.push_back(exe_dir / ".env");
    const fs::path cwd = fs::current_path(ec);
    if (!ec) out.push_back(cwd / ".env");
    try {
        out.push_back(get_app_dir() / ".env");
    } catch (const std::exception&) {
    }
    // The program's own resource folder is the executable's folder in this build.
    if (!exe_dir.empty()) out.push_back(exe_dir / ".env");
    return out;
}

// A later assignment replaces an earlier one, both within one text and across calls that share the
// map. Quotes are kept as part of the value, and "export A=1" yields the key "export A".
void parse_dotenv_text(const std::string& text, std::map<std::string, std::string>& into) {
    std::string_view all(text);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);  // editors on Windows add a BOM
    std::size_t start = 0;
    // Either \r or \n ends a line, so "A=1\r\nB=2" splits into "A=1", an empty piece that is
    // skipped, and "B=2". start has to advance before any continue, or a skipped line would be
    // read forever; after the last line it is size() + 1, which ends the loop.
    while (start <= all.size()) {
        std::size_t end = all.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view raw = all.substr(start, end - start);
        start = end + 1;
        if (!mailtext::is_valid_utf8(raw)) continue;  // an undecodable line is skipped, not fatal
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first '=' only: "KEY = a=b" gives "KEY" and "a=b".
        into[trim(std::string_view(line).substr(0, eq))] = trim(std::string_view(line).substr(eq + 1));
        if (end == all.size()) break;
    }
}

std::map<std::string, std::string> load_dotenv() {
    std::map<std::string, std::string> merged;
    std::set<std::string> seen;
    for (const auto& candidate : dotenv_candidates()) {
        std::error_code ec;
        fs::path abs = fs::absolute(candidate, ec);
        if (ec) continue;
        abs = abs.lexically_normal();
        // The executable's folder is listed twice, and skipping the repeat keeps it lowest in
        // precedence. Reading it again at the end would overwrite values from the current folder
        // and the application directory.
        if (!seen.insert(abs.string()).second) continue;
        if (!fs::is_regular_file(abs, ec)) continue;
        std::ifstream in(abs, std::ios::binary);
        if (!in) continue;  // unreadable file: skipped
        std::ostringstream buf;
        buf << in.rdbuf();
        if (in.bad()) continue;
        parse_dotenv_text(buf.str(), merged);
    }
    return merged;
}

// ---- settings -------------------------------------------------------------------------------

std::string api_base_url() {
    return base_url_setting("API_BASE_URL", "api_base_url", MARVOLANE_DEFAULT_API_BASE_URL);
}

std::string default_api_base_url() { return MARVOLANE_DEFAULT_API_BASE_URL; }

std::string admin_base_url() {
    return base_url_setting("ADMIN_BASE_URL", "admin_base_url", MARVOLANE_DEFAULT_ADMIN_BASE_URL);
}

std::string resend_api_base_url() {
    if (auto v = env_value("RESEND_API_BASE_URL")) return strip_trailing_slashes(*v);
    return strip_trailing_slashes(MARVOLANE_RESEND_API_BASE_URL);
}

std::string onboarding_sender() { return MARVOLANE_ONBOARDING_SENDER; }

std::string resolved_resend_api_key() {
    return lookup_setting("RESEND_API_KEY", "resend_api_key", true, load_dotenv());
}

std::string resolved_test_recipient() {
    return lookup_setting("RESEND_TEST_RECIPIENT", "resend_test_recipient", true, load_dotenv());
}

std::string resolved_mail_sender() {
    // Both places for MAIL_FROM come before SECURE_SMTP_FROM, so MAIL_FROM in a .env file beats
    // SECURE_SMTP_FROM in the environment. Unlike the API key, the sender is not written back to
    // the store.
    const auto dotenv = load_dotenv();
    std::optional<std::string> value = env_value("MAIL_FROM");
    if (!value) value = dotenv_value(dotenv, "MAIL_FROM");
    if (!value) value = env_value("SECURE_SMTP_FROM");
    if (!value) value = dotenv_value(dotenv, "SECURE_SMTP_FROM");
    if (!value) value = config_value("mail_from");
    return trim(value.value_or(""));
}

bool local_fallback_enabled() { return trim(config_value("mail_dev_fallback", "0")) == "1"; }

// Arguments are lower-cased and joined with spaces, then searched as one string. "api.main:app" is
// enough alone; the service name counts only together with the script path, so {"python",
// "/srv/marvolane-api/api/main.py"} matches while "marvolane-api" by itself does not.
bool is_api_service_command_line(const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + mailtext::to_lower(a);
    if (joined.find("api.main:app") != std::string::npos) return true;
    return joined.find("marvolane-api") != std::string::npos &&
           (joined.find("api/main") != std::string::npos || joined.find("api\\main") != std::string::npos);
}

bool is_api_service_process() {
#ifdef _WIN32
    return false;  // the administration service never runs from this program on Windows
#else
    // Linux separates the arguments here with NUL bytes, hence the '\0' delimiter below. If the
    // file cannot be opened, the process counts as an ordinary client.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return false;
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return is_api_service_command_line(args);
#endif
}

bool relay_enabled() { return !api_base_url().empty() && !is_api_service_process(); }

// Copies from the environment and .env only, since the store is the target. True means at least
// one value was written. False covers both "nothing differed" and an exception, which may come
// after the first value was already stored.
bool sync_resend_configuration() {
    try {
        const auto dotenv = load_dotenv();
        bool changed = false;
        for (const auto& [env_key, config_key] :
             {std::pair<const char*, const char*>{"RESEND_API_KEY", "resend_api_key"},
              {"RESEND_TEST_RECIPIENT", "resend_test_recipient"}}) {
            std::optional<std::string> value = env_value(env_key);
            if (!value) value = dotenv_value(dotenv, env_key);
            const std::string v = trim(value.value_or(""));
            // Skipping empty values means that removing a variable does not erase what the store
            // holds.
            if (v.empty()) continue;
            if (get_config(config_key) != v) {
                set_config(config_key, v);
                changed = true;
            }
        }
        return changed;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- diagnostics ----------------------------------------------------------------------------

MailResult direct_mail_diagnostics() {
    // Checks run from key to sender to onboarding sender, and the first problem found is the one
    // reported. Resolving the key can write it to the store, so this is not a pure read. The
    // fallback flag changes only the wording, not the success flag.
    try {
        const std::string key = resolved_resend_api_key();
        const bool fallback = local_fallback_enabled();
        if (key.empty()) {
            if (fallback)
                return {false, "Resend API key is missing. Add it in Mail Settings or provide it through a .env file. "
                               "Local fallback is enabled for testing."};
            return {false, "Resend API key is missing. Add it in Mail Settings or provide it through a .env file."};
        }
        const std::string sender = resolved_mail_sender();
        if (sender.empty())
            return {false, "Resend API key is configured, but no verified sender address is set. Open Mail Settings "
                           "and add your Resend sender identity."};
        // Both branches answer false, so send_direct() refuses the onboarding sender even when a
        // test recipient is set.
        if (sender == onboarding_sender()) {
            const std::string recipient = resolved_test_recipient();
            if (recipient.empty())
                return {false, "The onboarding Resend sender is selected, but no test recipient is configured. Add a "
                               "verified sender address instead of using " +
                                   onboarding_sender() + "."};
            return {false, "Current sender is " + onboarding_sender() +
                               " and can only deliver to the configured test recipient (" + recipient +
                               "). Add a verified sender address to send login codes to the owner mailbox."};
        }
        std::string message = "Resend API is active. SMTP is not used. Sender: " + sender;
        if (fallback) message += " Local fallback is enabled for testing if delivery fails.";
        return {true, message};
    } catch (const std::exception& e) {
        return {false, std::string("Mail settings could not be read: ") + e.what()};
    }
}

MailResult get_mail_diagnostics() {
    try {
        if (!relay_enabled()) return direct_mail_diagnostics();
        try {
            const auto reply = request_json(api_base_url() + "/mail/diagnostics", "GET", std::nullopt, std::nullopt,
                                            {}, false);
            // Thrown for the handler just below, so a malformed reply is reported with the same
            // prefix as a failed connection.
            if (!reply.is_object()) throw Error("The mail relay reply is not a JSON object.");
            const bool ok = reply.contains("ok") && mailtext::truthy(reply["ok"]);
            std::string message = reply.contains("message") ? mailtext::as_text(reply["message"])
                                                            : "Mail relay did not return a diagnostic message.";
            return {ok, mailtext::bounded(message, 500)};
        } catch (const std::exception& e) {
            return {false, std::string("Mail relay is configured but unreachable: ") + e.what()};
        }
    } catch (const std::exception& e) {
        return {false, std::string("Mail relay is configured but unreachable: ") + e.what()};
    }
}

MailResult get_mail_readiness() {
    try {
        // The two offline modes are tested before mail because verification can then work without
        // it; either one answers true with no key, sender or network. Only "1" after trimming
        // switches a mode on, and an unreadable store reads as "0" and falls through to the mail
        // check.
        if (trim(config_value("air_gapped_mode", "0")) == "1")
            return {true, "Air-gapped mode is enabled. Login verification uses the offline authenticator flow."};
        if (trim(config_value("offline_mfa_enabled", "0")) == "1")
            return {true, "Offline authenticator support is enabled. Mail delivery remains optional for verification."};
        return get_mail_diagnostics();
    } catch (const std::exception& e) {
        return {false, std::string("Mail settings could not be read: ") + e.what()};
    }
}

// ---- delivery -------------------------------------------------------------------------------

namespace {

MailResult send_through_relay(const std::string& to_email, const std::string& subject, const std::string& body) {
    const auto secrets = body_secrets(body);
    try {
        const nlohmann::json payload = {{"to_email", trim(to_email)}, {"subject", subject}, {"body", body}};
        const auto reply = request_json(api_base_url() + "/mail/send-security", "POST", payload);
        if (!reply.is_object()) throw Error("The mail relay reply is not a JSON object.");
        // The relay's own verdict decides, and a missing ok is a failure: {"message":"queued"}
        // returns false with the text "queued".
        const bool ok = reply.contains("ok") && mailtext::truthy(reply["ok"]);
        const std::string message = reply.contains("message") ? mailtext::as_text(reply["message"])
                                                              : "Mail relay did not return a delivery message.";
        return {ok, mailtext::safe_detail(message, secrets, 500)};
    } catch (const std::exception& e) {
        return {false, "Mail relay request failed: " + mailtext::safe_detail(e.what(), secrets, 500)};
    }
}

MailResult send_direct(const std::string& to_email, const std::string& subject, const std::string& body) {
    // This looks at local settings only and makes no request. A key that is present but no longer
    // accepted passes here and shows up as an HTTP rejection further down.
    const MailResult ready = direct_mail_diagnostics();
    if (!ready.ok) return ready;
    const std::string recipient = trim(to_email);
    if (recipient.empty()) return {false, "No recipient address was given; the security email was not sent."};
    const std::string key = resolved_resend_api_key();
    const std::string sender = resolved_mail_sender();
    auto secrets = body_secrets(body);
    secrets.push_back(key);
    try {
        const nlohmann::json payload = {
            {"from", sender}, {"to", nlohmann::json::array({recipient})}, {"subject", subject}, {"text", body}};
        HttpRequest req;
        req.url = resend_api_base_url() + "/emails";
        req.method = "POST";
        // nlohmann's dump() throws on text that is not valid UTF-8, so such a subject or body ends
        // in the handler below and no request is made.
        req.body = payload.dump();
        req.headers = {{"Authorization", "Bearer " + key},
                       {"Content-Type", "application/json"},
                       {"User-Agent", std::string(kUserAgent)}};
        req.carries_secret = true;
        HttpResponse res = https_request(req);
        // The body holds the message text and the headers hold the API key. Both are cleared once
        // the request has returned, before the response is examined, so the branches below must
        // not read them from req.
        secure_wipe(req.body);
        for (auto& h : req.headers) secure_wipe(h.second);
        if (!res.completed)
            return {false, "Resend API connection failed: " + mailtext::safe_detail(res.error, secrets, 500)};
        if (res.ok_status()) return {true, "Security email sent successfully through Resend."};
        const std::string detail = mailtext::safe_detail(res.body, secrets);
        return {false, "Resend API rejected the request: HTTP " + std::to_string(res.status) +
                           ". Current sender is " + sender + " and the effective recipient is " + recipient + "." +
                           (detail.empty() ? "" : " Response: " + detail)};
    } catch (const std::exception& e) {
        return {false, "Resend delivery failed: " + mailtext::safe_detail(e.what(), secrets, 500)};
    }
}

}  // namespace

MailResult send_security_email_detailed(const std::string& to_email, const std::string& subject,
                                        const std::string& body) {
    try {
        // The route is chosen once per message. A relay failure is returned as it is and does not
        // lead to a direct attempt, even if a Resend key is configured.
        if (relay_enabled()) return send_through_relay(to_email, subject, body);
        return send_direct(to_email, subject, body);
    } catch (const std::exception& e) {
        return {false, "Resend delivery failed: " + mailtext::safe_detail(e.what(), body_secrets(body), 500)};
    }
}

bool send_security_email(const std::string& to_email, const std::string& subject, const std::string& body) {
    return send_security_email_detailed(to_email, subject, body).ok;
}

}  // namespace marvolane
