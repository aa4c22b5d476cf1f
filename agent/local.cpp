// Offline queue, self-heal, policy actions, diagnostics summary and the local outputs.
#include "agent.h"
#include "desktop_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvolane::agent {

namespace {

// Holds an exclusive advisory lock on the queue while it is read, appended or rewritten, so a
// daemon and a manual run never lose or duplicate each other's reports. The lock lives on a
// sibling file because the queue itself is replaced by rename.
class QueueLock {
public:
    // Waits until any other holder is done. flock belongs to the opened file, so taking a second
    // QueueLock for the same queue while holding one would block forever, even within one process.
    explicit QueueLock(const std::string& queuePath) {
        const std::string path = queuePath + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throw AgentError("open " + path + ": " + std::strerror(errno));
        while (::flock(fd_, LOCK_EX) != 0) {
            // A signal only interrupts the wait, so it is tried again. For any other error the
            // descriptor is closed here, because the destructor does not run when a constructor
            // throws.
            if (errno != EINTR) {
                const int err = errno;
                ::close(fd_);
                throw AgentError("lock " + path + ": " + std::strerror(err));
            }
        }
    }
    // The lock file stays on disk. If it were deleted, a waiting process could hold the old file's
    // lock while a third locks a newly created one.
    ~QueueLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    // A copy would unlock and close the same descriptor a second time.
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    int fd_ = -1;
};

// Reads a whole regular file without following a link; false when it cannot be read.
bool readSmallFile(const std::string& path, std::string& out) {
    // O_NONBLOCK matters for a FIFO, whose open would otherwise wait for a writer; the type check
    // then turns it away.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // After a read error the text may be partly filled, so callers must go by the return value.
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Splits at each newline and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line. Callers have to skip the blanks.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// Counts the lines that are not blank, including ones that parseRecord would refuse.
int64_t depthOf(const std::string& text) {
    int64_t n = 0;
    for (const std::string& line : splitLines(text))
        if (!trim(line).empty()) ++n;
    return n;
}

struct QueuedRequest {
    std::string kind;
    std::map<std::string, std::string> form;
};

// Reads one queue line. Top-level keys match in any case, null counts as absent and unknown keys
// are ignored, but a known key of the wrong type refuses the whole record. `out` may be half
// filled by then, so it is only usable when the result is true.
bool parseRecord(const std::string& line, QueuedRequest& out) {
    ordered_json j;
    try {
        j = ordered_json::parse(line);
    } catch (const ordered_json::parse_error&) {
        return false;
    }
    if (!j.is_object()) return false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string key = lower(it.key());
        const auto& v = it.value();
        if (v.is_null()) continue;
        if (key == "kind") {
            if (!v.is_string()) return false;
            out.kind = v.get<std::string>();
        } else if (key == "form") {
            if (!v.is_object()) return false;
            for (auto f = v.begin(); f != v.end(); ++f) {
                if (!f.value().is_string()) return false;
                // Unlike the top-level keys, form names keep their case, since they are sent as
                // they stand.
                out.form[f.key()] = f.value().get<std::string>();
            }
        } else if (key == "created_at") {
            // Only the type is checked; the time itself is not kept.
            if (!v.is_string()) return false;
        }
    }
    return true;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// "/etc/x/a.json" gives "/etc/x", "/a.json" gives "/", and a bare "a.json" gives the working
// folder ".".
std::string dirName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string dumpText(const json& j, int indent) {
    // Invalid UTF-8 is replaced instead of making dump throw, so a stray byte in a path or host
    // name cannot stop a report. An indent of -1 gives a single line.
    return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string offlineQueuePath() { return stateDir() + "/offline-queue.jsonl"; }

// Reads without the lock, so the number is a snapshot. A queue that is missing or unreadable
// counts as 0.
int64_t offlineQueueDepth() {
    try {
        std::string text;
        if (!readSmallFile(offlineQueuePath(), text)) return 0;
        return depthOf(text);
    } catch (const AgentError&) {
        return 0;
    }
}

// Appends one report to the queue as a single JSON line, in the form flushOfflineQueue reads back.
// Throws AgentError when the queue cannot be locked, opened or written; a full queue is not an
// error.
void enqueueOffline(const std::string& kind, const std::map<std::string, std::string>& form,
                    const Config& config) {
    const std::string path = offlineQueuePath();
    int64_t limit = config.MaxOfflineQueue;
    // A limit of 0 or less becomes 200, and 5000 becomes 2000.
    if (limit < 1) limit = 200;
    if (limit > 2000) limit = 2000;
    QueueLock lock(path);
    std::string text;
    // Counted under the lock, so two processes cannot both take the last place. The older reports
    // stay and the new one is dropped. A missing file fails the read and is created below.
    if (readSmallFile(path, text) && depthOf(text) >= limit) return;  // full: dropped

    ordered_json rec;
    rec["kind"] = kind;
    ordered_json f = ordered_json::object();
    for (const auto& [k, v] : form) f[k] = v;  // ascending keys
    rec["form"] = f;
    rec["created_at"] = rfc3339Now();
    // dump escapes newlines inside values, so a record always fills exactly one line. The token is
    // scrubbed before anything reaches the disk.
    std::string line = scrubSecret(rec.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                                   config.AgentToken) + "\n";

    // Read access is needed as well, for the look at the last byte below.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw AgentError("open " + path + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw AgentError("open " + path + ": not a regular file");
    }
    // A line torn by an earlier crash must not swallow this record.
    if (st.st_size > 0) {
        // Starts as a newline so that a failed read adds nothing. After a file ending in a torn
        // line, the new record starts on its own line and flushOfflineQueue drops only the torn
        // one.
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    size_t off = 0;
    // write may take only part of the line, so the rest is sent from where it stopped.
    while (off < line.size()) {
        const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw AgentError("write " + path + ": " + std::strerror(err));
        }
        off += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// Offers each queued report to the server in order and rewrites the queue with those that were not
// accepted. It throws no AgentError: without a path, lock or readable file it returns and the
// queue stays as it is.
void flushOfflineQueue(const HttpClient& agent) {
    std::string path;
    try {
        path = offlineQueuePath();
    } catch (const AgentError&) {
        return;
    }
    // Held through a pointer so that it can be made inside the try block yet last to the end of
    // the function. Other processes that want to add a report wait while the sending goes on.
    std::unique_ptr<QueueLock> lock;
    try {
        lock = std::make_unique<QueueLock>(path);
    } catch (const AgentError&) {
        return;
    }
    std::string text;
    if (!readSmallFile(path, text)) return;
    std::vector<std::string> kept;
    for (const std::string& raw : splitLines(text)) {
        const std::string line = trim(raw);
        if (line.empty()) continue;
        QueuedRequest rec;
        if (!parseRecord(line, rec)) continue;  // unreadable lines are dropped
        // After a stop, the remaining readable records are kept unsent, so the rewrite below does
        // not lose them.
        if (g_stopRequested.load()) {
            kept.push_back(line);
            continue;
        }
        // Every kind other than "diagnostics" goes to the audit address, including a record with
        // no kind at all.
        const std::string endpoint = rec.kind == "diagnostics" ? "/api/agents/diagnostics" : "/api/agents/audit";
        try {
            agent.request("POST", endpoint, rec.form);
        } catch (const AgentError&) {
            // Any failure keeps the record, a refusal by status as much as a lost connection. A
            // reply lost on the way looks the same, so the server may receive a record twice.
            kept.push_back(line);
        }
    }
    // A new file renamed over the old one: a kill at any moment leaves either the old or the new
    // queue, never a truncated one.
    if (kept.empty()) {
        ::unlink(path.c_str());
        return;
    }
    try {
        // The final newline lets the next append start on a fresh line.
        writeFileAtomic(path, join(kept, "\n") + "\n", 0600);
    } catch (const AgentError&) {
        // The old queue stays; its delivered records are offered again next time.
    }
}

namespace {

// Changes a mode through a descriptor opened without following a link, and only on a file (or
// folder) of the kind expected that the effective user owns: the agent may run as root, and a link
// or someone else's file put in place of its own must not have its mode changed. Gives "" or the
// reason it did not.
std::string chmodOwn(const std::string& path, mode_t mode, bool directory) {
    // The checks and the change all act on this one descriptor, so replacing the path in between
    // cannot redirect the mode change.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return std::strerror(errno);
    struct stat st{};
    std::string why;
    if (::fstat(fd, &st) != 0) why = std::strerror(errno);
    else if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) why = directory ? "not a folder" : "not a regular file";
    else if (st.st_uid != ::geteuid()) why = "not owned by the user the agent runs as";
    else if (::fchmod(fd, mode) != 0) why = std::strerror(errno);
    ::close(fd);
    return why;
}

}  // namespace

// Tightens the modes of the state directory, the configuration file and, where it is the agent's
// own, the folder around that file. A step that fails does not stop the next: the state directory
// and the file each record an action or an error, and an error turns the status to "partial".
SelfHealReport selfHealLocal(const Config& config) {
    SelfHealReport r;
    std::string error;
    const std::string dir = stateDirPath(error);
    if (!dir.empty()) {
        try {
            makeDirs(dir, 0700);
            // The folder may not be the agent's, so its kind and owner are checked before the mode
            // is set.
            const std::string why = chmodOwn(dir, 0700, true);
            if (!why.empty()) throw AgentError("chmod " + dir + ": " + why);
            r.actions.push_back("state_dir_hardened");
        } catch (const AgentError& e) {
            r.errors.push_back(redact(e.what(), 220));
            r.status = "partial";
        }
    }
    if (!config.ConfigPath.empty()) {
        if (const std::string why = chmodOwn(config.ConfigPath, 0600, false); !why.empty()) {
            r.errors.push_back(redact("chmod " + config.ConfigPath + ": " + why, 220));
            r.status = "partial";
        } else {
            r.actions.push_back("config_chmod_0600");
        }
        // Only the agent's own folder is tightened: the configuration may sit in "/", a home
        // folder or the working folder, whose modes are not the agent's to change.
        const std::string cdir = dirName(config.ConfigPath);
        char resolved[PATH_MAX];
        std::string name;
        // Resolving first turns "." or a linked path into the real folder, whose last part is
        // compared: "/home/u/marvolane-agent" gives "marvolane-agent", and "/" gives an empty
        // name. If resolving fails the name stays empty, so `resolved` is not read below.
        if (::realpath(cdir.c_str(), resolved)) {
            const std::string full = resolved;
            name = full.substr(full.find_last_of('/') + 1);
        }
        if (name == "marvolane-agent") {
            if (chmodOwn(resolved, 0700, true).empty()) r.actions.push_back("config_dir_chmod_0700");
        } else {
            r.actions.push_back("config_dir_left_unchanged");
        }
    }
    // Reached with both lists empty only when there was neither a state directory nor a
    // configuration path to work on.
    if (r.actions.empty() && r.errors.empty()) r.status = "no_changes";
    return r;
}

// Deletes the session folders below every data directory and returns how many went completely.
// Failures do not stop the run; they are joined into `error`, which is empty when there were none.
int clearOpenSessions(std::string& error) {
    int removed = 0;
    std::vector<std::string> failures;
    for (const std::string& dir : appDataDirs()) {
        for (const auto& root : desktop::sessionRoots()) {
            int dirfd = -1, err = 0;
            auto sessions = desktop::listSessions(dir, root, dirfd, err);
            // A root that does not exist comes back as -1, so there is nothing to close.
            if (dirfd < 0) continue;
            for (const auto& s : sessions) {
                // Works from the descriptor that listSessions opened, so the folders are removed
                // from the very directory that was listed. It must stay open until the loop ends.
                const int rc = desktop::removeTreeAt(dirfd, s.name);
                if (rc == 0) ++removed;
                else failures.push_back("remove " + dir + "/" + join(root, "/") + "/" + s.name + ": " + std::strerror(rc));
            }
            ::close(dirfd);
        }
    }
    error = join(failures, "; ");
    return removed;
}

// Carries out the one action a policy asks for. The three keys are tried in order and the first
// with text wins. No action, or "none", gives an empty result, which actionJSON turns into an
// empty object.
AgentActionResult runPolicyAction(const json& policy, const Config& config) {
    AgentActionResult out;
    std::string action;
    for (const char* key : {"agentAction", "requestedAgentAction", "deviceAction"}) {
        action = policyText(policy, key);
        if (!action.empty()) break;
    }
    action = lower(trim(action));
    if (action.empty() || action == "none") return out;
    out.action = action;
    if (action == "self_heal") {
        const SelfHealReport r = selfHealLocal(config);
        out.status = r.status;
        out.detail = join(r.actions, ",");
    } else if (action == "clear_open_sessions" || action == "emergency_lock") {
        std::string error;
        const int n = clearOpenSessions(error);
        // One folder that could not be removed makes the whole action "failed", even if others
        // were, and the detail then lists the failures instead of a count.
        if (!error.empty()) {
            out.status = "failed";
            out.detail = redact(error, 220);
        } else {
            out.status = "ok";
            out.detail = "removed=" + std::to_string(n);
        }
    } else {
        // An unknown action is reported back under its lower-case name and changes nothing on the
        // device.
        out.status = "unsupported";
    }
    return out;
}

std::string diagnosticsSummary(const json& policy, const Probes& probes, const Config& config,
                               const RiskReport& risk, const LocalPosture& posture) {
    // A probe that did not run is reported as an empty text, so the field is still present.
    auto probe = [&](const char* k) {
        auto it = probes.find(k);
        return it == probes.end() ? std::string() : it->second;
    };
    // Only the names of the policy's entries are listed, not their values. A policy that is not an
    // object gives an empty list.
    json keys = json::array();
    if (policy.is_object())
        for (auto it = policy.begin(); it != policy.end(); ++it) keys.push_back(it.key());
    json j = {{"device_id", deviceID(config)},
              {"platform", platformLabel()},
              {"agent_version", config.AgentVersion},
              {"app_version", config.AppVersion},
              {"api_reachable", probe("api_reachable")},
              {"mail_reachable", probe("mail_reachable")},
              {"policy_disabled", policyDisabled(policy)},
              {"policy_keys", keys},
              {"audit_level", config.AuditLevel},
              {"zero_knowledge", true},
              {"redaction", "passwords,tokens,otp,recovery_secrets,plaintext_paths_excluded"},
              {"plaintext_access", false},
              {"risk_level", risk.level},
              {"risk_score", risk.score},
              {"risk_signals", risk.signals},
              {"device_trust", posture.DeviceTrust},
              {"update_status", posture.UpdateStatus},
              {"policy_digest", posture.PolicyDigest},
              {"emergency_mode", posture.EmergencyMode}};
    return redact(dumpText(j, -1), 1000);
}

json selfHealJSON(const SelfHealReport& r) {
    json j = {{"status", r.status}};
    if (!r.actions.empty()) j["actions"] = r.actions;
    if (!r.errors.empty()) j["errors"] = r.errors;
    return j;
}

json actionJSON(const AgentActionResult& a) {
    json j = json::object();
    if (!a.action.empty()) j["action"] = a.action;
    if (!a.status.empty()) j["status"] = a.status;
    if (!a.detail.empty()) j["detail"] = a.detail;
    return j;
}

// Saves one object as indented JSON in the state directory. The token is scrubbed from the
// finished text, so it is covered in whichever field it appears.
void writeState(const std::string& name, const json& object, const Config& config) {
    try {
        writeFileAtomic(stateDir() + "/" + name, scrubSecret(dumpText(object, 2) + "\n", config.AgentToken), 0600);
    } catch (const AgentError&) {
        // State files are a courtesy; the cycle's result does not depend on them.
    }
}

// Prints the stored last-run file as it is, without parsing it. Unlike writeState, it lets a
// missing state directory or file reach the caller as an AgentError.
void printState() {
    const std::string path = stateDir() + "/last-run.json";
    std::string text;
    if (!readSmallFile(path, text)) throw AgentError("open " + path + ": " + std::strerror(errno ? errno : ENOENT));
    writeOut(text);
}

void printJSON(const json& object, const Config& config) {
    writeOut(scrubSecret(dumpText(object, -1), config.AgentToken) + "\n");
}

// Prints a self-check as one JSON line. The status depends on the state directory alone: a failed
// probe appears in its own field and leaves the status at "ok". Of the token, only whether one is
// set is shown.
void printDoctor(const Config& config) {
    std::string error, dir;
    bool ok = false;
    // A missing state directory is part of the findings, so the exception is turned into fields
    // and the remaining checks still run.
    try {
        dir = stateDir();
        ok = true;
    } catch (const AgentError& e) {
        error = e.what();
    }
    json j = {{"status", ok ? "ok" : "warning"},
              {"agent_version", config.AgentVersion},
              {"platform", platformLabel()},
              {"state_dir", ok ? dir : std::string()},
              {"state_dir_writable", ok},
              {"admin_base_url", config.AdminBaseURL},
              {"api_reachable", probeURL(config.APIHealthURL)},
              {"mail_reachable", probeURL(config.MailDiagnosticsURL)},
              {"token_configured", !trim(config.AgentToken).empty()}};
    if (!ok) j["state_error"] = redact(error, 300);
    printJSON(j, config);
}

}  // namespace marvolane::agent
