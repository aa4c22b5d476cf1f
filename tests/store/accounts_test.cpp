/*
 * Drives the local account functions end to end against a real encrypted database, together with
 * the settings and leftover files that decide whether setup or recovery is needed. Account tests
 * mostly follow one path: create_user hands back the recovery code, authenticate_user unlocks the
 * account key, and user_row or raw_sql reads or alters the stored row underneath. The account key
 * ties them together, because password resets and row upgrades must leave it unchanged. Fixture
 * tests share a private home directory for their duration and drop the store's caches at both
 * ends. One test also runs this same binary again as a child process, to prove that sign-in
 * depends on stored data and not on memory.
 */
#include "store/accounts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <variant>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "store/audit.h"
#include "base/bytes.h"
#include "store/config.h"
#include "base/process.h"
#include "store/schema.h"
#include "store/secret_store.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

using namespace marvolane;
using marvolane::testing::IsolatedHome;
using marvolane::testing::ScopedEnv;
using marvolane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Goes around the account functions, so a test can plant a stored state that they would not write
// themselves.
void raw_sql(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    with_connection([&](EncryptedSQLiteConnection& conn) { conn.execute(sql, params); });
}

// The name must be in its stored, trimmed form. A missing user throws instead of dereferencing an
// empty optional, and the row comes back by value so that a snapshot can be compared after later
// writes.
Row user_row(const std::string& name) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        auto r = conn.query_one("SELECT * FROM users WHERE username = ?", {name});
        if (!r) throw std::runtime_error("no row");
        return *r;
    });
}

// Turns success into a marker text, so a call that should have failed shows up as a plain mismatch
// in EXPECT_EQ. Only exceptions derived from std::exception are caught.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

std::string hex_of(const SecretBytes& s) { return to_hex(s.bytes()); }

}  // namespace

// ---- pure pieces ----

TEST(AccountKeys, ScryptMatchesAnIndependentImplementation) {
    // Expected values computed with Python's hashlib.scrypt (n=32768, r=8, p=1, dklen=32).
    Bytes salt(16);
    // The salt is the bytes 00 to 0f, in order.
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i);
    // Pins the derivation itself. A change to the cost parameters or the output length would alter
    // this value, and the verifiers in existing user rows would stop matching their passwords.
    EXPECT_EQ(hex_of(derive_account_key("correct horse", salt)),
              "5c662628ac4eb1068a287e2aa2a202ae248e98db04d61d3327e7342db6ec7097");
    // The password holds two-byte UTF-8 letters and ends in a space. It has to be hashed byte for
    // byte, so trimming or Unicode normalisation would break this value.
    EXPECT_EQ(hex_of(derive_account_key("p\xC3\xA4ssw\xC3\xB6rd ", Bytes(16, 0xff))),
              "f7bde1dd647f8aebceae35fe601f71af53d4420d0c59df117c6e52af7fb32634");
    EXPECT_EQ(hex_of(derive_account_key("", Bytes(16, 0))),
              "2b89a64cf5271142e00236ebd886413e02d879612eaa837ac18d677204157fa1");
}

TEST(AccountKeys, RecoveryCodeShapeAndAlphabet) {
    // A code is four groups of five characters joined by three dashes: 4 * 5 + 3 = 23. With 32
    // characters to choose from, each position carries 5 bits, so the 20 random positions give 100
    // bits and a repeat among 300 codes is not a realistic outcome.
    const std::string alphabet = kRecoveryCodeAlphabet;
    ASSERT_EQ(alphabet.size(), 32u);
    std::set<char> seen;
    std::set<std::string> codes;
    for (int n = 0; n < 300; ++n) {
        const std::string code = generate_recovery_code();
        ASSERT_EQ(code.size(), 23u) << code;
        for (std::size_t i = 0; i < code.size(); ++i) {
            // Dashes sit at indexes 5, 11 and 17, the positions where i % 6 is 5.
            if (i % 6 == 5) {
                EXPECT_EQ(code[i], '-') << code;
            } else {
                ASSERT_NE(alphabet.find(code[i]), std::string::npos) << code;
                seen.insert(code[i]);
            }
        }
        codes.insert(code);
    }
    EXPECT_EQ(seen.size(), 32u);  // 6000 draws reach every character
    EXPECT_EQ(codes.size(), 300u);
    // These four are easily mistaken for one another when a code is copied by hand.
    for (char banned : std::string("IO01")) EXPECT_EQ(seen.count(banned), 0u);
}

// ---- accounts in the real encrypted store ----

class AccountsTest : public ::testing::Test {
protected:
    // home_ is constructed before SetUp and destroyed after TearDown, so both resets run while the
    // private home exists. Without them, state cached for one test's home could carry over into
    // the next.
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }
    IsolatedHome home_;
};

TEST_F(AccountsTest, CreateThenSignIn) {
    EXPECT_FALSE(has_users());
    // Blanks around the name are dropped before it is stored, which is why the lookups below use
    // plain "owner".
    const std::string code = create_user("  owner  ", "s3cret pass");
    EXPECT_EQ(code.size(), 23u);
    EXPECT_TRUE(has_users());
    EXPECT_EQ(get_primary_username(), "owner");

    const UserSession a = authenticate_user("owner", "s3cret pass");
    // A second sign-in must give the same key, since the key belongs to the account and not to the
    // session.
    const UserSession b = authenticate_user("  owner ", "s3cret pass");
    EXPECT_EQ(a.username, "owner");
    EXPECT_EQ(a.user_id, user_row("owner").integer("id"));
    EXPECT_EQ(a.account_key.size(), 32u);
    EXPECT_EQ(a.account_key, b.account_key);
    EXPECT_EQ(b.username, "owner");

    // The recovery code is nowhere in the database, the settings or the audit rows.
    const std::string dump = with_connection([](EncryptedSQLiteConnection& conn) {
        std::string all;
        // The tables are read through the decrypting connection, so the search covers the stored
        // values themselves and is not satisfied merely because the file is encrypted.
        for (const char* table : {"users", "app_config", "audit_logs"}) {
            for (const auto& r : conn.query(std::string("SELECT * FROM ") + table)) {
                for (std::size_t i = 0; i < r.size(); ++i) {
                    // A column may hold text or bytes, so both are collected; numbers and NULL
                    // cannot contain the code. The line break keeps a text value from running into
                    // the value after it and forming a false match.
                    if (const auto* s = std::get_if<std::string>(&r.at(i))) all += *s + "\n";
                    if (const auto* b = std::get_if<Bytes>(&r.at(i))) all += as_view(*b);
                }
            }
        }
        return all;
    });
    EXPECT_EQ(dump.find(code), std::string::npos);
}

TEST_F(AccountsTest, BadInputGetsTheFixedErrors) {
    // The password ends in a blank on purpose. That lets the cases below tell an exact comparison
    // from one that trims, as happens with usernames.
    create_user("owner", "pw ");
    // The calls are wrapped in functions so that they run inside the loop, after the snapshot of
    // the row has been taken.
    struct Case {
        const char* name;
        std::function<void()> fn;
        std::string message;
    };
    // A blank name is a missing username when creating but an unknown user when signing in. Names
    // are trimmed before the duplicate check, so " owner\t" collides with "owner". An unknown user
    // is reported as such even when the recovery code has the right shape.
    const std::vector<Case> cases = {
        {"empty name", [] { create_user("", "x"); }, "Username is required"},
        {"blank name", [] { create_user("  \t ", "x"); }, "Username is required"},
        {"taken name", [] { create_user("owner", "x"); }, "This username already exists"},
        {"taken name with blanks", [] { create_user(" owner\t", "x"); }, "This username already exists"},
        {"unknown user", [] { authenticate_user("nobody", "pw "); }, "User was not found"},
        {"blank user", [] { authenticate_user("   ", "pw "); }, "User was not found"},
        {"wrong password", [] { authenticate_user("owner", "wrong"); }, "Invalid login password"},
        {"trailing blank missing", [] { authenticate_user("owner", "pw"); }, "Invalid login password"},
        {"case differs", [] { authenticate_user("owner", "PW "); }, "Invalid login password"},
        {"reset unknown user", [] { reset_password_with_recovery("nobody", "AAAAA-AAAAA-AAAAA-AAAAA", "n"); }, "User was not found"},
        {"malformed code", [] { reset_password_with_recovery("owner", "not a code", "n"); }, "Invalid recovery code"},
        {"empty code", [] { reset_password_with_recovery("owner", "", "n"); }, "Invalid recovery code"},
    };
    const Row before = user_row("owner");
    for (const auto& c : cases) {
        try {
            // Only AccountError is accepted. An exception of another type leaves the loop and
            // fails the test, so the error type is checked along with the text.
            c.fn();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const AccountError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
    // Nothing stored was changed and the account still works.
    const Row after = user_row("owner");
    // Refused sign-ins and resets must not write to the row, so neither the salt nor the verifiers
    // nor the wrapped key may differ.
    for (const char* col : {"password_salt", "password_hash", "wrapped_account_key_password", "recovery_hash"}) {
        EXPECT_EQ(before.blob(col), after.blob(col)) << col;
    }
    EXPECT_EQ(after.text("updated_at"), before.text("updated_at"));
    EXPECT_NO_THROW(authenticate_user("owner", "pw "));
}

TEST_F(AccountsTest, RecoveryResetKeepsTheAccountKey) {
    const std::string code = create_user("owner", "old password");
    // The key is kept as the reference for the rest of the test. The row stores it wrapped twice,
    // once for the password and once for the recovery code, so a reset can open the recovery copy
    // and wrap the same key again for the new password.
    const SecretBytes key = authenticate_user("owner", "old password").account_key;

    // A code typed in lower case is a different code.
    std::string lowered = code;
    // std::tolower is undefined for negative values, so the character goes through unsigned char
    // first.
    for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(error_of([&] { reset_password_with_recovery("owner", lowered, "x"); }), "Invalid recovery code");

    // Taken after the refused attempt, so the differences below come from the successful reset
    // alone.
    const Row before = user_row("owner");
    reset_password_with_recovery(" owner ", code, "new password");
    const Row after = user_row("owner");
    // The password half of the row is rebuilt with a fresh salt and nonce, so the new wrapping key
    // differs even if somebody picks the old password again.
    EXPECT_NE(before.blob("password_salt"), after.blob("password_salt"));
    EXPECT_NE(before.blob("password_wrap_nonce"), after.blob("password_wrap_nonce"));
    // The recovery half stays as it was. That is what lets the same code work for the second reset
    // below.
    EXPECT_EQ(before.blob("recovery_salt"), after.blob("recovery_salt"));
    EXPECT_EQ(before.blob("recovery_hash"), after.blob("recovery_hash"));
    EXPECT_EQ(before.blob("wrapped_account_key_recovery"), after.blob("wrapped_account_key_recovery"));
    EXPECT_EQ(before.text("created_at"), after.text("created_at"));

    EXPECT_EQ(error_of([] { authenticate_user("owner", "old password"); }), "Invalid login password");
    // Equal keys before and after mean that data sealed under the account key stays readable after
    // a reset.
    EXPECT_EQ(authenticate_user("owner", "new password").account_key, key);

    // The same code works for a later reset.
    reset_password_with_recovery("owner", code, "third");
    EXPECT_EQ(authenticate_user("owner", "third").account_key, key);
}

TEST_F(AccountsTest, DatabaseHoldsVerifiersNotTheWrappingKeys) {
    create_user("owner", "pw");
    const Row r = user_row("owner");
    // This derived key also protects the wrapped account key. If it were stored as it is, the
    // database row alone would be enough to open that key.
    const SecretBytes password_key = derive_account_key("pw", r.blob("password_salt"));
    const Bytes stored = r.blob("password_hash");
    EXPECT_NE(stored, password_key.bytes());
    const std::string label = "marvolane-password-verifier";
    // The derived key is the HMAC key and the fixed label is the message. Changing the label text
    // would make the stored verifiers unusable.
    EXPECT_EQ(stored, hmac_sha256(password_key.data(), password_key.size(), label.data(), label.size()));
}

TEST_F(AccountsTest, OlderRowsWithRawKeysStillSignInAndAreUpgraded) {
    const std::string code = create_user("owner", "pw");
    const SecretBytes key = authenticate_user("owner", "pw").account_key;
    const Row r = user_row("owner");
    // Both keys are derived again from the row's own salts, so replacing the two hash columns
    // leaves the rest of the row consistent with them.
    const SecretBytes password_key = derive_account_key("pw", r.blob("password_salt"));
    const SecretBytes recovery_key = derive_account_key(code, r.blob("recovery_salt"));
    // Rows written by older versions stored the derived keys themselves.
    raw_sql("UPDATE users SET password_hash = ?, recovery_hash = ? WHERE username = 'owner'",
            {password_key.bytes(), recovery_key.bytes()});

    // The raw form is still accepted, and this same call rewrites the row.
    EXPECT_EQ(authenticate_user("owner", "pw").account_key, key);
    const Row upgraded = user_row("owner");
    EXPECT_NE(upgraded.blob("password_hash"), password_key.bytes());
    // Sign-in receives only the password, yet it upgrades the recovery column as well. A user who
    // does not use the recovery code therefore does not keep a raw key in the database.
    EXPECT_NE(upgraded.blob("recovery_hash"), recovery_key.bytes());
    // This sign-in and the reset after it go through the upgraded verifiers, proving that the
    // rewritten values match the same password and code.
    EXPECT_EQ(authenticate_user("owner", "pw").account_key, key);
    reset_password_with_recovery("owner", code, "pw2");
    EXPECT_EQ(authenticate_user("owner", "pw2").account_key, key);

    // A raw recovery key met first at a reset is upgraded there.
    raw_sql("UPDATE users SET recovery_hash = ? WHERE username = 'owner'", {recovery_key.bytes()});
    // recovery_key still fits here because the earlier reset left recovery_salt alone. The raw
    // value had to be planted again, since the sign-in above had already replaced it.
    reset_password_with_recovery("owner", code, "pw3");
    EXPECT_NE(user_row("owner").blob("recovery_hash"), recovery_key.bytes());
    EXPECT_EQ(authenticate_user("owner", "pw3").account_key, key);
}

TEST_F(AccountsTest, DamagedSealEndsWithAnAuthenticationError) {
    create_user("owner", "pw");
    Bytes sealed = user_row("owner").blob("wrapped_account_key_password");
    // Flips one bit of the wrapped key and leaves password_hash intact. The password check
    // therefore passes and the failure comes from opening the seal, which is why another exception
    // type is expected than for a wrong password.
    sealed[3] ^= 0x01;
    raw_sql("UPDATE users SET wrapped_account_key_password = ? WHERE username = 'owner'", {sealed});
    EXPECT_THROW(authenticate_user("owner", "pw"), AuthenticationError);
}

TEST_F(AccountsTest, EveryStepIsAudited) {
    // The order of these calls is the order of the expected rows further down.
    const std::string code = create_user(" owner ", "pw");
    authenticate_user(" owner", "pw");
    EXPECT_THROW(authenticate_user("owner", "bad"), AccountError);
    EXPECT_THROW(reset_password_with_recovery("owner", "AAAAA-AAAAA-AAAAA-AAAAA", "x"), AccountError);
    reset_password_with_recovery("owner", code, "pw2");
    EXPECT_THROW(authenticate_user("ghost", "pw"), AccountError);  // no entry for an unknown user

    // The listing is newest first, so it is reversed to match the order of the calls.
    auto rows = list_audit_logs(10);
    std::reverse(rows.begin(), rows.end());
    // Six calls give five rows, because the unknown user leaves none.
    ASSERT_EQ(rows.size(), 5u);
    // Creating an account records the trimmed name, while sign-in records the name as typed, hence
    // the leading blank in the second row.
    const std::tuple<std::string, std::string, std::string, std::string> expected[] = {
        {"owner", "create_user", "success", "Local account created"},
        {" owner", "login", "success", "Local session started"},
        {"owner", "login", "failed", "Invalid login password"},
        {"owner", "recover_login", "failed", "Invalid recovery code"},
        {"owner", "recover_login", "success", "Login password reset with recovery code"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].username, std::get<0>(expected[i])) << i;
        EXPECT_EQ(rows[i].action, std::get<1>(expected[i])) << i;
        EXPECT_EQ(rows[i].status, std::get<2>(expected[i])) << i;
        EXPECT_EQ(rows[i].details, std::get<3>(expected[i])) << i;
        EXPECT_EQ(rows[i].target_path, "") << i;
    }
    EXPECT_TRUE(verify_audit_chain().valid);
}

// Runs in a child process started by SignsInFromAnotherProcess, in the parent's private home.
TEST(AccountsChild, SignIn) {
    // This is a plain TEST without the fixture, because a new private home would hide the account
    // that the parent created.
    const char* expected = std::getenv("MARVOLANE_TEST_CHILD_KEY");
    if (!expected) GTEST_SKIP() << "only run as a child";
    // The password variable must be set whenever the key variable is, as the parent does.
    const UserSession s = authenticate_user("owner", std::getenv("MARVOLANE_TEST_CHILD_PASSWORD"));
    EXPECT_EQ(hex_of(s.account_key), expected);
}

TEST_F(AccountsTest, SignsInFromAnotherProcess) {
    // Keeps a child from starting children of its own if it is run with a wider filter.
    if (std::getenv("MARVOLANE_TEST_CHILD_KEY")) GTEST_SKIP();
    create_user("owner", "cross process pw");
    const std::string key = hex_of(authenticate_user("owner", "cross process pw").account_key);
    // On Linux this link names the running binary, so the child executes the same code as the
    // parent.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    auto run_child = [&](const std::string& password) {
        // Both variables are set before the process starts, because the child reads them from its
        // inherited environment.
        ScopedEnv k("MARVOLANE_TEST_CHILD_KEY", key);
        ScopedEnv p("MARVOLANE_TEST_CHILD_PASSWORD", password);
        ProcessOptions opts;
        opts.timeout = std::chrono::seconds(60);
        return run_process({self.string(), "--gtest_filter=AccountsChild.SignIn"}, opts);
    };
    const auto ok = run_child("cross process pw");
    EXPECT_TRUE(ok.ok()) << ok.out << ok.err;
    // A skipped test also ends with exit code 0. Looking for one passed test proves that the child
    // really signed in and compared the key.
    EXPECT_NE(ok.out.find("[  PASSED  ] 1 test"), std::string::npos) << ok.out;
    const auto bad = run_child("wrong");
    // With a wrong password the AccountError escapes the child's test, so the run fails and its
    // message appears in the output. This shows that the child checks the password for itself.
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.out.find("Invalid login password"), std::string::npos) << bad.out;
}

TEST_F(AccountsTest, SignInCachesTheAccountKeyInTheSecretSlot) {
    TempDir keyring;
    fs::create_directories(keyring.path() / "bin");
    fs::create_directories(keyring.path() / "slots");
    marvolane::testing::write_file(keyring.path() / "bin" / "secret-tool",
                                   "#!/bin/sh\n"
                                   "cmd=\"$1\"; shift; acct=\"\"\n"
                                   "while [ $# -gt 0 ]; do [ \"$1\" = account ] && acct=\"$2\"; shift; done\n"
                                   "[ -n \"$acct\" ] || exit 2\n"
                                   "f=\"$MARVOLANE_FAKE_KEYRING/$acct\"\n"
                                   "case \"$cmd\" in\n"
                                   "  store) cat > \"$f\" ;;\n"
                                   "  lookup) [ -f \"$f\" ] || exit 1; cat \"$f\" ;;\n"
                                   "  clear) rm -f \"$f\" ;;\n"
                                   "  *) exit 2 ;;\n"
                                   "esac\n");
    // The script needs execute permission to be found and run through PATH.
    fs::permissions(keyring.path() / "bin" / "secret-tool", fs::perms::owner_all);
    // The fake comes first so that it wins over an installed secret-tool. The old path stays
    // behind it because the script itself needs cat and rm.
    ScopedEnv path("PATH", (keyring.path() / "bin").string() + ":" + std::getenv("PATH"));
    ScopedEnv slots("MARVOLANE_FAKE_KEYRING", (keyring.path() / "slots").string());

    create_user("  owner ", "pw");
    const UserSession s = authenticate_user("owner", "pw");
    // The slot goes by the trimmed name, not by the blank-padded one given at creation.
    const auto cached = load_secret("owner");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, s.account_key.bytes());
}

TEST_F(AccountsTest, SignInWorksWhenTheSecretStoreRefuses) {
    // No secret-tool on the isolated search path: storing the key fails, sign-in does not.
    create_user("owner", "pw");
    // The cached copy is a convenience; the key comes from the database row, so sign-in can do
    // without the keyring.
    EXPECT_NO_THROW(authenticate_user("owner", "pw"));
}

TEST_F(AccountsTest, PrimaryUsernameAndSetupState) {
    // With no accounts the fallback is returned as given, "admin" by default and even an empty
    // string when the caller passes one.
    EXPECT_EQ(get_primary_username(), "admin");
    EXPECT_EQ(get_primary_username(""), "");
    EXPECT_FALSE(has_completed_setup());
    // Three things count as finished setup: this flag, an owner email or an existing account. They
    // are switched on one at a time, and the flag is trimmed before it is compared.
    set_config("onboarding_seen", " 1 ");
    EXPECT_TRUE(has_completed_setup());
    set_config("onboarding_seen", "0");
    EXPECT_FALSE(has_completed_setup());
    set_owner_email("o@example.org");
    EXPECT_TRUE(has_completed_setup());
    // A blank address clears the setting, so setup counts as unfinished again.
    set_owner_email("   ");
    EXPECT_FALSE(has_completed_setup());
    create_user("first", "a");
    create_user("second", "b");
    // The flag is "0" and the email is blank here, so the accounts alone decide the answer.
    EXPECT_TRUE(has_completed_setup());
    EXPECT_EQ(get_primary_username(), "first");
}

TEST_F(AccountsTest, OwnerEmailAndLanguage) {
    EXPECT_EQ(get_owner_email(), "");
    // While no owner is recorded, an address like this one is accepted. Once one is stored, the
    // input must equal it after trimming and lower-casing.
    EXPECT_TRUE(validate_owner_email("anyone@example.org"));
    set_owner_email("  Owner@Example.ORG ");
    EXPECT_EQ(get_owner_email(), "owner@example.org");
    EXPECT_EQ(get_config("owner_email"), "owner@example.org");
    EXPECT_TRUE(validate_owner_email("owner@example.org"));
    EXPECT_TRUE(validate_owner_email("  OWNER@example.org\t"));
    EXPECT_FALSE(validate_owner_email("other@example.org"));
    EXPECT_FALSE(validate_owner_email(""));
    EXPECT_EQ(verify_config_signature().reason, "ok");  // owner_email is signed

    EXPECT_EQ(get_app_language(), "en");
    // The argument is a fallback for when nothing is stored; a stored language takes precedence
    // over it, as shown below.
    EXPECT_EQ(get_app_language("tr"), "tr");
    set_app_language("  FR ");
    EXPECT_EQ(get_config("app_language"), "fr");
    EXPECT_EQ(get_app_language("tr"), "fr");
    set_app_language("   ");
    // A blank language is stored as "en" and does not remove the setting.
    EXPECT_EQ(get_config("app_language"), "en");
}

TEST_F(AccountsTest, ProfileMarkers) {
    const fs::path app = home_.app_dir();
    // Directories alone are not evidence of an old profile, however deeply they are nested.
    fs::create_directories(app / "containers" / "default.securecontainer" / "payload");
    EXPECT_TRUE(local_profile_recovery_markers().empty());
    EXPECT_FALSE(local_profile_requires_recovery());

    // Empty files and system clutter do not count.
    marvolane::testing::write_file(app / "containers" / "empty.bin", "");
    marvolane::testing::write_file(app / "containers" / "default.securecontainer" / "Thumbs.db", "x");
    marvolane::testing::write_file(app / "containers" / ".DS_Store", "x");
    fs::create_directories(app / "integrity");
    marvolane::testing::write_file(app / "integrity" / ".DS_Store", "x");
    fs::create_directories(app / "shares");
    EXPECT_TRUE(local_profile_recovery_markers().empty());

    // One non-empty file deep in the tree is enough, and the marker reported is the top folder,
    // not the file. Under shares and for the two profile files, an empty file already counts,
    // unlike empty.bin in containers.
    marvolane::testing::write_file(app / "containers" / "default.securecontainer" / "payload" / "a.scv", "1");
    marvolane::testing::write_file(app / "shares" / "p.ruvozev", "");
    marvolane::testing::write_file(app / "owner.profile", "");
    marvolane::testing::write_file(app / "profile.lock", "");
    const auto markers = local_profile_recovery_markers();
    // The order of the result is fixed and does not follow creation: owner.profile was written
    // before profile.lock but is listed after it.
    const std::vector<std::string> expected = {(app / "containers").string(), (app / "shares").string(),
                                               (app / "profile.lock").string(), (app / "owner.profile").string()};
    EXPECT_EQ(markers, expected);
    EXPECT_TRUE(local_profile_requires_recovery());

    // A known owner means the profile is not orphaned.
    set_owner_email("o@example.org");
    // The marker files are still there; the known owner alone turns the answer to false.
    EXPECT_FALSE(local_profile_requires_recovery());
    // Clearing the email first makes sure that the next answer comes from the new account and not
    // from the address.
    set_owner_email("");
    create_user("owner", "pw");
    EXPECT_FALSE(local_profile_requires_recovery());
}

TEST_F(AccountsTest, UnreadableStoreStillReportsMarkers) {
    const fs::path app = home_.app_dir();
    fs::create_directories(app / "integrity");
    // This file is the marker. It is written before the database is damaged, so the evidence lies
    // outside the store.
    marvolane::testing::write_file(app / "integrity" / "baseline.json", "{}");
    init_database();
    // A database that no longer authenticates (its key is gone) must not hide the old profile.
    const fs::path db = get_db_path();
    std::string blob = marvolane::testing::read_file(db);
    // One changed bit in the last byte is enough for authenticated decryption to refuse the whole
    // file.
    blob[blob.size() - 1] ^= 0x01;
    marvolane::testing::write_file(db, blob);
    // The owner cannot be looked up now, so the call has to answer from the files on disk and must
    // not throw.
    EXPECT_TRUE(local_profile_requires_recovery());
}
