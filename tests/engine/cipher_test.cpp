// Cipher suite: published vectors, values computed independently with python3-cryptography
// (tests/fixtures/engine/make_reference.py), buffer reuse, tampering and the chunk nonce rule.
#include "engine/cipher.h"
#include "engine/cipher_internal.h"
#include "engine/native_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

using namespace marvolane;

namespace {

// Takes hex of any even length; whether the key size suits the algorithm is decided by the cipher.
SecretBytes key_of(const std::string& hex) { return SecretBytes(from_hex(hex)); }

// Makes n consecutive byte values that wrap after 255, so seq(100, 12) is 100 to 111 and a run of
// 1000 repeats its pattern every 256 bytes.
Bytes seq(std::uint8_t start, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// 64 digits, a 32-byte key. The expected outputs below depend on this key and on every byte of the
// message.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kMsg = "Marvolane known-answer plaintext, 45 bytes.!!";

}  // namespace

TEST(Cipher, AesGcmPublishedVectors) {
    // GCM specification test cases 14 and 15 (256-bit keys, no associated data).
    struct Case {
        // All four fields are hex, and sealed is the ciphertext with the tag appended. In the
        // first case 16 bytes of plaintext give 32 bytes of output.
        std::string key, iv, plain, sealed;
    } cases[] = {
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
         "57ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
         "abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        Bytes sealed = encrypt_with_algorithm("AESGCM", key_of(c.key), from_hex(c.iv), from_hex(c.plain));
        EXPECT_EQ(to_hex(sealed), c.sealed);
        EXPECT_EQ(to_hex(decrypt_with_algorithm("AESGCM", key_of(c.key), from_hex(c.iv), sealed)), c.plain);
    }
}

TEST(Cipher, ChaCha20Poly1305Rfc8439CiphertextWithoutAad) {
    // RFC 8439 section 2.8.2 key, nonce and plaintext. Without its AAD the ciphertext is the RFC's;
    // the tag was computed independently with python3-cryptography.
    SecretBytes key = key_of("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
    Bytes nonce = from_hex("070000004041424344454647");
    std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    Bytes sealed = encrypt_with_algorithm("CHACHA20", key, nonce, plain);
    // The exact size is asserted first, since the two comparisons below cut the buffer 16 bytes
    // before its end.
    ASSERT_EQ(sealed.size(), plain.size() + 16);
    EXPECT_EQ(to_hex(Bytes(sealed.begin(), sealed.end() - 16)),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
              "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
              "6586cec64b6116");
    EXPECT_EQ(to_hex(Bytes(sealed.end() - 16, sealed.end())), "6a23a4681fd59456aea1d29f82477216");
}

TEST(Cipher, ThreeAlgorithmsMatchIndependentValues) {
    SecretBytes key = key_of(kKeyHex);
    // Nonce bytes 100 to 111. A fixed nonce is what makes the output repeatable enough to compare
    // with stored values.
    Bytes nonce = seq(100, 12);
    const std::pair<std::string, std::string> cases[] = {
        {"HYBRID",
         "fa817b88ef26c9f2b7dd81b8c5fb5ecc6bb2d49272552cf3301bd40f3f62280db427ea035280a787d7ad90d9962418668a45bc6dbd91d08"
         "0163469a3fc4c2b1f87a46f6743ef00db5a5ac7fe8b"},
        {"AESGCM",
         "057aac10168537f05b423486b51204d023ac757dee1ed302cbb0c5268fc6dd3cb8c974f56c70e2709880561edc69e6ead8f3af0d3977f8d"
         "10e045c2015"},
        {"CHACHA20",
         "7970c9bcf7c9173c9efe7e119dfeb6be11a8e143fa22cbddaa5e9fdc8e57b487e69986d58f583307fa9ce4ccc9c7aff94b86d4f0fa6d054"
         "2e3b8b87f7c"},
    };
    for (const auto& [alg, expected] : cases) {
        SCOPED_TRACE(alg);
        Bytes sealed = encrypt_with_algorithm(alg, key, nonce, kMsg);
        EXPECT_EQ(to_hex(sealed), expected);
        // The 45-byte message grows to 61 bytes with AESGCM and CHACHA20 and to 77 with HYBRID,
        // whose overhead is 32 bytes instead of 16.
        EXPECT_EQ(sealed.size(), kMsg.size() + algorithm_overhead(alg));
        EXPECT_EQ(as_view(decrypt_with_algorithm(alg, key, nonce, sealed)), kMsg);
    }
    // Pins the derivation itself. If either subkey changed, hybrid data sealed earlier could no
    // longer be opened.
    auto [ka, kc] = _derive_hybrid_subkeys(key);
    EXPECT_EQ(to_hex(ka.bytes()), "494a7e7dd6b6dcf660cc061c589e74acb5a0ded29de6d7fbeb7201e10cef65a6");
    EXPECT_EQ(to_hex(kc.bytes()), "5d931899c1cc7c47f178565c1b33e60ee795ee2351b125ad505d27697524ca51");
}

TEST(Cipher, UnknownNamesSealAsAesGcm) {
    SecretBytes key = key_of(kKeyHex);
    Bytes nonce = seq(100, 12);
    Bytes aes = encrypt_with_algorithm("AESGCM", key, nonce, kMsg);
    // A name that is not recognised is no error but selects AES-GCM. A misspelled algorithm
    // therefore shows only in the result, not as an exception.
    for (const char* name : {"aesgcm", "", "AES", "SOMETHING"}) EXPECT_EQ(encrypt_with_algorithm(name, key, nonce, kMsg), aes);
    // Letter case is ignored for the two other names, so lower-case spellings do not fall into the
    // AES-GCM default.
    EXPECT_EQ(encrypt_with_algorithm("hybrid", key, nonce, kMsg), encrypt_with_algorithm("HYBRID", key, nonce, kMsg));
    EXPECT_EQ(encrypt_with_algorithm("chacha20", key, nonce, kMsg), encrypt_with_algorithm("CHACHA20", key, nonce, kMsg));
}

TEST(Cipher, TamperWrongKeyWrongNonceFail) {
    SecretBytes key = key_of(kKeyHex);
    // A well-formed 32-byte key with only its last bit set, so the refusal comes from
    // authentication and not from the key length.
    SecretBytes other = key_of(std::string(63, '0') + "1");
    Bytes nonce = seq(1, 12);
    for (auto alg : SUPPORTED_ALGORITHMS) {
        SCOPED_TRACE(std::string(alg));
        Bytes sealed = encrypt_with_algorithm(alg, key, nonce, kMsg);
        EXPECT_THROW(decrypt_with_algorithm(alg, other, nonce, sealed), CipherAuthError);
        // seq(2, 12) has the right nonce length but different values from seq(1, 12).
        EXPECT_THROW(decrypt_with_algorithm(alg, key, seq(2, 12), sealed), CipherAuthError);
        // For the 61 bytes of AESGCM the positions are 0, 30 and 60: start and middle of the
        // ciphertext and the last byte of the tag.
        for (std::size_t pos : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
            Bytes bad = sealed;
            bad[pos] ^= 0x01;
            EXPECT_THROW(decrypt_with_algorithm(alg, key, nonce, bad), CipherAuthError);
        }
        // One byte shorter than the overhead, that is 15 or 31 bytes: too little to hold even an
        // empty message.
        Bytes truncated(sealed.begin(), sealed.begin() + static_cast<long>(algorithm_overhead(alg)) - 1);
        EXPECT_THROW(decrypt_with_algorithm(alg, key, nonce, truncated), CipherAuthError);
        // When decrypting, a nonce of the wrong length is reported with the same exception as a
        // failed tag.
        EXPECT_THROW(decrypt_with_algorithm(alg, key, Bytes(8), sealed), CipherAuthError);
    }
    // 16 bytes would be a valid AES-128 key in general, but the suite takes 32-byte keys only and
    // refuses instead of switching the variant.
    EXPECT_THROW(encrypt_with_algorithm("AESGCM", SecretBytes(Bytes(16)), nonce, kMsg), Error);
}

TEST(Cipher, BufferApiSealsInPlaceAndReusesContexts) {
    SecretBytes key = key_of(kKeyHex);
    for (auto alg : SUPPORTED_ALGORITHMS) {
        SCOPED_TRACE(std::string(alg));
        // One object serves all iterations, so state left over from an earlier seal or open would
        // show up as a mismatch in a later one.
        AeadCipher cipher(alg, key);
        std::size_t over = cipher.overhead();
        // Sized for the largest plaintext plus the overhead, because sealing writes behind the
        // text in the same buffer.
        Bytes buf(1000 + over);
        Bytes base = seq(7, 12);
        Bytes nonce(12);
        for (std::uint64_t i = 0; i < 5; ++i) {
            // Different lengths through the same contexts, including empty input.
            std::size_t n = i == 0 ? 0 : 1000 - i * 3;
            // The lengths are 0, 997, 994, 991 and 988. Starting the pattern at i gives each
            // non-empty round different bytes, so old data in the buffer cannot pass for the new
            // result.
            Bytes plain = seq(static_cast<std::uint8_t>(i), n);
            // Every round gets its own nonce from the base and the index, as the records of a file
            // do.
            encode_chunk_nonce(base.data(), i, nonce.data());
            std::copy(plain.begin(), plain.end(), buf.begin());
            ASSERT_EQ(cipher.seal(nonce.data(), 12, buf.data(), n, buf.data()), n + over);
            // Copied out now, because the open below overwrites the buffer with plaintext.
            Bytes sealed(buf.begin(), buf.begin() + static_cast<long>(n + over));
            // The buffer interface and the one-shot function must give identical bytes, so either
            // can read what the other wrote.
            EXPECT_EQ(sealed, encrypt_with_algorithm(alg, key, nonce, plain));
            // Takes the full sealed length and returns the plaintext length, which is shorter by
            // the overhead.
            ASSERT_EQ(cipher.open(nonce.data(), 12, buf.data(), n + over, buf.data()), n);
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
        }
        // A failed open leaves no plaintext behind in the caller's buffer.
        Bytes plain(64, 0x41);
        Bytes sealed = cipher.seal(base, plain.data(), plain.size());
        // Changes a byte near the front, so the tag no longer matches.
        sealed[3] ^= 0x80;
        Bytes out(64, 0x00);
        EXPECT_THROW(cipher.open(base.data(), 12, sealed.data(), sealed.size(), out.data()), CipherAuthError);
        // The output started as zeros, so this holds both when nothing was written and when
        // plaintext was written and then wiped.
        EXPECT_EQ(out, Bytes(64, 0x00));
    }
}

TEST(Cipher, ChunkNonceRule) {
    // The last 8 bytes are a big-endian counter to which the index is added modulo 2^64; the first
    // 4 bytes never change. Index 0 gives the base itself. Here the counter is at its maximum, so
    // index 1 wraps it to zero without a carry into the 0d before it. Within one base, different
    // indexes therefore give different nonces.
    Bytes base = from_hex("0a0b0c0dffffffffffffffff");
    EXPECT_EQ(to_hex(encode_chunk_nonce(base, 0)), "0a0b0c0dffffffffffffffff");
    EXPECT_EQ(to_hex(encode_chunk_nonce(base, 1)), "0a0b0c0d0000000000000000");
    // 1 + 0x1ff = 0x200, so the carry passes from the lowest byte into the next.
    EXPECT_EQ(to_hex(encode_chunk_nonce(from_hex("000000000000000000000001"), 0x1ff)),
              "000000000000000000000200");
    // Adding UINT64_MAX is the same as subtracting 1 modulo 2^64: 0x000000ff00000000 becomes
    // 0x000000feffffffff.
    EXPECT_EQ(to_hex(encode_chunk_nonce(from_hex("11223344000000ff00000000"), UINT64_MAX)),
              "11223344000000feffffffff");
    EXPECT_THROW(encode_chunk_nonce(Bytes(11), 0), Error);
}

TEST(NativeBackend, SoftwareFallbackOnThisPlatform) {
    NativeBackendStatus s = backend_status();
    EXPECT_FALSE(s.available);
    EXPECT_EQ(s.version, "software-fallback");
    EXPECT_EQ(s.path, "");
    // The second argument is a size in MiB held between 1 and 64: 32 gives 33554432 bytes, 0 is
    // raised to 1 and 100 is lowered to 64. The first argument does not limit the result, as 5
    // still gives the full 64 MiB.
    EXPECT_EQ(recommended_chunk_bytes(123456789, 32), 33554432u);
    EXPECT_EQ(recommended_chunk_bytes(0, 0), 1048576u);
    EXPECT_EQ(recommended_chunk_bytes(5, 100), 67108864u);
    // Key and nonce have the usual AES-256-GCM lengths, so the failure comes from the absent
    // backend and not from bad input.
    Bytes k(32), n(12), p(5);
    try {
        encrypt_aesgcm(k, n, p);
        FAIL() << "native call succeeded without a library";
    } catch (const NativeBackendError& e) {
        EXPECT_STREQ(e.what(), "native backend unavailable");
    }
    // Creating a session fails at once, so no unusable session object can exist.
    EXPECT_THROW(AesGcmSession session(k), NativeBackendError);
    EXPECT_THROW(session_encrypt_aesgcm(nullptr, n, p), NativeBackendError);
}

TEST(NativeBackend, CandidateTrustRules) {
    namespace fs = std::filesystem;
    marvolane::testing::TempDir dir;
    fs::path trusted = dir / "native";
    fs::path elsewhere = dir / "other";
    fs::create_directories(trusted);
    fs::create_directories(elsewhere);
    // Each call truncates the file, so a later checksum replaces the earlier one. The stream is a
    // temporary and is closed at the end of the statement, before the next check reads the file.
    auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
    // The content need not be loadable: the decision rests on location, file name and checksum
    // alone.
    const std::string lib = "not really a library";
    const std::string digest = sha256_hex(lib);
    fs::path good = trusted / "orvakin.dll";
    write(good, lib);
    std::vector<fs::path> folders = {trusted};

    EXPECT_FALSE(native_candidate_trusted(good, folders));  // no checksum file
    // 63 of the 64 digits, each of them correct. A shortened digest must not count as a matching
    // prefix.
    write(trusted / "orvakin.dll.sha256", digest.substr(0, 63) + "  orvakin.dll\n");
    EXPECT_FALSE(native_candidate_trusted(good, folders));  // short digest
    write(trusted / "orvakin.dll.sha256", sha256_hex("another file") + "  orvakin.dll\n");
    EXPECT_FALSE(native_candidate_trusted(good, folders));  // another file's digest
    std::string upper_digest = digest;
    for (auto& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Same digest in capitals, followed by the file name as sha256sum writes it. The comparison
    // ignores letter case.
    write(trusted / "orvakin.dll.sha256", upper_digest + "  orvakin.dll\n");
    EXPECT_TRUE(native_candidate_trusted(good, folders));

    // The same file and checksum in a folder outside the trusted ones.
    write(elsewhere / "orvakin.dll", lib);
    // The digest is correct, so only the folder can be the reason for the refusal.
    write(elsewhere / "orvakin.dll.sha256", digest + "\n");
    EXPECT_FALSE(native_candidate_trusted(elsewhere / "orvakin.dll", folders));
    // A link from the trusted folder to the outside file resolves outside.
    fs::create_symlink(elsewhere / "orvakin.dll", trusted / "linked.dll");
    // The checksum beside the link matches the content as well, which leaves the resolved location
    // as the deciding point.
    write(trusted / "linked.dll.sha256", digest + "\n");
    EXPECT_FALSE(native_candidate_trusted(trusted / "linked.dll", folders));
    // Not a ".dll".
    write(trusted / "orvakin.so", lib);
    // Folder and digest are both right here; the extension alone rules the file out.
    write(trusted / "orvakin.so.sha256", digest + "\n");
    EXPECT_FALSE(native_candidate_trusted(trusted / "orvakin.so", folders));

    // The function only builds paths and returns all three whether or not they exist. The order is
    // part of the contract: the application folder comes before the two code folders.
    auto c = native_candidate_paths("/app", "/code");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], fs::path("/app/native/orvakin.dll"));
    EXPECT_EQ(c[1], fs::path("/code/native/build/orvakin.dll"));
    EXPECT_EQ(c[2], fs::path("/code/assets/orvakin.dll"));
}
