// Configuration file, defaults, endpoint rule, example file and the state directory.
#include "agent.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MARVOLANE_AGENT_ADMIN_BASE_URL
#define MARVOLANE_AGENT_ADMIN_BASE_URL "https://admin.marvolane.app"
#endif
#ifndef MARVOLANE_AGENT_API_BASE_URL
#define MARVOLANE_AGENT_API_BASE_URL "https://api.marvolane.app"
#endif

namespace marvolane::agent {

std::string builtinAdminBaseURL() { return MARVOLANE_AGENT_ADMIN_BASE_URL; }
std::string builtinAPIBaseURL() { return MARVOLANE_AGENT_API_BASE_URL; }

namespace {

enum class Kind { Text, Integer, Boolean };

struct Field {
    const char* key;
    Kind kind;
    std::string Config::*text = nullptr;
    int64_t Config::*integer = nullptr;
    bool Config::*boolean = nullptr;
};

const std::vector<Field>& fields() {
    static const std::vector<Field> f = {
        {"admin_base_url", Kind::Text, &Config::AdminBaseURL},
        {"api_health_url", Kind::Text, &Config::APIHealthURL},
        {"mail_diagnostics_url", Kind::Text, &Config::MailDiagnosticsURL},
        {"update_manifest_url", Kind::Text, &Config::UpdateManifestURL},
        {"agent_token", Kind::Text, &Config::AgentToken},
        {"device_name", Kind::Text, &Config::DeviceName},
        {"owner_email", Kind::Text, &Config::OwnerEmail},
        {"heartbeat_interval_seconds", Kind::Integer, nullptr, &Config::HeartbeatIntervalSeconds},
        {"app_version", Kind::Text, &Config::AppVersion},
        {"agent_version", Kind::Text, &Config::AgentVersion},
        {"audit_level", Kind::Text, &Config::AuditLevel},
        {"max_offline_queue", Kind::Integer, nullptr, &Config::MaxOfflineQueue},
        {"self_heal", Kind::Boolean, nullptr, nullptr, &Config::SelfHeal},
    };
    return f;
}

template <class J>
const char* jsonTypeName(const J& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

std::string envTrimmed(const char* name) {
    const char* v = std::getenv(name);
    return v ? trim(v) : std::string();
}

void mkdirAll(const std::string& dir, mode_t mode) {
    if (dir.empty()) return;
    std::string cur;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        cur = dir.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            throw AgentError("mkdir " + cur + ": " + std::strerror(errno));
        if (next == dir.size()) break;
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) throw AgentError("mkdir " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw AgentError("mkdir " + dir + ": not a directory");
}

}  // namespace

Config parseConfigText(const std::string& raw) {
    std::string text = raw;
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    ordered_json doc;  // document order, so the last of two spellings of a key wins
    try {
        doc = ordered_json::parse(text);
    } catch (const ordered_json::parse_error& e) {
        throw AgentError(std::string("invalid config JSON: ") + e.what());
    }
    if (!doc.is_object())
        throw AgentError(std::string("invalid config JSON: cannot decode ") + jsonTypeName(doc) +
                         " into the config object");
    Config config;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string key = lower(it.key());
        const ordered_json& v = it.value();
        for (const Field& f : fields()) {
            if (key != f.key) continue;
            if (v.is_null()) break;  // null leaves the field as it is
            switch (f.kind) {
            case Kind::Text:
                if (!v.is_string())
                    throw AgentError(std::string("invalid config JSON: ") + f.key +
                                     " must be a string, not " + jsonTypeName(v));
                config.*(f.text) = v.get<std::string>();
                break;
            case Kind::Integer:
                if (v.is_number_integer())
                    config.*(f.integer) = v.get<int64_t>();
                else if (v.is_number_unsigned())
                    throw AgentError(std::string("invalid config JSON: ") + f.key + " is out of range");
                else
                    throw AgentError(std::string("invalid config JSON: ") + f.key +
                                     " must be a whole number, not " +
                                     (v.is_number_float() ? "a fraction" : jsonTypeName(v)));
                break;
            case Kind::Boolean:
                if (!v.is_boolean())
                    throw AgentError(std::string("invalid config JSON: ") + f.key +
                                     " must be true or false, not " + jsonTypeName(v));
                config.*(f.boolean) = v.get<bool>();
                break;
            }
            break;
        }
    }
    return config;
}

void applyConfigDefaults(Config& c) {
    for (const Field& f : fields())
        if (f.text) c.*(f.text) = trim(c.*(f.text));
    if (c.AdminBaseURL.empty()) c.AdminBaseURL = builtinAdminBaseURL();
    while (!c.AdminBaseURL.empty() && c.AdminBaseURL.back() == '/') c.AdminBaseURL.pop_back();
    if (c.APIHealthURL.empty()) c.APIHealthURL = builtinAPIBaseURL() + "/health";
    if (c.MailDiagnosticsURL.empty()) c.MailDiagnosticsURL = builtinAPIBaseURL() + "/mail/diagnostics";
    if (c.DeviceName.empty()) c.DeviceName = hostName();
    c.OwnerEmail = redact(c.OwnerEmail, 160);
    if (c.HeartbeatIntervalSeconds < 1) c.HeartbeatIntervalSeconds = 300;
    if (c.HeartbeatIntervalSeconds < 30) c.HeartbeatIntervalSeconds = 30;
    if (c.AppVersion.empty()) c.AppVersion = kDefaultAppVersion;
    c.AppVersion = redact(c.AppVersion, 64);
    if (c.AgentVersion.empty()) c.AgentVersion = kAgentVersion;
    c.AgentVersion = redact(c.AgentVersion, 64);
    if (c.AuditLevel.empty()) c.AuditLevel = "standard";
    c.AuditLevel = redact(c.AuditLevel, 32);
    if (c.MaxOfflineQueue < 1) c.MaxOfflineQueue = 200;
    if (c.MaxOfflineQueue > 2000) c.MaxOfflineQueue = 2000;
}

Config loadConfig(const std::string& given) {
    std::string path = given;
    const bool superuser = ::geteuid() == 0;
    if (path.empty()) {
        struct stat st{};
        if (::stat(kSystemConfigPath, &st) == 0) path = kSystemConfigPath;
        // Root never takes its configuration from whatever folder it was started in.
        else if (!superuser && ::stat("agent.json", &st) == 0) path = "agent.json";
        else throw AgentError("config not found; run with --init-config or create agent.json");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw AgentError("open " + path + ": " + std::strerror(errno));
    std::string text;
    {
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw AgentError("read " + path + ": not a regular file");
        }
        // Running as root, a configuration that someone else could have written would hand them
        // the agent's endpoints and token.
        if (superuser && (st.st_uid != 0 || (st.st_mode & S_IWOTH))) {
            ::close(fd);
            throw AgentError("read " + path + ": must be owned by root and not writable by others");
        }
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                ::close(fd);
                throw AgentError("read " + path + ": " + std::strerror(err));
            }
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > (4u << 20)) {
                ::close(fd);
                throw AgentError("read " + path + ": file too large");
            }
        }
        ::close(fd);
    }
    Config config = parseConfigText(text);
    config.ConfigPath = path;
    applyConfigDefaults(config);

    if (std::string v = envTrimmed("MARVOLANE_AGENT_TOKEN"); !v.empty()) config.AgentToken = v;
    if (std::string v = envTrimmed("RI_DUVUD_EDIZU"); !v.empty()) config.AgentToken = v;
    if (std::string v = envTrimmed("MARVOLANE_AGENT_OWNER_EMAIL"); !v.empty()) config.OwnerEmail = v;

    if (!trim(config.AgentToken).empty()) {
        const std::string owner = trim(config.OwnerEmail);
        if (owner.empty() || owner.find('@') == std::string::npos)
            throw AgentError(
                "owner_email is required when agent_token is set so the admin panel can isolate this device");
    }
    validateEndpoint(config.AdminBaseURL, "admin_base_url");
    if (!config.APIHealthURL.empty()) validateEndpoint(config.APIHealthURL, "api_health_url");
    if (!config.MailDiagnosticsURL.empty())
        validateEndpoint(config.MailDiagnosticsURL, "mail_diagnostics_url");
    if (!config.UpdateManifestURL.empty())
        validateEndpoint(config.UpdateManifestURL, "update_manifest_url");
    return config;
}

void validateEndpoint(const std::string& url, const std::string& name) {
    auto invalid = [&](const std::string& why) { throw AgentError(name + " is invalid: " + why); };
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) invalid("parse \"" + redact(url, 200) + "\": net/url: invalid control character in URL");
    // scheme ":" ...
    std::string scheme, rest = url;
    const size_t colon = url.find(':');
    const size_t stop = url.find_first_of("/?#");
    if (colon != std::string::npos && (stop == std::string::npos || colon < stop)) {
        if (colon == 0) invalid("parse \"" + url + "\": missing protocol scheme");
        bool ok = std::isalpha(static_cast<unsigned char>(url[0])) != 0;
        for (size_t i = 1; ok && i < colon; ++i) {
            const char c = url[i];
            ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }
        if (ok) {
            scheme = lower(url.substr(0, colon));
            rest = url.substr(colon + 1);
        }
    }
    std::string host;
    if (rest.rfind("//", 0) == 0) {
        std::string authority = rest.substr(2);
        const size_t end = authority.find_first_of("/?#");
        if (end != std::string::npos) authority = authority.substr(0, end);
        const size_t at = authority.rfind('@');
        if (at != std::string::npos) authority = authority.substr(at + 1);
        std::string port;
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            if (close == std::string::npos) invalid("parse \"" + url + "\": missing ']' in host");
            host = authority.substr(1, close - 1);
            std::string after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') invalid("parse \"" + url + "\": invalid port \"" + after + "\" after host");
                port = after.substr(1);
            }
        } else {
            const size_t pc = authority.rfind(':');
            host = authority.substr(0, pc);
            if (pc != std::string::npos) port = authority.substr(pc + 1);
        }
        for (char c : port)
            if (c < '0' || c > '9') invalid("parse \"" + url + "\": invalid port \":" + port + "\" after host");
        for (char c : host)
            if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
                c == '\\' || c == '^' || c == '`')
                invalid("parse \"" + url + "\": invalid character \"" + std::string(1, c) + "\" in host name");
        host = lower(host);
    }
    const bool https = scheme == "https" && !host.empty();
    const bool localHttp = scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "::1");
    if (!https && !localHttp) throw AgentError(name + " must use HTTPS unless it points to localhost");
}

void writeExampleConfig(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) throw AgentError("config already exists: " + path);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) mkdirAll(path.substr(0, slash), 0750);
    ordered_json ex;
    ex["admin_base_url"] = builtinAdminBaseURL();
    ex["api_health_url"] = builtinAPIBaseURL() + "/health";
    ex["mail_diagnostics_url"] = builtinAPIBaseURL() + "/mail/diagnostics";
    ex["update_manifest_url"] = "";
    ex["agent_token"] = "";
    ex["device_name"] = "";
    ex["owner_email"] = "";
    ex["heartbeat_interval_seconds"] = 300;
    ex["app_version"] = kDefaultAppVersion;
    ex["agent_version"] = kAgentVersion;
    ex["audit_level"] = "standard";
    ex["max_offline_queue"] = 200;
    ex["self_heal"] = true;
    const std::string text = ex.dump(2) + "\n";
    // Exclusive create: never replaces a file that appeared meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        if (errno == EEXIST) throw AgentError("config already exists: " + path);
        throw AgentError("open " + path + ": " + std::strerror(errno));
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = errno;
    ::fchmod(fd, 0640);
    ::fsync(fd);
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        ::unlink(path.c_str());
        throw AgentError("write " + path + ": " + std::strerror(err));
    }
}

std::string chooseStateDir(bool superuser, const char* state_override, const char* xdg,
                           const char* home, std::string& error) {
    error.clear();
    if (state_override && *state_override) return state_override;
    if (superuser) return "/var/lib/marvolane-agent";
    if (xdg && *xdg) return std::string(xdg) + "/marvolane-agent";
    if (home && *home) return std::string(home) + "/.local/state/marvolane-agent";
    error = "$HOME is not defined";
    return "";
}

std::string stateDirPath(std::string& error) {
    return chooseStateDir(::geteuid() == 0, std::getenv("MARVOLANE_AGENT_STATE_DIR"),
                          std::getenv("XDG_STATE_HOME"), std::getenv("HOME"), error);
}

void makeDirs(const std::string& dir, unsigned mode) { mkdirAll(dir, static_cast<mode_t>(mode)); }

std::string stateDir() {
    std::string error;
    const std::string dir = stateDirPath(error);
    if (dir.empty()) throw AgentError(error);
    mkdirAll(dir, 0750);
    return dir;
}

}  // namespace marvolane::agent
