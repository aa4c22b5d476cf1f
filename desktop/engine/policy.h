#pragma once
// Admin file policy, the choice of algorithm under policy, and the password rules shared by the
// terminal shell and the desktop program. Pure forms take the policy values; the short forms read
// them from the settings store.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/operation.h"

namespace marvolane {

// Forced algorithm (upper-cased, trimmed) wins when it is one of the three names; otherwise the
// preferred name ("HYBRID" when empty), upper-cased and trimmed, when it is one; else "HYBRID".
std::string choose_algorithm(std::string_view preferred, std::string_view forced);
std::string choose_algorithm(std::string_view preferred = "");

// "policy_allowed_extensions" as stored: split at commas, trimmed, lower-cased, empty items dropped.
std::vector<std::string> parse_allowed_extensions(std::string_view csv);

// Throws PolicyRefusalError("This file extension is not allowed by admin policy") when `allowed` is
// not empty and the file's last extension (lower-cased, with its dot) is not listed, and
// PolicyRefusalError("This file is larger than the maximum size allowed by admin policy") when
// max_size_mb > 0 and the file is larger.
void enforce_file_policy(const std::filesystem::path& path, const std::vector<std::string>& allowed,
                         std::int64_t max_size_mb);
void enforce_file_policy(const std::filesystem::path& path);

bool is_strong_password(std::string_view password);
// Throws Error("Password must be at least 6 characters long").
void validate_password_minimum(std::string_view password);

// Checks the password's minimum length (throws as validate_password_minimum) and, when it is not
// strong, asks the owner whether to go on. True for a strong password or a "yes"; without prompts
// the answer is no: a weak password is never taken silently.
bool warn_if_weak_password(std::string_view password, OwnerPrompts* prompts, const std::string& title = "Password");

}  // namespace marvolane
