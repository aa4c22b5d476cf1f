// Every mail and console operation against services that misbehave: each ends in a false flag and a
// readable message, never an exception or a hang, and no message carries a secret the request held.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "mail/console_client.h"
#include "net/https_client.h"
#include "mail/mailer.h"
#include "mail/text_util.h"
#include "store/secure_db.h"
#include "support/https_fake.h"
#include "support/temp_dir.h"

using namespace marvolane;
using namespace marvolane::testing;
using namespace std::chrono_literals;

namespace {

const std::string kPassword = "Hunter-22-Secret!";
const std::string kApiKey = "re_live_9c1f0e77ab";
const std::string kCode = "482913";
// Contains the code, so a service that echoes the request sends a secret back, and the message
// built from that reply must not show it.
const std::string kMailBody =
    "Marvolane verification code for desktop login: " + kCode + "\n\nThis code expires in 10 minutes.";
// Short, because each operation in the Slow mode has to wait for it to run out.
constexpr auto kTimeout = 500ms;

// The three status modes share one branch of the handler. Refused starts no server at all, and
// UnknownAuthority starts one whose authority the client is not told to trust.
enum class Mode { Status401, Status409, Status500, Slow, RedirectLoop, Oversized, Refused, UnknownAuthority };

struct ModeCase {
    Mode mode;
    const char* name;
    long status;  // the HTTP status for the status modes, else 0
};

const ModeCase kModes[] = {
    {Mode::Status401, "HTTP 401", 401},
    {Mode::Status409, "HTTP 409", 409},
    {Mode::Status500, "HTTP 500", 500},
    {Mode::Slow, "slow service", 0},
    {Mode::RedirectLoop, "redirect loop", 0},
    {Mode::Oversized, "oversized reply", 0},
    {Mode::Refused, "refused connection", 0},
    {Mode::UnknownAuthority, "unknown certificate authority", 0},
};

// Every endpoint the desktop calls, misbehaving in one way. Error replies echo the request (body
// and Authorization header), as a careless service might.
std::unique_ptr<HttpsFake> misbehaving_service(Mode mode, long status) {
    auto fake = std::make_unique<HttpsFake>();
    // The handler is stored inside the fake's own server, so a plain pointer is enough: it cannot
    // outlive the object it points to, even after the unique_ptr has been returned.
    HttpsFake* self = fake.get();
    auto handler = [self, mode, status](const httplib::Request& req, httplib::Response& res) {
        switch (mode) {
        case Mode::Slow:
            // Up to 10 s, far beyond kTimeout and also beyond the 4.5 s each operation may take,
            // so a client without a working time-out fails the duration check.
            self->wait_for_stop(10s);
            res.set_content("{}", "application/json");
            return;
        case Mode::RedirectLoop:
            // A 307 keeps the method, so a redirected POST arrives at the same POST handler again.
            // With a 302 many clients switch to GET, which has no handler on those paths, and the
            // loop would end in another error.
            res.status = req.method == "GET" ? 302 : 307;
            res.set_header("Location", req.path);
            return;
        case Mode::Oversized:
            // Valid JSON of about 1.5 MiB, so the reply can be refused for its size but not for
            // its syntax.
            res.set_content("[\"" + std::string(1536 * 1024, 'x') + "\"]", "application/json");
            return;
        default:
            // Also the branch for UnknownAuthority, whose status is 0; no request should get that
            // far, which the test checks through the request count.
            res.status = static_cast<int>(status);
            res.set_content(
                nlohmann::json{{"you_sent", req.body}, {"auth", req.get_header_value("Authorization")}}.dump(),
                "application/json");
        }
    };
    for (const char* path : {"/mail/send-security", "/emails", "/api/auth/login", "/api/auth/register",
                             "/api/agent/enroll"})
        fake->server().Post(path, handler);
    // The diagnostics are the only endpoint read with GET, which is why the redirect branch looks
    // at the method.
    fake->server().Get("/mail/diagnostics", handler);
    fake->start();
    return fake;
}

struct Operation {
    const char* name;
    // Sets the variables the operation reads, performs it against the given base address and
    // returns its result. The settings last for this one call, so operations do not influence each
    // other.
    std::function<MailResult(const std::string& base)> run;
    std::string status_prefix;                  // "{s}" stands for the status
    std::string transport_prefix;
    // An entry here takes precedence: the message must then equal it completely and status_prefix
    // is not consulted. Other statuses use the prefix.
    std::map<long, std::string> exact_for_status;  // fixed marker messages
};

// Replaces the first {s} only and returns text without one unchanged: "HTTP Error {s}" with 401
// becomes "HTTP Error 401".
std::string replace_status(std::string text, long status) {
    const auto at = text.find("{s}");
    if (at != std::string::npos) text.replace(at, 3, std::to_string(status));
    return text;
}

std::vector<Operation> operations() {
    const std::string relay_failed = "Mail relay request failed: ";
    return {
        {"relay diagnostics",
         [](const std::string& base) {
             ScopedEnv api("API_BASE_URL", base);
             return get_mail_diagnostics();
         },
         "Mail relay is configured but unreachable: HTTP Error {s}", "Mail relay is configured but unreachable: ",
         {}},
        {"relay delivery",
         [](const std::string& base) {
             ScopedEnv api("API_BASE_URL", base);
             return send_security_email_detailed("owner@example.org", "Marvolane login code", kMailBody);
         },
         relay_failed + "HTTP Error {s}", relay_failed, {}},
        {"interest e-mail",
         [](const std::string& base) {
             ScopedEnv api("API_BASE_URL", base);
             return send_interest_email("info", "owner@example.org");
         },
         relay_failed + "HTTP Error {s}", relay_failed, {}},
        {"direct delivery",
         [](const std::string& base) {
             // A blank relay address counts as not configured, so the same call as above goes
             // directly to the mail API, whose address is set on the next line.
             ScopedEnv api("API_BASE_URL", " ");
             ScopedEnv host("RESEND_API_BASE_URL", base);
             return send_security_email_detailed("owner@example.org", "Marvolane login code", kMailBody);
         },
         "Resend API rejected the request: HTTP {s}. Current sender is vault@example.org and the effective "
         "recipient is owner@example.org. Response: ",
         "Resend API connection failed: ", {}},
        {"console login",
         [](const std::string& base) {
             ScopedEnv admin("ADMIN_BASE_URL", base);
             return verify_admin_console_login(" Owner@Example.org", kPassword);
         },
         "Admin console login rejected: HTTP {s} ", "Admin console login failed: ",
         {{401, "admin_credentials_invalid"}}},
        {"console registration",
         [](const std::string& base) {
             ScopedEnv admin("ADMIN_BASE_URL", base);
             // With false an existing account is an error; true would turn the 409 into a success
             // and break the expectation that every operation fails.
             return register_admin_console_user("owner@example.org", kPassword, false);
         },
         "Admin console rejected registration: HTTP {s} ", "Admin console registration failed: ",
         {{409, "email_already_registered"}}},
        {"agent enrolment",
         [](const std::string& base) {
             ScopedEnv admin("ADMIN_BASE_URL", base);
             // The login comes first and meets the same misbehaving service, so the enrolment
             // prefixes also have to cover a login that failed.
             const AgentTokenResult r = request_agent_token_for_user("owner@example.org", kPassword);
             // MailResult has no place for a token, so its absence is checked here before the
             // result is converted.
             EXPECT_TRUE(r.token.empty());
             return MailResult{r.ok, r.message};
         },
         "Agent enrollment rejected: HTTP {s} ", "Agent enrollment failed: ", {}},
    };
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class FailureModes : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        set_request_timeout_for_tests(kTimeout);
    }
    void TearDown() override {
        set_request_timeout_for_tests(0ms);
        reset_store_caches_for_tests();
    }

    IsolatedHome home_;
    // The sender set here appears literally in the expected text of direct delivery. The variables
    // given as nullopt keep settings of the surrounding machine out; a test recipient, for
    // example, could change the recipient named in that text.
    ScopedEnv key_{"RESEND_API_KEY", kApiKey}, from_{"MAIL_FROM", "vault@example.org"},
        rcpt_{"RESEND_TEST_RECIPIENT", std::nullopt}, smtp_{"SECURE_SMTP_FROM", std::nullopt},
        api_{"API_BASE_URL", std::nullopt}, admin_{"ADMIN_BASE_URL", std::nullopt},
        host_{"RESEND_API_BASE_URL", std::nullopt}, ca_{std::string(kCaBundleEnv), std::nullopt};
};

}  // namespace

TEST_F(FailureModes, EveryOperationAnswersFalseWithReadableMessage) {
    const auto ops = operations();
    for (const ModeCase& mc : kModes) {
        SCOPED_TRACE(mc.name);
        std::unique_ptr<HttpsFake> service;
        std::unique_ptr<HttpsFake> stranger;  // only its authority is trusted in the unknown-CA case
        std::string base;
        std::string trusted_ca;
        if (mc.mode == Mode::Refused) {
            // Nothing listens on this port, and trusted_ca stays empty, so the CA variable below
            // is given no value.
            base = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
        } else {
            service = misbehaving_service(mc.mode, mc.status);
            base = service->base_url();
            trusted_ca = service->ca_file().string();
            if (mc.mode == Mode::UnknownAuthority) {
                stranger = std::make_unique<HttpsFake>();
                // The second fake is not started; only its CA file is needed. The bundle is
                // therefore valid but does not match the certificate of the running service.
                trusted_ca = stranger->ca_file().string();
            }
        }
        ScopedEnv ca(std::string(kCaBundleEnv), trusted_ca.empty() ? std::nullopt
                                                                    : std::optional<std::string>(trusted_ca));

        for (const Operation& op : ops) {
            SCOPED_TRACE(op.name);
            const auto t0 = std::chrono::steady_clock::now();
            MailResult r;
            // An exception ends the test at once, because r would then hold no result to check.
            ASSERT_NO_THROW(r = op.run(base));
            const auto took = std::chrono::steady_clock::now() - t0;
            // The 500 ms time-out plus 4 s of slack, thus 4.5 s, is still well below the 10 s of
            // the slow handler.
            EXPECT_LT(took, kTimeout + 4s);

            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(mailtext::is_valid_utf8(r.message)) << r.message;
            EXPECT_EQ(r.message.find('\0'), std::string::npos);
            // A nonzero status means that an HTTP reply was received, so its number or fixed
            // marker is expected. With 0 the request itself failed, and the transport text
            // applies.
            if (mc.status != 0) {
                auto exact = op.exact_for_status.find(mc.status);
                if (exact != op.exact_for_status.end()) EXPECT_EQ(r.message, exact->second);
                else EXPECT_TRUE(starts_with(r.message, replace_status(op.status_prefix, mc.status))) << r.message;
            } else {
                EXPECT_TRUE(starts_with(r.message, op.transport_prefix)) << r.message;
                // The prefix alone is not enough: more than five further characters must follow,
                // so that a reason is given.
                EXPECT_GT(r.message.size(), op.transport_prefix.size() + 5) << "no reason given: " << r.message;
            }
            // All three are searched for after each operation, although a single operation sends
            // only some of them.
            for (const std::string& secret : {kPassword, kApiKey, kCode})
                EXPECT_EQ(r.message.find(secret), std::string::npos) << "secret in message: " << r.message;
        }
        if (mc.mode == Mode::UnknownAuthority) {
            EXPECT_EQ(service->request_count(), 0u) << "a request passed an unverified certificate";
        }
    }
}

// The reasons behind the transport failures say what went wrong in plain words.
TEST_F(FailureModes, TransportReasonsAreSpecific) {
    auto slow = misbehaving_service(Mode::Slow, 0);
    auto loop = misbehaving_service(Mode::RedirectLoop, 0);
    auto big = misbehaving_service(Mode::Oversized, 0);
    TempDir dir;
    // All three authorities go into one bundle, so each service passes the certificate check and
    // fails for its own reason.
    write_file(dir / "ca.pem", read_file(slow->ca_file()) + read_file(loop->ca_file()) + read_file(big->ca_file()));
    ScopedEnv ca(std::string(kCaBundleEnv), (dir / "ca.pem").string());

    // The pointers are borrowed from the unique_ptrs above, which live until the end of the test.
    const std::pair<HttpsFake*, std::string> cases[] = {
        {slow.get(), "timed out"},
        {loop.get(), "Too many redirects"},
        {big.get(), "larger than expected"},
    };
    for (const auto& [fake, reason] : cases) {
        ScopedEnv admin("ADMIN_BASE_URL", fake->base_url());
        const auto r = register_admin_console_user("owner@example.org", kPassword);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.message.find(reason), std::string::npos) << r.message;
    }
    const std::string closed = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
    ScopedEnv api("API_BASE_URL", closed);
    const auto r = send_security_email_detailed("owner@example.org", "s", kMailBody);
    EXPECT_FALSE(r.ok);
    // Compared in lower case, since only the word matters and not how the message capitalizes it.
    EXPECT_NE(mailtext::to_lower(r.message).find("connect"), std::string::npos) << r.message;
}
