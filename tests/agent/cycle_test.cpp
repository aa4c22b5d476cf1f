// Whole heartbeat cycles of the real binary against the local HTTPS fake: healthy service,
// outages with queued reports, kills in the middle of a replay, two agents at once and the daemon.
#include "agent_fixture.h"

#include <csignal>
#include <random>
#include <set>

#include "agent.h"

using namespace agent_test;
using marvolane::testing::ScopedEnv;
using marvolane::testing::write_file;

namespace {

// Distinctive enough that finding it in output, the queue or a state file can only mean that the
// token leaked there.
const char* kToken = "tok-SECRET-9f8e7d";
using Form = std::map<std::string, std::string>;

// Reads one JSON value per line and skips empty lines. A last line without a newline is parsed
// too, so a record left half written by a killed agent makes json::parse throw and fails the test
// instead of passing unnoticed.
std::vector<json> queueRecords(const fs::path& file) {
    std::vector<json> out;
    const std::string text = slurp(file);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        if (!line.empty()) out.push_back(json::parse(line));  // every line must parse
        // When no newline was found, nl is the text size, so pos ends up one past it and the loop
        // stops.
        pos = nl + 1;
    }
    return out;
}

// Comparing the full list of paths catches an extra or missing request as well as a wrong order.
std::vector<std::string> paths(const FakeAdmin& admin) {
    std::vector<std::string> out;
    for (const auto& r : admin.requests()) out.push_back(r.path);
    return out;
}

}  // namespace

class AgentCycle : public AgentTest {
protected:
    // Writes n audit records numbered from 0 in "seq", as if earlier runs had left them. Tests use
    // that key to tell these records from the audit report each run sends on its own. The state
    // directory is created first because no agent has run yet.
    void seedQueue(int n) {
        fs::create_directories(state());
        std::string text;
        for (int i = 0; i < n; ++i)
            text += R"({"kind":"audit","form":{"seq":")" + std::to_string(i) + R"("},"created_at":"2024-01-01T00:00:00Z"})" "\n";
        write_file(state() / "offline-queue.jsonl", text);
    }
};

TEST_F(AgentCycle, HealthyServiceFullCycle) {
    FakeAdmin admin;
    // Set before the agent starts, because policy is a plain member without a lock while the fake
    // has a thread of its own. "deviceTrusted" is what later appears as "trusted" in the posture
    // and in the audit details.
    admin.policy = {{"forcedAlgorithm", "AES-256-GCM"}, {"deviceTrusted", true}};
    const fs::path cfg = writeConfig(&admin, kToken);
    const auto r = runAgent({"--once", "--config", cfg.string()}, home());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Registration comes first, then the policy and the two probes, whose results the heartbeat
    // reports. The audit and diagnostics posts come last. With an empty queue nothing is replayed
    // in between.
    EXPECT_EQ(paths(admin), (std::vector<std::string>{"/api/agents/register", "/api/agents/policy", "/health",
                                                      "/mail/diagnostics", "/api/agents/heartbeat",
                                                      "/api/agents/audit", "/api/agents/diagnostics"}));
    const json printed = json::parse(r.out);
    EXPECT_EQ(printed["status"], "ok");
    // The 7 is the policyVersion from the fake's heartbeat reply; the policy document above
    // carries no version.
    EXPECT_EQ(printed["policy"], 7);
    EXPECT_EQ(printed["probes"], json::parse(R"({"api_reachable":"ok","mail_reachable":"ok"})"));
    EXPECT_EQ(printed["risk"]["summary"], "healthy:0");
    EXPECT_EQ(printed["posture"]["device_trust"], "trusted");
    EXPECT_EQ(printed["self_heal"], json::parse(R"({"status":"disabled"})"));

    // at(0) throws when no such request arrived, so a missing call fails the test instead of
    // reading past the end.
    const auto reg = admin.requests("/api/agents/register").at(0);
    EXPECT_EQ(reg.token, kToken);
    EXPECT_EQ(reg.form.at("id"), reg.form.at("device_id"));
    EXPECT_EQ(reg.form.at("device_id").size(), 48u);
    EXPECT_EQ(reg.form.at("name"), "test-device");
    EXPECT_EQ(reg.form.at("status"), "online");
    EXPECT_EQ(reg.form.at("platform").rfind("linux/amd64", 0), 0u);
    // Pins the number of form fields, here 10 and for the heartbeat 20, so a field added to either
    // request must be counted here too.
    EXPECT_EQ(reg.form.size(), 10u);
    const auto hb = admin.requests("/api/agents/heartbeat").at(0);
    EXPECT_EQ(hb.form.size(), 20u);
    EXPECT_EQ(hb.form.at("risk_summary"), "healthy:0");
    EXPECT_EQ(hb.form.at("emergency_mode"), "false");
    EXPECT_EQ(hb.form.at("offline_queue_depth"), "0");
    // The form value is itself JSON text, so it takes a second parse to look inside.
    EXPECT_EQ(json::parse(hb.form.at("posture_summary"))["device_trust"], "trusted");
    const auto audit = admin.requests("/api/agents/audit").at(0);
    EXPECT_EQ(audit.form.at("event_type"), "heartbeat");
    EXPECT_EQ(audit.form.at("status"), "success");
    // Compared as one string, so the order of the parts matters as much as their values.
    // "policy=7" comes from the heartbeat reply, which means the audit report must be built after
    // the heartbeat has been answered.
    EXPECT_EQ(audit.form.at("details"),
              "app=1.2.0;agent=1.2.0-agent;policy=7;risk=healthy:0;signals=no_local_risk_signals;trust=trusted;"
              "update=not_configured;queue=0;emergency=false;self_heal=disabled;action=:");
    const json summary = json::parse(admin.requests("/api/agents/diagnostics").at(0).form.at("summary"));
    EXPECT_EQ(summary["device_id"], reg.form.at("device_id"));

    const std::string lastRun = readState("last-run.json");
    const json lr = json::parse(lastRun);
    for (const char* key : {"action", "health", "heartbeat", "policy", "posture", "probes", "registered", "risk",
                            "self_heal", "status"})
        EXPECT_TRUE(lr.contains(key)) << key;
    // The loop names a key that is missing; this count catches one that was added.
    EXPECT_EQ(lr.size(), 10u);
    EXPECT_EQ(lr["status"], "ok");
    EXPECT_EQ(lr["registered"]["registered"], true);
    EXPECT_EQ(modeOf(state() / "last-run.json"), 0600u);
    EXPECT_EQ(modeOf(state() / "device-id"), 0600u);
    EXPECT_EQ(slurp(state() / "device-id"), reg.form.at("device_id") + "\n");
    for (const std::string& text : {r.out, lastRun}) EXPECT_EQ(text.find(kToken), std::string::npos);

    // The device keeps its id; --status prints the stored file as it is.
    const auto again = runAgent({"--config", cfg.string()}, home());
    // Without --once and without --daemon the agent also runs a single cycle and exits. The
    // register request at index 1 belongs to this second run and must carry the id stored by the
    // first.
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(admin.requests("/api/agents/register").at(1).form.at("device_id"), reg.form.at("device_id"));
    EXPECT_EQ(runAgent({"--status"}, home()).out, readState("last-run.json"));
}

TEST_F(AgentCycle, PolicyFailureAndMissingPolicyVersion) {
    FakeAdmin admin;
    // Only one 403 is queued, after which the default reply applies. The error still reaches
    // last-run.json, so the agent must not have asked again.
    admin.script("/api/agents/policy", {{403, "forbidden"}});
    // A reply without policyVersion has to give null in the printed result and "<nil>" in the
    // audit details.
    admin.heartbeatReply = json::object();
    fs::create_directories(state());
    write_file(state() / "device-id", "0123456789\n");  // too short: replaced
    const auto r = runAgent({"--config", writeConfig(&admin, kToken).string()}, home());
    // A failed policy request does not end the cycle: the run succeeds, and the heartbeat carries
    // the failure as a risk signal.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json printed = json::parse(r.out);
    EXPECT_TRUE(printed["policy"].is_null());
    const auto hb = admin.requests("/api/agents/heartbeat").at(0);
    EXPECT_NE(hb.form.at("risk_signals").find("policy_fetch_failed"), std::string::npos);
    EXPECT_NE(admin.requests("/api/agents/audit").at(0).form.at("details").find(";policy=<nil>;"), std::string::npos);
    const std::string id = marvolane::agent::trim(readState("device-id"));
    EXPECT_EQ(id.size(), 48u);
    EXPECT_EQ(hb.form.at("device_id"), id);
    // In last-run.json "policy" holds the outcome of the policy request, while in the printed
    // result it is the version from the heartbeat reply.
    EXPECT_EQ(json::parse(readState("last-run.json"))["policy"]["error"], "admin request failed: HTTP 403 forbidden");
}

TEST_F(AgentCycle, RegisterFailureEndsTheRunWithStatusOne) {
    FakeAdmin admin;
    // Three replies match the attempts made for one call: a fourth would get the default 200 and
    // succeed. Only the last body, "gateway", shows up in the error. The first one echoes the
    // token, and the exact comparison of stderr proves that it is not repeated.
    admin.script("/api/agents/register", {{502, "echo " + std::string(kToken)}, {502, "x"}, {502, "gateway"}});
    const auto r = runAgent({"--once", "--config", writeConfig(&admin, kToken).string()}, home());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "marvolane-agent: admin request failed: HTTP 502 gateway\n");
    EXPECT_EQ(admin.count("/api/agents/heartbeat"), 0u);
    EXPECT_FALSE(fs::exists(state() / "last-run.json"));
}

TEST_F(AgentCycle, DisabledByPolicySendsNoReports) {
    FakeAdmin admin;
    // The value is the text "true", not a JSON boolean, and must still switch the agent off.
    admin.policy = {{"agentDisabled", "true"}};
    const auto r = runAgent({"--config", writeConfig(&admin, kToken).string()}, home());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json printed = json::parse(r.out);
    EXPECT_EQ(printed["status"], "disabled_by_policy");
    EXPECT_EQ(printed.size(), 4u);
    // The service still hears from a disabled agent through one heartbeat; only the two reports
    // are left out.
    EXPECT_EQ(admin.count("/api/agents/heartbeat"), 1u);
    EXPECT_EQ(admin.count("/api/agents/audit"), 0u);
    EXPECT_EQ(admin.count("/api/agents/diagnostics"), 0u);
    EXPECT_EQ(json::parse(readState("last-run.json"))["status"], "disabled_by_policy");
}

TEST_F(AgentCycle, OutageQueuesReportsAndReplaysThemInOrder) {
    FakeAdmin admin;
    const fs::path cfg = writeConfig(&admin, kToken);
    // Only the two report paths fail. Registration, policy and heartbeat still work, so both runs
    // end with exit code 0 and their reports go into the queue.
    admin.reportsDown = true;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(runAgent({"--once", "--config", cfg.string()}, home()).exitCode, 0);
    const fs::path queue = state() / "offline-queue.jsonl";
    auto queued = queueRecords(queue);
    // Two runs with an audit and a diagnostics report each make four records. The second run also
    // fails to replay the first pair and must keep it ahead of its own.
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[0]["kind"], "audit");
    EXPECT_EQ(queued[1]["kind"], "diagnostics");
    // Record 2 is the audit report of the second run, written while the two records of the first
    // were waiting, hence "queue=2".
    EXPECT_NE(queued[2]["form"]["details"].get<std::string>().find(";queue=2;"), std::string::npos);
    EXPECT_EQ(modeOf(queue), 0600u);
    EXPECT_EQ(slurp(queue).find(kToken), std::string::npos);
    EXPECT_EQ(admin.requests("/api/agents/heartbeat").at(1).form.at("offline_queue_depth"), "2");

    // The service is back: the queue goes out before the heartbeat, oldest first, then the new reports.
    admin.reportsDown = false;
    // Marks where the third run starts in the log, so the requests of the two earlier runs are
    // left out below.
    const size_t before = admin.requests().size();
    ASSERT_EQ(runAgent({"--once", "--config", cfg.string()}, home()).exitCode, 0);
    std::vector<Recorded> after;
    const auto all = admin.requests();
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].path.rfind("/api/agents/", 0) == 0 && all[i].path != "/api/agents/policy") after.push_back(all[i]);
    std::vector<std::string> order;
    for (const auto& a : after) order.push_back(a.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/api/agents/register", "/api/agents/audit", "/api/agents/diagnostics",
                                               "/api/agents/audit", "/api/agents/diagnostics", "/api/agents/heartbeat",
                                               "/api/agents/audit", "/api/agents/diagnostics"}));
    // A replayed report must be sent with the form as it was queued. The token comes from the
    // configuration at sending time, since the queue file does not hold it.
    EXPECT_EQ(after[1].form, queued[0]["form"].get<Form>());
    EXPECT_EQ(after[3].form, queued[2]["form"].get<Form>());
    EXPECT_EQ(after[3].token, kToken);
    // An emptied queue is removed, not left behind as an empty file; other tests use its absence
    // as the sign that everything was delivered.
    EXPECT_FALSE(fs::exists(queue));
}

TEST_F(AgentCycle, KillsDuringReplayLoseNoReport) {
    FakeAdmin admin;
    const fs::path cfg = writeConfig(&admin, kToken);
    const int n = 30;
    seedQueue(n);
    // Slows the replay down. Thirty reports at 8 ms each take at least 240 ms one after another,
    // so in the first rounds a kill up to 120 ms after the first report falls in the middle.
    admin.reportDelayMs = 8;
    // The fixed seed gives the same series of delays in each test run, though where a kill hits
    // the agent still depends on timing.
    std::mt19937 rng(12345);
    std::set<std::string> everDelivered;
    int kills = 0;
    for (int round = 0; round < 8 && fs::exists(state() / "offline-queue.jsonl"); ++round) {
        // Counted before the agent starts, so that the wait below needs a report from this round
        // and is not met by earlier ones.
        const size_t seen = admin.count("/api/agents/audit");
        Child c = spawnAgent({"--once", "--config", cfg.string()}, home(), home());
        // Kill once the replay is under way, at a random moment.
        admin.waitFor("/api/agents/audit", seen + 1, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(rng)));
        // Sending a signal also succeeds for a child that has ended but has not been waited for,
        // so this counts signals sent, not runs cut short.
        if (::kill(c.pid, SIGKILL) == 0) ++kills;
        // The child must be gone before the queue is read, or the file could still change
        // underneath the check.
        c.wait();
        std::set<std::string> queued;
        for (const json& rec : queueRecords(state() / "offline-queue.jsonl"))
            queued.insert(rec["form"]["seq"].get<std::string>());
        for (const auto& r : admin.requests("/api/agents/audit"))
            if (r.form.count("seq")) everDelivered.insert(r.form.at("seq"));
        // The rule being tested: after any kill, each record is still in the queue or has reached
        // the service. It may be in both places, when the kill came after delivery but before the
        // queue was updated.
        for (int i = 0; i < n; ++i) {
            const std::string s = std::to_string(i);
            ASSERT_TRUE(queued.count(s) || everDelivered.count(s)) << "report " << s << " lost in round " << round;
        }
    }
    // A clean run delivers whatever is left.
    ASSERT_EQ(runAgent({"--once", "--config", cfg.string()}, home()).exitCode, 0);
    EXPECT_FALSE(fs::exists(state() / "offline-queue.jsonl"));
    std::map<std::string, int> deliveries;
    for (const auto& r : admin.requests("/api/agents/audit"))
        if (r.form.count("seq")) ++deliveries[r.form.at("seq")];
    // One entry for each of the n records means that each arrived at least once. Repeats are
    // allowed after a kill, so they are recorded as a property and not asserted.
    EXPECT_EQ(deliveries.size(), static_cast<size_t>(n));
    EXPECT_GT(kills, 0);
    int duplicates = 0;
    // Only deliveries beyond the first count: a record that arrived three times adds 2.
    for (const auto& [seq, count] : deliveries) duplicates += count - 1;
    RecordProperty("kills", kills);
    RecordProperty("duplicate_deliveries", duplicates);
}

TEST_F(AgentCycle, TwoAgentsAtOnceDeliverEachReportOnce) {
    FakeAdmin admin;
    const fs::path cfg = writeConfig(&admin, kToken);
    const int n = 30;
    seedQueue(n);
    // Stretches the replay to at least 150 ms, giving the second agent time to start while the
    // first is still sending.
    admin.reportDelayMs = 5;
    Child a = spawnAgent({"--once", "--config", cfg.string()}, home(), home());
    Child b = spawnAgent({"--once", "--config", cfg.string()}, home(), home());
    // Both must succeed, so an agent that finds the other one at work on the queue may not treat
    // that as an error.
    EXPECT_EQ(a.wait().exitCode, 0);
    EXPECT_EQ(b.wait().exitCode, 0);
    std::map<std::string, int> deliveries;
    for (const auto& r : admin.requests("/api/agents/audit"))
        if (r.form.count("seq")) ++deliveries[r.form.at("seq")];
    EXPECT_EQ(deliveries.size(), static_cast<size_t>(n));
    // Stricter than after a kill: with both agents ending normally, a second delivery would mean
    // that they replayed the same record.
    for (const auto& [seq, count] : deliveries) EXPECT_EQ(count, 1) << seq;
    EXPECT_FALSE(fs::exists(state() / "offline-queue.jsonl"));
}

TEST_F(AgentCycle, DaemonKeepsGoingAfterErrorsAndStopsOnSigterm) {
    // Set before the child is started, because the child takes over the environment as it is at
    // that moment.
    ScopedEnv fast("MARVOLANE_AGENT_TIME_SCALE", "0.05");  // interval 30 s -> 1.5 s
    FakeAdmin admin;
    // Three failures use up all attempts of the first registration, so the second cycle gets the
    // default reply and goes through.
    admin.script("/api/agents/register", {{500, "a"}, {500, "b"}, {500, "first cycle fails"}});
    // The 5 is below the minimum and is raised to 30, which is where the 30 s of the scaled
    // interval come from.
    const fs::path cfg = writeConfig(&admin, kToken, {{"heartbeat_interval_seconds", 5}});
    Child c = spawnAgent({"--daemon", "--config", cfg.string()}, home(), home());
    // The first cycle failed; the next one after the interval went through.
    ASSERT_TRUE(admin.waitFor("/api/agents/heartbeat", 1, std::chrono::seconds(15)));
    ASSERT_TRUE(admin.waitFor("/api/agents/diagnostics", 1, std::chrono::seconds(15)));
    // The fake sees the last request before the agent has stored the result, so the file is
    // polled, for about 10 s at most (500 times 20 ms).
    for (int i = 0; i < 500 && readState("last-run.json").find("\"status\": \"ok\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = c.wait(10000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // A process ended by the signal itself would give -1 here, so 0 shows that the daemon handled
    // SIGTERM and left on its own.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The exact match allows one line only: a failed cycle is reported once, with the error of its
    // last attempt, and the good cycles add nothing.
    EXPECT_EQ(r.err, "marvolane-agent: admin request failed: HTTP 500 first cycle fails\n");
    const json lastError = json::parse(readState("last-error.json"));
    EXPECT_EQ(lastError["error"], "admin request failed: HTTP 500 first cycle fails");
    const std::string ts = lastError["timestamp"];
    EXPECT_EQ(ts.back(), 'Z');
    EXPECT_EQ(modeOf(state() / "last-error.json"), 0600u);
    // Both files exist side by side: a later good cycle writes its result but does not remove the
    // stored error.
    EXPECT_EQ(json::parse(readState("last-run.json"))["status"], "ok");
    EXPECT_EQ(readState("last-error.json").find(kToken), std::string::npos);
}

TEST_F(AgentCycle, DaemonStopsDuringASlowRequest) {
    FakeAdmin admin;
    // The reply is held back for 1.5 s, so the signal sent once the request has arrived finds the
    // agent waiting for it.
    admin.script("/api/agents/register", {{200, "{}", 1500}});
    const fs::path cfg = writeConfig(&admin, kToken);
    ScopedEnv slow("MARVOLANE_AGENT_TIME_SCALE", std::nullopt);  // real 20 s time-out
    Child c = spawnAgent({"--daemon", "--config", cfg.string()}, home(), home());
    ASSERT_TRUE(admin.waitFor("/api/agents/register", 1, std::chrono::seconds(10)));
    ::kill(c.pid, SIGINT);
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = c.wait(10000);
    // The limit lies above the 1.5 s of the reply but far below the 20 s time-out, so a daemon
    // that sat out the time-out would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Being told to stop during a request is not a failed cycle and must leave no error behind.
    EXPECT_FALSE(fs::exists(state() / "last-error.json"));
}

TEST_F(AgentCycle, SelfHealFlagAndWorldReadableConfig) {
    FakeAdmin admin;
    // Placed in a folder of its own, so the folder mode can be opened up without touching the
    // test's home.
    const fs::path cfg = writeConfig(&admin, kToken, json::object(), "conf/agent.json");
    fs::permissions(cfg.parent_path(), fs::perms(0755));
    // Has to come after writeConfig, which creates the file with mode 0600.
    fs::permissions(cfg, fs::perms(0644));
    // Reported in the cycle while the file is readable by others.
    auto r = runAgent({"--once", "--config", cfg.string()}, home());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json printed = json::parse(r.out);
    EXPECT_EQ(printed["posture"]["config_mode"], "0644");
    EXPECT_EQ(printed["posture"]["config_issue"], "world_readable");
    EXPECT_NE(printed["risk"]["signals"].dump().find("agent_config_world_readable"), std::string::npos);

    // Runs the hardening by itself, and the exact output fixes which actions are reported and in
    // what order. The config file loses its access for others, while its folder is only mentioned
    // as left unchanged.
    r = runAgent({"--self-heal", "--config", cfg.string()}, home());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"self_heal":{"actions":["state_dir_hardened","config_chmod_0600","config_dir_left_unchanged"],"status":"ok"},"status":"ok"})"
              "\n");
    EXPECT_EQ(modeOf(cfg), 0600u);
    EXPECT_EQ(modeOf(cfg.parent_path()), 0755u);  // not the agent's own folder: left as it was
}
