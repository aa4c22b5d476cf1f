/*
 * Builds attrib and icacls command lines as argument lists and, on Windows, runs them. Account
 * names flow from the environment and the login name through current_principals into the builders,
 * which only assemble strings and touch no file. The order inside each list matters, because
 * run_commands executes it front to back and goes on after a failed command.
 */
#include "protection/windows_commands.h"

#include <algorithm>

#ifdef _WIN32
#include <cstdlib>
#include <windows.h>
#include <lmcons.h>

#include "base/process.h"
#endif

namespace marvolane::windows_protection {

namespace {

std::string env_value(const std::map<std::string, std::string>& env, const std::string& key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
}

// Drops empty values and repeats while keeping first-seen order, by linear search.
void add_unique(std::vector<std::string>& list, const std::string& value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::vector<std::string> current_principals(const std::map<std::string, std::string>& env,
                                            const std::string& login) {
    std::string user = env_value(env, "USERNAME");
    if (user.empty()) user = login;
    std::vector<std::string> out;
    if (user.empty()) return out;
    add_unique(out, user);
    // On a machine where both variables hold "PC1", user "ana" gives "ana" and "PC1\ana" once, as
    // add_unique drops the second copy.
    if (std::string domain = env_value(env, "USERDOMAIN"); !domain.empty()) add_unique(out, domain + "\\" + user);
    if (std::string computer = env_value(env, "COMPUTERNAME"); !computer.empty()) add_unique(out, computer + "\\" + user);
    return out;
}

std::vector<std::string> delete_guard_principals(const std::vector<std::string>& current) {
    std::vector<std::string> out = {"*S-1-1-0", "*S-1-5-11", "*S-1-5-32-545"};
    for (const auto& p : current) add_unique(out, p);
    return out;
}

CommandList clear_attributes_commands(const std::string& path) { return {{"attrib", "-r", "-h", "-s", path}}; }

// Old deny entries are removed for every principal in both modes, so guarding twice does not stack
// them. With four principals, enabling gives 1 + 4 + 4 + 1 = 10 commands and disabling gives 5.
CommandList delete_guard_commands(const std::string& path, bool enabled, const std::vector<std::string>& principals) {
    CommandList out = clear_attributes_commands(path);
    for (const auto& p : principals) out.push_back({"icacls", path, "/remove:d", p});
    if (enabled) {
        for (const auto& p : principals) out.push_back({"icacls", path, "/deny", p + ":D"});
        // Read-only is set last, since the list starts by clearing it.
        out.push_back({"attrib", "+r", path});
    }
    return out;
}

CommandList unguard_commands(const std::string& path, const std::vector<std::string>& current) {
    CommandList out = clear_attributes_commands(path);
    for (const auto& p : current) out.push_back({"icacls", path, "/grant:r", p + ":F"});
    out.push_back({"icacls", path, "/reset"});
    // The reset puts back inherited permissions and drops explicit entries, including the grants
    // made just before it, so they are made again.
    for (const auto& p : current) out.push_back({"icacls", path, "/grant:r", p + ":F"});
    return out;
}

CommandList replace_retry_commands(const std::string& target, const std::vector<std::string>& current) {
    CommandList out = {{"icacls", target, "/reset"}};
    for (const auto& p : current) out.push_back({"icacls", target, "/grant:r", p + ":F"});
    return out;
}

CommandList lock_directory_commands(const std::string& path, const std::string& marker, const std::string& user) {
    // The deny comes last: files and folders inside inherit it, so the marker's attribute is set
    // beforehand.
    return {{"attrib", "+h", marker}, {"attrib", "+h", "+s", path}, {"icacls", path, "/deny", user + ":(OI)(CI)RX"}};
}

CommandList unlock_directory_commands(const std::string& path, const std::string& user) {
    return {{"icacls", path, "/remove:d", user}, {"attrib", "+h", "+s", path}};
}

CommandList harden_temp_directory_commands(const std::string& path, const std::string& user) {
    // Removing inheritance can leave the directory without entries, so the grant must follow it.
    return {{"attrib", "+h", path}, {"icacls", path, "/inheritance:r"}, {"icacls", path, "/grant:r", user + ":(OI)(CI)F"}};
}

CommandList harden_temp_file_commands(const std::string& path, bool read_only) {
    return {{"attrib", "+h", path}, {"attrib", read_only ? "+r" : "-r", path}};
}

CommandList hide_commands(const std::string& path) { return {{"attrib", "+h", path}}; }

#ifdef _WIN32
std::map<std::string, std::string> principal_environment() {
    std::map<std::string, std::string> env;
    for (const char* key : {"USERNAME", "USERDOMAIN", "COMPUTERNAME"})
        if (const char* v = std::getenv(key)) env[key] = v;
    return env;
}

std::string login_name() {
    char buf[UNLEN + 1] = {0};
    // In and out value: the buffer size including the terminator on entry.
    DWORD len = sizeof buf;
    if (GetUserNameA(buf, &len)) return buf;
    if (const char* v = std::getenv("USERNAME")) return v;
    return "";
}

void run_commands(const CommandList& commands) {
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    for (const auto& cmd : commands) {
        // Caught per command, so one that cannot start does not stop the rest.
        try {
            (void)run_process(cmd, opts);  // run_process starts Windows children without a console
        } catch (...) {
        }
    }
}
#endif

}  // namespace marvolane::windows_protection
