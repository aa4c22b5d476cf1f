// The translation table: every key in order, the languages each entry carries, placeholders that
// agree across languages, the English texts the window's flows rely on, and the lookup rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "window/translations/translations.h"

using namespace marvolane;

namespace {

// The window's keys, in table order.
const std::vector<std::string> expected_keys = {
    "app_title", "auth_title", "auth_note", "auth_flow", "auth_shield", "owner_email", "password", "sign_in",
    "recovery", "create_title", "create_copy", "language", "create_account", "mail_title", "mail_copy",
    "resend_api_key", "test_recipient", "sender_address", "api_relay_url", "local_code_fallback", "send_test",
    "save", "email_verification", "email_verification_prompt", "hero_subtitle", "owner_badge",
    "not_configured", "security_note", "access_control", "two_step_access", "vault_controls",
    "vault_password", "algorithm", "watermark", "quick_actions", "ready", "vault_files", "filter_files",
    "drag_hint", "secure_preview", "no_file_selected", "image_preview", "integrity_dashboard",
    "job_queue_progress", "no_active_job", "file_info_drawer", "audit_log", "integrity_tab", "jobs_tab",
    "file_info_tab", "audit_tab", "menu_file", "menu_admin", "menu_help", "getting_started", "import_files",
    "delete_file", "bulk_delete", "share_file", "secure_search", "manage_tags", "add_collection", "backup",
    "check_updates", "open_preview", "open_external", "relock_open_file", "resume_jobs", "restore_version",
    "export_audit", "settings_export", "panic_lock", "refresh", "policy_settings", "compliance_report",
    "exit", "username", "login_password", "repeat_password", "password_requirements",
    "password_requirements_copy", "sender_placeholder", "api_key_placeholder", "test_recipient_placeholder",
    "api_relay_placeholder", "mail_test_success", "restart_language", "mail_test_mode_copy",
    "mail_settings_saved", "local_code_fallback_copy", "local_code_title", "local_code_message",
    "initial_setup", "recovery_code", "store_recovery_code", "weak_password_continue",
    "weak_password_rejected", "update_downloaded", "update_saved_to", "app_up_to_date", "update_check_failed",
    "session_timeout", "session_locked_inactive", "no_files_vault", "no_files_filter", "login_cancelled",
    "session_active", "open_mail_settings_now", "recovery_code_prompt", "new_login_password",
    "recovery_password", "login_password_updated", "imported_encrypted_count", "vault_import",
    "files_copied_encrypted", "drag_drop", "import", "delete_confirm", "enter_delete_code",
    "deleted_with_email", "bulk_delete_confirm", "bulk_deleted_count", "comma_tags", "updated_tags_for",
    "collection", "added_to_collection", "search_text_prompt", "no_matches", "search_completed",
    "settings_exported", "settings_imported", "backup_wizard", "restore_backup", "backup_exported",
    "backup_restored", "share_package_created", "share_created_for", "preview", "file_password_prompt",
    "associated_file_opened", "wrong_file_password", "access_temporarily_unavailable",
    "operation_permission_error", "preview_opened_for", "opened_external", "external_open_warning_title",
    "external_open_warning_body", "external_auto_relock", "external_auto_relock_done",
    "local_fallback_testing_only", "production_mode", "performance_settings", "performance_chunk_label",
    "performance_ram_label", "policy_argon_memory_label", "policy_allowed_extensions_label",
    "policy_max_file_size_label", "policy_forced_algorithm_label", "policy_versions_label",
    "native_backend_status", "protection_backend_label", "protection_backend_copy", "native_backend_ready",
    "native_backend_fallback", "native_backend_copy", "background_import_complete", "preview_size_limited",
    "preview_large_media_blocked", "runtime_guarded", "runtime_risk_detected", "runtime_sensitive_blocked",
    "strict_share_blocked", "strict_backup_blocked", "app_mode_label", "development_mode",
    "production_mode_label", "external_timeout_label", "allow_share_exports", "allow_backup_exports",
    "allow_external_open", "container_only_mode", "auto_unmount_after_lock", "air_gapped_mode",
    "offline_mfa_enabled", "require_tpm_for_secrets", "preview_extensions_label", "central_management_url",
    "central_management_token", "offline_secret_title", "offline_secret_message", "verification_code_prompt",
    "tpm_required_message", "production_settings_saved", "feature_blocked_by_policy", "file_open_locked",
    "file_open_attempt_recorded", "file_open_lock_applied", "device_lock_applied", "device_open_locked",
    "container_prep", "vhd_path", "vhd_size_gb", "container_prep_saved", "create_container",
    "mount_container", "unmount_container", "container_admin_required", "container_command_started", "relock",
    "reencrypted_open_file", "resume", "recovered_jobs", "choose_version", "encrypted_version_restored",
    "audit_export", "signed_audit_exported", "audit_report_paths", "printable_report", "compliance_exported",
    "panic_completed", "diagnostics_prefix", "please_log_in_first", "no_audit_records", "no_jobs",
    "backup_invalid_path", "preview_unavailable", "preview_session_expired", "no_open_file_relock",
    "relock_before_opening_other", "no_saved_versions", "select_vault_file", "select_multiple_vault_files",
    "unauthorized_email", "import_settings", "share_password_required", "expiry_range", "file_info_empty",
    "dashboard_login_required", "health_check", "log_viewer", "device_trust", "central_management",
    "strict_zero_badge", "strict_zero_off", "strict_zero_summary", "strict_zero_mode_title",
    "strict_zero_mode_copy", "auto_lock_settings", "diagnostics_export", "secure_notes", "password_vault",
    "scan_import_wizard", "file_policy_rules", "share_viewer", "share_packages", "close", "save_changes",
    "background_mode", "recovery_wizard", "trusted_recipients", "pause_job", "retry_job", "cancel_job",
    "decrypt_file", "encrypted_files_section", "file_actions", "quick_actions_panel", "selected_file_label",
    "extension_badge_label", "risk_status_label", "open_session_label", "no_file_selected_short",
    "risk_locked", "risk_open_session", "risk_ready", "session_none", "session_preview", "decrypt_completed",
    "decrypt_blocked_strict_zero", "tip_decrypt_file", "tip_owner_email", "tip_login_password",
    "tip_file_password", "tip_algorithm", "tip_watermark", "tip_filter_files", "tip_drag_hint",
    "tip_preview_panel", "tip_import_files", "tip_delete_file", "tip_bulk_delete", "tip_share_file",
    "tip_share_viewer", "tip_trusted_recipients", "tip_secure_search", "tip_manage_tags",
    "tip_add_collection", "tip_backup", "tip_check_updates", "tip_open_preview", "tip_open_external",
    "tip_relock_open_file", "tip_resume_jobs", "tip_pause_job", "tip_retry_job", "tip_cancel_job",
    "tip_restore_version", "tip_export_audit", "tip_settings_export", "tip_health_check", "tip_log_viewer",
    "tip_device_trust", "tip_diagnostics_export", "tip_recovery_wizard", "tip_background_mode",
    "tip_panic_lock", "tip_refresh", "media_preview_external", "previewing_file", "preview_blocked_by_policy",
    // Texts of the settings dialogs and the container layer.
    "disable_recovery_reset", "recipient_bound_shares", "container_status", "container_prep_note",
    "container_mounted", "container_not_mounted", "auto_lock_timeout", "timeout_minutes",
    "external_timeout_invalid", "vhd_mount_required", "vhd_path_invalid", "vhd_size_invalid",
    "protection_helper_yes", "protection_helper_no", "external_open_needs_mount",
    // Dashboard, management views, health check, log viewer and update check.
    "dash_paused_jobs", "dash_plain_files", "dash_legacy_files", "dash_repack_needed", "dash_corrupted_items",
    "dash_mail_configured", "dash_secret_store", "dash_container_only", "dash_auto_unmount",
    "dashboard_container_unmounted", "value_on", "value_off", "value_yes", "value_no", "value_true",
    "value_false", "value_ok", "value_invalid", "value_megabytes", "value_not_configured", "value_default",
    "value_none", "value_initialized", "value_running", "value_stopped", "value_unknown", "value_minutes",
    "value_available", "value_fallback", "mgmt_air_gapped", "mgmt_offline_mfa", "mgmt_tpm_required",
    "mgmt_central_url", "mgmt_preview_extensions", "mgmt_chunk_size", "mgmt_ram_limit", "mgmt_runtime_risk",
    "mgmt_config_signature", "mgmt_managed_users", "mgmt_trusted_devices", "mgmt_policy_snapshots",
    "mgmt_strict_zero_knowledge", "mgmt_local_first", "mgmt_server_plaintext", "mgmt_native_backend",
    "mgmt_native_version", "mgmt_side_users", "mgmt_side_devices", "mgmt_side_snapshots", "mgmt_side_chunk",
    "mgmt_no_users", "mgmt_no_devices", "mgmt_no_snapshots", "mgmt_subtitle", "mgmt_panel_enterprise",
    "mgmt_panel_users", "mgmt_panel_devices", "mgmt_panel_snapshots", "mgmt_panel_posture", "health_mail",
    "health_database", "health_vault_root", "health_watcher", "health_update_source", "health_secret_store",
    "health_session_timeout", "health_extension_policies", "health_secure_notes", "health_password_items",
    "health_native_version", "health_protection_helper", "health_reverse_tools", "health_debugger_flags",
    "log_viewer_empty", "diagnostics_exported", "diagnostics_signature", "stop_task", "integrity_checking",
    "update_checking", "update_downloading", "update_available_status", "update_download_stopped",
    // Texts of the notes, password vault and owner-list dialogs, and of bulk delete.
    "add_update", "note_title_prompt", "note_content_prompt", "note_pick_prompt", "item_type_prompt",
    "item_label_prompt", "item_secret_prompt", "item_pick_prompt", "recipient_name_prompt",
    "recipient_email_prompt", "recipient_pick_prompt", "extension_prompt", "algorithm_prompt",
    "rule_pick_prompt", "show_secrets", "hide_secrets", "copy_secret", "secret_copied", "no_secure_notes",
    "no_secure_items", "no_trusted_recipients", "no_extension_rules", "recipient_fields_required",
    "extension_rule_invalid", "bulk_delete_survivors",
    // Texts of the jobs tab.
    "job_action_encrypting", "job_action_decrypting", "job_action_working", "jobs_summary_progress",
    "jobs_counts", "job_status_running", "job_status_paused", "job_status_cancelled", "job_status_completed",
    "job_type_encrypt",
    // Share dialog, package list and share viewer.
    "share_intro", "share_recipient", "share_recipient_placeholder", "share_recipient_email",
    "share_recipient_email_placeholder", "share_password", "share_password_placeholder", "share_expiry_days",
    "share_delivery_note", "share_delivery_note_placeholder", "share_trusted", "share_trusted_placeholder",
    "share_revoke_restore", "share_package_prompt", "no_share_packages", "share_viewer_title",
    "share_viewer_intro", "share_viewer_email_placeholder", "share_viewer_choose", "share_viewer_open",
    "share_viewer_selected", "share_viewer_opened", "share_viewer_filter",
};

// English texts that flows, notices and dialogs show word for word (placeholders included).
const std::vector<std::pair<std::string, std::string>> fixed_english = {
    {"app_title", "Welcome to Marvolane"},
    {"auth_title", "Secure Sign In"},
    {"auth_note", "Sign in with the owner email and login password. If they are correct, Marvolane sends a 6-digit verification code to the owner email and unlocks file access only after that code is confirmed."},
    {"auth_flow", "Password + Mail Code"},
    {"auth_shield", "Single owner access"},
    {"owner_email", "Owner email"},
    {"sign_in", "Sign In"},
    {"recovery", "Recovery"},
    {"create_title", "Create Your Marvolane"},
    {"create_copy", "Set a single owner email, create the first account, and keep the recovery code in a safe place. Marvolane prepares this device as a single-owner, local-first encrypted workspace."},
    {"language", "Language"},
    {"create_account", "Create Account"},
    {"mail_title", "Mail delivery"},
    {"api_relay_url", "API relay URL"},
    {"local_code_fallback", "Show the code locally if mail fails"},
    {"send_test", "Send test alert"},
    {"save", "Save"},
    {"email_verification", "Email verification"},
    {"owner_badge", "Owner: {email}"},
    {"not_configured", "Not configured"},
    {"access_control", "Access Control"},
    {"two_step_access", "2-Step Access"},
    {"vault_password", "Vault password"},
    {"vault_files", "Vault Files"},
    {"no_file_selected", "No file selected"},
    {"job_queue_progress", "Job Queue And Progress"},
    {"integrity_tab", "Integrity"},
    {"jobs_tab", "Jobs"},
    {"getting_started", "Getting Started"},
    {"delete_file", "Delete File"},
    {"bulk_delete", "Bulk Delete"},
    {"share_file", "Share File"},
    {"check_updates", "Check for Updates"},
    {"restore_version", "Restore Version"},
    {"settings_export", "Settings Export"},
    {"policy_settings", "Policy Settings"},
    {"compliance_report", "Compliance Report"},
    {"exit", "Exit"},
    {"password_requirements", "Password Requirements"},
    {"password_requirements_copy", "Use at least 6 characters. For a stronger setup, include uppercase letters, lowercase letters, numbers and special characters."},
    {"mail_test_success", "Test alert was sent successfully."},
    {"restart_language", "Restart the app to fully apply the selected language."},
    {"mail_settings_saved", "Mail settings were saved."},
    {"local_code_fallback_copy", "This option is for testing only. If Resend delivery fails, the 6-digit code is shown inside the app."},
    {"local_code_title", "Local Test Code"},
    {"local_code_message", "Resend delivery failed. To keep testing unblocked, the {purpose} code is being shown inside the app:\n\n{code}"},
    {"initial_setup", "Initial Setup"},
    {"recovery_code", "Recovery Code"},
    {"store_recovery_code", "Store this recovery code safely:\n\n{code}"},
    {"weak_password_rejected", "This password is not strong enough. Use a stronger password with uppercase letters, lowercase letters, numbers and special characters."},
    {"update_downloaded", "Update Downloaded"},
    {"update_saved_to", "Update package saved to:"},
    {"app_up_to_date", "Desktop app is up to date"},
    {"update_check_failed", "Update check failed: {error}"},
    {"session_timeout", "Session Timeout"},
    {"session_locked_inactive", "The session was locked due to inactivity."},
    {"no_files_vault", "No files in vault"},
    {"no_files_filter", "No files match the current filter"},
    {"login_cancelled", "Login was cancelled before code verification"},
    {"session_active", "Session active: {username}"},
    {"open_mail_settings_now", "{message}\n\nDo you want to open Mail Settings now?"},
    {"recovery_code_prompt", "Recovery code:"},
    {"new_login_password", "New login password:"},
    {"login_password_updated", "Login password updated"},
    {"imported_encrypted_count", "Encrypted {count} file(s) in place"},
    {"vault_import", "Vault Import"},
    {"drag_drop", "Drag & Drop"},
    {"import", "Import"},
    {"delete_confirm", "Delete {name}? Owner email and password will be verified before continuing."},
    {"deleted_with_email", "Deleted {name} after owner verification"},
    {"bulk_delete_confirm", "Delete {count} selected file(s)? Owner email and password will be verified before continuing."},
    {"bulk_deleted_count", "Bulk deleted {count} file(s)"},
    {"search_text_prompt", "Search text, file name, or tag:"},
    {"no_matches", "No matches were found."},
    {"search_completed", "Secure search completed with {count} match(es)"},
    {"settings_exported", "Settings exported"},
    {"settings_imported", "Settings imported"},
    {"backup_wizard", "Backup Wizard"},
    {"restore_backup", "Restore Backup"},
    {"backup_exported", "Backup package exported"},
    {"backup_restored", "Backup restored"},
    {"share_package_created", "Recipient package created:\n{path}"},
    {"share_created_for", "Share package created for {name}"},
    {"preview", "Preview"},
    {"file_password_prompt", "Enter the password for this encrypted file:"},
    {"associated_file_opened", "Opened {name} with password verification"},
    {"wrong_file_password", "The file password is invalid. The file was not opened."},
    {"access_temporarily_unavailable", "Access cannot be completed right now. Review the security status in the admin panel."},
    {"operation_permission_error", "Marvolane cannot write to this file. Close it if another app is using it, check folder permissions, then try again."},
    {"preview_opened_for", "Preview opened for {name}"},
    {"external_open_warning_title", "Open External Warning"},
    {"external_open_warning_body", "This action opens a temporary copy of the file in the default external application. The file will relock automatically after a short timeout. Continue?"},
    {"external_auto_relock", "External access started. The file will relock automatically in {seconds} seconds."},
    {"external_auto_relock_done", "The externally opened file was relocked automatically."},
    {"local_fallback_testing_only", "Local code display is for testing only and should stay disabled in production."},
    {"production_mode", "Production Mode"},
    {"performance_chunk_label", "Encryption chunk size (MB)"},
    {"performance_ram_label", "Open/preview RAM limit (MB)"},
    {"policy_argon_memory_label", "Encryption RAM hardening limit (MB)"},
    {"policy_max_file_size_label", "Max file size (MB, 0=unlimited)"},
    {"policy_versions_label", "Versions to keep"},
    {"native_backend_status", "Native backend"},
    {"protection_backend_label", "Maximum protection"},
    {"protection_backend_copy", "Delete protection uses signed delete tokens and Linux immutable mode when supported."},
    {"native_backend_ready", "Ready"},
    {"background_import_complete", "{count} item(s) were encrypted in the background."},
    {"preview_size_limited", "This preview was skipped because it would exceed the current RAM limit."},
    {"preview_large_media_blocked", "This video/media file is too large for internal preview. Use Decrypt File to restore it, or Open External with enough free space."},
    {"runtime_guarded", "Runtime guarded"},
    {"runtime_risk_detected", "Reverse-engineering or integrity risk detected"},
    {"runtime_sensitive_blocked", "Sensitive action blocked because a debugger, reverse-engineering tool, or integrity issue was detected on this device."},
    {"app_mode_label", "Application mode"},
    {"development_mode", "Development"},
    {"production_mode_label", "Production"},
    {"external_timeout_label", "External open auto relock (sec)"},
    {"allow_share_exports", "Allow secure share package exports"},
    {"allow_backup_exports", "Allow encrypted backup exports"},
    {"allow_external_open", "Allow Open External"},
    {"container_only_mode", "Container-only vault"},
    {"auto_unmount_after_lock", "Auto-unmount after lock"},
    {"air_gapped_mode", "Air-gapped mode"},
    {"offline_mfa_enabled", "Enable offline verification codes"},
    {"require_tpm_for_secrets", "Require TPM-backed secret protection"},
    {"preview_extensions_label", "Allowed preview extensions"},
    {"central_management_url", "Central management URL"},
    {"central_management_token", "Management sync token"},
    {"offline_secret_title", "Offline Verification Ready"},
    {"offline_secret_message", "Add this secret to your authenticator app:\n\n{secret}\n\nURI:\n{uri}"},
    {"verification_code_prompt", "Enter the verification code:"},
    {"tpm_required_message", "This policy requires TPM-backed protection on this device. Login is blocked because TPM was not detected."},
    {"production_settings_saved", "Production mode settings saved"},
    {"feature_blocked_by_policy", "This action is blocked by the current production policy."},
    {"container_prep", "Container Prep"},
    {"vhd_path", "VHD/VHDX path"},
    {"vhd_size_gb", "Target size (GB)"},
    {"container_prep_saved", "Container prep settings saved"},
    {"create_container", "Create Container"},
    {"mount_container", "Mount Container"},
    {"unmount_container", "Unmount Container"},
    {"container_admin_required", "VHD operations require administrator approval. A Windows elevation prompt will open."},
    {"container_command_started", "Container command started."},
    {"relock", "Relock"},
    {"reencrypted_open_file", "Open file was re-encrypted"},
    {"choose_version", "Choose version:"},
    {"encrypted_version_restored", "Encrypted version restored"},
    {"printable_report", "Printable report:\n{path}"},
    {"compliance_exported", "Compliance report exported"},
    {"panic_completed", "Panic lock completed. Session cleared and temporary data removed."},
    {"diagnostics_prefix", "Current diagnostics: {text}"},
    {"please_log_in_first", "Please log in first"},
    {"no_audit_records", "No audit records"},
    {"no_jobs", "No queued or interrupted jobs"},
    {"backup_invalid_path", "Backup archive contains an invalid path entry"},
    {"preview_unavailable", "Internal preview is not available for this file type. Use Open External or Decrypt File if needed."},
    {"preview_session_expired", "The preview session was cleared automatically."},
    {"no_open_file_relock", "There is no open file to relock"},
    {"relock_before_opening_other", "Relock the currently opened file before opening another one."},
    {"no_saved_versions", "No saved encrypted versions were found for this file"},
    {"select_vault_file", "Select a vault file first"},
    {"select_multiple_vault_files", "Select one or more vault files first"},
    {"unauthorized_email", "This email address is not allowed for this Marvolane installation"},
    {"import_settings", "Import Settings"},
    {"share_password_required", "Share package password is required"},
    {"expiry_range", "Expiry must be between 1 and 365 days"},
    {"file_info_empty", "Select a vault file to inspect its metadata, versions, tags and collections."},
    {"dashboard_login_required", "Login required to view dashboard"},
    {"health_check", "Health Check"},
    {"log_viewer", "Log Viewer"},
    {"device_trust", "Device Trust"},
    {"central_management", "Central Management"},
    {"strict_zero_badge", "Strict Zero-Knowledge"},
    {"strict_zero_off", "Zero-Knowledge Oriented"},
    {"strict_zero_summary", "This mode disables recovery reset, prioritizes recipient-bound sharing and tightens risky workflows."},
    {"strict_zero_mode_title", "Strict Zero-Knowledge Mode"},
    {"strict_zero_mode_copy", "Recovery reset is disabled, external open is tightened and recipient-bound sharing is prioritized. Best used together with container-only mode and offline verification."},
    {"auto_lock_settings", "Auto-Lock Settings"},
    {"diagnostics_export", "Diagnostics Export"},
    {"secure_notes", "Secure Notes"},
    {"password_vault", "Password Vault"},
    {"file_policy_rules", "File policy rules"},
    {"share_packages", "Share Packages"},
    {"close", "Close"},
    {"save_changes", "Save Changes"},
    {"recovery_wizard", "Recovery Wizard"},
    {"trusted_recipients", "Trusted Recipients"},
    {"pause_job", "Pause Job"},
    {"retry_job", "Retry Job"},
    {"cancel_job", "Cancel Job"},
    {"decrypt_file", "Decrypt File"},
    {"extension_badge_label", "Extension"},
    {"risk_status_label", "Security status"},
    {"open_session_label", "Session"},
    {"no_file_selected_short", "No file selected"},
    {"risk_locked", "Locked / encrypted"},
    {"risk_open_session", "Open session active"},
    {"risk_ready", "Ready for action"},
    {"session_none", "None"},
    {"session_preview", "Preview session open"},
    {"decrypt_completed", "The selected file was permanently decrypted"},
    {"decrypt_blocked_strict_zero", "Permanent decrypt is disabled while strict zero-knowledge mode is active."},
    {"previewing_file", "Previewing: {name}"},
    {"preview_blocked_by_policy", "Preview blocked by policy: {name}"},
    {"disable_recovery_reset", "Disable recovery reset"},
    {"recipient_bound_shares", "Recipient-bound secure shares"},
    {"container_status", "Container status"},
    {"container_prep_note", "Use a mounted Windows VHD/VHDX container as the secure workspace root. In container-only mode, new imports move into this mounted vault and sensitive actions stay blocked until the container is attached."},
    {"container_mounted", "Mounted. Open External can be enabled."},
    {"container_not_mounted", "Not mounted. Open External stays blocked."},
    {"auto_lock_timeout", "Timeout"},
    {"timeout_minutes", "{minutes} minutes"},
    {"vhd_mount_required", "Mount the configured VHD container first. Vault operations stay disabled until the secure container is attached."},
    {"vhd_path_invalid", "VHD path must end with .vhd or .vhdx"},
    {"external_open_needs_mount", "Open External is disabled until the configured VHD container is mounted."},
    {"dash_paused_jobs", "Paused jobs"},
    {"dash_plain_files", "Plain files"},
    {"dash_legacy_files", "Legacy files"},
    {"dash_repack_needed", "Repack needed"},
    {"dash_corrupted_items", "Corrupted items"},
    {"dash_mail_configured", "Mail configured"},
    {"dash_secret_store", "Hardware secret store"},
    {"dash_container_only", "Container-only mode"},
    {"dash_auto_unmount", "Auto-unmount"},
    {"dashboard_container_unmounted", "Configured VHD container is not mounted. Vault features are paused until the secure container is attached."},
    {"value_on", "on"},
    {"value_off", "off"},
    {"value_yes", "yes"},
    {"value_no", "no"},
    {"value_true", "True"},
    {"value_false", "False"},
    {"value_ok", "ok"},
    {"value_invalid", "invalid"},
    {"value_megabytes", "MB"},
    {"value_not_configured", "not configured"},
    {"value_default", "default"},
    {"value_none", "none"},
    {"value_initialized", "initialized"},
    {"value_running", "running"},
    {"value_stopped", "stopped"},
    {"value_unknown", "unknown"},
    {"value_minutes", "minute(s)"},
    {"value_available", "available"},
    {"value_fallback", "fallback"},
    {"mgmt_air_gapped", "Air-gapped mode"},
    {"mgmt_offline_mfa", "Offline MFA"},
    {"mgmt_tpm_required", "TPM required"},
    {"mgmt_central_url", "Central URL"},
    {"mgmt_preview_extensions", "Preview extensions"},
    {"mgmt_chunk_size", "Chunk size"},
    {"mgmt_ram_limit", "Open/preview RAM limit"},
    {"mgmt_runtime_risk", "Runtime risk"},
    {"mgmt_config_signature", "Config signature"},
    {"mgmt_managed_users", "Managed users"},
    {"mgmt_trusted_devices", "Trusted devices"},
    {"mgmt_policy_snapshots", "Policy snapshots"},
    {"mgmt_strict_zero_knowledge", "Strict zero-knowledge"},
    {"mgmt_local_first", "Local-first workspace"},
    {"mgmt_server_plaintext", "Server-side plaintext"},
    {"mgmt_native_backend", "Native backend"},
    {"mgmt_native_version", "Native version"},
    {"mgmt_side_users", "Users"},
    {"mgmt_side_devices", "Devices"},
    {"mgmt_side_snapshots", "Snapshots"},
    {"mgmt_side_chunk", "Chunk"},
    {"mgmt_no_users", "No managed users."},
    {"mgmt_no_devices", "No trusted devices."},
    {"mgmt_no_snapshots", "No policy snapshots."},
    {"mgmt_subtitle", "Policy posture, managed identities, trusted devices and zero-knowledge orientation in one view."},
    {"mgmt_panel_enterprise", "Enterprise Controls"},
    {"mgmt_panel_users", "Managed Users"},
    {"mgmt_panel_devices", "Trusted Devices"},
    {"mgmt_panel_snapshots", "Policy Snapshots"},
    {"mgmt_panel_posture", "Zero-Knowledge Posture"},
    {"health_mail", "Mail"},
    {"health_database", "Database"},
    {"health_vault_root", "Vault root"},
    {"health_watcher", "Watcher"},
    {"health_update_source", "Update source"},
    {"health_secret_store", "Secret store"},
    {"health_session_timeout", "Session timeout"},
    {"health_extension_policies", "Extension policies"},
    {"health_secure_notes", "Secure notes"},
    {"health_password_items", "Password items"},
    {"health_native_version", "Native backend version"},
    {"health_protection_helper", "Protection helper"},
    {"health_reverse_tools", "Reverse tools"},
    {"health_debugger_flags", "Debugger flags"},
    {"log_viewer_empty", "No logs yet."},
    {"diagnostics_exported", "Diagnostics exported: {name}"},
    {"diagnostics_signature", "Signature:"},
    {"stop_task", "Stop"},
    {"integrity_checking", "Checking vault integrity: {done} of {total} files"},
    {"update_checking", "Checking for updates..."},
    {"update_downloading", "Downloading the verified update package..."},
    {"update_available_status", "Update available: {latest}"},
    {"update_download_stopped", "Update download stopped. Nothing was installed."},
};

// Names the keys that have no French, Spanish or Russian text: those starting with "tip_" and two
// others listed by full name. The coverage test below requires the three languages to be absent
// for these keys and present for the rest, so translating one of the two named keys into French,
// Spanish and Russian means removing it from this condition and lowering the expected count there.
bool is_english_and_turkish_only(std::string_view key) {
    // substr(0, 4) cuts to the length of the key when that is shorter, so "exit" or "ok" is
    // compared as it stands and nothing is thrown. The underscore is part of the match: a key such
    // as "tips" would not count as a tooltip.
    return key.substr(0, 4) == "tip_" || key == "protection_backend_copy" || key == "decrypt_blocked_strict_zero";
}

// Takes the list by value, so the sort works on the function's own copy and a temporary can be
// passed straight in. The placeholder test uses it to compare names without regard to where they
// stand in the sentence: {purpose}, {code} and {code}, {purpose} both become code, purpose.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// Pins the key list and the lookup by name against each other. A new key must be added to
// expected_keys at the same position it has in the table; appending it at the end of one list
// while it sits in the middle of the other fails, even though both hold the same names.
TEST(TranslationTable, HoldsEveryKeyInOrder) {
    // Vector equality covers length, order and repeated entries at once, so a key entered twice in
    // the table fails here as well. EXPECT rather than ASSERT lets the checks below run after a
    // mismatch.
    EXPECT_EQ(translation_keys(), expected_keys);
    // Looks up each expected key on its own. When the lists differ, this names the exact keys that
    // are missing, which the message from the comparison above may not show because gtest shortens
    // long containers when it prints them.
    for (const auto& key : expected_keys) EXPECT_TRUE(has_translation(key)) << key;
    // The negative half: without it, a has_translation that returned true for any input would
    // satisfy the loop above. The later lookup tests also rely on "no_such_key" staying out of the
    // table.
    EXPECT_FALSE(has_translation("no_such_key"));
    // An empty key must count as missing and not match the first entry or a blank one.
    EXPECT_FALSE(has_translation(""));
}

// Turkish and English are the two languages no entry may lack. English matters most, because the
// lookup falls back to it for the other languages, and other tests here dereference the stored
// English text without checking it first.
TEST(TranslationTable, EveryEntryHasTurkishAndEnglish) {
    for (const auto& key : translation_keys()) {
        // Adds the key to the message of a failure inside this iteration. The assertions
        // themselves print only the language code, which alone would not tell which of the several
        // hundred entries is at fault.
        SCOPED_TRACE(key);
        for (std::string_view language : {"tr", "en"}) {
            // Asks for the entry's own text in that language, with no fallback: an absent language
            // comes back as an empty optional. Using tr_text here would hide a gap, since it would
            // answer with English.
            const auto text = stored_translation(key, language);
            // Must be ASSERT, because the next line reads through the optional and doing that on
            // an empty one is undefined behaviour. The price is that the test ends at the first
            // missing text, so several gaps show up one run at a time.
            ASSERT_TRUE(text.has_value()) << language;
            // Present but blank is a separate failure: a stored empty string has a value, passes
            // the check above and would show as an empty label.
            EXPECT_FALSE(text->empty()) << language;
        }
    }
}

// Checks coverage in both directions for the three remaining languages. An ordinary key without a
// French text fails, and so does a tooltip that has gained one. The language codes are written out
// by hand here, so a further language in the picker is not covered until it is added to the loop.
TEST(TranslationTable, FrenchSpanishAndRussianExceptTooltipsAndTwoNotes) {
    // Counts the keys for which the predicate holds, once per key and not once per language, since
    // it is raised outside the inner loop.
    std::size_t turkish_and_english_only = 0;
    for (const auto& key : translation_keys()) {
        SCOPED_TRACE(key);
        const bool only_two = is_english_and_turkish_only(key);
        turkish_and_english_only += only_two ? 1 : 0;
        for (std::string_view language : {"fr", "es", "ru"}) {
            const auto text = stored_translation(key, language);
            // Compares two booleans, so one line covers both rules. For "tip_refresh" only_two is
            // true and the text must be absent; for "sign_in" it is false and the text must be
            // present.
            EXPECT_EQ(text.has_value(), !only_two) << language;
            // Absence is a legitimate result here, unlike in the Turkish and English test, so the
            // text is read only when there is one.
            if (text) {
                EXPECT_FALSE(text->empty()) << language;
            }
        }
    }
    // 38 keys beginning with "tip_" plus the two named ones make 40. The fixed number makes any
    // change to the group deliberate: adding one tooltip gives 41 and fails until this line is
    // updated. It also shows that the predicate really matched something, so the absent branch
    // above was exercised.
    EXPECT_EQ(turkish_and_english_only, 40u);
}

TEST(TranslationTable, RussianIsWrittenInLatinLetters) {
    for (const auto& key : translation_keys()) {
        // The result is kept in a named variable so that the optional outlives the byte loop
        // below, which iterates over its contents.
        const auto text = stored_translation(key, "ru");
        // The tooltips and the two notes have no Russian text, so they are skipped. Their absence
        // is judged by the coverage test and not here.
        if (!text) continue;
        // Cyrillic letters are U+0400..U+04FF, UTF-8 lead bytes 0xD0..0xD3.
        for (unsigned char c : *text) EXPECT_FALSE(c >= 0xD0 && c <= 0xD3) << key << ": " << *text;
    }
}

// Guards the filling step: callers supply one set of values per key, whatever the language. If a
// translation of "owner_badge" wrote {mail} where English has {email}, the address would never be
// filled in and the user would see the braces, because an unknown name is left in the text.
TEST(TranslationTable, PlaceholdersAgreeAcrossLanguages) {
    for (const auto& key : translation_keys()) {
        SCOPED_TRACE(key);
        // English is the reference for each key. The dereference relies on every entry having an
        // English text, which EveryEntryHasTurkishAndEnglish checks separately; on an empty
        // optional it would be undefined behaviour. The names are collected into strings of their
        // own, so nothing points back into the temporary.
        const auto english = sorted(placeholder_names(*stored_translation(key, "en")));
        // Walks the picker's own list, so a language added there is covered without touching this
        // test. English is compared with itself on the way, which is harmless. The display name is
        // not used; it is bound only because the elements are pairs.
        for (const auto& [language, name] : LANGUAGE_OPTIONS) {
            // Languages an entry does not carry are passed over, so a tooltip is compared for
            // Turkish and English only.
            if (const auto text = stored_translation(key, language)) {
                // Sorting both sides allows a translation to reorder its sentence. Since
                // placeholder_names lists a repeated name once, a translation may also use the
                // same placeholder more often than English does; only the set of names has to
                // agree.
                EXPECT_EQ(sorted(placeholder_names(*text)), english) << language << ": " << *text;
            }
        }
    }
}

// Holds the English wording byte for byte, line breaks and placeholders included, so rewording one
// of these texts means changing the table and fixed_english together. The list is a selection:
// keys such as "password" are not in it, and their English can change without failing here. Its
// order does not matter, because each pair is looked up by key.
TEST(TranslationTable, EnglishTextsAreTheFixedOnes) {
    // Compares the optional directly with the string. An empty optional is unequal to any string,
    // so a key missing from the table fails as a normal mismatch and no dereference is needed.
    for (const auto& [key, english] : fixed_english) EXPECT_EQ(stored_translation(key, "en"), english) << key;
}

// The order is part of the expectation, as are the codes, which the lookup takes in exactly this
// lower-case form. Each language is named in its own tongue, and "Russkiy" follows the same
// Latin-letter rule as the Russian texts.
TEST(TranslationTable, LanguageOptionsInPickerOrder) {
    // The views point at string literals, which last for the whole program, so holding them
    // without a copy is sound.
    const std::vector<std::pair<std::string_view, std::string_view>> expected{
        {"tr", "Türkçe"}, {"en", "English"}, {"fr", "Français"}, {"es", "Español"}, {"ru", "Russkiy"}};
    // Copies the options into a vector so that two containers of the same type are compared. The
    // round brackets matter: with braces, the deduced type would be a vector holding the two
    // iterators. The element type is deduced as well, so changing the pairs in LANGUAGE_OPTIONS to
    // another type stops this line from compiling.
    EXPECT_EQ(std::vector(LANGUAGE_OPTIONS.begin(), LANGUAGE_OPTIONS.end()), expected);
}

// Walks down the fallback chain one step at a time: the text in the requested language, then the
// English text, then the caller's default, then the key itself. The last step means a lookup
// always yields something to display, and a forgotten entry shows up in the window as its key.
TEST(TranslationLookup, LanguageThenEnglishThenDefaultThenKey) {
    // The first five lines use one key that exists in all five languages, so each answer must come
    // from the first step of the chain. The five results differ, which proves that the language
    // code is really used.
    EXPECT_EQ(tr_text("en", "sign_in"), "Sign In");
    EXPECT_EQ(tr_text("tr", "sign_in"), "Giriş Yap");
    EXPECT_EQ(tr_text("fr", "sign_in"), "Se connecter");
    EXPECT_EQ(tr_text("es", "sign_in"), "Iniciar sesión");
    EXPECT_EQ(tr_text("ru", "sign_in"), "Voyti");
    // An unknown or empty language code shows English.
    EXPECT_EQ(tr_text("de", "sign_in"), "Sign In");
    EXPECT_EQ(tr_text("", "sign_in"), "Sign In");
    // Codes are matched exactly, upper and lower case included. "TR" is therefore just another
    // unknown code and gives English, not "Giriş Yap"; a caller holding a code in another form has
    // to convert it first.
    EXPECT_EQ(tr_text("TR", "sign_in"), "Sign In");
    // Keys kept in Turkish and English only show English elsewhere.
    for (std::string_view language : {"fr", "es", "ru"}) {
        // The expected tooltip is read from the table, so its wording can be edited without
        // touching this test. What is checked is only that the three languages arrive at the
        // English entry. The dereference relies on "tip_refresh" having an English text.
        EXPECT_EQ(tr_text(language, "tip_refresh"), *stored_translation("tip_refresh", "en"));
        // This one is compared with the literal wording, which also stands in fixed_english.
        // Rewording it in the table means changing both places.
        EXPECT_EQ(tr_text(language, "decrypt_blocked_strict_zero"),
                  "Permanent decrypt is disabled while strict zero-knowledge mode is active.");
    }
    // The counterpart to the loop above: the same key in Turkish must give its own text, so the
    // fall back to English happens only where the requested language is missing.
    EXPECT_EQ(tr_text("tr", "tip_refresh"), *stored_translation("tip_refresh", "tr"));
    // A key missing from the table: the default, else the key itself.
    EXPECT_EQ(tr_text("tr", "no_such_key", "Fallback text"), "Fallback text");
    // With no default given, the key comes back unchanged. In the line before, the default won
    // over the key, which fixes the order of the last two steps.
    EXPECT_EQ(tr_text("tr", "no_such_key"), "no_such_key");
    // A default does not override the table. It is consulted only when the key has no entry, so a
    // caller may pass one on every call without hiding a translation.
    EXPECT_EQ(tr_text("en", "sign_in", "ignored default"), "Sign In");
}

// Covers tr_format, which finds the text by the same fallback rules as tr_text and then replaces
// each {name} with the value given for it. The cases mix languages on purpose: "de" has no texts,
// so "search_completed" falls back to English first and is then filled, giving "Secure search
// completed with 2 match(es)".
TEST(TranslationLookup, FormatFillsNamedPlaceholders) {
    struct Case {
        std::string language, key;
        // Values are matched by name and not by position. That is why the case with name, email
        // and count still puts only the email into "Owner: {email}", although it is the second
        // value.
        TextValues values;
        std::string expected;
    };
    // In the last case the key is missing, so the key itself becomes the text. It has no braces,
    // and the value supplied under the very same name must leave it unchanged: only a name inside
    // braces is replaced, never a bare word that happens to match.
    const std::vector<Case> cases = {
        {"en", "owner_badge", {{"email", "owner@example.com"}}, "Owner: owner@example.com"},
        {"tr", "owner_badge", {{"email", "owner@example.com"}}, "Sahip: owner@example.com"},
        {"fr", "owner_badge", {{"email", "owner@example.com"}}, "Propriétaire : owner@example.com"},
        {"ru", "search_completed", {{"count", "4"}}, "Bezopasnyy poisk zavershen, sovpadeniy: 4"},
        // Values the text does not use are ignored.
        {"en", "owner_badge", {{"name", "x"}, {"email", "a@b.c"}, {"count", "3"}}, "Owner: a@b.c"},
        // A text without placeholders is left alone.
        {"en", "sign_in", {{"email", "a@b.c"}}, "Sign In"},
        // A missing value leaves its placeholder visible rather than dropping text.
        {"en", "owner_badge", {}, "Owner: {email}"},
        // A filled value is not expanded again.
        {"en", "owner_badge", {{"email", "{email}"}}, "Owner: {email}"},
        {"en", "store_recovery_code", {{"code", "ABCD-EFGH"}}, "Store this recovery code safely:\n\nABCD-EFGH"},
        {"en", "local_code_message", {{"purpose", "login"}, {"code", "123456"}},
         "Resend delivery failed. To keep testing unblocked, the login code is being shown inside the app:\n\n123456"},
        {"de", "search_completed", {{"count", "2"}}, "Secure search completed with 2 match(es)"},
        {"en", "no_such_key", {{"no_such_key", "x"}}, "no_such_key"},
    };
    // The key is added to the failure message, but several cases share "owner_badge"; the expected
    // and actual texts that gtest prints tell them apart.
    for (const auto& c : cases) EXPECT_EQ(tr_format(c.language, c.key, c.values), c.expected) << c.key;
}

// Feeds one string with well-formed and broken placeholders to both functions that read them, so
// that filling and listing agree on what counts as a placeholder. If they differed, the check
// across languages could pass on a text that the filling step treats otherwise.
TEST(TranslationLookup, FillLeavesStrayBracesAlone) {
    // The value under the empty name is a trap: if {} were accepted as a placeholder, the word
    // "empty" would appear in the result. There is deliberately no value for b, so {b} is
    // recognised but has nothing to put in its place.
    const TextValues values{{"a", "1"}, {"", "empty"}};
    // Read from the left: {a} becomes 1; {} has no name and stays; "{a " is never closed properly
    // and stays, yet the {b} right after it is still seen as a placeholder of its own; {b} stays
    // for want of a value; the hyphen rules out {a-b}; the lone closing brace stays; the second
    // {a} becomes 1; and the final brace, with nothing after it, is copied without reading past
    // the end.
    EXPECT_EQ(fill_placeholders("{a} {} {a {b} {a-b} }{a}{", values), "1 {} {a {b} {a-b} }1{");
    // Listing does not depend on values, so b appears here although it was not filled above. The
    // second {a} adds nothing, as each name is reported once. The brackets around the vector are
    // needed because the macro would otherwise take the comma between "a" and "b" as separating
    // its own arguments.
    EXPECT_EQ(placeholder_names("{a} {} {a {b} {a-b} }{a}{"), (std::vector<std::string>{"a", "b"}));
}

// tr_tooltip takes the key of the control, such as "refresh", and looks first for the entry with
// "tip_" in front of it. The fallback argument and the control's own text come into play only when
// no such entry exists, so adding a "tip_sign_in" entry to the table would change the results
// expected for "sign_in" below.
TEST(TranslationLookup, TooltipPrefersTipKeyThenFallbackThenText) {
    // A key with a tooltip entry: its text, whatever the fallback.
    EXPECT_EQ(tr_tooltip("en", "refresh", "ignored"), *stored_translation("tip_refresh", "en"));
    // Without a fallback argument the tooltip entry is found in the same way, here in Turkish.
    EXPECT_EQ(tr_tooltip("tr", "panic_lock"), *stored_translation("tip_panic_lock", "tr"));
    // "panic_lock" has a French text of its own, but the tooltip entry exists only in Turkish and
    // English. The English tooltip wins over the French label: the fall back between languages
    // happens within the tooltip entry before the plain key is tried.
    EXPECT_EQ(tr_tooltip("fr", "panic_lock"), *stored_translation("tip_panic_lock", "en"));
    // No tooltip entry: the fallback, else the key's own text, else the key.
    EXPECT_EQ(tr_tooltip("en", "sign_in", "Sign in to the vault"), "Sign in to the vault");
    // With neither a tooltip entry nor a fallback, the control's label is used in the requested
    // language, so the result matches tr_text for the same key.
    EXPECT_EQ(tr_tooltip("tr", "sign_in"), "Giriş Yap");
    // When nothing is found at all, the key comes back as the caller wrote it, without the "tip_"
    // prefix that was tried first.
    EXPECT_EQ(tr_tooltip("en", "no_such_key"), "no_such_key");
}
