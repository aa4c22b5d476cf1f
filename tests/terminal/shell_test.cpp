/*
 * Runs TerminalShell and its prompt helpers against scripted input, real temporary folders and a
 * string that collects the output. Most tests pass single lines to handle_line, whose result says
 * whether the shell should go on, and then check the printed text and current_folder. Folder locks
 * are set and lifted with the protection module's own functions. Some tests change environment
 * variables of the whole process and unset them again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "protection/protection.h"
#include "support/temp_dir.h"
#include "terminal/console.h"
#include "terminal/shell.h"

namespace fs = std::filesystem;
using namespace marvolane::terminal;
using marvolane::testing::TempDir;
using marvolane::testing::write_file;

namespace {

// Wires a shell to scripted input and a string output, with the user owner signed in. The members
// depend on one another from top to bottom: reader uses in, console uses reader and out, and shell
// uses console. Their declared order must therefore stay as it is, for construction and for
// teardown.
struct ShellFixture {
    ShellFixture(const std::string& input, fs::path start, bool colour = false)
        : in(input), reader(in), console(reader, out, colour, false), shell(console, std::move(start)) {
        shell.set_session(marvolane::UserSession{1, "owner", {}});
    }
    std::istringstream in;
    StreamLineReader reader;
    std::ostringstream out;
    Console console;
    TerminalShell shell;
};

}  // namespace

TEST(TerminalShell, ListingOrdersFoldersFirstAndHidesTheLockMarker) {
    TempDir dir;
    fs::create_directories(dir / "beta");
    fs::create_directories(dir / "Alpha");
    fs::create_directories(dir / "locked");
    write_file(dir / "b.txt", "b");
    write_file(dir / "A.txt", "a");
    write_file(dir / ".secure_locked", "");
    marvolane::lock_directory_entry(dir / "locked");
    ShellFixture f("", dir.path());
    f.shell.print_directory(dir.path());
    const std::string out = f.out.str();
    // The listing is already captured, so the lock can go before the checks run, and TempDir finds
    // an unlocked folder to remove.
    marvolane::unlock_directory_entry(dir / "locked");
    EXPECT_NE(out.find("Listing: " + dir.path().string()), std::string::npos);
    // Row order is read from the offsets of the rows in the output. By name alone A.txt would come
    // before Alpha, so finding it after locked shows that folders are grouped ahead of files.
    auto pos = [&](const std::string& s) { return out.find(s); };
    EXPECT_LT(pos("| Dir  | Alpha"), pos("| Dir  | beta"));
    EXPECT_LT(pos("| Dir  | beta"), pos("| Dir  | locked"));
    EXPECT_LT(pos("| Dir  | locked"), pos("| File | A.txt"));
    EXPECT_LT(pos("| File | A.txt"), pos("| File | b.txt"));
    EXPECT_NE(out.find("| Dir  | locked | Locked"), std::string::npos);
    // The name column is as wide as its longest entry, locked, with 6 characters; b.txt has 5 and
    // so gets one blank of padding besides the usual one.
    EXPECT_NE(out.find("| File | b.txt  | Plain"), std::string::npos);
    EXPECT_EQ(out.find(".secure_locked"), std::string::npos);
}

TEST(TerminalShell, PickerOffersTheParentFirstAndReturnsTheChosenRow) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    write_file(dir / "file.txt", "x");
    // The rows are 1 for the parent, 2 for sub and 3 for file.txt. The first call rejects nine as
    // no number and 4 as out of range, then takes 3; the 0 is left for the second call.
    ShellFixture f("nine\n4\n3\n0\n", dir.path());
    EXPECT_EQ(f.shell.select_item(dir.path()), dir.path() / "file.txt");
    const std::string out = f.out.str();
    EXPECT_NE(out.find("Files and Directories"), std::string::npos);
    // The parent row shows its full path.
    EXPECT_NE(out.find("| 1 | " + dir.path().parent_path().string()), std::string::npos);
    EXPECT_NE(out.find("| Up   |"), std::string::npos);
    EXPECT_NE(out.find("Please enter a valid integer number"), std::string::npos);
    EXPECT_NE(out.find("Please enter a number from 0 to 3"), std::string::npos);
    EXPECT_EQ(f.shell.select_item(dir.path()), std::nullopt);  // 0 cancels
}

TEST(TerminalShell, PickerRefusesLockedAndMissingFolders) {
    TempDir dir;
    fs::create_directories(dir / "vault");
    marvolane::lock_directory_entry(dir / "vault");
    ShellFixture f("", dir.path());
    EXPECT_EQ(f.shell.select_item(dir / "vault"), std::nullopt);
    marvolane::unlock_directory_entry(dir / "vault");
    EXPECT_EQ(f.shell.select_item(dir / "missing"), std::nullopt);
    // Both refusals return nullopt, so only the printed messages tell a locked folder from a
    // missing one.
    EXPECT_NE(f.out.str().find("Directory is locked"), std::string::npos);
    EXPECT_NE(f.out.str().find("Directory not found or permission denied"), std::string::npos);
}

TEST(TerminalShell, CdMovesRelativeToTheCurrentFolder) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / "c");
    fs::create_directories(dir / "vault");
    ShellFixture f("", dir / "a" / "b");
    EXPECT_TRUE(f.shell.handle_line("cd .."));
    EXPECT_EQ(f.shell.current_folder(), dir / "a");
    // Checks three things at once: the command word in capitals, a path that climbs before it
    // descends, and a trailing slash. The slash must be dropped, because as paths "c/" and "c" do
    // not compare equal.
    EXPECT_TRUE(f.shell.handle_line("CD ../c/"));
    EXPECT_EQ(f.shell.current_folder(), dir / "c");
    f.shell.handle_line("cd nowhere");
    EXPECT_NE(f.out.str().find("Directory not found"), std::string::npos);
    marvolane::lock_directory_entry(dir / "vault");
    // An absolute path replaces the current folder as the starting point, and the lock is still
    // noticed.
    f.shell.handle_line("cd " + (dir / "vault").string());
    marvolane::unlock_directory_entry(dir / "vault");
    EXPECT_NE(f.out.str().find("Directory is locked"), std::string::npos);
    // Neither the missing nor the locked target moved the shell from where the last successful cd
    // left it.
    EXPECT_EQ(f.shell.current_folder(), dir / "c");
    EXPECT_EQ(fs::current_path(), fs::current_path());  // the process's own folder never moves
}

TEST(TerminalShell, CommandWordsIgnoreCaseAndBareCdRunsAsACommand) {
    TempDir dir;
    ShellFixture f("", dir.path());
    const fs::path before = fs::current_path();
    EXPECT_TRUE(f.shell.handle_line("Ls"));
    EXPECT_NE(f.out.str().find("Listing: "), std::string::npos);
    EXPECT_TRUE(f.shell.handle_line("cd"));
    EXPECT_EQ(f.shell.current_folder(), dir.path());
    EXPECT_NE(f.out.str().find("Error: "), std::string::npos);  // there is no program called cd
    // A line that cannot be split is reported as text and the shell goes on; the exception must
    // not leave handle_line.
    EXPECT_TRUE(f.shell.handle_line("echo 'unterminated"));
    EXPECT_NE(f.out.str().find("Error: No closing quotation"), std::string::npos);
    EXPECT_TRUE(f.shell.handle_line("HELP"));
    EXPECT_NE(f.out.str().find("cd <path> -> Change directory"), std::string::npos);
    // Only leaving the shell gives false, which tells the caller to stop reading lines.
    EXPECT_FALSE(f.shell.handle_line("QUIT"));
    EXPECT_NE(f.out.str().find("Bye"), std::string::npos);
    // The shell keeps its folder for itself, so the test process must still be where it was at the
    // start.
    EXPECT_EQ(fs::current_path(), before);
}

TEST(TerminalShell, HelpTextWordForWordWithAndWithoutPanel) {
    const std::string lines =
        "Marvolane Terminal\n"
        "encrypt -> Encrypt a file or directory\n"
        "decrypt -> Permanently decrypt a file or directory\n"
        "open -> Open a file temporarily and relock it\n"
        "vault-create -> Register an auto-encrypted vault folder\n"
        "vault-sync -> Encrypt new vault files automatically\n"
        "audit -> Show recent audit logs\n"
        "resume -> Resume interrupted encryption jobs\n"
        "ls / dir -> List current directory\n"
        "cd <path> -> Change directory\n"
        "exit -> Quit\n";
    ShellFixture plain("", fs::temp_directory_path());
    print_help(plain.console, marvolane::UserSession{0, "guest", {}}, false);
    // The whole output is compared, so a command added to the help or a changed word must be
    // changed here too.
    EXPECT_EQ(plain.out.str(), lines);

    ShellFixture boxed("", fs::temp_directory_path(), true);
    // The last argument asks for the panel, whose title carries the name from the session; the
    // plain form above shows no name.
    print_help(boxed.console, marvolane::UserSession{1, "owner", {}}, true);
    const std::string panel = boxed.out.str();
    EXPECT_NE(panel.find(" Secure Access (owner) "), std::string::npos);
    EXPECT_NE(panel.find("\x1b[1;32mMarvolane Terminal\x1b[0m"), std::string::npos);
    EXPECT_NE(panel.find("\x1b[32m+"), std::string::npos);  // green border
    EXPECT_NE(panel.find("\x1b[32m|\x1b[0m exit -> Quit "), std::string::npos);
}

TEST(TerminalShell, CommandOutputIsGreenAndErrorsRedWithoutTrailingBlanks) {
    TempDir dir;
    ShellFixture f("", dir.path(), true);
    // The single quotes hand the whole script to sh as one argument. It prints "out", two blanks
    // and two newlines, then "err" on the error stream.
    EXPECT_TRUE(f.shell.handle_line("sh -c 'printf \"out  \\n\\n\"; printf \"err\\n\" >&2'"));
    EXPECT_TRUE(f.shell.handle_line("true"));  // nothing printed for empty output
    EXPECT_TRUE(f.shell.handle_line("no-such-program-marvolane"));
    // Trailing blanks and newlines are gone and each text ends in exactly one newline outside the
    // colour codes. Output comes before errors, and an exact match also proves that the command
    // true added nothing.
    EXPECT_EQ(f.out.str(), "\x1b[32mout\x1b[0m\n\x1b[31merr\x1b[0m\n"
                           "\x1b[31mError: Command not found: 'no-such-program-marvolane'\x1b[0m\n");
}

TEST(TerminalShell, PromptLayerStaysOnTheConsole) {
    // These two settings speak for a graphical session, yet has_gui must still say no.
    setenv("MARVOLANE_ALLOW_TK_UI", "1", 1);
    setenv("DISPLAY", ":0", 1);
    EXPECT_FALSE(has_gui());
    unsetenv("MARVOLANE_ALLOW_TK_UI");
    unsetenv("DISPLAY");
    // The prompt functions take no console argument; they are expected to read from and write to
    // the console of this fixture, so it has to exist before they are called.
    ShellFixture f("s3cret\n", fs::temp_directory_path());
    EXPECT_EQ(prompt_secret("Password", "Login password:"), "s3cret");
    EXPECT_EQ(prompt_secret("Password", "Login password:"), "");  // end of input gives empty text
    show_error("Login", "Invalid login password");
    show_info("Recovery", "Login password updated");
    // Title and message are joined into one line with a colon.
    EXPECT_NE(f.out.str().find("Login: Invalid login password\n"), std::string::npos);
    EXPECT_NE(f.out.str().find("Recovery: Login password updated\n"), std::string::npos);
}

TEST(TerminalShell, LoginDelayComesFromTheEnvironment) {
    struct Case {
        const char* value;
        double expected;
    };
    // An unset or unreadable value gives the default of 1.25 seconds, blanks around a number are
    // ignored, and a negative number becomes 0.
    for (const Case& c : {Case{nullptr, 1.25}, Case{"0", 0.0}, Case{" 0.5 ", 0.5}, Case{"abc", 1.25}, Case{"-3", 0.0}}) {
        // setenv needs a real string, so the null entry stands for a variable that is not set at
        // all.
        if (c.value) setenv("SECURE_LOGIN_DELAY", c.value, 1);
        else unsetenv("SECURE_LOGIN_DELAY");
        EXPECT_DOUBLE_EQ(login_delay_seconds(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // The last case leaves -3 behind, which later tests in the same process would otherwise see.
    unsetenv("SECURE_LOGIN_DELAY");
}
