// First-run setup steps against the local console, and setting an orphaned profile aside.
#include "flows/first_run.h"

#include <gtest/gtest.h>

#include "flows_fixture.h"
#include "mail/mailer.h"
#include "store/access_records.h"
#include "store/accounts.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Takes first-run setup from checking the typed request, through the console account and agent
// token, to a complete local owner, and also moves a profile that has lost its database and
// secrets out of the way. The helper here turns the result of a check into one string, so a table
// can compare plain messages, "key:" results and success, which is empty. It takes the request by
// value because the check rewrites it in place. The fixture tests start from a fresh store and
// talk to a console played locally, which can be switched off to provoke failures.
std::string refusal(SetupRequest request) {
    try {
        check_setup_request(request);
    } catch (const KeyedError& e) {
        return "key:" + e.key();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class FirstRunTest : public FlowsTest {
protected:
    OwnerServices services_;
};

}  // namespace

// Several rows break more than one rule, so they pin the order of the checks. The first has no
// email, no username and unequal passwords, and the email is reported; the third has a blank
// username and unequal passwords, and the username is reported. "abcdef" is long enough at six
// characters and so reaches the strength check.
TEST(SetupRequestCheck, RefusesInOrder) {
    struct Case {
        SetupRequest request;
        const char* expected;
    } cases[] = {
        {{"", "", "a", "b", "en"}, "Enter a valid owner email address"},
        {{"no-at-sign", "admin", "Strong-1!", "Strong-1!", "en"}, "Enter a valid owner email address"},
        {{"o@example.org", "  ", "a", "b", "en"}, "Username is required"},
        {{"o@example.org", "admin", "Strong-1!", "Strong-1?", "en"}, "Passwords do not match"},
        {{"o@example.org", "admin", "Ab1!", "Ab1!", "en"}, "Password must be at least 6 characters long"},
        {{"o@example.org", "admin", "abcdef", "abcdef", "en"}, "key:weak_password_rejected"},
        {{" O@Example.org ", " admin ", " Strong-1!", " Strong-1!", "fr"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.expected) << c.request.email;

    // refusal() worked on a copy, so the request is checked again directly to see the trimmed name
    // and the trimmed, lower-case email.
    SetupRequest ok{" O@Example.org ", " admin ", " Strong-1!", " Strong-1!", "fr"};
    check_setup_request(ok);
    EXPECT_EQ(ok.email, "o@example.org");
    EXPECT_EQ(ok.username, "admin");
    EXPECT_EQ(ok.password, " Strong-1!");  // passwords as typed
}

TEST_F(FirstRunTest, ConsoleAccountIsCreatedOrLinked) {
    EXPECT_EQ(ensure_console_account(kOwnerEmail, kOwnerPassword), ConsoleLink::created);
    EXPECT_TRUE(services_.has_console_account(kOwnerEmail));
    // The same address again: linked when the console password is right.
    EXPECT_EQ(ensure_console_account(kOwnerEmail, kOwnerPassword), ConsoleLink::linked);
    try {
        ensure_console_account(kOwnerEmail, "Other-Pass-1!");
        // FAIL() leaves the test by returning, not by throwing, so the catch below cannot swallow
        // it.
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "This email already exists in the Marvolane admin panel, but the password is not correct. Sign in "
                     "with the existing admin panel password or reset it first.");
    }
    // With the console down, registration must end in an error and not in an account that exists
    // only on this device.
    services_.set_console_up(false);
    try {
        ensure_console_account("new@example.org", kOwnerPassword);
        FAIL();
    } catch (const std::exception& e) {
        const std::string message = e.what();
        // Only the start of the message is compared, so more detail may follow the HTTP status.
        EXPECT_EQ(message.rfind("Admin panel registration must succeed before this device can become a new owner. "
                                "Check your internet connection and try again. Details: Admin console rejected "
                                "registration: HTTP 500",
                                0),
                  0u)
            << message;
    }
    // Creating or linking a console account never adds a local user, whether it succeeds or fails.
    EXPECT_FALSE(has_users());
}

TEST_F(FirstRunTest, LocalOwnerIsCompleteOrAbsent) {
    SetupRequest request{kOwnerEmail, "admin", kOwnerPassword, kOwnerPassword, "es"};
    const std::string code = create_local_owner(request);
    EXPECT_EQ(code.size(), 23u);
    EXPECT_TRUE(has_completed_setup());
    EXPECT_EQ(get_owner_email(), kOwnerEmail);
    EXPECT_EQ(get_app_language(), "es");
    EXPECT_EQ(get_config("onboarding_seen"), "1");
    // ASSERT stops the test here if the list is empty, before its first row is read.
    ASSERT_EQ(list_managed_users().size(), 1u);
    EXPECT_EQ(list_managed_users()[0].text("role_name"), "owner");
    EXPECT_NO_THROW(authenticate_user("admin", kOwnerPassword));

    // A second owner under a taken name changes nothing.
    SetupRequest again{"second@example.org", "admin", kOwnerPassword, kOwnerPassword, "ru"};
    EXPECT_THROW(create_local_owner(again), AccountError);
    EXPECT_EQ(get_owner_email(), kOwnerEmail);
    EXPECT_EQ(get_app_language(), "es");
    EXPECT_EQ(list_managed_users().size(), 1u);
}

TEST_F(FirstRunTest, AgentOutcomeOnLinux) {
    // The console must know this account first, because the agent token is requested with its
    // email and password.
    services_.add_console_account(kOwnerEmail, kOwnerPassword);
    EXPECT_EQ(configure_agent_after_account_setup(kOwnerEmail, kOwnerPassword),
              "Agent enrollment token was created automatically. Linux agent setup can use it during service "
              "installation.");
    EXPECT_EQ(get_config("agent_bootstrap_status"), "token_created_non_windows");
    EXPECT_FALSE(get_config("agent_bootstrap_token_created_at").empty());
    const auto settings = export_app_settings();
    // The token handed out by the local console must not appear anywhere in the exported settings,
    // so the whole dump is searched.
    EXPECT_EQ(settings.dump().find("mva_test_agent_token"), std::string::npos);

    // A failure comes back as a sentence and is not thrown, so setup can carry on; the reason is
    // kept in the status after "token_failed: ".
    EXPECT_EQ(configure_agent_after_account_setup(kOwnerEmail, "Wrong-Pass-1!"),
              "Agent token could not be created automatically. You can retry from the admin panel later.");
    EXPECT_EQ(get_config("agent_bootstrap_status").rfind("token_failed: ", 0), 0u);
}

TEST(SetupConfirmation, NamesHowTheConsoleAccountWasMade) {
    // Only the middle sentence depends on how the account was made; the address and the agent
    // message are inserted as given.
    EXPECT_EQ(setup_confirmation_text(ConsoleLink::created, "https://admin.example", "Agent message."),
              "Local account is ready.\n\nAdmin panel account was also created for this email:\nhttps://admin.example"
              "\n\nAgent message.");
    EXPECT_EQ(setup_confirmation_text(ConsoleLink::linked, "u", "m"),
              "Local account is ready.\n\nExisting admin panel account was verified and linked for this email:\nu\n\nm");
}

TEST_F(FirstRunTest, OrphanedProfileMovesAsideWhole) {
    const fs::path app = get_app_dir();
    write_file(app / "containers" / "old.securecontainer" / "payload" / "report.pdf", "sealed bytes");
    // Cached state is dropped before the files are deleted, so the recovery check has to look at
    // what is on disk.
    reset_store_caches_for_tests();
    fs::remove(get_db_path());
    fs::remove_all(app / "secrets");
    // User data without its database and secrets is what marks a profile as orphaned.
    ASSERT_TRUE(local_profile_requires_recovery());

    const fs::path backup = orphaned_profile_backup_folder();
    // The backup sits beside the profile folder, not inside it, since the profile must end up
    // empty.
    EXPECT_EQ(backup.parent_path(), app.parent_path());
    const std::string name = backup.filename().string();
    ASSERT_EQ(name.rfind(".marvolane.recovery-backup-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string(".marvolane.recovery-backup-").size() + 15);

    fs::permissions(app / "containers", fs::perms::none);  // locked folders move too
    move_orphaned_profile(backup);
    EXPECT_EQ(read_file(backup / "containers" / "old.securecontainer" / "payload" / "report.pdf"), "sealed bytes");
    EXPECT_TRUE(fs::is_directory(app));
    // The profile folder exists again but holds nothing, which is the state init_database starts
    // from next.
    EXPECT_TRUE(fs::is_empty(app));
    // The same process goes on to a fresh setup, and the new profile opens in a later run.
    init_database();
    EXPECT_FALSE(local_profile_requires_recovery());
    EXPECT_FALSE(has_completed_setup());
    create_local_owner({kOwnerEmail, "admin", kOwnerPassword, kOwnerPassword, "en"});
    // Clearing the caches imitates a later run: the owner and the sign-in must now come from the
    // files of the new profile.
    reset_store_caches_for_tests();
    EXPECT_EQ(get_owner_email(), kOwnerEmail);
    EXPECT_NO_THROW(authenticate_user("admin", kOwnerPassword));
}
