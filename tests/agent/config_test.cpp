// Configuration, defaults, the endpoint rule, text cleaning, the state directory and the command line.
#include "agent_fixture.h"

#include <sys/stat.h>

#include "agent.h"

using namespace agent_test;
namespace ag = marvolane::agent;
using marvolane::testing::ScopedEnv;
using marvolane::testing::write_file;

namespace {

// Goes through the parser and the defaults with no file involved, so a test sees the values as the
// agent would use them and not as they were typed.
ag::Config parsed(const std::string& text) {
    ag::Config c = ag::parseConfigText(text);
    ag::applyConfigDefaults(c);
    return c;
}

// Turns a throwing call into a string that can be compared: the AgentError message, or an empty
// string when fn returns normally. An exception of another type is not caught here and fails the
// calling test.
std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ag::AgentError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(AgentConfig, DefaultsAndNormalisation) {
    // Zero and negative values count as unset and get the defaults, 300 and 200. Other values are
    // moved into range: an interval of 10 is raised to 30 and a queue of 5000 is cut to 2000.
    // Values on a limit stay, such as 30 and 2000, and 1 is a valid queue size.
    struct Case {
        int64_t interval, wantInterval, queue, wantQueue;
    } cases[] = {{0, 300, 0, 200}, {-5, 300, -1, 200}, {10, 30, 5000, 2000}, {45, 45, 2000, 2000}, {30, 30, 1, 1}};
    for (const auto& c : cases) {
        const ag::Config cfg = parsed(R"({"heartbeat_interval_seconds":)" + std::to_string(c.interval) +
                                      R"(,"max_offline_queue":)" + std::to_string(c.queue) + "}");
        EXPECT_EQ(cfg.HeartbeatIntervalSeconds, c.wantInterval) << c.interval;
        EXPECT_EQ(cfg.MaxOfflineQueue, c.wantQueue) << c.queue;
    }
    // Surrounding blanks and both trailing slashes go, so paths can be appended to the URL without
    // doubling a slash. A device name made of one blank counts as unset and falls back to the host
    // name.
    const ag::Config d = parsed(R"({"admin_base_url":"  https://admin.example.com//  ","device_name":" "})");
    EXPECT_EQ(d.AdminBaseURL, "https://admin.example.com");
    EXPECT_EQ(d.APIHealthURL, ag::builtinAPIBaseURL() + "/health");
    EXPECT_EQ(d.MailDiagnosticsURL, ag::builtinAPIBaseURL() + "/mail/diagnostics");
    EXPECT_EQ(d.UpdateManifestURL, "");
    EXPECT_EQ(d.DeviceName, ag::hostName());
    EXPECT_EQ(d.AppVersion, "1.2.0");
    EXPECT_EQ(d.AgentVersion, "1.2.0-agent");
    EXPECT_EQ(d.AuditLevel, "standard");
    EXPECT_FALSE(d.SelfHeal);
    const ag::Config e = parsed("{}");
    EXPECT_EQ(e.AdminBaseURL, ag::builtinAdminBaseURL());
}

TEST(AgentConfig, KeysMatchWithoutCaseAndWrongTypesFail) {
    // The three leading bytes are a UTF-8 byte order mark, which the parser has to skip. Keys
    // match in any case, the token loses its outer blanks, and an unknown key is ignored even when
    // it holds an array.
    const ag::Config c = parsed("\xEF\xBB\xBF" R"({"Agent_Token":" t0k ","OWNER_EMAIL":"a@b.c","Self_Heal":true,"unknown":[1]})");
    EXPECT_EQ(c.AgentToken, "t0k");
    EXPECT_EQ(c.OwnerEmail, "a@b.c");
    EXPECT_TRUE(c.SelfHeal);
    // Values are not converted between types: a quoted "300" and a fraction such as 30.5 are both
    // refused for the interval. The last three entries fail as documents: an array at the top, an
    // object cut short and text after the closing brace.
    for (const char* bad : {R"({"agent_token":5})", R"({"heartbeat_interval_seconds":"300"})",
                            R"({"heartbeat_interval_seconds":30.5})", R"({"self_heal":"yes"})", "[1,2]",
                            "{\"agent_token\":", "{} trailing"}) {
        EXPECT_THROW(ag::parseConfigText(bad), ag::AgentError) << bad;
    }
}

TEST(AgentConfig, OwnerIsCleanedAndCheckedWhenTokenSet) {
    marvolane::testing::TempDir dir;
    // Unset for the whole test, so that a token or owner in the shell running the tests cannot
    // change what loadConfig returns.
    ScopedEnv a("MARVOLANE_AGENT_TOKEN", std::nullopt), b("RI_DUVUD_EDIZU", std::nullopt),
        o("MARVOLANE_AGENT_OWNER_EMAIL", std::nullopt);
    const auto path = (dir / "agent.json").string();
    // The address looks like a secret because of "token:", so cleaning replaces it with
    // "[redacted]". With a token present that counts as no owner and loading fails.
    write_file(path, R"({"agent_token":"abc","owner_email":"token:x@y.z"})");
    EXPECT_EQ(errorOf([&] { ag::loadConfig(path); }),
              "owner_email is required when agent_token is set so the admin panel can isolate this device");
    // Without a token the same owner is no error, and the cleaned text is what stays in the
    // configuration.
    write_file(path, R"({"owner_email":"token:x@y.z"})");
    EXPECT_EQ(ag::loadConfig(path).OwnerEmail, "[redacted]");

    // Token only from the environment; the later variable wins.
    write_file(path, "{}");
    // These are declared after a, b and o and so destroyed before them, which unwinds the
    // environment in reverse order. The blanks around "second" check that values from the
    // environment are trimmed too.
    ScopedEnv t1("MARVOLANE_AGENT_TOKEN", "first"), t2("RI_DUVUD_EDIZU", " second "),
        o2("MARVOLANE_AGENT_OWNER_EMAIL", "env@example.com");
    const ag::Config c = ag::loadConfig(path);
    EXPECT_EQ(c.AgentToken, "second");
    EXPECT_EQ(c.OwnerEmail, "env@example.com");
    EXPECT_EQ(c.ConfigPath, path);
}

TEST(AgentConfig, EndpointRule) {
    const std::string https = "must use HTTPS unless it points to localhost";
    // Scheme and host are compared without regard to case, and the whole host must match: a longer
    // name that starts with localhost is refused, and so is 127.0.0.2. In the entry with
    // "#@localhost" the host ends at the "#", so the localhost after it does not count. A missing
    // scheme name, a port of "80x" and an unclosed bracket are reported as invalid instead.
    struct Case {
        const char* url;
        const char* error;  // "" accepted, else a part of the error
    } cases[] = {
        {"https://admin.example.com", ""},
        {"HTTPS://Admin.Example.com:8443/x", ""},
        {"http://localhost:8080/api", ""},
        {"http://[::1]:9000", ""},
        {"http://127.0.0.1", ""},
        {"http://LOCALHOST", ""},
        {"http://example.com", "must use HTTPS"},
        {"http://127.0.0.2", "must use HTTPS"},
        {"ftp://example.com", "must use HTTPS"},
        {"https://", "must use HTTPS"},
        {"https:///path", "must use HTTPS"},
        {"localhost:8080", "must use HTTPS"},
        {"http://localhost.evil.com", "must use HTTPS"},
        {"http://user@evil.com#@localhost", "must use HTTPS"},
        {"://x", "is invalid"},
        {"https://a.com:80x", "is invalid"},
        {"https://[::1", "is invalid"},
    };
    for (const auto& c : cases) {
        const std::string err = errorOf([&] { ag::validateEndpoint(c.url, "admin_base_url"); });
        // The accepted case needs its own branch, because searching for an empty string succeeds
        // in any text and would let every error pass.
        if (std::string(c.error).empty()) EXPECT_EQ(err, "") << c.url;
        else {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.url << " -> " << err;
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the field name passed in.
            EXPECT_EQ(err.rfind("admin_base_url ", 0), 0u) << err;
        }
    }
    EXPECT_EQ(errorOf([] { ag::validateEndpoint("http://x.org", "api_health_url"); }), "api_health_url " + https);
}

TEST(AgentRedact, CleansCutsAndKeepsUtf8Whole) {
    // Tab, newline and carriage return become blanks, the control byte disappears and the ends are
    // trimmed. A limit of 0 means no cut. The literal is split before "e" because that letter is a
    // hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(ag::redact("  a\tb\nc\rd\x01" "e  ", 0), "a b c de");
    // One secret-like key followed by "=" or ":" replaces the whole text, not just the value after
    // it. The word alone, as in "token is fine", changes nothing.
    EXPECT_EQ(ag::redact("my Password= hunter2", 0), "[redacted]");
    EXPECT_EQ(ag::redact("OTP:123456", 0), "[redacted]");
    EXPECT_EQ(ag::redact("token is fine", 0), "token is fine");
    EXPECT_EQ(ag::redact("   ", 10), "");
    EXPECT_EQ(ag::redact("abcdef", 4), "abcd");
    // "é" is two bytes: a cut inside it drops it rather than leaving half a character.
    EXPECT_EQ(ag::redact("abcé", 4), "abc");
    // The limit counts bytes, not characters: this text is four characters but five bytes, so 5 is
    // the smallest limit that keeps it whole.
    EXPECT_EQ(ag::redact("abcé", 5), "abcé");
    EXPECT_EQ(ag::redact("a\xF0\x9F\x98\x80", 3), "a");
    // Ten bytes of "x" leave two for a character that needs three, so the result is 10 bytes long
    // although 12 were allowed.
    const std::string cut = ag::redact(std::string(10, 'x') + "\xE2\x82\xAC\xE2\x82\xAC", 12);
    EXPECT_EQ(cut, std::string(10, 'x'));
    // By default dump() throws on invalid UTF-8, so a character cut in half would show up here. A
    // limit of 4 holds one three-byte character and one byte of the next, which must go.
    EXPECT_NO_THROW((void)nlohmann::json(ag::redact("\xE2\x82\xAC\xE2\x82\xAC", 4)).dump());
    // Invalid bytes come out as U+FFFD, so reports always hold valid UTF-8.
    EXPECT_EQ(ag::redact("a\xFF" "b", 0), "a\xEF\xBF\xBD" "b");
}

// The second argument is an explicit choice and wins even for root, as the last call shows. Next
// comes the fixed system path for root; other users get the third argument, then a path below the
// home. An empty string there counts as unset.
TEST(AgentStateDir, ChoiceByIdentityAndEnvironment) {
    std::string err;
    EXPECT_EQ(ag::chooseStateDir(true, nullptr, "/x", "/home/u", err), "/var/lib/marvolane-agent");
    EXPECT_EQ(ag::chooseStateDir(false, nullptr, "/x", "/home/u", err), "/x/marvolane-agent");
    EXPECT_EQ(ag::chooseStateDir(false, nullptr, "", "/home/u", err), "/home/u/.local/state/marvolane-agent");
    EXPECT_EQ(ag::chooseStateDir(false, nullptr, nullptr, nullptr, err), "");
    // All calls share err, so it is checked right after the one call that has nothing to choose
    // from.
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(ag::chooseStateDir(true, "/tmp/s", nullptr, nullptr, err), "/tmp/s");
}

// Adds nothing to AgentTest but a suite name of its own, so each command line test still gets a
// fresh home and state directory.
class AgentCli : public AgentTest {};

TEST_F(AgentCli, VersionAndUnknownFlag) {
    auto r = runAgent({"--version"}, home());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "1.2.0-agent\n");
    r = runAgent({"-version"}, home());
    EXPECT_EQ(r.out, "1.2.0-agent\n");
    // Exit code 2 separates a wrong command line from a run that failed, which gives 1. The usage
    // text goes to stderr, leaving stdout free for results.
    r = runAgent({"--frobnicate"}, home());
    EXPECT_EQ(r.exitCode, 2);
    for (const char* usage : {"Path to agent config JSON", "Run one heartbeat cycle and exit", "Run continuously",
                              "Print latest local state", "Write an example config if missing",
                              "Validate config and exit", "Run local diagnostics and exit",
                              "Harden local agent files and exit", "Print agent version and exit"})
        EXPECT_NE(r.err.find(usage), std::string::npos) << usage;
}

TEST_F(AgentCli, ConfigNotFoundStopsEveryRunMode) {
    // A configuration at the system path would be found by the agent, and the runs below would not
    // fail as expected.
    if (fs::exists(ag::kSystemConfigPath)) GTEST_SKIP() << "a system configuration exists on this machine";
    const fs::path cwd = home() / "empty";
    fs::create_directories(cwd);
    // The empty list stands for a run without flags. Every mode must stop with the same message,
    // the daemon included, which must not stay running without a configuration.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"--once"}, {"--check-config"}, {"--doctor"},
                                                            {"--self-heal"}, {"--daemon"}}) {
        const auto r = runAgent(args, cwd);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "marvolane-agent: config not found; run with --init-config or create agent.json\n");
    }
}

// Running as root, the configuration must be root's own and closed to others, and is never taken
// from the folder the agent was started in.
TEST_F(AgentCli, AsRootTheConfigurationIsRootsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
    const fs::path cfg = home() / "conf" / "agent.json";
    fs::create_directories(cfg.parent_path());
    write_file(cfg, "{}");
    // Each case breaks one rule only: 0646 belongs to root but lets others write, while 0644 has a
    // proper mode and the wrong owner. Either one alone must be enough to refuse the file.
    struct Case {
        const char* what;
        unsigned mode;
        uid_t owner;
    } cases[] = {{"writable by others", 0646, 0}, {"owned by another user", 0644, 65534}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        fs::permissions(cfg, fs::perms(tc.mode));
        ASSERT_EQ(::chown(cfg.c_str(), tc.owner, 0), 0);
        EXPECT_EQ(errorOf([&] { ag::loadConfig(cfg.string()); }),
                  "read " + cfg.string() + ": must be owned by root and not writable by others");
        const auto r = runAgent({"--check-config", "--config", cfg.string()}, home());
        EXPECT_EQ(r.exitCode, 1);
    }
    // With both rules met again the same file loads. This also prepares the last step, which needs
    // an agent.json that has nothing wrong with it.
    ASSERT_EQ(::chown(cfg.c_str(), 0, 0), 0);
    fs::permissions(cfg, fs::perms(0640));
    EXPECT_NO_THROW(ag::loadConfig(cfg.string()));

    if (fs::exists(ag::kSystemConfigPath)) GTEST_SKIP() << "a system configuration exists on this machine";
    // The file here has just been accepted by its path, so "not found" can only mean that root's
    // search leaves out the working folder.
    const auto r = runAgent({"--check-config"}, cfg.parent_path());  // agent.json in the working folder
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "marvolane-agent: config not found; run with --init-config or create agent.json\n");
}

TEST_F(AgentCli, InitConfigThenCheckAndNeverOverwrite) {
    // Neither folder exists yet: --init-config has to create them, and the modes below show that
    // the agent's folder is closed to others as well as the file.
    const fs::path cfg = home() / "etc" / "marvolane-agent" / "agent.json";
    auto r = runAgent({"--init-config", "--config", cfg.string()}, home());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(modeOf(cfg), 0640u);
    EXPECT_EQ(modeOf(cfg.parent_path()), 0750u);
    const std::string text = slurp(cfg);
    // The 22 characters cover the opening brace, the line break, a two-blank indent and the first
    // key with its colon and blank, which pins the layout a person will edit.
    EXPECT_EQ(text.substr(0, 22), "{\n  \"admin_base_url\": ");
    EXPECT_EQ(text.back(), '\n');
    const json j = json::parse(text);
    EXPECT_EQ(j["heartbeat_interval_seconds"], 300);
    EXPECT_EQ(j["self_heal"], true);
    EXPECT_EQ(j["agent_version"], "1.2.0-agent");
    // Key order is checked in the raw text because the parsed json object does not keep the order
    // of the file.
    EXPECT_LT(text.find("\"admin_base_url\""), text.find("\"self_heal\""));

    // Uses the "--config=path" form, while the other calls pass the path as a separate argument;
    // both must work. A successful check prints nothing.
    r = runAgent({"--check-config", "--config=" + cfg.string()}, home());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // The word "kept" marks the file, so a second --init-config that replaced it would be noticed
    // even if it returned an error.
    write_file(cfg, "{\"agent_token\": \"kept\", \"owner_email\": \"o@x.y\"}");
    r = runAgent({"--init-config", "--config", cfg.string()}, home());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "marvolane-agent: config already exists: " + cfg.string() + "\n");
    EXPECT_NE(slurp(cfg).find("kept"), std::string::npos);

    write_file(cfg, R"({"admin_base_url":"http://evil.example.com"})");
    r = runAgent({"--check-config", "--config", cfg.string()}, home());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "marvolane-agent: admin_base_url must use HTTPS unless it points to localhost\n");
}

TEST_F(AgentCli, NoTokenMeansEnrollmentPendingAndStatusPrintsIt) {
    // No fake service is started in this test, so a run without a token must succeed with nothing
    // to talk to. Exit code 0 makes waiting for enrollment a normal state, not an error.
    const fs::path cfg = writeConfig(nullptr, "");
    auto r = runAgent({"--config", cfg.string()}, home());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json printed = json::parse(r.out);
    EXPECT_EQ(printed["status"], "enrollment_pending");
    EXPECT_EQ(printed["configured"], false);
    EXPECT_EQ(printed["message"], "agent_token is not configured yet");
    const std::string stored = readState("last-run.json");
    // Compared as parsed values, so that differences in white space between the output and the
    // indented file do not matter.
    EXPECT_EQ(json::parse(stored), printed);
    EXPECT_EQ(modeOf(state() / "last-run.json"), 0600u);
    EXPECT_EQ(stored.substr(0, 4), "{\n  ");

    // Here the bytes must match: --status passes the stored file on without formatting it again.
    r = runAgent({"--status"}, home());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, stored);

    fs::remove(state() / "last-run.json");
    r = runAgent({"--status"}, home());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("marvolane-agent: ", 0), 0u);
}

TEST_F(AgentCli, DoctorReportsWithoutTheToken) {
    FakeAdmin admin;
    const fs::path cfg = writeConfig(&admin, "sekrit-token-123");
    const auto r = runAgent({"--doctor", "--config", cfg.string()}, home());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["api_reachable"], "ok");
    EXPECT_EQ(j["mail_reachable"], "ok");
    EXPECT_EQ(j["token_configured"], true);
    EXPECT_EQ(j["state_dir"], state().string());
    EXPECT_EQ(j["state_dir_writable"], true);
    // Looks only for the start of the token, so a shortened form of it in the output would be
    // caught as well.
    EXPECT_EQ(r.out.find("sekrit"), std::string::npos);
    for (const auto& req : admin.requests()) EXPECT_EQ(req.userAgent, "Marvolane-Agent/1.2.0-agent");
}
