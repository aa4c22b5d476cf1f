/*
 * Runs the agent binary against a local HTTPS server and collects what both sides did. pki() makes
 * a short-lived CA and server certificate; FakeAdmin serves with that certificate, and the
 * AgentTest constructor puts the CA's path into the environment that a spawned agent inherits. A
 * test can write a config aimed at a FakeAdmin, queue replies, start the agent and then look at
 * the logged requests. Server and test threads share the reply queues and the log under mu_, and
 * cv_ announces new log entries. A spawned Child must be waited for, which reaps it and reads its
 * output files.
 */
#include "agent_fixture.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "agent.h"

extern char** environ;

namespace agent_test {

namespace {

// Returns -1 both when the program cannot be started and when a signal ends it. argv[0] must be a
// path, because posix_spawn does not search PATH.
int runCommand(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Changes folder in the child only, so relative names such as "ca.pem" land in cwd while the
    // test process stays where it is.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

const Pki& pki() {
    static marvolane::testing::TempDir dir;
    // The first call runs the openssl commands and later calls return the same object. If the
    // lambda throws, p remains uninitialised and the next call tries again.
    static Pki p = [] {
        Pki k;
        k.dir = dir.path();
        k.caCert = k.dir / "ca.pem";
        k.serverCert = k.dir / "server.pem";
        k.serverKey = k.dir / "server.key";
        const std::string o = "/usr/bin/openssl";
        int rc = runCommand({o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                             "/CN=Marvolane Agent Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                            k.dir);
        // Or-ing the codes keeps a failure from any step: 0, 1, 0 gives 1, and a -1 also stays
        // non-zero.
        rc |= runCommand({o, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                         k.dir);
        rc |= runCommand({o, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                          "-CAcreateserial", "-out", "server.pem", "-days", "2", "-copy_extensions", "copy"},
                         k.dir);
        if (rc != 0) throw std::runtime_error("openssl could not make the test certificates");
        return k;
    }();
    return p;
}

FakeAdmin::FakeAdmin() {
    const Pki& k = pki();
    server_ = std::make_unique<httplib::SSLServer>(k.serverCert.c_str(), k.serverKey.c_str());
    if (!server_->is_valid()) throw std::runtime_error("test HTTPS server is not valid");
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Recorded r;
        r.method = req.method;
        r.path = req.path;
        r.token = req.get_header_value("X-Marvolane-Agent-Token");
        r.owner = req.get_header_value("X-Marvolane-Agent-Owner");
        r.userAgent = req.get_header_value("User-Agent");
        r.contentType = req.get_header_value("Content-Type");
        r.body = req.body;
        for (const auto& [k, v] : req.params) r.form[k] = v;
        // next() locks mu_ itself, so it has to be called outside the block below; std::mutex
        // cannot be locked twice by one thread.
        Reply reply = next(req.path);
        {
            std::lock_guard<std::mutex> lock(mu_);
            log_.push_back(r);
        }
        cv_.notify_all();
        // Comes after the request is logged and announced, so waitFor() reacts to a request's
        // arrival even while its reply is held back.
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        res.status = reply.status;
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        res.set_content(reply.body, "application/json");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // One request per connection: a kept-alive connection would hold up stop() for seconds.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind");
    // The port is already bound here, so base() is usable; the loop below holds the constructor
    // until the server is running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAdmin::~FakeAdmin() {
    // Stopping first makes the listening call return, so that the join can finish. Destroying a
    // thread that is still joinable would end the process.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeAdmin::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Adds to the replies already queued for this exact path. Each request uses up one, and once the
// queue is empty the defaults in next() apply again.
void FakeAdmin::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : replies) scripts_[path].push_back(r);
}

Reply FakeAdmin::next(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = scripts_.find(path);
        if (it != scripts_.end() && !it->second.empty()) {
            Reply r = it->second.front();
            it->second.pop_front();
            return r;
        }
    }
    Reply r;
    if (path == "/api/agents/policy") r.body = policy.dump();
    else if (path == "/api/agents/heartbeat") r.body = heartbeatReply.dump();
    else if (path == "/api/agents/register") r.body = R"({"registered":true})";
    else if (path == "/api/agents/audit" || path == "/api/agents/diagnostics") {
        r.body = "";
        // The delay applies whether or not reportsDown turns the reply into a 503, so a slow
        // failure can be produced too.
        if (reportDelayMs.load() > 0) r.delayMs = reportDelayMs.load();
        if (reportsDown.load()) {
            r.status = 503;
            r.body = "down";
        }
    } else if (path == "/health" || path == "/mail/diagnostics") r.body = R"({"ok":true})";
    else {
        r.status = 404;
        r.body = "not found";
    }
    return r;
}

// An empty path returns the whole log. The result is a copy, so the caller can examine it while
// requests keep arriving.
std::vector<Recorded> FakeAdmin::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Recorded> out;
    for (const auto& r : log_)
        if (path.empty() || r.path == path) out.push_back(r);
    return out;
}

bool FakeAdmin::waitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts over the whole log, so requests from before the call are included and n is a total,
    // not a number of new ones. Returns false on timeout.
    return cv_.wait_for(lock, timeout, [&] {
        size_t c = 0;
        for (const auto& r : log_)
            if (r.path == path) ++c;
        return c >= n;
    });
}

Child spawnAgent(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& outDir) {
    static std::atomic<int> seq{0};
    Child c;
    const int n = seq++;
    c.outFile = outDir / ("agent-out-" + std::to_string(n) + ".txt");
    c.errFile = outDir / ("agent-err-" + std::to_string(n) + ".txt");
    std::vector<std::string> argv = {MARVOLANE_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in order, so the opens below happen after this change of folder. Pass an
    // absolute outDir, since the child would resolve a relative one against cwd and wait() against
    // the test's own folder.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, c.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, c.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A pid of -1 marks a failed start, and wait() then returns an untouched RunResult.
    if (posix_spawn(&c.pid, argv[0].c_str(), &fa, nullptr, raw.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

RunResult Child::wait(int timeoutMs) {
    RunResult r;
    if (pid < 0) return r;
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Polls without blocking so that the deadline can be enforced; a plain waitpid would last
        // as long as the agent does.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // After the kill the blocking waitpid reaps the child, and the result normally shows
            // SIGKILL. ADD_FAILURE marks the test as failed but lets it continue.
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << "agent did not finish in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    // Read only after the child has ended, so its own output is complete.
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    // A second wait() then returns at once instead of waiting on a process id the system may have
    // reused.
    pid = -1;
    return r;
}

RunResult runAgent(const std::vector<std::string>& args, const fs::path& cwd, int timeoutMs) {
    Child c = spawnAgent(args, cwd, cwd);
    RunResult r = c.wait(timeoutMs);
    fs::remove(c.outFile);
    fs::remove(c.errFile);
    return r;
}

AgentTest::AgentTest() {
    auto set = [&](const char* name, std::optional<std::string> v) {
        env_.push_back(std::make_unique<marvolane::testing::ScopedEnv>(name, std::move(v)));
    };
    set("HOME", tmp_.path().string());
    set("MARVOLANE_AGENT_STATE_DIR", (tmp_.path() / "state").string());
    set("MARVOLANE_AGENT_TIME_SCALE", "0.1");  // waits of 0.1/0.2/0.3 s, 2 s per attempt
    set("MARVOLANE_AGENT_CA_BUNDLE", pki().caCert.string());
    // Listed without a value, unlike the four above, so that proxy settings or tokens from the
    // developer's shell do not reach a spawned agent.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "MARVOLANE_AGENT_TOKEN", "RI_DUVUD_EDIZU",
                          "MARVOLANE_AGENT_OWNER_EMAIL", "SECURE_DB_PATH", "XDG_STATE_HOME"})
        set(v, std::nullopt);
    // This flag belongs to the whole process, so a stop requested in one test would otherwise
    // carry over into the next.
    marvolane::agent::g_stopRequested.store(false);
}

fs::path AgentTest::writeConfig(const FakeAdmin* admin, const std::string& token, json extra,
                                const std::string& name) {
    json c = {{"agent_token", token}, {"owner_email", "owner@example.com"}, {"device_name", "test-device"}};
    if (admin) {
        c["admin_base_url"] = admin->base();
        c["api_health_url"] = admin->base() + "/health";
        c["mail_diagnostics_url"] = admin->base() + "/mail/diagnostics";
    }
    // Applied last, so a key in extra replaces the default of the same name: {"device_name": "x"}
    // overrides "test-device".
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    const fs::path p = home() / name;
    fs::create_directories(p.parent_path());
    marvolane::testing::write_file(p, c.dump(2));
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
}

std::string AgentTest::readState(const std::string& name) const { return slurp(state() / name); }

// A missing or unreadable file gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned modeOf(const fs::path& p) {
    struct stat st{};
    // Cannot be mistaken for a real mode, because the mask below limits those to 07777, which is
    // 0xFFF.
    if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

}  // namespace agent_test
