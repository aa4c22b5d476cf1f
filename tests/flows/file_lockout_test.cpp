// Wrong file passwords: both counters, the 24-hour locks, the audit entry, the owner alert and the
// way a failed open is told apart.
#include "flows/file_lockout.h"

#include <gtest/gtest.h>

#include "base/operation.h"
#include "base/time_text.h"
#include "flows_fixture.h"
#include "store/access_records.h"
#include "store/accounts.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// Stands in for the real alert channel and keeps subject and body in two vectors, where the same
// index belongs to the same alert. The override is noexcept, so an exception escaping from it
// would end the program.
class RecordingNotifier : public SecurityNotifier {
public:
    void notify(const std::string& subject, const std::string& body) noexcept override {
        subjects.push_back(subject);
        bodies.push_back(body);
    }
    std::vector<std::string> subjects, bodies;
};

class FileLockoutTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        target_ = home_.home() / "vault" / "plan.txt";
        // The content is no real container. The lockout functions are called directly and nothing
        // is decrypted, so any bytes will do.
        write_file(target_, "container bytes");
    }
    fs::path target_;
};

}  // namespace

TEST(LockRemaining, CountsWholeSecondsAndNeverGoesNegative) {
    // The time is read once and used both to build the texts and to measure against them, so the
    // expected seconds do not depend on how fast the test runs.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::string until;
        std::int64_t expected;
    };
    // Empty, unreadable and past times all give 0. A part of a second counts as a whole one, so
    // 1500 ms gives 2 while exactly 10 seconds stays 10. Spaces around the text are ignored.
    const Case cases[] = {
        {"", 0},
        {"not a time", 0},
        {format_utc(now - std::chrono::seconds(5)), 0},
        {format_utc(now + std::chrono::seconds(10)), 10},
        {format_utc(now + std::chrono::minutes(1440)), 86400},
        {"  " + format_utc(now + std::chrono::milliseconds(1500)) + " ", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(lock_seconds_remaining(c.until, now), c.expected) << c.until;
}

TEST_F(FileLockoutTest, FifthFailureLocksTheFileAndTheDeviceForADay) {
    RecordingNotifier notifier;
    // The loop goes one past the limit. Attempt 5 is the first to lock, and attempt 6 shows that
    // the counters go on rising and the lock stays.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        SCOPED_TRACE(attempt);
        // The second argument names where the attempt came from. Attempt 2 passes "startup_open",
        // which then opens the audit details; an empty one is recorded as "wrong_password".
        const WrongPasswordRecord record =
            record_wrong_file_password(target_, attempt == 2 ? "startup_open" : "", "this-device", "admin", &notifier);
        EXPECT_EQ(record.file_failures, attempt);
        EXPECT_EQ(record.device_failures, attempt);
        const bool locked = attempt >= 5;
        EXPECT_EQ(record.emergency, locked);
        EXPECT_EQ(file_lock_remaining(target_) > 0, locked);
        EXPECT_EQ(device_file_lock_remaining(target_, "this-device") > 0, locked);
        // Only an upper bound is checked, because some time may pass between setting the lock and
        // reading it.
        EXPECT_LE(file_lock_remaining(target_), 86400);
        const std::string expected_details = std::string(attempt == 2 ? "startup_open" : "wrong_password") +
                                             " | file_id=" + record.reference.file_id +
                                             " | category=txt | emergency_mode=" + (locked ? "on" : "off");
        EXPECT_EQ(audit_tail(1).back(), "admin|file_open_attempt|failed|" + expected_details);
        EXPECT_EQ(notifier.subjects.back(), "Marvolane alert");
        // The body is compared with the builder's own result, which proves the reference and lock
        // state were passed on but says nothing about the wording. The checks after the loop cover
        // that.
        EXPECT_EQ(notifier.bodies.back(), wrong_password_alert_body(record.reference, locked));
        if (locked) {
            try {
                ensure_file_not_locked(target_, "this-device");
                // Reached only if no exception was thrown; without it a missing lock would pass
                // unnoticed.
                ADD_FAILURE() << "not locked";
            } catch (const KeyedError& e) {
                EXPECT_EQ(e.key(), "access_temporarily_unavailable");
                EXPECT_STREQ(e.what(), kAccessTemporarilyUnavailableText);
            }
        } else {
            EXPECT_NO_THROW(ensure_file_not_locked(target_, "this-device"));
        }
    }
    // The alert names the file only by its reference.
    EXPECT_EQ(notifier.bodies.back().find("plan"), std::string::npos);
    EXPECT_NE(notifier.bodies.back().find("Emergency mode was enabled"), std::string::npos);
    EXPECT_NE(notifier.bodies.front().find("No plaintext or password material"), std::string::npos);

    // A successful open is the only thing that clears both counters.
    clear_wrong_password_counts(target_, "this-device");
    EXPECT_EQ(file_lock_remaining(target_), 0);
    EXPECT_EQ(device_file_lock_remaining(target_, "this-device"), 0);
    // The count starts again at one, so this failure is no emergency; had the earlier six
    // remained, it would be. A null notifier is accepted and the failure is still recorded.
    EXPECT_FALSE(record_wrong_file_password(target_, "", "this-device", "admin", nullptr).emergency);
}

TEST_F(FileLockoutTest, EitherCounterLocksAndTheMessageIsTheSame) {
    // Locked through another device's failures: the file counter holds the lock for every device.
    for (int i = 0; i < 5; ++i) record_file_access_failure(target_.string());
    // Five failures went to the file counter alone, so the device counter shows no lock and the
    // exception below can only come from the file.
    EXPECT_EQ(device_file_lock_remaining(target_, "this-device"), 0);
    EXPECT_THROW(ensure_file_not_locked(target_, "this-device"), KeyedError);
    // The file lock has to be removed first, or it would hide whether the device counter can lock
    // by itself.
    clear_file_access_attempts(target_.string());
    // Locked on this device only.
    for (int i = 0; i < 5; ++i) record_device_file_access_failure(target_.string(), "this-device");
    EXPECT_EQ(file_lock_remaining(target_), 0);
    EXPECT_THROW(ensure_file_not_locked(target_, "this-device"), KeyedError);
    // A device lock belongs to one pair of file and device, so the same file stays open to another
    // device.
    EXPECT_NO_THROW(ensure_file_not_locked(target_, "another-device"));
}

TEST_F(FileLockoutTest, AuditUserFallsBackToTheFirstUserThenSystem) {
    // A user name of spaces counts as empty. No account exists yet, so the audit entry falls
    // through to "system".
    record_wrong_file_password(target_, "", "dev", "  ", nullptr);
    EXPECT_EQ(audit_tail(1).back().substr(0, 7), "system|");
    create_user("owner", kOwnerPassword);
    record_wrong_file_password(target_, "", "dev", "", nullptr);
    // With an account present, the same empty name is now filled with "owner". The compared length
    // includes the separator, so a longer name with the same beginning would fail.
    EXPECT_EQ(audit_tail(1).back().substr(0, 6), "owner|");
}

TEST(OpenErrors, WrongPasswordPermissionOrAsItIs) {
    struct Case {
        const char* text;
        OpenErrorKind kind;
    };
    // The kind is found from the message text, which may sit inside a longer message and in other
    // letter case, as the second entry shows. Both a denied permission and a file that cannot be
    // replaced count as permission.
    const Case cases[] = {
        {"Invalid file password", OpenErrorKind::wrong_password},
        {"decrypt failed: INVALID FILE PASSWORD", OpenErrorKind::wrong_password},
        {"[Errno 13] Permission denied: '/vault/a.txt'", OpenErrorKind::permission},
        {"Cannot replace '/vault/a.txt'. Close it first", OpenErrorKind::permission},
        {"Encrypted file integrity check failed", OpenErrorKind::other},
        {"Temporary file is missing", OpenErrorKind::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_open_error(c.text), c.kind) << c.text;
}

TEST(ExistingFilePassword, TrimmedAtLeastSixCharactersNoStrengthRule) {
    EXPECT_EQ(validate_existing_file_password("  simple  "), "simple");
    EXPECT_EQ(validate_existing_file_password("şifre1"), "şifre1");  // six characters, seven bytes
    // The length is taken after trimming and in characters. " abcde " is seven bytes but only five
    // characters once trimmed, and "şifre" is five characters in six bytes, so counting bytes
    // would let it through.
    for (const char* too_short : {"", "     ", " abcde ", "şifre"}) {
        try {
            validate_existing_file_password(too_short);
            ADD_FAILURE() << too_short;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Password must be at least 6 characters long");
        }
    }
}
