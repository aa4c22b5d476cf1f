#include "engine/items.h"
#include "engine/key_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <regex>
#include <algorithm>
#include <thread>

#include "engine/container.h"
#include "engine/decryption.h"
#include "base/operation.h"
#include "engine/streaming.h"
#include "engine/streaming_internal.h"
#include "protection/protection.h"
#include "protection/signed_delete.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/vault_records.h"
#include "support/temp_dir.h"
#include "engine_fixture.h"

namespace fs = std::filesystem;
using marvolane::testing::EngineTest;
using namespace marvolane;
using marvolane::testing::IsolatedHome;
using marvolane::testing::read_file;
using marvolane::testing::ScopedEnv;
using marvolane::testing::TempDir;
using marvolane::testing::write_file;

namespace {

constexpr const char* kPass = "Right-Pass-123";

class ScriptedPrompts : public OwnerPrompts {
public:
    std::vector<std::string> infos, errors;
    std::vector<std::optional<std::string>> secrets;
    std::optional<fs::path> pick;
    void show_info(const std::string& t, const std::string& m) override { infos.push_back(t + ": " + m); }
    void show_error(const std::string& t, const std::string& m) override { errors.push_back(t + ": " + m); }
    std::optional<std::string> prompt_secret(const std::string&, const std::string&) override {
        if (secrets.empty()) return std::nullopt;
        auto s = secrets.front();
        secrets.erase(secrets.begin());
        return s;
    }
    bool ask_yes_no(const std::string&, const std::string&) override { return yes; }
    bool yes = false;
    std::optional<fs::path> select_encrypted_file(const fs::path&, const std::vector<fs::path>& files) override {
        return pick ? pick : (files.empty() ? std::nullopt : std::optional<fs::path>(files.front()));
    }
};

class ItemsTest : public EngineTest {
protected:
    OperationContext ctx;

    // A context whose questions go to `prompts`.
    static OperationContext asking(OwnerPrompts& prompts) {
        OperationContext with;
        with.prompts = &prompts;
        return with;
    }

    std::string put(const fs::path& p, std::size_t n = 3000) {
        Bytes r = random_bytes(n);
        std::string s(reinterpret_cast<const char*>(r.data()), n);
        write_file(p, s);
        return s;
    }
    // Waits (briefly) for a file written by a detached stand-in program.
    static std::string wait_for_file(const fs::path& p) {
        for (int i = 0; i < 250 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fs::exists(p) ? read_file(p) : std::string();
    }
    // The newest `n` audit rows, oldest first, as "action|target|status|details".
    static std::vector<std::string> audit_tail(int n) {
        std::vector<std::string> out;
        for (const auto& r : list_audit_logs(n)) out.insert(out.begin(), r.action + "|" + r.target_path + "|" + r.status + "|" + r.details);
        return out;
    }
    std::string plain_of(const fs::path& c) {
        fs::path out = home.home() / "check.bin";
        decrypt_stream_to_path(ctx, c, kPass, out, SecretBytes(session.account_key));
        std::string s = read_file(out);
        fs::remove(out);
        return s;
    }
};

TEST_F(ItemsTest, EncryptFolderCountsNewContainersAndLocksIt) {
    fs::path dir = work() / "docs";
    std::string a = put(dir / "a.txt"), b = put(dir / "sub" / "b.txt"), c = put(dir / "sub" / "deep" / "c.txt");
    put(dir / "already.bin");
    ASSERT_TRUE(encrypt_file(ctx, dir / "already.bin", kPass, session));
    EXPECT_EQ(encrypt_item(ctx, dir, session, kPass), 3);
    EXPECT_TRUE(is_directory_locked(dir));
    unlock_directory_entry(dir);
    for (auto f : {dir / "a.txt", dir / "sub" / "b.txt", dir / "sub" / "deep" / "c.txt", dir / "already.bin"})
        EXPECT_TRUE(is_encrypted_file(f)) << f;
    EXPECT_EQ(plain_of(dir / "sub" / "b.txt"), b);
    auto last = list_audit_logs(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].action, "encrypt_dir");
    EXPECT_EQ(last[0].details, "count=3; algorithm=AESGCM");
}

TEST_F(ItemsTest, FolderWalksSkipLinksAndRefuseApplicationState) {
    TempDir outside;
    put(outside / "secret.txt");
    fs::path dir = work() / "linked";
    put(dir / "mine.txt");
    fs::create_symlink(outside / "secret.txt", dir / "file-link");
    fs::create_directory_symlink(outside.path(), dir / "dir-link");
    fs::create_directory_symlink(dir, dir / "cycle");
    EXPECT_EQ(encrypt_item(ctx, dir, session, kPass), 1);
    EXPECT_FALSE(is_encrypted_file(outside / "secret.txt"));

    fs::create_directories(get_app_dir());
    EXPECT_THROW(encrypt_item(ctx, home.home(), session, kPass), Error);  // holds the application directory
    EXPECT_THROW(encrypt_item(ctx, get_app_dir() / "logs", session, kPass), Error);
    EXPECT_THROW(encrypt_item(ctx, get_db_path(), session, kPass), Error);
    fs::path payload = get_app_dir() / "containers" / "default.securecontainer" / "payload";
    put(payload / "ok.txt");
    EXPECT_EQ(encrypt_item(ctx, payload, session, kPass), 1);
}

// Anyone who can write in a folder being encrypted may, between two files, put a link in place of
// a later file: to a file of theirs' choosing or to the store's key file. The link is skipped, its
// target stays byte for byte as it was, and no job is left for it; the same holds for a job whose
// source became a link before it was resumed.
TEST_F(ItemsTest, LinkSwappedInDuringAFolderEncryptionIsNotFollowed) {
    TempDir outside;
    put(outside / "victim.txt");
    fs::create_directories(get_app_dir() / "secrets");
    const fs::path key_file = get_app_dir() / "secrets" / "stand-in.key";
    put(key_file, 32);
    for (const fs::path& victim : {outside / "victim.txt", key_file}) {
        SCOPED_TRACE(victim);
        const std::string before = read_file(victim);
        const fs::path dir = work() / ("swap-" + victim.filename().string());
        const std::string a = put(dir / "a.txt", 5000);
        put(dir / "b.txt", 5000);
        // The walk lists a.txt before b.txt; when a.txt is done, b.txt becomes a link.
        bool swapped = false;
        ctx.progress = [&](const ProgressReport& r) {
            if (swapped || r.processed < r.total) return;
            swapped = true;
            fs::remove(dir / "b.txt");
            fs::create_symlink(victim, dir / "b.txt");
        };
        EXPECT_EQ(encrypt_item(ctx, dir, session, kPass), 1);
        ctx.progress = nullptr;
        ASSERT_TRUE(swapped);
        EXPECT_EQ(read_file(victim), before);
        EXPECT_FALSE(is_encrypted_file(victim));
        EXPECT_TRUE(fs::is_symlink(dir / "b.txt"));
        unlock_directory_entry(dir);
        EXPECT_EQ(plain_of(dir / "a.txt"), a);
        EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    }

    // A job whose source was replaced by a link before it was resumed.
    const fs::path src = work() / "resumed.txt";
    put(src, 5000);
    { EncryptJob started = _build_encrypt_job(session, src, kPass, "", "AESGCM", true, std::nullopt, std::nullopt); }
    ASSERT_EQ(list_incomplete_jobs("owner").size(), 1u);
    const std::string before = read_file(outside / "victim.txt");
    fs::remove(src);
    fs::create_symlink(outside / "victim.txt", src);
    ScriptedPrompts prompts;
    prompts.secrets = {std::string(kPass)};
    resume_incomplete_jobs(asking(prompts), session);
    EXPECT_FALSE(encrypt_file(ctx, src, kPass, session, "", "AESGCM"));
    EXPECT_EQ(read_file(outside / "victim.txt"), before);
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    EXPECT_FALSE(fs::exists(encrypt_temp_path(src)));

    // Files of the application's own state are refused by the file encryption itself, whatever
    // led there.
    try {
        encrypt_file(ctx, key_file, kPass, session);
        ADD_FAILURE() << "the application's own files must never be encrypted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Marvolane's own data"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(is_encrypted_file(key_file));
}

TEST_F(ItemsTest, PermanentDecryptOfFileAndFolder) {
    fs::path dir = work() / "box";
    std::string a = put(dir / "a.txt"), b = put(dir / "in" / "b.txt");
    ASSERT_EQ(encrypt_item(ctx, dir, session, kPass), 2);
    ASSERT_TRUE(is_directory_locked(dir));
    decrypt_item_permanent(ctx, dir, kPass, session);
    EXPECT_TRUE(is_directory_locked(dir)) << "a folder locked before stays locked";
    unlock_directory_entry(dir);
    EXPECT_EQ(read_file(dir / "a.txt"), a);
    EXPECT_EQ(read_file(dir / "in" / "b.txt"), b);

    fs::path empty = work() / "empty";
    fs::create_directories(empty);
    lock_directory_entry(empty);
    try {
        decrypt_item_permanent(ctx, empty, kPass, session);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No encrypted files were found in this directory");
    }
    EXPECT_TRUE(is_directory_locked(empty));
    unlock_directory_entry(empty);

    std::string one = put(work() / "one.txt");
    encrypt_item(ctx, work() / "one.txt", session, kPass);
    EXPECT_THROW(decrypt_item_permanent(ctx, work() / "one.txt", "Wrong-Pass-123", session), Error);
    EXPECT_TRUE(is_encrypted_file(work() / "one.txt"));
    decrypt_item_permanent(ctx, work() / "one.txt", kPass, session);
    EXPECT_EQ(read_file(work() / "one.txt"), one);
}

TEST_F(ItemsTest, StrictModeRefusesBeforeReadingAnything) {
    put(work() / "x.txt");
    encrypt_item(ctx, work() / "x.txt", session, kPass);
    set_config("strict_zero_knowledge_mode", "1");
    try {
        decrypt_item_permanent(ctx, work() / "x.txt", kPass, session);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Permanent decrypt is disabled by strict zero-knowledge mode");
    }
    try {
        open_then_relock(ctx, work() / "x.txt", kPass, session, false);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "External open is disabled by strict zero-knowledge mode");
    }
}

// A stand-in default application records what it was asked to open.
TEST_F(ItemsTest, OpenThenRelockKeepsVersionsWithinThePolicy) {
    TempDir bin;
    write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (bin.path() / "opened").string() + "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

    std::string original = put(work() / "notes.txt");
    encrypt_item(ctx, work() / "notes.txt", session, kPass);
    // Fewer rounds than the usual ten kept keep the test quick; trimming works the same.
    set_config("policy_versions_to_keep", "3");
    for (int i = 0; i < 5; ++i) {
        OpenedFile opened = open_then_relock(ctx, work() / "notes.txt", kPass, session);
        EXPECT_EQ(opened.metadata.source_path, (work() / "notes.txt").string());
        write_file(opened.plaintext, original + std::to_string(i));
        reencrypt_open_file(ctx, opened.plaintext, work() / "notes.txt", kPass, session, opened.metadata.watermark);
        EXPECT_FALSE(fs::exists(opened.plaintext));
    }
    EXPECT_EQ(plain_of(work() / "notes.txt"), original + "4");
    EXPECT_EQ(list_file_versions((work() / "notes.txt").string(), 50).size(), 3u);
    int files = 0;
    for (auto& e : fs::directory_iterator(get_app_dir() / "versions")) files += e.is_regular_file();
    EXPECT_EQ(files, 3);
    EXPECT_NE(wait_for_file(bin / "opened").find("notes.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(work() / "notes.txt.relock.tmp"));
}

// The launcher gets the path as one argument, never as shell text, and is not waited for.
TEST_F(ItemsTest, DefaultApplicationLauncherRunsWithoutAShell) {
    TempDir bin;
    const fs::path record = bin / "args";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + record.string() +
                                     ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() +
                                     "\"\nsleep 3\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ScopedEnv path("PATH", "relative-dir::" + bin.path().string() + ":/usr/bin:/bin");
    const fs::path odd = work() / "a b; touch pwned $(touch pwned2) `x`.txt";
    write_file(odd, "x");
    auto start = std::chrono::steady_clock::now();
    open_with_default_app(odd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the launcher was waited for";
    EXPECT_EQ(wait_for_file(record), "1\n" + odd.string() + "\n");
    EXPECT_FALSE(fs::exists(work() / "pwned"));
    EXPECT_FALSE(fs::exists(work() / "pwned2"));
    EXPECT_FALSE(fs::exists("pwned"));
}

// Audit actions and details of the item operations, failures included.
TEST_F(ItemsTest, AuditActionsAndDetails) {
    fs::path dir = work() / "d";
    put(dir / "a.txt");
    ASSERT_EQ(encrypt_item(ctx, dir, session, kPass, "wm one", "chacha20"), 1);
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"encrypt_dir|" + dir.string() + "|success|count=1; algorithm=CHACHA20"});

    EXPECT_THROW(decrypt_item_permanent(ctx, dir / "a.txt", "Wrong-Pass-123", session), Error);
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"decrypt|" + (dir / "a.txt").string() + "|failed|Invalid file password"});

    OpenedFile opened = open_then_relock(ctx, dir / "a.txt", kPass, session, false);
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"open|" + (dir / "a.txt").string() + "|success|watermark=wm one"});
    EXPECT_THROW(open_then_relock(ctx, dir / "a.txt", "Wrong-Pass-123", session, false), Error);
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"open|" + (dir / "a.txt").string() + "|failed|Invalid file password"});
    reencrypt_open_file(ctx, opened.plaintext, dir / "a.txt", kPass, session, "wm two", "AESGCM");
    EXPECT_EQ(audit_tail(1).back(), "relock|" + (dir / "a.txt").string() + "|success|watermark=wm two");
    EXPECT_FALSE(fs::exists(opened.plaintext.parent_path())) << "the private open folder is removed";

    decrypt_item_permanent(ctx, dir, kPass, session);
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"decrypt|" + (dir / "a.txt").string() + "|success|watermark=wm two"});

    fs::path v = work() / "vault";
    create_vault(v, session, "hint", "", "hybrid");
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"create_vault|" + v.string() + "|success|algorithm=HYBRID"});
    EXPECT_EQ(sync_vaults(ctx, session, {{v.string(), kPass}}), 0);
    EXPECT_EQ(audit_tail(1).back().rfind("create_vault|", 0), 0u) << "no sync entry when nothing was encrypted";

    // A refused file stops the folder walk: "encrypt_dir" failed, the folder stays unlocked.
    fs::path refused = work() / "refused";
    put(refused / "a.txt");
    put(refused / "b.bin");
    set_config("policy_allowed_extensions", ".txt");
    EXPECT_THROW(encrypt_item(ctx, refused, session, kPass), Error);
    set_config("policy_allowed_extensions", "");
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"encrypt_dir|" + refused.string() +
                                                      "|failed|This file extension is not allowed by admin policy"});
    EXPECT_FALSE(is_directory_locked(refused));
    EXPECT_FALSE(is_encrypted_file(refused / "b.bin"));
}

// A stale job for the relock working copy, and a leftover guarded working copy of an interrupted
// relock, never end up in the new container.
TEST_F(ItemsTest, RelockIgnoresStaleWorkingCopiesAndJobs) {
    put(work() / "doc.txt");
    encrypt_item(ctx, work() / "doc.txt", session, kPass);
    OpenedFile opened = open_then_relock(ctx, work() / "doc.txt", kPass, session, false);
    const fs::path working = work() / "doc.txt.relock.tmp";
    // An interrupted earlier relock: a job for the working copy, its temp file and the copy itself.
    put(working, 2 * (1 << 20) + 10);
    bool paused = false;
    ctx.progress = [&](const ProgressReport&) {
        if (paused) return;
        paused = true;
        for (auto& row : list_incomplete_jobs("owner")) set_job_status(row.integer("id"), "paused");
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_THROW(encrypt_file(ctx, working, kPass, session), Error);
    ctx.progress = nullptr;
    ASSERT_EQ(list_incomplete_jobs("owner").size(), 1u);

    write_file(opened.plaintext, "the edited text");
    reencrypt_open_file(ctx, opened.plaintext, work() / "doc.txt", kPass, session, "", "HYBRID");
    EXPECT_EQ(plain_of(work() / "doc.txt"), "the edited text");
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    EXPECT_FALSE(fs::exists(working));
    EXPECT_FALSE(fs::exists(encrypt_temp_path(working)));
}

TEST_F(ItemsTest, OpenFromAFolderUsesThePickerAndFailsWithoutAChoice) {
    fs::path dir = work() / "vault";
    put(dir / "a.txt");
    encrypt_item(ctx, dir, session, kPass);
    ScriptedPrompts prompts;
    OperationContext with_prompts;
    with_prompts.prompts = &prompts;
    OpenedFile opened = open_then_relock(with_prompts, dir, kPass, session, false);
    EXPECT_EQ(opened.plaintext.filename(), "a.txt");
    EXPECT_TRUE(is_directory_locked(dir));

    prompts.pick = std::nullopt;
    fs::path empty = work() / "none";
    fs::create_directories(empty);
    EXPECT_THROW(open_then_relock(with_prompts, empty, kPass, session, false), Error);
    EXPECT_THROW(reencrypt_open_file(ctx, work() / "missing.tmp", dir / "a.txt", kPass, session, ""), Error);
    // The opened plaintext sits in the machine's shared memory folder, outside this test's folder.
    std::error_code ec;
    fs::remove_all(opened.plaintext.parent_path(), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ItemsTest, VaultsAreCreatedLockedAndSynchronisedOnlyWithAPassword) {
    fs::path v1 = work() / "v1", v2 = work() / "v2";
    create_vault(v1, session, "hint", "wm", "CHACHA20");
    create_vault(v2, session, "hint", "", "AESGCM");
    EXPECT_TRUE(is_directory_locked(v1));
    unlock_directory_entry(v1);
    unlock_directory_entry(v2);
    std::string a = put(v1 / "a.txt");
    put(v1 / "skip.partial");
    put(v2 / "b.txt");
    lock_directory_entry(v1);
    EXPECT_EQ(sync_vaults(ctx, session, {{v1.string(), kPass}}), 1);
    EXPECT_TRUE(is_directory_locked(v1));
    EXPECT_FALSE(is_directory_locked(v2)) << "a vault without a password is left as it was";
    unlock_directory_entry(v1);
    EXPECT_TRUE(is_encrypted_file(v1 / "a.txt"));
    EXPECT_FALSE(is_encrypted_file(v1 / "skip.partial"));
    EXPECT_FALSE(is_encrypted_file(v2 / "b.txt"));
    EXPECT_EQ(plain_of(v1 / "a.txt"), a);
    EXPECT_TRUE(vault_password_matches(v1, kPass));
    EXPECT_FALSE(vault_password_matches(v1, "Another-Pass-1"));
    EXPECT_TRUE(vault_password_matches(v2, "anything"));  // no container yet
}

TEST_F(ItemsTest, IntegrityStatesAndReport) {
    put(work() / "ok.txt", 300000);
    encrypt_item(ctx, work() / "ok.txt", session, kPass);
    put(work() / "cut.txt", 300000);
    encrypt_item(ctx, work() / "cut.txt", session, kPass);
    unprotect_encrypted_path(work() / "cut.txt");
    std::string cut = read_file(work() / "cut.txt");
    write_file(work() / "cut.txt", cut.substr(0, cut.size() - 7));
    write_file(work() / "plain.txt", "just text");
    write_file(work() / "old.bin", std::string("SEC4") + std::string(100, 'x'));
    write_file(work() / "bad.bin", std::string("SCV1\xff\xff\xff\xff{", 9));

    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "ok.txt"), "ok");
    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "cut.txt"), "missing_chunk_data");
    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "plain.txt"), "plain");
    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "old.bin"), "legacy");
    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "bad.bin"), "corrupted_header");

    set_config("strict_zero_knowledge_mode", "1");
    put(work() / "strict.txt", 2000);
    encrypt_item(ctx, work() / "strict.txt", session, kPass);
    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "strict.txt"), "ok");

    // An unsigned header needs a repack; a trailer length beyond the file is a damaged header.
    fs::path sig = work() / "strict.txt";
    unprotect_encrypted_path(sig);
    const std::string raw = read_file(sig);
    auto with_header = [&](const fs::path& out, const std::function<void(EncryptionMetadata&)>& change) {
        ParsedFile parsed = parse_new_format(sig);
        change(parsed.metadata);
        std::string header = build_header(parsed.metadata);
        std::string len;
        for (int shift : {24, 16, 8, 0}) len.push_back(static_cast<char>((header.size() >> shift) & 0xff));
        write_file(out, "SCV1" + len + header + raw.substr(parsed.header_size));
    };
    with_header(work() / "unsigned.bin", [](EncryptionMetadata& m) { m.header_signature.clear(); });
    with_header(work() / "trailer.bin", [](EncryptionMetadata& m) { m.decoy_trailer_len = 1 << 30; });
    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "unsigned.bin"), "repack_needed");
    EXPECT_EQ(inspect_encrypted_file_integrity(work() / "trailer.bin"), "corrupted_header");

    auto report = collect_integrity_report(ctx, work(), "owner");
    EXPECT_EQ(report["repack_needed_files"], 1);
    EXPECT_EQ(report["plain_files"], 1);
    EXPECT_EQ(report["legacy_files"], 1);
    EXPECT_EQ(report["corrupted_items"], 3);
    EXPECT_EQ(report["paused_jobs"], 0);
    EXPECT_EQ(report["mail_configured"], false);
    EXPECT_TRUE(report.contains("secret_store"));
}

TEST_F(ItemsTest, RecipientPackagePassword) {
    EXPECT_EQ(derive_recipient_package_password("pw", ""), "pw");
    EXPECT_EQ(derive_recipient_package_password("pw", "  Bob@Example.COM "), derive_recipient_package_password("pw", "bob@example.com"));
    EXPECT_EQ(derive_recipient_package_password("pw", "bob@example.com"), sha256_hex("pw|bob@example.com"));
    EXPECT_EQ(hash_recipient_identifier(" BOB@example.com"), sha256_hex("bob@example.com"));
}

TEST_F(ItemsTest, ResumeAsksForEachJobAndSkipsAnEmptyAnswer) {
    ScriptedPrompts prompts;
    OperationContext with_prompts;
    with_prompts.prompts = &prompts;
    EXPECT_EQ(resume_incomplete_jobs(with_prompts, session), 0);
    EXPECT_TRUE(prompts.infos.empty());

    // An interrupted job: the operator paused it after its first chunk.
    const std::string content = put(work() / "big.bin", 2 * (1 << 20) + 99);
    bool paused = false;
    ctx.progress = [&](const ProgressReport&) {
        if (paused) return;
        paused = true;
        for (auto& row : list_incomplete_jobs("owner")) set_job_status(row.integer("id"), "paused");
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the progress throttle
    EXPECT_THROW(encrypt_file(ctx, work() / "big.bin", kPass, session, "", "CHACHA20"), Error);
    ctx.progress = nullptr;
    ASSERT_EQ(list_incomplete_jobs("owner").size(), 1u);
    EXPECT_EQ(collect_integrity_report(ctx, work(), "owner")["paused_jobs"], 1);

    // An empty answer skips it; a wrong password shows the error and leaves it; the right one
    // continues it with its stored algorithm.
    prompts.secrets = {std::string()};
    EXPECT_EQ(resume_incomplete_jobs(with_prompts, session), 0);
    EXPECT_EQ(prompts.infos, std::vector<std::string>{"Resume: Found interrupted job for big.bin"});
    prompts.secrets = {std::string("Wrong-Pass-123")};
    EXPECT_EQ(resume_incomplete_jobs(with_prompts, session), 0);
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_EQ(prompts.errors[0].rfind("Resume: ", 0), 0u);
    EXPECT_FALSE(is_encrypted_file(work() / "big.bin"));
    prompts.secrets = {std::string(kPass)};
    EXPECT_EQ(resume_incomplete_jobs(with_prompts, session), 1);
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    EXPECT_EQ(parse_new_format(work() / "big.bin").metadata.algorithm, "CHACHA20");
    EXPECT_EQ(plain_of(work() / "big.bin"), content);
}

// Folder encryptions killed at random instants, then one resume: no temp file and no job is left,
// and every file is either its plaintext or a container that decrypts to it. A later folder run
// then encrypts whatever is left.
struct KillLayout {
    const char* name;
    int files;             // per folder
    std::size_t size;      // bytes of the first file; each next one 4000 bytes more
    int min_encrypted;     // by the unkilled run alone
};

class KilledFolderTest : public ItemsTest, public ::testing::WithParamInterface<KillLayout> {};

TEST_P(KilledFolderTest, KilledFolderEncryptionsLeaveNothingAfterResume) {
    const KillLayout layout = GetParam();
    constexpr int kKills = 20;
    std::mt19937 rng(std::random_device{}());
    // One run unkilled, to learn how long a run takes here.
    auto run_child = [&](const fs::path& folder) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int rc = 1;
            try {
                encrypt_item(ctx, folder, session, kPass);
                rc = 0;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child run failed: %s\n", e.what());
            }
            ::_exit(rc);
        }
        return pid;
    };
    std::map<fs::path, std::string> originals;
    std::vector<fs::path> folders;
    auto make_folder = [&](int i) {
        fs::path folder = work() / ("kill-" + std::to_string(i));
        for (int f = 0; f < layout.files; ++f) {
            fs::path p = folder / ("f" + std::to_string(f) + ".bin");
            originals[p] = put(p, layout.size + 4000 * static_cast<std::size_t>(f));
        }
        folders.push_back(folder);
        return folder;
    };
    const auto t0 = std::chrono::steady_clock::now();
    pid_t first = run_child(make_folder(0));
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    int kills = 0;
    for (int i = 1; kills < kKills && i <= 3 * kKills; ++i) {
        pid_t pid = run_child(make_folder(i));
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(0, span_us)(rng)));
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) ++kills;
    }
    EXPECT_EQ(kills, kKills);

    auto check_every_file = [&](int min_encrypted) {
        for (const auto& entry : fs::recursive_directory_iterator(work()))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
        int encrypted = 0;
        for (const auto& [path, content] : originals) {
            if (is_encrypted_file(path)) {
                ++encrypted;
                EXPECT_EQ(plain_of(path), content) << path;
                // A file replaced before the kill carries its guard once the resume has run.
                EXPECT_TRUE(is_protected_path(path)) << path;
            } else {
                EXPECT_EQ(read_file(path), content) << path;
            }
        }
        EXPECT_GE(encrypted, min_encrypted);
    };
    ScriptedPrompts prompts;
    prompts.secrets.assign(static_cast<std::size_t>(4 * kKills * layout.files), std::string(kPass));
    resume_incomplete_jobs(asking(prompts), session);
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    check_every_file(layout.min_encrypted);

    for (const auto& folder : folders) encrypt_item(ctx, folder, session, kPass);
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    check_every_file(static_cast<int>(originals.size()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, KilledFolderTest,
                         ::testing::Values(KillLayout{"TwoChunkFiles", 2, (1 << 20) + 4000, 2},
                                           KillLayout{"SmallFiles", 8, 4096, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files of a group are replaced and guarded one by one, and their bookkeeping follows for the group
// at once. A run killed in between leaves each finished file a container with its job row; the
// resume drops the row without asking for a password again, puts back a guard the kill left off,
// and audits the success.
TEST_F(ItemsTest, ResumeFinishesFilesWhoseGroupBookkeepingWasCutOff) {
    const fs::path dir = work() / "group";
    std::map<fs::path, std::string> originals;
    for (int i = 0; i < 3; ++i) originals[dir / ("f" + std::to_string(i) + ".txt")] = put(dir / ("f" + std::to_string(i) + ".txt"), 700 + i);
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            FileKeyCache keys;
            EncryptOptions options;
            options.keys = &keys;
            auto* group = new BookkeepingGroup;  // never committed: the process ends as a kill would end it
            for (const auto& [path, content] : originals)
                if (!encrypt_file_in_group(ctx, path, kPass, session, options, group)) rc = 2;
            if (rc == 1 && group->pending() == originals.size()) rc = 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child run failed: %s\n", e.what());
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(list_incomplete_jobs("owner").size(), originals.size());
    // One of them lost its guard too, as a kill between the replace and the guard leaves it.
    const fs::path unguarded = originals.begin()->first;
    unprotect_encrypted_path(unguarded);
    ASSERT_FALSE(is_protected_path(unguarded));

    ScriptedPrompts prompts;
    resume_incomplete_jobs(asking(prompts), session);
    EXPECT_TRUE(prompts.errors.empty());
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    const auto tail = audit_tail(static_cast<int>(originals.size()));
    for (const auto& [path, content] : originals) {
        ASSERT_TRUE(is_encrypted_file(path)) << path;
        EXPECT_EQ(plain_of(path), content) << path;
        EXPECT_TRUE(is_protected_path(path)) << path;
        EXPECT_EQ(std::count(tail.begin(), tail.end(),
                             "encrypt|" + path.string() + "|success|finished after an interrupted run"),
                  1)
            << path;
    }
}

// Every job row of a folder's batch is one unit of work of the store. A file refused half-way
// through the batch stops it there: the files before it are finished (guarded, audited), the ones
// after it are left as they were, and no row or temp file is left without the other.
TEST_F(ItemsTest, FileRefusedInsideABatchFinishesTheFilesBeforeItAndLeavesNoStrayJob) {
    const fs::path dir = work() / "refused";
    std::map<fs::path, std::string> originals;
    for (const char* name : {"f0.txt", "f1.txt", "f2.bin", "f3.txt", "f4.txt"}) originals[dir / name] = put(dir / name, 900);
    set_config("policy_allowed_extensions", ".txt");
    EXPECT_THROW(encrypt_item(ctx, dir, session, kPass), PolicyRefusalError);

    for (const auto& [path, content] : originals) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(fs::path(path.string() + ".partial")));
        if (name == "f0.txt" || name == "f1.txt") {
            ASSERT_TRUE(is_encrypted_file(path));
            EXPECT_TRUE(is_protected_path(path));
            // The token carries the hash of the container as written (a small file's, hashed at its end).
            EXPECT_NO_THROW(verify_signed_delete_token(path));
            EXPECT_EQ(plain_of(path), content);
        } else {
            EXPECT_EQ(read_file(path), content);
        }
    }
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    const auto tail = audit_tail(5);
    EXPECT_NE(std::find(tail.begin(), tail.end(),
                        "encrypt|" + (dir / "f2.bin").string() + "|failed|This file extension is not allowed by admin policy"),
              tail.end());
}

// A stop during a folder's batch: files before it are finished, the file it caught keeps its job
// and temp file as a pause leaves them, and the rest of the batch keeps no row.
TEST_F(ItemsTest, StopInsideABatchLeavesNoRowWithoutItsFile) {
    const fs::path dir = work() / "stopped";
    std::map<fs::path, std::string> originals;
    for (int i = 0; i < 8; ++i) originals[dir / ("f" + std::to_string(i) + ".txt")] = put(dir / ("f" + std::to_string(i) + ".txt"), 800);
    StopSource source;
    int reports = 0;
    OperationContext stopping([&](const ProgressReport&) {
        if (++reports == 4) source.request_stop(StopReason::cancel);
    }, source.token());
    EXPECT_THROW(encrypt_item(stopping, dir, session, kPass), OperationStopped);

    std::set<std::string> temps_of_rows;
    for (const auto& row : list_incomplete_jobs("owner")) {
        EXPECT_TRUE(fs::exists(row.text("temp_path"))) << row.text("temp_path");
        temps_of_rows.insert(row.text("temp_path"));
    }
    EXPECT_LE(temps_of_rows.size(), 1u);
    int encrypted = 0;
    for (const auto& [path, content] : originals) {
        SCOPED_TRACE(path.filename().string());
        const std::string partial = path.string() + ".partial";
        EXPECT_EQ(fs::exists(partial), temps_of_rows.count(partial) == 1);
        if (is_encrypted_file(path)) {
            ++encrypted;
            EXPECT_TRUE(is_protected_path(path));
            EXPECT_EQ(plain_of(path), content);
        } else {
            EXPECT_EQ(read_file(path), content);
        }
    }
    EXPECT_GE(encrypted, 2);
    EXPECT_LT(encrypted, 8);
}

// A batch's containers are all written before any of them replaces its file. A file changed in
// between keeps its new content (its job kept as a pause leaves it), and the files after it in the
// batch still go in place.
TEST_F(ItemsTest, FileChangedAfterItsContainerWasWrittenKeepsItsNewContent) {
    const fs::path dir = work() / "changed";
    std::map<fs::path, std::string> originals;
    for (int i = 0; i < 4; ++i) originals[dir / ("f" + std::to_string(i) + ".txt")] = put(dir / ("f" + std::to_string(i) + ".txt"), 600 + i);
    const fs::path changed = dir / "f1.txt";
    int finished = 0;
    // f0 goes alone (the operation's key is derived on it); f1 to f3 are one batch, all written
    // by the time the last of them reports its end.
    OperationContext changing([&](const ProgressReport& r) {
        if (r.processed >= r.total && ++finished == 4) write_file(changed, "changed meanwhile");
    });
    EXPECT_THROW(encrypt_item(changing, dir, session, kPass), SourceChangedError);

    EXPECT_EQ(read_file(changed), "changed meanwhile");
    for (const auto& [path, content] : originals) {
        if (path == changed) continue;
        SCOPED_TRACE(path.filename().string());
        ASSERT_TRUE(is_encrypted_file(path));
        EXPECT_TRUE(is_protected_path(path));
        EXPECT_NO_THROW(verify_signed_delete_token(path));
        EXPECT_EQ(plain_of(path), content);
    }
    const auto jobs = list_incomplete_jobs("owner");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].text("source_path"), changed.string());
    EXPECT_EQ(jobs[0].text("status"), "paused");
}

// A folder decryption records every file it decrypted, also when a later file fails.
TEST_F(ItemsTest, FolderDecryptionAuditsEveryDecryptedFile) {
    const fs::path dir = work() / "audited";
    std::map<fs::path, std::string> originals;
    for (int i = 0; i < 3; ++i) originals[dir / ("f" + std::to_string(i) + ".txt")] = put(dir / ("f" + std::to_string(i) + ".txt"), 300 + i);
    ASSERT_EQ(encrypt_item(ctx, dir, session, kPass), 3);
    decrypt_item_permanent(ctx, dir, kPass, session);
    const auto tail = audit_tail(3);
    for (const auto& [path, content] : originals) {
        EXPECT_EQ(read_file(path), content);
        EXPECT_EQ(std::count_if(tail.begin(), tail.end(),
                                [&](const std::string& t) { return t.starts_with("decrypt|" + path.string() + "|success|"); }),
                  1)
            << path;
    }
}

// A folder encryption draws one salt and derives once: every container has that salt and its own
// data key and nonces. Reading them back through one key cache derives once too, and a wrong
// password still fails for each file.
TEST_F(ItemsTest, FolderSharesOneDerivationAndContainersKeepTheirOwnKeys) {
    const fs::path dir = work() / "batch";
    std::map<fs::path, std::string> originals;
    for (int i = 0; i < 4; ++i) originals[dir / ("f" + std::to_string(i) + ".txt")] = put(dir / ("f" + std::to_string(i) + ".txt"), 500 + i);
    ASSERT_EQ(encrypt_item(ctx, dir, session, kPass), 4);

    std::set<Bytes> salts, nonces, wrapped;
    for (const auto& [path, content] : originals) {
        const EncryptionMetadata m = parse_new_format(path).metadata;
        salts.insert(m.salt);
        nonces.insert(m.chunk_nonce);
        wrapped.insert(m.wrapped_user_key);
    }
    EXPECT_EQ(salts.size(), 1u);
    EXPECT_EQ(nonces.size(), originals.size());
    EXPECT_EQ(wrapped.size(), originals.size());

    FileKeyCache keys;
    for (const auto& [path, content] : originals) {
        fs::path out = home.home() / "read.bin";
        decrypt_stream_to_path(ctx, path, kPass, out, SecretBytes(session.account_key), &keys);
        EXPECT_EQ(read_file(out), content);
        fs::remove(out);
    }
    EXPECT_EQ(keys.derivations(), 1);
    for (const auto& [path, content] : originals)
        EXPECT_THROW(decrypt_stream_to_path(ctx, path, "Wrong-Pass-000", home.home() / "no.bin",
                                            SecretBytes(session.account_key), &keys),
                     WrongPasswordError);
    EXPECT_EQ(keys.derivations(), 2);
    EXPECT_FALSE(fs::exists(home.home() / "no.bin"));

    // A second folder operation draws its own salt.
    const fs::path other = work() / "batch2";
    put(other / "g.txt");
    ASSERT_EQ(encrypt_item(ctx, other, session, kPass), 1);
    EXPECT_FALSE(salts.count(parse_new_format(other / "g.txt").metadata.salt));
}

// Temp files of runs killed before a job recorded them: resume removes those that are ours and
// unused, and leaves the rest.
TEST_F(ItemsTest, ResumeRemovesOnlyUnusedTempFilesOfOurs) {
    const fs::path dir = work() / "leftovers";
    for (const char* name : {"ours.txt", "empty.txt", "held.txt", "recorded.txt", "foreign.txt"}) put(dir / name);
    const fs::path vault = work() / "vault";
    create_vault(vault, session, "hint");
    unlock_directory_entry(vault);
    put(vault / "deep" / "inside.txt");
    lock_directory_entry(vault);

    // A temp file with our header whose row is gone, as a kill before the row was written leaves it.
    auto orphan = [&](const fs::path& source) {
        EncryptJob job = _build_encrypt_job(session, source, kPass, "", "AESGCM", true, std::nullopt, std::nullopt);
        delete_job(job.id);
    };
    orphan(dir / "ours.txt");
    orphan(dir / "held.txt");
    unlock_directory_entry(vault);
    orphan(vault / "deep" / "inside.txt");
    lock_directory_entry(vault);
    write_file(dir / "empty.txt.partial", "");
    write_file(dir / "foreign.txt.partial", "the owner's own notes");
    write_file(dir / "alone.partial", read_file(dir / "ours.txt.partial"));  // no plaintext beside it
    // A recorded one (its job is skipped with an empty answer), which also points resume here.
    { EncryptJob job = _build_encrypt_job(session, dir / "recorded.txt", kPass, "", "AESGCM", true, std::nullopt, std::nullopt); }
    const int held_fd = ::open((dir / "held.txt.partial").c_str(), O_RDONLY);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

    ScriptedPrompts prompts;
    prompts.secrets = {std::string()};
    EXPECT_EQ(resume_incomplete_jobs(asking(prompts), session), 0);
    ::close(held_fd);

    EXPECT_FALSE(fs::exists(dir / "ours.txt.partial"));
    EXPECT_FALSE(fs::exists(dir / "empty.txt.partial"));
    EXPECT_FALSE(fs::exists(vault / "deep" / "inside.txt.partial"));
    EXPECT_TRUE(is_directory_locked(vault)) << "the vault is locked again";
    EXPECT_TRUE(fs::exists(dir / "held.txt.partial"));
    EXPECT_TRUE(fs::exists(dir / "recorded.txt.partial"));
    EXPECT_EQ(read_file(dir / "foreign.txt.partial"), "the owner's own notes");
    EXPECT_TRUE(fs::exists(dir / "alone.partial"));
    ASSERT_EQ(list_incomplete_jobs("owner").size(), 1u);
}

TEST_F(ItemsTest, SecureTempRootPrefersTheConfiguredFolder) {
    TempDir t;
    ScopedEnv ramdisk("SECURE_RAMDISK_DIR", (t.path() / "ram").string());
    fs::path root = get_secure_temp_root();
    EXPECT_EQ(root, t.path() / "ram");
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    {
        // Trimmed, with the home-folder sign expanded.
        ScopedEnv tilde("SECURE_RAMDISK_DIR", "  ~/ramdisk  ");
        EXPECT_EQ(get_secure_temp_root(), home.home() / "ramdisk");
    }
    // Not private to this user: a link, or a folder of another user. The next candidate is taken.
    fs::create_directories(t / "real");
    fs::create_directory_symlink(t / "real", t / "link");
    fs::create_directories(t / "theirs");
    ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
    for (const char* bad : {"link", "theirs"}) {
        ScopedEnv other("SECURE_RAMDISK_DIR", (t / bad).string());
        fs::path next = get_secure_temp_root();
        EXPECT_NE(next, t / bad);
        EXPECT_TRUE(next == "/dev/shm/secure_vault" || next == get_app_dir() / "temp") << next;
        ASSERT_EQ(::lstat(next.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        ScopedEnv unset("SECURE_RAMDISK_DIR", "   ");
        EXPECT_EQ(get_secure_temp_root(), fs::is_directory("/dev/shm") ? fs::path("/dev/shm/secure_vault")
                                                                       : get_app_dir() / "temp");
    }
}

// Vaults encrypt with the default watermark when they have none of their own.
TEST_F(ItemsTest, VaultWithoutWatermarkUsesTheDefault) {
    fs::path v = work() / "plainvault";
    create_vault(v, session, "", "  ", "AESGCM");
    unlock_directory_entry(v);
    put(v / "x.txt");
    EXPECT_EQ(sync_vaults(ctx, session, {{v.string(), kPass}}), 1);
    EXPECT_EQ(audit_tail(1), std::vector<std::string>{"sync_vaults||success|count=1"});
    unlock_directory_entry(v);
    EncryptionMetadata m = decrypt_stream_to_path(ctx, v / "x.txt", kPass, home.home() / "x.out", SecretBytes(session.account_key));
    EXPECT_TRUE(std::regex_match(m.watermark, std::regex(R"(owner \| \d{4}-\d{2}-\d{2} \d{2}:\d{2})"))) << m.watermark;
    EXPECT_EQ(m.algorithm, "AESGCM");
}

}  // namespace
