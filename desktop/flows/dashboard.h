#pragma once
// What the window's integrity dashboard, audit tab and header badges say, without Qt: the lines,
// the caching rules of the integrity report and of the mail diagnostics, and the integrity walk
// with progress and a stop request.
//
// Labels go through a LabelLookup so the window can show them in the owner's language; the
// English texts are the defaults (and what the terminal and the tests see).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/operation.h"
#include "store/audit.h"
#include "store/errors.h"

namespace marvolane {

// The text of `key` in the window's language, or `english` when it has none.
using LabelLookup = std::function<std::string(std::string_view key, std::string_view english)>;
// Answers the English text for every key.
const LabelLookup& english_labels();

// "<label>: <value>".
std::string labelled(const LabelLookup& labels, std::string_view key, std::string_view english, std::string_view value);
// The words of switches and states: on/off, yes/no, True/False, ok/invalid.
std::string on_off(const LabelLookup& labels, bool on);
std::string yes_no(const LabelLookup& labels, bool yes);
std::string true_false(const LabelLookup& labels, bool value);
std::string ok_invalid(const LabelLookup& labels, bool ok);
// "<n> MB".
std::string megabytes(const LabelLookup& labels, std::int64_t n);

// ---- integrity report ------------------------------------------------------------------------

struct IntegrityReport {
    std::int64_t paused_jobs = 0;
    std::int64_t plain_files = 0;
    std::int64_t legacy_files = 0;
    std::int64_t repack_needed_files = 0;
    std::int64_t corrupted_items = 0;   // every file that is neither ok, plain, legacy nor repack-needed
    bool mail_configured = false;
    std::string secret_store;

    bool operator==(const IntegrityReport&) const = default;
};

// Inspects every regular file below `vault_root` (links are not followed). The context gets the
// files inspected against the files found, and its stop request ends the walk before the next
// file with OperationStopped (no report is made). A missing vault root counts no files.
IntegrityReport walk_vault_integrity(const OperationContext& ctx, const std::filesystem::path& vault_root,
                                     const std::string& username);

// ---- dashboard -----------------------------------------------------------------------------

std::vector<std::string> build_dashboard_lines(const IntegrityReport& report, bool container_only, bool auto_unmount,
                                               bool mail_ready, const LabelLookup& labels = english_labels());

inline constexpr const char* kDashboardUnmountedText =
    "Configured VHD container is not mounted. Vault features are paused until the secure container is attached.";

// What a cached integrity report depends on.
struct DashboardSignatureInputs {
    std::string user;           // the session's user name, "" while locked
    std::int64_t file_count = 0;
    bool container_only = false;
    bool mounted_required = false;
    bool mounted = true;
    bool runtime_risk = false;
};
// The JSON text of the inputs with the keys sorted.
std::string dashboard_signature(const DashboardSignatureInputs& inputs);

using DashboardClock = std::chrono::steady_clock;

// The last integrity report, reused while its signature is unchanged and it is younger than
// 4 seconds.
class IntegrityReportCache {
public:
    static constexpr std::chrono::milliseconds kMaxAge{4000};
    const IntegrityReport* reusable(const std::string& signature, DashboardClock::time_point now) const;
    void store(IntegrityReport report, std::string signature, DashboardClock::time_point now);
    void clear() { report_.reset(); }
    const std::optional<IntegrityReport>& last() const { return report_; }

private:
    std::optional<IntegrityReport> report_;
    std::string signature_;
    DashboardClock::time_point time_{};
};

// The last mail diagnostics, reused for 15 seconds unless their message is empty.
struct MailDiagnostics {
    bool ok = false;
    std::string message;
};
class MailDiagnosticsCache {
public:
    static constexpr std::chrono::milliseconds kMaxAge{15000};
    std::optional<MailDiagnostics> reusable(DashboardClock::time_point now, bool force = false,
                                            std::chrono::milliseconds max_age = kMaxAge) const;
    void store(MailDiagnostics value, DashboardClock::time_point now);
    const std::optional<MailDiagnostics>& last() const { return value_; }

private:
    std::optional<MailDiagnostics> value_;
    DashboardClock::time_point time_{};
};

// The hidden mail stat: "Ready" when the diagnostics are ok, "Test" when the message names the
// onboarding sender or a test recipient, else "Missing".
std::string mail_stat_value(const MailDiagnostics& diagnostics, const std::string& onboarding_sender);

// ---- audit tab -----------------------------------------------------------------------------

inline constexpr int kAuditTabRows = 30;
// id | user | action | status | (target, else details, else "").
std::string audit_tab_line(const AuditLogRow& row);
// One line per row, or the text of no_audit_records.
std::string audit_tab_text(const std::vector<AuditLogRow>& rows, const LabelLookup& labels = english_labels());

// ---- header --------------------------------------------------------------------------------

// runtime_guarded when there is no runtime risk and the settings signature is valid, else
// runtime_risk_detected.
std::string runtime_note_key(bool runtime_risk, bool config_signature_valid);

struct ZeroKnowledgeBadge {
    std::vector<std::string> text_keys;  // joined by " · "
    std::string tooltip_key;
};
// `strict_posture`: strict mode with recovery reset off and container-only mode on;
// `strict_requested`: the strict-mode switch alone.
ZeroKnowledgeBadge zero_knowledge_badge(bool strict_posture, bool strict_requested);

}  // namespace marvolane
