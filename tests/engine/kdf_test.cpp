// Key derivation: published vectors for the primitives, whole-key values computed independently
// with python3 (hashlib, python3-argon2; tests/fixtures/engine/make_reference.py), the profile
// text rules and the cost ceiling for untrusted profiles.
#include "engine/kdf.h"
#include "engine/kdf_internal.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace marvolane;
using marvolane::testing::ScopedEnv;

namespace {

// Three figures sit at the lower bounds of the parser (memory 16, scrypt_n 1024, pbkdf2_iter
// 100000), so they are used as written and the derivation stays cheap. All seven settings are
// named, so the starting settings passed beside this text change nothing.
const char* kSmall = "MULTI_V1|argon_mb=16|argon_iter=1|argon_lanes=2|scrypt_n=1024|scrypt_r=8|scrypt_p=1|pbkdf2_iter=100000";

// The bytes 00 to 0f. The expected file keys depend on them, so a change here invalidates the hex
// values below.
Bytes seq16() {
    Bytes b(16);
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// Only the memory figure varies; the other settings keep their defaults, which the full text in
// WriteProfile spells out.
KdfEnvironment env_with(std::int64_t memory_mb) {
    KdfEnvironment env;
    env.settings.argon_mb = memory_mb;
    return env;
}

}  // namespace

TEST(Kdf, Argon2idRfc9106VectorThroughTheLibrary) {
    // RFC 9106 section 5.3 (uses a secret and associated data, which the file key never does).
    std::uint8_t pwd[32], salt[16], secret[8], ad[12], out[32];
    std::fill(std::begin(pwd), std::end(pwd), 0x01);
    std::fill(std::begin(salt), std::end(salt), 0x02);
    std::fill(std::begin(secret), std::end(secret), 0x03);
    std::fill(std::begin(ad), std::end(ad), 0x04);
    // The empty braces leave the allocator callbacks null and the flags zero, so the library uses
    // its own allocation and leaves the input buffers unwiped.
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = 32;
    ctx.pwd = pwd;
    ctx.pwdlen = 32;
    ctx.salt = salt;
    ctx.saltlen = 16;
    ctx.secret = secret;
    ctx.secretlen = 8;
    ctx.ad = ad;
    ctx.adlen = 12;
    ctx.t_cost = 3;
    // Counted in KiB, and the least Argon2 accepts for four lanes: 8 blocks of 1 KiB per lane.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(to_hex(out, 32), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Kdf, PrimitivesMatchPublishedAndIndependentValues) {
    // python3-argon2 hash_secret_raw(b"password", b"somesaltsomesalt", 2, 65536, 4, 32, ID)
    EXPECT_EQ(to_hex(argon2id_raw("password", to_bytes("somesaltsomesalt"), 2, 65536, 4).bytes()),
              "ef68e65f3629bffdbcc81c7488c3a1d194b768a32db1a28575a4d675dba0da0f");
    // RFC 7914 section 12 and section 11.
    EXPECT_EQ(to_hex(scrypt_raw("password", to_bytes("NaCl"), 1024, 8, 16, 64).bytes()),
              "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb9"
              "4a83ee6d8360cbdfa2cc0640");
    // 64 bytes are two SHA-256 outputs, so the joining of PBKDF2 blocks is covered as well as a
    // single block.
    EXPECT_EQ(to_hex(pbkdf2_sha256_raw("passwd", to_bytes("salt"), 1, 64).bytes()),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1"
              "e30bd509112041d3a19783");
}

TEST(Kdf, FileKeyMatchesIndependentValues) {
    // A hex escape swallows every hex digit that follows it. The literal works because 's' and 'r'
    // come after the escapes; a letter from a to f there would need a split literal.
    const std::string pw = "P\xc3\xa4ssw\xc3\xb6rd-1";  // "Pässwörd-1" as UTF-8
    EXPECT_EQ(to_hex(derive_file_key(pw, seq16(), kSmall, "MULTI_V1", KdfSettings{}).bytes()),
              "bfe9ef93db520b7e015d8f90a339a81aee02667ddb0a2b275a59ff78b8bd169a");
    // ARGON2ID alone at 16 MiB even when the starting settings (policy floor) say more.
    KdfSettings current;
    current.argon_mb = 256;
    EXPECT_EQ(to_hex(derive_file_key(pw, seq16(), "ARGON2ID|argon_mb=16|argon_iter=2|argon_lanes=4", "MULTI_V1", current)
                         .bytes()),
              "88f0ecaba5b3589d6ca3974a2b8e22dd076f8315868476f9edcc8e17245d26e3");
    // Another base name is read as the combined form.
    std::string other = std::string(kSmall).replace(0, 8, "whatever");
    // The 8 characters replaced are exactly "MULTI_V1", so both texts carry the same settings and
    // differ in the name alone.
    EXPECT_EQ(derive_file_key(pw, seq16(), other, "MULTI_V1", KdfSettings{}),
              derive_file_key(pw, seq16(), kSmall, "MULTI_V1", KdfSettings{}));
}

TEST(Kdf, ProfileReading) {
    KdfSettings current;  // the defaults
    // Names match in any case and with blanks around them. Memory 8 is raised to 16 and
    // pbkdf2_iter 5 to 100000, while a part without "=" and an unknown name are skipped without an
    // error.
    KdfProfile p = parse_kdf_profile("  multi_v1 | ARGON_MB = 8 |  pbkdf2_iter=5 | junk | scrypt_r=x | foo=3 ", "MULTI_V1",
                                     current);
    EXPECT_EQ(p.base, "MULTI_V1");
    EXPECT_EQ(p.settings.argon_mb, 16);
    EXPECT_EQ(p.settings.pbkdf2_iter, 100000);
    EXPECT_EQ(p.settings.scrypt_r, 8);  // not a whole number: ignored
    EXPECT_EQ(p.settings.argon_iter, 4);

    // Bare base names (old headers) take the current settings; empty text takes the default profile.
    current.argon_iter = 2;
    EXPECT_EQ(parse_kdf_profile("ARGON2ID", "MULTI_V1", current).settings, current);
    EXPECT_EQ(parse_kdf_profile("", "ARGON2ID|argon_iter=3", current).base, "ARGON2ID");
    EXPECT_EQ(parse_kdf_profile("", "ARGON2ID|argon_iter=3", current).settings.argon_iter, 3);
    EXPECT_EQ(parse_kdf_profile(" | ", "", current).base, "MULTI_V1");
    // Out-of-range values are moved to the nearest bound: 9999 to 512, 0 to 1, 5 to 1024 and -2 to
    // 1. The settings not named come from the current ones: 4 lanes, scrypt_r 8 and 240000
    // iterations.
    EXPECT_EQ(parse_kdf_profile("MULTI_V1|argon_mb=9999|argon_iter=0|scrypt_n=5|scrypt_p=-2", "", current).settings,
              (KdfSettings{512, 1, 4, 1024, 8, 1, 240000}));

    // Starting settings: environment memory raised to the policy floor, then bounded.
    EXPECT_EQ(current_kdf_settings(env_with(64), 128).argon_mb, 128);
    // The upper bound of 512 is applied last, so it wins over a larger environment value.
    EXPECT_EQ(current_kdf_settings(env_with(1024), 128).argon_mb, 512);
    EXPECT_EQ(current_kdf_settings(env_with(8), 0).argon_mb, 16);
}

TEST(Kdf, WriteProfile) {
    EXPECT_EQ(build_write_kdf_profile("MULTI_V1", env_with(128), 128),
              "MULTI_V1|argon_mb=128|argon_iter=4|argon_lanes=4|scrypt_n=16384|scrypt_r=8|scrypt_p=1|pbkdf2_iter=240000");
    // A written profile follows other memory rules than current_kdf_settings. 32 with a floor of
    // 16 becomes 64, and 1024 with a floor of 128 becomes 128, where current_kdf_settings gives
    // 512 for the same pair. A floor of 600 still ends at 512.
    struct Case {
        std::int64_t env_mb;
        int floor;
        std::int64_t expected;
    } cases[] = {{128, 256, 256}, {32, 16, 64}, {1024, 128, 128}, {100, 16, 100}, {16, 600, 512}};
    for (const auto& c : cases) {
        KdfProfile p = parse_kdf_profile(build_write_kdf_profile("MULTI_V1", env_with(c.env_mb), c.floor), "", {});
        EXPECT_EQ(p.settings.argon_mb, c.expected) << c.env_mb << " " << c.floor;
    }
    // An unknown base name is written as MULTI_V1. The 23 characters compared run up to the first
    // letter of the setting after the memory.
    EXPECT_EQ(build_write_kdf_profile("weird|argon_iter=2", env_with(128), 128).substr(0, 23), "MULTI_V1|argon_mb=128|a");
    EXPECT_EQ(build_write_kdf_profile("argon2id", env_with(128), 128).substr(0, 9), "ARGON2ID|");
}

TEST(Kdf, EnvironmentIsRead) {
    // Blanks around a number are dropped, and both the lanes given as nullopt and the empty
    // scrypt_r come out as the defaults, 4 and 8.
    ScopedEnv a("SECURE_ARGON2_MEMORY_MB", "32"), b("SECURE_ARGON2_ITERATIONS", " 2 "),
        c("SECURE_ARGON2_LANES", std::nullopt), d("SECURE_SCRYPT_N", "2048"), e("SECURE_SCRYPT_R", ""),
        f("SECURE_SCRYPT_P", "1"), g("SECURE_PBKDF2_ITERATIONS", "100000"), h("SECURE_KDF_PROFILE", "  argon2id ");
    KdfEnvironment env = read_kdf_environment();
    EXPECT_EQ(env.settings, (KdfSettings{32, 2, 4, 2048, 8, 1, 100000}));
    EXPECT_EQ(env.default_profile, "ARGON2ID");
    {
        // The value has to be back at "2048" when this block ends, or the last read of the test
        // would throw too.
        ScopedEnv bad("SECURE_SCRYPT_N", "16k");
        try {
            read_kdf_environment();
            FAIL();
        } catch (const Error& err) {
            EXPECT_NE(std::string(err.what()).find("SECURE_SCRYPT_N"), std::string::npos);
        }
    }
    ScopedEnv empty("SECURE_KDF_PROFILE", "   ");
    EXPECT_EQ(read_kdf_environment().default_profile, "MULTI_V1");
}

TEST(Kdf, CostCeilingRefusesHostileProfilesBeforeDeriving) {
    // Most entries lie just past a limit: 65 where 64 passes, 2097152 where 1048576 passes. 3000
    // is not a power of two. Some break a limit only in combination: 16 times 8 for r and p, or n
    // 1048576 with r 16, which needs 2 GiB of scrypt memory instead of 1 GiB. The last number does
    // not fit 64 bits and must count as too large, not be ignored as "x" is.
    const char* hostile[] = {
        "MULTI_V1|argon_iter=65",           "MULTI_V1|argon_lanes=65",
        "MULTI_V1|scrypt_n=2097152",        "MULTI_V1|scrypt_n=3000",
        "MULTI_V1|scrypt_r=16|scrypt_p=8",  "MULTI_V1|scrypt_p=65",
        "MULTI_V1|scrypt_n=1048576|scrypt_r=16", "MULTI_V1|pbkdf2_iter=10000001",
        "ARGON2ID|argon_iter=99999999999999999999999",
    };
    for (const char* profile : hostile) {
        SCOPED_TRACE(profile);
        try {
            // Would take hours or exhaust memory if it were derived.
            derive_file_key("pw", seq16(), profile, "MULTI_V1", KdfSettings{});
            FAIL();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Key derivation settings exceed the supported limits");
        }
    }
    // The largest settings allowed, and every default, pass the check.
    EXPECT_NO_THROW(check_kdf_cost(KdfSettings{512, 64, 64, 1 << 20, 8, 8, 10'000'000}));
    EXPECT_NO_THROW(check_kdf_cost(KdfSettings{}));
    // A write profile never names settings this program would refuse to read.
    KdfEnvironment env;
    // 100 is above the 64 iterations allowed. It is refused and not lowered, unlike memory, which
    // is brought down to its bound.
    env.settings.argon_iter = 100;
    EXPECT_THROW(build_write_kdf_profile("MULTI_V1", env, 128), Error);
}
