// Risk assessment and local posture.
#include "agent.h"
#include "desktop_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvolane::agent {

namespace {

// The scientific form is made first because its exponent tells which form to return. 250000 gives
// "2.5e+05", exponent 5, so it is printed again as "250000"; 2500000 gives exponent 6 and stays
// "2.5e+06". At the low end 0.0001 has exponent -4 and is printed in full, while 0.00001 stays
// "1e-05".
std::string formatNumber(double d) {
    // Shortest text that reads back to the same value; exponent form from 1e+06 and below 1e-04.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    const size_t e = sci.find('e');
    if (e == std::string::npos) return sci;  // inf/nan cannot come from JSON
    const int exp = std::atoi(sci.c_str() + e + 1);
    if (exp < -4 || exp >= 6) return sci;
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Plain substring search with no word boundaries and no case folding, so logSignals lowers each
// line first and its needles must be written in lower case.
bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (text.find(n) != std::string::npos) return true;
    return false;
}

// Compares the whole text, not a part of it, and folds only the text. The words passed in must
// already be lower case or they cannot match.
bool equalsAnyIgnoreCase(const std::string& text, std::initializer_list<const char*> words) {
    const std::string l = lower(text);
    for (const char* w : words)
        if (l == w) return true;
    return false;
}

void addUnique(std::vector<std::string>& list, const std::string& s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// Trims before inserting, so entries that differ only in outer whitespace collapse into one, and
// blank entries disappear. The set also gives the result a stable order.
std::vector<std::string> uniqueSorted(std::vector<std::string> in) {
    std::set<std::string> s;
    for (auto& x : in) {
        x = trim(x);
        if (!x.empty()) s.insert(x);
    }
    return {s.begin(), s.end()};
}

// A missing key reads as an empty string. In assessRisk that makes an absent api_reachable or
// mail_reachable count as unreachable, while an absent update_manifest adds nothing.
std::string probe(const Probes& probes, const std::string& key) {
    auto it = probes.find(key);
    return it == probes.end() ? std::string() : it->second;
}

// Points that assessRisk adds for each signal found on this machine. A signal without its own line
// here falls through to 6, for example open_sessions_unreadable or agent_config_world_readable, so
// a new signal starts to score as soon as it is emitted.
int localWeight(const std::string& s) {
    if (s == "emergency_mode_seen" || s == "bruteforce_signals_seen") return 34;
    if (s == "local_db_unreadable" || s == "open_session_cleanup_permission_error") return 28;
    if (s == "open_session_stale") return 26;
    if (s == "app_crash_seen" || s == "app_background_errors") return 20;
    if (s == "audit_operation_spike") return 18;
    if (s == "open_session_active") return 12;
    if (s == "open_session_stale_cleaned") return 10;
    // Zero is needed here: without this line the signal would fall through to the default of 6.
    // assessRisk also keeps it out of the reported list.
    if (s == "vault_private_not_inspected") return 0;
    return 6;
}

// Signals from the database file of one data directory.
void databaseSignals(const std::string& dir, std::vector<std::string>& out) {
    // A directory that cannot be opened for another reason than permissions, such as not existing,
    // yields no signal, because not every candidate directory has to be in use.
    int err = 0;
    int dfd = desktop::openBelow(dir, {}, O_RDONLY | O_DIRECTORY, err);
    if (dfd < 0) {
        if (desktop::isPermissionError(err)) out.push_back("local_db_unreadable");
        return;
    }
    struct stat st{};
    // Looks at the entry without following a link. A missing database ends the check quietly here,
    // which lets the open below treat each failure as a signal.
    if (::fstatat(dfd, desktop::kDatabaseFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (desktop::isPermissionError(errno)) out.push_back("local_db_unreadable");
        ::close(dfd);
        return;
    }
    // Opened relative to the directory descriptor, so the name is resolved in the directory just
    // examined. O_NOFOLLOW makes a link fail and so reports it as unreadable; O_NONBLOCK keeps the
    // open from waiting on a FIFO.
    int fd = ::openat(dfd, desktop::kDatabaseFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dfd);
    if (fd < 0) {
        out.push_back("local_db_unreadable");
        return;
    }
    // Checked again on the open descriptor, because the entry may have been replaced since
    // fstatat. Anything but a regular file is reported as unreadable and is not read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.push_back("local_db_unreadable");
        ::close(fd);
        return;
    }
    char head[16] = {0};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    // An unencrypted SQLite 3 database starts with these 16 bytes, the closing NUL included. A
    // file shorter than 16 bytes fails the length test and adds nothing.
    if (n == 16 && std::memcmp(head, "SQLite format 3\0", 16) == 0) out.push_back("local_db_plaintext_legacy");
}

// Looks only at whether the payload entry can be reached; its content is not opened. A missing
// container or payload is silent, and only a permission error is noted.
void payloadSignals(const std::string& dir, std::vector<std::string>& out) {
    int err = 0;
    int fd = desktop::openBelow(dir, {"containers", "default.securecontainer"}, O_RDONLY | O_DIRECTORY, err);
    if (fd < 0) {
        if (desktop::isPermissionError(err)) out.push_back("vault_private_not_inspected");
        return;
    }
    struct stat st{};
    if (::fstatat(fd, "payload", &st, AT_SYMLINK_NOFOLLOW) != 0 && desktop::isPermissionError(errno))
        out.push_back("vault_private_not_inspected");
    ::close(fd);
}

// Not a pure check: sessions older than the limit are removed while the signals are gathered, so
// calling localAppRiskSignals or assessRisk can change the disk.
void sessionSignals(const std::string& dir, std::vector<std::string>& out) {
    bool seen = false, stale = false;
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const auto& root : desktop::sessionRoots()) {
        int dirfd = -1, err = 0;
        auto sessions = desktop::listSessions(dir, root, dirfd, err);
        // Without a directory descriptor there is nothing to walk or close, so the next root is
        // tried. An error together with a valid descriptor is handled below, where the sessions
        // that were listed are still processed.
        if (dirfd < 0) {
            if (desktop::isPermissionError(err)) out.push_back("open_sessions_unreadable");
            continue;
        }
        if (err && desktop::isPermissionError(err)) out.push_back("open_sessions_unreadable");
        for (const auto& s : sessions) {
            seen = true;
            // The limit is 900 seconds, 15 minutes, since the last modification. An age of exactly
            // 900 still counts as fresh, 901 is stale.
            if (now - s.mtime <= 900) continue;
            stale = true;
            // Removal goes through the descriptor from listSessions, which must stay open until
            // the loop ends. The result is 0 or an error code; a failure unrelated to permissions
            // adds no signal of its own here, but the session still counts as stale below.
            const int rc = desktop::removeTreeAt(dirfd, s.name);
            if (rc == 0) out.push_back("open_session_stale_cleaned");
            else if (desktop::isPermissionError(rc)) out.push_back("open_session_cleanup_permission_error");
        }
        ::close(dirfd);
    }
    // Set by stale sessions as well, even after their removal. One stale session that was cleaned
    // therefore gives active 12, stale 26 and cleaned 10, together 48 points in assessRisk.
    if (seen) out.push_back("open_session_active");
    if (stale) out.push_back("open_session_stale");
}

void logFileSignals(const std::string& dir, std::vector<std::string>& out) {
    int err = 0;
    // Non-blocking and no links: a FIFO or a link planted in place of the log must not hang or
    // redirect the agent.
    int fd = desktop::openBelow(dir, {"logs", "marvolane.jsonl"}, O_RDONLY | O_NONBLOCK, err);
    if (fd < 0) {
        if (desktop::isPermissionError(err)) out.push_back("app_log_unreadable");
        return;
    }
    struct stat st{};
    // Checked on the descriptor, since the size and offsets used below make sense only for a
    // regular file. Anything else is skipped without a signal.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    const off_t size = st.st_size;
    // Reads at most the last 256 KiB, so a large log costs a bounded amount of memory. A file of
    // 300000 bytes is read from offset 37856, which can fall inside a line; the first piece may
    // then be a fragment.
    const off_t start = size > 262144 ? size - 262144 : 0;
    std::string tail(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    // pread may return less than asked, so the loop continues at the bytes already read. End of
    // file before the expected size, as when the log shrinks meanwhile, ends it, and the resize
    // below drops the unread zero bytes.
    while (got < tail.size()) {
        const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    tail.resize(got);
    std::vector<std::string> pieces;
    size_t pos = 0;
    for (;;) {
        const size_t nl = tail.find('\n', pos);
        // The text after the last newline becomes a piece too, even when empty. It takes one of
        // the 300 places kept below but matches no needle.
        if (nl == std::string::npos) {
            pieces.push_back(tail.substr(pos));
            break;
        }
        pieces.push_back(tail.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Erasing from the front keeps the newest 300 pieces, so old events stop counting as the log
    // grows.
    if (pieces.size() > 300) pieces.erase(pieces.begin(), pieces.end() - 300);
    for (auto& s : logSignals(pieces)) out.push_back(s);
}

}  // namespace

// Counts lines per group, then turns the counts into signals. Within one test a line counts once
// however many needles match, but it can count in several groups: "file_open_attempt" raises
// failure and, through "open", operations as well.
std::vector<std::string> logSignals(const std::vector<std::string>& lines) {
    int crash = 0, errors = 0, failure = 0, emergency = 0, operations = 0;
    for (const std::string& raw : lines) {
        const std::string l = lower(raw);
        if (containsAny(l, {"\"event\":\"crash\"", "\"event\": \"crash\"", "segmentation fault"})) ++crash;
        if (containsAny(l, {"background_task_failed", "permissionerror", "permission denied"})) ++errors;
        if (containsAny(l, {"wrong password", "wrong_file_password", "wrong password attempt", "failed_unlock",
                            "invalid password", "invalid login password", "invalid file password",
                            "code is invalid", "file_open_attempt"}))
            failure += 1;
        if (containsAny(l, {"emergency", "panic_lock"})) ++emergency;
        // These events weigh double as failures. One of them plus one wrong password makes 3,
        // enough for bruteforce_signals_seen, while one alone stays at 2.
        if (containsAny(l, {"unauthorized_delete_detected", "unauthorized_unlock_detected", "delete_failed"})) {
            errors += 1;
            failure += 2;
        }
        // Two separate tests, so a line that matches both adds 2 to operations.
        if (containsAny(l, {"encrypt_locked", "delete_attempt", "delete_success"})) operations += 1;
        if (containsAny(l, {"decrypt", "open", "share_export"})) operations += 1;
    }
    std::vector<std::string> out;
    if (crash > 0) out.push_back("app_crash_seen");
    if (errors > 0) out.push_back("app_background_errors");
    // Failures need at least 3 and operations at least 21 before they are reported; a single hit
    // is enough for the other three groups.
    if (failure > 2) out.push_back("bruteforce_signals_seen");
    if (emergency > 0) out.push_back("emergency_mode_seen");
    if (operations > 20) out.push_back("audit_operation_spike");
    return out;
}

// Turns a JSON value into the text that the policy helpers compare and digestMap hashes, so a
// change of format here changes both. Objects nest as map[a:1 b:true] and arrays as [1 2].
std::string renderPolicyValue(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_null()) return "<nil>";
    if (v.is_number()) return formatNumber(v.get<double>());
    if (v.is_object()) {
        std::string out = "map[";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {  // sorted keys
            if (!first) out += " ";
            first = false;
            out += it.key() + ":" + renderPolicyValue(it.value());
        }
        return out + "]";
    }
    if (v.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += " ";
            first = false;
            out += renderPolicyValue(item);
        }
        return out + "]";
    }
    return "";
}

// A missing key, a policy that is not an object and a blank value all give the same empty text.
// Callers that must tell a missing key from an empty one check contains themselves.
std::string policyText(const json& policy, const std::string& key) {
    if (!policy.is_object()) return "";
    auto it = policy.find(key);
    if (it == policy.end()) return "";
    return trim(renderPolicyValue(*it));
}

// Returns 0 for a missing key, for text that is not entirely an integer, such as "30min", and for
// overflow. Callers cannot tell these from a real 0, so the limits in assessRisk are written so
// that 0 fires nothing.
int64_t policyInt(const json& policy, const std::string& key) {
    const std::string t = policyText(policy, key);
    if (t.empty()) return 0;
    int64_t value = 0;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    // from_chars does not accept a leading plus, so it is skipped by hand: "+5" gives 5. That
    // alone would let "+-5" through as -5, which the later test on t[1] turns into 0.
    if (*b == '+') ++b;
    if (b == e) return 0;
    auto r = std::from_chars(b, e, value);
    if (r.ec != std::errc() || r.ptr != e) return 0;
    if (t[0] == '+' && t.size() > 1 && t[1] == '-') return 0;
    return value;
}

// Works on the rendered text, so true, 1 and " Yes " all count as true. A missing key is false,
// which is why assessRisk pairs the negated form with present.
bool policyBool(const json& policy, const std::string& key) {
    return equalsAnyIgnoreCase(policyText(policy, key), {"1", "true", "yes", "on", "enabled"});
}

bool policyHasError(const json& policy) {
    return policy.is_object() && policy.contains("error") && !policyText(policy, "error").empty();
}

// The first key that exists decides alone: with agentDisabled false, a disabled of true is not
// looked at. Values that are neither boolean nor string disable the agent only when they render as
// "1".
bool policyDisabled(const json& policy) {
    if (!policy.is_object()) return false;
    for (const char* key : {"agentDisabled", "disabled"}) {
        auto it = policy.find(key);
        if (it == policy.end()) continue;
        if (it->is_boolean()) return it->get<bool>();
        if (it->is_string()) return equalsAnyIgnoreCase(trim(it->get<std::string>()), {"1", "true", "yes", "on"});
        return renderPolicyValue(*it) == "1";
    }
    return false;
}

// Collects the directories to scan from the environment. When both variables lead to the same
// text, uniqueSorted leaves one entry, so that directory is not scanned twice; with neither set
// the list is empty.
std::vector<std::string> appDataDirs() {
    std::vector<std::string> dirs;
    if (const char* p = std::getenv("SECURE_DB_PATH")) {
        std::string path = trim(p);
        if (!path.empty()) {
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            // The variable names a file and the scan needs its directory: "/data/app/x.db" gives
            // "/data/app", "/x.db" gives "/" and "x.db" gives ".".
            const size_t slash = path.find_last_of('/');
            if (slash == std::string::npos) dirs.push_back(".");
            else dirs.push_back(slash == 0 ? "/" : path.substr(0, slash));
        }
    }
    if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/.marvolane");
    return uniqueSorted(dirs);
}

// Runs the checks on each data directory and merges the results. The same signal from two
// directories is returned once and therefore scored once.
std::vector<std::string> localAppRiskSignals() {
    std::vector<std::string> out;
    for (const std::string& dir : appDataDirs()) {
        databaseSignals(dir, out);
        payloadSignals(dir, out);
        sessionSignals(dir, out);
        logFileSignals(dir, out);
    }
    try {
        const std::string path = stateDir() + "/last-error.json";
        struct stat st{};
        // Recent means modified less than 86400 seconds, one day, ago. lstat judges the entry
        // itself, so a link is dated by its own time and not by its target.
        if (::lstat(path.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtim.tv_sec < 86400)
            out.push_back("agent_last_error_recent");
    } catch (const AgentError&) {
    }
    return uniqueSorted(out);
}

// Reuses the checks of collectPosture and maps three of its fields to signals. assessRisk needs
// these signals, while collectPosture needs a risk report, so an empty policy, no probes and a
// neutral report break the circle. The trust and emergency results of this call are discarded.
std::vector<std::string> selfProtectionSignals(const Config& config) {
    RiskReport neutral;
    neutral.summary = "healthy:0";
    const LocalPosture p = collectPosture(json::object(), Probes{}, config, neutral);
    std::vector<std::string> out;
    if (!p.ConfigIssue.empty()) out.push_back("agent_config_" + p.ConfigIssue);
    if (!p.StateDirWritable) out.push_back("agent_state_not_writable");
    if (!p.AgentBinaryReadable) out.push_back("agent_binary_unreadable");
    return out;
}

// Adds up weights from probes, configuration, policy and the local checks, then derives level and
// summary. It must run before the real collectPosture call, which takes the report as input. Since
// it runs the local checks, it also removes stale sessions and writes the probe file in the state
// directory.
RiskReport assessRisk(const json& policy, const Probes& probes, const Config& config, const Health& health) {
    RiskReport r;
    int score = 0;
    auto fire = [&](bool cond, const char* signal, int weight) {
        if (!cond) return;
        score += weight;
        addUnique(r.signals, signal);
    };
    // Keeps a policy that does not mention a switch from being scored as if the switch were off.
    auto present = [&](const char* key) { return policy.is_object() && policy.contains(key); };
    const std::string update = trim(probe(probes, "update_manifest"));
    const std::string auditLevel = config.AuditLevel;
    const std::string policyAudit = policyText(policy, "auditLevel");

    fire(probe(probes, "api_reachable") != "ok", "api_unreachable", 18);
    fire(probe(probes, "mail_reachable") != "ok", "mail_unreachable", 14);
    // An empty result means there was no update probe and, like "not_configured", costs nothing.
    // Any other text except "ok" counts as a failure.
    fire(!update.empty() && update != "ok" && update != "not_configured", "update_manifest_unreachable", 10);
    fire(policyDisabled(policy), "agent_disabled_by_policy", 35);
    fire(policyHasError(policy), "policy_fetch_failed", 22);
    fire(lower(health.AppVersion) == "unknown", "app_version_unknown", 4);
    fire(trim(config.AgentVersion) != kAgentVersion, "agent_version_mismatch", 8);
    fire(auditLevel.empty() || equalsAnyIgnoreCase(auditLevel, {"off", "none", "disabled"}), "audit_level_disabled", 15);
    fire(!policyAudit.empty() && equalsAnyIgnoreCase(policyAudit, {"off", "none", "disabled"}),
         "policy_audit_disabled", 16);
    fire(policyInt(policy, "autoLockMinutes") > 30, "policy_auto_lock_long", 12);
    fire(present("mailVerificationRequired") && !policyBool(policy, "mailVerificationRequired"),
         "policy_mail_verification_off", 14);
    fire(present("strictZeroKnowledgeMode") && !policyBool(policy, "strictZeroKnowledgeMode"),
         "policy_zero_knowledge_relaxed", 16);
    fire(policyInt(policy, "maxFileSizeMb") > 10240, "policy_large_file_limit", 8);
    fire(policyText(policy, "forcedAlgorithm").empty(), "policy_algorithm_not_forced", 10);
    fire(present("allowPermanentDecrypt") && policyBool(policy, "allowPermanentDecrypt"),
         "policy_permanent_decrypt_allowed", 18);
    fire(present("requireAdminApprovalForShare") && !policyBool(policy, "requireAdminApprovalForShare"),
         "policy_share_approval_off", 14);
    fire(present("allowShare") && !policyBool(policy, "allowShare"), "policy_share_disabled", 4);
    const int64_t maxFailed = policyInt(policy, "maxFailedAttempts");
    // Above 10 is too lenient, 1 or 2 too strict, and 3 to 10 adds nothing. A value of 0 also
    // stays silent because policyInt returns it for a missing key.
    if (maxFailed > 10) fire(true, "policy_failed_attempt_threshold_high", 12);
    else fire(maxFailed == 1 || maxFailed == 2, "policy_failed_attempt_threshold_too_low", 5);
    // The strict setting is read without present, so leaving it out counts as off. Offline mode
    // allowed with no word on strict mode therefore fires.
    fire(present("offlineModeAllowed") && policyBool(policy, "offlineModeAllowed") &&
             !policyBool(policy, "strictZeroKnowledgeMode"),
         "policy_offline_mode_without_strict_zk", 10);

    std::vector<std::string> local = localAppRiskSignals();
    for (auto& s : selfProtectionSignals(config)) local.push_back(s);
    for (const std::string& s : local) {
        // The weight is added before the filter on the next line. That does no harm for the hidden
        // signal because its weight is 0.
        score += localWeight(s);
        if (s != "vault_private_not_inspected") addUnique(r.signals, s);
    }
    // Capped before the level is chosen, so the summary stays within 100. An unreachable API at 18
    // plus unreachable mail at 14 makes 32, a "warning"; "critical" starts at 70.
    if (score > 100) score = 100;
    r.score = score;
    r.level = score >= 70 ? "critical" : score >= 30 ? "warning" : "healthy";
    if (r.signals.empty()) r.signals.push_back("no_local_risk_signals");
    r.summary = r.level + ":" + std::to_string(r.score);
    return r;
}

// Builds one key=value line per entry and keeps the first 16 hex digits of the hash.
// {"b":true,"a":1} becomes a=1 and b=true on two lines; sorted keys make the digest independent of
// the order received. Values are hashed as text, so true and "true" give the same digest.
std::string digestMap(const json& policy) {
    if (!policy.is_object() || policy.empty()) return "empty";
    std::string text;
    bool first = true;
    for (auto it = policy.begin(); it != policy.end(); ++it) {  // sorted keys
        if (!first) text += "\n";
        first = false;
        text += it.key() + "=" + policyText(policy, it.key());
    }
    return sha256Hex(text).substr(0, 16);
}

// Gathers the state of the configuration file, state directory and executable, then judges trust
// from the policy and the risk report. The emergency step must come before the trust step, which
// reads its result. Problems become warnings, and the remaining steps still run.
LocalPosture collectPosture(const json& policy, const Probes& probes, const Config& config, const RiskReport& risk) {
    LocalPosture p;
    std::vector<std::string> warnings;
    // 1. configuration file
    if (!config.ConfigPath.empty()) {
        struct stat st{};
        if (::stat(config.ConfigPath.c_str(), &st) != 0) {
            warnings.push_back("agent_config_unreadable");
            p.ConfigIssue = "unreadable";
            p.ConfigMode = "unknown";
            p.ConfigReadable = false;
        } else {
            // Opening the file shows whether this process may read it, which the mode bits alone
            // do not tell. O_NONBLOCK keeps the open from hanging on a FIFO.
            int fd = ::open(config.ConfigPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            p.ConfigReadable = fd >= 0;
            if (fd >= 0) ::close(fd);
            const unsigned perm = st.st_mode & 0777;
            char buf[16];
            // The mode is written in octal with one leading zero, as in 0640; a mode of zero is
            // written as "0" and not "00".
            std::snprintf(buf, sizeof buf, perm ? "0%o" : "0", perm);
            p.ConfigMode = buf;
            // Tests the three bits for other users, and any one of them is enough: 0640 passes,
            // 0644 and 0641 do not.
            if (perm & 0007) {
                warnings.push_back("agent_config_world_readable");
                p.ConfigIssue = "world_readable";
            }
        }
    }
    // 2. state directory
    try {
        // Creates and writes a real file instead of asking for permissions, so a full or read-only
        // file system shows up as well. A leftover from an interrupted run is truncated and
        // reused, and a link in its place makes the open fail.
        const std::string probePath = stateDir() + "/.write-test";
        int fd = ::open(probePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && ::write(fd, "ok", 2) == 2;
        // Some file systems report a write error only at close, so a failed close also counts as
        // not writable. The probe file is removed whatever the outcome of the write.
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        if (fd >= 0) ::unlink(probePath.c_str());
        p.StateDirWritable = ok;
        if (!ok) warnings.push_back("agent_state_not_writable");
    } catch (const AgentError&) {
        warnings.push_back("agent_state_unavailable");
    }
    // 3. own executable
    char exe[4096];
    // readlink adds no terminator, so one byte is held back for the one written below.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        try {
            // The hash comes first: if it throws, the readable flag is not set and the hash is not
            // assigned.
            p.AgentBinaryHash = fileSHA256(exe);
            p.AgentBinaryReadable = true;
        } catch (const AgentError&) {
            warnings.push_back("agent_binary_unreadable");
        }
    }
    // 4. emergency
    for (const std::string& s : risk.signals) {
        // Emergency mode is taken from the signals of the report passed in, not worked out again,
        // so a report without signals leaves it unset here.
        const std::string l = lower(s);
        if (l == "emergency_mode_seen" || l == "bruteforce_signals_seen") p.EmergencyMode = true;
    }
    p.ShareRevokeNeeded = p.EmergencyMode;
    // 5. update status
    const std::string update = trim(probe(probes, "update_manifest"));
    if (update.empty()) p.UpdateStatus = "not_configured";
    else if (update == "ok") p.UpdateStatus = "reachable";
    else {
        p.UpdateStatus = "unreachable";
        warnings.push_back("update_manifest_unreachable");
    }
    // 6. trust
    if (policyBool(policy, "deviceRevoked") || policyBool(policy, "agentRevoked")) p.DeviceTrust = "revoked";
    else if (p.EmergencyMode || risk.level == "critical" || risk.score > 69) p.DeviceTrust = "compromised";
    else if (policyBool(policy, "deviceTrusted") || policyBool(policy, "agentTrusted")) p.DeviceTrust = "trusted";
    else p.DeviceTrust = "unknown";
    // 7-9.
    p.PolicyDigest = digestMap(policy);
    p.OfflineQueueDepth = offlineQueueDepth();
    p.Warnings = uniqueSorted(warnings);
    return p;
}

// Compact text form of the posture. redact cuts it at 700 bytes, so a long list of warnings can
// leave it ending in the middle of the JSON; treat it as text and not as something to parse.
// Invalid UTF-8 is replaced during the dump instead of raising an exception.
std::string postureSummary(const LocalPosture& p) {
    json j = {{"device_trust", p.DeviceTrust},         {"emergency_mode", p.EmergencyMode},
              {"offline_queue_depth", p.OfflineQueueDepth}, {"policy_digest", p.PolicyDigest},
              {"share_revoke_needed", p.ShareRevokeNeeded}, {"update_status", p.UpdateStatus},
              {"warnings", p.Warnings}};
    return redact(j.dump(-1, ' ', false, json::error_handler_t::replace), 700);
}

json riskJSON(const RiskReport& r) {
    return {{"level", r.level}, {"score", r.score}, {"signals", r.signals}, {"summary", r.summary}};
}

json postureJSON(const LocalPosture& p) {
    json j = {{"config_readable", p.ConfigReadable},
              {"config_mode", p.ConfigMode},
              {"state_dir_writable", p.StateDirWritable},
              {"agent_binary_readable", p.AgentBinaryReadable},
              {"device_trust", p.DeviceTrust},
              {"update_status", p.UpdateStatus},
              {"policy_digest", p.PolicyDigest},
              {"offline_queue_depth", p.OfflineQueueDepth},
              {"emergency_mode", p.EmergencyMode},
              {"share_revoke_needed", p.ShareRevokeNeeded}};
    // These four keys are left out when empty, so a reader must take a missing key as nothing to
    // report. collectPosture does not fill SelfHeal; its key appears only if a caller sets it.
    if (!p.ConfigIssue.empty()) j["config_issue"] = p.ConfigIssue;
    if (!p.AgentBinaryHash.empty()) j["agent_binary_hash"] = p.AgentBinaryHash;
    if (!p.Warnings.empty()) j["warnings"] = p.Warnings;
    if (!p.SelfHeal.empty()) j["self_heal"] = p.SelfHeal;
    return j;
}

}  // namespace marvolane::agent
