/*
 * Turns integrity, mail, audit and mode state into the text a window shows, passing most labels
 * through a lookup so that another language can replace the English. An integrity walk yields a
 * report, which becomes the dashboard lines. Two small caches decide whether an earlier report or
 * mail result may still be shown; the caller passes in the current time, so the age rules depend
 * on no hidden clock. The signature text ties a cached report to the state it was made under, so
 * the same inputs must go to both the lookup and the store.
 */
#include "flows/dashboard.h"

#include "engine/items.h"
#include "store/text.h"

namespace fs = std::filesystem;

namespace marvolane {

// The lookup is built once, on the first call, and lives until the program ends, so it can serve
// as the default for reference parameters. It copies the English text because a string_view owns
// nothing.
const LabelLookup& english_labels() {
    static const LabelLookup lookup = [](std::string_view, std::string_view english) { return std::string(english); };
    return lookup;
}

// Only the label is looked up; the value is appended as given, so a caller wanting a translated
// value translates it first, as with on_off().
std::string labelled(const LabelLookup& labels, std::string_view key, std::string_view english, std::string_view value) {
    return labels(key, english) + ": " + std::string(value);
}

std::string on_off(const LabelLookup& labels, bool on) { return on ? labels("value_on", "on") : labels("value_off", "off"); }
std::string yes_no(const LabelLookup& labels, bool yes) {
    return yes ? labels("value_yes", "yes") : labels("value_no", "no");
}
std::string true_false(const LabelLookup& labels, bool value) {
    return value ? labels("value_true", "True") : labels("value_false", "False");
}
std::string ok_invalid(const LabelLookup& labels, bool ok) {
    return ok ? labels("value_ok", "ok") : labels("value_invalid", "invalid");
}
std::string megabytes(const LabelLookup& labels, std::int64_t n) {
    return std::to_string(n) + " " + labels("value_megabytes", "MB");
}

// ---- integrity report ------------------------------------------------------------------------

IntegrityReport walk_vault_integrity(const OperationContext& ctx, const fs::path& vault_root,
                                     const std::string& username) {
    // A stop requested beforehand ends the call before the collector starts.
    ctx.check_stop("Integrity report");
    const nlohmann::json found = collect_integrity_report(ctx, vault_root, username);
    IntegrityReport report;
    // A missing key leaves its default, while a value of the wrong type throws. The typed zero
    // makes value() return 64 bits; a plain 0 would read the count as an int.
    report.paused_jobs = found.value("paused_jobs", std::int64_t{0});
    report.plain_files = found.value("plain_files", std::int64_t{0});
    report.legacy_files = found.value("legacy_files", std::int64_t{0});
    report.repack_needed_files = found.value("repack_needed_files", std::int64_t{0});
    report.corrupted_items = found.value("corrupted_items", std::int64_t{0});
    report.mail_configured = found.value("mail_configured", false);
    report.secret_store = found.value("secret_store", std::string());
    return report;
}

// ---- dashboard -----------------------------------------------------------------------------

std::vector<std::string> build_dashboard_lines(const IntegrityReport& r, bool container_only, bool auto_unmount,
                                               bool mail_ready, const LabelLookup& labels) {
    // Captures by reference, which holds because the lambda is used only while the list below is
    // built. The order of that list is the order of the lines; the mail line shows the caller's
    // mail_ready, not the report's mail_configured.
    auto count = [&](const char* key, const char* english, std::int64_t n) {
        return labelled(labels, key, english, std::to_string(n));
    };
    return {
        count("dash_paused_jobs", "Paused jobs", r.paused_jobs),
        count("dash_plain_files", "Plain files", r.plain_files),
        count("dash_legacy_files", "Legacy files", r.legacy_files),
        count("dash_repack_needed", "Repack needed", r.repack_needed_files),
        count("dash_corrupted_items", "Corrupted items", r.corrupted_items),
        labelled(labels, "dash_mail_configured", "Mail configured", true_false(labels, mail_ready)),
        labelled(labels, "dash_secret_store", "Hardware secret store", r.secret_store),
        labelled(labels, "dash_container_only", "Container-only mode", on_off(labels, container_only)),
        labelled(labels, "dash_auto_unmount", "Auto-unmount", on_off(labels, auto_unmount)),
    };
}

// Equal inputs give equal text, so comparing two strings compares all six fields. A new input that
// affects the report must be added here too, or the old report would still match.
std::string dashboard_signature(const DashboardSignatureInputs& in) {
    // nlohmann::json keeps its keys sorted.
    nlohmann::json j;
    j["user"] = in.user;
    j["file_count"] = in.file_count;
    j["container_only"] = in.container_only;
    j["mounted_required"] = in.mounted_required;
    j["mounted"] = in.mounted;
    j["runtime_risk"] = in.runtime_risk;
    return j.dump();
}

// Exactly 4000 ms still counts as fresh; 4001 ms does not. The pointer refers into the cache, so
// use it before the next store() or clear().
const IntegrityReport* IntegrityReportCache::reusable(const std::string& signature, DashboardClock::time_point now) const {
    if (!report_ || signature != signature_) return nullptr;
    if (now - time_ > kMaxAge) return nullptr;
    return &*report_;
}

void IntegrityReportCache::store(IntegrityReport report, std::string signature, DashboardClock::time_point now) {
    report_ = std::move(report);
    signature_ = std::move(signature);
    time_ = now;
}

std::optional<MailDiagnostics> MailDiagnosticsCache::reusable(DashboardClock::time_point now, bool force,
                                                              std::chrono::milliseconds max_age) const {
    // An empty message counts as no result, whatever its age. The result is a copy, so a later
    // store() does not affect it.
    if (force || !value_ || value_->message.empty()) return std::nullopt;
    if (now - time_ > max_age) return std::nullopt;
    return value_;
}

void MailDiagnosticsCache::store(MailDiagnostics value, DashboardClock::time_point now) {
    value_ = std::move(value);
    time_ = now;
}

std::string mail_stat_value(const MailDiagnostics& d, const std::string& onboarding_sender) {
    if (d.ok) return "Ready";
    // find() of an empty string succeeds at position 0, so without the first test an unset sender
    // would match every message. The sender is compared case-sensitively, the recipient phrase
    // below in lower case.
    const bool names_sender = !onboarding_sender.empty() && d.message.find(onboarding_sender) != std::string::npos;
    if (names_sender || text::ascii_lower(d.message).find("test recipient") != std::string::npos) return "Test";
    return "Missing";
}

// ---- audit tab -----------------------------------------------------------------------------

std::string audit_tab_line(const AuditLogRow& row) {
    // Both choices are lvalues, so the reference binds without a copy. With both empty the line
    // ends in " | ".
    const std::string& last = !row.target_path.empty() ? row.target_path : row.details;
    return std::to_string(row.id) + " | " + row.username + " | " + row.action + " | " + row.status + " | " + last;
}

std::string audit_tab_text(const std::vector<AuditLogRow>& rows, const LabelLookup& labels) {
    if (rows.empty()) return labels("no_audit_records", "No audit records");
    std::string out;
    for (const auto& row : rows) {
        // The break goes before each line but the first, so the text has no trailing newline. A
        // line is never empty, since it holds at least the id and separators.
        if (!out.empty()) out += "\n";
        out += audit_tab_line(row);
    }
    return out;
}

// ---- header --------------------------------------------------------------------------------

std::string runtime_note_key(bool runtime_risk, bool config_signature_valid) {
    return !runtime_risk && config_signature_valid ? "runtime_guarded" : "runtime_risk_detected";
}

// The posture is tested first and wins over the switch. Strict mode requested without the full
// posture shows both badge keys, so the owner sees that it is not fully in force.
ZeroKnowledgeBadge zero_knowledge_badge(bool strict_posture, bool strict_requested) {
    if (strict_posture) return {{"strict_zero_badge"}, "strict_zero_summary"};
    if (strict_requested) return {{"strict_zero_badge", "strict_zero_off"}, "strict_zero_summary"};
    return {{"strict_zero_off"}, "strict_zero_mode_copy"};
}

}  // namespace marvolane
