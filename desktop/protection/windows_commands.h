#pragma once
// The exact "attrib" and "icacls" command lines of the Windows protection. Building the lists is
// plain data (so it can be checked anywhere); running them exists only in Windows builds.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marvolane::windows_protection {

using Command = std::vector<std::string>;
using CommandList = std::vector<Command>;

// The user name (USERNAME, else `login_name`), then USERDOMAIN\user and COMPUTERNAME\user when
// those are set; without repeats.
std::vector<std::string> current_principals(const std::map<std::string, std::string>& env,
                                            const std::string& login_name);
// Everyone, authenticated users and the local users group, then the current principals.
std::vector<std::string> delete_guard_principals(const std::vector<std::string>& current);

CommandList delete_guard_commands(const std::string& path, bool enabled, const std::vector<std::string>& guard_principals);
CommandList unguard_commands(const std::string& path, const std::vector<std::string>& current);
CommandList clear_attributes_commands(const std::string& path);
CommandList replace_retry_commands(const std::string& target, const std::vector<std::string>& current);
CommandList lock_directory_commands(const std::string& path, const std::string& marker, const std::string& user);
CommandList unlock_directory_commands(const std::string& path, const std::string& user);
CommandList harden_temp_directory_commands(const std::string& path, const std::string& user);
CommandList harden_temp_file_commands(const std::string& path, bool read_only);
CommandList hide_commands(const std::string& path);

#ifdef _WIN32
// The process environment's values used above, and the login name.
std::map<std::string, std::string> principal_environment();
std::string login_name();
// Runs each command without a console window; output, exit status and start failures ignored.
void run_commands(const CommandList& commands);
#endif

}  // namespace marvolane::windows_protection
