/*
 * Drives Console with scripted input and compares the text it writes, so no terminal is needed.
 * Each prompt call takes as many lines as it needs to get a valid answer, and the next call goes
 * on from there; the order of the lines in a script therefore has to match the order of the calls.
 * When the lines run out, prompts answer nullopt. The output tests check exact colour codes,
 * borders and padding.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "terminal/console.h"

using namespace marvolane::terminal;

namespace {

// Members are built in the order they are declared: the reader uses in, and the console uses
// reader and out, so console has to stay last.
struct Scripted {
    explicit Scripted(const std::string& input, bool colour = false) : in(input), reader(in), console(reader, out, colour, false) {}
    std::istringstream in;
    StreamLineReader reader;
    std::ostringstream out;
    Console console;
};

}  // namespace

TEST(Console, AskUsesTheDefaultForAnEmptyAnswer) {
    // The blank line takes the default, the second answer keeps its outer blanks, and the third
    // call finds no line left.
    Scripted s("\n  bob \n");
    EXPECT_EQ(s.console.ask("Username", std::string("admin")), "admin");
    EXPECT_EQ(s.console.ask("Username", std::string("admin")), "  bob ");
    EXPECT_NE(s.out.str().find("Username (admin): "), std::string::npos);
    EXPECT_EQ(s.console.ask("Username"), std::nullopt);
    EXPECT_TRUE(s.console.end_of_input());
}

TEST(Console, AskIntKeepsAskingUntilANumberInRange) {
    // One call uses all four lines: abc is no integer, 7 and -1 lie outside 0 to 3, and " 2 " is
    // accepted despite its blanks.
    Scripted s("abc\n7\n-1\n 2 \n");
    EXPECT_EQ(s.console.ask_int("Choose item (0=cancel)", 0, 0, 3), 2);
    const std::string out = s.out.str();
    EXPECT_NE(out.find("Please enter a valid integer number"), std::string::npos);
    EXPECT_NE(out.find("Please enter a number from 0 to 3"), std::string::npos);
    EXPECT_NE(out.find("Choose item (0=cancel) (0): "), std::string::npos);

    Scripted d("\n");
    EXPECT_EQ(d.console.ask_int("Choose item (0=cancel)", 0, 0, 3), 0);
    // After the bad answer there is nothing left to read, so the retry ends with nullopt and does
    // not fall back to the default 0.
    Scripted e("x\n");
    EXPECT_EQ(e.console.ask_int("Choose item (0=cancel)", 0, 0, 3), std::nullopt);
    EXPECT_TRUE(e.console.end_of_input());
}

TEST(Console, ConfirmTakesYesNoAndTheDefault) {
    // The first call takes the blank line and its default, the second rejects maybe and then takes
    // Y, and the third takes no against a default of yes.
    Scripted s("\nmaybe\nY\nno\n");
    EXPECT_EQ(s.console.confirm("Continue?", false), false);
    EXPECT_EQ(s.console.confirm("Continue?", false), true);
    EXPECT_EQ(s.console.confirm("Continue?", true), false);
    EXPECT_NE(s.out.str().find("Please enter Y or N"), std::string::npos);
    EXPECT_NE(s.out.str().find("Continue? [y/n] (n): "), std::string::npos);
    // End of input is not an empty answer, so the default does not apply.
    EXPECT_EQ(s.console.confirm("Continue?", true), std::nullopt);
}

TEST(Console, SecretPromptEndsInOneBlankAndKeepsTheTextExactly) {
    Scripted s("  pass word  \n");
    EXPECT_EQ(s.console.secret("Login password:"), "  pass word  ");
    // rfind with position 0 matches only at the very start, so this checks the prefix of the
    // output.
    EXPECT_EQ(s.out.str().rfind("Login password: ", 0), 0u);
}

TEST(Console, ColourOnlyWhenEnabled) {
    Scripted plain("");
    plain.console.print("Bye", kYellow);
    EXPECT_EQ(plain.out.str(), "Bye\n");
    Scripted coloured("", true);
    coloured.console.print("Bye", kYellow);
    EXPECT_EQ(coloured.out.str(), "\x1b[33mBye\x1b[0m\n");
    EXPECT_EQ(coloured.console.paint("x", kBoldBlue), "\x1b[1;34mx\x1b[0m");

    // Table headers bold cyan, questions cyan.
    Scripted styled("\n", true);
    styled.console.table({"Audit Log", {"ID"}, {{"1"}}});
    EXPECT_NE(styled.out.str().find("\x1b[1;36mID\x1b[0m"), std::string::npos);
    EXPECT_EQ(styled.console.ask("Password hint", std::string("vault password")), "vault password");
    EXPECT_NE(styled.out.str().find("\x1b[36mPassword hint\x1b[0m"), std::string::npos);
}

TEST(Console, TablesAndPanelsAreBordered) {
    Scripted s("");
    // The é takes two bytes in UTF-8 but one column on screen; padding by bytes would push the
    // last border out of line.
    s.console.table({"Audit Log", {"ID", "User"}, {{"12", "owner"}, {"3", "émile"}}});
    // The table is 14 columns wide and the title 9, which leaves two blanks before the centred
    // title.
    const std::string expected =
        "  Audit Log\n"
        "+----+-------+\n"
        "| ID | User  |\n"
        "+----+-------+\n"
        "| 12 | owner |\n"
        "| 3  | émile |\n"
        "+----+-------+\n";
    EXPECT_EQ(s.out.str(), expected);

    Scripted p("");
    p.console.panel("Title", "one\nlonger line", kGreen);
    const std::string panel = p.out.str();
    EXPECT_NE(panel.find(" Title "), std::string::npos);
    EXPECT_NE(panel.find("| longer line |"), std::string::npos);
    // Shorter lines are padded to the longest one: "longer line" has 11 characters, so "one" gets
    // 8 more blanks before the border.
    EXPECT_NE(panel.find("| one         |"), std::string::npos);
}

TEST(Console, ColourWantedHonoursNoColor) {
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(Console::colour_wanted(1));
    unsetenv("NO_COLOR");
}
