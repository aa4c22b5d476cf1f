// Admin file policy, algorithm choice under policy and the password rules.
#include "engine/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "store/errors.h"
#include "support/temp_dir.h"

using namespace marvolane;
namespace fs = std::filesystem;

// A forced algorithm wins over the preferred one, but only if it names a known algorithm once
// trimmed and upper-cased. An unknown forced value falls back to the preference, so "aesgcm" with
// "bogus" gives AESGCM, and an unknown or empty preference ends at HYBRID.
TEST(Policy, ChooseAlgorithm) {
    struct Case {
        const char* preferred;
        const char* forced;
        const char* expected;
    } cases[] = {
        {"AESGCM", "CHACHA20", "CHACHA20"}, {"HYBRID", " aesgcm ", "AESGCM"}, {"", "", "HYBRID"},
        {"DES", "", "HYBRID"},              {" chacha20 ", "", "CHACHA20"},   {"aesgcm", "bogus", "AESGCM"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_algorithm(c.preferred, c.forced), c.expected) << c.preferred << "/" << c.forced;
}

TEST(Policy, AllowedExtensionsAndMaximumSize) {
    marvolane::testing::TempDir dir;
    // Writes a real file of exactly the given size, because the policy is checked against a path
    // and not against a name and a number.
    auto make = [&](const std::string& name, std::size_t size) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    };
    // Items are trimmed and lower-cased, and the empty ones left by the doubled and trailing
    // commas are dropped.
    auto allowed = parse_allowed_extensions(" .pdf , .DOCX ,, ");
    EXPECT_EQ(allowed, (std::vector<std::string>{".pdf", ".docx"}));
    EXPECT_NO_THROW(enforce_file_policy(make("Report.Final.docx", 10), allowed, 0));
    EXPECT_NO_THROW(enforce_file_policy(make("a.PDF", 10), allowed, 0));
    // Only the last suffix counts: "archive.pdf.zip" is judged as .zip, and "README" has no suffix
    // to match.
    for (const char* name : {"notes.txt", "README", "archive.pdf.zip"}) {
        try {
            enforce_file_policy(make(name, 10), allowed, 0);
            FAIL() << name;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "This file extension is not allowed by admin policy");
        }
    }
    // Items without a dot never match; an empty list allows everything.
    EXPECT_THROW(enforce_file_policy(make("b.pdf", 1), parse_allowed_extensions("pdf"), 0), Error);
    EXPECT_NO_THROW(enforce_file_policy(make("c.anything", 1), {}, 0));

    // The limit is given in units of 1048576 bytes and is inclusive: with a limit of 1, exactly
    // 1048576 bytes pass and one byte more is refused.
    auto exact = make("exact.bin", 1048576);
    auto over = make("over.bin", 1048577);
    EXPECT_NO_THROW(enforce_file_policy(exact, {}, 1));
    try {
        enforce_file_policy(over, {}, 1);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "This file is larger than the maximum size allowed by admin policy");
    }
    // A maximum of 0 means no size limit.
    EXPECT_NO_THROW(enforce_file_policy(over, {}, 0));
}

TEST(Policy, PasswordRules) {
    // The first four weak rows each lack one thing: an upper-case letter, a lower-case letter, a
    // digit, a symbol. The last literal is split before "1" because a hex escape would otherwise
    // take in that digit.
    struct Case {
        const char* password;
        bool strong;
    } cases[] = {
        {"Ab1!xy", true},  {"ab1!xy", false}, {"AB1!XY", false}, {"Abc!xy", false}, {"Ab1xyz", false},
        {"Ab1~xy", false},  // "~" is not one of the symbols
        {"A1b'", false},   {"Aa1[]\\", true}, {"\xc3\x84\xc3\xa4" "1!xY", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_strong_password(c.password), c.strong) << c.password;

    EXPECT_NO_THROW(validate_password_minimum("abcdef"));
    EXPECT_NO_THROW(validate_password_minimum("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"));  // six characters
    try {
        // All four kinds of character are present, so only the length of four can cause the
        // refusal.
        validate_password_minimum("Ab1!");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Password must be at least 6 characters long");
    }
    // Five two-byte characters are ten bytes but still too short.
    EXPECT_THROW(validate_password_minimum("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"), Error);
}

TEST(Policy, WeakPasswordWarningAsksAndPassesTheAnswerOn) {
    // Records each question and returns a preset answer, so the test can check both whether the
    // user was asked and what became of the reply.
    struct Prompts : OwnerPrompts {
        std::vector<std::pair<std::string, std::string>> asked;
        bool answer = false;
        void show_info(const std::string&, const std::string&) override {}
        void show_error(const std::string&, const std::string&) override {}
        std::optional<std::string> prompt_secret(const std::string&, const std::string&) override { return {}; }
        bool ask_yes_no(const std::string& title, const std::string& question) override {
            asked.emplace_back(title, question);
            return answer;
        }
        std::optional<fs::path> select_encrypted_file(const fs::path&, const std::vector<fs::path>&) override {
            return {};
        }
    } prompts;
    EXPECT_TRUE(warn_if_weak_password("Ab1!xy", &prompts));
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_FALSE(warn_if_weak_password("abcdefg", &prompts, "Vault password"));
    prompts.answer = true;
    EXPECT_TRUE(warn_if_weak_password("abcdefg", &prompts));
    // Stops the test here if a question is missing, since the lines below index both entries.
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[0].first, "Vault password");
    EXPECT_EQ(prompts.asked[1].first, "Password");
    EXPECT_EQ(prompts.asked[0].second, "This password is not strong. Do you want to continue?");
    // A password under the minimum throws before any question, even though the preset answer is
    // yes, so the count stays at two.
    EXPECT_THROW(warn_if_weak_password("abc", &prompts), Error);
    EXPECT_EQ(prompts.asked.size(), 2u);
    // Nobody to ask: a weak password is refused, a strong one passes.
    EXPECT_FALSE(warn_if_weak_password("abcdefg", nullptr));
    EXPECT_TRUE(warn_if_weak_password("Ab1!xy", nullptr));
}
