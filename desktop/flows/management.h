#pragma once
// What the management tab, the central management dialog and the health check say, without Qt,
// and the reads behind them (run off the user-interface thread).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flows/dashboard.h"
#include "flows/startup.h"

namespace marvolane {

// ---- management tab and central management ----------------------------------------------------

// What both management views show, read in one go.
struct ManagementData {
    nlohmann::ordered_json summary;   // get_management_summary()
    RuntimeGuardState guard;
    bool config_signature_valid = true;
    bool strict_requested = false;    // the strict-mode switch alone
    bool native_ready = false;
    std::string native_version;
};
// Reads the summary, the guard states (`force_guard`: a fresh runtime check) and the native
// backend's state.
ManagementData read_management_data(bool force_guard);

// The management tab's text, trimmed.
std::string management_tab_text(const ManagementData& data, const LabelLookup& labels = english_labels());

struct CentralManagementView {
    std::string subtitle_key;         // strict_zero_summary, strict_zero_mode_copy or mgmt_subtitle
    std::vector<std::string> side_lines;  // users, devices, snapshots, chunk size
    std::string enterprise;
    std::string users;
    std::string devices;
    std::string snapshots;
    std::string posture_intro_key;    // strict_zero_summary or strict_zero_mode_copy
    std::string posture;              // the lines after the intro
};
CentralManagementView central_management_view(const ManagementData& data, const LabelLookup& labels = english_labels());

// ---- health check ----------------------------------------------------------------------------

struct HealthInputs {
    std::string mail_message;
    std::string owner_email;                      // "" shows "initialized"
    std::filesystem::path vault_root;
    bool watcher_running = false;
    std::string update_source;
    std::optional<IntegrityReport> vault_report;  // none when the vault root is missing
    int session_timeout_minutes = 15;
    std::int64_t trusted_devices = 0;             // of the primary user
    std::int64_t extension_policies = 0;
    std::int64_t secure_notes = 0;                // of the signed-in user; 0 while locked
    std::int64_t password_items = 0;
    int chunk_size_mb = 8;
    int ram_open_mb = 32;
    bool native_ready = false;
    std::string native_version;
    std::string protection_mode;
    bool protection_available = false;
    RuntimeGuardState guard;
    bool config_signature_valid = true;
};

struct HealthRequest {
    std::filesystem::path vault_root;
    std::string session_user;                     // "" while locked
    std::string primary_user;
    bool watcher_running = false;
    std::optional<MailDiagnostics> mail;          // cached diagnostics; asked afresh when none
};
// Reads everything the health check shows (the guard states afresh, the vault's integrity walk
// with the context's progress and stop). The mail diagnostics actually used are left in `mail_used`.
HealthInputs collect_health_inputs(const OperationContext& ctx, const HealthRequest& request,
                                   MailDiagnostics* mail_used = nullptr);

std::vector<std::string> health_check_lines(const HealthInputs& in, const LabelLookup& labels = english_labels());

}  // namespace marvolane
