// Mail settings resolution, relay and direct delivery against local HTTPS fakes.
#include "mail/mailer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/https_client.h"
#include "store/config.h"
#include "store/secure_db.h"
#include "support/https_fake.h"
#include "support/temp_dir.h"
#ifdef MARVOLANE_WITH_AGENT
#include "agent.h"
#endif

using namespace marvolane;
using namespace marvolane::testing;
using namespace std::chrono_literals;

namespace {

// Every mail variable cleared, a private home and working folder, and a short time-out.
class MailTest : public ::testing::Test {
protected:
    // The fixture's members exist before this runs, so the caches are dropped with the private
    // home and the cleared variables already in place. The old folder is saved before the switch,
    // and the new one is created first because current_path fails on a missing directory.
    void SetUp() override {
        reset_store_caches_for_tests();
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::create_directories(home_.home() / "work");
        std::filesystem::current_path(home_.home() / "work");
        // Short enough that a hanging server ends a request well inside the 5 second limit
        // asserted in RelayFailuresNeverThrowOrHang.
        set_request_timeout_for_tests(1500ms);
    }
    // GoogleTest calls this before it destroys the members, so the process leaves the working
    // folder while home_ still exists.
    void TearDown() override {
        set_request_timeout_for_tests(0ms);
        std::filesystem::current_path(old_cwd_);
        reset_store_caches_for_tests();
    }
    // The fixture creates only the work folder, so the application directory is made here on
    // demand. Its .env is separate from the one a test may put in the working folder.
    void write_app_env(const std::string& text) {
        std::filesystem::create_directories(get_app_dir());
        write_file(get_app_dir() / ".env", text);
    }

    // Declared first, so it is constructed before the environment overrides and destroyed after
    // them.
    IsolatedHome home_;
    std::filesystem::path old_cwd_;
    // std::nullopt unsets a variable, which is not the same as setting it to blanks: an unset
    // API_BASE_URL falls through to the stored or built-in address, while a blank one turns the
    // relay off.
    ScopedEnv e1_{"RESEND_API_KEY", std::nullopt}, e2_{"RESEND_TEST_RECIPIENT", std::nullopt},
        e3_{"MAIL_FROM", std::nullopt}, e4_{"SECURE_SMTP_FROM", std::nullopt}, e5_{"API_BASE_URL", std::nullopt},
        e6_{"ADMIN_BASE_URL", std::nullopt}, e7_{"RESEND_API_BASE_URL", std::nullopt},
        e8_{"MARVOLANE_ENV", std::nullopt}, e9_{std::string(kCaBundleEnv), std::nullopt};
};

std::string onboarding() { return onboarding_sender(); }

}  // namespace

// Nine lines go in and four entries come out: the comment, the line without an equals sign, the
// empty line and the undecodable one add nothing, and the two TWO lines share one key.
TEST(DotEnv, ParsingRules) {
    std::map<std::string, std::string> m;
    parse_dotenv_text(
        "# comment\n"
        "  RESEND_API_KEY = re_abc \n"
        "QUOTED=\"with quotes\"\r\n"
        "no equals sign\n"
        "\n"
        "TWO=a=b\n"
        "BAD=\xff\xfe\n"
        "TWO=later\n"
        "EMPTY=\n",
        m);
    EXPECT_EQ(m["RESEND_API_KEY"], "re_abc");
    // Quotes belong to the value and stay, while the carriage return of a Windows line ending is
    // removed.
    EXPECT_EQ(m["QUOTED"], "\"with quotes\"");
    EXPECT_EQ(m["TWO"], "later");
    // Checked with count because operator[] would insert the missing key and upset the size check
    // below.
    EXPECT_EQ(m.count("BAD"), 0u);
    EXPECT_EQ(m["EMPTY"], "");
    EXPECT_EQ(m.count("# comment"), 0u);
    EXPECT_EQ(m.size(), 4u);

    std::map<std::string, std::string> bom;
    // A UTF-8 byte order mark before the first key must be skipped, or the entry would be stored
    // under the mark plus MAIL_FROM and this lookup would find nothing. The last hex escape ends
    // at M, which is not a hex digit.
    parse_dotenv_text("\xEF\xBB\xBFMAIL_FROM=a@b.c", bom);
    EXPECT_EQ(bom["MAIL_FROM"], "a@b.c");
}

// The service module is recognised as a later argument, in dotted form with capitals and in slash
// form. The plain program path alone does not count.
TEST(RelayDecision, ApiServiceCommandLine) {
    EXPECT_TRUE(is_api_service_command_line({"python", "-m", "x", "API.main:app"}));
    EXPECT_TRUE(is_api_service_command_line({"/opt/bin/marvolane-api", "api/main"}));
    EXPECT_FALSE(is_api_service_command_line({"/usr/bin/marvolane"}));
    EXPECT_FALSE(is_api_service_process());
}

// Walks down the precedence: environment, then .env files, then the store. The steps build on each
// other, because a lookup also stores what it found.
TEST_F(MailTest, SourcesInOrderAndWriteBack) {
    // Later .env files win: the application directory's beats the working folder's.
    write_file(home_.home() / "work" / ".env", "RESEND_API_KEY=from-cwd\nMAIL_FROM=cwd@example.org\n");
    write_app_env("RESEND_API_KEY=from-app\n");
    EXPECT_EQ(resolved_resend_api_key(), "from-app");
    EXPECT_EQ(get_config("resend_api_key"), "from-app");  // written back
    // The files are merged key by key. The application file sets no MAIL_FROM, so the working
    // folder's sender survives even though its API key was overridden.
    EXPECT_EQ(resolved_mail_sender(), "cwd@example.org");
    {
        // The value is trimmed, and this lookup also replaces the stored from-app, which the check
        // after the files are removed depends on.
        ScopedEnv env("RESEND_API_KEY", "  from-env ");
        EXPECT_EQ(resolved_resend_api_key(), "from-env");
    }
    // Without environment or .env values the stored value is used.
    std::filesystem::remove(home_.home() / "work" / ".env");
    std::filesystem::remove(get_app_dir() / ".env");
    // The variable went out of scope and both files are gone, so from-env can only come from the
    // store, where the previous lookup left it.
    EXPECT_EQ(resolved_resend_api_key(), "from-env");
    set_config("mail_from", "stored@example.org");
    EXPECT_EQ(resolved_mail_sender(), "stored@example.org");
    // With MAIL_FROM unset by the fixture, this second variable supplies the sender and still
    // beats the stored address.
    ScopedEnv smtp("SECURE_SMTP_FROM", "smtp@example.org");
    EXPECT_EQ(resolved_mail_sender(), "smtp@example.org");
}

TEST_F(MailTest, UndecodableEnvFileDoesNotBreakLookups) {
    using namespace std::string_literals;
    // The s suffix builds the string with its full length. As a plain C string it would end at the
    // embedded zero byte, after two bytes, and the recipient line would never reach the file.
    write_app_env("\xff\xfe\x00garbage\nRESEND_TEST_RECIPIENT=t@example.org\n\x80\x81=\xc3\x28\n"s);
    // Undecodable lines are dropped one at a time, so the valid line between them still counts.
    EXPECT_EQ(resolved_test_recipient(), "t@example.org");
    EXPECT_FALSE(get_mail_readiness().ok);  // answers, never throws
}

// The result tells whether anything changed: false when there is nothing to store, true when new
// values are written, false again when the same values are already there.
TEST_F(MailTest, SyncResendConfiguration) {
    EXPECT_FALSE(sync_resend_configuration());
    // The key comes from the environment and the recipient from a file, so one call has to gather
    // both sources.
    ScopedEnv key("RESEND_API_KEY", "re_sync");
    write_app_env("RESEND_TEST_RECIPIENT=t@example.org\n");
    EXPECT_TRUE(sync_resend_configuration());
    EXPECT_EQ(get_config("resend_api_key"), "re_sync");
    EXPECT_EQ(get_config("resend_test_recipient"), "t@example.org");
    EXPECT_FALSE(sync_resend_configuration());
}

#ifdef MARVOLANE_WITH_AGENT
// An agent enrolled by the desktop program reports to the service the program itself talks to.
TEST_F(MailTest, BuiltInAddressesAreTheAgents) {
    // The fixture unsets both address variables and nothing is stored, so these calls fall through
    // to the built-in defaults.
    EXPECT_EQ(api_base_url(), marvolane::agent::builtinAPIBaseURL());
    EXPECT_EQ(admin_base_url(), marvolane::agent::builtinAdminBaseURL());
}
#endif

TEST_F(MailTest, BaseUrlsTrimmedAndBlankEnvMeansDirect) {
    {
        // The outer blanks have to go before the slashes, since the text ends in a blank. All
        // three slashes are removed, so a path can be appended with exactly one.
        ScopedEnv api("API_BASE_URL", " https://relay.example.org/// ");
        EXPECT_EQ(api_base_url(), "https://relay.example.org");
        EXPECT_TRUE(relay_enabled());
    }
    // A stored address gets the same trimming as one from the environment.
    set_config("admin_base_url", "https://admin.example.org/");
    EXPECT_EQ(admin_base_url(), "https://admin.example.org");
    EXPECT_FALSE(api_base_url().empty());  // the built-in default
    // A blank variable counts as a deliberate choice: it hides the built-in default, which the
    // line above shows is not empty, and so selects direct delivery.
    ScopedEnv blank("API_BASE_URL", "   ");
    EXPECT_EQ(api_base_url(), "");
    EXPECT_FALSE(relay_enabled());
}

// The settings pile up from one check to the next. mail_dev_fallback stays on once set, which is
// why the final success message still mentions the local fallback.
TEST_F(MailTest, DirectDiagnosticsTable) {
    // Without this the built-in relay address would apply, and the diagnostics would ask the relay
    // instead of examining the local key and sender.
    ScopedEnv blank("API_BASE_URL", " ");
    EXPECT_EQ(get_mail_diagnostics().message,
              "Resend API key is missing. Add it in Mail Settings or provide it through a .env file.");
    set_config("mail_dev_fallback", "1");
    EXPECT_EQ(get_mail_diagnostics().message,
              "Resend API key is missing. Add it in Mail Settings or provide it through a .env file. Local fallback "
              "is enabled for testing.");
    ScopedEnv key("RESEND_API_KEY", "re_key_123456");
    auto d = get_mail_diagnostics();
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.message, "Resend API key is configured, but no verified sender address is set. Open Mail Settings and "
                         "add your Resend sender identity.");
    {
        // Held in its own block so that the onboarding sender and the test recipient are both gone
        // before the verified sender is tried.
        ScopedEnv from("MAIL_FROM", onboarding());
        EXPECT_EQ(get_mail_diagnostics().message,
                  "The onboarding Resend sender is selected, but no test recipient is configured. Add a verified "
                  "sender address instead of using " + onboarding() + ".");
        ScopedEnv rcpt("RESEND_TEST_RECIPIENT", "me@example.org");
        EXPECT_EQ(get_mail_diagnostics().message,
                  "Current sender is " + onboarding() +
                      " and can only deliver to the configured test recipient (me@example.org). Add a verified "
                      "sender address to send login codes to the owner mailbox.");
        // The onboarding sender never attempts delivery, even to the test recipient.
        auto r = send_security_email_detailed("me@example.org", "s", "b");
        EXPECT_FALSE(r.ok);
        // Sending refuses with the same text the diagnostics give, so both places name one reason.
        EXPECT_EQ(r.message, get_mail_diagnostics().message);
    }
    ScopedEnv from("MAIL_FROM", "vault@example.org");
    d = get_mail_diagnostics();
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.message, "Resend API is active. SMTP is not used. Sender: vault@example.org Local fallback is enabled "
                         "for testing if delivery fails.");
}

// Neither state needs a key or a sender, so readiness is reported although no mail setting exists.
TEST_F(MailTest, Readiness) {
    set_config("offline_mfa_enabled", "1");
    EXPECT_EQ(get_mail_readiness().message,
              "Offline authenticator support is enabled. Mail delivery remains optional for verification.");
    EXPECT_TRUE(get_mail_readiness().ok);
    // offline_mfa_enabled is still on here, so this also shows that air-gapped mode takes
    // precedence when both are set.
    set_config("air_gapped_mode", "1");
    EXPECT_EQ(get_mail_readiness().message,
              "Air-gapped mode is enabled. Login verification uses the offline authenticator flow.");
}

TEST_F(MailTest, RelayDeliveryAndDiagnostics) {
    HttpsFake relay;
    // Both handlers hold reply and status by reference, so changing them between calls alters what
    // the next send and the next diagnostics request receive.
    std::string reply = R"({"ok":true,"message":"Delivered."})";
    int status = 200;
    relay.server().Post("/mail/send-security", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(reply, "application/json");
    });
    relay.server().Get("/mail/diagnostics", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(reply, "application/json");
    });
    relay.start();
    // The fake's certificate comes from its own test authority. Unless the client is pointed at
    // that file, the TLS handshake fails before any request arrives.
    ScopedEnv ca(std::string(kCaBundleEnv), relay.ca_file().string());
    // The extra slashes must be stripped, or the recorded path would not be exactly
    // /mail/send-security.
    ScopedEnv api("API_BASE_URL", relay.base_url() + "//");

    auto r = send_security_email_detailed("  Owner@Example.org ", "Subject", "Body 123");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Delivered.");
    auto sent = relay.requests().back();
    EXPECT_EQ(sent.path, "/mail/send-security");
    // The recipient is trimmed, but its letter case is kept.
    EXPECT_EQ(nlohmann::json::parse(sent.body),
              (nlohmann::json{{"to_email", "Owner@Example.org"}, {"subject", "Subject"}, {"body", "Body 123"}}));
    EXPECT_EQ(sent.header("Authorization"), "");

    EXPECT_TRUE(get_mail_diagnostics().ok);
    EXPECT_EQ(relay.requests().back().path, "/mail/diagnostics");

    // Valid JSON with no fields: a fixed sentence replaces the missing message, and a missing ok
    // counts as failure.
    reply = "{}";
    EXPECT_EQ(send_security_email_detailed("a@b.c", "s", "b").message, "Mail relay did not return a delivery message.");
    EXPECT_EQ(get_mail_diagnostics().message, "Mail relay did not return a diagnostic message.");
    EXPECT_FALSE(get_mail_diagnostics().ok);

    status = 500;
    reply = R"({"detail":"boom"})";
    r = send_security_email_detailed("a@b.c", "s", "b");
    EXPECT_FALSE(r.ok);
    // rfind with position 0 matches only at the start, which makes it a prefix test. The failure
    // detail after the prefix is left open.
    EXPECT_EQ(r.message.rfind("Mail relay request failed: ", 0), 0u) << r.message;
    EXPECT_EQ(get_mail_diagnostics().message.rfind("Mail relay is configured but unreachable: ", 0), 0u);
}

// Four ways to fail are tried: a relay that hangs, a closed port, an untrusted certificate and a
// plain http address. Each has to come back as a result with a reason, not as an exception.
TEST_F(MailTest, RelayFailuresNeverThrowOrHang) {
    HttpsFake relay;
    relay.server().Post("/mail/send-security", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the answer for up to 5 seconds or until the fake stops. The client's 1.5 second
        // limit runs out first.
        relay.wait_for_stop(5s);
        res.set_content("{}", "application/json");
    });
    relay.start();
    HttpsFake stranger;  // right host, certificate from an authority nobody trusts
    stranger.server().Post("/mail/send-security", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    stranger.start();
    // Only the first relay's authority is trusted, which is what makes the second server a
    // stranger.
    ScopedEnv ca(std::string(kCaBundleEnv), relay.ca_file().string());

    const std::string closed = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
    for (const std::string& base : {relay.base_url(), closed, stranger.base_url(), std::string("http://example.org")}) {
        ScopedEnv api("API_BASE_URL", base);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = send_security_email_detailed("a@b.c", "s", "b");
        EXPECT_FALSE(r.ok) << base;
        EXPECT_EQ(r.message.rfind("Mail relay request failed: ", 0), 0u) << r.message;
        EXPECT_GT(r.message.size(), std::string("Mail relay request failed: ").size());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    // The handshake fails before any HTTP is sent, so the mail's text never reaches the untrusted
    // server.
    EXPECT_EQ(stranger.request_count(), 0u);
}

TEST_F(MailTest, DirectDelivery) {
    HttpsFake resend;
    int status = 200;
    std::string reply = R"({"id":"x"})";
    resend.server().Post("/emails", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(reply, "application/json");
    });
    resend.start();
    ScopedEnv ca(std::string(kCaBundleEnv), resend.ca_file().string());
    ScopedEnv blank("API_BASE_URL", " ");
    // Sends the direct API traffic to the local fake. The blank relay address above is needed as
    // well, or delivery would go through the relay.
    ScopedEnv host("RESEND_API_BASE_URL", resend.base_url());
    ScopedEnv key("RESEND_API_KEY", "re_secret_key_1");
    ScopedEnv from("MAIL_FROM", "vault@example.org");

    auto r = send_security_email_detailed(" owner@example.org ", "Subj", "Code 123456");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Security email sent successfully through Resend.");
    const auto sent = resend.requests().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer re_secret_key_1");
    EXPECT_EQ(sent.header("Accept"), "");
    EXPECT_EQ(sent.header("User-Agent"), "Marvolane/1.0");
    // The recipient arrives trimmed, and the inner braces make "to" an array with one element, not
    // a string.
    EXPECT_EQ(nlohmann::json::parse(sent.body),
              (nlohmann::json{{"from", "vault@example.org"},
                              {"to", {"owner@example.org"}},
                              {"subject", "Subj"},
                              {"text", "Code 123456"}}));

    // An address of blanks is empty after trimming and is refused, although the fake would still
    // answer 200.
    EXPECT_FALSE(send_security_email_detailed("   ", "s", "b").ok);

    // A rejection that echoes the key and the code keeps neither in the message.
    status = 422;
    reply = R"({"message":"bad","echo":"Bearer re_secret_key_1 Code 123456"})";
    r = send_security_email_detailed("owner@example.org", "Subj", "Code 123456");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("Resend API rejected the request: HTTP 422. Current sender is vault@example.org and the "
                              "effective recipient is owner@example.org. Response: ",
                              0),
              0u)
        << r.message;
    EXPECT_EQ(r.message.find("re_secret_key_1"), std::string::npos);
    EXPECT_EQ(r.message.find("123456"), std::string::npos);

    // With an empty response body the message ends after the recipient and has no "Response:"
    // part, so the whole text can be compared.
    reply = "";
    r = send_security_email_detailed("owner@example.org", "Subj", "b");
    EXPECT_EQ(r.message, "Resend API rejected the request: HTTP 422. Current sender is vault@example.org and the "
                         "effective recipient is owner@example.org.");

    // Overrides the earlier address until the test ends. A failed connection has its own prefix,
    // which tells it apart from an answer that rejects the mail.
    ScopedEnv closed("RESEND_API_BASE_URL", "https://127.0.0.1:" + std::to_string(unused_loopback_port()));
    r = send_security_email_detailed("owner@example.org", "Subj", "b");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("Resend API connection failed: ", 0), 0u) << r.message;
}
