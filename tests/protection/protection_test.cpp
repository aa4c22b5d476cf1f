// Guarding, replacing, deleting, locking and hardening on real files with the real protect tool.
#include "protection/protection.h"
#include "protection/protection_internal.h"

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "protection/signed_delete.h"
#include "protection/windows_commands.h"
#include "protection_fixture.h"

namespace fs = std::filesystem;
using namespace marvolane;
using namespace marvolane::testing;
using json = nlohmann::json;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself, not its target. If it fails, the zeroed struct makes the
    // result 0 and the test is marked as failed.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A fake protect tool: a shell script at an absolute path answering with fixed output.
fs::path fake_tool(const fs::path& dir, const std::string& body) {
    // The name is fixed, so a second call in the same folder replaces the earlier script,
    // including for a helper setting that already points at it.
    fs::path p = dir / "fake-protect";
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

}  // namespace

TEST_F(ProtectionTest, BackendStatusAndToolSearch) {
    auto st = protection_backend_status();
    EXPECT_TRUE(st.available);
    EXPECT_EQ(st.path, kBuiltProtectTool.string());
    EXPECT_TRUE(st.immutable_supported);
    EXPECT_EQ(st.mode, "protect-tool");
    EXPECT_EQ(st.to_json().dump(), "{\"available\":true,\"path\":\"" + kBuiltProtectTool.string() +
                                       "\",\"immutable_supported\":true,\"mode\":\"protect-tool\"}");

    // A helper setting that names a missing file: the search goes on with the program's folder,
    // where the build puts the tool beside this test.
    ScopedEnv missing("MARVOLANE_PROTECT_HELPER", "  /nonexistent/marvolane-protect  ");
    auto found = find_protect_tool();
    ASSERT_TRUE(found);
    // Both sides are made canonical because the search may reach the same file by a different
    // spelling of its path.
    EXPECT_EQ(fs::canonical(*found), fs::canonical(kBuiltProtectTool));

    // Surrounding blanks are trimmed.
    ScopedEnv padded("MARVOLANE_PROTECT_HELPER", " " + kBuiltProtectTool.string() + "\t");
    EXPECT_EQ(find_protect_tool(), kBuiltProtectTool);
}

TEST_F(ProtectionTest, GuardedContainerCannotBeDeletedOrChangedUntilUnguarded) {
    fs::path box = make_file("report.pdf.scv", "SCV1 container bytes");
    // The container starts as 0444, so the 0600 expected after unguarding has to be set by the
    // protection code and cannot be left over from creation.
    fs::permissions(box, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    protect_encrypted_path(box);

    EXPECT_TRUE(has_immutable_bit(box));
    fs::path token_file = delete_token_path(box);
    // The token gets the bit as well, so it needs its own cleanup entry. Registering it before the
    // checks covers an early return from a failed ASSERT.
    cleanup().add(token_file);
    EXPECT_TRUE(fs::exists(token_file));
    EXPECT_TRUE(has_immutable_bit(token_file));
    // The immutable bit stops root too, so these three refusals hold even when the tests run as
    // root, where the 0444 mode alone would not stop the append.
    EXPECT_NE(::unlink(box.c_str()), 0);
    EXPECT_LT(::open(box.c_str(), O_WRONLY | O_APPEND), 0);
    EXPECT_NE(::rename(box.c_str(), (work_ / "moved").c_str()), 0);
    EXPECT_EQ(read_file(box), "SCV1 container bytes");

    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "ENCRYPT_LOCKED");
    EXPECT_EQ(ev[0]["status"], "success");
    EXPECT_EQ(ev[0]["details"]["chattr"], "ok_protect_tool");
    auto token = json::parse(read_file(token_file));
    // The shared file_id ties the log entry to the token on disk.
    EXPECT_EQ(ev[0]["details"]["file_id"], token["file_id"]);

    unprotect_encrypted_path(box);
    EXPECT_FALSE(has_immutable_bit(box));
    // A file that cannot be opened also reads as false, so this line makes no claim about whether
    // the token is kept.
    EXPECT_FALSE(has_immutable_bit(token_file));
    EXPECT_EQ(mode_of(box), 0600u);  // private and writable again
    EXPECT_EQ(::unlink(box.c_str()), 0);
    EXPECT_EQ(events().size(), 1u);  // unguarding writes no event
}

TEST_F(ProtectionTest, ManyContainersAreGuardedInOneRunAndEachAloneWhenThatRunFails) {
    // A tool that logs its arguments and hands over to the real one; with "fail-many" present it
    // refuses any run given more than one path.
    const fs::path log = work_ / "runs.log";
    // The script writes one line per run, so lines in the log count runs. $# counts options as
    // well as paths, and the limit of 4 lets a run for a single path through. exec passes the real
    // tool's output and exit status back unchanged.
    const fs::path tool = fake_tool(work_, "echo \"$*\" >> '" + log.string() + "'\n"
                                           "if [ -e '" + (work_ / "fail-many").string() + "' ] && [ $# -gt 4 ]; then exit 1; fi\n"
                                           "exec '" + kBuiltProtectTool.string() + "' \"$@\"");
    ScopedEnv helper("MARVOLANE_PROTECT_HELPER", tool.string());
    // Reading also removes the log, so each call returns just the runs since the previous call,
    // and an empty list if the tool was not started.
    auto runs = [&] {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(log);
        return lines;
    };

    // The order matters: the flag file is created in the second pass and stays, so the succeeding
    // case has to come first.
    for (bool fail_many : {false, true}) {
        SCOPED_TRACE(fail_many ? "the grouped run fails" : "the grouped run succeeds");
        if (fail_many) write_file(work_ / "fail-many", "");
        std::vector<fs::path> boxes;
        std::vector<std::pair<fs::path, std::optional<std::string>>> guarding;
        for (int i = 0; i < 3; ++i) {
            // The names differ between the passes, so the second pass starts with containers that
            // have never been guarded.
            boxes.push_back(make_file(std::string(fail_many ? "one-by-one-" : "grouped-") + std::to_string(i) + ".scv", "SCV1 " + std::to_string(i)));
            guarding.emplace_back(boxes.back(), std::nullopt);
            cleanup().add(boxes.back());
        }
        // The event log lives on across both passes, so new entries are found by offset: the first
        // pass goes from 0 to 3 events, the second from 3 to 6.
        const std::size_t events_before = events().size();
        // Three containers and three tokens make 6 paths. The grouped case takes 1 run; in the
        // other case the refused run and 6 single ones add up to 7.
        protect_encrypted_paths(guarding);
        // One run for the three containers and their tokens, or that run and then one per path.
        EXPECT_EQ(runs().size(), fail_many ? 7u : 1u);
        auto ev = events();
        ASSERT_EQ(ev.size(), events_before + 3);
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const fs::path token = delete_token_path(boxes[i]);
            cleanup().add(token);
            EXPECT_TRUE(has_immutable_bit(boxes[i])) << boxes[i];
            EXPECT_TRUE(has_immutable_bit(token)) << token;
            EXPECT_NO_THROW(verify_signed_delete_token(boxes[i]));
            // Events are expected in the order the containers were passed in, whichever way the
            // runs went.
            EXPECT_EQ(ev[events_before + i]["status"], "success");
            EXPECT_EQ(ev[events_before + i]["details"]["chattr"], "ok_protect_tool");
        }

        // Lifting the guard covers the tokens too and falls back in the same way, hence the same
        // counts of 1 and 7.
        unprotect_encrypted_paths(boxes);
        EXPECT_EQ(runs().size(), fail_many ? 7u : 1u);
        for (const auto& box : boxes) {
            EXPECT_FALSE(has_immutable_bit(box));
            EXPECT_FALSE(has_immutable_bit(delete_token_path(box)));
        }
        // Nothing carries the guard any more: nothing to run.
        unprotect_encrypted_paths(boxes);
        EXPECT_TRUE(runs().empty());
    }
}

TEST_F(ProtectionTest, GuardingAgainRewritesTheImmutableToken) {
    fs::path box = make_file("again.scv", "v1");
    protect_encrypted_path(box);
    cleanup().add(delete_token_path(box));
    // The token is immutable by now, so this call has to lift its bit, write it anew and set the
    // bit again. Without the first step the write would be refused.
    protect_encrypted_path(box);  // e.g. protection re-applied at every start
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["status"], "success") << ev[1].dump();
    EXPECT_TRUE(has_immutable_bit(delete_token_path(box)));
    EXPECT_NO_THROW(verify_signed_delete_token(box));
}

TEST_F(ProtectionTest, FoldersAndMissingPathsAreNotGuarded) {
    protect_encrypted_path(work_);
    protect_encrypted_path(work_ / "missing.scv");
    // Unguarding a missing path must not throw, since an exception would fail the test.
    unprotect_encrypted_path(work_ / "missing.scv");
    EXPECT_FALSE(has_immutable_bit(work_));
    EXPECT_TRUE(events().empty());
    // Not even the token folder is created, so a skipped path leaves no trace on disk or in the
    // log.
    EXPECT_FALSE(fs::exists(delete_token_dir()));
}

TEST_F(ProtectionTest, WithoutChattrTheTokenIsStillWrittenAndTheStatusSaysSo) {
    fs::path box = make_file("nochattr.scv", "data");
    // The tool inherits this PATH and so finds no chattr. The fixture calls chattr by its absolute
    // path and is not affected.
    ScopedEnv path("PATH", "/nonexistent-bin");
    // The tool answers success with "missing_chattr"; that must not count as a guard.
    EXPECT_EQ(_linux_chattr(box, true), "missing_chattr");
    protect_encrypted_path(box);
    EXPECT_FALSE(has_immutable_bit(box));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // The event counts as a success although the bit is not set; the chattr detail is what tells
    // the two apart, so a reader of the log needs both.
    EXPECT_EQ(ev[0]["status"], "success");
    EXPECT_EQ(ev[0]["details"]["chattr"], "missing_chattr");
    EXPECT_TRUE(fs::exists(delete_token_path(box)));
    EXPECT_NO_THROW(verify_signed_delete_token(box));
}

TEST_F(ProtectionTest, ImmutableStatusTexts) {
    // The name holds a blank, a newline and a command substitution. It would be split or run if it
    // passed through a shell unquoted, so the calls below show that it arrives as one argument.
    fs::path f = make_file("odd -name\n$(x).scv", "x");
    EXPECT_EQ(_linux_chattr(work_ / "missing", true), "missing");
    EXPECT_EQ(_linux_chattr(f, true), "ok_protect_tool");
    EXPECT_TRUE(has_immutable_bit(f));
    EXPECT_EQ(_linux_chattr(f, false), "ok_protect_tool");
    EXPECT_FALSE(has_immutable_bit(f));

    struct Case {
        std::string tool_body;
        std::string expected;
    };
    // The answer names the route taken: "ok_protect_tool" when the tool did it, plain "ok" when
    // chattr was run directly after the tool failed. In the first case the script prints ok false
    // and exits 1, the fallback sets the bit, and "ok" comes back.
    const std::vector<Case> cases = {
        // A failing tool falls back to chattr itself.
        {"echo '{\"ok\":false,\"action\":\"immutable\",\"error\":\"boom\"}'; exit 1", "ok"},
        {"echo 'not json' >&2; exit 1", "ok"},
        {"exit 2", "ok"},
        // ... unless it says chattr is missing, in its record or on standard error.
        {"echo '{\"ok\":false,\"error\":\"x missing_chattr y\"}'; exit 1", "missing_chattr"},
        {"echo '{\"ok\":false,\"immutable\":\"missing_chattr\"}'; exit 1", "missing_chattr"},
        {"echo 'missing_chattr' >&2; exit 1", "missing_chattr"},
        {"echo '{\"ok\":true,\"immutable\":\"missing_chattr\"}'; exit 0", "missing_chattr"},
        {"exit 0", "ok_protect_tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool_body);
        ScopedEnv tool("MARVOLANE_PROTECT_HELPER", fake_tool(work_, c.tool_body).string());
        EXPECT_EQ(_linux_chattr(f, true), c.expected);
        // The bit is checked for the fallback alone, because the fake tool behind the other
        // answers never touches the file.
        if (c.expected == "ok") {
            EXPECT_TRUE(has_immutable_bit(f));
        }
        // Clearing the bit after each case makes sure that the next case cannot pass on a bit left
        // by this one.
        chattr(f, false);
    }

    // chattr's own failure text comes back cut to 160 characters.
    fs::path bin = work_ / "bin";
    fs::create_directories(bin);
    // The format prints 200 zeros on standard error, of which 160 should come back. printf is
    // built into the usual shells, so the script works although PATH holds just this folder.
    write_file(bin / "chattr", "#!/bin/sh\nprintf '%0200d' 0 >&2\nexit 1\n");
    fs::permissions(bin / "chattr", fs::perms::owner_all);
    ScopedEnv failing_tool("MARVOLANE_PROTECT_HELPER", fake_tool(work_, "exit 1").string());
    // Both routes fail from here on: the tool exits with 1, and the chattr found through PATH is
    // the fake one.
    ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(_linux_chattr(f, true), std::string(160, '0'));
    write_file(bin / "chattr", "#!/bin/sh\nexit 4\n");
    // With nothing on standard error the exit status is turned into the text, so 4 gives "exit_4".
    EXPECT_EQ(_linux_chattr(f, true), "exit_4");
}

TEST_F(ProtectionTest, ReplaceGuardedFileSwapsContentAndLeavesNoTemp) {
    fs::path target = make_file("doc.txt", "plaintext");
    fs::path temp = make_file("doc.txt.partial", "new container");
    replace_guarded_file(temp, target);
    EXPECT_EQ(read_file(target), "new container");
    EXPECT_FALSE(fs::exists(temp));

    // A guarded target is unguarded for the swap; the caller guards the new file.
    protect_encrypted_path(target);
    cleanup().add(delete_token_path(target));
    ASSERT_TRUE(has_immutable_bit(target));
    write_file(temp, "relocked container");
    replace_encrypted_with_plaintext(temp, target);
    EXPECT_EQ(read_file(target), "relocked container");
    // The bit belongs to the old file and not to the name, so the file moved into its place comes
    // without it.
    EXPECT_FALSE(has_immutable_bit(target));
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(ProtectionTest, RefusedReplaceRemovesTempAndGuardsTheTargetAgain) {
    fs::path vault = work_ / "vault";
    fs::create_directories(vault);
    fs::path target = vault / "secret.scv";
    write_file(target, "old container");
    cleanup().add(target);
    protect_encrypted_path(target);
    cleanup().add(delete_token_path(target));
    // The temp file lies outside the vault, so it can still be removed once the vault itself is
    // immutable.
    fs::path temp = make_file("secret.scv.partial", "new container");
    // An immutable folder refuses the rename even to root.
    chattr(vault, true);
    // The vault needs clearing too, or nothing inside it could be deleted with the home.
    cleanup().add(vault);
    ASSERT_TRUE(has_immutable_bit(vault));

    try {
        replace_guarded_file(temp, target);
        FAIL() << "replace should fail";
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot replace '" + target.string() +
                                             "'. Close the file if it is open, make sure the folder is "
                                             "writable, and try again.");
        // The message starts with a capital letter and the text looked for does not, so the match
        // has to ignore case.
        EXPECT_TRUE(error_mentions(e, "cannot replace"));
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_file(target), "old container");
    // Setting the bit again changes the file and not its folder, so it works while the vault is
    // still immutable.
    EXPECT_TRUE(has_immutable_bit(target)) << "a failed replace must leave the container guarded";
    EXPECT_NO_THROW(verify_signed_delete_token(target));
}

TEST_F(ProtectionTest, OtherRenameErrorsPropagateAndKeepTheGuard) {
    fs::path target = make_file("keep.scv", "container");
    protect_encrypted_path(target);
    cleanup().add(delete_token_path(target));
    try {
        // The missing temp file makes the rename fail for a reason other than refusal. That error
        // keeps its own text and is not turned into the "Cannot replace" advice.
        replace_guarded_file(work_ / "no-such-temp", target);
        FAIL() << "replace should fail";
    } catch (const OsError& e) {
        EXPECT_FALSE(error_mentions(e, "cannot replace")) << e.what();
        EXPECT_TRUE(error_mentions(e, "no such file")) << e.what();
    }
    EXPECT_TRUE(has_immutable_bit(target));
    EXPECT_EQ(read_file(target), "container");

    // A plaintext target that was never guarded is not guarded by a failed replace.
    fs::path plain = make_file("plain.txt", "text");
    // What the target was before decides what a failure restores: a guard goes back on a file that
    // had one, and a plain file gets neither bit nor token.
    EXPECT_THROW(replace_guarded_file(work_ / "no-such-temp", plain), OsError);
    EXPECT_FALSE(has_immutable_bit(plain));
    EXPECT_FALSE(fs::exists(delete_token_path(plain)));
}

TEST_F(ProtectionTest, ReplaceKilledAtAnyInstantLeavesOldOrCompleteNewFile) {
    // In memory (where flushing costs nothing) the swap itself is most of each cycle, so a kill
    // lands in it often; on disk the flushes would dominate and hide a non-atomic swap.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : work_;
    // mkdtemp fills in the X characters in place, so it needs a writable buffer, and the string
    // holds the real folder name afterwards.
    std::string templ = (base / "mv-replace.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path dir = templ;
    // This folder may lie outside the test home, so the fixture would not remove it. The
    // destructor also runs when an ASSERT returns early, and the error_code form keeps it from
    // throwing.
    struct RemoveDir {
        fs::path p;
        ~RemoveDir() { std::error_code ec; fs::remove_all(p, ec); }
    } remove_dir{dir};
    const fs::path target = dir / "vault.bin";
    const fs::path temp = dir / "vault.bin.partial";
    // Version i: one letter repeated, with a length of the form base + k * 4099, so a cut or
    // a mix of two versions shows.
    constexpr std::size_t kBase = 1u << 20;
    // For i = 100 the factor is 100 % 97 = 3, giving 1048576 + 3 * 4099 = 1060873 bytes, and 100 %
    // 26 = 22 gives the letter 'w'.
    auto version = [](int i) {
        return std::string(kBase + static_cast<std::size_t>(i % 97) * 4099, static_cast<char>('a' + i % 26));
    };
    auto complete_version = [&](const std::string& s) {
        // The lower bound is tested first because the sizes are unsigned and the subtraction would
        // wrap for a shorter file. It also guarantees that s[0] below exists.
        if (s.size() < kBase || (s.size() - kBase) % 4099 != 0 || (s.size() - kBase) / 4099 >= 97) return false;
        return s.find_first_not_of(s[0]) == std::string::npos && s[0] >= 'a' && s[0] <= 'z';
    };
    write_file(target, version(0));
    (void)get_app_dir();  // resolved once, before the children start

    // The fixed seed repeats the same random sequence in every run, though the delays still scale
    // with the measured cycle time.
    std::mt19937 rng(12345);
    int next = 1;
    for (int round = 0; round < 40; ++round) {
        const int start = next;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            // The child loops until it is killed and leaves by _exit alone, with a code for the
            // failed step: 3 open, 4 write, 5 replace, 6 pipe. A normal return would run the
            // destructor that deletes the shared folder and carry on with the tests in a second
            // process.
            for (int i = start;; ++i) {
                if (i > start) {  // one more cycle done: the parent times the cycles
                    char one = 1;
                    if (::write(ready[1], &one, 1) != 1) _exit(6);
                }
                // A killed round can leave a partial temp file behind, so it is truncated and used
                // again.
                int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0) _exit(3);
                std::string data = version(i);
                if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) _exit(4);
                ::close(fd);
                try {
                    replace_guarded_file(temp, target);
                } catch (...) {
                    _exit(5);
                }
            }
        }
        ::close(ready[1]);
        // Wait for two cycles, time the second, then kill at a random instant of a later cycle,
        // so the kill points spread over every step whatever the machine's speed.
        char got = 0;
        // The parent has closed its own write end, so a child that dies early ends this read with
        // 0 and fails the check instead of blocking it for good.
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        // The delay runs from zero to about one cycle, counted from the end of the second cycle,
        // so the kill falls roughly within the third.
        std::uniform_int_distribution<long> delay_us(0, std::max<long>(1, cycle.count()));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        ::close(ready[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that was still running shows up as ended by a signal. Otherwise its exit code
        // names the step that failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
        ASSERT_TRUE(fs::exists(target)) << "round " << round;
        std::string now = read_file(target);
        // Either the old or the new version is accepted, since the kill may fall on either side of
        // the swap. What must not appear is a cut or mixed file.
        ASSERT_TRUE(complete_version(now)) << "round " << round << ": torn file of " << now.size() << " bytes";
        // A step of 1000 changes both marks between rounds: 1000 % 97 = 30 moves the length and
        // 1000 % 26 = 12 moves the letter.
        next = start + 1000;
    }
}

TEST_F(ProtectionTest, SecureDeleteOverwritesThenRemoves) {
    std::string original(300 * 1024, 'P');
    fs::path f = make_file("plain.tmp", original);
    // A second name for the same data shows what happened to the bytes.
    fs::path witness = work_ / "witness";
    // A hard link shares the data itself, so it shows an overwrite in place and survives the
    // removal of the first name. Writing a new file under the old name would leave it unchanged.
    fs::create_hard_link(f, witness);
    best_effort_secure_delete(f, 2);
    EXPECT_FALSE(fs::exists(f));
    std::string after = read_file(witness);
    // An equal size shows that the data was overwritten and not just truncated before the removal.
    EXPECT_EQ(after.size(), original.size());
    // A run of 64 letters means that original data survived, while a stray 'P' among the
    // overwriting bytes does not fail the test.
    EXPECT_EQ(after.find(std::string(64, 'P')), std::string::npos) << "data was not overwritten";
}

TEST_F(ProtectionTest, SecureDeleteEdgeCases) {
    fs::path empty = make_file("empty", "");
    // There is nothing to overwrite in an empty file, but it still has to be removed.
    best_effort_secure_delete(empty);
    EXPECT_FALSE(fs::exists(empty));

    fs::path guarded = make_file("guarded.scv", "container");
    protect_encrypted_path(guarded);
    cleanup().add(delete_token_path(guarded));
    // The bit blocks both writing and unlinking, so the delete has to lift the guard by itself
    // first.
    best_effort_secure_delete(guarded);
    EXPECT_FALSE(fs::exists(guarded));

    // A link is not followed: the file it points to keeps its content.
    fs::path real = make_file("real.txt", "keep me");
    fs::path link = work_ / "link.txt";
    fs::create_symlink(real, link);
    best_effort_secure_delete(link);
    EXPECT_EQ(read_file(real), "keep me");

    best_effort_secure_delete(work_);  // folders are left alone
    EXPECT_TRUE(fs::is_directory(work_));
    // A missing path is passed over without an exception.
    best_effort_secure_delete(work_ / "missing");
}

TEST_F(ProtectionTest, FolderLocks) {
    fs::path dir = work_ / "vault";
    fs::create_directories(dir);
    EXPECT_FALSE(is_directory_locked(dir));
    lock_directory_entry(dir);
    EXPECT_TRUE(is_directory_locked(dir));
    // Mode 0 takes away all access, even the owner's, though root can still get in.
    EXPECT_EQ(mode_of(dir), 0u);
    unlock_directory_entry(dir);
    EXPECT_FALSE(is_directory_locked(dir));
    // Unlocking gives the folder owner-only access and does not bring back the mode it had before
    // the lock.
    EXPECT_EQ(mode_of(dir), 0700u);

    fs::path file = make_file("file", "x");
    // Locking applies to folders alone, so a file keeps its mode and a missing path is ignored
    // without an exception.
    lock_directory_entry(file);
    EXPECT_FALSE(is_directory_locked(file));
    EXPECT_NE(mode_of(file), 0u);
    lock_directory_entry(work_ / "missing");
    EXPECT_FALSE(is_directory_locked(work_ / "missing"));

    EXPECT_EQ(get_lock_marker(dir), dir / ".secure_locked");
    EXPECT_TRUE(is_lock_marker(dir / ".secure_locked"));
    // The whole name has to match, so ending in the marker's name is not enough.
    EXPECT_FALSE(is_lock_marker(dir / "x.secure_locked"));
}

TEST_F(ProtectionTest, HardenTempDirectoryIsPrivateOrSaysNo) {
    // Neither parent exists yet, so the call has to create the whole chain.
    fs::path made = work_ / "a" / "b" / "secure_vault";
    EXPECT_TRUE(harden_temp_directory(made));
    EXPECT_EQ(mode_of(made), 0700u);

    fs::path open_dir = work_ / "shared";
    fs::create_directories(open_dir);
    fs::permissions(open_dir, fs::perms::all);
    // An existing folder that is open to everyone is accepted once its mode has been tightened
    // from 0777 to 0700.
    EXPECT_TRUE(harden_temp_directory(open_dir));
    EXPECT_EQ(mode_of(open_dir), 0700u);

    // A link planted where the folder should be is refused and its target left as it was.
    fs::path elsewhere = work_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::all);
    fs::path planted = work_ / "planted";
    fs::create_directory_symlink(elsewhere, planted);
    EXPECT_FALSE(harden_temp_directory(planted));
    // A chmod follows links, so hardening the link without checking it first would have changed
    // this folder to 0700.
    EXPECT_EQ(mode_of(elsewhere), 0777u);

    // A folder owned by someone else is not private to us.
    fs::path foreign = work_ / "foreign";
    fs::create_directories(foreign);
    // Giving a folder to another user takes root, so this check is left out for other users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(harden_temp_directory(foreign));
    }

    // A file in the way.
    fs::path file = make_file("notdir", "x");
    EXPECT_FALSE(harden_temp_directory(file));
}

TEST_F(ProtectionTest, HardenFilesAndPermissions) {
    fs::path f = make_file("copy.pdf", "x");
    fs::permissions(f, fs::perms::all);
    // The flag asks for a read-only file, hence 0400. Without it the owner keeps write access, and
    // the next call brings the same file back to 0600.
    harden_temp_file(f, true);
    EXPECT_EQ(mode_of(f), 0400u);
    harden_temp_file(f);
    EXPECT_EQ(mode_of(f), 0600u);

    fs::path target = make_file("target", "x");
    fs::permissions(target, fs::perms::all);
    fs::path link = work_ / "link";
    fs::create_symlink(target, link);
    // Both functions are called on the link, and the 0777 of its target must survive the two of
    // them.
    harden_temp_file(link, true);
    harden_permissions(link);
    EXPECT_EQ(mode_of(target), 0777u);

    harden_permissions(target);
    EXPECT_EQ(mode_of(target), 0600u);
    fs::path dir = work_ / "out";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    harden_permissions(dir);
    // A folder gets 0700 where a file gets 0600, because without the execute bit its owner could
    // not enter it.
    EXPECT_EQ(mode_of(dir), 0700u);
}

// The builders only return argument lists, which are compared as plain data. No command is run, so
// the Windows rules can be tested on Linux without the fixture.
TEST(WindowsCommands, PrincipalsAndExactArgumentLists) {
    using namespace marvolane::windows_protection;
    // The bare name comes first, then the name qualified by domain and by computer. With no
    // USERNAME the login argument takes its place.
    auto current = current_principals({{"USERNAME", "ana"}, {"USERDOMAIN", "CORP"}, {"COMPUTERNAME", "PC1"}}, "login");
    EXPECT_EQ(current, (std::vector<std::string>{"ana", "CORP\\ana", "PC1\\ana"}));
    EXPECT_EQ(current_principals({}, "login"), (std::vector<std::string>{"login"}));
    // Domain and computer are the same here, so the qualified name would come up twice and is kept
    // once.
    EXPECT_EQ(current_principals({{"USERDOMAIN", "PC1"}, {"COMPUTERNAME", "PC1"}}, "bo"),
              (std::vector<std::string>{"bo", "PC1\\bo"}));
    // The fixed groups come before the names passed in, and a group that was also passed in is not
    // repeated. Their SID form does not depend on the language of the system.
    auto guard = delete_guard_principals({"ana", "*S-1-1-0"});
    EXPECT_EQ(guard, (std::vector<std::string>{"*S-1-1-0", "*S-1-5-11", "*S-1-5-32-545", "ana"}));

    // The path contains a blank and still stands as a single argument, with no quotes added.
    const std::string p = "C:\\v\\a b.scv";
    // The order counts: attributes are cleared first, old denials are removed before new ones are
    // added so that they do not pile up, and read-only is set last because the first command would
    // clear it.
    EXPECT_EQ(delete_guard_commands(p, true, {"*S-1-1-0", "ana"}),
              (CommandList{{"attrib", "-r", "-h", "-s", p},
                           {"icacls", p, "/remove:d", "*S-1-1-0"},
                           {"icacls", p, "/remove:d", "ana"},
                           {"icacls", p, "/deny", "*S-1-1-0:D"},
                           {"icacls", p, "/deny", "ana:D"},
                           {"attrib", "+r", p}}));
    EXPECT_EQ(delete_guard_commands(p, false, {"ana"}),
              (CommandList{{"attrib", "-r", "-h", "-s", p}, {"icacls", p, "/remove:d", "ana"}}));
    // The reset puts the inherited permissions back and drops the explicit grants made before it,
    // so the same grants are repeated afterwards.
    EXPECT_EQ(unguard_commands(p, {"ana", "PC1\\ana"}),
              (CommandList{{"attrib", "-r", "-h", "-s", p},
                           {"icacls", p, "/grant:r", "ana:F"},
                           {"icacls", p, "/grant:r", "PC1\\ana:F"},
                           {"icacls", p, "/reset"},
                           {"icacls", p, "/grant:r", "ana:F"},
                           {"icacls", p, "/grant:r", "PC1\\ana:F"}}));
    EXPECT_EQ(replace_retry_commands(p, {"ana"}),
              (CommandList{{"icacls", p, "/reset"}, {"icacls", p, "/grant:r", "ana:F"}}));
    // The denial comes last, after the attributes of the marker and the folder are set. (OI)(CI)
    // passes it on to the files and folders inside, and RX covers reading and executing.
    EXPECT_EQ(lock_directory_commands("C:\\v", "C:\\v\\.secure_locked", "ana"),
              (CommandList{{"attrib", "+h", "C:\\v\\.secure_locked"},
                           {"attrib", "+h", "+s", "C:\\v"},
                           {"icacls", "C:\\v", "/deny", "ana:(OI)(CI)RX"}}));
    // Unlocking removes the denial alone; the folder stays hidden and marked as a system folder.
    EXPECT_EQ(unlock_directory_commands("C:\\v", "ana"),
              (CommandList{{"icacls", "C:\\v", "/remove:d", "ana"}, {"attrib", "+h", "+s", "C:\\v"}}));
    // Removing the inherited entries leaves the folder without their access, so the full grant to
    // the one user has to follow.
    EXPECT_EQ(harden_temp_directory_commands("C:\\t", "ana"),
              (CommandList{{"attrib", "+h", "C:\\t"},
                           {"icacls", "C:\\t", "/inheritance:r"},
                           {"icacls", "C:\\t", "/grant:r", "ana:(OI)(CI)F"}}));
    // The flag decides between setting and clearing read-only, and the file is hidden either way.
    EXPECT_EQ(harden_temp_file_commands(p, true), (CommandList{{"attrib", "+h", p}, {"attrib", "+r", p}}));
    EXPECT_EQ(harden_temp_file_commands(p, false), (CommandList{{"attrib", "+h", p}, {"attrib", "-r", p}}));
    EXPECT_EQ(hide_commands(p), (CommandList{{"attrib", "+h", p}}));
}
