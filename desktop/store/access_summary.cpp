/*
 * Builds two JSON summaries out of records that other store modules read: one of controls,
 * posture, users, devices and policies, the other of settings and collections with a fresh id and
 * timestamp. Both public functions open a unit of work with with_connection, run init_database
 * first and then fill one ordered object key by key. The helpers in the unnamed namespace each
 * turn one plain struct into a nested object for the management summary.
 */
#include "store/access_summary.h"

#include "store/access_records.h"
#include "base/bytes.h"
#include "store/config.h"
#include "store/record_util.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "store/vault_records.h"

namespace marvolane {

namespace {

// ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them by name.
// Moving an assignment here therefore moves the key in the serialized text.
nlohmann::ordered_json enterprise_json(const EnterpriseControls& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["air_gapped_mode"] = c.air_gapped_mode;
    j["offline_mfa_enabled"] = c.offline_mfa_enabled;
    j["require_tpm_for_secrets"] = c.require_tpm_for_secrets;
    j["strict_zero_knowledge_mode"] = c.strict_zero_knowledge_mode;
    j["disable_recovery_reset"] = c.disable_recovery_reset;
    j["recipient_bound_shares"] = c.recipient_bound_shares;
    j["preview_extensions"] = c.preview_extensions;
    j["central_management_url"] = c.central_management_url;
    j["central_management_token"] = c.central_management_token;  // only whether one is stored
    return j;
}

nlohmann::ordered_json performance_json(const PerformanceControls& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["chunk_size_mb"] = c.chunk_size_mb;
    j["ram_open_mb"] = c.ram_open_mb;
    return j;
}

nlohmann::ordered_json posture_json(const ZeroKnowledgePosture& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["server_side_plaintext"] = p.server_side_plaintext;
    j["local_first_workspace"] = p.local_first_workspace;
    j["container_gate_enabled"] = p.container_gate_enabled;
    j["offline_verification_available"] = p.offline_verification_available;
    j["mail_required_for_verification"] = p.mail_required_for_verification;
    j["recovery_present"] = p.recovery_present;
    j["strict_zero_knowledge"] = p.strict_zero_knowledge;
    j["notes"] = p.notes;
    return j;
}

}  // namespace

nlohmann::ordered_json get_management_summary() {
    // One unit of work: the operations below share its connection instead of each loading and
    // rewriting the database.
    return with_connection([](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["enterprise_controls"] = enterprise_json(get_enterprise_controls());
        j["performance_controls"] = performance_json(get_performance_controls());
        j["zero_knowledge_posture"] = posture_json(get_zero_knowledge_posture());
        j["managed_users"] = export_rows(list_managed_users());
        j["trusted_devices"] = export_rows(list_trusted_devices());
        j["policy_snapshots"] = export_rows(list_policy_snapshots(10));
        return j;
    });
}

nlohmann::ordered_json export_metadata_snapshot() {
    return with_connection([](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["settings"] = nlohmann::ordered_json(export_app_settings());
        j["collections"] = export_rows(list_collections());
        // Only a boolean leaves this line, so the key text stays out of the snapshot. Trimming
        // first makes a setting of blanks count as absent, the same test log_audit applies before
        // it creates a key.
        j["audit_signing_key_present"] = !record_util::trim(get_config(conn, "audit_signing_key")).empty();
        // The argument counts bytes, and each byte becomes two hex digits. A new id is drawn per
        // call, so two exports of unchanged data still differ.
        j["snapshot_id"] = random_hex(16);
        j["created_at"] = utc_now();
        return j;
    });
}

}  // namespace marvolane
