#pragma once
// Reports of the audit chain: the signed JSON report (newest 1000 entries, detached HMAC under
// the audit signing key) and the printable HTML compliance page (newest 250 entries).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/audit.h"

namespace marvolane {

inline constexpr int kAuditReportEntries = 1000;
inline constexpr int kComplianceReportEntries = 250;

// "&", "<", ">", '"' and "'" as character entities.
std::string html_escape(std::string_view text);

// The report text: {"items": [...]} indented by 2, ASCII escapes, no trailing line feed. (The
// export writes a target or details column that holds NULL as null.)
std::string render_audit_report_json(const std::vector<AuditLogRow>& rows);
// The printable page, lines joined by line feeds.
std::string render_compliance_report_html(const std::vector<AuditLogRow>& rows);

// Writes audit_report.json and audit_report.sig into `folder` (created with its parents).
// Returns the report path and the signature path.
std::pair<std::filesystem::path, std::filesystem::path> export_signed_audit_report(const std::filesystem::path& folder);

// Writes compliance_report.html into `folder` (created with its parents); returns its path.
std::filesystem::path export_printable_compliance_report(const std::filesystem::path& folder);

// Writes metadata_snapshot.json (indented by 2, ASCII escapes) into `folder`; returns its path.
std::filesystem::path write_metadata_snapshot(const std::filesystem::path& folder,
                                              const nlohmann::ordered_json& snapshot);

// The desktop's compliance export: compliance_report.html and metadata_snapshot.json (the
// snapshot of the access and settings records, no secrets) in the folder reports of the
// application directory. Returns the page path.
std::filesystem::path export_compliance_report();

// True when `signature_hex` is the HMAC of the file's bytes under the audit signing key.
bool verify_signed_file(const std::filesystem::path& file, const std::string& signature_hex);

}  // namespace marvolane
