// Risk signals, posture and the desktop fixture directory read from outside.
#include "agent_fixture.h"

#include <future>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent.h"

using namespace agent_test;
namespace ag = marvolane::agent;
using marvolane::testing::write_file;

namespace {

// Sets both the access and the modification time back by the given number of seconds. lutimes acts
// on a link itself and not on its target. Call it after a folder has been filled, because creating
// an entry gives the folder a new modification time.
void setAge(const fs::path& p, int seconds) {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds;
    tv[1] = tv[0];
    ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

// For checks where the position of a signal in the list does not matter.
bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(AgentPolicy, ValuesRenderAsText) {
    // Numbers switch to exponent form from 1000000 upwards and below 0.0001, even when the JSON
    // holds a whole number. Strings keep their spaces, and object keys come out sorted. Integer
    // limits are read from this text, so the form of a number affects the risk rules as well.
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"1000000", "1e+06"},       {"2000000", "2e+06"},       {"10240", "10240"},
        {"0.5", "0.5"},             {"123456789", "1.23456789e+08"}, {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},       {"999999", "999999"},       {"-3", "-3"},
        {"true", "true"},           {"null", "<nil>"},          {"\"  AES \"", "  AES "},
        {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
        {R"([1,"a",[true,null]])", "[1 a [true <nil>]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ag::renderPolicyValue(json::parse(c.json)), c.text) << c.json;
    const json p = json::parse(R"({"a":" 20 ","b":2000000,"c":30.5,"d":20,"e":"x","f":"+7","g":"On"})");
    EXPECT_EQ(ag::policyText(p, "a"), "20");
    EXPECT_EQ(ag::policyInt(p, "a"), 20);
    // 2000000 renders as "2e+06", which is not a plain integer, so the result is 0. The fraction
    // 30.5 and the word "x" also give 0, the same as a missing key.
    EXPECT_EQ(ag::policyInt(p, "b"), 0);
    EXPECT_EQ(ag::policyInt(p, "c"), 0);
    EXPECT_EQ(ag::policyInt(p, "d"), 20);
    EXPECT_EQ(ag::policyInt(p, "e"), 0);
    // A leading plus sign is accepted when the text is read as a number.
    EXPECT_EQ(ag::policyInt(p, "f"), 7);
    EXPECT_EQ(ag::policyInt(p, "missing"), 0);
    EXPECT_TRUE(ag::policyBool(p, "g"));
    EXPECT_FALSE(ag::policyBool(p, "e"));
    // agentDisabled is decisive when present: its false wins over the true in disabled, which is
    // used only when the first key is missing.
    EXPECT_FALSE(ag::policyDisabled(json::parse(R"({"agentDisabled":false,"disabled":true})")));
    EXPECT_TRUE(ag::policyDisabled(json::parse(R"({"disabled":" Yes "})")));
    EXPECT_TRUE(ag::policyDisabled(json::parse(R"({"agentDisabled":1})")));
    // The word "enabled" does not count as a yes here, although PolicyRules below shows it
    // switching offlineModeAllowed on.
    EXPECT_FALSE(ag::policyDisabled(json::parse(R"({"agentDisabled":"enabled"})")));
    EXPECT_EQ(ag::digestMap(json::object()), "empty");
    // The digest covers the rendered "key=value" lines, sorted by key and joined by newlines with
    // none at the end, and keeps the first 16 hex digits of the SHA-256.
    EXPECT_EQ(ag::digestMap(json::parse(R"({"b":"x","a":1})")), ag::sha256Hex("a=1\nb=x").substr(0, 16));
}

class AgentRisk : public AgentTest {
protected:
    // Does the loading in separate steps: parse the text, set the path, fill in defaults. The text
    // does not know where it came from, so ConfigPath has to be set by hand. Each call writes the
    // file again, so a test that changes the file should hold on to one Config.
    ag::Config config() {
        const fs::path p = writeConfig(nullptr, "tok-123");
        ag::Config c = ag::parseConfigText(slurp(p));
        c.ConfigPath = p.string();
        ag::applyConfigDefaults(c);
        return c;
    }
    // Has no update_manifest entry, which means "not configured" and adds no signal.
    ag::Probes okProbes() { return {{"api_reachable", "ok"}, {"mail_reachable", "ok"}}; }
    ag::Health health() {
        ag::Health h;
        h.AppVersion = "1.2.0";
        return h;
    }
};

TEST_F(AgentRisk, QuietDeviceScoresTen) {
    const ag::RiskReport r = ag::assessRisk(json::object(), okProbes(), config(), health());
    // An empty policy still yields one signal, worth 10 points, because no algorithm is forced.
    EXPECT_EQ(r.signals, std::vector<std::string>{"policy_algorithm_not_forced"});
    EXPECT_EQ(r.score, 10);
    EXPECT_EQ(r.level, "healthy");
    EXPECT_EQ(r.summary, "healthy:10");
    const ag::RiskReport forced = ag::assessRisk(json{{"forcedAlgorithm", "AES"}}, okProbes(), config(), health());
    // The signal list is not left empty: when nothing was found it holds this one placeholder,
    // which scores 0.
    EXPECT_EQ(forced.signals, std::vector<std::string>{"no_local_risk_signals"});
    EXPECT_EQ(forced.score, 0);
}

TEST_F(AgentRisk, PolicyRules) {
    struct Case {
        const char* policy;
        std::vector<std::string> extra;  // besides policy_algorithm_not_forced (unless forced)
        // The total includes the 10 points for the algorithm that is not forced. For example, a
        // threshold of 11 failed attempts gives 10 + 12 = 22, and a file limit of 20000 gives 10 +
        // 8 = 18. The limit of 2000000 adds nothing because it reads as 0. Failed attempts of 3
        // and 10 are accepted, 2 is too low, and 0 counts as not set.
        int score;
    } cases[] = {
        {R"({"error":"admin request failed"})", {"policy_fetch_failed"}, 32},
        {R"({"maxFailedAttempts":3})", {}, 10},
        {R"({"maxFailedAttempts":10})", {}, 10},
        {R"({"maxFailedAttempts":0})", {}, 10},
        {R"({"maxFailedAttempts":11})", {"policy_failed_attempt_threshold_high"}, 22},
        {R"({"maxFailedAttempts":"2"})", {"policy_failed_attempt_threshold_too_low"}, 15},
        {R"({"maxFileSizeMb":2000000})", {}, 10},
        {R"({"maxFileSizeMb":20000})", {"policy_large_file_limit"}, 18},
        {R"({"autoLockMinutes":31,"auditLevel":"OFF"})", {"policy_audit_disabled", "policy_auto_lock_long"}, 38},
        {R"({"mailVerificationRequired":"no","allowShare":true,"requireAdminApprovalForShare":"yes"})",
         {"policy_mail_verification_off"}, 24},
        {R"({"offlineModeAllowed":"enabled","strictZeroKnowledgeMode":false})",
         {"policy_zero_knowledge_relaxed", "policy_offline_mode_without_strict_zk"}, 36},
        {R"({"allowPermanentDecrypt":1,"allowShare":0})",
         {"policy_permanent_decrypt_allowed", "policy_share_disabled"}, 32},
    };
    for (const auto& c : cases) {
        const ag::RiskReport r = ag::assessRisk(json::parse(c.policy), okProbes(), config(), health());
        for (const auto& s : c.extra) EXPECT_TRUE(has(r.signals, s)) << c.policy << " " << s;
        EXPECT_TRUE(has(r.signals, "policy_algorithm_not_forced")) << c.policy;
        // The extra one is policy_algorithm_not_forced. Checking the size as well as the names
        // catches signals that nobody expected.
        EXPECT_EQ(r.signals.size(), c.extra.size() + 1) << c.policy;
        EXPECT_EQ(r.score, c.score) << c.policy;
    }
}

TEST_F(AgentRisk, ScoreIsCappedAndProbesCount) {
    const json policy = json::parse(R"({"agentDisabled":true,"error":"x","auditLevel":"off","autoLockMinutes":60,
        "mailVerificationRequired":false,"strictZeroKnowledgeMode":false,"allowPermanentDecrypt":true})");
    // mail_reachable is missing on purpose: a missing mail probe counts as unreachable, whereas a
    // missing update manifest would not.
    ag::Probes probes = {{"api_reachable", "fail:request_error"}, {"update_manifest", "http_404"}};
    const ag::RiskReport r = ag::assessRisk(policy, probes, config(), health());
    // The points of the signals are added up, but the score stops at 100.
    EXPECT_EQ(r.score, 100);
    EXPECT_EQ(r.level, "critical");
    EXPECT_EQ(r.summary, "critical:100");
    // Probe signals come first, in the order API, mail, update manifest, whatever else the policy
    // contributes.
    EXPECT_EQ(r.signals[0], "api_unreachable");
    EXPECT_EQ(r.signals[1], "mail_unreachable");
    EXPECT_EQ(r.signals[2], "update_manifest_unreachable");
    const ag::LocalPosture p = ag::collectPosture(policy, probes, config(), r);
    // A critical report is enough to make the device count as compromised.
    EXPECT_EQ(p.DeviceTrust, "compromised");
    EXPECT_EQ(p.UpdateStatus, "unreachable");
    EXPECT_TRUE(has(p.Warnings, "update_manifest_unreachable"));
}

TEST_F(AgentRisk, WorldReadableConfigIsReported) {
    ag::Config c = config();
    // The mode is loosened after config() has written the file, and the same c goes into both
    // calls below.
    fs::permissions(c.ConfigPath, fs::perms(0644));
    const ag::RiskReport r = ag::assessRisk(json{{"forcedAlgorithm", "AES"}}, okProbes(), c, health());
    EXPECT_EQ(r.signals, std::vector<std::string>{"agent_config_world_readable"});
    // The forced algorithm removes the usual 10 points, so these 6 come from the file mode alone.
    EXPECT_EQ(r.score, 6);
    const ag::LocalPosture p = ag::collectPosture(json::object(), okProbes(), c, r);
    EXPECT_EQ(p.ConfigMode, "0644");
    EXPECT_EQ(p.ConfigIssue, "world_readable");
    EXPECT_TRUE(p.ConfigReadable);
    EXPECT_EQ(p.Warnings, std::vector<std::string>{"agent_config_world_readable"});
    EXPECT_TRUE(p.StateDirWritable);
    // Writability is found out by creating a file, and that file must not stay behind.
    EXPECT_FALSE(fs::exists(state() / ".write-test"));
    EXPECT_TRUE(p.AgentBinaryReadable);
    EXPECT_EQ(p.AgentBinaryHash.size(), 64u);
    EXPECT_EQ(p.PolicyDigest, "empty");
    EXPECT_EQ(p.UpdateStatus, "not_configured");
    // The policy says nothing about trust and the report is mild, so the answer is neither trusted
    // nor compromised.
    EXPECT_EQ(p.DeviceTrust, "unknown");
    // The whole text is compared, so key order and the set of fields are part of what is checked.
    EXPECT_EQ(ag::postureSummary(p),
              R"({"device_trust":"unknown","emergency_mode":false,"offline_queue_depth":0,"policy_digest":"empty",)"
              R"("share_revoke_needed":false,"update_status":"not_configured","warnings":["agent_config_world_readable"]})");
}

TEST_F(AgentRisk, TrustFollowsPolicyAndEmergency) {
    ag::RiskReport calm;
    calm.summary = "healthy:0";
    EXPECT_EQ(ag::collectPosture(json{{"deviceTrusted", "yes"}}, {}, config(), calm).DeviceTrust, "trusted");
    // Revocation wins when the policy sets both keys.
    EXPECT_EQ(ag::collectPosture(json{{"agentRevoked", true}, {"agentTrusted", true}}, {}, config(), calm).DeviceTrust,
              "revoked");
    ag::RiskReport hot = calm;
    // The signal is in upper case to show that it is recognised regardless of case.
    hot.signals = {"BRUTEFORCE_SIGNALS_SEEN"};
    const ag::LocalPosture p = ag::collectPosture(json{{"deviceTrusted", true}}, {}, config(), hot);
    EXPECT_TRUE(p.EmergencyMode);
    EXPECT_TRUE(p.ShareRevokeNeeded);
    // The brute-force signal outweighs the policy's own statement that the device is trusted.
    EXPECT_EQ(p.DeviceTrust, "compromised");
}

TEST_F(AgentRisk, LogScanCountsTheTail) {
    const fs::path log = appDir() / "logs" / "marvolane.jsonl";
    fs::create_directories(log.parent_path());
    std::string text;
    // The 400 harmless lines push the total past the 300 that are scanned. The three lines added
    // below are at the end and stay inside that window.
    for (int i = 0; i < 400; ++i) text += R"({"ts": "2024-01-01T00:00:00+00:00", "event": "status", "text": "ok"})" "\n";
    text += R"({"ts": "T", "event": "sign_in", "reason": "Wrong password"})" "\n";
    text += R"({"ts": "T", "event": "status", "text": "Invalid file password"})" "\n";
    text += R"({"ts": "T", "event": "file_open_attempt"})" "\n";
    write_file(log, text);
    ag::Config c = config();
    ag::RiskReport r = ag::assessRisk(json{{"forcedAlgorithm", "AES"}}, okProbes(), c, health());
    EXPECT_EQ(r.signals, std::vector<std::string>{"bruteforce_signals_seen"});
    // Several lines point to the same problem, but the signal is listed and scored once.
    EXPECT_EQ(r.score, 34);
    // A score of 34 is far from critical; it is the kind of signal that makes the device
    // compromised here.
    EXPECT_EQ(ag::collectPosture(json::object(), okProbes(), c, r).DeviceTrust, "compromised");

    // Old lines beyond the last 300 do not count.
    text = R"({"ts": "T", "event": "crash", "error_type": "X"})" "\n";
    // With 300 lines after it, the crash line is the 301st from the end and just outside the
    // window.
    for (int i = 0; i < 300; ++i) text += "{\"event\": \"status\"}\n";
    write_file(log, text);
    EXPECT_TRUE(ag::localAppRiskSignals().empty());

    EXPECT_EQ(ag::logSignals({R"({"ts": "T", "event": "crash", "error": "boom"})", "Segmentation fault"}),
              std::vector<std::string>{"app_crash_seen"});
    // The result is sorted by name and does not follow the log: the background error comes first
    // although its line is second.
    EXPECT_EQ(ag::logSignals({"panic_lock engaged", "background_task_failed"}),
              (std::vector<std::string>{"app_background_errors", "emergency_mode_seen"}));
    // Eleven delete attempts are enough for a spike, while the single delete_failed below is
    // reported only as a background error.
    std::vector<std::string> many(11, "delete_attempt on open file");
    EXPECT_EQ(ag::logSignals(many), std::vector<std::string>{"audit_operation_spike"});
    EXPECT_EQ(ag::logSignals({"delete_failed"}),
              std::vector<std::string>{"app_background_errors"});
    EXPECT_EQ(ag::logSignals({"delete_failed", "code is invalid"}),
              (std::vector<std::string>{"app_background_errors", "bruteforce_signals_seen"}));
}

TEST_F(AgentRisk, DatabaseHeaderTellsPlaintextFromEncrypted) {
    fs::create_directories(appDir());
    // The zero byte is appended as a char because a string literal passed as a C string would end
    // there, and the header would lose it.
    write_file(appDir() / "duvudo_diduvazu.db", std::string("MARVOLANE-LOCALDB-CHACHA20P1305-v1") + '\0' + "nonce");
    EXPECT_TRUE(ag::localAppRiskSignals().empty());
    // An unencrypted SQLite file begins with these 15 characters and a zero byte.
    write_file(appDir() / "duvudo_diduvazu.db", std::string("SQLite format 3") + '\0' + "rest of page");
    EXPECT_EQ(ag::localAppRiskSignals(), std::vector<std::string>{"local_db_plaintext_legacy"});
    // SECURE_DB_PATH adds its folder as a second data directory.
    const fs::path other = home() / "elsewhere";
    fs::create_directories(other / "logs");
    // The spaces around the path must be trimmed, or the folder would not match the one expected
    // below.
    marvolane::testing::ScopedEnv db("SECURE_DB_PATH", " " + (other / "duvudo_diduvazu.db").string() + " ");
    EXPECT_EQ(ag::appDataDirs(), (std::vector<std::string>{appDir().string(), other.string()}));
    write_file(other / "logs" / "marvolane.jsonl", "panic_lock\n");
    // The findings of both folders are merged and sorted: the plaintext database is in the default
    // folder, the panic_lock line in the second one.
    EXPECT_EQ(ag::localAppRiskSignals(), (std::vector<std::string>{"emergency_mode_seen", "local_db_plaintext_legacy"}));
}

TEST_F(AgentRisk, StaleSessionsAreRemovedFreshOnesKept) {
    const fs::path temp = appDir() / "temp" / "open_sessions";
    const fs::path cont = appDir() / "containers" / "default.securecontainer" / "open_sessions";
    fs::create_directories(temp / "session-0123456789ab" / "inner");
    write_file(temp / "session-0123456789ab" / "inner" / "copy.txt", "plaintext copy");
    fs::create_directories(cont / "session-aaaaaaaaaaaa");
    // Sixteen minutes counts as stale. The age is set last, since creating the inner folder would
    // have refreshed it. The session in the container keeps its current time.
    setAge(temp / "session-0123456789ab", 16 * 60);
    const ag::RiskReport r = ag::assessRisk(json{{"forcedAlgorithm", "AES"}}, okProbes(), config(), health());
    // Assessing the risk has a side effect: it deletes stale sessions itself.
    EXPECT_FALSE(fs::exists(temp / "session-0123456789ab"));
    EXPECT_TRUE(fs::exists(cont / "session-aaaaaaaaaaaa"));
    EXPECT_EQ(r.signals, (std::vector<std::string>{"open_session_active", "open_session_stale",
                                                   "open_session_stale_cleaned"}));
    // One part for each of the three signals, 48 in total.
    EXPECT_EQ(r.score, 12 + 26 + 10);
    // Only the fresh one is left now.
    EXPECT_EQ(ag::localAppRiskSignals(), std::vector<std::string>{"open_session_active"});
}

TEST_F(AgentRisk, LinksAndStrangersAreNeverFollowedOrRemoved) {
    // Folders outside the expected roots that a user could point links at.
    const fs::path victim = home() / "victim";
    fs::create_directories(victim / "session-bbbbbbbbbbbb");
    write_file(victim / "session-bbbbbbbbbbbb" / "keep.txt", "precious");
    // Three lines that would raise the brute-force signal if the log link set up below were
    // followed.
    write_file(victim / "wrong.log", "wrong password\nwrong password\nwrong password\n");
    // Old enough to be deleted as stale, so the folder survives only if the links are not
    // followed.
    setAge(victim / "session-bbbbbbbbbbbb", 3600);

    const fs::path sessions = appDir() / "temp" / "open_sessions";
    fs::create_directories(sessions);
    // The link carries a valid session name, so the name alone must not decide.
    fs::create_directory_symlink(victim / "session-bbbbbbbbbbbb", sessions / "session-cccccccccccc");
    // The opposite case: a real, old folder in the right place, but without a session name.
    fs::create_directories(sessions / "not-a-session");
    setAge(sessions / "not-a-session", 3600);
    // The whole container folder is a link to the victim.
    fs::create_directories(appDir() / "containers" / "default.securecontainer");
    fs::create_directory_symlink(victim, appDir() / "containers" / "default.securecontainer" / "open_sessions");
    // The log is a link to a file elsewhere.
    fs::create_directories(appDir() / "logs");
    fs::create_symlink(victim / "wrong.log", appDir() / "logs" / "marvolane.jsonl");

    EXPECT_TRUE(ag::localAppRiskSignals().empty());
    std::string error;
    // Skipping links and foreign names is not a failure, so the count is 0 and the error text
    // stays empty.
    EXPECT_EQ(ag::clearOpenSessions(error), 0);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::exists(victim / "session-bbbbbbbbbbbb" / "keep.txt"));
    EXPECT_TRUE(fs::exists(sessions / "not-a-session"));
    // The link itself is left in place as well, not only its target.
    EXPECT_TRUE(fs::is_symlink(sessions / "session-cccccccccccc"));
}

TEST_F(AgentRisk, FifoInPlaceOfTheLogDoesNotHang) {
    fs::create_directories(appDir() / "logs");
    ASSERT_EQ(::mkfifo((appDir() / "logs" / "marvolane.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((appDir() / "duvudo_diduvazu.db").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until somebody writes to it. The scan runs on its
    // own thread so that the test can limit the wait to ten seconds.
    auto fut = std::async(std::launch::async, [] { return ag::localAppRiskSignals(); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A database that is not a regular file is reported as unreadable, while a log of that kind is
    // passed over without a signal.
    EXPECT_EQ(fut.get(), std::vector<std::string>{"local_db_unreadable"});
}

TEST_F(AgentRisk, RecentAgentErrorIsASignal) {
    fs::create_directories(state());
    // The content holds no time, so the age can only come from the file's own timestamp.
    write_file(state() / "last-error.json", "{}");
    EXPECT_EQ(ag::localAppRiskSignals(), std::vector<std::string>{"agent_last_error_recent"});
    // One minute more than a day, after which the error no longer counts as recent.
    setAge(state() / "last-error.json", 86400 + 60);
    EXPECT_TRUE(ag::localAppRiskSignals().empty());
}
