#pragma once
// First-run setup without a window: checking the owner's answers, the console account (created or
// linked), the local owner account, the device agent's enrolment, and setting an orphaned profile
// aside before a fresh setup.
#include <filesystem>
#include <string>

#include "flows/keyed_error.h"

namespace marvolane {

struct SetupRequest {
    std::string email;     // as typed; normalised by check_setup_request
    std::string username;
    std::string password;  // as typed
    std::string repeat;
    std::string language;
};

// Trims and lower-cases the address, trims the user name, and checks in this order: a valid
// address, a user name, matching passwords, at least 6 characters, a strong password
// (KeyedError "weak_password_rejected"). Throws Error with the sentence the owner sees.
void check_setup_request(SetupRequest& request);

enum class ConsoleLink { created, linked };
// Registers the owner on the administration console, or links an existing console account whose
// password matches. Every other outcome throws with the sentence the owner sees.
ConsoleLink ensure_console_account(const std::string& email, const std::string& password);

// Creates the local account and stores the owner address, the language, onboarding_seen and the
// managed-user record in one unit of work, so a failure leaves no half-made owner. Answers the
// recovery code (shown once, never stored).
std::string create_local_owner(const SetupRequest& request);

// Requests the agent's enrolment token and, on Windows, installs the agent; records the outcome in
// agent_bootstrap_status and answers the message for the owner. Never throws.
std::string configure_agent_after_account_setup(const std::string& email, const std::string& password);

// The confirmation shown after setup: "Local account is ready.", how the console account was made,
// the console's address and the agent message.
std::string setup_confirmation_text(ConsoleLink link, const std::string& console_url, const std::string& agent_message);

// ---- orphaned profile ---------------------------------------------------------------------

// "<application directory>.recovery-backup-YYYYMMDD-HHMMSS" (local time) beside it.
std::filesystem::path orphaned_profile_backup_folder();
// Unlocks every folder of the application directory (bottom-up, failures ignored), moves it to
// `backup_folder` and creates an empty application directory. Throws on failure.
void move_orphaned_profile(const std::filesystem::path& backup_folder);

}  // namespace marvolane
