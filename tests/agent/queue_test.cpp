// The request function, probes, the offline queue, self-heal and policy actions, called in-process
// against the local HTTPS fake.
#include "agent_fixture.h"

#include <sys/stat.h>

#include "agent.h"

using namespace agent_test;
namespace ag = marvolane::agent;
using marvolane::testing::ScopedEnv;
using marvolane::testing::write_file;

namespace {

// Splits at newlines without adding an empty entry for the final one: "a\n\nb\n" gives "a", "" and
// "b". Blank lines in the middle are kept, so a line count taken from this covers every physical
// line of the queue file.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Text without a closing newline still yields its last piece; pos then becomes size + 1,
        // which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Turns a call into a comparable string: the text of the AgentError it threw, or "" if it returned
// normally. A comparison with "" therefore asks whether the call threw at all. Exceptions of other
// types are not caught here and fail the test.
std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ag::AgentError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

class AgentRequest : public AgentTest {
protected:
    // Goes through a real file and loadConfig, so the client under test gets its settings as the
    // agent would. The tests look for this same token in headers and error texts, so change it in
    // all of them together.
    ag::Config configFor(const FakeAdmin& admin, json extra = json::object()) {
        const fs::path p = writeConfig(&admin, "tok-abcdef-123", extra);
        return ag::loadConfig(p.string());
    }
};

TEST_F(AgentRequest, FormHeadersAndEmptyReply) {
    FakeAdmin admin;
    // A 200 reply with only whitespace in its body must come back as an empty JSON object and not
    // as a parse error.
    admin.script("/api/agents/audit", {{200, "  \n"}});
    const ag::HttpClient client(configFor(admin, {{"agent_version", "9.9-custom"}}));
    const json reply = client.request("POST", "/api/agents/audit", std::map<std::string, std::string>{
                                                                        {"z", "a b&c=d"}, {"a", "é/+"}});
    EXPECT_TRUE(reply.is_object());
    EXPECT_TRUE(reply.empty());
    const auto reqs = admin.requests("/api/agents/audit");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].token, "tok-abcdef-123");
    EXPECT_EQ(reqs[0].owner, "owner@example.com");
    EXPECT_EQ(reqs[0].userAgent, "Marvolane-Agent/9.9-custom");
    EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
    // The map hands its fields over sorted by key, so "a" is sent before "z" although it was given
    // second. A space becomes "+", the reserved characters are percent-encoded, and "é" appears as
    // its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(reqs[0].body, "a=%C3%A9%2F%2B&z=a+b%26c%3Dd");
    // The decoded form must equal the original text, which shows that "&" and "=" inside a value
    // do not split it into further fields.
    EXPECT_EQ(reqs[0].form.at("z"), "a b&c=d");
}

TEST_F(AgentRequest, RetriesTransientFailuresOnly) {
    FakeAdmin admin;
    const ag::HttpClient client(configFor(admin));
    // 503 twice, then success after waits of 1 and 2 units (100 ms each here).
    admin.script("/api/agents/register", {{503, "busy"}, {503, "busy"}, {200, R"({"ok":1})"}});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request("POST", "/api/agents/register", std::map<std::string, std::string>{})["ok"], 1);
    // Waits of 100 ms and 200 ms add up to 300 ms. Only a lower bound is checked, so a slow
    // machine cannot break the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(admin.count("/api/agents/register"), 3u);

    // Three failures use up all attempts, and the error then quotes the body with its tab turned
    // into a space, which keeps the message on one line.
    admin.script("/api/agents/policy", {{503, "down\tnow"}, {503, "down\tnow"}, {503, "down\tnow"}});
    EXPECT_EQ(errorOf([&] { client.request("GET", "/api/agents/policy", std::nullopt); }),
              "admin request failed: HTTP 503 down now");
    EXPECT_EQ(admin.count("/api/agents/policy"), 3u);

    admin.script("/api/agents/heartbeat", {{404, "no such agent"}});
    EXPECT_EQ(errorOf([&] { client.request("POST", "/api/agents/heartbeat", std::map<std::string, std::string>{}); }),
              "admin request failed: HTTP 404 no such agent");
    // One request only: a 404 is a final answer, and trying again would not change it.
    EXPECT_EQ(admin.count("/api/agents/heartbeat"), 1u);

    // The token is never echoed back into an error text.
    admin.script("/api/agents/audit", {{400, "bad agent tok-abcdef-123"}});
    const std::string err = errorOf([&] { client.request("POST", "/api/agents/audit", std::nullopt); });
    EXPECT_EQ(err.find("tok-abcdef-123"), std::string::npos) << err;

    // A reply has to be a JSON object. An array and a bare string are valid JSON but are refused
    // just like text that does not parse.
    for (const char* body : {"[1,2]", "not json", "\"text\""}) {
        admin.script("/api/agents/policy", {{200, body}});
        EXPECT_NE(errorOf([&] { client.request("GET", "/api/agents/policy", std::nullopt); }), "") << body;
    }
}

// The size limit is observed indirectly, through what happens to a body that has been cut off.
TEST_F(AgentRequest, HugeBodyIsReadOnlyToOneMebibyte) {
    FakeAdmin admin;
    const ag::HttpClient client(configFor(admin));
    // The body is 5 MiB of one string value. Reading stops after 1 MiB, before the closing quote
    // and brace, so the parser sees an unfinished document and the error mentions JSON. A client
    // that read everything would succeed here.
    std::string huge = "{\"pad\":\"" + std::string(5 << 20, 'x') + "\"}";
    admin.script("/api/agents/policy", {{200, huge}});
    const std::string err = errorOf([&] { client.request("GET", "/api/agents/policy", std::nullopt); });
    EXPECT_NE(err.find("JSON"), std::string::npos) << err.substr(0, 200);
    // A body that does not parse is not a transient failure, so there is no second request.
    EXPECT_EQ(admin.count("/api/agents/policy"), 1u);
    admin.script("/api/agents/policy", {{418, std::string(5 << 20, 'y')}});
    const std::string err2 = errorOf([&] { client.request("GET", "/api/agents/policy", std::nullopt); });
    // For an error status the message carries no more than the first 500 characters of the body,
    // however long the reply is.
    EXPECT_EQ(err2, "admin request failed: HTTP 418 " + std::string(500, 'y'));
}

TEST_F(AgentRequest, SlowServiceTimesOutAfterThreeAttempts) {
    ScopedEnv fast("MARVOLANE_AGENT_TIME_SCALE", "0.04");  // 800 ms per attempt
    FakeAdmin admin;
    const ag::HttpClient client(configFor(admin));
    // Each reply is held back for 1500 ms, well past the 800 ms an attempt may take, and there is
    // one such reply for each of the three attempts.
    admin.script("/api/agents/register", {{200, "{}", 1500}, {200, "{}", 1500}, {200, "{}", 1500}});
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = errorOf([&] { client.request("POST", "/api/agents/register", std::nullopt); });
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    EXPECT_NE(err.find("/api/agents/register"), std::string::npos) << err;
    // Three bounded attempts, not one endless wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3 * 800 + 240));
    EXPECT_LE(admin.count("/api/agents/register"), 3u);
}

TEST_F(AgentRequest, TokenRequestsFollowRedirectsOnlyWithinTheOrigin) {
    // Two servers on the same host differ only in their port, which is enough to make them
    // separate origins.
    FakeAdmin admin, other;
    const ag::HttpClient client(configFor(admin));
    // Same origin: followed.
    admin.script("/api/agents/register", {{307, "", 0, admin.base() + "/api/agents/register2"}});
    admin.script("/api/agents/register2", {{200, R"({"moved":true})"}});
    EXPECT_EQ(client.request("POST", "/api/agents/register", std::map<std::string, std::string>{{"a", "b"}})["moved"],
              true);
    // The token is still sent on the second hop because the origin has not changed. If the
    // redirect had not been followed, at(0) would throw and fail the test.
    EXPECT_EQ(admin.requests("/api/agents/register2").at(0).token, "tok-abcdef-123");
    // Another port is another origin: the token must not travel there.
    std::vector<Reply> away(3, Reply{307, "", 0, other.base() + "/steal"});
    // The redirect is scripted three times so that a retry would meet the same answer and not a
    // default one.
    admin.script("/api/agents/heartbeat", away);
    EXPECT_NE(errorOf([&] { client.request("POST", "/api/agents/heartbeat", std::nullopt); }), "");
    // An error alone would not prove enough, since the request might have reached the other server
    // first. Its log must be empty.
    EXPECT_EQ(other.requests().size(), 0u);
    // More than two redirects end the request.
    std::vector<Reply> loop(9, Reply{302, "", 0, admin.base() + "/api/agents/loop"});
    // Nine replies cover three attempts of three requests each: the first request and the two
    // redirects that are allowed.
    admin.script("/api/agents/loop", loop);
    EXPECT_NE(errorOf([&] { client.request("GET", "/api/agents/loop", std::nullopt); }).find("too many redirects"),
              std::string::npos);
}

TEST_F(AgentRequest, Probes) {
    FakeAdmin admin;
    // A URL of nothing but spaces counts as not set, which is a different result from one that is
    // refused, such as the plain http address below.
    EXPECT_EQ(ag::probeURL("  "), "not_configured");
    EXPECT_EQ(ag::probeURL("http://example.com/health"), "blocked_invalid_url");
    EXPECT_EQ(ag::probeURL(admin.base() + "/health"), "ok");
    admin.script("/moved", {{302, "", 0, admin.base() + "/health"}});
    EXPECT_EQ(ag::probeURL(admin.base() + "/moved"), "ok");
    admin.script("/r1", {{302, "", 0, admin.base() + "/r2"}});
    admin.script("/r2", {{302, "", 0, admin.base() + "/r3"}});
    // Starting at /r1, reaching /health takes three redirects, one more than is allowed, while
    // /moved above needs just one.
    admin.script("/r3", {{302, "", 0, admin.base() + "/health"}});
    // rfind with position 0 tests for a prefix; the rest of the failure text is left open.
    EXPECT_EQ(ag::probeURL(admin.base() + "/r1").rfind("fail:", 0), 0u);
    admin.script("/boom", {{500, "x"}});
    EXPECT_EQ(ag::probeURL(admin.base() + "/boom"), "http_500");
    // Nothing is scripted for this path, so the fake answers 404, and the probe reports the status
    // code as it is.
    EXPECT_EQ(ag::probeURL(admin.base() + "/nowhere"), "http_404");
    EXPECT_EQ(admin.requests("/health").back().userAgent, "Marvolane-Agent/1.2.0-agent");
    // Probe targets need not be the admin service, so a probe must carry no agent token.
    EXPECT_EQ(admin.requests("/health").back().token, "");
    // Certificate checks stay on: without the test authority the probe fails.
    ScopedEnv noCa("MARVOLANE_AGENT_CA_BUNDLE", std::nullopt);
    EXPECT_EQ(ag::probeURL(admin.base() + "/health").rfind("fail:", 0), 0u);
}

// Works on the raw queue file, which holds one JSON record per line, so that tests can check its
// exact bytes and also plant contents that enqueueOffline would not write.
class AgentQueue : public AgentRequest {
protected:
    std::string queueText() const { return slurp(state() / "offline-queue.jsonl"); }
    // Replaces the whole queue file. The kind and seq values are pasted in without escaping, so
    // they must contain no quotes or backslashes. The seq value later identifies a record in the
    // requests the fake received.
    void seed(const std::vector<std::pair<std::string, std::string>>& kindAndSeq) {
        // No agent call has run yet in these tests, so the state directory may not exist.
        fs::create_directories(state());
        std::string text;
        for (const auto& [kind, seq] : kindAndSeq)
            text += R"({"kind":")" + kind + R"(","form":{"seq":")" + seq + R"("},"created_at":"2024-01-01T00:00:00Z"})" "\n";
        write_file(state() / "offline-queue.jsonl", text);
    }
};

TEST_F(AgentQueue, DepthLimitDropsNewReports) {
    FakeAdmin admin;
    ag::Config c = configFor(admin, {{"max_offline_queue", 2}});
    // With a limit of 2, the reports 0 and 1 are stored and report 2 is dropped without an
    // exception. The oldest reports are the ones that survive.
    for (int i = 0; i < 3; ++i) ag::enqueueOffline("audit", {{"n", std::to_string(i)}, {"a", "x"}}, c);
    const auto ls = lines(queueText());
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ag::offlineQueueDepth(), 2);
    EXPECT_EQ(modeOf(state() / "offline-queue.jsonl"), 0600u);
    const std::string& first = ls[0];
    // The form keys are stored sorted, so "a" comes before "n" although it was passed second,
    // while the outer keys keep the order kind, form, created_at.
    EXPECT_EQ(first.rfind(R"({"kind":"audit","form":{"a":"x","n":"0"},"created_at":")", 0), 0u) << first;
    EXPECT_EQ(first.back(), '}');
    const std::string created = json::parse(first)["created_at"];
    EXPECT_EQ(created.back(), 'Z');
    // In a timestamp such as 2024-01-01T00:00:00Z the date takes up indexes 0 to 9, so the
    // separator is at index 10.
    EXPECT_EQ(created[10], 'T');
}

TEST_F(AgentQueue, ReplayKeepsOnlyFailuresInOrder) {
    FakeAdmin admin;
    const ag::HttpClient client(configFor(admin));
    seed({{"audit", "A"}, {"diagnostics", "B"}, {"audit", "C"}, {"mystery", "D"}});
    {
        std::string t = queueText();
        // Puts three unusable lines after record A: a blank one, one that is not JSON, and an
        // object whose kind is not a string and which has no form. Replay must drop them and carry
        // on with the records behind them.
        t.insert(t.find('\n') + 1, "   \nnot a record\n{\"kind\":5}\n");
        write_file(state() / "offline-queue.jsonl", t);
    }
    // Only one rejection is scripted, so B fails in the first flush and goes through in the
    // second.
    admin.script("/api/agents/diagnostics", {{400, "rejected"}});
    ag::flushOfflineQueue(client);
    const auto audits = admin.requests("/api/agents/audit");
    ASSERT_EQ(audits.size(), 3u);
    EXPECT_EQ(audits[0].form.at("seq"), "A");
    EXPECT_EQ(audits[1].form.at("seq"), "C");
    EXPECT_EQ(audits[2].form.at("seq"), "D");  // an unknown kind goes to the audit endpoint
    EXPECT_EQ(admin.requests("/api/agents/diagnostics").at(0).form.at("seq"), "B");
    const auto left = lines(queueText());
    // Only B is left. The delivered records and the unusable lines are gone, so such lines cannot
    // pile up in the file.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(json::parse(left[0])["form"]["seq"], "B");
    // The file with the remaining records must be as private as the one enqueueOffline creates.
    EXPECT_EQ(modeOf(state() / "offline-queue.jsonl"), 0600u);

    ag::flushOfflineQueue(client);
    // An emptied queue is removed from disk and not left behind as an empty file.
    EXPECT_FALSE(fs::exists(state() / "offline-queue.jsonl"));
    write_file(state() / "offline-queue.jsonl", "\n  \n\n");
    // Blank lines are not reports, so the depth is 0 although the file has content. The flush that
    // follows still has to remove that file.
    EXPECT_EQ(ag::offlineQueueDepth(), 0);
    ag::flushOfflineQueue(client);
    EXPECT_FALSE(fs::exists(state() / "offline-queue.jsonl"));
}

TEST_F(AgentQueue, TornLastLineDoesNotSwallowTheNextRecord) {
    FakeAdmin admin;
    ag::Config c = configFor(admin);
    fs::create_directories(state());
    // The file ends in the middle of a record and without a newline, as after a write that was
    // interrupted.
    write_file(state() / "offline-queue.jsonl", R"({"kind":"audit","form":{"seq":"1"},"created_at":"x"})" "\n{\"kind\":\"au");
    ag::enqueueOffline("audit", {{"seq", "2"}}, c);
    // Record 1, the torn piece and record 2 each have their own line. Had the new record been
    // appended directly to the torn piece, the two would form one line that does not parse, and
    // record 2 would be lost.
    ASSERT_EQ(lines(queueText()).size(), 3u) << queueText();
    const ag::HttpClient client(c);
    ag::flushOfflineQueue(client);
    const auto audits = admin.requests("/api/agents/audit");
    // The torn piece is skipped during replay and both whole records are delivered.
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[1].form.at("seq"), "2");
}

TEST_F(AgentQueue, QueuingDuringAReplayIsNotLost) {
    FakeAdmin admin;
    ag::Config c = configFor(admin);
    std::vector<std::pair<std::string, std::string>> seeds;
    for (int i = 0; i < 8; ++i) seeds.push_back({"audit", "old" + std::to_string(i)});
    seed(seeds);
    // Slows down each report, so that replaying eight of them takes long enough for the writers to
    // run in the middle of it.
    admin.reportDelayMs = 40;
    std::thread replay([&] { ag::flushOfflineQueue(ag::HttpClient(c)); });
    // The first request proves that the replay is under way before any writer starts.
    ASSERT_TRUE(admin.waitFor("/api/agents/audit", 1, std::chrono::seconds(10)));
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            // t * 3 + i gives the nine writes the distinct numbers 0 to 8, so a missing one can be
            // named.
            for (int i = 0; i < 3; ++i) ag::enqueueOffline("audit", {{"seq", "new" + std::to_string(t * 3 + i)}}, c);
        });
    for (auto& w : writers) w.join();
    // The queue file and the request log are read only after all threads have ended, because both
    // still change until then.
    replay.join();
    std::set<std::string> queued;
    for (const auto& l : lines(queueText())) queued.insert(json::parse(l)["form"]["seq"].get<std::string>());
    std::set<std::string> delivered;
    for (const auto& r : admin.requests("/api/agents/audit")) delivered.insert(r.form.at("seq"));
    for (int i = 0; i < 9; ++i) {
        const std::string s = "new" + std::to_string(i);
        // Either place is accepted here, because what matters is that no report vanished when the
        // replay rewrote the file.
        EXPECT_TRUE(queued.count(s) || delivered.count(s)) << s;
    }
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(delivered.count("old" + std::to_string(i)));
    // All eight old reports were delivered, so a total of eight also means that the replay sent
    // none of the new ones and they are still queued.
    EXPECT_EQ(admin.count("/api/agents/audit"), 8u);  // nothing delivered twice
}

TEST_F(AgentQueue, SelfHealTouchesOnlyTheAgentsOwnFolder) {
    // A configuration in an ordinary folder: the folder keeps its mode.
    const fs::path loose = writeConfig(nullptr, "", json::object(), "shared/agent.json");
    fs::permissions(loose.parent_path(), fs::perms(0755));
    fs::permissions(loose, fs::perms(0644));
    ag::Config c = ag::loadConfig(loose.string());
    ag::SelfHealReport r = ag::selfHealLocal(c);
    EXPECT_EQ(r.status, "ok");
    // The list is compared in order: state directory, configuration file, then its folder. A
    // folder that is left alone is reported too.
    EXPECT_EQ(r.actions, (std::vector<std::string>{"state_dir_hardened", "config_chmod_0600", "config_dir_left_unchanged"}));
    EXPECT_EQ(modeOf(loose), 0600u);
    EXPECT_EQ(modeOf(loose.parent_path()), 0755u);
    EXPECT_EQ(modeOf(state()), 0700u);

    const fs::path own = writeConfig(nullptr, "", json::object(), "etc/marvolane-agent/agent.json");
    fs::permissions(own.parent_path(), fs::perms(0755));
    c = ag::loadConfig(own.string());
    r = ag::selfHealLocal(c);
    EXPECT_EQ(r.actions, (std::vector<std::string>{"state_dir_hardened", "config_chmod_0600", "config_dir_chmod_0700"}));
    // This folder is tightened to 0700 while "shared" above stayed at 0755; the two set-ups differ
    // only in the path of the configuration.
    EXPECT_EQ(modeOf(own.parent_path()), 0700u);
    // With no errors the JSON has no "errors" key at all, and its keys are in alphabetical order.
    EXPECT_EQ(ag::selfHealJSON(r).dump(),
              R"({"actions":["state_dir_hardened","config_chmod_0600","config_dir_chmod_0700"],"status":"ok"})");

    // A file whose mode cannot change (immutable) makes the report partial with one error.
    if (std::system(("chattr +i '" + own.string() + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no chattr";
    r = ag::selfHealLocal(c);
    // The immutable flag is cleared before any check, because a failing ASSERT would leave the
    // function with a file that cannot be deleted.
    std::system(("chattr -i '" + own.string() + "'").c_str());
    EXPECT_EQ(r.status, "partial");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("chmod"), std::string::npos);
}

// Self-heal changes modes only on the agent's own files: a link put in place of the configuration
// and a configuration owned by someone else keep their modes (and so does what a link points to).
TEST_F(AgentQueue, SelfHealFollowsNoLinkAndTouchesNoOneElsesFile) {
    const fs::path victim = home() / "victim.txt";
    write_file(victim, "{}");
    fs::permissions(victim, fs::perms(0644));
    const fs::path own = writeConfig(nullptr, "", json::object(), "etc/marvolane-agent/agent.json");
    // The configuration is loaded while the file is still genuine. The link takes its place
    // afterwards, so self-heal meets it at a path it already holds.
    ag::Config c = ag::loadConfig(own.string());
    fs::remove(own);
    fs::create_symlink(victim, own);
    ag::SelfHealReport r = ag::selfHealLocal(c);
    // A plain chmod follows links and would have changed the victim to 0600.
    EXPECT_EQ(modeOf(victim), 0644u);
    EXPECT_EQ(r.status, "partial");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("chmod"), std::string::npos);

    if (::geteuid() != 0) GTEST_SKIP() << "ownership needs root to be set up";
    // Removes the link and not its target. Without this step the write below would go through the
    // link into the victim.
    fs::remove(own);
    write_file(own, "{}");
    fs::permissions(own, fs::perms(0644));
    // Gives the file to an id other than root, under which this part runs. Root could still change
    // the mode, so only an explicit ownership check keeps it at 0644.
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    r = ag::selfHealLocal(c);
    EXPECT_EQ(modeOf(own), 0644u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("not owned"), std::string::npos) << r.errors[0];
}

TEST_F(AgentQueue, PolicyActions) {
    ag::Config c = ag::loadConfig(writeConfig(nullptr, "").string());
    // "none" in agentAction settles the matter: the self_heal in deviceAction is not used as a
    // fallback, and the action stays empty.
    EXPECT_EQ(ag::runPolicyAction(json{{"agentAction", "none"}, {"deviceAction", "self_heal"}}, c).action, "");
    EXPECT_EQ(ag::runPolicyAction(json::object(), c).action, "");
    const auto unsupported = ag::runPolicyAction(json{{"deviceAction", " Reboot "}}, c);
    // The requested name is trimmed and put in lower case before it is matched, and an unknown
    // action is reported back in that form.
    EXPECT_EQ(unsupported.action, "reboot");
    EXPECT_EQ(unsupported.status, "unsupported");
    // An empty detail is left out of the JSON.
    EXPECT_EQ(ag::actionJSON(unsupported).dump(), R"({"action":"reboot","status":"unsupported"})");
    const auto heal = ag::runPolicyAction(json{{"agentAction", "SELF_HEAL"}}, c);
    EXPECT_EQ(heal.status, "ok");
    EXPECT_EQ(heal.detail, "state_dir_hardened,config_chmod_0600,config_dir_left_unchanged");

    const fs::path a = appDir() / "temp" / "open_sessions" / "session-111111111111";
    const fs::path b = appDir() / "containers" / "default.securecontainer" / "open_sessions" / "session-222222222222";
    // The nested folder and its file make sure that a session is removed with everything in it.
    fs::create_directories(a / "deep");
    fs::create_directories(b);
    write_file(a / "deep" / "f.txt", "x");
    const auto lock = ag::runPolicyAction(json{{"requestedAgentAction", "Emergency_Lock"}}, c);
    EXPECT_EQ(lock.action, "emergency_lock");
    EXPECT_EQ(lock.status, "ok");
    // The count is of session folders, one under each of the two roots, and not of the files in
    // them.
    EXPECT_EQ(lock.detail, "removed=2");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
}

TEST_F(AgentQueue, DiagnosticsSummary) {
    ag::Config c = ag::loadConfig(writeConfig(nullptr, "").string());
    ag::RiskReport r;
    r.level = "warning";
    r.score = 42;
    r.signals = {"api_unreachable"};
    ag::LocalPosture p;
    p.DeviceTrust = "trusted";
    // The policy is given with "b" before "a", and only the api_reachable probe is supplied.
    const std::string s = ag::diagnosticsSummary(json{{"b", 1}, {"a", 2}}, {{"api_reachable", "ok"}}, c, r, p);
    EXPECT_LE(s.size(), 1000u);
    const json j = json::parse(s);
    // Only the names of the policy keys are reported, sorted and without their values.
    EXPECT_EQ(j["policy_keys"], json::parse(R"(["a","b"])"));
    EXPECT_EQ(j["zero_knowledge"], true);
    EXPECT_EQ(j["plaintext_access"], false);
    EXPECT_EQ(j["redaction"], "passwords,tokens,otp,recovery_secrets,plaintext_paths_excluded");
    EXPECT_EQ(j["api_reachable"], "ok");
    // A probe that did not run shows up as an empty string, so the key is present in any case.
    EXPECT_EQ(j["mail_reachable"], "");
    EXPECT_EQ(j["risk_score"], 42);
    EXPECT_EQ(j["device_trust"], "trusted");
    // Pins the number of fields. Adding one means changing this number and keeping the text within
    // the 1000 bytes checked above.
    EXPECT_EQ(j.size(), 19u);
    EXPECT_EQ(s.rfind(R"({"agent_version":)", 0), 0u);
}
