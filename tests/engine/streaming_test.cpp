// Streaming encryption and resumable jobs on real files, the real encrypted store and real child
// processes. Containers are checked by parsing them and opening every chunk with the engine's
// primitives, and by rebuilding the bytes a single uninterrupted run gives for the same header.
#include "engine/streaming.h"
#include "engine/streaming_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/cipher.h"
#include "engine/container.h"
#include "engine/container_internal.h"
#include "engine/kdf.h"
#include "engine/records.h"
#include "protection/signed_delete.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/secure_db.h"
#include "store/vault_records.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace marvolane;
using marvolane::testing::IsolatedHome;
using marvolane::testing::read_file;
using marvolane::testing::ScopedEnv;
using marvolane::testing::TempDir;
using marvolane::testing::write_file;

namespace {

constexpr std::int64_t kMiB = 1048576;
const char* kPassword = "Correct-Horse-7";

std::string random_text(std::size_t n) {
    Bytes b = random_bytes(n);
    return std::string(b.begin(), b.end());
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

struct Opened {
    EncryptionMetadata metadata;
    std::string header_prefix;  // magic, length field and header
    std::string plaintext;
    std::vector<std::uint32_t> record_lengths;
    std::int64_t trailer = 0;
    std::string rebuilt;  // what one uninterrupted run writes for this header (trailer excluded)
};

// Parses and opens a container with the engine's primitives; every check that fails is fatal.
// With an account key the data key comes from the account binding (no key derivation, which keeps
// the suite fast); the password path is checked where a test says so.
Opened open_container(const fs::path& path, const std::string& password, const SecretBytes* account_key = nullptr) {
    Opened o;
    std::string raw = read_file(path);
    ParsedFile parsed = parse_new_format(path);
    o.metadata = parsed.metadata;
    o.header_prefix = raw.substr(0, parsed.header_size);
    SecretBytes data_key;
    if (account_key && !o.metadata.wrapped_account_key.empty()) {
        data_key = unwrap_account_data_key(o.metadata, *account_key);
    } else {
        SecretBytes file_key = derive_file_key(password, o.metadata.salt, std::string_view(o.metadata.kdf_profile));
        data_key = unwrap_data_key(o.metadata, file_key);
        verify_header_signature(o.metadata, file_key);
    }
    AeadCipher cipher(o.metadata.algorithm, data_key);
    o.trailer = o.metadata.decoy_trailer_len;
    std::size_t end = raw.size() - static_cast<std::size_t>(o.trailer);
    std::size_t at = parsed.header_size;
    std::uint64_t counter = 0;
    o.rebuilt = o.header_prefix;
    while (at < end) {
        if (end - at < 4) throw std::runtime_error("Corrupted encrypted chunk");
        std::uint32_t len = be32(raw, at);
        if (end - at - 4 < len) throw std::runtime_error("Corrupted encrypted chunk");
        o.record_lengths.push_back(len);
        Bytes nonce = encode_chunk_nonce(o.metadata.chunk_nonce, counter++);
        Bytes plain = cipher.open(nonce, reinterpret_cast<const std::uint8_t*>(raw.data() + at + 4), len);
        o.plaintext.append(plain.begin(), plain.end());
        at += 4 + len;
    }
    // The same header, sealed in one go.
    counter = 0;
    for (std::size_t off = 0; off < o.plaintext.size(); off += static_cast<std::size_t>(o.metadata.chunk_size)) {
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(o.metadata.chunk_size), o.plaintext.size() - off);
        Bytes sealed = cipher.seal(encode_chunk_nonce(o.metadata.chunk_nonce, counter++),
                                   reinterpret_cast<const std::uint8_t*>(o.plaintext.data() + off), n);
        char len[4] = {char(sealed.size() >> 24), char(sealed.size() >> 16), char(sealed.size() >> 8), char(sealed.size())};
        o.rebuilt.append(len, 4);
        o.rebuilt.append(sealed.begin(), sealed.end());
    }
    return o;
}

// A container written by a run is byte for byte the single-run container of its header.
Opened expect_container_of(const fs::path& path, const std::string& plaintext, const SecretBytes* account_key = nullptr) {
    Opened o = open_container(path, kPassword, account_key);
    EXPECT_EQ(o.plaintext.size(), plaintext.size());
    EXPECT_TRUE(o.plaintext == plaintext) << "plaintext differs";
    std::string raw = read_file(path);
    EXPECT_TRUE(raw.substr(0, raw.size() - static_cast<std::size_t>(o.trailer)) == o.rebuilt)
        << "container differs from a single uninterrupted run";
    return o;
}

std::vector<Row> jobs_of(const std::string& user) { return list_incomplete_jobs(user); }

std::vector<AuditLogRow> audits() { return list_audit_logs(200); }

class StreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        // Small key derivation and chunks keep every run fast; the policy floor lives in settings.
        set_config("policy_min_argon2_memory_mb", "16");
        ctx.progress = [this](const ProgressReport& r) { reports.push_back(r); };
        session.user_id = 1;
        session.username = "owner";
        session.account_key = SecretBytes(random_bytes(32));
    }
    void TearDown() override { reset_store_caches_for_tests(); }

    Opened expect_container(const fs::path& path, const std::string& plaintext) {
        return expect_container_of(path, plaintext, &session.account_key);
    }

    fs::path make_file(const std::string& name, const std::string& content) {
        fs::path p = dir.path() / name;
        write_file(p, content);
        return p;
    }

    // Runs until the job stops at the checkpoint after the first chunk: the first report pauses
    // the job and waits past the 1-second checkpoint interval.
    std::int64_t run_and_pause(const fs::path& p, std::string_view status = "paused", std::string_view algorithm = "HYBRID") {
        bool done = false;
        ctx.progress = [&](const ProgressReport&) {
            if (done) return;
            done = true;
            for (auto& row : jobs_of(session.username)) set_job_status(row.integer("id"), std::string(status));
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        };
        try {
            encrypt_file(ctx, p, kPassword, session, "wm", algorithm);
            ADD_FAILURE() << "the run was expected to stop";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), status == "paused" ? kEncryptionPausedText.data() : kEncryptionCancelledText.data());
        }
        ctx.progress = [this](const ProgressReport& r) { reports.push_back(r); };
        auto jobs = jobs_of(session.username);
        EXPECT_EQ(jobs.size(), 1u);
        return jobs.empty() ? 0 : jobs[0].integer("id");
    }

    IsolatedHome home;
    ScopedEnv profile{"SECURE_KDF_PROFILE", "ARGON2ID"};  // Argon2id alone, at the 64 MiB write minimum
    ScopedEnv argon_mb{"SECURE_ARGON2_MEMORY_MB", "16"};
    ScopedEnv argon_iter{"SECURE_ARGON2_ITERATIONS", "1"};
    ScopedEnv argon_lanes{"SECURE_ARGON2_LANES", "1"};
    ScopedEnv scrypt_n{"SECURE_SCRYPT_N", "1024"};
    ScopedEnv pbkdf2{"SECURE_PBKDF2_ITERATIONS", "100000"};
    ScopedEnv chunk{"SECURE_CHUNK_MB", "1"};
    ScopedEnv emit{"MARVOLANE_PROGRESS_EMIT_INTERVAL", "0"};
    TempDir dir;
    UserSession session;
    std::vector<ProgressReport> reports;
    OperationContext ctx;  // its receiver records every report of the test's runs
};

// ---------------------------------------------------------------------------------------------

TEST_F(StreamingTest, EncryptsInPlaceWithEveryAlgorithm) {
    for (std::string algorithm : {"HYBRID", "AESGCM", "CHACHA20"}) {
        SCOPED_TRACE(algorithm);
        std::string plain = random_text(static_cast<std::size_t>(2 * kMiB + 12345));
        fs::path p = make_file("report-" + algorithm + ".pdf", plain);
        ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session, "  Confidential  ", algorithm));
        ASSERT_TRUE(is_encrypted_file(p));
        Opened o = expect_container(p, plain);
        EXPECT_EQ(o.metadata.algorithm, algorithm);
        EXPECT_EQ(o.metadata.chunk_size, kMiB);
        ASSERT_EQ(o.record_lengths.size(), 3u);
        EXPECT_EQ(o.record_lengths[2], 12345u + algorithm_overhead(algorithm));
        // Private fields travel only sealed; the account binding opens the same data key.
        SecretBytes fk = derive_file_key(kPassword, o.metadata.salt, std::string_view(o.metadata.kdf_profile));
        SecretBytes dk = unwrap_data_key(o.metadata, fk);
        EXPECT_TRUE(unwrap_account_data_key(o.metadata, session.account_key) == dk);
        EncryptionMetadata priv = _open_private_metadata(o.metadata, dk);
        EXPECT_EQ(priv.watermark, "Confidential");
        EXPECT_EQ(priv.owner, "owner");
        EXPECT_EQ(priv.original_name, p.filename().string());
        EXPECT_EQ(read_file(p).find("Confidential"), std::string::npos);

        EXPECT_FALSE(fs::exists(encrypt_temp_path(p)));
        EXPECT_TRUE(jobs_of("owner").empty());
        EXPECT_EQ(get_watermark(p.string()), "Confidential");
        // The delete token carries the hash of the container as written (hashed while it was written).
        EXPECT_NO_THROW(verify_signed_delete_token(p));
        auto a = audits();
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a[0].action, "encrypt");
        EXPECT_EQ(a[0].status, "success");
        EXPECT_EQ(a[0].target_path, p.string());
        EXPECT_EQ(a[0].details, "algorithm=" + algorithm + "; watermark=Confidential");
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().action, "Encrypting");
    EXPECT_EQ(reports.back().percent, 100);
}

TEST_F(StreamingTest, ZeroByteFileHasNoChunkAndNoProgress) {
    fs::path p = make_file("empty.txt", "");
    ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session, "", "AESGCM", false));
    Opened o = open_container(p, kPassword);
    EXPECT_TRUE(o.record_lengths.empty());
    EXPECT_EQ(read_file(p).size(), o.header_prefix.size());
    EXPECT_TRUE(o.metadata.account_wrap_nonce.empty());
    EXPECT_TRUE(o.metadata.wrapped_account_key.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(jobs_of("owner").empty());
    // The default watermark: user, " | ", local date and time.
    std::string wm = get_watermark(p.string());
    EXPECT_EQ(wm.rfind("owner | ", 0), 0u);
    EXPECT_EQ(wm.size(), std::string("owner | 2025-03-01 14:05").size());
}

TEST_F(StreamingTest, ChunkRecordsFollowTheChunkSize) {
    // The 100 MiB at 32 MiB case, scaled down: 3.125 chunks give four records, the last short.
    struct Case {
        std::int64_t size;
        std::size_t records;
        std::int64_t last_plain;
    } cases[] = {{3 * kMiB + kMiB / 8, 4, kMiB / 8}, {3 * kMiB, 3, kMiB}, {1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string plain = random_text(static_cast<std::size_t>(c.size));
        fs::path p = make_file("c" + std::to_string(c.size) + ".bin", plain);
        ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session, "", "HYBRID"));
        Opened o = open_container(p, kPassword, &session.account_key);
        ASSERT_EQ(o.record_lengths.size(), c.records);
        EXPECT_EQ(o.record_lengths.back(), static_cast<std::uint32_t>(c.last_plain + 32));
        EXPECT_EQ(read_file(p).size(), o.header_prefix.size() + 4 * c.records + c.size + 32 * c.records);
        EXPECT_TRUE(o.plaintext == plain);
    }
}

TEST_F(StreamingTest, NonCandidatesAreLeftAloneWithoutAJob) {
    fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    fs::path marker = make_file(".secure_locked", "marker");
    fs::path done = make_file("done.txt", "data");
    ASSERT_TRUE(encrypt_file(ctx, done, kPassword, session));
    std::string container = read_file(done);
    auto audits_before = audits().size();

    EXPECT_FALSE(encrypt_file(ctx, folder, kPassword, session));
    EXPECT_FALSE(encrypt_file(ctx, marker, kPassword, session));
    EXPECT_FALSE(encrypt_file(ctx, done, kPassword, session));
    EXPECT_FALSE(encrypt_file(ctx, dir.path() / "missing.txt", kPassword, session));
    EXPECT_EQ(read_file(marker), "marker");
    EXPECT_EQ(read_file(done), container);
    EXPECT_TRUE(jobs_of("owner").empty());
    EXPECT_EQ(audits().size(), audits_before);
}

TEST_F(StreamingTest, PausedRunResumesToTheSameContainer) {
    std::string plain = random_text(static_cast<std::size_t>(5 * kMiB + 777));
    fs::path p = make_file("movie.mkv", plain);
    std::int64_t id = run_and_pause(p);

    // The checkpoint after the second chunk found the pause; it counted the first chunk, the one
    // known to be written then. The run stops as it stood there: exactly that record in the temp
    // file, whatever was sealed after it.
    auto row = get_job(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("status"), "paused");
    EXPECT_EQ(row->integer("processed_bytes"), kMiB);
    EXPECT_EQ(row->integer("total_bytes"), static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(read_file(p), plain);
    fs::path temp = encrypt_temp_path(p);
    std::string partial = read_file(temp);
    EncryptionMetadata m = parse_encrypt_job_metadata(row->text("metadata_json"));
    std::string header = build_header(m);
    EXPECT_EQ(partial.size(), 8 + header.size() + (4 + kMiB + 32));
    EXPECT_EQ(partial.substr(8, header.size()), header);
    auto a = audits();
    EXPECT_EQ(a[0].status, "failed");
    EXPECT_EQ(a[0].details, kEncryptionPausedText);

    set_job_status(id, "running");
    reports.clear();
    ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session, "ignored", "HYBRID"));
    expect_container(p, plain);
    EXPECT_EQ(read_file(p).substr(0, partial.size()), partial);  // the earlier chunks were kept, not redone
    EXPECT_NO_THROW(verify_signed_delete_token(p));  // its hash covers the chunks of the earlier run too
    EXPECT_TRUE(jobs_of("owner").empty());
    EXPECT_FALSE(fs::exists(temp));
    // The continued run holds no private fields: the stored watermark and audit details are empty.
    EXPECT_EQ(get_watermark(p.string()), "");
    EXPECT_EQ(audits()[0].details, "algorithm=HYBRID; watermark=");
    ASSERT_FALSE(reports.empty());
    EXPECT_GT(reports.front().processed, kMiB);
}

TEST_F(StreamingTest, CancelledJobIsContinuedAndStopsAtItsFirstCheckpoint) {
    std::string plain = random_text(static_cast<std::size_t>(3 * kMiB + 5));
    fs::path p = make_file("notes.txt", plain);
    std::int64_t id = run_and_pause(p, "cancelled");
    EXPECT_EQ(get_job(id)->text("status"), "cancelled");

    // Encrypting again continues that job; still cancelled, it stops at its next checkpoint.
    EXPECT_THROW(
        {
            try {
                encrypt_file(ctx, p, kPassword, session);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), kEncryptionCancelledText.data());
                throw;
            }
        },
        Error);
    auto row = get_job(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("status"), "cancelled");
    EXPECT_EQ(row->integer("processed_bytes"), static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(read_file(p), plain);

    set_job_status(id, "running");
    ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
    expect_container(p, plain);
}

TEST_F(StreamingTest, WrongPasswordOnContinuedJobFailsBeforeAnyWrite) {
    std::string plain = random_text(static_cast<std::size_t>(4 * kMiB));
    fs::path p = make_file("ledger.xlsx", plain);
    std::int64_t id = run_and_pause(p);
    // Bytes a killed run might have left past the checkpoint stay until a run with the right key.
    fs::path temp = encrypt_temp_path(p);
    { std::ofstream(temp, std::ios::binary | std::ios::app) << "tail"; }
    std::string temp_before = read_file(temp);
    auto row_before = get_job(id);
    set_job_status(id, "running");

    try {
        encrypt_file(ctx, p, "Wrong-Password-1", session);
        FAIL() << "a wrong password must fail";
    } catch (const Error& e) {
        EXPECT_TRUE(error_mentions(e, "invalid file password")) << e.what();
    }
    EXPECT_EQ(read_file(temp), temp_before);
    EXPECT_EQ(read_file(p), plain);
    auto row = get_job(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("status"), "running");
    EXPECT_EQ(row->integer("processed_bytes"), row_before->integer("processed_bytes"));
    EXPECT_EQ(row->text("metadata_json"), row_before->text("metadata_json"));
    EXPECT_EQ(audits()[0].status, "failed");

    ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
    Opened o = expect_container(p, plain);
    EXPECT_EQ(build_header(o.metadata), build_header(parse_encrypt_job_metadata(row_before->text("metadata_json"))));
}

// K1: a resumed job checks its temp file; one that does not hold exactly the recorded chunks
// starts afresh, and bytes past the last checkpoint are cut away.
enum class Damage { extra_bytes, missing, emptied, foreign_header, short_file, link };

class StreamingDamageTest : public StreamingTest {
protected:
    void check(Damage d);
};

TEST_F(StreamingDamageTest, ExtraBytesAreCutAndMissingOrEmptiedTempStartsAfresh) {
    for (Damage d : {Damage::extra_bytes, Damage::missing, Damage::emptied}) check(d);
}

TEST_F(StreamingDamageTest, ForeignShortOrLinkedTempStartsAfresh) {
    for (Damage d : {Damage::foreign_header, Damage::short_file, Damage::link}) check(d);
}

void StreamingDamageTest::check(Damage d) {
    {
        SCOPED_TRACE(static_cast<int>(d));
        std::string plain = random_text(static_cast<std::size_t>(4 * kMiB + 99));
        fs::path p = make_file("k1-" + std::to_string(static_cast<int>(d)) + ".dat", plain);
        std::int64_t id = run_and_pause(p);
        std::string job_header = build_header(parse_encrypt_job_metadata(get_job(id)->text("metadata_json")));
        fs::path temp = encrypt_temp_path(p);
        std::string partial = read_file(temp);
        fs::path elsewhere = dir.path() / "elsewhere.bin";
        switch (d) {
            case Damage::extra_bytes: write_file(temp, partial + random_text(5000)); break;
            case Damage::missing: fs::remove(temp); break;
            case Damage::emptied: write_file(temp, ""); break;
            case Damage::foreign_header: {
                std::string other = partial;
                other[20] = other[20] == 'A' ? 'B' : 'A';
                write_file(temp, other);
                break;
            }
            case Damage::short_file: write_file(temp, partial.substr(0, partial.size() - 10)); break;
            case Damage::link:
                write_file(elsewhere, partial);
                fs::remove(temp);
                fs::create_symlink(elsewhere, temp);
                break;
        }
        set_job_status(id, "running");
        ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
        Opened o = expect_container(p, plain);
        // Only clean extra bytes keep the job (same header); everything else gave a fresh job.
        EXPECT_EQ(build_header(o.metadata) == job_header, d == Damage::extra_bytes);
        EXPECT_TRUE(jobs_of("owner").empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        if (d == Damage::link) {
            EXPECT_EQ(read_file(elsewhere), partial);
        }
    }
}

TEST_F(StreamingTest, StaleJobOfAnEncryptedSourceIsFinishedAndNewJobsReplaceOtherAlgorithms) {
    // A kill after the replace but before the row went: the source already is a container.
    std::string plain = random_text(static_cast<std::size_t>(kMiB + 3));
    fs::path p = make_file("k1b.txt", plain);
    ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
    fs::path temp = encrypt_temp_path(p);
    write_file(temp, "SCV1 leftover");
    create_job("owner", "encrypt", p.string(), temp.string(), p.string(), "{}", 5);
    EXPECT_FALSE(encrypt_file(ctx, p, kPassword, session));
    EXPECT_TRUE(jobs_of("owner").empty());
    EXPECT_FALSE(fs::exists(temp));

    // A paused CHACHA20 job shares "{name}.partial" with a new HYBRID job: it is dropped first.
    std::string plain2 = random_text(static_cast<std::size_t>(3 * kMiB));
    fs::path q = make_file("k1c.txt", plain2);
    run_and_pause(q, "paused", "CHACHA20");
    ASSERT_TRUE(encrypt_file(ctx, q, kPassword, session, "", "HYBRID"));
    EXPECT_EQ(expect_container(q, plain2).metadata.algorithm, "HYBRID");
    EXPECT_TRUE(jobs_of("owner").empty());

    // A file of someone else's under the temp name is never deleted or written.
    fs::path r = make_file("k1d.txt", "plain");
    write_file(encrypt_temp_path(r), "user data");
    EXPECT_THROW(encrypt_file(ctx, r, kPassword, session), Error);
    EXPECT_EQ(read_file(encrypt_temp_path(r)), "user data");
    EXPECT_EQ(read_file(r), "plain");
    EXPECT_TRUE(jobs_of("owner").empty());
}

// K3: a job whose source changed since it began is not continued.
TEST_F(StreamingTest, ChangedSourceStartsAFreshJob) {
    std::string plain = random_text(static_cast<std::size_t>(3 * kMiB));
    fs::path p = make_file("k3.doc", plain);
    std::int64_t id = run_and_pause(p);
    std::string job_header = build_header(parse_encrypt_job_metadata(get_job(id)->text("metadata_json")));

    std::string edited = random_text(plain.size());  // same size, new content, later time
    write_file(p, edited);
    set_job_status(id, "running");
    ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
    EXPECT_NE(build_header(expect_container(p, edited).metadata), job_header);
    EXPECT_TRUE(jobs_of("owner").empty());
}

// A backup put back over the file keeps its size and its old modification time (cp -p, rsync -a, or
// mv of a copy); the change time shows it, and the job is not continued on the new content.
TEST_F(StreamingTest, RestoredFileWithAnOldModificationTimeStartsAFreshJob) {
    for (bool by_rename : {false, true}) {
        SCOPED_TRACE(by_rename ? "moved over the file" : "copied into the file");
        std::string plain = random_text(static_cast<std::size_t>(3 * kMiB));
        fs::path p = make_file(by_rename ? "restored-mv.doc" : "restored-cp.doc", plain);
        const auto old_time = fs::last_write_time(p) - std::chrono::hours(24);
        fs::last_write_time(p, old_time);
        std::int64_t id = run_and_pause(p);
        std::string job_header = build_header(parse_encrypt_job_metadata(get_job(id)->text("metadata_json")));

        std::string restored = random_text(plain.size());
        if (by_rename) {
            fs::path copy = dir.path() / "backup.doc";
            write_file(copy, restored);
            fs::last_write_time(copy, old_time);
            fs::rename(copy, p);
        } else {
            write_file(p, restored);
            fs::last_write_time(p, old_time);
        }
        set_job_status(id, "running");
        ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
        EXPECT_NE(build_header(expect_container(p, restored).metadata), job_header);
        EXPECT_TRUE(jobs_of("owner").empty());
    }
}

TEST_F(StreamingTest, FileThatShrinksGrowsOrVanishesDuringTheRunIsNotReplaced) {
    enum class Change { shrink, grow, vanish, rewrite };
    for (Change c : {Change::shrink, Change::grow, Change::vanish, Change::rewrite}) {
        SCOPED_TRACE(static_cast<int>(c));
        std::string plain = random_text(static_cast<std::size_t>(3 * kMiB + 1));
        fs::path p = make_file("moving-" + std::to_string(static_cast<int>(c)) + ".bin", plain);
        bool once = false;
        ctx.progress = [&](const ProgressReport&) {
            if (once) return;
            once = true;
            switch (c) {
                case Change::shrink: fs::resize_file(p, kMiB / 2); break;
                case Change::grow: { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; break; }
                case Change::vanish: fs::remove(p); break;
                case Change::rewrite: {
                    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
                    f.seekp(static_cast<std::streamoff>(2 * kMiB + 7));
                    f << "edit";
                    break;
                }
            }
        };
        try {
            encrypt_file(ctx, p, kPassword, session);
            FAIL() << "a changing source must not be replaced";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), kSourceChangedText.data());
        }
        ctx.progress = nullptr;
        if (c == Change::vanish) {
            EXPECT_FALSE(fs::exists(p));
        } else {
            EXPECT_FALSE(is_encrypted_file(p));
        }
        auto jobs = jobs_of("owner");
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].text("status"), "paused");
        EXPECT_TRUE(fs::exists(encrypt_temp_path(p)));
        EXPECT_EQ(audits()[0].status, "failed");
        if (c == Change::vanish) {
            discard_encrypt_jobs_for("owner", p);
            continue;
        }
        // The next run does not splice old and new content.
        std::string now = read_file(p);
        ctx.progress = [this](const ProgressReport& r) { reports.push_back(r); };
        ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
        expect_container(p, now);
        EXPECT_TRUE(jobs_of("owner").empty());
    }
}

TEST_F(StreamingTest, PolicyRefusalTouchesNothing) {
    fs::path p = make_file("script.txt", "plain text");
    set_config("policy_allowed_extensions", ".pdf, .DOCX");
    try {
        encrypt_file(ctx, p, kPassword, session);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "This file extension is not allowed by admin policy");
    }
    fs::path big = make_file("big.pdf", random_text(static_cast<std::size_t>(kMiB + 1)));
    set_config("policy_max_file_size_mb", "1");
    try {
        encrypt_file(ctx, big, kPassword, session);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "This file is larger than the maximum size allowed by admin policy");
    }
    // The policy may be judged on another path than the one encrypted (an import's original).
    fs::path staged = make_file("staged.tmp", "x");
    EXPECT_THROW(encrypt_file(ctx, staged, kPassword, session, "", "HYBRID", true, std::nullopt, std::nullopt,
                              dir.path() / "original.exe"),
                 Error);
    EXPECT_EQ(read_file(p), "plain text");
    EXPECT_FALSE(is_encrypted_file(big));
    EXPECT_TRUE(jobs_of("owner").empty());
    EXPECT_FALSE(fs::exists(encrypt_temp_path(p)));
    auto a = audits();
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[0].status, "failed");
    EXPECT_EQ(a[1].details, "This file is larger than the maximum size allowed by admin policy");
}

TEST_F(StreamingTest, ReadOnlyFolderLeavesNoJob) {
    fs::path folder = dir.path() / "readonly";
    fs::create_directory(folder);
    fs::path p = folder / "locked.txt";
    write_file(p, "keep me");
    // Root ignores mode bits; an immutable folder refuses new entries even to root.
    ASSERT_EQ(std::system(("chattr +i '" + folder.string() + "'").c_str()), 0);
    try {
        encrypt_file(ctx, p, kPassword, session);
        ADD_FAILURE() << "no temp file can be created there";
    } catch (const Error& e) {
        EXPECT_TRUE(error_mentions(e, "operation not permitted") || error_mentions(e, "permission denied")) << e.what();
        EXPECT_NE(std::string(e.what()).find(".partial"), std::string::npos) << e.what();
    }
    std::system(("chattr -i '" + folder.string() + "'").c_str());
    EXPECT_EQ(read_file(p), "keep me");
    EXPECT_TRUE(jobs_of("owner").empty());
    EXPECT_EQ(audits()[0].status, "failed");
}

// K31: a run holds an exclusive lock on its temp file; a second run refuses the job.
TEST_F(StreamingTest, JobHeldByAnotherRunIsRefused) {
    std::string plain = random_text(static_cast<std::size_t>(3 * kMiB));
    fs::path p = make_file("k31.bin", plain);
    std::int64_t id = run_and_pause(p);
    set_job_status(id, "running");
    fs::path temp = encrypt_temp_path(p);
    std::string temp_before = read_file(temp);
    EXPECT_FALSE(job_temp_in_use(temp));
    {
        int fd = ::open(temp.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_TRUE(job_temp_in_use(temp));
        for (std::string algorithm : {"HYBRID", "AESGCM"}) {  // continuing it, or replacing it
            try {
                encrypt_file(ctx, p, kPassword, session, "", algorithm);
                ADD_FAILURE() << "a held job must be refused";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), kJobBusyText.data());
            }
        }
        EXPECT_THROW(discard_encrypt_jobs_for("owner", p), Error);
        ::close(fd);
    }
    EXPECT_EQ(read_file(temp), temp_before);
    EXPECT_EQ(read_file(p), plain);
    ASSERT_TRUE(get_job(id));
    EXPECT_EQ(get_job(id)->integer("processed_bytes"), kMiB);

    // While a run is going, its own lock is what others see.
    fs::path q = make_file("k31b.bin", random_text(static_cast<std::size_t>(2 * kMiB)));
    bool seen = false;
    ctx.progress = [&](const ProgressReport&) { seen = seen || job_temp_in_use(encrypt_temp_path(q)); };
    ASSERT_TRUE(encrypt_file(ctx, q, kPassword, session));
    EXPECT_TRUE(seen);

    ASSERT_TRUE(encrypt_file(ctx, p, kPassword, session));
    expect_container(p, plain);
}

// SIGKILL at random points, then resume: the plaintext is never lost and the result is exact.
// Kills land after a random number of progress reports (so they hit the run mid-way however fast
// the machine is) or, now and then, after a short random time (during key derivation or start-up).
TEST_F(StreamingTest, KilledRunsResumeToTheExactPlaintext) {
    std::string plain = random_text(static_cast<std::size_t>(16 * kMiB + 4321));
    fs::path p = make_file("large.iso", plain);
    fs::path temp = encrypt_temp_path(p);
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(10, 300);
    std::uniform_int_distribution<int> reports(1, 5);
    constexpr int kKills = 6;
    int kills = 0;
    bool finished = false;
    for (int attempt = 0; attempt <= kKills && !finished; ++attempt) {
        for (auto& row : jobs_of("owner")) set_job_status(row.integer("id"), "running");
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipe_fds[0]);
            const int out = pipe_fds[1];
            // Each progress report is told to the parent; a slow consumer stretches the run.
            ctx.progress = [out](const ProgressReport&) {
                char c = 'p';
                (void)!::write(out, &c, 1);
                ::usleep(20000);
            };
            int rc = 1;
            try {
                rc = encrypt_file(ctx, p, kPassword, session) ? 0 : 2;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child run failed: %s\n", e.what());
            }
            ::_exit(rc);
        }
        ::close(pipe_fds[1]);
        const bool last = attempt == kKills;
        const bool by_time = !last && attempt > 0 && rng() % 3 == 0;
        const int wanted_reports = attempt == 0 ? 1 : reports(rng);
        const auto deadline = std::chrono::steady_clock::now() +
                              (by_time ? std::chrono::milliseconds(delay_ms(rng)) : std::chrono::minutes(2));
        ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        int seen_reports = 0;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            char buf[64];
            ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            if (n > 0) seen_reports += static_cast<int>(n);
            if (!last && !by_time && seen_reports >= wanted_reports) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        ::close(pipe_fds[0]);
        if (WIFSIGNALED(status)) {
            ++kills;
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 1) << "a run failed";
        }
        // Plaintext never lost: either the file is still the plaintext or the complete container.
        if (is_encrypted_file(p)) {
            expect_container(p, plain);
            finished = true;
        } else {
            ASSERT_TRUE(read_file(p) == plain) << "the plaintext changed before the container was complete";
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_GT(kills, 0);
    // A kill between the replace and the removal of the row leaves a row that the next call clears.
    EXPECT_FALSE(encrypt_file(ctx, p, kPassword, session));
    EXPECT_TRUE(jobs_of("owner").empty());
    EXPECT_FALSE(fs::exists(temp));
}

// ---------------------------------------------------------------------------------------------
// Settings, names and progress

TEST_F(StreamingTest, ChunkSizeComesFromSettingsThenEnvironment) {
    struct Case {
        const char* stored;
        const char* env;
        std::int64_t mb;
    } cases[] = {{"", "1", 1},  {"", nullptr, 32}, {"", "abc", 32}, {"", "200", 64}, {" 8 ", "1", 8},
                 {"0", "1", 1}, {"x", "1", 4},    {"", " 5 ", 5},  {"", "-3", 1}};
    // "x" is no whole number: the default, SECURE_CHUNK_MB bounded to 4..64.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + "/" + (c.env ? c.env : "unset"));
        ScopedEnv env("SECURE_CHUNK_MB", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        set_config("performance_chunk_size_mb", c.stored);
        EXPECT_EQ(get_configured_chunk_size(123456789), c.mb * kMiB);
    }
    // The default itself is bounded to 4..64.
    ScopedEnv env("SECURE_CHUNK_MB", "2");
    EXPECT_EQ(default_chunk_size_mb(), 4);
}

TEST_F(StreamingTest, PrivateTempSiblingNames) {
    fs::path target = dir.path() / "Report Final.pdf";
    struct Case {
        const char* purpose;
        const char* cleaned;
    } cases[] = {{"plain", "plain"}, {"../x y", "x_y"}, {"._.", "tmp"}, {"", "tmp"}, {"a/b\\c", "a_b_c"}, {"é-1", "-1"}};
    for (const auto& c : cases) {
        fs::path s = private_temp_sibling(target, c.purpose);
        EXPECT_EQ(s.parent_path(), target.parent_path());
        std::string name = s.filename().string();
        std::string prefix = ".Report Final.pdf.";
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        std::string hex = name.substr(prefix.size(), 16);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(name.substr(prefix.size() + 16), std::string(".") + c.cleaned + ".tmp");
    }
    EXPECT_NE(private_temp_sibling(target, "plain"), private_temp_sibling(target, "plain"));
}

TEST_F(StreamingTest, JobMetadataJsonKeepsKeysOrderAndSeparators) {
    fs::path p = make_file("meta.txt", "abc");
    // A source that grows during the run stops it and keeps the job.
    bool once = false;
    ctx.progress = [&](const ProgressReport&) {
        if (!once) std::ofstream(p, std::ios::binary | std::ios::app) << "d";
        once = true;
    };
    EXPECT_THROW(encrypt_file(ctx, p, kPassword, session, "wm", "AESGCM", false), Error);
    auto jobs = jobs_of("owner");
    ASSERT_EQ(jobs.size(), 1u);
    std::int64_t id = jobs[0].integer("id");
    auto row = get_job(id);
    ASSERT_TRUE(row);
    std::string json = row->text("metadata_json");
    const char* keys[] = {"algorithm",        "kdf_profile",         "salt",          "chunk_nonce",
                          "user_wrap_nonce",  "account_wrap_nonce",  "wrapped_user_key", "wrapped_account_key",
                          "chunk_size",       "private_meta_nonce",  "private_metadata", "header_signature",
                          "decoy_trailer_len"};
    std::size_t at = 0;
    for (const char* k : keys) {
        std::size_t found = json.find(std::string("\"") + k + "\": ", at);
        ASSERT_NE(found, std::string::npos) << k;
        at = found;
    }
    EXPECT_EQ(json.rfind("{\"algorithm\": \"AESGCM\", \"kdf_profile\": \"ARGON2ID|argon_mb=64|", 0), 0u) << json;
    EXPECT_NE(json.find("\"account_wrap_nonce\": \"\", "), std::string::npos);
    EXPECT_NE(json.find("\"chunk_size\": 1048576, "), std::string::npos);
    EXPECT_NE(json.find(", \"decoy_trailer_len\": 0}"), std::string::npos);
    // Quoted, since short words turn up by chance inside the Base64 of sealed bytes.
    for (const char* secret : {"\"wm\"", "\"owner\"", "meta.txt", kPassword}) EXPECT_EQ(json.find(secret), std::string::npos);
    EXPECT_EQ(row->text("final_path"), p.string());
    EXPECT_EQ(row->text("temp_path"), encrypt_temp_path(p).string());

    EncryptJob loaded = _load_encrypt_job(*row);
    EXPECT_EQ(loaded.id, id);
    EXPECT_EQ(loaded.processed, 3);
    EXPECT_EQ(encrypt_job_metadata_json(loaded.metadata), json);
    // Missing optional keys take their defaults; a missing required one is refused.
    auto j = nlohmann::ordered_json::parse(json);
    j.erase("kdf_profile");
    j.erase("decoy_trailer_len");
    j.erase("header_signature");
    EncryptionMetadata m = parse_encrypt_job_metadata(j.dump());
    EXPECT_EQ(m.kdf_profile, "ARGON2ID");
    EXPECT_EQ(m.decoy_trailer_len, 0);
    EXPECT_TRUE(m.header_signature.empty());
    j.erase("chunk_nonce");
    EXPECT_THROW(parse_encrypt_job_metadata(j.dump()), Error);

    // Resuming picks the job by source and algorithm (a missing algorithm reads as AESGCM).
    EXPECT_TRUE(_resume_job_if_exists("owner", p.string(), "aesgcm"));
    EXPECT_FALSE(_resume_job_if_exists("owner", p.string(), "HYBRID"));
    EXPECT_FALSE(_resume_job_if_exists("someone", p.string(), "AESGCM"));
    std::int64_t bare = create_job("owner", "encrypt", "/x/y", "/x/y.partial", "/x/y", "{}", 1);
    EXPECT_EQ(_resume_job_if_exists("owner", "/x/y", "AESGCM")->integer("id"), bare);
}

// The content hash covers the bytes already in the file, those handed over in memory while they
// are written (from two buffers that are reused as soon as they are hashed) and those written
// without, in file order. A write that fails after its bytes were handed over gives no hash.
TEST(RecordWriterTest, HashCoversEveryByteInFileOrderAndFailedWritesGiveNone) {
    TempDir dir;
    const fs::path path = dir.path() / "records.bin";
    const std::string prefix = random_text(1500000);  // past the size hashed at the end
    write_file(path, prefix);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND);  // read too: what is not handed over is read back
    ASSERT_GE(fd, 0);
    std::string expected = prefix;
    {
        RecordWriter writer(fd, path, static_cast<std::int64_t>(prefix.size()), 65536);
        std::string buffers[2];
        std::int64_t at = writer.length();
        for (int i = 0; i < 6; ++i) {
            std::string& b = buffers[i % 2];
            writer.hashed_through(at - (i > 0 ? static_cast<std::int64_t>(buffers[(i + 1) % 2].size()) : 0));
            b = random_text(300000 + static_cast<std::size_t>(i));
            writer.hash_ahead(at, reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
            writer.write(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
            expected += b;
            at += static_cast<std::int64_t>(b.size());
        }
        const std::string trailer = random_text(777);
        writer.write(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
        expected += trailer;
        EXPECT_EQ(writer.finish_hash(), sha256_hex(expected));
    }
    ::close(fd);
    EXPECT_EQ(read_file(path), expected);

    fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        RecordWriter writer(fd, path, static_cast<std::int64_t>(expected.size()), 65536);
        const std::string b = random_text(1000);
        writer.hash_ahead(writer.length(), reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
        EXPECT_THROW(writer.write(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), OsError);
        writer.hashed_through(std::numeric_limits<std::int64_t>::max());  // returns: nothing is left to wait for
        EXPECT_EQ(writer.finish_hash(), std::nullopt);
    }
    ::close(fd);
}

}  // namespace
