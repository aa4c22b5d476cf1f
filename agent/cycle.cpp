// The heartbeat cycle, the daemon loop and the command line.
#include "agent.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace marvolane::agent {

namespace {

std::string g_tokenForScrub;  // the loaded token, kept out of every error line

void onStopSignal(int) { g_stopRequested.store(true); }

void installStopHandlers() {
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns so the loop can stop
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void printError(const std::string& text) {
    const std::string line = "marvolane-agent: " + scrubSecret(text, g_tokenForScrub) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

json probesJSON(const Probes& probes) {
    json j = json::object();
    for (const auto& [k, v] : probes) j[k] = v;
    return j;
}

std::string joinSignals(const std::vector<std::string>& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += (i ? "," : "") + s[i];
    return out;
}

}  // namespace

void runOnce(const HttpClient& agent) {
    const Config& c = agent.config();
    if (trim(c.AgentToken).empty()) {
        const json pending = {{"status", "enrollment_pending"},
                              {"message", "agent_token is not configured yet"},
                              {"configured", false},
                              {"agent_version", c.AgentVersion}};
        writeState("last-run.json", pending, c);
        printJSON(pending, c);
        return;
    }
    const Health health = buildHealth(c);
    const json registered = agent.request("POST", "/api/agents/register", healthForm(health));

    json policy;
    try {
        policy = agent.request("GET", "/api/agents/policy", std::nullopt);
    } catch (const AgentError& e) {
        if (g_stopRequested.load()) throw;
        policy = {{"error", redact(e.what(), 300)}};
    }

    Probes probes;
    probes["api_reachable"] = probeURL(c.APIHealthURL);
    probes["mail_reachable"] = probeURL(c.MailDiagnosticsURL);
    if (!trim(c.UpdateManifestURL).empty()) probes["update_manifest"] = probeURL(c.UpdateManifestURL);

    SelfHealReport selfHeal;
    selfHeal.status = "disabled";
    if (c.SelfHeal) {
        selfHeal = selfHealLocal(c);
        probes["self_heal"] = selfHeal.status;
    }
    const AgentActionResult action = runPolicyAction(policy, c);
    if (!action.action.empty()) probes["agent_action"] = action.status;

    const RiskReport risk = assessRisk(policy, probes, c, health);
    LocalPosture posture = collectPosture(policy, probes, c, risk);
    posture.SelfHeal = selfHeal.status;

    flushOfflineQueue(agent);

    auto form = healthForm(health);
    form["risk_level"] = risk.level;
    form["risk_score"] = std::to_string(risk.score);
    form["risk_signals"] = joinSignals(risk.signals);
    form["risk_summary"] = risk.summary;
    form["device_trust"] = posture.DeviceTrust;
    form["update_status"] = posture.UpdateStatus;
    form["policy_digest"] = posture.PolicyDigest;
    form["emergency_mode"] = posture.EmergencyMode ? "true" : "false";
    form["offline_queue_depth"] = std::to_string(posture.OfflineQueueDepth);
    form["posture_summary"] = postureSummary(posture);
    const json heartbeat = agent.request("POST", "/api/agents/heartbeat", form);

    json lastRun = {{"action", actionJSON(action)},     {"health", healthJSON(health)},
                    {"heartbeat", heartbeat},           {"policy", policy},
                    {"posture", postureJSON(posture)},  {"probes", probesJSON(probes)},
                    {"registered", registered},         {"risk", riskJSON(risk)},
                    {"self_heal", selfHealJSON(selfHeal)}};

    if (policyDisabled(policy)) {
        lastRun["status"] = "disabled_by_policy";
        writeState("last-run.json", lastRun, c);
        printJSON({{"status", "disabled_by_policy"},
                   {"device_id", health.DeviceID},
                   {"risk", riskJSON(risk)},
                   {"posture", postureJSON(posture)}},
                  c);
        return;
    }

    const auto pv = heartbeat.find("policyVersion");
    const std::string policyVersion = pv == heartbeat.end() ? "<nil>" : renderPolicyValue(*pv);
    const std::string details = redact(
        "app=" + c.AppVersion + ";agent=" + c.AgentVersion + ";policy=" + policyVersion + ";risk=" + risk.level +
            ":" + std::to_string(risk.score) + ";signals=" + joinSignals(risk.signals) +
            ";trust=" + posture.DeviceTrust + ";update=" + posture.UpdateStatus +
            ";queue=" + std::to_string(posture.OfflineQueueDepth) +
            ";emergency=" + (posture.EmergencyMode ? "true" : "false") + ";self_heal=" + selfHeal.status +
            ";action=" + action.action + ":" + action.status,
        900);
    const std::map<std::string, std::string> audit = {{"event_type", "heartbeat"}, {"status", "success"},
                                                      {"device_id", health.DeviceID}, {"name", health.Name},
                                                      {"owner_email", health.OwnerEmail}, {"details", details}};
    try {
        agent.request("POST", "/api/agents/audit", audit);
    } catch (const AgentError&) {
        try {
            enqueueOffline("audit", audit, c);
        } catch (const AgentError&) {
        }
    }
    const std::map<std::string, std::string> diag = {{"device_id", health.DeviceID}, {"name", health.Name},
                                                     {"owner_email", health.OwnerEmail},
                                                     {"summary", diagnosticsSummary(policy, probes, c, risk, posture)}};
    try {
        agent.request("POST", "/api/agents/diagnostics", diag);
    } catch (const AgentError&) {
        try {
            enqueueOffline("diagnostics", diag, c);
        } catch (const AgentError&) {
        }
    }

    lastRun["status"] = "ok";
    writeState("last-run.json", lastRun, c);
    printJSON({{"status", "ok"},
               {"device_id", health.DeviceID},
               {"policy", pv == heartbeat.end() ? json(nullptr) : *pv},
               {"probes", probesJSON(probes)},
               {"risk", riskJSON(risk)},
               {"posture", postureJSON(posture)},
               {"self_heal", selfHealJSON(selfHeal)},
               {"action", actionJSON(action)}},
              c);
}

void runDaemon(const HttpClient& agent) {
    installStopHandlers();
    const Config& c = agent.config();
    while (!g_stopRequested.load()) {
        try {
            runOnce(agent);
        } catch (const std::exception& e) {
            if (g_stopRequested.load()) break;
            printError(e.what());
            writeState("last-error.json", {{"timestamp", rfc3339Now()}, {"error", redact(e.what(), 500)}}, c);
        }
        if (!interruptibleSleepMillis(scaledMillis(c.HeartbeatIntervalSeconds * 1000))) break;
    }
}

namespace {

struct FlagSpec {
    const char* name;
    bool isText;
    const char* usage;
};

const FlagSpec kFlags[] = {
    {"check-config", false, "Validate config and exit"},
    {"config", true, "Path to agent config JSON"},
    {"daemon", false, "Run continuously"},
    {"doctor", false, "Run local diagnostics and exit"},
    {"init-config", false, "Write an example config if missing"},
    {"once", false, "Run one heartbeat cycle and exit"},
    {"self-heal", false, "Harden local agent files and exit"},
    {"status", false, "Print latest local state"},
    {"version", false, "Print agent version and exit"},
};

std::string usageText() {
    std::string out = "Usage of marvolane-agent:\n";
    for (const FlagSpec& f : kFlags) {
        out += std::string("  --") + f.name + (f.isText ? " string" : "") + "\n    \t" + f.usage + "\n";
    }
    return out;
}

struct Options {
    std::string config;
    std::map<std::string, bool> sw;
    bool help = false;
};

// Flags take one or two dashes; a text flag takes its value after "=" or as the next argument.
bool parseFlags(int argc, char** argv, Options& opt, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
        size_t dashes = arg[1] == '-' ? 2 : 1;
        std::string body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            error = "bad flag syntax: " + arg;
            return false;
        }
        std::string name = body, value;
        bool hasValue = false;
        if (size_t eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            opt.help = true;
            return false;
        }
        const FlagSpec* spec = nullptr;
        for (const FlagSpec& f : kFlags)
            if (name == f.name) spec = &f;
        if (!spec) {
            error = "flag provided but not defined: -" + name;
            return false;
        }
        if (spec->isText) {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    error = "flag needs an argument: -" + name;
                    return false;
                }
                value = argv[++i];
            }
            opt.config = value;
        } else {
            bool v = true;
            if (hasValue) {
                if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                    value == "True")
                    v = true;
                else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                         value == "False")
                    v = false;
                else {
                    error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
                    return false;
                }
            }
            opt.sw[name] = v;
        }
    }
    return true;
}

}  // namespace

int agentMain(int argc, char** argv) {
    // A closed output pipe or peer becomes an error return instead of ending the agent.
    std::signal(SIGPIPE, SIG_IGN);
    Options opt;
    std::string flagError;
    if (!parseFlags(argc, argv, opt, flagError)) {
        if (opt.help) {
            std::fputs(usageText().c_str(), stderr);
            return 0;
        }
        std::fputs((flagError + "\n" + usageText()).c_str(), stderr);
        return 2;
    }
    auto on = [&](const char* name) {
        auto it = opt.sw.find(name);
        return it != opt.sw.end() && it->second;
    };
    try {
        if (on("version")) {
            std::fputs((std::string(kAgentVersion) + "\n").c_str(), stdout);
            return 0;
        }
        if (on("init-config")) {
            const std::string path = opt.config.empty() ? kSystemConfigPath : opt.config;
            writeExampleConfig(path);
            std::fputs(("example config written to " + path + "\n").c_str(), stdout);
            return 0;
        }
        if (on("status")) {
            printState();
            return 0;
        }
        if (on("check-config") || on("doctor") || on("self-heal")) {
            const Config config = loadConfig(opt.config);
            g_tokenForScrub = config.AgentToken;
            if (on("doctor")) printDoctor(config);
            else if (on("self-heal"))
                printJSON({{"status", "ok"}, {"self_heal", selfHealJSON(selfHealLocal(config))}}, config);
            return 0;
        }
        const Config config = loadConfig(opt.config);
        g_tokenForScrub = config.AgentToken;
        const HttpClient agent(config);
        if (on("daemon") && !on("once")) runDaemon(agent);
        else runOnce(agent);
        return 0;
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
}

}  // namespace marvolane::agent
