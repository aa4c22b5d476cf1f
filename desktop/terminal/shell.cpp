/*
 * Runs the interactive console session of the vault, from sign-in to the last command. main()
 * loops in bootstrap_login() until there is a session, resumes interrupted jobs, then reads lines
 * that handle_line() sends to a cmd_ method or, when the word is not its own, to an external
 * program. Long work goes through operation_context(), which lets the engine report progress and
 * ask questions through this same object. An unanswered prompt travels upward as an exception:
 * Cancelled drops the current command, EndOfInput ends the run.
 */
#include "terminal/shell.h"
#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "engine/container.h"
#include "engine/item_support.h"
#include "mail/security_notifier.h"
#include "engine/policy.h"
#include "engine/streaming.h"
#include "flows/first_run.h"
#include "flows/sign_in.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "runtime/app_runtime.h"
#include "store/audit.h"
#include "base/bytes.h"
#include "store/schema.h"
#include "store/vault_records.h"
#include "terminal/command_line.h"

namespace fs = std::filesystem;

namespace marvolane::terminal {

namespace {

// Shared by the free prompt functions below, which have no shell object at hand. The TerminalShell
// constructor sets it and the destructor clears it; while it is null, prompt_secret() gives an
// empty string and the show_ functions print nothing.
Console* g_console = nullptr;

std::string trimmed(std::string_view s) { return text::trim(s); }

// Keeps leading blanks, unlike trimmed(), so the indentation of the first line of a command's
// output survives. Text made up of blanks alone gives an empty string.
std::string trimmed_right(std::string_view s) {
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::string lowered(std::string_view s) { return text::ascii_lower(s); }

// Absolute, lexically normal, without a trailing separator.
fs::path normal_absolute(const fs::path& p, const fs::path& base) {
    // The result is absolute only if base is. With base "/srv/data", the input "../vault/" becomes
    // "/srv/data/../vault/", is normalised to "/srv/vault/" and loses its last separator below,
    // giving "/srv/vault".
    fs::path abs = p.is_absolute() ? p : base / p;
    abs = abs.lexically_normal();
    // A path that ends in a separator has no filename, and its parent is the same folder without
    // the separator. The root also has no filename but must stay as it is.
    if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
    return abs;
}

fs::path expand_home(const std::string& text) {
    // Only "~" alone or "~/..." is expanded: with HOME=/home/owner, "~/docs" becomes
    // "/home/owner/docs". A form such as "~other/docs", or an unset or empty HOME, leaves the text
    // untouched, so it is then treated as an ordinary relative path.
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (home && *home) return fs::path(std::string(home) + text.substr(1));
    }
    return fs::path(text);
}

struct Entry {
    fs::path path;
    bool dir = false;
};

// The folder's entries, folders first, each group by lower-cased name, without the lock marker.
std::vector<Entry> sorted_entries(const fs::path& folder) {
    std::vector<Entry> out;
    fs::directory_iterator it(folder);  // throws when the folder cannot be listed
    for (const auto& e : it) {
        if (is_lock_marker(e.path())) continue;
        // The error code keeps one entry that cannot be examined from aborting the whole listing;
        // such an entry counts as a file.
        std::error_code ec;
        out.push_back({e.path(), e.is_directory(ec)});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        // Comparing the folder flag first keeps the two groups apart; the names decide only within
        // a group. So folder "Zoo" comes before file "a.txt", and "a.txt" before "B.txt" because
        // case is folded.
        if (a.dir != b.dir) return a.dir;
        return lowered(a.path.filename().string()) < lowered(b.path.filename().string());
    });
    return out;
}

void remove_open_copy(const fs::path& plaintext) {
    // The content is dealt with first, while the file is still there; remove_all() below merely
    // unlinks what is left.
    best_effort_secure_delete(plaintext);
    fs::path folder = plaintext.parent_path();
    std::error_code ec;
    // The prefix test guards the recursive delete. For "/tmp/secure_open_x1/report.txt" the whole
    // folder "secure_open_x1" goes, but a copy lying in any other folder must not take its
    // neighbours with it, so there the folder stays. A failed removal is ignored through the error
    // code.
    if (folder.filename().string().rfind("secure_open_", 0) == 0) fs::remove_all(folder, ec);
}

}  // namespace

// Seconds to wait before a login attempt is checked, taken from the environment and kept within 0
// to 60. Unset, blank or unparsable text gives 1.25.
double login_delay_seconds() {
    const char* v = std::getenv("SECURE_LOGIN_DELAY");
    if (!v) return 1.25;
    std::string s = trimmed(v);
    if (s.empty()) return 1.25;
    try {
        std::size_t used = 0;
        double d = std::stod(s, &used);
        // The test is written as !(d >= 0.0) so that NaN fails it too. "-3" gives 0, "2x" is not
        // consumed to its end and gives 1.25, and NaN also gives 1.25; "90" passes this line and
        // is capped to 60 below.
        if (used != s.size() || !(d >= 0.0)) return d < 0.0 ? 0.0 : 1.25;
        return std::min(d, 60.0);
    } catch (...) {
        return 1.25;
    }
}

// Suggested answer for the username prompts. A variable that is set but empty is returned as an
// empty string, not replaced by "admin".
std::string default_username() {
    const char* v = std::getenv("SECURE_DEFAULT_USER");
    if (!v) return "admin";
    return v;
}

void print_help(Console& console, const UserSession& session, bool show_panel) {
    static const char* const kLines[] = {
        "encrypt -> Encrypt a file or directory",
        "decrypt -> Permanently decrypt a file or directory",
        "open -> Open a file temporarily and relock it",
        "vault-create -> Register an auto-encrypted vault folder",
        "vault-sync -> Encrypt new vault files automatically",
        "audit -> Show recent audit logs",
        "resume -> Resume interrupted encryption jobs",
        "ls / dir -> List current directory",
        "cd <path> -> Change directory",
        "exit -> Quit",
    };
    std::string body = console.paint("Marvolane Terminal", kBoldGreen);
    for (const char* line : kLines) body += std::string("\n") + line;
    // The plain form ignores the session, which is why it can be printed for a guest before anyone
    // has signed in.
    if (show_panel) console.panel("Secure Access (" + session.username + ")", body, kGreen);
    else console.print(body);
}

// ---- prompt layer --------------------------------------------------------------------------

void set_prompt_console(Console* console) { g_console = console; }

bool has_gui() {
    // No modal dialog facility is built into this program, so MARVOLANE_ALLOW_TK_UI cannot turn
    // one on: everything stays on the console.
    return false;
}

std::string prompt_secret(const std::string&, const std::string& prompt_text) {
    if (!g_console) return {};
    // Giving up and typing nothing both come back as an empty string here. The member function of
    // the same name keeps them apart by returning an optional.
    return g_console->secret(prompt_text).value_or(std::string());
}

void show_error(const std::string& title, const std::string& text) {
    if (g_console) g_console->print(title + ": " + text, kRed);
}

void show_info(const std::string& title, const std::string& text) {
    if (g_console) g_console->print(title + ": " + text, kGreen);
}

// ---- shell ---------------------------------------------------------------------------------

TerminalShell::TerminalShell(Console& console, fs::path start_folder, SecurityNotifier* notifier)
    : console_(console), notifier_(notifier), cwd_(std::move(start_folder)), live_progress_(::isatty(1) == 1) {
    set_prompt_console(&console_);
    // A notifier passed in is borrowed and must outlive the shell. Without one the shell creates
    // and owns a mail notifier, and notices it has to drop are written to the event log instead of
    // vanishing silently.
    if (!notifier_) {
        own_notifier_ = std::make_unique<MailSecurityNotifier>(
            MailSecurityNotifier::kDefaultCapacity,
            [](const std::string& line) { log_event("security_notice_dropped", {{"message", line}}); });
        notifier_ = own_notifier_.get();
    }
}

TerminalShell::~TerminalShell() {
    // Another shell may have registered its own console since, and that registration must not be
    // wiped out here.
    if (g_console == &console_) set_prompt_console(nullptr);
}

void TerminalShell::render_progress(const ProgressReport& r) {
    const bool done = r.processed >= r.total;
    // When output is redirected, the line cannot be redrawn in place, so just the final report is
    // written; otherwise a log would fill with intermediate states.
    if (!live_progress_ && !done) return;
    std::string line = fmt::format("{}... {} %{}  Speed: {}  ETA: {}s", r.action, progress_bar(r.percent), r.percent,
                                   format_size(r.speed), r.eta_seconds);
    // On a terminal, the carriage return and the erase sequence overwrite the previous report on
    // the same row. The line feed comes with the final report, so that later output starts on a
    // fresh row.
    console_.write((live_progress_ ? "\r\x1b[K" : "") + console_.paint(line, kCyan) + (done ? "\n" : ""));
}

OperationContext TerminalShell::operation_context() {
    // The context holds this object both in the progress callback and as the engine's partner for
    // questions, so it must not outlive the shell. Callers build a fresh one for each operation.
    return OperationContext([this](const ProgressReport& r) { render_progress(r); }, {}, this, notifier_);
}

const UserSession& TerminalShell::session() const {
    static const UserSession guest{0, "guest", {}};
    // Before sign-in there is no session, so a shared guest with id 0 stands in and callers need
    // no null check. The reference points into session_ once that is set.
    return session_ ? *session_ : guest;
}

void TerminalShell::check_input_state() {
    // Turns the console's record of an unanswered prompt into an exception. End of input is tested
    // first, so it wins over an interrupt and is not cleared here. The interrupt is cleared before
    // the throw, because a flag left set would make the next check cancel an unrelated question.
    if (console_.end_of_input()) throw EndOfInput{};
    if (console_.interrupted()) {
        console_.clear_interrupt();
        throw Cancelled{};
    }
}

// Unwraps an answer or leaves the current command by exception, so code after a need() call can
// rely on having a value. An empty answer still counts as an answer. The last throw covers a
// missing answer for which neither flag is set.
std::string TerminalShell::need(std::optional<std::string> answer) {
    if (answer) return std::move(*answer);
    check_input_state();
    throw Cancelled{};
}

// The terminal:: qualifier matters here and below: without it the name would find this member and
// the call would recurse endlessly.
void TerminalShell::show_info(const std::string& title, const std::string& text) { terminal::show_info(title, text); }
void TerminalShell::show_error(const std::string& title, const std::string& text) {
    // Errors shown outside a command, such as a failed login, do not touch the exit status;
    // handle_line() raises in_command_ while it runs one.
    if (in_command_) last_command_failed_ = true;
    terminal::show_error(title, text);
}

std::optional<std::string> TerminalShell::prompt_secret(const std::string&, const std::string& prompt) {
    auto answer = console_.secret(prompt);
    // The interrupt is consumed here, so a check_input_state() made by the caller afterwards will
    // not cancel the whole command. End of input is left recorded for that check.
    if (!answer && console_.interrupted()) console_.clear_interrupt();  // a skipped question, not an exit
    return answer;
}

bool TerminalShell::ask_yes_no(const std::string&, const std::string& question) {
    // An unanswered question counts as no, and the flags stay set. Callers that must tell a
    // refusal from giving up call check_input_state() afterwards.
    return console_.confirm(question, false).value_or(false);
}

std::optional<fs::path> TerminalShell::select_encrypted_file(const fs::path&, const std::vector<fs::path>& files) {
    if (files.empty()) {
        console_.print("No encrypted files were found", kYellow);
        return std::nullopt;
    }
    Table t{"Encrypted Files", {"#", "File"}, {}};
    for (std::size_t i = 0; i < files.size(); ++i) t.rows.push_back({std::to_string(i + 1), files[i].string()});
    // Called from inside the engine: give up by answering none, never by throwing through it.
    try {
        return choose_from(t, files, "Choose file (0=cancel)");
    } catch (const EndOfInput&) {
        return std::nullopt;
    } catch (const Cancelled&) {
        return std::nullopt;
    }
}

int TerminalShell::main() {
    try {
        if (::isatty(1) == 1) console_.write("\x1b[H\x1b[2J");
        while (!session_) {
            try {
                // Runs until a session exists; a cancelled sign-in simply begins again.
                session_ = bootstrap_login();
            } catch (const Cancelled&) {
            }
        }
        const int recovered = resume_incomplete_jobs(operation_context(), *session_);
        // Recovery can ask questions through this object, and an ended input there shows up as a
        // flag, not an exception. Checking now avoids drawing the help panel for an owner who has
        // already left.
        if (console_.end_of_input()) throw EndOfInput{};
        if (recovered > 0) show_info("Resume", fmt::format("Recovered {} interrupted job(s)", recovered));
        print_help(console_, *session_, true);
        while (true) {
            std::string prompt = console_.paint("(" + cwd_.string() + ")", kBoldBlue) + " $ ";
            console_.write(prompt);
            auto line = console_.read_raw("");
            if (!line) {
                if (console_.end_of_input()) throw EndOfInput{};
                // An interrupt at the prompt discards the half-typed line and shows a new prompt;
                // it does not leave the shell.
                console_.clear_interrupt();
                continue;
            }
            std::string text = trimmed(*line);
            if (text.empty()) continue;
            try {
                // A false result means exit or quit. Cancelled is caught around this call alone,
                // so it abandons one command and the loop carries on, while EndOfInput passes
                // through to the outer handler.
                if (!handle_line(text)) return exit_status();
            } catch (const Cancelled&) {
            }
        }
    } catch (const EndOfInput&) {
        console_.print("Bye", kYellow);
        return exit_status();
    }
}

// ---- sign-in -------------------------------------------------------------------------------

void TerminalShell::create_initial_account() {
    console_.panel("", "First run setup: create your local account", kGreen);
    // There is nothing to sign in to until an account exists, so each failure or interrupt starts
    // the questions over from the email. Only success or the end of input leaves the loop.
    while (true) {
        try {
            std::string email = lowered(trimmed(need(console_.ask("Owner email"))));
            std::string username = trimmed(need(console_.ask("Username", default_username())));
            SecretString password(need(console_.secret("Login password:")));
            SecretString repeat(need(console_.secret("Repeat login password:")));
            if (password.str() != repeat.str()) {
                show_error("Setup", "Passwords do not match");
                continue;
            }
            try {
                bool go_on = warn_if_weak_password(password, this, "Setup");
                // The weak-password question answers false both for a refusal and for giving up.
                // This check throws for the latter, so what reaches the next line as false is a
                // plain no.
                check_input_state();
                if (!go_on) continue;
            } catch (const std::exception& e) {
                show_error("Setup", e.what());
                continue;
            }
            std::string code;
            SetupRequest owner{email, username, password.str(), {}, {}};
            try {
                code = create_local_owner(owner);
            } catch (const std::exception& e) {
                // The setup request carries the password too, so it is wiped on this failure path
                // as well as after success.
                secure_wipe(owner.password);
                show_error("Setup", e.what());
                continue;
            }
            secure_wipe(owner.password);
            show_info("Recovery Code", "Store this code safely: " + code);
            secure_wipe(code);
            return;
        } catch (const Cancelled&) {
        }
    }
}

UserSession TerminalShell::bootstrap_login() {
    init_database();
    if (!has_users()) create_initial_account();
    while (true) {
        try {
            std::string email = lowered(trimmed(need(console_.ask("Owner email"))));
            std::string username = trimmed(need(console_.ask("Username", default_username())));
            SecretString password(need(console_.secret("Login password:")));
            // The wait comes before the email and password checks, so it applies to each attempt
            // that gets this far, whether or not it would succeed.
            std::this_thread::sleep_for(std::chrono::duration<double>(login_delay_seconds()));
            try {
                check_login_email(*notifier_, email);
            } catch (const std::exception& e) {
                show_error("Login", e.what());
                // A rejected email goes back to the first question without offering the recovery
                // code; that offer follows a failed password only.
                continue;
            }
            try {
                return authenticate_user(username, password.str());
            } catch (const std::exception& e) {
                notifier_->notify("Marvolane alert", "Invalid login password attempt for user " + username + ".");
                show_error("Login", e.what());
            }
            auto reset = console_.confirm("Reset the login password with the recovery code?", false);
            if (!reset) check_input_state();
            if (!reset || !*reset) continue;
            SecretString code(need(console_.secret("Recovery code:")));
            SecretString fresh(need(console_.secret("New login password:")));
            SecretString repeat(need(console_.secret("Repeat new login password:")));
            if (fresh.str() != repeat.str()) {
                show_error("Recovery", "Passwords do not match");
                continue;
            }
            try {
                // A successful reset does not sign the owner in. The loop goes round again and
                // asks for the new password like a normal login.
                reset_password_with_recovery(username, code.str(), fresh.str());
                show_info("Recovery", "Login password updated");
            } catch (const std::exception& e) {
                show_error("Recovery", e.what());
            }
        } catch (const Cancelled&) {
        } catch (const std::exception& e) {
            show_error("Login", e.what());  // sign-in problems never end the run
        }
    }
}

// ---- commands ------------------------------------------------------------------------------

bool TerminalShell::handle_line(const std::string& line) {
    std::string text = trimmed(line);
    if (text.empty()) return true;
    auto space = text.find_first_of(" \t");
    // For "CD  My Docs" the first blank is at index 2, so command is "cd" and argument is "My
    // Docs" with its case kept. With no blank, substr() takes the whole text and the argument is
    // empty.
    std::string command = lowered(text.substr(0, space));
    std::string argument = space == std::string::npos ? std::string() : trimmed(text.substr(space));
    // Handled before the failure flag is reset, so leaving does not erase the outcome of the
    // command that ran before it.
    if (command == "exit" || command == "quit") {
        console_.print("Bye", kYellow);
        return false;
    }
    // Like a shell's exit status: the run ends with 1 when the last command reported an error.
    last_command_failed_ = false;
    // Clears the flag in its destructor, so it also drops when Cancelled or EndOfInput leaves this
    // function by exception. Otherwise later errors outside a command would count as command
    // failures.
    struct InCommand {
        bool& flag;
        explicit InCommand(bool& f) : flag(f) { flag = true; }
        ~InCommand() { flag = false; }
    } in_command(in_command_);
    try {
        if (command == "help" || command == "-h" || command == "--help") print_help(console_, session(), false);
        else if (command == "ls" || command == "dir") print_directory(cwd_);
        else if (command == "audit") console_.table(list_audits_table(20));
        else if (command == "resume") cmd_resume();
        else if (command == "vault-create") cmd_vault_create();
        else if (command == "vault-sync") cmd_vault_sync();
        else if (command == "encrypt") cmd_encrypt();
        else if (command == "decrypt") cmd_decrypt();
        else if (command == "open") cmd_open();
        else if (command == "cd" && !argument.empty()) cmd_cd(argument);
        else cmd_os(text);
    } catch (const EndOfInput&) {
        // These two are control flow, not errors: they go on to main() without being shown or
        // marking the command as failed.
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        // Shown under the command's own title, like the errors the commands catch themselves.
        static const std::map<std::string, std::string> kTitles = {
            {"audit", "Audit"},      {"resume", "Resume"},   {"vault-create", "Vault"}, {"vault-sync", "Vault"},
            {"encrypt", "Encrypt"},  {"decrypt", "Decrypt"}, {"open", "Open"},
        };
        // A failure in audit is shown as "Audit: ...", while one in a command without an entry,
        // such as ls, falls back to "Error: ...".
        auto title = kTitles.find(command);
        show_error(title == kTitles.end() ? "Error" : title->second, e.what());
    }
    return true;
}

void TerminalShell::cmd_resume() {
    const int count = resume_incomplete_jobs(operation_context(), session());
    // Recovery may have stopped because the owner gave up on a question; this leaves before a
    // count is reported as if the work had run through.
    check_input_state();
    show_info("Resume", fmt::format("Recovered {} job(s)", count));
}

void TerminalShell::cmd_vault_create() {
    std::string name = trimmed(need(console_.ask("Vault folder name or path", std::string("vault"))));
    fs::path folder = normal_absolute(fs::path(name), cwd_);
    std::string hint = need(console_.ask("Password hint", std::string("vault password")));
    std::string watermark = need(console_.ask("Watermark", create_default_watermark(session())));
    std::string algorithm = need(console_.ask("Algorithm (AESGCM/CHACHA20)", std::string("AESGCM")));
    try {
        create_vault(folder, session(), hint, watermark, algorithm);
    } catch (const std::exception& e) {
        show_error("Vault", e.what());
        return;
    }
    std::string key = folder.string();
    // The password is remembered under the path as the store spells it, since vault-sync looks
    // passwords up by the stored vault_path. A differently spelled key would make it ask again.
    if (auto row = get_vault_for_path(key)) key = row->text("vault_path", key);
    SecretString password(need(console_.secret("Vault file password:")));
    SecretString repeat(need(console_.secret("Repeat vault file password:")));
    if (password.str() != repeat.str()) {
        // A mistyped password would encrypt the vault's new files under a password nobody knows.
        show_error("Vault", "Passwords do not match");
        console_.print("The vault is registered; vault-sync will ask for its password again.", kYellow);
        return;
    }
    // An empty password is not remembered, so vault-sync will ask for it later.
    if (!password.empty()) vault_passwords_[key] = password;
    show_info("Vault", "Vault ready: " + key);
}

void TerminalShell::cmd_vault_sync() {
    // Works in two passes: first it asks for each password not yet known in this session, then it
    // tests them and syncs. Giving up on one question cancels the sync before anything is
    // encrypted, though passwords entered so far stay remembered.
    const auto vaults = list_vaults(session().username);
    for (const auto& row : vaults) {
        const std::string path = row.text("vault_path");
        if (vault_passwords_.count(path)) continue;
        SecretString answer(need(console_.secret("Password for " + path + ":")));
        if (!answer.empty()) vault_passwords_[path] = answer;
    }
    // Only passwords that open the vault's existing containers are used; a mistyped one is
    // forgotten so the next vault-sync asks again.
    std::map<std::string, SecretString> usable;
    for (const auto& row : vaults) {
        const std::string path = row.text("vault_path");
        auto it = vault_passwords_.find(path);
        if (it == vault_passwords_.end()) continue;
        std::error_code ec;
        bool matches = true;
        if (fs::is_directory(path, ec)) {
            // The guard is confined to this block, so its lifetime ends before sync_vaults() runs.
            // A vault path that is not a directory right now skips the test and keeps matches at
            // true.
            UnlockedDirectory unlocked({fs::path(path)}, UnlockedDirectory::Relock::if_was_locked);
            matches = vault_password_matches(path, it->second);
        }
        if (!matches) {
            show_error("Vault", "Invalid file password for " + path);
            // erase() invalidates the iterator, so the loop must move on without touching it
            // again. The other vaults are still synced.
            vault_passwords_.erase(it);
            continue;
        }
        usable[path] = it->second;
    }
    const int count = sync_vaults(operation_context(), session(), usable);
    show_info("Vault", fmt::format("Encrypted {} new vault file(s)", count));
}

void TerminalShell::cmd_encrypt() {
    auto item = select_item(cwd_);
    if (!item) return;
    SecretString password(need(console_.secret("File password:")));
    SecretString repeat(need(console_.secret("Repeat file password:")));
    if (password.str() != repeat.str()) {
        show_error("Encrypt", "Passwords do not match");
        return;
    }
    try {
        bool go_on = warn_if_weak_password(password, this, "Encrypt");
        check_input_state();
        if (!go_on) return;
    } catch (const std::exception& e) {
        show_error("Encrypt", e.what());
        return;
    }
    try {
        auto vault = get_vault_for_path(item->string());
        // Inside a registered vault, its watermark and algorithm become the suggested answers.
        // Outside one, or when the vault's watermark is blank, the session's default watermark is
        // used, and AESGCM is the starting algorithm.
        std::string default_watermark;
        if (vault) default_watermark = trimmed(vault->text("watermark_text"));
        if (default_watermark.empty()) default_watermark = create_default_watermark(session());
        const std::string algorithm = choose_algorithm(vault ? vault->text("algorithm") : std::string("AESGCM"));
        std::string watermark = trimmed(need(console_.ask("Watermark", default_watermark)));
        const int count = encrypt_item(operation_context(), *item, session(), password, watermark, algorithm);
        show_info("Encrypt", fmt::format("Encrypted {} item(s)", count));
        if (vault) {
            const std::string key = vault->text("vault_path");
            // Remembered after encryption has succeeded, replacing any earlier password for this
            // vault, so vault-sync need not ask. It still tests the password against the vault's
            // containers before use.
            vault_passwords_[key] = password;
        }
    } catch (const std::exception& e) {
        show_error("Encrypt", e.what());
    }
}

void TerminalShell::cmd_decrypt() {
    auto item = select_item(cwd_);
    if (!item) return;
    SecretString password(need(console_.secret("File password:")));
    try {
        decrypt_item_permanent(operation_context(), *item, password, session());
        show_info("Decrypt", "Decrypted: " + item->string());
    } catch (const std::exception& e) {
        show_error("Decrypt", e.what());
    }
}

void TerminalShell::cmd_open() {
    auto item = select_item(cwd_);
    if (!item) return;
    SecretString password(need(console_.secret("File password:")));
    std::error_code ec;
    const bool picked_file = fs::is_regular_file(*item, ec);
    OpenedFile opened;
    try {
        opened = open_then_relock(operation_context(), *item, password, session(), true);
    } catch (const std::exception& e) {
        check_input_state();  // the owner left the container picker
        show_error("Open", e.what());
        return;
    }
    console_.print(console_.paint("Watermark:", kCyan) + " " +
                   (opened.metadata.watermark.empty() ? std::string("none") : opened.metadata.watermark));
    auto enter = console_.read_raw("Press Enter after closing the file. It will be re-encrypted immediately... ");
    // The end of input is noted now but acted on after the relock; throwing here would leave the
    // decrypted copy on disk.
    const bool ended = !enter && console_.end_of_input();
    console_.clear_interrupt();  // an interrupt here still relocks: the plaintext must not stay behind
    // A picked file is relocked in its own place. When a folder was picked, the container was
    // chosen during opening, so its path has to come from the metadata.
    const fs::path target = picked_file ? *item : fs::path(opened.metadata.source_path);
    relock_opened(opened, target, password);
    if (ended) throw EndOfInput{};
}

// Repeats the relock until it works or the owner decides otherwise. Yes tries again, no deletes
// the opened copy, and no answer at all keeps it, since silence must not destroy edits.
void TerminalShell::relock_opened(const OpenedFile& opened, const fs::path& target, std::string_view password) {
    const std::string algorithm = opened.metadata.algorithm.empty() ? std::string("HYBRID") : opened.metadata.algorithm;
    while (true) {
        try {
            reencrypt_open_file(operation_context(), opened.plaintext, target, password, session(), opened.metadata.watermark,
                                algorithm);
            show_info("Relock", "The file has been encrypted again");
            return;
        } catch (const std::exception& e) {
            show_error("Open", e.what());
        }
        // The open copy may hold the owner's edits: it stays until a relock worked or the owner
        // lets it go.
        console_.print("The opened copy is kept at: " + opened.plaintext.string(), kYellow);
        const bool was_eof = console_.end_of_input();
        // Once input has ended the question is skipped, as nobody can answer it; the empty
        // optional then takes the same path as giving up and keeps the copy.
        auto again = was_eof ? std::optional<bool>() : console_.confirm("Try the relock again?", true);
        if (!again) {
            console_.clear_interrupt();
            return;
        }
        if (*again) continue;
        remove_open_copy(opened.plaintext);
        console_.print("The opened copy was removed", kYellow);
        return;
    }
}

void TerminalShell::cmd_cd(const std::string& argument) {
    fs::path target = normal_absolute(expand_home(argument), cwd_);
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        if (is_directory_locked(target)) console_.print("Directory is locked", kRed);
        else cwd_ = target;
        return;
    }
    console_.print("Directory not found", kRed);
}

void TerminalShell::cmd_os(const std::string& line) {
    std::vector<std::string> words;
    try {
        words = split_command_line(line);
    } catch (const CommandLineError& e) {
        console_.print(std::string("Error: ") + e.what(), kRed);
        return;
    }
    if (words.empty()) return;
    CommandOutcome outcome = run_command(words, cwd_);
    if (!outcome.started) {
        console_.print("Error: " + outcome.error, kRed);
        return;
    }
    // Trailing line feeds are cut because print() adds its own; without this, command output would
    // be followed by blank lines. Errors are shown after the normal output, not interleaved with
    // it.
    const std::string out = trimmed_right(outcome.out);
    const std::string err = trimmed_right(outcome.err);
    if (!out.empty()) console_.print(out, kGreen);
    if (!err.empty()) console_.print(err, kRed);
}

// ---- pickers and tables --------------------------------------------------------------------

std::optional<fs::path> TerminalShell::choose_from(const Table& table, const std::vector<fs::path>& paths,
                                                   const std::string& question) {
    console_.table(table);
    // Row numbers start at 1 and 0 means cancel, which is also what a bare Enter gives. The
    // table's rows must be in the same order as paths: answer 3 returns paths[2].
    auto choice = console_.ask_int(question, 0, 0, static_cast<std::int64_t>(paths.size()));
    if (!choice) check_input_state();
    if (!choice || *choice == 0) return std::nullopt;
    return paths[static_cast<std::size_t>(*choice - 1)];
}

std::optional<fs::path> TerminalShell::select_item(const fs::path& start_path) {
    fs::path start = normal_absolute(start_path, cwd_);
    if (is_directory_locked(start)) {
        console_.print("Directory is locked", kRed);
        return std::nullopt;
    }
    Table t{"Files and Directories", {"#", "Path", "Type"}, {}};
    std::vector<fs::path> paths;
    // The parent takes number 1, so the folder's own entries start at 2; at the root there is no
    // parent row and they start at 1. Picking the parent returns that folder as the item to work
    // on, it does not browse into it.
    if (start.has_parent_path() && start.parent_path() != start) {
        paths.push_back(start.parent_path());
        t.rows.push_back({"1", start.parent_path().string(), "Up"});
    }
    try {
        for (const auto& e : sorted_entries(start)) {
            // The path is added before the row, so that paths.size() is already the number shown
            // for it.
            paths.push_back(e.path);
            t.rows.push_back({std::to_string(paths.size()), e.path.string(), e.dir ? "Dir" : "File"});
        }
    } catch (const std::exception&) {
        console_.print("Directory not found or permission denied", kRed);
        return std::nullopt;
    }
    return choose_from(t, paths, "Choose item (0=cancel)");
}

std::optional<fs::path> TerminalShell::select_encrypted_file_from_dir(const fs::path& path) {
    std::vector<fs::path> found;
    try {
        for (const auto& f : walk_regular_files(path))
            if (is_encrypted_file(f)) found.push_back(f);
    } catch (const std::exception&) {
        // An unreadable tree gives no choice without a message; a readable one without containers
        // reaches select_encrypted_file(), which reports that none were found.
        return std::nullopt;
    }
    std::sort(found.begin(), found.end());
    return select_encrypted_file(path, found);
}

void TerminalShell::print_directory(const fs::path& path) {
    if (is_directory_locked(path)) {
        console_.print("Directory is locked", kRed);
        return;
    }
    Table t{"Listing: " + path.string(), {"Type", "Name", "State"}, {}};
    try {
        for (const auto& e : sorted_entries(path)) {
            std::string state = "Plain";
            // For a folder the state tells whether it is locked, for a file whether it is an
            // encrypted container. The table is printed after the loop, so a listing that fails
            // midway shows just the error.
            if (e.dir) state = is_directory_locked(e.path) ? "Locked" : "Plain";
            else if (is_encrypted_file(e.path)) state = "Encrypted";
            t.rows.push_back({e.dir ? "Dir" : "File", e.path.filename().string(), state});
        }
    } catch (const std::exception&) {
        console_.print("Directory access error", kRed);
        return;
    }
    console_.table(t);
}

Table TerminalShell::list_audits_table(int limit) {
    Table t{"Audit Log", {"ID", "User", "Action", "State", "Target / Details"}, {}};
    for (const auto& row : list_audit_logs(limit)) {
        // One column serves both: the target path when the entry has one, otherwise its details.
        std::string last = !row.target_path.empty() ? row.target_path : row.details;
        t.rows.push_back({std::to_string(row.id), row.username, row.action, row.status, last});
    }
    return t;
}

}  // namespace marvolane::terminal
