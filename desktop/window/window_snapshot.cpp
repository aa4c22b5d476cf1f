#include "window/window_snapshot.h"

#include "flows/feature_gates.h"
#include "flows/open_session.h"
#include "flows/startup.h"
#include "store/accounts.h"
#include "store/secret_store.h"

namespace marvolane {

WindowSnapshot read_window_snapshot() {
    WindowSnapshot s;
    s.owner_email = get_owner_email();
    s.primary_username = get_primary_username();
    s.language = get_app_language("en");
    s.controls = get_enterprise_controls();
    s.posture = get_zero_knowledge_posture();
    s.share_allowed = feature_allowed(kGateShareExports);
    s.backup_allowed = feature_allowed(kGateBackupExports);
    s.external_open_allowed = feature_allowed(kGateExternalOpen);
    s.session_timeout_minutes = get_session_timeout_minutes(15);
    s.recovery_disabled = s.controls.disable_recovery_reset;
    s.container = probe_vhd_container();
    s.container_only = container_only_enabled();
    s.auto_unmount = auto_unmount_enabled();
    return s;
}

WindowStart prepare_window_start() {
    WindowStart start;
    start.default_container_root = ensure_default_container();
    start.language = get_app_language("en");
    start.owner_email = get_owner_email();
    start.primary_username = get_primary_username();
    start.session_timeout_minutes = get_session_timeout_minutes(15);
    // No account key survives from an earlier run, nor a decrypted copy from one that ended
    // without its clean-up (one window per application directory, so none of them is in use).
    if (!start.primary_username.empty()) clear_secret(start.primary_username);
    purge_open_session_roots(start.default_container_root);
    return start;
}

}  // namespace marvolane
