// The panic lock's file side, closing with an open copy, and the open-session roots.
#include "flows/open_session.h"

#include <gtest/gtest.h>

#include "engine/decryption.h"
#include "engine/item_support.h"
#include "engine/streaming.h"
#include "flows_fixture.h"
#include "protection/protection.h"
#include "store/accounts.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFilePassword = "File-Pass-123!";

// Fixture for ending a session while a copy is open. The tests edit the plaintext copy, run the
// panic lock or the close, and then decrypt the vault file to see which content survived.
class OpenSessionTest : public SignedInVaultTest {
protected:
    // A vault file and its open copy in a session folder, as the window makes them.
    OpenFileSession open_file(const std::string& content) {
        const fs::path target = vault_ / "notes.txt";
        write_file(target, content);
        EXPECT_TRUE(encrypt_file({}, target, kFilePassword, session_, "mark", "AESGCM"));
        OpenFileSession open;
        // With false the root is the one below the secure temp folder, which the tests check
        // afterwards. The other root, inside the container folder, is filled by hand in the
        // closing test.
        const fs::path folder = open_session_root(container_, false) / "session-0123456789ab";
        fs::create_directories(folder);
        open.temp_file = folder / "notes.txt";
        open.target_file = target;
        // The session carries the password, watermark and algorithm because the write-back has to
        // encrypt the copy again without asking the user.
        open.password = kFilePassword;
        open.watermark = "mark";
        open.algorithm = "AESGCM";
        decrypt_stream_to_path({}, target, kFilePassword, open.temp_file, session_.account_key);
        return open;
    }

    PanicLockRequest lock_request(const OpenFileSession& open, bool with_session = true) {
        PanicLockRequest request;
        request.open_file = open;
        // Without a session the request has neither account nor user name, as when a file was
        // opened with nobody signed in. The write-back is then left out and the audit line names
        // "local".
        if (with_session) {
            request.session = session_;
            request.primary_username = "admin";
        }
        request.container_root = container_;
        request.vault_root = vault_;
        return request;
    }

    std::string plain_of(const fs::path& container) {
        const fs::path out = home_.home() / "check.txt";
        decrypt_stream_to_path({}, container, kFilePassword, out, session_.account_key);
        std::string text = read_file(out);
        // The decrypted check file is removed at once, so a later call starts without it and no
        // old content can be mistaken for a new result.
        fs::remove(out);
        return text;
    }

};

}  // namespace

TEST_F(OpenSessionTest, PanicLockWritesTheOpenCopyBackAndLeavesNoPlaintext) {
    OpenFileSession open = open_file("first draft");
    write_file(open.temp_file, "edited while open");
    // Both folders are locked before the call, so the panic lock has to open them itself to reach
    // the container, and must lock the vault again when it is done.
    lock_directory_entry(vault_);
    lock_directory_entry(container_);

    const PanicLockOutcome outcome = panic_lock_files(lock_request(open));
    EXPECT_TRUE(outcome.reencrypted) << outcome.reencrypt_error;

    EXPECT_FALSE(fs::exists(get_secure_temp_root() / kOpenSessionsFolder));
    EXPECT_TRUE(is_directory_locked(vault_));  // the vault is locked again afterwards
    // The folders are unlocked by the test only now, after the locked state was checked, because
    // reading the container needs access to them.
    unlock_directory_entry(container_);
    unlock_directory_entry(vault_);
    EXPECT_TRUE(is_encrypted_file(open.target_file));
    EXPECT_EQ(plain_of(open.target_file), "edited while open");
    EXPECT_EQ(audit_tail(1).back(), "admin|panic_lock|success|Emergency lock completed on this device");
}

TEST_F(OpenSessionTest, PanicLockWithoutSessionDropsTheCopy) {
    OpenFileSession open = open_file("kept content");
    write_file(open.temp_file, "never written back");
    // Opened from the command line while nobody was signed in.
    const PanicLockOutcome outcome = panic_lock_files(lock_request(open, false));
    EXPECT_FALSE(outcome.reencrypted);
    EXPECT_FALSE(fs::exists(open.temp_file));
    // The edit is lost on purpose here: the vault file still holds what it had before the copy was
    // changed.
    EXPECT_EQ(plain_of(open.target_file), "kept content");
    EXPECT_EQ(audit_tail(1).back(), "local|panic_lock|success|Emergency lock completed on this device");
}

TEST_F(OpenSessionTest, FailedWriteBackIsLoggedAndTheLockGoesOn) {
    OpenFileSession open = open_file("content");
    // Makes the write-back fail while the copy itself is intact. The plaintext must still be
    // removed and the lock still recorded as a success, with the failure reported only in
    // reencrypt_error.
    open.target_file = vault_ / "gone" / "notes.txt";  // its folder vanished while the file was open
    const PanicLockOutcome outcome = panic_lock_files(lock_request(open));
    EXPECT_FALSE(outcome.reencrypt_error.empty());
    EXPECT_FALSE(fs::exists(open.temp_file));
    EXPECT_EQ(audit_tail(1).back(), "admin|panic_lock|success|Emergency lock completed on this device");
}

TEST_F(OpenSessionTest, ClosingDropsCopiesInBothRootsWithoutWritingBack) {
    OpenFileSession open = open_file("vault content");
    write_file(open.temp_file, "unsaved edit");
    write_file(container_ / kOpenSessionsFolder / "session-aaaaaaaaaaaa" / "other.txt", "plain");
    const fs::path outside = home_.home() / "outside.txt";
    write_file(outside, "not ours");
    fs::create_symlink(outside, container_ / kOpenSessionsFolder / "session-aaaaaaaaaaaa" / "link");

    // Unlike the panic lock, closing discards the edit, so the vault file must still decrypt to
    // "vault content". Both roots are removed whole, including a session folder that the given
    // session does not know about.
    close_session_files(open, container_, "admin");
    EXPECT_FALSE(fs::exists(open.temp_file));
    EXPECT_FALSE(fs::exists(get_secure_temp_root() / kOpenSessionsFolder));
    EXPECT_FALSE(fs::exists(container_ / kOpenSessionsFolder));
    EXPECT_EQ(read_file(outside), "not ours");  // links are removed, never followed
    EXPECT_EQ(plain_of(open.target_file), "vault content");
}

TEST_F(OpenSessionTest, SessionPasswordIsWipedOnClear) {
    OpenFileSession open;
    // The paths only need to be set for the session to count as active. No file is created for
    // them.
    open.temp_file = "/tmp/x";
    open.target_file = "/tmp/y";
    open.password = "secret";
    EXPECT_TRUE(open.active());
    open.clear();
    EXPECT_FALSE(open.active());
    EXPECT_TRUE(open.password.empty());
    EXPECT_EQ(open.algorithm, "HYBRID");
}
