#pragma once
// The two summaries built from the access, device and settings records: the management view's
// overview and the metadata snapshot carried by the compliance export. Neither contains a secret.
#include <nlohmann/json.hpp>

namespace marvolane {

// enterprise_controls, performance_controls, zero_knowledge_posture, managed_users (all),
// trusted_devices (all users) and policy_snapshots (the 10 newest), rows as records of their columns.
nlohmann::ordered_json get_management_summary();

// settings (exported settings, secret-bearing keys left out), collections,
// audit_signing_key_present (never the key), snapshot_id (32 hex digits), created_at.
nlohmann::ordered_json export_metadata_snapshot();

}  // namespace marvolane
