#pragma once
// Settings: text values by key in app_config, with signed critical keys and typed getters.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/secure_db.h"

namespace marvolane {

// The stored value (also when empty), else `default_value`.
std::string get_config(const std::string& key, const std::string& default_value = "");
std::string get_config(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& default_value = "");
// Writes the value and re-signs the critical keys.
void set_config(const std::string& key, const std::string& value);
void set_config(EncryptedSQLiteConnection& conn, const std::string& key, const std::string& value);

struct ConfigSignatureResult {
    bool available = true;
    bool valid = false;
    std::string reason;  // "baseline-created", "ok" or "config-signature-mismatch"
};
ConfigSignatureResult verify_config_signature();

int get_policy_min_argon2_memory_mb();                  // 16..512
std::vector<std::string> get_policy_allowed_extensions();  // lower case; empty = no restriction
std::int64_t get_policy_max_file_size_mb();             // 0 = no limit
std::string get_policy_forced_algorithm();              // upper case or empty
int get_policy_versions_to_keep();
std::vector<std::string> get_policy_preview_extensions();
int get_performance_chunk_size_mb();                    // as stored (unbounded)
int get_performance_ram_open_mb();                      // as stored (unbounded)

struct PerformanceControls {
    int chunk_size_mb = 8;   // bounded 1..64
    int ram_open_mb = 32;    // bounded 4..1024
};
PerformanceControls get_performance_controls();

}  // namespace marvolane
