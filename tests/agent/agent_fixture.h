#pragma once
// Shared pieces of the agent tests: a throwaway certificate authority, a scripted HTTPS fake of
// the administration API on loopback, the agent binary as a child process, and a fixture that
// gives every test its own home, state directory and short waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace httplib {
class SSLServer;
}

namespace agent_test {

namespace fs = std::filesystem;
using nlohmann::json;

// CA and server certificate (SAN 127.0.0.1 and localhost), made once per test run.
struct Pki {
    fs::path dir, caCert, serverCert, serverKey;
};
const Pki& pki();

struct Reply {
    Reply(int s = 200, std::string b = "{}", int delay = 0, std::string loc = "")
        : status(s), body(std::move(b)), delayMs(delay), location(std::move(loc)) {}
    int status;
    std::string body;
    int delayMs;
    std::string location;  // for redirects
};

struct Recorded {
    std::string method, path, token, owner, userAgent, contentType, body;
    std::map<std::string, std::string> form;
};

class FakeAdmin {
public:
    FakeAdmin();
    ~FakeAdmin();
    std::string base() const;
    int port() const { return port_; }

    // Replies queued for one path, used first in, first out; afterwards the default applies.
    void script(const std::string& path, std::vector<Reply> replies);
    // When set, audit and diagnostics posts answer 503 (the reporting side of the service is down).
    std::atomic<bool> reportsDown{false};
    std::atomic<int> reportDelayMs{0};
    json policy = json::object();
    json heartbeatReply = {{"policyVersion", 7}};

    std::vector<Recorded> requests(const std::string& path = "") const;
    size_t count(const std::string& path) const { return requests(path).size(); }
    // Waits until `path` was requested at least `n` times.
    bool waitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout);

private:
    Reply next(const std::string& path);
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::vector<Recorded> log_;
};

struct RunResult {
    int exitCode = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out, err;
};

// Runs the agent binary with the current environment in `cwd` (the test's home when empty).
RunResult runAgent(const std::vector<std::string>& args, const fs::path& cwd, int timeoutMs = 30000);

// Starts the agent without waiting; output goes to files in `outDir`.
struct Child {
    pid_t pid = -1;
    fs::path outFile, errFile;
    RunResult wait(int timeoutMs = 30000);
};
Child spawnAgent(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& outDir);

// Per-test isolation: home, state directory, CA bundle, short waits, no proxies, no token in the
// environment.
class AgentTest : public ::testing::Test {
protected:
    AgentTest();
    fs::path home() const { return tmp_.path(); }
    fs::path state() const { return tmp_.path() / "state"; }
    fs::path appDir() const { return tmp_.path() / ".marvolane"; }
    // Writes agent.json (mode 0600) pointing at `admin`, with `extra` keys merged in.
    fs::path writeConfig(const FakeAdmin* admin, const std::string& token, json extra = json::object(),
                         const std::string& name = "agent.json");
    std::string readState(const std::string& name) const;

    marvolane::testing::TempDir tmp_;
    std::vector<std::unique_ptr<marvolane::testing::ScopedEnv>> env_;
};

std::string slurp(const fs::path& p);
unsigned modeOf(const fs::path& p);

}  // namespace agent_test
