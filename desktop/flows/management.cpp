/*
 * Collects the program's policy, integrity and backend state, then formats it for a management
 * tab, a central dialog and a health check. The work is split in two: read_management_data and
 * collect_health_inputs query the other modules and fill plain structures, while the text
 * functions use only those structures and a label lookup. The summary is JSON, read through small
 * tolerant helpers, so a missing section or a value of the wrong type becomes a default rather
 * than an exception. Lines that appear in more than one place come from shared helpers, which
 * keeps their labels and wording the same.
 */
#include "flows/management.h"

#include "engine/native_backend.h"
#include "mail/mailer.h"
#include "protection/protection.h"
#include "runtime/update_utils.h"
#include "store/access_records.h"
#include "store/access_summary.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

using Json = nlohmann::ordered_json;

// Accepts a boolean or an integer, where 1 is true and 0 is false. Everything else counts as off,
// including the string "true" and null. Calling find on a value that is not an object returns
// end(), so that case is off as well.
bool flag(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    return false;
}

// Values that are not strings are written as JSON, so an id of 7 becomes "7" and true becomes
// "true". Null and a missing key both give an empty string.
std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Only an integer is accepted: 8 is returned as it is, while 8.5 or "8" yields the fallback.
std::int64_t number(const Json& object, const char* key, std::int64_t fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// Returns a reference into the summary, so the result must not outlive it. A missing section
// yields a static empty object, which stays valid after the return and lets lookups be chained
// without a check at each step.
const Json& member(const Json& summary, const char* key) {
    static const Json empty = Json::object();
    const auto it = summary.find(key);
    return it == summary.end() ? empty : *it;
}

// A missing key arrives here as the empty object from member, which is not an array and therefore
// counts as 0.
std::int64_t list_size(const Json& summary, const char* key) {
    const Json& list = member(summary, key);
    return list.is_array() ? static_cast<std::int64_t>(list.size()) : 0;
}

// The line break depends on the text gathered so far, not on the position. An empty entry in the
// middle makes a blank line ("a", "", "b" gives a, a blank line, b), whereas empty entries at the
// start leave no trace.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += "\n";
        out += line;
    }
    return out;
}

// Text made of nothing but whitespace must return early, since there is no first character to cut
// from. Otherwise the length comes from both ends: for " ab " the first index is 1 and the last is
// 2, giving 2 characters.
std::string trimmed_text(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string native_state(const LabelLookup& labels, bool ready) {
    return ready ? labels("native_backend_ready", "Ready") : labels("native_backend_fallback", "Built-in software path");
}

// The first seven lines of the management tab, shared with the central dialog.
std::vector<std::string> control_lines(const ManagementData& d, const LabelLookup& labels) {
    const Json& controls = member(d.summary, "enterprise_controls");
    const Json& perf = member(d.summary, "performance_controls");
    // Entries that are not strings are skipped. If none remain, the line shows the "default" label
    // instead of an empty value.
    std::vector<std::string> extensions;
    if (const auto it = controls.find("preview_extensions"); it != controls.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_string()) extensions.push_back(e.get<std::string>());
    std::string extension_text;
    for (const auto& e : extensions) extension_text += (extension_text.empty() ? "" : ", ") + e;
    const std::string url = text_of(controls, "central_management_url");
    return {
        labelled(labels, "mgmt_air_gapped", "Air-gapped mode", on_off(labels, flag(controls, "air_gapped_mode"))),
        labelled(labels, "mgmt_offline_mfa", "Offline MFA", on_off(labels, flag(controls, "offline_mfa_enabled"))),
        labelled(labels, "mgmt_tpm_required", "TPM required", on_off(labels, flag(controls, "require_tpm_for_secrets"))),
        labelled(labels, "mgmt_central_url", "Central URL",
                 url.empty() ? labels("value_not_configured", "not configured") : url),
        labelled(labels, "mgmt_preview_extensions", "Preview extensions",
                 extension_text.empty() ? labels("value_default", "default") : extension_text),
        labelled(labels, "mgmt_chunk_size", "Chunk size", megabytes(labels, number(perf, "chunk_size_mb", 8))),
        labelled(labels, "mgmt_ram_limit", "Open/preview RAM limit", megabytes(labels, number(perf, "ram_open_mb", 32))),
    };
}

std::string risk_line(const LabelLookup& labels, bool risk) {
    return labelled(labels, "mgmt_runtime_risk", "Runtime risk", yes_no(labels, risk));
}
std::string signature_line(const LabelLookup& labels, bool valid) {
    return labelled(labels, "mgmt_config_signature", "Config signature", ok_invalid(labels, valid));
}

// This is the posture the summary reports, which may differ from strict_requested, the setting the
// owner asked for.
bool strict_posture(const ManagementData& d) { return flag(member(d.summary, "zero_knowledge_posture"), "strict_zero_knowledge"); }

}  // namespace

// Keeps both the requested strict mode and the summary that holds the reported posture, because
// central_management_view needs the two to tell "asked for" from "in effect". The flag is handed
// to the integrity check, so the caller decides whether that check is forced.
ManagementData read_management_data(bool force_guard) {
    ManagementData d;
    d.summary = get_management_summary();
    d.guard = check_runtime_integrity(force_guard);
    d.config_signature_valid = verify_config_signature().valid;
    d.strict_requested = get_enterprise_controls().strict_zero_knowledge_mode;
    const NativeBackendStatus native = backend_status();
    d.native_ready = native.available;
    d.native_version = native.version;
    return d;
}

std::string management_tab_text(const ManagementData& d, const LabelLookup& labels) {
    const Json& posture = member(d.summary, "zero_knowledge_posture");
    std::vector<std::string> lines = control_lines(d, labels);
    lines.push_back(risk_line(labels, d.guard.has_runtime_risk));
    lines.push_back(signature_line(labels, d.config_signature_valid));
    // An empty entry becomes a blank line between groups once the lines are joined.
    lines.emplace_back();
    lines.push_back(labelled(labels, "mgmt_managed_users", "Managed users", std::to_string(list_size(d.summary, "managed_users"))));
    lines.push_back(labelled(labels, "mgmt_trusted_devices", "Trusted devices", std::to_string(list_size(d.summary, "trusted_devices"))));
    lines.push_back(labelled(labels, "mgmt_policy_snapshots", "Policy snapshots", std::to_string(list_size(d.summary, "policy_snapshots"))));
    lines.emplace_back();
    lines.push_back(labelled(labels, "mgmt_strict_zero_knowledge", "Strict zero-knowledge",
                             yes_no(labels, flag(posture, "strict_zero_knowledge"))));
    lines.push_back(labelled(labels, "mgmt_local_first", "Local-first workspace", yes_no(labels, flag(posture, "local_first_workspace"))));
    lines.push_back(labelled(labels, "mgmt_server_plaintext", "Server-side plaintext",
                             yes_no(labels, flag(posture, "server_side_plaintext"))));
    lines.emplace_back();
    lines.push_back(text_of(posture, "notes"));
    // When the posture has no notes, the joined text ends in a blank separator; trimming removes
    // it.
    return trimmed_text(joined(lines));
}

CentralManagementView central_management_view(const ManagementData& d, const LabelLookup& labels) {
    CentralManagementView v;
    const bool strict = strict_posture(d);
    // Three cases, tested in this order: strict posture in effect, strict mode requested but not
    // in effect, and neither. Testing the request first would hide the difference between the
    // first two.
    v.subtitle_key = strict ? "strict_zero_summary" : d.strict_requested ? "strict_zero_mode_copy" : "mgmt_subtitle";
    const Json& perf = member(d.summary, "performance_controls");
    v.side_lines = {
        labels("mgmt_side_users", "Users") + " " + std::to_string(list_size(d.summary, "managed_users")),
        labels("mgmt_side_devices", "Devices") + " " + std::to_string(list_size(d.summary, "trusted_devices")),
        labels("mgmt_side_snapshots", "Snapshots") + " " + std::to_string(list_size(d.summary, "policy_snapshots")),
        labels("mgmt_side_chunk", "Chunk") + " " + megabytes(labels, number(perf, "chunk_size_mb", 8)),
    };

    // Starts from the same seven lines as the tab and adds the native backend before the risk and
    // signature lines, so a change in control_lines shows in both places.
    std::vector<std::string> enterprise = control_lines(d, labels);
    enterprise.push_back(labelled(labels, "mgmt_native_backend", "Native backend", native_state(labels, d.native_ready)));
    enterprise.push_back(labelled(labels, "mgmt_native_version", "Native version", d.native_version));
    enterprise.push_back(risk_line(labels, d.guard.has_runtime_risk));
    enterprise.push_back(signature_line(labels, d.config_signature_valid));
    v.enterprise = joined(enterprise);

    // Shared by the three lists below: the callback turns one JSON row into one line. A missing
    // key, a value that is not an array and an empty array all end in the translated "nothing
    // here" sentence, so a panel is not left blank. It captures locals by reference and must not
    // be kept beyond this call.
    auto rows = [&](const char* key, const char* empty_key, const char* empty_english, auto&& line) {
        std::vector<std::string> out;
        const Json& list = member(d.summary, key);
        if (list.is_array())
            for (const auto& row : list) out.push_back(line(row));
        return out.empty() ? labels(empty_key, empty_english) : joined(out);
    };
    v.users = rows("managed_users", "mgmt_no_users", "No managed users.", [](const Json& r) {
        return text_of(r, "username") + " | " + text_of(r, "role_name") + " | " + text_of(r, "status") + " | " +
               text_of(r, "email");
    });
    // The trusted value is written as a fixed True or False and does not go through the label
    // lookup, unlike the posture lines below. A row without the key reads False.
    v.devices = rows("trusted_devices", "mgmt_no_devices", "No trusted devices.", [](const Json& r) {
        return text_of(r, "device_label") + " | " + text_of(r, "device_fingerprint") +
               " | trusted=" + (flag(r, "trusted") ? "True" : "False");
    });
    v.snapshots = rows("policy_snapshots", "mgmt_no_snapshots", "No policy snapshots.", [](const Json& r) {
        return "#" + text_of(r, "id") + " | " + text_of(r, "policy_name") + " | " + text_of(r, "created_at");
    });

    const Json& posture = member(d.summary, "zero_knowledge_posture");
    // Has two cases where the subtitle has three: a mode that is merely requested gets the same
    // introduction as one that is not.
    v.posture_intro_key = strict ? "strict_zero_summary" : "strict_zero_mode_copy";
    // Uses the true/false wording, while management_tab_text shows the same three flags as yes/no.
    v.posture = joined({
        labelled(labels, "mgmt_strict_zero_knowledge", "Strict zero-knowledge", true_false(labels, flag(posture, "strict_zero_knowledge"))),
        labelled(labels, "mgmt_local_first", "Local-first workspace", true_false(labels, flag(posture, "local_first_workspace"))),
        labelled(labels, "mgmt_server_plaintext", "Server-side plaintext", true_false(labels, flag(posture, "server_side_plaintext"))),
        "",
        text_of(posture, "notes"),
    });
    return v;
}

// ---- health check ----------------------------------------------------------------------------

HealthInputs collect_health_inputs(const OperationContext& ctx, const HealthRequest& request,
                                   MailDiagnostics* mail_used) {
    // Gathers everything the health check prints, so that health_check_lines needs no further
    // queries. Apart from the update source, an exception from one of these calls ends the
    // collection and reaches the caller.
    HealthInputs in;
    MailDiagnostics mail;
    // Diagnostics supplied by the caller are reused, and a new mail query is made only when there
    // are none. Whichever result was used is handed back through mail_used, which may be null.
    if (request.mail) {
        mail = *request.mail;
    } else {
        const MailResult fresh = get_mail_diagnostics();
        mail = {fresh.ok, fresh.message};
    }
    if (mail_used) *mail_used = mail;
    in.mail_message = mail.message;
    in.owner_email = get_owner_email();
    in.vault_root = request.vault_root;
    in.watcher_running = request.watcher_running;
    // A failure to find the update source becomes the text of its own line, so the remaining
    // checks still run and the owner sees the reason.
    try {
        in.update_source = get_update_manifest_source();
    } catch (const std::exception& e) {
        in.update_source = e.what();
    }
    std::error_code ec;
    // The walk runs only on an existing directory; the error code turns an unreadable path into
    // "no directory" instead of an exception. Without a walk the report stays unset, which the
    // formatter handles. The signed-in user is preferred, with the primary user used when nobody
    // is signed in.
    if (fs::is_directory(request.vault_root, ec))
        in.vault_report = walk_vault_integrity(
            ctx, request.vault_root, request.session_user.empty() ? request.primary_user : request.session_user);
    in.session_timeout_minutes = get_session_timeout_minutes(15);
    in.trusted_devices = static_cast<std::int64_t>(list_trusted_devices(request.primary_user).size());
    in.extension_policies = static_cast<std::int64_t>(list_extension_policies().size());
    // Notes and password items are looked up by the signed-in user, so without a session both
    // counts keep their initial values. Trusted devices above are looked up by the primary user
    // and need no session.
    if (!request.session_user.empty()) {
        in.secure_notes = static_cast<std::int64_t>(list_secure_notes(request.session_user).size());
        in.password_items = static_cast<std::int64_t>(list_secure_items(request.session_user, "password").size());
    }
    const PerformanceControls perf = get_performance_controls();
    in.chunk_size_mb = perf.chunk_size_mb;
    in.ram_open_mb = perf.ram_open_mb;
    const NativeBackendStatus native = backend_status();
    in.native_ready = native.available;
    in.native_version = native.version;
    const ProtectionBackendStatus protection = protection_backend_status();
    in.protection_mode = protection.mode;
    in.protection_available = protection.available;
    // Passes true every time, whereas read_management_data leaves that choice to its caller.
    in.guard = check_runtime_integrity(true);
    in.config_signature_valid = verify_config_signature().valid;
    return in;
}

// Without a vault report the secret store reads "unknown" and the repack count reads 0, so that 0
// can also mean the vault was not walked. An empty owner address shows "initialized" on the
// database line.
std::vector<std::string> health_check_lines(const HealthInputs& in, const LabelLookup& labels) {
    // Joins the names with commas, or gives the "none" label for an empty list, so a line with no
    // findings still shows a value.
    auto names = [&](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& name : list) out += (out.empty() ? "" : ", ") + name;
        return out.empty() ? labels("value_none", "none") : out;
    };
    const auto count = [](std::int64_t n) { return std::to_string(n); };
    return {
        labelled(labels, "health_mail", "Mail", in.mail_message),
        labelled(labels, "health_database", "Database",
                 in.owner_email.empty() ? labels("value_initialized", "initialized") : in.owner_email),
        labelled(labels, "health_vault_root", "Vault root", in.vault_root.string()),
        labelled(labels, "health_watcher", "Watcher",
                 in.watcher_running ? labels("value_running", "running") : labels("value_stopped", "stopped")),
        labelled(labels, "health_update_source", "Update source", in.update_source),
        labelled(labels, "health_secret_store", "Secret store",
                 in.vault_report ? in.vault_report->secret_store : labels("value_unknown", "unknown")),
        labelled(labels, "dash_repack_needed", "Repack needed", count(in.vault_report ? in.vault_report->repack_needed_files : 0)),
        labelled(labels, "health_session_timeout", "Session timeout",
                 std::to_string(in.session_timeout_minutes) + " " + labels("value_minutes", "minute(s)")),
        labelled(labels, "mgmt_trusted_devices", "Trusted devices", count(in.trusted_devices)),
        labelled(labels, "health_extension_policies", "Extension policies", count(in.extension_policies)),
        labelled(labels, "health_secure_notes", "Secure notes", count(in.secure_notes)),
        labelled(labels, "health_password_items", "Password items", count(in.password_items)),
        labelled(labels, "mgmt_chunk_size", "Chunk size", megabytes(labels, in.chunk_size_mb)),
        labelled(labels, "mgmt_ram_limit", "Open/preview RAM limit", megabytes(labels, in.ram_open_mb)),
        labelled(labels, "mgmt_native_backend", "Native backend", native_state(labels, in.native_ready)),
        labelled(labels, "health_native_version", "Native backend version", in.native_version),
        labelled(labels, "health_protection_helper", "Protection helper",
                 in.protection_mode + " / " +
                     (in.protection_available ? labels("value_available", "available") : labels("value_fallback", "fallback"))),
        risk_line(labels, in.guard.has_runtime_risk),
        labelled(labels, "health_reverse_tools", "Reverse tools", names(in.guard.reverse_tools)),
        labelled(labels, "health_debugger_flags", "Debugger flags", names(in.guard.debugger_flags)),
        signature_line(labels, in.config_signature_valid),
    };
}

}  // namespace marvolane
