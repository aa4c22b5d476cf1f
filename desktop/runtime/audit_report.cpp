/*
 * Turns audit log rows into two kinds of report and checks detached signatures. The signed path
 * reads rows and their NULL flags from the database, renders one JSON string, computes an HMAC
 * over exactly that string and writes report and signature as two files. The compliance path
 * renders rows as an HTML page, and the desktop export adds a metadata snapshot beside it.
 * Verification recomputes the HMAC from a file's bytes under the key from the same source, so any
 * change to the bytes of a signed report makes its signature fail.
 */
#include "runtime/audit_report.h"

#include <unordered_map>

#include "runtime/runtime_io.h"
#include "store/access_summary.h"
#include "store/audit.h"
#include "base/bytes.h"
#include "store/schema.h"
#include "store/secure_db.h"

namespace marvolane {

namespace {

using ojson = nlohmann::ordered_json;

// One row of the JSON report; a target or details column that holds NULL is written as null.
struct AuditReportRow {
    AuditLogRow row;
    // The flags travel beside the row so that the renderer can write null for a NULL column
    // instead of the text held in the row. Both default to false, meaning the row's text is used.
    bool target_missing = false;
    bool details_missing = false;
};

// Returns the key by value, so each caller holds its own copy and has to wipe it after use.
std::string signing_key() {
    return get_or_create_audit_signing_key();
}

// The newest rows, with which of them hold NULL in target_path or details (read in the same
// unit of work, so both lists describe the same rows).
std::vector<AuditReportRow> newest_report_rows(int limit) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        std::vector<AuditReportRow> out;
        for (auto& r : list_audit_logs(conn, limit)) out.push_back({std::move(r), false, false});
        std::unordered_map<std::int64_t, std::pair<bool, bool>> missing;
        // Only rows with at least one NULL are fetched. The same limit is enough here: among the
        // newest N rows at most N can hold a NULL, and those come first in descending id order.
        for (const auto& r : conn.query(
                 "SELECT id, target_path IS NULL AS t, details IS NULL AS d FROM audit_logs "
                 "WHERE target_path IS NULL OR details IS NULL ORDER BY id DESC LIMIT ?",
                 {static_cast<std::int64_t>(limit)})) {
            // A row with a NULL target and a filled details column is stored as {true, false}.
            missing[r.integer("id")] = {r.integer("t") != 0, r.integer("d") != 0};
        }
        // Matched by id, not by position, because the second list skips rows without NULLs. A row
        // absent from the map keeps both flags false.
        for (auto& r : out) {
            if (auto it = missing.find(r.row.id); it != missing.end()) {
                r.target_missing = it->second.first;
                r.details_missing = it->second.second;
            }
        }
        return out;
    });
}

// The ordered JSON type keeps keys in insertion order, so moving an assignment changes the
// report's bytes and with them its signature. No rows give an empty "items" array.
std::string render_report_rows(const std::vector<AuditReportRow>& rows) {
    ojson items = ojson::array();
    for (const auto& rr : rows) {
        const AuditLogRow& r = rr.row;
        ojson item = ojson::object();
        item["id"] = r.id;
        item["username"] = r.username;
        item["action"] = r.action;
        item["target_path"] = rr.target_missing ? ojson(nullptr) : ojson(r.target_path);
        item["status"] = r.status;
        item["details"] = rr.details_missing ? ojson(nullptr) : ojson(r.details);
        item["created_at"] = r.created_at;
        item["previous_hash"] = r.previous_hash;
        item["entry_hash"] = r.entry_hash;
        items.push_back(std::move(item));
    }
    ojson report = ojson::object();
    report["items"] = std::move(items);
    return report.dump(2, ' ', true, ojson::error_handler_t::replace);
}

}  // namespace

// Works in a single pass over the input, so the ampersands it inserts are not escaped again: a<b&c
// becomes a&lt;b&amp;c. Both quote characters are covered, which also suits quoted attribute
// values.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

// Plain rows carry no NULL information, so both flags stay false and this form never writes null
// for target or details.
std::string render_audit_report_json(const std::vector<AuditLogRow>& rows) {
    std::vector<AuditReportRow> wrapped;
    wrapped.reserve(rows.size());
    for (const auto& r : rows) wrapped.push_back({r, false, false});
    return render_report_rows(wrapped);
}

std::string render_compliance_report_html(const std::vector<AuditLogRow>& rows) {
    // Every cell is outside input (user names, paths, details): escaped, after dropping bytes
    // that are not UTF-8 so the page stays valid for the declared character set.
    auto cell = [](const std::string& v) {
        return "<td>" + html_escape(drop_invalid_utf8(v)) + "</td>";
    };
    std::vector<std::string> lines;
    lines.emplace_back("<!DOCTYPE html>");
    lines.emplace_back("<html>");
    lines.emplace_back("<head>");
    lines.emplace_back("<meta charset=\"utf-8\">");
    lines.emplace_back("<title>Marvolane Compliance Report</title>");
    lines.emplace_back(
        "<style>body{font-family:Segoe UI,sans-serif;background:#faf7f0;color:#221}table{border-collapse:collapse;"
        "width:100%}th,td{border:1px solid #d8cfbe;padding:8px;text-align:left}th{background:#eadfcd}</style>");
    lines.emplace_back("</head>");
    lines.emplace_back("<body>");
    lines.emplace_back("<h1>Marvolane Compliance Report</h1>");
    lines.emplace_back("<table>");
    lines.emplace_back(
        "<thead><tr><th>ID</th><th>User</th><th>Action</th><th>Status</th><th>Target</th><th>Details</th>"
        "<th>Timestamp</th></tr></thead>");
    lines.emplace_back("<tbody>");
    for (const auto& r : rows) {
        lines.push_back("<tr><td>" + std::to_string(r.id) + "</td>" + cell(r.username) + cell(r.action) +
                        cell(r.status) + cell(r.target_path) + cell(r.details) + cell(r.created_at) + "</tr>");
    }
    lines.emplace_back("</tbody>");
    lines.emplace_back("</table>");
    lines.emplace_back("</body>");
    lines.emplace_back("</html>");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line feed goes before every line but the first, so the page ends without one.
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::pair<std::filesystem::path, std::filesystem::path> export_signed_audit_report(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // The text is rendered once and kept: the HMAC and the file must come from the same string,
    // since a second rendering could pick up newer entries.
    const std::string report = render_report_rows(newest_report_rows(kAuditReportEntries));
    std::string key = signing_key();
    const Bytes mac = hmac_sha256(key, report);
    secure_wipe(key);
    const auto report_path = folder / "audit_report.json";
    const auto sig_path = folder / "audit_report.sig";
    write_file_atomic(report_path, report);
    write_file_atomic(sig_path, to_hex(mac));
    return {report_path, sig_path};
}

std::filesystem::path export_printable_compliance_report(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto path = folder / "compliance_report.html";
    write_file_atomic(path, render_compliance_report_html(list_audit_logs(kComplianceReportEntries)));
    return path;
}

std::filesystem::path write_metadata_snapshot(const std::filesystem::path& folder, const nlohmann::ordered_json& snapshot) {
    std::filesystem::create_directories(folder);
    const auto path = folder / "metadata_snapshot.json";
    write_file_atomic(path, snapshot.dump(2, ' ', true, ojson::error_handler_t::replace));
    return path;
}

std::filesystem::path export_compliance_report() {
    const auto folder = get_app_dir() / "reports";
    const auto page = export_printable_compliance_report(folder);
    write_metadata_snapshot(folder, export_metadata_snapshot());
    return page;
}

// An exception while hashing is passed on to the caller, not reported as false; the key is wiped
// on both paths.
bool verify_signed_file(const std::filesystem::path& file, const std::string& signature_hex) {
    std::string key = signing_key();
    std::string actual;
    try {
        actual = hmac_sha256_file_hex(file, key);
    } catch (...) {
        secure_wipe(key);
        throw;
    }
    secure_wipe(key);
    // Surrounding whitespace and upper-case digits are tolerated, so " AB12" followed by a line
    // feed compares as "ab12". An empty signature cannot match, because the computed one has 64
    // digits.
    const std::string expected = lower_copy(trim_copy(signature_hex));
    return constant_time_equal(actual, expected);
}

}  // namespace marvolane
