/*
 * Sets up the first owner of an installation and can move an existing app folder aside to start
 * afresh. check_setup_request cleans the request in place, so it has to run before its values
 * reach the console or the store. ensure_console_account and configure_agent_after_account_setup
 * talk to the admin panel, while create_local_owner writes the local store. The link kind and the
 * agent message they return meet in setup_confirmation_text. For a fresh start,
 * orphaned_profile_backup_folder supplies the name that move_orphaned_profile renames the app
 * folder to.
 */
#include "flows/first_run.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "engine/policy.h"
#include "flows/windows_agent.h"
#include "mail/console_client.h"
#include "protection/protection.h"
#include "store/access_records.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/secure_db.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Only the message is lowered, so `needle` must be written in lower case.
bool mentions(const std::string& message, std::string_view needle) {
    return text::ascii_lower(message).find(needle) != std::string::npos;
}

std::string local_timestamp(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first and the time second, the reverse of the POSIX
    // call below.
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    // The expanded text must fit in 63 characters plus the terminator; the longest format used
    // here gives 19.
    char buf[64] = {};
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

// Writes the trimmed username and the trimmed, lower-case email back into the request, so later
// steps must use this same object. The password is left exactly as typed, spaces included.
void check_setup_request(SetupRequest& request) {
    request.email = text::ascii_lower(text::trim(request.email));
    request.username = text::trim(request.username);
    if (request.email.empty() || request.email.find('@') == std::string::npos)
        throw Error("Enter a valid owner email address");
    if (request.username.empty()) throw Error("Username is required");
    if (request.password != request.repeat) throw Error("Passwords do not match");
    // Length is checked before strength, so a password that is too short gets the plain length
    // error and not the weak_password_rejected key.
    validate_password_minimum(request.password);
    if (!is_strong_password(request.password))
        throw KeyedError("weak_password_rejected",
                         "This password is not strong enough. Use a stronger password with uppercase letters, lowercase "
                         "letters, numbers and special characters.");
}

// Tries to register first and logs in only when the panel answers that the email is taken. A
// returned value therefore means the account exists and this password fits it; every other answer
// throws, with the panel's message in most cases.
ConsoleLink ensure_console_account(const std::string& email, const std::string& password) {
    const MailResult registered = register_admin_console_user(email, password, false);
    if (registered.ok) return ConsoleLink::created;
    // Any other refusal, such as a lost connection, ends here, because a login could not settle
    // whether the account exists.
    if (!mentions(registered.message, "email_already_registered"))
        throw Error(
            "Admin panel registration must succeed before this device can become a new owner. Check your internet "
            "connection and try again. Details: " +
            registered.message);
    // The email is taken, so the password decides whether this is the same owner. A wrong password
    // gets its own advice, apart from failures that say nothing about the password.
    const MailResult login = verify_admin_console_login(email, password);
    if (login.ok) return ConsoleLink::linked;
    if (mentions(login.message, "admin_credentials_invalid"))
        throw Error(
            "This email already exists in the Marvolane admin panel, but the password is not correct. Sign in with the "
            "existing admin panel password or reset it first.");
    throw Error(
        "This email already exists in the Marvolane admin panel, but Marvolane could not verify the account. Details: " +
        login.message);
}

std::string create_local_owner(const SetupRequest& request) {
    // One unit of work: the account, the owner address and the rest commit together or not at all.
    return with_connection([&](EncryptedSQLiteConnection&) {
        std::string code = create_user(request.username, request.password);
        set_owner_email(request.email);
        // An empty language means no choice was made and leaves the stored setting alone.
        if (!request.language.empty()) set_app_language(request.language);
        set_config("onboarding_seen", "1");
        upsert_managed_user(request.username, request.username, request.email, "owner", "active");
        return code;
    });
}

// Reports trouble as text and does not throw it on, since a missing agent must not undo a finished
// account setup. The text is meant for the end of the confirmation, and the outcome is also kept
// in agent_bootstrap_status.
std::string configure_agent_after_account_setup(const std::string& email, const std::string& password) {
    try {
        const AgentTokenResult token = request_agent_token_for_user(email, password, "desktop_initial_setup");
        if (!token.ok) {
            set_config("agent_bootstrap_status", "token_failed: " + token.message);
            return "Agent token could not be created automatically. You can retry from the admin panel later.";
        }
        // Stored as soon as the token exists, before the agent is installed, so it tells when the
        // token was made and not whether the installation worked.
        set_config("agent_bootstrap_token_created_at", local_timestamp("%Y-%m-%dT%H:%M:%S"));
#ifdef _WIN32
        const WindowsAgentOutcome outcome = install_windows_agent(email, token.token);
        set_config("agent_bootstrap_status", outcome.status);
        return outcome.message;
#else
        // The token is not kept: a Linux agent is enrolled when its service is installed.
        set_config("agent_bootstrap_status", "token_created_non_windows");
        return "Agent enrollment token was created automatically. Linux agent setup can use it during service "
               "installation.";
#endif
    } catch (...) {
        return std::string("Agent token could not be created automatically. You can retry from the admin panel later.");
    }
}

std::string setup_confirmation_text(ConsoleLink link, const std::string& console_url, const std::string& agent_message) {
    const char* how = link == ConsoleLink::created ? "Admin panel account was also created for this email:"
                                                   : "Existing admin panel account was verified and linked for this email:";
    return fmt::format("Local account is ready.\n\n{}\n{}\n\n{}", how, console_url, agent_message);
}

// For an app folder /data/app the result is /data/app.recovery-backup- followed by the local date
// and time. Keeping the same parent lets the move be a plain rename. The time has whole seconds,
// so two calls within one second give the same name.
fs::path orphaned_profile_backup_folder() {
    fs::path app = get_app_dir();
    std::string name = app.filename().string();
    if (name.empty()) name = app.parent_path().filename().string();
    return app.parent_path() / (name + ".recovery-backup-" + local_timestamp("%Y%m%d-%H%M%S"));
}

void move_orphaned_profile(const fs::path& backup_folder) {
    const fs::path app = get_app_dir();
    fs::create_directories(backup_folder.parent_path());
    // Locked folders (mode 0) would stop the move on some systems: open them all first, deepest
    // last in the walk so that every folder is reachable when its turn comes.
    try {
        // The top folder is opened before the walk starts, because the iterator has to read it to
        // find anything below.
        unlock_directory_entry(app);
    } catch (...) {
    }
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(app, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Links are left out, so folders outside the profile are not unlocked. The separate error
        // code keeps a failed type check from ending the walk.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            try {
                // Unlocked while the iterator still stands on the folder, before the next
                // increment tries to enter it.
                unlock_directory_entry(it->path());
            } catch (...) {
            }
            folders.push_back(it->path());
        }
    }
    // Goes through the list backwards, so children come before their parents: a, a/b, a/b/c are
    // handled as a/b/c, a/b, a. A folder that stays locked is passed over, and the rename decides
    // whether that matters.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        try {
            unlock_directory_entry(*it);
        } catch (...) {
        }
    }
    // Throws when the move fails, before a new folder is made and before the key in memory is
    // forgotten, so the old profile stays in use.
    fs::rename(app, backup_folder);
    fs::create_directories(app);
    harden_permissions(app);
    // The database key in memory belongs to the profile that moved; the new one gets its own.
    forget_store_location();
}

}  // namespace marvolane
