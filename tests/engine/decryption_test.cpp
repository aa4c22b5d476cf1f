#include "engine/decryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "engine/container.h"
#include "engine/streaming.h"
#include "protection/protection.h"
#include "store/config.h"
#include "store/schema.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace marvolane;
using marvolane::testing::IsolatedHome;
using marvolane::testing::read_file;
using marvolane::testing::ScopedEnv;
using marvolane::testing::write_file;

namespace {

const fs::path kFixtures = fs::path(MARVOLANE_SOURCE_DIR) / "tests" / "fixtures" / "legacy";

// Small key-derivation settings and no failure delay, so every test stays fast.
class DecryptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        init_database();
        set_config("policy_min_argon2_memory_mb", "16");
        set_config("performance_chunk_size_mb", "1");
        session.user_id = 1;
        session.username = "owner";
        session.account_key = SecretBytes(random_bytes(32));
        fs::create_directories(work());
    }
    void TearDown() override { reset_store_caches_for_tests(); }

    IsolatedHome home;
    ScopedEnv profile{"SECURE_KDF_PROFILE", "MULTI_V1"};
    ScopedEnv mem{"SECURE_ARGON2_MEMORY_MB", "16"};
    ScopedEnv iter{"SECURE_ARGON2_ITERATIONS", "1"};
    ScopedEnv lanes{"SECURE_ARGON2_LANES", "2"};
    ScopedEnv sn{"SECURE_SCRYPT_N", "1024"};
    ScopedEnv sr{"SECURE_SCRYPT_R", "8"};
    ScopedEnv sp{"SECURE_SCRYPT_P", "1"};
    ScopedEnv pb{"SECURE_PBKDF2_ITERATIONS", "1000"};
    ScopedEnv delay{"SECURE_FAIL_DELAY", "0"};
    ScopedEnv chunk{"SECURE_CHUNK_MB", "4"};
    UserSession session;

    fs::path work() const { return home.home() / "work"; }

    std::string make_plain(std::size_t n, const std::string& name = "file.bin") {
        std::string data(n, '\0');
        Bytes r = random_bytes(n);
        if (n) std::memcpy(data.data(), r.data(), n);
        write_file(work() / name, data);
        return data;
    }

    fs::path encrypt(const std::string& name, std::string_view algorithm = "HYBRID", bool bound = true) {
        fs::path p = work() / name;
        EXPECT_TRUE(encrypt_file(p, "Right-Pass-123", session, "", algorithm, bound));
        return p;
    }

    std::string decrypt(const fs::path& container, std::string_view password = "Right-Pass-123") {
        fs::path out = home.home() / "out" / "plain.bin";
        decrypt_stream_to_path(container, password, out, SecretBytes(session.account_key));
        return read_file(out);
    }

    fs::path out_path() const { return home.home() / "out" / "plain.bin"; }

    // Containers are guarded against change; tests that damage one lift the guard first.
    static void overwrite(const fs::path& c, const std::string& content) {
        unprotect_encrypted_path(c);
        write_file(c, content);
    }

    void expect_failure(const fs::path& container, std::string_view password, const std::string& text,
                        const std::optional<SecretBytes>& key) {
        std::string before = read_file(container);
        fs::remove(out_path());
        try {
            decrypt_stream_to_path(container, password, out_path(), key);
            ADD_FAILURE() << "decryption succeeded, expected: " << text;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        EXPECT_FALSE(fs::exists(out_path())) << "partial output left behind";
        EXPECT_EQ(read_file(container), before) << "the container changed while being read";
    }
};

TEST_F(DecryptionTest, RoundTripEveryAlgorithmAndChunkBoundary) {
    const std::size_t mib = 1 << 20;
    const std::pair<const char*, std::size_t> cases[] = {
        {"HYBRID", 0},   {"HYBRID", 1},   {"HYBRID", mib - 1}, {"HYBRID", mib},       {"HYBRID", 2 * mib + 77},
        {"AESGCM", 0},   {"AESGCM", mib}, {"AESGCM", mib + 1}, {"CHACHA20", 1},       {"CHACHA20", mib + 1},
    };
    for (const auto& [alg, n] : cases) {
        {
            std::string name = std::string(alg) + "-" + std::to_string(n);
            std::string plain = make_plain(n, name);
            fs::path c = encrypt(name, alg);
            ASSERT_TRUE(is_encrypted_file(c)) << name;
            EXPECT_EQ(decrypt(c), plain) << name;
            struct stat st {};
            ASSERT_EQ(::stat(out_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
}

TEST_F(DecryptionTest, MetadataComesBackFromTheSealedPrivateFields) {
    make_plain(100, "report.txt");
    fs::path c = work() / "report.txt";
    ASSERT_TRUE(encrypt_file(c, "Right-Pass-123", session, "team copy", "AESGCM", true));
    EncryptionMetadata m = decrypt_stream_to_path(c, "Right-Pass-123", out_path(), SecretBytes(session.account_key));
    EXPECT_EQ(m.watermark, "team copy");
    EXPECT_EQ(m.owner, "owner");
    EXPECT_EQ(m.original_name, "report.txt");
    EXPECT_EQ(m.algorithm, "AESGCM");
}

TEST_F(DecryptionTest, WrongPasswordAndAccountBindingFailures) {
    make_plain(5000);
    fs::path c = encrypt("file.bin");
    expect_failure(c, "Wrong-Pass-123", "Invalid file password", SecretBytes(session.account_key));
    expect_failure(c, "Right-Pass-123", std::string(kAccountBoundText), std::nullopt);
    expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(random_bytes(32)));

    // Not bound to the account: opens without an account key.
    make_plain(10, "free.bin");
    fs::path unbound = encrypt("free.bin", "CHACHA20", false);
    decrypt_stream_to_path(unbound, "Right-Pass-123", out_path());
    EXPECT_EQ(fs::file_size(out_path()), 10u);
}

// Damage found after the password proved right is an integrity failure: no delay, no lockout text.
TEST_F(DecryptionTest, DamageIsReportedAsDamageNotAsAWrongPassword) {
    make_plain(300000);
    fs::path c = encrypt("file.bin", "AESGCM");
    std::string original = read_file(c);
    ParsedFile parsed = parse_new_format(c);

    ScopedEnv slow("SECURE_FAIL_DELAY", "5");
    std::string bad = original;
    bad[parsed.header_size + 4 + 100] ^= 0x40;  // inside the first chunk's ciphertext
    overwrite(c, bad);
    auto start = std::chrono::steady_clock::now();
    expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(session.account_key));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "a failure delay was applied";
}

TEST_F(DecryptionTest, FramingDamage) {
    make_plain(300000);
    fs::path c = encrypt("file.bin", "CHACHA20");
    const std::string original = read_file(c);
    const std::uint64_t h = parse_new_format(c).header_size;
    const SecretBytes key(session.account_key);

    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"cut inside the last record", original.substr(0, original.size() - 10)},
        {"length field larger than the rest", [&] {
             std::string s = original;
             s[h] = '\x7f';
             return s;
         }()},
        {"two stray bytes after the last record", original + std::string("\x01\x02", 2)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        overwrite(c, tc.content);
        expect_failure(c, "Right-Pass-123", "Corrupted encrypted chunk", key);
    }
}

TEST_F(DecryptionTest, AlteredHeaderFieldsFollowTheOrderOfChecks) {
    make_plain(2000);
    fs::path c = encrypt("file.bin", "AESGCM");
    const std::string original = read_file(c);
    auto alter = [&](const std::string& from, const std::string& to) {
        std::string s = original;
        auto pos = s.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        s.replace(pos, from.size(), to);
        ASSERT_EQ(to.size(), from.size());
        overwrite(c, s);
    };
    EncryptionMetadata m = parse_new_format(c).metadata;
    std::string chunk = "\"chunk_size\":" + std::to_string(m.chunk_size);
    std::string changed_chunk = "\"chunk_size\":" + std::to_string(m.chunk_size - 1);
    changed_chunk.resize(chunk.size(), '0');
    alter(chunk, changed_chunk);
    expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(session.account_key));

    alter("\"algorithm\":\"AESGCM\"", "\"algorithm\":\"HYBRID\"");
    expect_failure(c, "Right-Pass-123", "Invalid file password", SecretBytes(session.account_key));
}

TEST_F(DecryptionTest, StrictModeTrailerIsSkipped) {
    set_config("strict_zero_knowledge_mode", "1");
    std::string plain = make_plain(150000);
    fs::path c = encrypt("file.bin");
    EncryptionMetadata m = parse_new_format(c).metadata;
    EXPECT_GE(m.decoy_trailer_len, 384);
    EXPECT_EQ(decrypt(c), plain);
}

TEST_F(DecryptionTest, OutputIsNeverWrittenThroughALink) {
    make_plain(100);
    fs::path c = encrypt("file.bin");
    fs::create_directories(out_path().parent_path());
    fs::path victim = home.home() / "victim.txt";
    write_file(victim, "keep me");
    fs::create_symlink(victim, out_path());
    EXPECT_THROW(decrypt_stream_to_path(c, "Right-Pass-123", out_path(), SecretBytes(session.account_key)), Error);
    EXPECT_EQ(read_file(victim), "keep me");
}

TEST_F(DecryptionTest, NotAContainer) {
    write_file(work() / "plain.txt", "hello world, not encrypted");
    EXPECT_THROW(decrypt_stream_to_path(work() / "plain.txt", "x", out_path()), Error);
    EXPECT_FALSE(fs::exists(out_path()));
}

TEST_F(DecryptionTest, LegacyFixturesDecryptAndRepackIntoCurrentContainers) {
    const std::string plain = read_file(kFixtures / "plain.bin");
    for (const char* name : {"sec4.bin", "sec5.bin"}) {
        SCOPED_TRACE(name);
        fs::copy_file(kFixtures / name, work() / name, fs::copy_options::overwrite_existing);
        fs::path c = work() / name;
        EXPECT_TRUE(needs_metadata_repack(c));
        EXPECT_EQ(decrypt(c, "Legacy-Pass-1"), plain);
        expect_failure(c, "Wrong-Pass-1", "Invalid file password", std::nullopt);

        EncryptionMetadata old = repackage_encrypted_file(c, "Legacy-Pass-1", session);
        EXPECT_EQ(get_encrypted_file_magic(c), "SCV1");
        EXPECT_FALSE(needs_metadata_repack(c));
        EXPECT_EQ(decrypt(c, "Legacy-Pass-1"), plain);
        EXPECT_FALSE(fs::exists(work() / (std::string(name) + ".repack.plain")));
        if (std::string(name) == "sec4.bin") EXPECT_EQ(old.owner, "legacy");
        else EXPECT_EQ(old.owner, "legacy-owner");
    }
}

TEST_F(DecryptionTest, Sec4SizeLimitComesFromTheEnvironment) {
    fs::copy_file(kFixtures / "sec4.bin", work() / "sec4.bin", fs::copy_options::overwrite_existing);
    const auto size = fs::file_size(work() / "sec4.bin");
    {
        ScopedEnv limit("MARVOLANE_LEGACY_V4_MAX_BYTES", std::to_string(size - 1));
        expect_failure(work() / "sec4.bin", "Legacy-Pass-1", std::string(kSec4TooLargeText), std::nullopt);
    }
    ScopedEnv limit("MARVOLANE_LEGACY_V4_MAX_BYTES", std::to_string(size));
    EXPECT_EQ(decrypt(work() / "sec4.bin", "Legacy-Pass-1"), read_file(kFixtures / "plain.bin"));
}

TEST_F(DecryptionTest, FailedRepackLeavesTheContainerAsItWas) {
    make_plain(1000);
    fs::path c = encrypt("file.bin");
    std::string before = read_file(c);
    EXPECT_THROW(repackage_encrypted_file(c, "Wrong-Pass-123", session), Error);
    EXPECT_EQ(read_file(c), before);
    EXPECT_FALSE(fs::exists(work() / "file.bin.repack.plain"));
}

}  // namespace
