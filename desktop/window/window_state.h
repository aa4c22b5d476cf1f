#pragma once
// The state of the vault window: one place, owned by DuzezaDirurWindow and read by its areas.
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flows/open_session.h"
#include "flows/startup.h"
#include "store/accounts.h"
#include "window/window_snapshot.h"

namespace marvolane {

struct WindowState {
    std::string language_code = "en";
    std::optional<UserSession> session;           // none while locked
    std::optional<OpenFileSession> open_file;     // the one decrypted copy, when a file is open
    std::filesystem::path default_container_root;
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    std::string owner_email;
    std::string primary_username = "admin";
    int session_timeout_seconds = 15 * 60;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    QVariantMap progress_state;                   // the last progress report of a running task
    bool background_mode_enabled = false;
    std::optional<StartupRequest> startup_request;
    RuntimeGuardState runtime_guard;
    bool runtime_guard_pending = true;
    bool config_signature_valid = true;
    bool config_signature_pending = true;
    WindowSnapshot settings;                      // the store's values as last read
    bool settings_loaded = false;

    bool signed_in() const { return session.has_value(); }
};

}  // namespace marvolane
