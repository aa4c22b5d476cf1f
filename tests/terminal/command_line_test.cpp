/*
 * Checks the two steps behind a typed command: split_command_line turns text into words, and
 * run_command starts a program from such words in a given folder. The splitting tests compare word
 * lists in POSIX and non-POSIX mode and expect CommandLineError for unfinished input. The running
 * tests use real system programs in a temporary folder and look at the outcome's started flag,
 * exit code, error text and two output streams.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "terminal/command_line.h"

namespace fs = std::filesystem;
using marvolane::terminal::CommandLineError;
using marvolane::terminal::run_command;
using marvolane::terminal::split_command_line;
using Words = std::vector<std::string>;

TEST(SplitCommandLine, PosixQuotingRules) {
    struct Case {
        std::string line;
        Words words;
    };
    const std::vector<Case> cases = {
        {"ls -la", {"ls", "-la"}},
        {"  echo   a\t b  ", {"echo", "a", "b"}},
        {"", {}},
        {"   ", {}},
        {"cat 'my file.txt'", {"cat", "my file.txt"}},
        {"cat \"my file.txt\"", {"cat", "my file.txt"}},
        {"echo 'a \"b\" \\c'", {"echo", "a \"b\" \\c"}},
        {"echo \"a \\\"b\\\" \\\\ \\$x \\n\"", {"echo", "a \"b\" \\ $x \\n"}},
        {"echo a\\ b", {"echo", "a b"}},
        {"echo \\'x", {"echo", "'x"}},
        {"echo '' \"\"", {"echo", "", ""}},
        {"echo a\"b c\"d'e f'", {"echo", "ab cde f"}},
        {"printf '%s\\n' $HOME", {"printf", "%s\\n", "$HOME"}},  // no expansion of any kind
        {"echo ; rm -rf x", {"echo", ";", "rm", "-rf", "x"}},   // no shell operators either
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line, true), c.words) << c.line;
}

TEST(SplitCommandLine, UnterminatedQuotesAndEscapesAreErrors) {
    // The third line ends in an escaped quote, which does not close the string; the last ends in a
    // backslash with nothing after it to escape.
    for (const std::string line : {"echo 'abc", "echo \"abc", "echo \"a\\\"", "echo abc\\"}) {
        try {
            split_command_line(line, true);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const CommandLineError& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what == "No closing quotation" || what == "No escaped character") << what;
        }
    }
    EXPECT_THROW(split_command_line("dir \"C:\\x", false), CommandLineError);
}

TEST(SplitCommandLine, NonPosixModeKeepsQuotesAndBackslashes) {
    // The quotes still hold the blank inside one word, but they stay in the result.
    EXPECT_EQ(split_command_line("dir \"C:\\Program Files\" /b", false), (Words{"dir", "\"C:\\Program Files\"", "/b"}));
    EXPECT_EQ(split_command_line("type a\\b.txt", false), (Words{"type", "a\\b.txt"}));
}

TEST(RunCommand, RunsInTheGivenFolderWithoutAShell) {
    marvolane::testing::TempDir dir;
    // A shell would cut this name at the semicolon and split it at the blanks; one file with the
    // full name shows that the argument arrived untouched.
    auto outcome = run_command({"touch", "made here;still one name"}, dir.path());
    ASSERT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(fs::exists(dir / "made here;still one name"));

    // A program that runs and fails still counts as started; only its exit code tells.
    auto failed = run_command({"false"}, dir.path());
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.exit_code, 1);
}

TEST(RunCommand, ReportsProgramsThatCannotStart) {
    marvolane::testing::TempDir dir;
    auto missing = run_command({"marvolane-no-such-program-x"}, dir.path());
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("marvolane-no-such-program-x"), std::string::npos);

    // A name with a slash is taken relative to the folder, never looked up on PATH.
    marvolane::testing::write_file(dir / "script.sh", "#!/bin/sh\ntouch ran\n");
    // write_file sets no execute permission, so the script needs it added before it can start;
    // plain.txt below goes without it and is refused.
    fs::permissions(dir / "script.sh", fs::perms::owner_all);
    auto ran = run_command({"./script.sh"}, dir.path());
    ASSERT_TRUE(ran.started) << ran.error;
    EXPECT_TRUE(fs::exists(dir / "ran"));

    marvolane::testing::write_file(dir / "plain.txt", "not a program");
    auto not_exec = run_command({"./plain.txt"}, dir.path());
    EXPECT_FALSE(not_exec.started);
    EXPECT_NE(not_exec.error.find("Permission denied"), std::string::npos) << not_exec.error;
}

TEST(RunCommand, CollectsOutputAndErrorsSeparatelyWithoutBlocking) {
    marvolane::testing::TempDir dir;
    // More than a pipe holds on both streams at once: the shell must drain them together.
    auto big = run_command({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; "
                                        "head -c 300000 /dev/zero | tr '\\0' c"},
                           dir.path());
    ASSERT_TRUE(big.started) << big.error;
    EXPECT_EQ(big.exit_code, 0);
    // The c block is written only after all of b has gone to the error stream, so reading one
    // stream to its end before the other would hang here.
    EXPECT_EQ(big.out, std::string(300000, 'a') + std::string(300000, 'c'));
    EXPECT_EQ(big.err, std::string(300000, 'b'));

    auto where = run_command({"pwd"}, dir.path());
    // pwd may print the resolved path, so the expected one has its symbolic links resolved too.
    EXPECT_EQ(where.out, fs::canonical(dir.path()).string() + "\n");
    EXPECT_TRUE(where.err.empty());
}
