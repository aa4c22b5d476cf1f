// Share packages: making one from a vault file, the list with revocation, and the viewer's checks
// against packages and sidecars that come back from anybody.
#include "flows/sharing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time_text.h"
#include "engine/container.h"
#include "engine/decryption.h"
#include "engine/item_support.h"
#include "engine/streaming.h"
#include "flows/open_session.h"
#include "flows_fixture.h"
#include "store/access_records.h"
#include "store/audit.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/vault_records.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Opens the vault file, while the next one is for the package. They differ, so using one in place
// of the other makes a test fail.
constexpr const char* kFilePassword = "File-Pass-123!";
constexpr const char* kSharePassword = "share-secret-9";
// Mixed case on purpose: hashing and key derivation must work on the lower-case form, or a
// recipient who types the address differently could not open the package.
constexpr const char* kRecipient = "Dana.Recipient@Example.org";
constexpr const char* kContent = "quarterly numbers: 42\n";

// Prepares one encrypted vault file and offers builders for valid requests, so a test changes just
// the part it is about. A share runs from form to details, to request, to package; the viewer side
// starts again from the files alone.
class SharingTest : public SignedInVaultTest {
protected:
    void SetUp() override {
        SignedInVaultTest::SetUp();
        // Neither folder is created here, which is why later checks accept a missing folder as
        // well as an empty one.
        shares_ = home_.home() / "shares";
        view_ = home_.home() / "view";
        vault_file_ = vault_ / "report.txt";
        write_file(vault_file_, kContent);
        // Encrypts in place: the path stays the same, and the file under it is now the sealed one.
        EXPECT_TRUE(encrypt_file({}, vault_file_, kFilePassword, session_, "mark", "AESGCM"));
    }

    // Goes through the real form validation. The blanks around name, password and note are there
    // to be trimmed, and empty days mean the default of 7.
    ShareDetails details(const std::string& email = kRecipient, bool bound = true, const std::string& days = "") {
        ShareForm form;
        form.recipient_name = "  Dana  ";
        form.recipient_email = email;
        form.share_password = SecretString(std::string("  ") + kSharePassword + " ");
        form.expiry_days = days;
        form.delivery_note = " see page 2 ";
        return validate_share_form(form, bound);
    }

    SharePackageRequest request(ShareDetails d) {
        SharePackageRequest r;
        r.vault_file = vault_file_;
        r.file_password = kFilePassword;
        r.session = session_;
        r.details = std::move(d);
        r.algorithm = "AESGCM";
        r.staging_root = open_session_root(container_, false);
        r.unlock_folders = {container_, vault_};
        r.shares_folder = shares_;
        // The counters for failed attempts on this device are looked up under this same text, so
        // the two must stay equal.
        r.device_fingerprint = "box|Linux|x86_64";
        return r;
    }

    SharePackage share(ShareDetails d) { return build_share_package({}, request(std::move(d))); }

    // The address is empty unless a test gives one, which is right for packages without binding
    // and a refusal for bound ones.
    ShareOpenRequest open_request(const fs::path& package, const std::string& email = "",
                                  const std::string& password = kSharePassword) {
        ShareOpenRequest r;
        r.package = package;
        r.recipient_email = email;
        r.share_password = SecretString(password);
        r.output_folder = view_;
        // Keeps the test from starting another program on the opened file.
        r.launch = false;
        return r;
    }

    // Nothing is left in the staging area of the open-session root.
    bool staging_empty() {
        // The root is shared with other open sessions, so only entries with the share prefix count
        // as leftovers.
        const fs::path root = open_session_root(container_, false);
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().rfind("temp_share-", 0) == 0) return false;
        return true;
    }

    fs::path shares_, view_, vault_file_;
};

// Runs an action that has to throw and returns the message for comparison. If nothing is thrown
// the failure is recorded, and the empty string lets the caller carry on.
std::string expect_refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no refusal";
    return "";
}

}  // namespace

TEST_F(SharingTest, BoundPackageHasItsThreeFilesAndOpensWithTheAddressInAnyCase) {
    const SharePackage p = share(details());
    EXPECT_EQ(p.package_name, "report.ruvozev");
    ASSERT_TRUE(fs::exists(shares_ / "report.ruvozev"));
    ASSERT_TRUE(fs::exists(shares_ / "report.ruvozev.json"));
    ASSERT_TRUE(fs::exists(shares_ / "report-README.txt"));
    EXPECT_TRUE(staging_empty());
    EXPECT_TRUE(is_encrypted_file(vault_file_));

    // The package: not account-bound, the share watermark, its own name inside.
    const fs::path check = home_.home() / "check.txt";
    // Decrypts with the engine directly and passes no session, to show what the package needs by
    // itself: a password derived from the share password and the lower-case address.
    const auto meta = decrypt_stream_to_path(
        {}, p.package, derive_recipient_package_password(kSharePassword, "dana.recipient@example.org"), check);
    EXPECT_EQ(read_file(check), kContent);
    // A wrapped account key would tie the package to the sender's account, which a recipient does
    // not have.
    EXPECT_TRUE(meta.wrapped_account_key.empty());
    EXPECT_EQ(meta.owner, "admin");
    EXPECT_EQ(meta.original_name, "report.ruvozev");
    // Built from the expiry, here the default of 7 days.
    EXPECT_EQ(meta.watermark, "share:7d");

    const std::string sidecar_text = read_file(p.sidecar);
    // The ordered type keeps the keys as they stand in the file; plain json would sort them and
    // make the order check below meaningless.
    const auto sidecar = nlohmann::ordered_json::parse(sidecar_text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : sidecar.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source_name", "created_at", "expires_in_days", "recipient_name",
                                              "recipient_email_masked", "recipient_email_hash", "recipient_binding",
                                              "delivery_note", "revoked", "account_bound"}));
    EXPECT_EQ(sidecar["source_name"], "report.txt");
    EXPECT_EQ(sidecar["recipient_name"], "Dana");
    // The mask keeps the first two characters of the address and the whole domain.
    EXPECT_EQ(sidecar["recipient_email_masked"], "da***@example.org");
    EXPECT_EQ(sidecar["recipient_email_hash"], hash_recipient_identifier("dana.recipient@example.org"));
    EXPECT_EQ(sidecar["recipient_binding"], true);
    EXPECT_EQ(sidecar["delivery_note"], "see page 2");
    // Nineteen characters are a date, a 'T' and a time to the second: 10 + 1 + 8.
    EXPECT_EQ(sidecar["created_at"].get<std::string>().size(), 19u);
    EXPECT_NE(sidecar_text.find("\n  \"source_name\": \"report.txt\""), std::string::npos);

    EXPECT_EQ(read_file(p.instructions),
              "Marvolane recipient package\n\nPackage: report.ruvozev\nOriginal file: report.txt\nRecipient: Dana\n"
              "Recipient email: da***@example.org\nExpiry hint: 7 day(s)\n\n"
              "Open this package with Marvolane and use both the recipient email and the share password provided by "
              "the sender.\n\nMessage from sender:\nsee page 2\n");

    // Trusted recipient recorded; audit entry written.
    const auto recipients = list_trusted_recipients("admin");
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(audit_tail(1).back(), "admin|share_export|success|share=report.ruvozev");

    // The right address typed in capitals opens it; the output is private and read-only.
    const fs::path out = open_share_package({}, open_request(p.package, "  DANA.RECIPIENT@EXAMPLE.ORG "));
    // The output is named after the package, with its own ending, and does not take over the
    // ".txt" of the source.
    EXPECT_EQ(out, view_ / "report.opened");
    EXPECT_EQ(read_file(out), kContent);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode. 0400 leaves the owner the right to read and
    // nobody any right to write.
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    // Without the address, or with another, nothing is decrypted.
    fs::remove(out);
    // A missing address and a wrong one have different messages, both given before the password is
    // tried.
    EXPECT_EQ(expect_refusal([&] { open_share_package({}, open_request(p.package)); }), kShareEmailRequiredText);
    EXPECT_EQ(expect_refusal([&] { open_share_package({}, open_request(p.package, "other@example.org")); }),
              kShareEmailMismatchText);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(SharingTest, WithBindingSwitchedOffTheAddressIsRecordedButNotNeeded) {
    EnterpriseControlsUpdate controls;
    controls.recipient_bound_shares = false;
    set_enterprise_controls(controls);
    // The rest of the test means nothing unless the switch took effect, so it stops here
    // otherwise.
    ASSERT_FALSE(recipient_bound_shares_enabled());
    // The setting is handed to the form check as an argument, so the details carry the state of
    // the moment the form was checked.
    const SharePackage p = share(details(kRecipient, recipient_bound_shares_enabled()));
    const auto sidecar = nlohmann::ordered_json::parse(read_file(p.sidecar));
    EXPECT_EQ(sidecar["recipient_binding"], false);
    EXPECT_EQ(sidecar["recipient_email_masked"], "da***@example.org");
    // The hash is kept for the record; recipient_binding alone decides whether the viewer asks for
    // the address.
    EXPECT_FALSE(sidecar["recipient_email_hash"].get<std::string>().empty());
    EXPECT_NE(read_file(p.instructions).find("use the share password provided"), std::string::npos);
    // Opens with the share password as typed: without binding, the address has no part in the
    // package's password.
    EXPECT_EQ(read_file(open_share_package({}, open_request(p.package))), kContent);
}

TEST_F(SharingTest, TheFormIsCheckedBeforeAnythingIsStaged) {
    struct Case {
        std::string password, expiry;
        std::string key;  // "" when accepted
        int days;
    };
    // Both ends of the range, 1 and 365, are accepted and their neighbours refused. Blank means 7.
    // The eleven-digit number does not fit a 32-bit int and must be refused, not wrapped into the
    // range. A password of blanks counts as none.
    const std::vector<Case> cases = {
        {"pw-123456", "", "", 7},        {"pw-123456", " 12 ", "", 12},  {"pw-123456", "1", "", 1},
        {"pw-123456", "365", "", 365},   {"pw-123456", "0", "expiry_range", 0},
        {"pw-123456", "366", "expiry_range", 0},  {"pw-123456", "abc", "expiry_range", 0},
        {"pw-123456", "7.5", "expiry_range", 0},  {"pw-123456", "-3", "expiry_range", 0},
        {"pw-123456", "99999999999", "expiry_range", 0},  {"", "7", "share_password_required", 0},
        {"   ", "7", "share_password_required", 0},
    };
    for (const auto& c : cases) {
        ShareForm form;
        form.share_password = SecretString(c.password);
        form.expiry_days = c.expiry;
        form.recipient_email = " A@B.C ";
        if (c.key.empty()) {
            const ShareDetails d = validate_share_form(form, true);
            EXPECT_EQ(d.expiry_days, c.days) << c.expiry;
            EXPECT_EQ(d.recipient_email, "a@b.c");
            EXPECT_TRUE(d.recipient_binding);
        } else {
            try {
                validate_share_form(form, true);
                ADD_FAILURE() << "accepted: " << c.password << "/" << c.expiry;
            } catch (const KeyedError& e) {
                EXPECT_EQ(e.key(), c.key) << c.expiry;
            }
        }
    }
    ShareForm no_mail;
    no_mail.share_password = "pw-123456";
    // Binding needs an address to bind to, so without one it is off even when the setting asks for
    // it.
    EXPECT_FALSE(validate_share_form(no_mail, true).recipient_binding);
    EXPECT_EQ(mask_recipient_email("ab"), "");
    EXPECT_EQ(mask_recipient_email("abc"), "");
    // The two characters kept are "a@", then come the stars and the domain, which gives this text.
    // Input without an '@' gives an empty mask.
    EXPECT_EQ(mask_recipient_email("a@b"), "a@***@b");
}

TEST_F(SharingTest, AFailedShareLeavesNoPackageNoPlaintextAndCountsTheWrongPassword) {
    const std::string vault_bytes = read_file(vault_file_);
    // A modified copy of a valid request, so the wrong password is the sole reason for the
    // refusal.
    auto r = request(details());
    r.file_password = "Wrong-Pass-999";
    const std::string message = expect_refusal([&] { build_share_package({}, r); });
    // Compared in lower case, so the test does not depend on how the message is capitalized.
    EXPECT_NE(text::ascii_lower(message).find("invalid file password"), std::string::npos) << message;
    // Counted on both counters and audited.
    auto counted = get_file_access_attempt(vault_file_.string());
    // Stops here if nothing was counted, since the next line dereferences the record.
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->integer("failed_attempts"), 1);
    EXPECT_EQ(get_device_file_access_attempt(vault_file_.string(), "box|Linux|x86_64")->integer("failed_attempts"), 1);
    EXPECT_EQ(list_audit_logs(1).at(0).action, "file_open_attempt");
    EXPECT_TRUE(staging_empty());
    // The shares folder may not have been created at all, which is as good as an empty one.
    EXPECT_TRUE(!fs::exists(shares_) || fs::is_empty(shares_));
    EXPECT_EQ(read_file(vault_file_), vault_bytes);

    // Locked after five failures: refused before the file is read, even with the right password,
    // and that refusal does not count.
    for (int i = 0; i < 4; ++i) record_file_access_failure(vault_file_.string());
    try {
        share(details());
        ADD_FAILURE() << "a locked file was shared";
    } catch (const KeyedError& e) {
        EXPECT_EQ(e.key(), "access_temporarily_unavailable");
    }
    // Still five: if a refusal counted too, each try during the lock would push the counter up
    // further.
    EXPECT_EQ(get_file_access_attempt(vault_file_.string())->integer("failed_attempts"), 5);
    EXPECT_TRUE(!fs::exists(shares_) || fs::is_empty(shares_));

    // A lock on this device alone is enough too.
    clear_file_access_attempts(vault_file_.string());
    for (int i = 0; i < 5; ++i) record_device_file_access_failure(vault_file_.string(), "box|Linux|x86_64");
    EXPECT_THROW(share(details()), KeyedError);
    clear_device_file_access_attempts(vault_file_.string(), "box|Linux|x86_64");
    // With both counters cleared the right password works at once, so a lock leaves nothing else
    // behind.
    EXPECT_NO_THROW(share(details()));
}

TEST_F(SharingTest, AStopWhileSealingLeavesNoJobNoPackageAndNoPlaintext) {
    // request() reads this member, so the helpers now share the large file.
    vault_file_ = vault_ / "big.txt";
    // Three MiB and 17 bytes, so there is more than a token amount of data to seal and the length
    // does not end on a whole MiB.
    write_file(vault_file_, std::string(3 * 1024 * 1024 + 17, 'b'));
    ASSERT_TRUE(encrypt_file({}, vault_file_, kFilePassword, session_, "mark", "AESGCM"));
    // Declared ahead of the context, whose callback refers to it and so must not outlive it.
    StopSource stop;
    OperationContext ctx(
        [&stop](const ProgressReport& report) {
            // Asks for the stop at the first report of sealing. By then the vault file has been
            // decrypted, so there is staged content to clean up, the state this test is about.
            if (report.action == "Encrypting") stop.request_stop(StopReason::cancel);
        },
        stop.token());
    EXPECT_THROW(build_share_package(ctx, request(details())), OperationStopped);
    EXPECT_TRUE(staging_empty());
    EXPECT_TRUE(!fs::exists(shares_) || fs::is_empty(shares_));
    // Encryption jobs can be left on record as incomplete. A stopped share must not leave one, as
    // its staged input is gone.
    EXPECT_TRUE(list_incomplete_jobs("admin").empty());
    EXPECT_TRUE(is_encrypted_file(vault_file_));
}

TEST_F(SharingTest, TheExtensionAllowListAppliesToTheSharedFileNotToThePackage) {
    // The package's own ending is not on the list, yet sharing works, because the list is applied
    // to the ".txt" in the vault.
    set_policy_values(16, ".txt", 0, "", 3, 1);
    const SharePackage p = share(details());
    EXPECT_TRUE(fs::exists(p.package));

    // Now the shared file itself is off the list, and the refusal must leave nothing staged.
    set_policy_values(16, ".pdf", 0, "", 3, 1);
    EXPECT_EQ(expect_refusal([&] { share(details()); }), "This file extension is not allowed by admin policy");
    EXPECT_TRUE(staging_empty());
}

TEST_F(SharingTest, ASecondPackageOfTheSameFileReplacesTheFirst) {
    // No address is given, so the package is not bound although binding is asked for.
    const SharePackage first = share(details("", true, "3"));
    const std::string first_bytes = read_file(first.package);
    const SharePackage second = share(details("", true, "9"));
    // Equal names but different bytes: the second call really sealed anew and did not keep the old
    // package.
    EXPECT_NE(read_file(second.package), first_bytes);
    EXPECT_EQ(nlohmann::json::parse(read_file(second.sidecar))["expires_in_days"], 9);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(shares_)) names.push_back(e.path().filename().string());
    // The order of a directory listing is unspecified, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    // Exactly three files: the second share overwrote package, sidecar and instructions and left
    // no numbered copies.
    EXPECT_EQ(names, (std::vector<std::string>{"report-README.txt", "report.ruvozev", "report.ruvozev.json"}));
    EXPECT_NE(read_file(second.instructions).find("Recipient email: Not specified"), std::string::npos);
}

TEST_F(SharingTest, RevokingAndRestoringFlipOnlyTheSidecar) {
    const SharePackage p = share(details());
    write_file(shares_ / "plain.ruvozev", "x");  // no sidecar at all
    // A package without a sidecar is still listed, as not revoked and with dashes for what is
    // unknown.
    EXPECT_EQ(format_share_package_list(list_share_packages(shares_)),
              "plain.ruvozev | revoked=False | expires=-d | recipient=-\n"
              "report.ruvozev | revoked=False | expires=7d | recipient=da***@example.org");

    // The return value is the new state: true for revoked, false for restored.
    EXPECT_TRUE(toggle_share_revocation(shares_, "report.ruvozev"));
    auto sidecar = nlohmann::ordered_json::parse(read_file(p.sidecar));
    EXPECT_EQ(sidecar["revoked"], true);
    EXPECT_EQ(sidecar["revoked_at"].get<std::string>().size(), 19u);
    // The right address and password are given, so revocation alone can be the reason for the
    // refusal.
    EXPECT_EQ(expect_refusal([&] { open_share_package({}, open_request(p.package, kRecipient)); }), kShareRevokedText);
    EXPECT_FALSE(fs::exists(view_ / "report.opened"));
    EXPECT_NE(format_share_package_list(list_share_packages(shares_)).find("report.ruvozev | revoked=True"),
              std::string::npos);

    EXPECT_FALSE(toggle_share_revocation(shares_, "report.ruvozev"));
    sidecar = nlohmann::ordered_json::parse(read_file(p.sidecar));
    EXPECT_EQ(sidecar["revoked"], false);
    // Restoring empties the time but keeps the key in the sidecar.
    EXPECT_EQ(sidecar["revoked_at"], "");
    EXPECT_EQ(sidecar.begin().key(), "source_name");  // order kept
    EXPECT_EQ(read_file(open_share_package({}, open_request(p.package, kRecipient))), kContent);

    // A package without sidecar gets one; names that are not packages of the list are refused.
    EXPECT_TRUE(toggle_share_revocation(shares_, "plain.ruvozev"));
    EXPECT_EQ(nlohmann::json::parse(read_file(shares_ / "plain.ruvozev.json"))["revoked"], true);
    // The name must be one from the list. An empty name, a path out of the folder, a missing
    // package and an existing file of another kind all get the same message.
    for (const std::string bad : {"", "../report.ruvozev", "missing.ruvozev", "report-README.txt"})
        EXPECT_EQ(expect_refusal([&] { toggle_share_revocation(shares_, bad); }), kShareUnknownPackageText) << bad;
    EXPECT_EQ(format_share_package_list({}), "No share packages.");
}

TEST_F(SharingTest, AnExpiredPackageIsRefusedAndStaleOutputsAreShredded) {
    const SharePackage p = share(details("", true, "1"));
    auto sidecar = nlohmann::ordered_json::parse(read_file(p.sidecar));
    const auto now = Clock::now();
    // The time is passed in with the request, so expiry is tested without waiting.
    auto open_at = [&](Clock::time_point t) {
        auto r = open_request(p.package);
        r.now = t;
        return open_share_package({}, r);
    };
    // One day runs out 24 hours after creation. An hour on either side leaves room for the run
    // time of the test and for created_at being cut to whole seconds.
    EXPECT_EQ(read_file(open_at(now + std::chrono::hours(23))), kContent);
    EXPECT_EQ(expect_refusal([&] { open_at(now + std::chrono::hours(25)); }), kShareExpiredText);

    // Outputs older than twenty minutes go when the viewer starts; newer ones stay.
    const fs::path old_out = view_ / "old.opened";
    const fs::path new_out = view_ / "report.opened";
    write_file(old_out, "old plaintext");
    // Taken from the file clock, since last_write_time expects its time points and its epoch need
    // not match the system clock's.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(21);
    fs::last_write_time(old_out, old_time);
    // The limit is twenty minutes: the file dated back by 21 goes, and the one the 23-hour opening
    // has just written stays.
    purge_stale_share_outputs(view_);
    EXPECT_FALSE(fs::exists(old_out));
    EXPECT_TRUE(fs::exists(new_out));
}

// Packages and sidecars come back from anybody: each crafted one is refused with its message,
// nothing is written and the input is left as it was.
TEST_F(SharingTest, CraftedPackagesAndSidecarsAreRefusedWithoutWritingAnything) {
    const SharePackage good = share(details());
    const std::string package_bytes = read_file(good.package);
    const auto base = nlohmann::ordered_json::parse(read_file(good.sidecar));

    // Returns the good sidecar as text with one key replaced. It works on a copy, so the cases do
    // not add up.
    auto with = [&](const std::string& key, const nlohmann::ordered_json& value) {
        auto j = base;
        j[key] = value;
        return j.dump(2);
    };
    auto without = [&](const std::string& key) {
        auto j = base;
        j.erase(key);
        return j.dump(2);
    };
    // 60,000 characters nested 30,000 deep. Code that walks such a value recursively can run out
    // of stack, so the depth has to end in the ordinary message for damaged details.
    const std::string bomb = std::string(30000, '[') + std::string(30000, ']');
    // The same with objects: 5000 levels of five characters each, the 1, and 5000 closing braces,
    // 30,001 characters in all.
    const std::string object_bomb = [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(5000, '}');
        return s;
    }();

    // A message of "*" accepts any text that is not empty. Address and password default to the
    // right ones, so a row names them only to get them wrong.
    struct Case {
        std::string name;
        std::function<void(const fs::path& package, const fs::path& sidecar)> craft;
        std::string message;
        std::string email = kRecipient;
        std::string password = kSharePassword;
    };
    auto sidecar_text = [](std::string text) {
        // The text is captured by value because the returned function runs later, when the
        // argument no longer exists.
        return [text](const fs::path&, const fs::path& sidecar) { write_file(sidecar, text); };
    };
    const std::vector<Case> cases = {
        {"truncated container",
         [&](const fs::path& pkg, const fs::path&) { write_file(pkg, package_bytes.substr(0, package_bytes.size() / 2)); },
         "*"},
        {"wrong password", [](const fs::path&, const fs::path&) {}, "Invalid file password", kRecipient,
         "not-the-password"},
        {"changed byte",
         [&](const fs::path& pkg, const fs::path&) {
             // One bit, twenty bytes before the end, in a copy of the package. The size stays
             // right, so checking the length alone would not notice the change.
             std::string b = package_bytes;
             b[b.size() - 20] ^= 0x01;
             write_file(pkg, b);
         },
         "*"},
        {"revoked as text", sidecar_text(with("revoked", "false")), kShareDetailsDamagedText},
        {"binding as number", sidecar_text(with("recipient_binding", 0)), kShareDetailsDamagedText},
        {"hash not hex", sidecar_text(with("recipient_email_hash", "zz")), kShareDetailsDamagedText},
        {"name as list", sidecar_text(with("recipient_name", nlohmann::json::array())), kShareDetailsDamagedText},
        {"array bomb", sidecar_text(bomb), kShareDetailsDamagedText},
        {"object bomb", sidecar_text(object_bomb), kShareDetailsDamagedText},
        {"huge", sidecar_text(with("delivery_note", std::string(kMaxSidecarBytes + 10, 'x'))), kShareDetailsDamagedText},
        {"not json", sidecar_text("{\"revoked\": fal"), kShareDetailsDamagedText},
        {"not an object", sidecar_text("[]"), kShareDetailsDamagedText},
        {"missing revoked", sidecar_text(without("revoked")), kShareDetailsDamagedText},
        {"missing binding", sidecar_text(without("recipient_binding")), kShareDetailsDamagedText},
        {"missing created", sidecar_text(without("created_at")), kShareDetailsDamagedText},
        {"missing expiry", sidecar_text(without("expires_in_days")), kShareDetailsDamagedText},
        {"expiry 0", sidecar_text(with("expires_in_days", 0)), kShareDetailsDamagedText},
        {"expiry 366", sidecar_text(with("expires_in_days", 366)), kShareDetailsDamagedText},
        {"expiry as text", sidecar_text(with("expires_in_days", "7")), kShareDetailsDamagedText},
        {"expiry fraction", sidecar_text(with("expires_in_days", 7.5)), kShareDetailsDamagedText},
        {"created in the future", sidecar_text(with("created_at", "2999-01-01T00:00:00")), kShareDetailsDamagedText},
        {"created unreadable", sidecar_text(with("created_at", "yesterday")), kShareDetailsDamagedText},
        {"created long ago", sidecar_text(with("created_at", "2001-01-01T00:00:00")), kShareExpiredText},
        {"sidecar is a link",
         [&](const fs::path&, const fs::path& sidecar) {
             // The link leads to a perfectly valid sidecar, so being a link is the one thing that
             // can be wrong with it.
             const fs::path real = home_.home() / "elsewhere.json";
             write_file(real, base.dump(2));
             fs::remove(sidecar);
             fs::create_symlink(real, sidecar);
         },
         kShareDetailsDamagedText},
        {"sidecar is a fifo",
         [](const fs::path&, const fs::path& sidecar) {
             fs::remove(sidecar);
             // Opening a fifo for reading normally blocks until a writer comes, and none does
             // here. The viewer must see the file type without waiting, or the test would hang.
             ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
         },
         kShareDetailsDamagedText},
        {"package is a fifo",
         [](const fs::path& pkg, const fs::path&) {
             fs::remove(pkg);
             ASSERT_EQ(::mkfifo(pkg.c_str(), 0600), 0);
         },
         kShareNotAPackageText},
        {"empty password", [](const fs::path&, const fs::path&) {}, kShareEnterPasswordText, kRecipient, "   "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, because the file names have to stay the same and one case
        // must not find the remains of another.
        const fs::path dir = home_.home() / ("crafted-" + std::to_string(n++));
        fs::create_directories(dir);
        const fs::path pkg = dir / "report.ruvozev";
        const fs::path sidecar = dir / "report.ruvozev.json";
        fs::copy_file(good.package, pkg);
        fs::copy_file(good.sidecar, sidecar);
        // Runs after both good files are in place, so a case can alter, replace or remove either.
        c.craft(pkg, sidecar);
        // Filled with lstat, which describes a link itself and not its target. Links and fifos
        // thus do not count as regular files and are not read below, where reading a fifo would
        // block.
        struct stat before_pkg {}, before_side {};
        ::lstat(pkg.c_str(), &before_pkg);
        ::lstat(sidecar.c_str(), &before_side);
        const std::string pkg_before = S_ISREG(before_pkg.st_mode) ? read_file(pkg) : "";
        const std::string side_before = S_ISREG(before_side.st_mode) ? read_file(sidecar) : "";

        const std::string message = expect_refusal([&] { open_share_package({}, open_request(pkg, c.email, c.password)); });
        if (c.message == "*") {
            EXPECT_FALSE(message.empty());
        } else {
            EXPECT_EQ(message, c.message);
        }
        // The view folder is shared by all cases and no package has been opened yet, so a single
        // file here would come from a refused one.
        EXPECT_TRUE(!fs::exists(view_) || fs::is_empty(view_));
        if (S_ISREG(before_pkg.st_mode)) {
            EXPECT_EQ(read_file(pkg), pkg_before);
        }
        if (S_ISREG(before_side.st_mode)) {
            EXPECT_EQ(read_file(sidecar), side_before);
        }
    }
    // The untouched package still opens; and without its sidecar with the plain password only
    // when it was not bound (a bound one needs the derived password, so it stays shut).
    EXPECT_EQ(read_file(open_share_package({}, open_request(good.package, kRecipient))), kContent);
    // Without the sidecar the viewer cannot know of the binding and tries the share password as
    // typed. The package was sealed under the derived one, so it reports a wrong password although
    // both inputs are right.
    fs::remove(good.sidecar);
    EXPECT_EQ(expect_refusal([&] { open_share_package({}, open_request(good.package, kRecipient)); }),
              "Invalid file password");
    // An empty path means that no package was chosen, which has its own message.
    EXPECT_EQ(expect_refusal([&] { open_share_package({}, open_request({}, kRecipient)); }), kShareChooseFirstText);
}
