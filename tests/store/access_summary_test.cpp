/*
 * Checks the two JSON reports built from the other stores: the management summary and the metadata
 * snapshot. Each test fills settings and records first, since the reports only gather what is
 * already stored, then compares key lists and searches the serialised text for secret values.
 * Secrets may show up only as booleans that say whether they are set.
 */
#include "store/access_summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/access_records.h"
#include "store/config.h"
#include "store/secure_db.h"
#include "store/vault_records.h"
#include "support/temp_dir.h"

using namespace marvolane;

namespace {

// The resets on both sides keep cached settings or connections from one isolated home out of the
// next test.
class AccessSummaryTest : public ::testing::Test {
protected:
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }
    marvolane::testing::IsolatedHome home_;
};

// Returns the keys in insertion order, so comparisons pin the layout of a report as well as its
// content.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST_F(AccessSummaryTest, ManagementSummaryNeverCarriesTheManagementToken) {
    set_config("central_management_token", "tok-very-secret-123");
    set_config("central_management_url", " https://console.example ");
    upsert_managed_user("owner", "Owner", "o@x.org", "owner");
    save_trusted_device("alice", "fp-a", "Laptop");
    save_trusted_device("bob", "fp-b", "Phone");
    // Two more than the summary shows, so the test can see both the limit of 10 and the order,
    // with the newest, p11, in front.
    for (int i = 0; i < 12; ++i) create_policy_snapshot("p" + std::to_string(i), {{"i", i}});

    const auto s = get_management_summary();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"enterprise_controls", "performance_controls",
                                                    "zero_knowledge_posture", "managed_users", "trusted_devices",
                                                    "policy_snapshots"}));
    EXPECT_EQ(keys_of(s["enterprise_controls"]),
              (std::vector<std::string>{"air_gapped_mode", "offline_mfa_enabled", "require_tpm_for_secrets",
                                        "strict_zero_knowledge_mode", "disable_recovery_reset",
                                        "recipient_bound_shares", "preview_extensions", "central_management_url",
                                        "central_management_token"}));
    // The key stays in the report, but its value is true in place of the stored string.
    EXPECT_EQ(s["enterprise_controls"]["central_management_token"], true);
    // Searching the whole dump also catches the token if it leaks under some other key or inside a
    // nested value.
    EXPECT_EQ(s.dump().find("tok-very-secret-123"), std::string::npos);
    EXPECT_EQ(keys_of(s["performance_controls"]), (std::vector<std::string>{"chunk_size_mb", "ram_open_mb"}));
    EXPECT_EQ(s["zero_knowledge_posture"]["server_side_plaintext"], false);
    EXPECT_EQ(s["zero_knowledge_posture"].size(), 8u);
    ASSERT_EQ(s["managed_users"].size(), 1u);
    EXPECT_EQ(s["managed_users"][0]["role_name"], "owner");
    EXPECT_EQ(s["trusted_devices"].size(), 2u);
    ASSERT_EQ(s["policy_snapshots"].size(), 10u);
    EXPECT_EQ(s["policy_snapshots"][0]["policy_name"], "p11");
}

TEST_F(AccessSummaryTest, MetadataSnapshotLeavesSecretsOut) {
    set_config("mail_pass", "mail-password-xyz");
    // A recognisable run of 64 letters, so the text search below cannot match it by accident.
    set_config("audit_signing_key", std::string(64, 'a'));
    set_config("owner_email", "owner@x.org");
    assign_file_to_collection("Books", "/b.pdf");
    // A collection without files must still be listed, with an item count of 0.
    create_collection("Empty");

    const auto snap = export_metadata_snapshot();
    EXPECT_EQ(keys_of(snap), (std::vector<std::string>{"settings", "collections", "audit_signing_key_present",
                                                       "snapshot_id", "created_at"}));
    const auto text = snap.dump();
    EXPECT_EQ(text.find("mail-password-xyz"), std::string::npos);
    EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos);
    // Ordinary settings do pass through, which shows that the config section is filtered and not
    // simply left empty.
    EXPECT_EQ(snap["settings"]["config"]["owner_email"], "owner@x.org");
    EXPECT_EQ(snap["audit_signing_key_present"], true);
    ASSERT_EQ(snap["collections"].size(), 2u);
    EXPECT_EQ(snap["collections"][0]["collection_name"], "Books");
    EXPECT_EQ(snap["collections"][0]["item_count"], 1);
    EXPECT_EQ(snap["collections"][1]["item_count"], 0);
    const auto id = snap["snapshot_id"].get<std::string>();
    EXPECT_EQ(id.size(), 32u);
    // Finding no character outside the set means the id is purely lower-case hex.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id belongs to the export, not to the data: a second call on unchanged records gets a new
    // one.
    EXPECT_NE(export_metadata_snapshot()["snapshot_id"], snap["snapshot_id"]);
}

// In a fresh home the flag must be present and false. A missing key would read as null, which does
// not equal false, and exporting must not create a signing key as a side effect.
TEST_F(AccessSummaryTest, MetadataSnapshotWithoutSigningKey) {
    EXPECT_EQ(export_metadata_snapshot()["audit_signing_key_present"], false);
}
