#pragma once
// The terminal shell: sign-in (with first-run setup and the recovery-code reset), the command loop
// over a current folder, the pickers and tables, and the prompt layer the engine calls back into.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/operation.h"
#include "base/secret_string.h"
#include "engine/items.h"
#include "store/accounts.h"
#include "terminal/console.h"

namespace marvolane::terminal {

// Thrown when standard input ends at a prompt: the run ends cleanly. Deliberately not a
// std::exception, so that no "catch every error" handler on the way mistakes it for a failure.
struct EndOfInput {};
// Thrown when the owner interrupts a prompt (Ctrl-C): the current question or command is dropped.
struct Cancelled {};

// Seconds waited after each sign-in password entry (SECURE_LOGIN_DELAY, default 1.25).
double login_delay_seconds();
// Default answer of the user-name prompt (SECURE_DEFAULT_USER, default "admin").
std::string default_username();

// The help text; with the panel it stands in a green-bordered box titled with the user name.
void print_help(Console& console, const UserSession& session, bool show_panel = false);

// ---- prompt layer --------------------------------------------------------------------------
// The console every prompt goes to (set by the shell; the functions below do nothing without one).
void set_prompt_console(Console* console);
// True only when a modal dialog facility exists and is allowed; this build has none.
bool has_gui();
// Hidden input on the console; empty text when cancelled.
std::string prompt_secret(const std::string& title, const std::string& prompt_text);
void show_error(const std::string& title, const std::string& text);
void show_info(const std::string& title, const std::string& text);

class TerminalShell : public OwnerPrompts {
public:
    // Security notices go to `notifier`; without one the shell keeps its own mail notifier.
    TerminalShell(Console& console, std::filesystem::path start_folder, SecurityNotifier* notifier = nullptr);
    ~TerminalShell() override;
    TerminalShell(const TerminalShell&) = delete;
    TerminalShell& operator=(const TerminalShell&) = delete;

    // The whole run: sign-in, continuing interrupted jobs, help, then commands until "exit" or the
    // end of input. Gives 1 when the last command reported an error, else 0.
    int main();

    UserSession bootstrap_login();
    void create_initial_account();
    std::optional<std::filesystem::path> select_item(const std::filesystem::path& start_path);
    std::optional<std::filesystem::path> select_encrypted_file_from_dir(const std::filesystem::path& path);
    void print_directory(const std::filesystem::path& path);
    Table list_audits_table(int limit = 20);

    // Runs one command line; false when the run should end.
    bool handle_line(const std::string& line);
    void set_session(UserSession session) { session_ = std::move(session); }
    const std::filesystem::path& current_folder() const { return cwd_; }

    // OwnerPrompts
    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    std::optional<std::string> prompt_secret(const std::string& title, const std::string& prompt) override;
    bool ask_yes_no(const std::string& title, const std::string& question) override;
    std::optional<std::filesystem::path> select_encrypted_file(const std::filesystem::path& folder,
                                                                const std::vector<std::filesystem::path>& files) override;

    // The context of one core operation started by the shell: its progress line, its prompts and
    // the security notifier.
    OperationContext operation_context();

private:
    std::string need(std::optional<std::string> answer);
    void check_input_state();
    const UserSession& session() const;

    void cmd_resume();
    void cmd_vault_create();
    void cmd_vault_sync();
    void cmd_encrypt();
    void cmd_decrypt();
    void cmd_open();
    void cmd_cd(const std::string& argument);
    void cmd_os(const std::string& line);
    void relock_opened(const OpenedFile& opened, const std::filesystem::path& target, std::string_view password);
    std::optional<std::filesystem::path> choose_from(const Table& table, const std::vector<std::filesystem::path>& paths,
                                                     const std::string& question);

    int exit_status() const { return last_command_failed_ ? 1 : 0; }
    void render_progress(const ProgressReport& report);

    Console& console_;
    bool in_command_ = false;
    bool last_command_failed_ = false;
    std::unique_ptr<SecurityNotifier> own_notifier_;
    SecurityNotifier* notifier_ = nullptr;
    std::optional<UserSession> session_;
    std::filesystem::path cwd_;
    std::map<std::string, SecretString> vault_passwords_;  // vault folder -> file password, this run only
    bool live_progress_ = false;  // a terminal redraws one progress line; a pipe gets the final one
};

}  // namespace marvolane::terminal
