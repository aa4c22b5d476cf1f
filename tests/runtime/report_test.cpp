// The signed audit report and the printable compliance page.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/audit_report.h"
#include "runtime_fixture.h"
#include "store/audit.h"
#include "base/bytes.h"
#include "store/config.h"
#include "store/schema.h"

namespace marvolane::testing {
namespace {

// Fixes the exact text of the audit report and the compliance page, and checks the exports that
// write them to disk. The first tests render hand-made rows with a constant status, time and hash,
// so the expected output can be spelled out byte for byte. The later ones log entries in a private
// home, export, and read the files back, so they also cover row order, limits, signing and
// replacement. The report is compared as ASCII JSON because its signature covers the bytes of the
// file, while the page keeps UTF-8 and escapes markup.
AuditLogRow row(std::int64_t id, std::string user, std::string action, std::string target, std::string details) {
    AuditLogRow r;
    r.id = id;
    r.username = std::move(user);
    r.action = std::move(action);
    r.target_path = std::move(target);
    r.status = "success";
    r.details = std::move(details);
    r.created_at = "2024-05-01T10:00:00+00:00";
    r.previous_hash = "";
    r.entry_hash = std::string(64, 'a');
    return r;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

TEST(AuditReportFormat, ReportIsIndentedAsciiJsonInTheFixedMemberOrder) {
    const std::string report = render_audit_report_json({row(2, "J\xC3\xB6rg", "login", "", "Local session started")});
    const std::string expected =
        "{\n"
        "  \"items\": [\n"
        "    {\n"
        "      \"id\": 2,\n"
        "      \"username\": \"J\\u00f6rg\",\n"
        "      \"action\": \"login\",\n"
        "      \"target_path\": \"\",\n"
        "      \"status\": \"success\",\n"
        "      \"details\": \"Local session started\",\n"
        "      \"created_at\": \"2024-05-01T10:00:00+00:00\",\n"
        "      \"previous_hash\": \"\",\n"
        "      \"entry_hash\": \"" + std::string(64, 'a') + "\"\n"
        "    }\n"
        "  ]\n"
        "}";
    // The whole text is compared, so a changed indent, member order or final newline fails here.
    EXPECT_EQ(report, expected);
    // With no rows the array stays on one line as [] instead of opening an indented block.
    EXPECT_EQ(render_audit_report_json({}), "{\n  \"items\": []\n}");
}

TEST(AuditReportFormat, PageEscapesEveryCellAndKeepsUtf8Letters) {
    const std::string page = render_compliance_report_html(
        {row(7, "J\xC3\xB6rg", "encrypt", "/home/u/<b>bold</b> & \"q\" 'a'.txt", "<script>alert(1)</script>")});
    // Covers the five characters with a meaning in HTML. The ampersand has to be escaped before
    // the others, or the one in &lt; would be escaped again and this text would not be found.
    EXPECT_NE(page.find("<td>/home/u/&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot; &#x27;a&#x27;.txt</td>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos);
    // The page's own markup uses neither of these tags, so a hit could come only from a cell that
    // was not escaped.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("<td>J\xC3\xB6rg</td>"), std::string::npos);
    // Fixes the column order of the page, where the status stands before the target; the JSON
    // report has them the other way round.
    EXPECT_NE(page.find("<tr><td>7</td><td>J\xC3\xB6rg</td><td>encrypt</td><td>success</td>"), std::string::npos);
}

TEST(AuditReportFormat, EmptyPageHoldsTheHeaderRowOnly) {
    const std::string page = render_compliance_report_html({});
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Marvolane Compliance Report</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Marvolane Compliance Report</h1>"), std::string::npos);
    // The style sheet is matched as one piece, so even a change of spacing in it needs a change
    // here.
    EXPECT_NE(page.find("body{font-family:Segoe UI,sans-serif;background:#faf7f0;color:#221}table{border-collapse:"
                        "collapse;width:100%}th,td{border:1px solid #d8cfbe;padding:8px;text-align:left}th{background:"
                        "#eadfcd}"),
              std::string::npos);
    EXPECT_NE(page.find("<th>ID</th><th>User</th><th>Action</th><th>Status</th><th>Target</th><th>Details</th>"
                        "<th>Timestamp</th>"),
              std::string::npos);
    // Body rows open with the same tag, so a count of one means the header row stands alone.
    EXPECT_EQ(count_of(page, "<tr>"), 1u);
    EXPECT_FALSE(page.ends_with("\n"));
}

// Gives the tests that need a private home a suite of their own, since GoogleTest does not allow
// TEST and TEST_F under one suite name.
class AuditReportTest : public RuntimeTest {};

TEST_F(AuditReportTest, SignedReportVerifiesAndBreaksWhenOneCharacterChanges) {
    log_audit("owner", "login", "", "success", "Local session started");
    log_audit("owner", "encrypt", "/home/owner/Belgeler/\xC3\xB6zel.txt", "success", "");
    // The test creates neither level of this folder; the export has to make both.
    const auto folder = home_.home() / "out" / "reports";
    const auto [report, sig] = export_signed_audit_report(folder);
    EXPECT_EQ(report, folder / "audit_report.json");
    EXPECT_EQ(sig, folder / "audit_report.sig");

    const std::string text = read_file(report);
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text.find("\xC3"), std::string::npos) << "ASCII only";
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_EQ(parsed["items"].size(), 2u);
    // The entry logged second comes first in the report.
    EXPECT_EQ(parsed["items"][0]["action"], "encrypt");
    EXPECT_EQ(parsed["items"][0]["target_path"], "/home/owner/Belgeler/\xC3\xB6zel.txt");
    EXPECT_EQ(parsed["items"][1]["action"], "login");

    const std::string sig_text = read_file(sig);
    // An HMAC-SHA-256 is 32 bytes, so 64 hex digits and no newline after them.
    ASSERT_EQ(sig_text.size(), 64u);
    const std::string key = get_or_create_audit_signing_key();
    // The signature is taken over the file's exact bytes, so formatting the same JSON differently
    // would also break it.
    EXPECT_EQ(sig_text, to_hex(hmac_sha256(key, text)));

    std::string changed = text;
    // Turns "login" into "Login". The text remains valid JSON of the same length, so the signature
    // is what reveals the change.
    changed[changed.find("login")] = 'L';
    EXPECT_NE(to_hex(hmac_sha256(key, changed)), sig_text);
    write_file(report, changed);
    // The signature is still that of the first text, while the file now holds the altered one.
    EXPECT_FALSE(verify_signed_file(report, sig_text));
}

TEST_F(AuditReportTest, ReportsHoldTheNewestEntriesNewestFirst) {
    // One unit of work for all rows keeps the test fast.
    with_connection([](EncryptedSQLiteConnection& conn) {
        // The tables must exist before rows are logged through this connection, as nothing has
        // used the store of this home yet.
        init_database(conn);
        for (int i = 1; i <= 1200; ++i) log_audit(conn, "owner", "encrypt", "/f/" + std::to_string(i), "success", "");
    });
    const auto folder = home_.home() / "reports";
    const auto report = nlohmann::json::parse(read_file(export_signed_audit_report(folder).first));
    ASSERT_EQ(report["items"].size(), 1000u);
    // Of the ids 1 to 1200 the newest 1000 are kept, which leaves 1200 down to 201.
    EXPECT_EQ(report["items"].front()["id"], 1200);
    EXPECT_EQ(report["items"].back()["id"], 201);

    const std::string page = read_file(export_printable_compliance_report(folder));
    // Counts body rows only, as the header row goes on with a th cell. The page stops at 250 rows,
    // ids 1200 down to 951, so 950 must be absent.
    EXPECT_EQ(count_of(page, "<tr><td>"), 250u);
    EXPECT_LT(page.find("<tr><td>1200</td>"), page.find("<tr><td>951</td>"));
    EXPECT_EQ(page.find("<tr><td>950</td>"), std::string::npos);
}

TEST_F(AuditReportTest, ExportsReplaceTheirFilesAndTheSnapshotIsWritten) {
    const auto folder = home_.home() / "reports";
    log_audit("owner", "login", "", "success", "first");
    const auto page = export_printable_compliance_report(folder);
    log_audit("owner", "login", "", "success", "second");
    // The second export returns the same path, so the page is rewritten in place and not stored
    // beside the old one.
    EXPECT_EQ(export_printable_compliance_report(folder), page);
    EXPECT_NE(read_file(page).find("second"), std::string::npos);

    // An ordered_json keeps members in the order given here, where the plain json type would sort
    // them by name.
    nlohmann::ordered_json snapshot = {{"settings", {{"config", {{"app_mode", "production"}}}}},
                                       {"collections", nlohmann::ordered_json::array()},
                                       {"audit_signing_key_present", true},
                                       {"snapshot_id", "0123456789abcdef0123456789abcdef"},
                                       {"created_at", "T \xC3\xA9"}};
    const auto path = write_metadata_snapshot(folder, snapshot);
    EXPECT_EQ(path, folder / "metadata_snapshot.json");
    const std::string text = read_file(path);
    EXPECT_EQ(text, snapshot.dump(2, ' ', true));
    EXPECT_NE(text.find("\"created_at\": \"T \\u00e9\""), std::string::npos);
}

TEST_F(AuditReportTest, MissingTargetAndDetailsAreNullInTheReportAndEmptyInThePage) {
    // Logged with empty texts, to tell them apart from the NULL columns inserted below.
    log_audit("owner", "login", "", "success", "");
    with_connection([](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        // Rows kept from older installations may hold NULL in these columns.
        conn.execute(
            "INSERT INTO audit_logs (username, action, target_path, status, details, created_at) "
            "VALUES ('owner', 'legacy', NULL, 'success', NULL, '2023-01-01T00:00:00+00:00')");
        conn.execute(
            "INSERT INTO audit_logs (username, action, target_path, status, details, created_at) "
            "VALUES ('owner', 'legacy', '/f', 'success', NULL, '2023-01-01T00:00:00+00:00')");
    });
    const auto folder = home_.home() / "reports";
    const auto [report, sig] = export_signed_audit_report(folder);
    const auto items = nlohmann::json::parse(read_file(report))["items"];
    ASSERT_EQ(items.size(), 3u);
    // Both legacy rows have the same created_at, so the date cannot order them; the one inserted
    // last comes first.
    EXPECT_EQ(items[0]["target_path"], "/f");
    EXPECT_TRUE(items[0]["details"].is_null());
    EXPECT_TRUE(items[1]["target_path"].is_null());
    EXPECT_TRUE(items[1]["details"].is_null());
    EXPECT_EQ(items[2]["target_path"], "") << "an empty text stays an empty text";
    EXPECT_EQ(items[2]["details"], "");
    EXPECT_TRUE(verify_signed_file(report, read_file(sig)));

    const std::string page = read_file(export_printable_compliance_report(folder));
    // The page has no way to show the difference between NULL and empty text: both become an empty
    // cell.
    EXPECT_NE(page.find("<td>legacy</td><td>success</td><td></td><td></td>"), std::string::npos) << page;
}

TEST_F(AuditReportTest, ComplianceExportWritesThePageAndASnapshotWithoutSecrets) {
    log_audit("owner", "encrypt", "/home/owner/<i>x</i>.txt", "success", "");
    // Creating the key first makes the snapshot's presence flag true and gives the test a value to
    // search for.
    const std::string key = get_or_create_audit_signing_key();
    set_config("watermark_text", "J\xC3\xB6rg");
    // Takes no folder: both the page and the snapshot go to the reports folder of the application
    // directory.
    const auto page = export_compliance_report();
    EXPECT_EQ(page, app_dir() / "reports" / "compliance_report.html");
    EXPECT_NE(read_file(page).find("<td>/home/owner/&lt;i&gt;x&lt;/i&gt;.txt</td>"), std::string::npos);

    const std::string text = read_file(app_dir() / "reports" / "metadata_snapshot.json");
    // The cast matters where char is signed: a byte such as C3 would be negative there and pass as
    // less than 0x80.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "ASCII escapes";
    EXPECT_NE(text.find("J\\u00f6rg"), std::string::npos);
    const auto snapshot = nlohmann::ordered_json::parse(text);
    // Parsing into ordered_json keeps the member order, so dumping again gives the same text only
    // if the file used this layout.
    EXPECT_EQ(text, snapshot.dump(2, ' ', true)) << "indented by 2";
    std::vector<std::string> keys;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"settings", "collections", "audit_signing_key_present", "snapshot_id",
                                              "created_at"}));
    EXPECT_EQ(snapshot["audit_signing_key_present"], true);
    EXPECT_EQ(text.find(key), std::string::npos) << "the signing key itself is never written";
}

}  // namespace
}  // namespace marvolane::testing
