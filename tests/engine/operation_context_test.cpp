// The long core operations under an operation context: a stop request at a chosen chunk leaves
// exactly the state of a pause, progress reaches only the receiver of its own call, and the core
// runs on a worker thread without touching standard input or output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/operation.h"
#include "engine/container.h"
#include "engine/decryption.h"
#include "engine/items.h"
#include "engine/policy.h"
#include "engine/streaming.h"
#include "protection/protection.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "store/vault_records.h"
#include "support/temp_dir.h"
#include "engine_fixture.h"

namespace fs = std::filesystem;
using marvolane::testing::EngineTest;
using namespace marvolane;
using marvolane::testing::IsolatedHome;
using marvolane::testing::read_file;
using marvolane::testing::ScopedEnv;
using marvolane::testing::write_file;

namespace {

constexpr const char* kPass = "Right-Pass-123";
// Also the chunk size the tests count in: one report and one step of processed_bytes per kMiB. The
// 64-bit type keeps sums such as 5 * kMiB + 7 in the type of the report totals.
constexpr std::int64_t kMiB = 1 << 20;

// The bytes may include zeros, so the result has to be handled by its length and not as a C
// string.
std::string random_text(std::size_t n) {
    Bytes b = random_bytes(n);
    return std::string(b.begin(), b.end());
}

// A context whose receiver asks for a stop at its n-th report.
struct StopAtReport {
    explicit StopAtReport(int n, StopReason reason = StopReason::cancel) {
        // The receiver captures this, so the object must stay where it was built; a copy or a move
        // would leave the lambda pointing at the old one.
        ctx.progress = [this, n, reason](const ProgressReport& r) {
            totals.push_back(r.total);
            // The request is made once, at report n, but counting goes on. A run that ignores the
            // request therefore shows up as seen being greater than n.
            if (++seen == n) source.request_stop(reason);
        };
        ctx.stop = source.token();
    }
    StopSource source;
    OperationContext ctx;
    int seen = 0;
    std::vector<std::int64_t> totals;
};

class OperationContextTest : public EngineTest {
protected:
    fs::path make_file(const std::string& name, std::size_t size) {
        fs::path p = work() / name;
        write_file(p, random_text(size));
        return p;
    }
    std::vector<Row> jobs() { return list_incomplete_jobs("owner"); }

    // The tests read the number of reports as the number of chunks, which holds only with this
    // interval.
    ScopedEnv emit{"MARVOLANE_PROGRESS_EMIT_INTERVAL", "0"};  // one report per chunk
};

// Six chunks of 1 MiB (the last one short); a stop after the first, a middle and the last chunk.
struct StopCase {
    const char* where;
    // Counted from 1, and equal to the report at which StopAtReport asks for the stop.
    int chunk;
    StopReason reason;
};
// For 5 MiB + 7 bytes, chunk 6 holds only the 7 bytes. A stop there comes when all the data is
// processed but the container is not yet finished, so it must still count as a stop.
const StopCase kStopCases[] = {
    {"first", 1, StopReason::pause},
    {"middle", 3, StopReason::cancel},
    {"last", 6, StopReason::pause},
};

TEST_F(OperationContextTest, EncryptionStoppedAtAChunkKeepsAResumableJob) {
    const std::size_t size = static_cast<std::size_t>(5 * kMiB + 7);
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.where);
        fs::path p = make_file(std::string("enc-") + c.where + ".bin", size);
        const std::string plain = read_file(p);
        StopAtReport stop(c.chunk, c.reason);
        try {
            encrypt_file(stop.ctx, p, kPass, session, "wm", "AESGCM");
            ADD_FAILURE() << "the run did not stop";
        } catch (const OperationStopped& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_STREQ(e.what(), c.reason == StopReason::pause ? kEncryptionPausedText.data()
                                                                 : kEncryptionCancelledText.data());
        }
        EXPECT_EQ(stop.seen, c.chunk) << "the run went past the chunk of the request";
        EXPECT_EQ(read_file(p), plain);
        auto rows = jobs();
        ASSERT_EQ(rows.size(), 1u);
        // The last chunk is short: for chunk 6 the product is 6291456, but only 5242887 bytes
        // exist.
        const std::int64_t processed = std::min<std::int64_t>(c.chunk * kMiB, static_cast<std::int64_t>(size));
        EXPECT_EQ(rows[0].integer("processed_bytes"), processed);
        EXPECT_EQ(rows[0].text("status"), c.reason == StopReason::pause ? "paused" : "cancelled");
        // The temp file holds exactly the chunks the row accounts for.
        EncryptionMetadata m = parse_encrypt_job_metadata(rows[0].text("metadata_json"));
        // Each chunk adds 20 bytes to its plaintext, 16 of them the AES-GCM tag. Stopped at chunk
        // 3, the temp file is 8 + header + 3145728 + 60 bytes. A longer file would hold data the
        // job row does not know of, and a shorter one would lack data the row counts as done.
        const std::size_t expected = 8 + build_header(m).size() +
                                     static_cast<std::size_t>(processed) + static_cast<std::size_t>(c.chunk) * (4 + 16);
        EXPECT_EQ(fs::file_size(encrypt_temp_path(p)), expected);

        // Resumed as the operator would: the same file becomes the exact container.
        set_job_status(rows[0].integer("id"), "running");
        ASSERT_TRUE(encrypt_file({}, p, kPass, session, "wm", "AESGCM"));
        // A finished run removes its row. The next round relies on this, since it expects exactly
        // one job.
        EXPECT_TRUE(jobs().empty());
        fs::path out = work() / "check.out";
        decrypt_stream_to_path({}, p, kPass, out, session.account_key);
        // A mismatch prints only a false condition here; EXPECT_EQ would print both 5 MiB strings
        // of random bytes.
        EXPECT_TRUE(read_file(out) == plain);
        // Removed so that the next round cannot compare against the output of this one.
        fs::remove(out);
    }
}

TEST_F(OperationContextTest, DecryptionStoppedAtAChunkLeavesNoOutput) {
    fs::path c = make_file("dec.bin", static_cast<std::size_t>(5 * kMiB + 7));
    // Encryption works in place: from here on the path c holds the container, not the plaintext.
    ASSERT_TRUE(encrypt_file({}, c, kPass, session, "wm", "CHACHA20"));
    const std::string container = read_file(c);
    const fs::path out = work() / "dec.out";
    for (const auto& s : kStopCases) {
        SCOPED_TRACE(s.where);
        StopAtReport stop(s.chunk, s.reason);
        try {
            decrypt_stream_to_path(stop.ctx, c, kPass, out, session.account_key);
            ADD_FAILURE() << "the run did not stop";
        } catch (const OperationStopped& e) {
            EXPECT_EQ(e.reason(), s.reason);
            // rfind with position 0 is a prefix test: it can only find the text at the very start.
            EXPECT_EQ(std::string(e.what()).rfind("Decryption ", 0), 0u) << e.what();
        }
        EXPECT_EQ(stop.seen, s.chunk);
        // This holds for the stop at chunk 6 too, when the whole plaintext has been decrypted:
        // partial or complete, no output appears under its final name.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(read_file(c), container);
    }
    // A stop requested before the call: nothing is read or written.
    StopAtReport early(1);
    early.source.request_stop();
    EXPECT_THROW(decrypt_stream_to_path(early.ctx, c, kPass, out, session.account_key), OperationStopped);
    // No report at all means that not even the first chunk was worked on.
    EXPECT_EQ(early.seen, 0);
    EXPECT_FALSE(fs::exists(out));
}

// Whole-item operations stop at the chunk of the file in hand and between files; each leaves what
// a failure at that point leaves, and never starts the next file.
TEST_F(OperationContextTest, ItemOperationsStopAtTheFileInHand) {
    // run may prepare its own state first, and does so with an empty context, so those reports are
    // not counted by the stop under test. check then looks at what is left and clears it up for
    // the next case.
    struct Case {
        const char* what;
        std::function<void(const OperationContext&)> run;
        std::function<void()> check;
    };
    const fs::path folder = work() / "folder";
    const fs::path vault = work() / "vault";
    fs::create_directories(folder);
    // Two chunks per file, so a stop at the first report falls in the middle of the first file,
    // with one chunk of it and two more files still to go.
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) write_file(folder / n, random_text(static_cast<std::size_t>(2 * kMiB)));
    // Containers among the files of a folder (a job's ".partial" fragment is not one of them).
    auto containers_in = [](const fs::path& dir) {
        int n = 0;
        for (const auto& f : walk_regular_files(dir))
            n += is_encrypted_file(f) && f.extension() != ".partial" ? 1 : 0;
        return n;
    };
    // The order of the cases matters, as they share one folder. The first must leave it plain, the
    // second encrypts all three files and must leave them encrypted, and the repack needs a.bin to
    // be one of those containers.
    const std::vector<Case> cases = {
        {"encrypt a folder",
         [&](const OperationContext& ctx) { encrypt_item(ctx, folder, session, kPass); },
         [&] {
             EXPECT_EQ(containers_in(folder), 0);
             ASSERT_EQ(jobs().size(), 1u);  // the first file's job, resumable
             discard_encrypt_jobs_for("owner", fs::path(jobs()[0].text("source_path")));
         }},
        {"decrypt a folder",
         [&](const OperationContext& ctx) {
             // A failed ASSERT_EQ returns from this lambda only. The case still fails, because
             // EXPECT_THROW then sees no exception.
             ASSERT_EQ(encrypt_item({}, folder, session, kPass), 3);
             decrypt_item_permanent(ctx, folder, kPass, session);
         },
         [&] {
             EXPECT_EQ(containers_in(folder), 3);  // every container still in place
             for (const auto& f : walk_regular_files(folder))
                 EXPECT_EQ(f.filename().string().find(".plain."), std::string::npos) << f;
         }},
        {"vault sync",
         [&](const OperationContext& ctx) {
             create_vault(vault, session, "hint", "", "AESGCM");
             // The vault is opened only to add two plain files and is locked again before the
             // sync, so the sync has to unlock it itself and must restore the lock even when
             // stopped.
             unlock_directory_entry(vault);
             for (const char* n : {"x.bin", "y.bin"}) write_file(vault / n, random_text(static_cast<std::size_t>(2 * kMiB)));
             lock_directory_entry(vault);
             sync_vaults(ctx, session, {{vault.string(), kPass}});
         },
         [&] {
             EXPECT_TRUE(is_directory_locked(vault));  // locked again on the way out
             // The lock is checked first, since the walk over the files needs the vault open. It
             // is locked again afterwards.
             unlock_directory_entry(vault);
             EXPECT_EQ(containers_in(vault), 0);
             lock_directory_entry(vault);
             // The stopped sync may leave a job for the file in hand. It is dropped here because
             // the repack case expects no jobs at all. jobs() returns a separate list, so
             // discarding rows does not disturb the loop.
             for (auto& row : jobs()) discard_encrypt_jobs_for("owner", fs::path(row.text("source_path")));
         }},
        {"repack",
         [&](const OperationContext& ctx) { repackage_encrypted_file(ctx, folder / "a.bin", kPass, session); },
         [&] {
             EXPECT_EQ(containers_in(folder), 3);
             EXPECT_FALSE(fs::exists(folder / "a.bin.repack.plain"));
             // Unlike a stopped folder encryption, a stopped repack leaves no job to resume; the
             // old container is still whole, so it can simply be run again.
             EXPECT_TRUE(jobs().empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StopAtReport stop(1);
        EXPECT_THROW(c.run(stop.ctx), OperationStopped);
        EXPECT_EQ(stop.seen, 1) << "work went on after the stop";
        c.check();
    }

    // The integrity report stops between files.
    StopSource early;
    // The request is made before the call, so no receiver is needed and the report must end
    // without a result.
    early.request_stop();
    OperationContext stopped;
    stopped.stop = early.token();
    EXPECT_THROW(collect_integrity_report(stopped, folder, "owner"), OperationStopped);
}

TEST_F(OperationContextTest, StoppedRelockKeepsTheOpenCopyAndTheOldContainer) {
    fs::path c = make_file("doc.bin", static_cast<std::size_t>(3 * kMiB));
    ASSERT_TRUE(encrypt_file({}, c, kPass, session));
    OpenedFile opened = open_then_relock({}, c, kPass, session, false);
    // Read after the opening and just before the relock, so the comparison below covers the relock
    // alone.
    const std::string container = read_file(c);
    write_file(opened.plaintext, random_text(static_cast<std::size_t>(3 * kMiB)));  // the owner's edits
    const std::string edited = read_file(opened.plaintext);
    // The second of three chunks: part of the new container has been produced, yet none of it may
    // reach the old one.
    StopAtReport stop(2);
    EXPECT_THROW(reencrypt_open_file(stop.ctx, opened.plaintext, c, kPass, session, "wm", "AESGCM"), OperationStopped);
    EXPECT_EQ(read_file(c), container);
    EXPECT_EQ(read_file(opened.plaintext), edited);
    EXPECT_FALSE(fs::exists(c.parent_path() / "doc.bin.relock.tmp"));
    // With no job and no temporary file left, the second attempt starts from the beginning and
    // depends only on the open copy.
    EXPECT_TRUE(jobs().empty());
    // Tried again without a stop, the relock goes through.
    reencrypt_open_file({}, opened.plaintext, c, kPass, session, "wm", "AESGCM");
    fs::path out = work() / "doc.out";
    decrypt_stream_to_path({}, c, kPass, out, session.account_key);
    // The container now holds the edits and not the text it was first made from.
    EXPECT_TRUE(read_file(out) == edited);
}

TEST_F(OperationContextTest, ResumeEndsAtAStopAndKeepsTheJob) {
    fs::path p = make_file("resume.bin", static_cast<std::size_t>(4 * kMiB));
    StopAtReport first(1, StopReason::pause);
    EXPECT_THROW(encrypt_file(first.ctx, p, kPass, session), OperationStopped);
    ASSERT_EQ(jobs().size(), 1u);

    // Answers for an owner who is not there: the password is given, every question gets a no, no
    // file is picked, and error texts are kept so that the test can look at them.
    struct Prompts : OwnerPrompts {
        void show_info(const std::string&, const std::string&) override {}
        void show_error(const std::string&, const std::string& text) override { errors.push_back(text); }
        std::optional<std::string> prompt_secret(const std::string&, const std::string&) override { return kPass; }
        bool ask_yes_no(const std::string&, const std::string&) override { return false; }
        std::optional<fs::path> select_encrypted_file(const fs::path&, const std::vector<fs::path>&) override {
            return std::nullopt;
        }
        std::vector<std::string> errors;
    } prompts;
    StopAtReport again(1, StopReason::cancel);
    // The context holds a plain pointer, so prompts has to outlive every call made with it.
    again.ctx.prompts = &prompts;
    EXPECT_THROW(resume_incomplete_jobs(again.ctx, session), OperationStopped);
    EXPECT_TRUE(prompts.errors.empty()) << "a stop is not an error to show";
    ASSERT_EQ(jobs().size(), 1u);
    // The first run did one chunk and the resumed one did the next before its own first report,
    // which gives 2 MiB. Starting over would have left 1 MiB.
    EXPECT_EQ(jobs()[0].integer("processed_bytes"), 2 * kMiB);
    // The latest stop decides the status: "paused" from the first run has been replaced.
    EXPECT_EQ(jobs()[0].text("status"), "cancelled");
    // Without prompts nothing can be asked, so nothing is continued.
    EXPECT_EQ(resume_incomplete_jobs({}, session), 0);
    OperationContext with_prompts;
    with_prompts.prompts = &prompts;
    // A cancelled job is taken up as well. The result counts the jobs completed, here one, with
    // the remaining two chunks written.
    EXPECT_EQ(resume_incomplete_jobs(with_prompts, session), 1);
    EXPECT_TRUE(is_encrypted_file(p));
}

// Callers act on the type of a failure; the fixed sentence stays its text.
TEST_F(OperationContextTest, FailuresCallersActOnHaveTheirOwnTypes) {
    fs::path c = make_file("typed.bin", 3000);
    ASSERT_TRUE(encrypt_file({}, c, kPass, session, "", "AESGCM"));
    const fs::path out = work() / "typed.out";
    // Turns the type of a failure into a word to compare. Handlers are tried from the top, so the
    // one for std::exception has to stay last, and an "untyped" result shows the message of the
    // failure that lacked a type.
    auto type_of = [](const std::function<void()>& run) -> std::string {
        try {
            run();
        } catch (const WrongPasswordError&) {
            return "wrong password";
        } catch (const AccountBoundError& e) {
            return e.reason() == AccountBoundError::Reason::no_local_key ? "account-bound: no key"
                   : e.reason() == AccountBoundError::Reason::blocked   ? "account-bound: blocked"
                                                                        : "account-bound: mismatch";
        } catch (const IntegrityError&) {
            return "integrity";
        } catch (const PolicyRefusalError&) {
            return "policy";
        } catch (const BusyError&) {
            return "busy";
        } catch (const std::exception& e) {
            return std::string("untyped: ") + e.what();
        }
        return "no failure";
    };
    // The account key is the right one here, so the password alone is to blame and must be named
    // as the cause.
    EXPECT_EQ(type_of([&] { decrypt_stream_to_path({}, c, "Wrong-Pass-123", out, session.account_key); }),
              "wrong password");
    EXPECT_EQ(type_of([&] { decrypt_stream_to_path({}, c, kPass, out); }), "account-bound: no key");
    // A key that is present but belongs to another account is told apart from a missing one.
    EXPECT_EQ(type_of([&] { decrypt_stream_to_path({}, c, kPass, out, SecretBytes(random_bytes(32))); }),
              "account-bound: blocked");
    // A flipped byte in the only record: the password is right, the data is damaged.
    std::string damaged = read_file(c);
    // One changed bit is enough for the AES-GCM check to fail. It lies near the end of the file,
    // away from what the password check needs, so the failure is not taken for a wrong password.
    damaged[damaged.size() - 20] ^= 0x01;
    unprotect_encrypted_path(c);
    write_file(c, damaged);
    EXPECT_EQ(type_of([&] { decrypt_stream_to_path({}, c, kPass, out, session.account_key); }), "integrity");

    fs::path script = make_file("script.sh", 10);
    set_config("policy_allowed_extensions", ".pdf");
    EXPECT_EQ(type_of([&] { encrypt_file({}, script, kPass, session); }), "policy");
    // Each rule is lifted before the next is tried, so that every "policy" result has a single
    // possible cause.
    set_config("policy_allowed_extensions", "");
    set_config("strict_zero_knowledge_mode", "1");
    // The container is still the damaged one. Getting "policy" and not "integrity" shows that the
    // refusal comes before its data is decrypted.
    EXPECT_EQ(type_of([&] { decrypt_item_permanent({}, c, kPass, session); }), "policy");
    EXPECT_EQ(type_of([&] { open_then_relock({}, c, kPass, session, false); }), "policy");
    set_config("strict_zero_knowledge_mode", "0");
    EXPECT_EQ(type_of([&] { encrypt_item({}, get_app_dir(), session, kPass); }), "policy");

    // A run holding the temp file makes another one busy.
    fs::path held = make_file("held.bin", static_cast<std::size_t>(2 * kMiB));
    std::string inner;
    OperationContext ctx([&](const ProgressReport&) {
        // The receiver runs while the outer call still holds the temp file. The inner call has no
        // receiver, so it cannot recurse, and the test for an empty text limits it to the first
        // report.
        if (inner.empty()) inner = type_of([&] { encrypt_file({}, held, kPass, session); });
    });
    // The outer run must finish despite the refused attempt, so the busy call may not touch its
    // temp file or its job.
    ASSERT_TRUE(encrypt_file(ctx, held, kPass, session));
    EXPECT_EQ(inner, "busy");
}

// Two operations on two threads: each receiver sees its own reports only.
TEST_F(OperationContextTest, ProgressReachesOnlyTheReceiverOfItsCall) {
    // The two operations differ in action and in size, so a report that reached the wrong receiver
    // would be recognised by either.
    const fs::path a = make_file("a.bin", static_cast<std::size_t>(3 * kMiB + 1));
    const fs::path b = make_file("b.bin", static_cast<std::size_t>(2 * kMiB + 3));
    ASSERT_TRUE(encrypt_file({}, b, kPass, session, "wm", "HYBRID"));
    std::vector<ProgressReport> seen_a, seen_b;
    OperationContext ctx_a([&](const ProgressReport& r) { seen_a.push_back(r); });
    OperationContext ctx_b([&](const ProgressReport& r) { seen_b.push_back(r); });
    const fs::path out = work() / "b.out";
    std::thread ta([&] { EXPECT_TRUE(encrypt_file(ctx_a, a, kPass, session)); });
    std::thread tb([&] {
        // Repeated so that decryption is likely to overlap the longer encryption on the other
        // thread.
        for (int i = 0; i < 3; ++i) decrypt_stream_to_path(ctx_b, b, kPass, out, session.account_key);
    });
    // Each vector is filled by one thread and has no lock. Reading them is correct only after both
    // joins.
    ta.join();
    tb.join();
    ASSERT_FALSE(seen_a.empty());
    ASSERT_FALSE(seen_b.empty());
    for (const auto& r : seen_a) {
        EXPECT_EQ(r.action, "Encrypting");
        EXPECT_EQ(r.total, static_cast<std::int64_t>(3 * kMiB + 1));
    }
    for (const auto& r : seen_b) EXPECT_EQ(r.action, "Decrypting");
    EXPECT_EQ(seen_a.back().processed, seen_a.back().total);
    EXPECT_EQ(seen_b.back().processed, seen_b.back().total);
}

// The way the window will call the core: its user-interface thread waits on a condition while a
// worker runs the operations. Standard input is a pipe that never delivers (a read would hang the
// worker) and standard output is captured: nothing may be read or printed.
TEST_F(OperationContextTest, WorkerThreadNeverReadsInputNorPrints) {
    fs::path folder = work() / "quiet";
    fs::create_directories(folder);
    for (const char* n : {"one.txt", "two.txt"}) write_file(folder / n, random_text(static_cast<std::size_t>(kMiB + 9)));

    int never[2];
    // The write end stays open in this process, so a read from the pipe would block; with it
    // closed, the read would return end of file at once and go unnoticed.
    ASSERT_EQ(::pipe(never), 0);
    const int saved_stdin = ::dup(0);
    ::dup2(never[0], 0);
    ::testing::internal::CaptureStdout();

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string failure;
    std::thread worker([&] {
        try {
            OperationContext ctx([](const ProgressReport&) {});  // progress goes to this receiver only
            if (warn_if_weak_password("weakpassword", ctx.prompts)) throw std::runtime_error("weak password taken");
            if (encrypt_item(ctx, folder, session, kPass) != 2) throw std::runtime_error("folder not encrypted");
            try {
                // The folder holds two containers, so one would have to be chosen. The
                // runtime_error below is not an Error, so it passes the inner handler and ends up
                // in failure.
                open_then_relock(ctx, folder, kPass, session, false);  // no prompts: no choice is made
                throw std::runtime_error("a container was chosen without prompts");
            } catch (const Error&) {
            }
            if (resume_incomplete_jobs(ctx, session) != 0) throw std::runtime_error("resumed without prompts");
            (void)collect_integrity_report(ctx, folder, "owner");
            decrypt_item_permanent(ctx, folder, kPass, session);
            try {
                // The folder has just been decrypted, so one.txt is no container and the call
                // fails. What matters is that a failing call prints nothing either.
                decrypt_stream_to_path(ctx, folder / "one.txt", "Wrong-Pass-123", work() / "x.out");
            } catch (const Error&) {
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock lock(m);
        // The condition is checked before waiting and after each wake-up, so a worker that
        // finishes early is not missed. After 120 seconds the result is false and the test goes on
        // to unblock the worker.
        finished = cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
    }
    ::close(never[1]);  // unblocks a read that should never have happened
    // Has to come after the write end is closed: a worker stuck in a read would otherwise never
    // return and the join would hang.
    worker.join();
    // Output still in the buffer of stdout would escape the capture if it were not flushed first.
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(never[0]);
    // Checked only after standard input and output are back in place, so that failure messages
    // appear on the real output.
    EXPECT_TRUE(finished) << "the worker blocked";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(printed, "");
}

}  // namespace
