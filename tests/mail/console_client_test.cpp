// Console log-in, registration and agent enrolment against a local HTTPS administration service.
#include "mail/console_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "net/https_client.h"
#include "store/config.h"
#include "store/secure_db.h"
#include "support/https_fake.h"
#include "support/temp_dir.h"

using namespace marvolane;
using namespace marvolane::testing;
using namespace std::chrono_literals;

namespace {

const std::string kPassword = "Correct-Horse-9!";
const std::string kBearer = "login-token-7f3a9c";
// This token is what a successful enrolment hands back to the caller, so expect_no_secrets() does
// not look for it.
const std::string kAgentToken = "agent-token-51de2b";

// A scripted administration service: each path answers with the status and body set by the test.
struct AdminFake {
    HttpsFake https;
    // Guards replies, which set() changes from the test's thread while handlers read it on the
    // server's threads.
    std::mutex mutex;
    // The handler reads this with operator[], which creates status 0 and an empty body for a path
    // nobody scripted. A test therefore has to call set() before it uses an endpoint.
    std::map<std::string, std::pair<int, std::string>> replies;
    bool slow = false;

    AdminFake() {
        for (const char* path : {"/api/auth/login", "/api/auth/register", "/api/agent/enroll"}) {
            // The path pointer is captured by value because the loop variable changes; it points
            // to a string literal, which outlives the server. Capturing this means the object must
            // stay at its address while the server runs.
            https.server().Post(path, [this, path](const httplib::Request&, httplib::Response& res) {
                std::pair<int, std::string> r;
                bool wait;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // The reply is copied under the lock and the lock is released before any
                    // waiting, so a slow answer does not block set() or the other handlers.
                    r = replies[path];
                    wait = slow;
                }
                // The 5 s limit is longer than the 1500 ms request time-out of the fixture, so the
                // client gives up before this reply would come.
                if (wait) https.wait_for_stop(5s);
                res.status = r.first;
                res.set_content(r.second, "application/json");
            });
        }
        // Started only after all handlers are registered, so no request can meet a half-configured
        // server.
        https.start();
    }
    void set(const std::string& path, int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        replies[path] = {status, body};
    }
};

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        set_request_timeout_for_tests(1500ms);
    }
    void TearDown() override {
        set_request_timeout_for_tests(0ms);
        reset_store_caches_for_tests();
    }
    // Every message a test produced, checked for secrets at the end.
    void keep(const std::string& m) { messages_.push_back(m); }
    // Covers only the messages given to keep(), so it belongs at the end of a test, after the last
    // message was kept.
    void expect_no_secrets() {
        for (const auto& m : messages_)
            for (const auto& s : {kPassword, kBearer})
                EXPECT_EQ(m.find(s), std::string::npos) << "secret in message: " << m;
    }

    IsolatedHome home_;
    // The order of these members matters: ca_ and base_ read the certificate file and address of
    // admin_ while they are initialized, so admin_ must come before them. Destruction runs in
    // reverse, so the environment changes end before the service goes away.
    AdminFake admin_;
    ScopedEnv ca_{std::string(kCaBundleEnv), admin_.https.ca_file().string()};
    // The added slash makes every test cover joining: the base address ends in a slash and the
    // path begins with one, yet the request must still arrive at the registered path.
    ScopedEnv base_{"ADMIN_BASE_URL", admin_.https.base_url() + "/"};
    std::vector<std::string> messages_;
};

}  // namespace

TEST_F(ConsoleTest, LoginOutcomes) {
    admin_.set("/api/auth/login", 200, R"({"token":"t"})");
    // The address is trimmed and put in lower case before it is sent, while the password must
    // arrive unchanged.
    auto r = verify_admin_console_login("  Owner@Example.ORG ", kPassword);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Admin panel account credentials verified.");
    const auto sent = admin_.https.requests().back();
    // The bodies are compared as parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(sent.body),
              (nlohmann::json{{"email", "owner@example.org"}, {"password", kPassword}}));
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "Marvolane/1.0");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");

    admin_.set("/api/auth/login", 200, R"({"ok":true})");
    // A token is not required for the credential check; ok set to true is enough.
    EXPECT_TRUE(verify_admin_console_login("a@b.c", kPassword).ok);

    // Paired by index with expected below, so a new case needs an entry at the same position in
    // both arrays.
    const std::pair<int, std::string> failing[] = {
        {200, R"({"ok":false,"note":"ünï"})"},
        {401, R"({"detail":"bad"})"},
        {500, "Internal error"},
        {409, ""},
    };
    // The first case is a refusal despite HTTP 200. Its message is the parsed reply written out
    // again, which is why note now stands before ok: nlohmann::json sorts object keys. The last
    // case has no body, so its message ends in the space after the status.
    const std::string expected[] = {
        R"({"note":"ünï","ok":false})",
        "admin_credentials_invalid",
        "Admin console login rejected: HTTP 500 Internal error",
        "Admin console login rejected: HTTP 409 ",
    };
    for (std::size_t i = 0; i < std::size(failing); ++i) {
        admin_.set("/api/auth/login", failing[i].first, failing[i].second);
        r = verify_admin_console_login("a@b.c", kPassword);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, expected[i]);
        keep(r.message);
    }
    expect_no_secrets();
}

TEST_F(ConsoleTest, RegistrationOutcomes) {
    // An empty object counts as success here, because nothing in it says that the registration
    // failed.
    admin_.set("/api/auth/register", 200, "{}");
    auto r = register_admin_console_user(" New@Example.org", kPassword);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Admin panel account is ready.");
    EXPECT_EQ(nlohmann::json::parse(admin_.https.requests().back().body),
              (nlohmann::json{{"email", "new@example.org"}, {"password", kPassword}, {"role", "USER"}}));

    admin_.set("/api/auth/register", 409, R"({"detail":"exists"})");
    // The third argument decides what a 409 means: with true an existing account is a success,
    // with false it becomes the fixed marker email_already_registered.
    r = register_admin_console_user("a@b.c", kPassword, true);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "user already exists");
    r = register_admin_console_user("a@b.c", kPassword, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "email_already_registered");

    // HTTP 200 does not outweigh an explicit ok of false; the reply itself then becomes the
    // message.
    admin_.set("/api/auth/register", 200, R"({"ok":false})");
    r = register_admin_console_user("a@b.c", kPassword);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, R"({"ok":false})");

    admin_.set("/api/auth/register", 500, "oops");
    r = register_admin_console_user("a@b.c", kPassword);
    EXPECT_EQ(r.message, "Admin console rejected registration: HTTP 500 oops");
}

TEST_F(ConsoleTest, AgentEnrolment) {
    // The spaces around the token must be gone from the Authorization header checked below, so the
    // client has to trim it.
    admin_.set("/api/auth/login", 200, nlohmann::json{{"token", " " + kBearer + " "}}.dump());
    admin_.set("/api/agent/enroll", 200, nlohmann::json{{"agent_token", kAgentToken}}.dump());
    auto r = request_agent_token_for_user(" Owner@Example.org ", kPassword);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.token, kAgentToken);
    EXPECT_EQ(r.message, "Agent enrollment token created.");
    const auto reqs = admin_.https.requests();
    // Exactly one login and one enrolment are expected. This has to be an ASSERT because the lines
    // below index reqs[1].
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/api/agent/enroll");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + kBearer);
    EXPECT_EQ(nlohmann::json::parse(reqs[1].body),
              (nlohmann::json{{"email", "owner@example.org"}, {"source", "desktop_initial_setup"}}));

    // ok without a token passes the credential check but not the enrolment.
    admin_.set("/api/auth/login", 200, R"({"ok":true})");
    EXPECT_TRUE(verify_admin_console_login("a@b.c", kPassword).ok);
    r = request_agent_token_for_user("a@b.c", kPassword);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.token, "");
    EXPECT_EQ(r.message, "Admin panel login did not return an auth token.");

    admin_.set("/api/auth/login", 200, nlohmann::json{{"token", kBearer}}.dump());
    // The enrolment succeeds at HTTP level but carries no agent_token, so it fails with the reply
    // as its message.
    admin_.set("/api/agent/enroll", 200, R"({"note":"none"})");
    r = request_agent_token_for_user("a@b.c", kPassword);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, R"({"note":"none"})");

    admin_.set("/api/agent/enroll", 401, "");
    r = request_agent_token_for_user("a@b.c", kPassword);
    EXPECT_EQ(r.message, "Agent enrollment rejected: HTTP 401 ");
    // A login refused during enrolment gives the same text as a refused enrolment, and not the
    // admin_credentials_invalid marker that the plain credential check uses.
    admin_.set("/api/auth/login", 401, "");
    r = request_agent_token_for_user("a@b.c", kPassword);
    EXPECT_EQ(r.message, "Agent enrollment rejected: HTTP 401 ");
}

// A service that echoes the request must not get the password or the bearer token into any message.
TEST_F(ConsoleTest, EchoedSecretsAreRemovedAndDetailIsBounded) {
    const std::string echo_login = nlohmann::json{{"you_sent", {{"password", kPassword}}}}.dump();
    for (int status : {200, 400, 500}) {
        // With status 200 the echo must also carry ok set to false: only then is the reply a
        // failure whose body reaches the message. With 400 and 500 the body becomes the detail of
        // the error without that.
        admin_.set("/api/auth/login", status, status == 200 ? R"({"ok":false,"pw":")" + kPassword + "\"}" : echo_login);
        keep(verify_admin_console_login("a@b.c", kPassword).message);
        admin_.set("/api/auth/register", status,
                   status == 200 ? R"({"ok":false,"pw":")" + kPassword + "\"}" : echo_login);
        keep(register_admin_console_user("a@b.c", kPassword).message);
    }
    admin_.set("/api/auth/login", 200, nlohmann::json{{"token", kBearer}}.dump());
    // Plain text instead of JSON, with both secrets in one reply, so the removal cannot depend on
    // parsing the body.
    admin_.set("/api/agent/enroll", 403, "Authorization: Bearer " + kBearer + " for password " + kPassword);
    keep(request_agent_token_for_user("a@b.c", kPassword).message);
    // The missing agent_token turns the whole reply into the message, which takes the bearer token
    // along a different path than the 403 above.
    admin_.set("/api/agent/enroll", 200, nlohmann::json{{"auth", "Bearer " + kBearer}}.dump());
    keep(request_agent_token_for_user("a@b.c", kPassword).message);

    // Non-ASCII passwords come back JSON-escaped; that form is removed too.
    const std::string accented = "pässwörd-ü-12";
    admin_.set("/api/auth/register", 400, nlohmann::json{{"pw", accented}}.dump(-1, ' ', true));
    const auto m = register_admin_console_user("a@b.c", accented).message;
    EXPECT_EQ(m.find("p\\u00e4ssw"), std::string::npos) << m;

    admin_.set("/api/auth/register", 500, std::string(100000, 'x'));
    const auto big = register_admin_console_user("a@b.c", kPassword).message;
    // The bound covers the whole message, prefix included, for a reply body of 100000 bytes.
    EXPECT_LT(big.size(), 400u);
    // Requires the marker in each kept message. Without this check, a message that simply left out
    // the reply would pass the search for secrets and prove nothing. The messages in m and big are
    // not kept, so they are not held to it.
    for (const auto& msg : messages_) EXPECT_NE(msg.find("[redacted]"), std::string::npos) << msg;
    expect_no_secrets();
}

TEST_F(ConsoleTest, TransportFailuresAnswerFalse) {
    // The scripted reply would be a success if it arrived, so the false result below can only come
    // from the time-out.
    admin_.set("/api/auth/login", 200, R"({"token":"t"})");
    // Slow service beyond the time-out.
    admin_.slow = true;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = verify_admin_console_login("a@b.c", kPassword);
    EXPECT_FALSE(r.ok);
    // Calling rfind with position 0 looks at the start only, so a result of 0 means that the
    // message begins with this text.
    EXPECT_EQ(r.message.rfind("Admin console login failed: ", 0), 0u) << r.message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    admin_.slow = false;

    // Refused connection, unknown authority, plain http to a non-loopback host, a huge reply.
    HttpsFake stranger;
    // This service would accept the registration. The CA bundle of the fixture does not contain
    // its authority, so the failure has to come from the certificate check.
    stranger.server().Post("/api/auth/register", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    stranger.start();
    for (const std::string& base : {"https://127.0.0.1:" + std::to_string(unused_loopback_port()),
                                    stranger.base_url(), std::string("http://admin.example.org")}) {
        // Replaces the base address for one pass of the loop only.
        ScopedEnv b("ADMIN_BASE_URL", base);
        r = register_admin_console_user("a@b.c", kPassword);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message.rfind("Admin console registration failed: ", 0), 0u) << r.message;
        auto t = request_agent_token_for_user("a@b.c", kPassword);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.message.rfind("Agent enrollment failed: ", 0), 0u) << t.message;
        keep(r.message);
        keep(t.message);
    }
    // The connection must end before a request is sent; a count above zero would mean that the
    // password had already reached the unknown service.
    EXPECT_EQ(stranger.request_count(), 0u);

    // Valid JSON of slightly more than 2 MiB, so the failure comes from the size limit and not
    // from parsing.
    admin_.set("/api/auth/register", 200, "[\"" + std::string(2 * 1024 * 1024, 'x') + "\"]");
    r = register_admin_console_user("a@b.c", kPassword);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("larger than expected"), std::string::npos) << r.message;
    // Status 200 alone is not enough: a body that cannot be parsed is a failure too.
    admin_.set("/api/auth/register", 200, "not json");
    EXPECT_FALSE(register_admin_console_user("a@b.c", kPassword).ok);
    expect_no_secrets();
}

TEST_F(ConsoleTest, RedirectElsewhereKeepsPasswordHome) {
    HttpsFake thief;
    thief.server().Post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token":"stolen"})", "application/json");
    });
    thief.start();
    HttpsFake redirector;
    redirector.server().Post("/api/auth/login", [&](const httplib::Request&, httplib::Response& res) {
        // A 307 asks the client to repeat the same method and body at the new address, so
        // following it would send the password there.
        res.status = 307;
        res.set_header("Location", thief.url("/api/auth/login"));
    });
    redirector.start();
    TempDir dir;
    // Both authorities are trusted here, so a certificate failure cannot be what keeps the request
    // from the second service; only the handling of the redirect can.
    write_file(dir / "ca.pem", read_file(thief.ca_file()) + read_file(redirector.ca_file()));
    ScopedEnv ca(std::string(kCaBundleEnv), (dir / "ca.pem").string());
    ScopedEnv b("ADMIN_BASE_URL", redirector.base_url());
    auto r = verify_admin_console_login("a@b.c", kPassword);
    EXPECT_FALSE(r.ok);
    // The other service would have answered with a token. The zero count shows that it was not
    // even contacted.
    EXPECT_EQ(thief.request_count(), 0u);
}

TEST_F(ConsoleTest, MissingAdminUrl) {
    // Trimming the spaces and the slash leaves nothing, and that must count as no address at all
    // instead of yielding a broken one.
    ScopedEnv b("ADMIN_BASE_URL", " / ");
    EXPECT_EQ(verify_admin_console_login("a@b.c", kPassword).message, "Admin console URL is not configured.");
    EXPECT_EQ(register_admin_console_user("a@b.c", kPassword).message, "Admin console URL is not configured.");
    auto t = request_agent_token_for_user("a@b.c", kPassword);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.token, "");
    EXPECT_EQ(t.message, "Admin console URL is not configured.");
}

TEST_F(ConsoleTest, InterestEmails) {
    HttpsFake relay;
    relay.server().Post("/mail/send-security", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true,"message":"sent"})", "application/json");
    });
    relay.start();
    TempDir dir;
    write_file(dir / "ca.pem", read_file(relay.ca_file()));
    // Takes the place of the fixture's bundle, since the relay has a certificate authority of its
    // own.
    ScopedEnv ca(std::string(kCaBundleEnv), (dir / "ca.pem").string());
    ScopedEnv api("API_BASE_URL", relay.base_url());

    // The kind of interest is trimmed and compared without regard to case, so this is the same as
    // info.
    auto r = send_interest_email("  INFO ", "x@example.org");
    EXPECT_TRUE(r.ok);
    auto body = nlohmann::json::parse(relay.requests().back().body);
    EXPECT_EQ(body["subject"], "Marvolane | Product information request");
    EXPECT_EQ(body["body"].get<std::string>().rfind("Thank you for your interest in Marvolane.\n\n", 0), 0u);
    r = send_interest_email("notify", "x@example.org");
    EXPECT_TRUE(r.ok);
    body = nlohmann::json::parse(relay.requests().back().body);
    EXPECT_EQ(body["subject"], "Marvolane | We'll let you know when it launches");
    // Remembered so that the check below can show that an unknown kind is refused before anything
    // is sent.
    const auto count = relay.request_count();
    r = send_interest_email("spam", "x@example.org");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Unsupported interest type.");
    EXPECT_EQ(relay.request_count(), count);
}
