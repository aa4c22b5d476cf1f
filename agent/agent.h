#pragma once
// marvolane-agent: the device agent. It links nothing of the desktop program; it reads the
// desktop's application directory from outside and talks to the administration API.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace marvolane::agent {

using json = nlohmann::json;                 // keys kept sorted: every output object is sorted
using ordered_json = nlohmann::ordered_json; // queue records keep their own key order

inline constexpr const char* kAgentVersion = "1.2.0-agent";
inline constexpr const char* kDefaultAppVersion = "1.2.0";
inline constexpr const char* kSystemConfigPath = "/etc/marvolane-agent/agent.json";
inline constexpr const char* kOsName = "linux";
inline constexpr const char* kArchName = "amd64";

// Every failure that may reach the top-level error line.
class AgentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- configuration

struct Config {
    std::string AdminBaseURL;
    std::string APIHealthURL;
    std::string MailDiagnosticsURL;
    std::string UpdateManifestURL;
    std::string AgentToken;
    std::string DeviceName;
    std::string OwnerEmail;
    int64_t HeartbeatIntervalSeconds = 0;
    std::string AppVersion;
    std::string AgentVersion;
    std::string AuditLevel;
    int64_t MaxOfflineQueue = 0;
    bool SelfHeal = false;
    std::string ConfigPath;  // never read from or written to the file
};

// Built-in service addresses (settings of the build).
std::string builtinAdminBaseURL();
std::string builtinAPIBaseURL();

// Decodes the JSON text of a configuration file (byte-order mark allowed) without defaults.
Config parseConfigText(const std::string& text);
Config loadConfig(const std::string& path);
void applyConfigDefaults(Config& config);
void validateEndpoint(const std::string& url, const std::string& name);
void writeExampleConfig(const std::string& path);

// State directory: created on every call. Throws AgentError when unavailable.
std::string stateDir();
// The state directory's path without creating it; empty with `error` set when unavailable.
std::string stateDirPath(std::string& error);
// Creates `dir` and its missing parents with `mode` (existing ones keep theirs).
void makeDirs(const std::string& dir, unsigned mode);
// The choice alone, for the given identity and environment; empty with `error` set when unavailable.
std::string chooseStateDir(bool superuser, const char* state_override, const char* xdg_state_home,
                           const char* home, std::string& error);

// ---------------------------------------------------------------- text helpers

std::string redact(const std::string& text, int max);
std::string trim(const std::string& text);
std::string lower(const std::string& text);
// Cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t max);
std::string rfc3339Now();
std::string randomHex(size_t n);
std::string sha256Hex(const std::string& data);
std::string fileSHA256(const std::string& path);
// Removes every occurrence of `secret` (and its JSON-escaped form) from `text`.
std::string scrubSecret(const std::string& text, const std::string& secret);

// Writes `content` to `path` through a temporary sibling and a rename (mode `mode`), so a reader
// or a crash sees either the old or the new file, never a torn one.
void writeFileAtomic(const std::string& path, const std::string& content, unsigned mode);

// ---------------------------------------------------------------- timing

// MARVOLANE_AGENT_TIME_SCALE (a number in (0, 1], default 1) shortens every wait and time-out
// of the agent: the retry waits, request and probe time-outs and the daemon interval. Meant for
// tests; values outside (0, 1] are ignored.
double timeScale();
int64_t scaledMillis(int64_t millis);

// Set by SIGINT/SIGTERM in daemon mode; waits and transfers end early once it is set.
extern std::atomic<bool> g_stopRequested;
// Sleeps, waking early when a stop is requested. Returns false when interrupted.
bool interruptibleSleepMillis(int64_t millis);

// ---------------------------------------------------------------- HTTP

struct HttpReply {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    explicit HttpClient(const Config& config);
    // The administration API request: form body, token headers, retries. Returns the reply object.
    json request(const std::string& method, const std::string& path,
                 const std::optional<std::map<std::string, std::string>>& form) const;

    const Config& config() const { return config_; }

private:
    Config config_;
};

// Form encoding: keys ascending, percent-encoding with "+" for a blank.
std::string formEncode(const std::map<std::string, std::string>& form);
std::string probeURL(const std::string& url);

// ---------------------------------------------------------------- identity

struct Health {
    std::string DeviceID, Name, Platform, AgentVersion, AppVersion, OwnerEmail, Status,
        LocalDeviceIPs, PublicEgressIP;
};

std::string hostName();
std::string platformLabel();
std::vector<std::string> localDeviceIPs();
std::string deviceID(const Config& config);
Health buildHealth(const Config& config);
json healthJSON(const Health& health);
std::map<std::string, std::string> healthForm(const Health& health);

// ---------------------------------------------------------------- risk and posture

struct RiskReport {
    std::string level = "healthy";
    int score = 0;
    std::vector<std::string> signals;
    std::string summary;
};

struct LocalPosture {
    bool ConfigReadable = false;
    std::string ConfigMode = "unknown";
    std::string ConfigIssue;
    bool StateDirWritable = false;
    bool AgentBinaryReadable = false;
    std::string AgentBinaryHash;
    std::string DeviceTrust = "unknown";
    std::string UpdateStatus = "not_configured";
    std::string PolicyDigest = "empty";
    int64_t OfflineQueueDepth = 0;
    bool EmergencyMode = false;
    bool ShareRevokeNeeded = false;
    std::vector<std::string> Warnings;
    std::string SelfHeal;
};

using Probes = std::map<std::string, std::string>;

// Policy values rendered as text, the way the administration service's policy is compared.
std::string policyText(const json& policy, const std::string& key);
std::string renderPolicyValue(const json& value);
int64_t policyInt(const json& policy, const std::string& key);
bool policyBool(const json& policy, const std::string& key);
bool policyHasError(const json& policy);
bool policyDisabled(const json& policy);

std::vector<std::string> appDataDirs();
RiskReport assessRisk(const json& policy, const Probes& probes, const Config& config,
                      const Health& health);
std::vector<std::string> localAppRiskSignals();
std::vector<std::string> selfProtectionSignals(const Config& config);
LocalPosture collectPosture(const json& policy, const Probes& probes, const Config& config,
                            const RiskReport& risk);
std::string postureSummary(const LocalPosture& posture);
std::string digestMap(const json& policy);
json riskJSON(const RiskReport& risk);
json postureJSON(const LocalPosture& posture);

// Log lines of the desktop's structured log, scanned for signals (exposed for tests).
std::vector<std::string> logSignals(const std::vector<std::string>& lines);

// ---------------------------------------------------------------- queue, self-heal, actions

struct SelfHealReport {
    std::string status = "ok";
    std::vector<std::string> actions;
    std::vector<std::string> errors;
};

struct AgentActionResult {
    std::string action, status, detail;
};

std::string offlineQueuePath();
void enqueueOffline(const std::string& kind, const std::map<std::string, std::string>& form,
                    const Config& config);
int64_t offlineQueueDepth();
void flushOfflineQueue(const HttpClient& agent);
SelfHealReport selfHealLocal(const Config& config);
AgentActionResult runPolicyAction(const json& policy, const Config& config);
// Removes the desktop's open-session folders; returns the count, `error` joins the failures.
int clearOpenSessions(std::string& error);
std::string diagnosticsSummary(const json& policy, const Probes& probes, const Config& config,
                               const RiskReport& risk, const LocalPosture& posture);
json selfHealJSON(const SelfHealReport& report);
json actionJSON(const AgentActionResult& result);

void writeState(const std::string& name, const json& object, const Config& config);
void printState();
void printDoctor(const Config& config);
void printJSON(const json& object, const Config& config);

// ---------------------------------------------------------------- cycle and program

void runOnce(const HttpClient& agent);
// Returns only when a stop was requested (SIGINT/SIGTERM).
void runDaemon(const HttpClient& agent);
int agentMain(int argc, char** argv);

}  // namespace marvolane::agent
