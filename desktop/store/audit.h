#pragma once
// The tamper-evident audit chain: every row is HMAC-SHA256 signed and chained to the previous one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/secure_db.h"

namespace marvolane {

void log_audit(const std::string& user, const std::string& action, const std::string& target_path,
               const std::string& status, const std::string& details = "");
void log_audit(EncryptedSQLiteConnection& conn, const std::string& user, const std::string& action,
               const std::string& target_path, const std::string& status, const std::string& details = "");

}  // namespace marvolane
