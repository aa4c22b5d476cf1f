// Container format: byte-exact headers against containers written independently by
// tests/fixtures/engine/make_reference.py, the header signature and its check order, the sealed
// private metadata, the parsers on damaged input, magic tests and name sanitising.
#include "engine/container.h"
#include "engine/container_internal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/cipher.h"
#include "engine/kdf.h"
#include "engine/streaming.h"
#include "store/config.h"
#include "support/temp_dir.h"

using namespace marvolane;
namespace fs = std::filesystem;
using marvolane::testing::TempDir;

namespace {

// Low costs keep the many derivations in these tests short. The text itself names every cost, and
// it is compared verbatim in the headers below.
const char* kSmall = "MULTI_V1|argon_mb=16|argon_iter=1|argon_lanes=2|scrypt_n=1024|scrypt_r=8|scrypt_p=1|pbkdf2_iter=100000";

fs::path fixture(const std::string& name) { return fs::path(MARVOLANE_SOURCE_DIR) / "tests/fixtures/engine" / name; }

// A file that cannot be opened gives an empty string, not an error, so a missing fixture shows up
// in the later comparisons.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps newline bytes as they are, and the temporary stream is closed before the next
// statement reads the file.
void spit(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// Most significant byte first: 258 becomes 00 00 01 02. The casts keep the low 8 bits of each
// shifted value.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Four magic bytes and four length bytes come before the JSON, which is why the tests expect
// header_size to be 8 more than the header text.
std::string container_bytes(const std::string& header) { return "SCV1" + be32(static_cast<std::uint32_t>(header.size())) + header; }

// Decrypts the chunk records of a current container held in memory.
std::string open_body(const std::string& file, const ParsedFile& parsed, const SecretBytes& data_key) {
    AeadCipher cipher(parsed.metadata.algorithm, data_key);
    std::string out;
    // header_size already counts magic and length field, so this is the offset of the first
    // record.
    std::size_t pos = parsed.header_size;
    std::uint64_t index = 0;
    Bytes nonce(12), buf;
    // The decoy trailer follows the last record. Without taking it off, its bytes would be read as
    // a further record length.
    std::size_t end = file.size() - static_cast<std::size_t>(parsed.metadata.decoy_trailer_len);
    while (pos < end) {
        // Each record starts with a 4-byte big-endian length. Going through uint8_t stops a byte
        // of 0x80 or more from being sign-extended and spoiling the sum.
        auto len = static_cast<std::size_t>(static_cast<std::uint8_t>(file[pos]) << 24 |
                                            static_cast<std::uint8_t>(file[pos + 1]) << 16 |
                                            static_cast<std::uint8_t>(file[pos + 2]) << 8 | static_cast<std::uint8_t>(file[pos + 3]));
        pos += 4;
        // The index advances after use, so the first record has index 0 and is opened with the
        // base nonce itself. Records opened in another order would fail to authenticate.
        encode_chunk_nonce(parsed.metadata.chunk_nonce.data(), index++, nonce.data());
        buf.resize(len);
        std::size_t n = cipher.open(nonce.data(), 12, reinterpret_cast<const std::uint8_t*>(file.data() + pos), len, buf.data());
        // Only n bytes are plaintext; len also covers the overhead of the record.
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        pos += len;
    }
    return out;
}

// Smallest metadata that makes a complete header: not bound to an account, nothing sealed and no
// signature. Repeated byte values make the base64 text easy to recognise in the expected strings.
EncryptionMetadata sample_metadata() {
    EncryptionMetadata m;
    m.algorithm = "AESGCM";
    m.kdf_profile = kSmall;
    m.salt = Bytes(16, 0x11);
    m.chunk_nonce = Bytes(12, 0x22);
    m.user_wrap_nonce = Bytes(12, 0x33);
    // 48 bytes, the size of a 32-byte key plus the 16-byte tag of AES-GCM. It is filler and cannot
    // be unwrapped.
    m.wrapped_user_key = Bytes(48, 0x44);
    m.chunk_size = 33554432;
    // Private text that build_header has to leave out; the layout test compares the whole header
    // and would show it.
    m.watermark = "must not appear";
    return m;
}

}  // namespace

TEST(Container, ReadsIndependentlyWrittenContainersAndRebuildsTheirHeadersByteForByte) {
    struct Case {
        const char* file;
        const char* file_key;
        const char* plaintext;
        const char* algorithm;
        const char* name;
    } cases[] = {
        {"scv1_hybrid.bin", "c9d6213dda8d5e0d8d738a61bd8b73fbe84274cfba9850b0dbe5bfb992202bed",
         "948ff3b2bab5257cc9a658b437de7730f765f4ae5b5238ecefcb7bba8812e34455918d27db816cca", "HYBRID",
         "r\xc3\xa9sum\xc3\xa9\xf0\x9f\x98\x80.pdf"},
        {"scv1_aesgcm.bin", "a610d8849a9f6bd06058e02d21a95892e67ad9d01147fcf1ee951223ca1af736",
         "0df45c61b4a5cf010129af2150ce78213ef3ffb17c77995b117c22709e43e4f6", "AESGCM", "name.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string file = slurp(fixture(c.file));
        ParsedFile parsed = parse_new_format(fixture(c.file));
        const EncryptionMetadata& m = parsed.metadata;
        EXPECT_EQ(m.algorithm, c.algorithm);
        EXPECT_EQ(m.kdf_profile, kSmall);
        // With 16-byte chunks even the short plaintexts span several records, 40 bytes as 16 + 16
        // + 8 and 32 bytes as two, so the nonce counter is tested too.
        EXPECT_EQ(m.chunk_size, 16);
        // Private fields stay empty after parsing and are filled only once the data key opens the
        // sealed part.
        EXPECT_TRUE(m.watermark.empty());
        EXPECT_FALSE(needs_metadata_repack(fixture(c.file)));
        EXPECT_TRUE(is_encrypted_file(fixture(c.file)));

        // Our writer gives exactly the bytes of the other implementation.
        EXPECT_EQ(build_header(m), file.substr(8, parsed.header_size - 8));

        // Password and salt give the file key, which checks the signature and unwraps the data
        // key. The data key in turn opens both the private metadata and the body.
        SecretBytes file_key = derive_file_key("Correct-Horse-1", m.salt, m.kdf_profile, "MULTI_V1", KdfSettings{});
        EXPECT_EQ(to_hex(file_key.bytes()), c.file_key);
        EXPECT_NO_THROW(verify_header_signature(m, file_key));
        SecretBytes data_key = unwrap_data_key(m, file_key);
        EncryptionMetadata opened = _open_private_metadata(m, data_key);
        EXPECT_EQ(opened.original_name, c.name);
        EXPECT_EQ(opened.created_at, "2025-03-01T14:05:09");
        EXPECT_EQ(to_hex(to_bytes(open_body(file, parsed, data_key))), c.plaintext);
    }
    ParsedFile hybrid = parse_new_format(fixture("scv1_hybrid.bin"));
    // Hybrid wrapping adds 32 bytes to the 32-byte data key.
    EXPECT_EQ(hybrid.metadata.wrapped_user_key.size(), 64u);
    EXPECT_EQ(hybrid.metadata.account_wrap_nonce.size(), 12u);
    // The empty fourth argument gives the same key as "MULTI_V1" did in the loop, because the
    // profile text already names the scheme. A different key would fail in the unwrap.
    EXPECT_EQ(_open_private_metadata(hybrid.metadata, unwrap_data_key(hybrid.metadata, derive_file_key(
                                                          "Correct-Horse-1", hybrid.metadata.salt, kSmall, "", {})))
                  .owner,
              "\xc3\x96zge");
}

TEST(Container, PrivateMetadataJsonIsByteExact) {
    EncryptionMetadata m = sample_metadata();
    m.algorithm = "CHACHA20";
    // JSON escapes work on UTF-16 units, so the last character, U+1F600, needs two: 0xF600 above
    // 0x10000 splits into d83d and de00.
    m.watermark = "owner | 2025-03-01 14:05 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    m.owner = "\xc3\x96zge";
    // Quotes turn into underscores and the tab is dropped, which gives "_final_.pdf" in the sealed
    // text.
    m.original_name = "r\xc3\xa9sum\xc3\xa9 \"final\"\t.pdf";
    m.created_at = "2025-03-01T14:05:09";
    // Holds backslashes and the DEL byte. The path is stored as given and only escaped, unlike the
    // name, which is sanitised.
    m.source_path = "C:\\Users\\\xc3\x96zge\\r\xc3\xa9sum\xc3\xa9.pdf\x7f";
    SecretBytes data_key(Bytes(32, 0x5a));
    // Fills the nonce and the ciphertext inside m; its clear fields stay available for the
    // comparisons below.
    _seal_private_metadata(m, data_key);
    ASSERT_EQ(m.private_meta_nonce.size(), 12u);
    // The private part is sealed with the algorithm of the container itself, so decrypting it
    // under another name would fail.
    Bytes plain = decrypt_with_algorithm("CHACHA20", data_key, m.private_meta_nonce, m.encrypted_private_metadata);
    // json.dumps(..., separators=(",", ":"), ensure_ascii=True) of the same values; the name went
    // through safe_metadata_filename (quote and tab handled).
    EXPECT_EQ(as_view(plain),
              "{\"watermark\":\"owner | 2025-03-01 14:05 \\u00e9\\u20ac\\ud83d\\ude00\",\"owner\":\"\\u00d6zge\","
              "\"original_name\":\"r\\u00e9sum\\u00e9 _final_.pdf\",\"created_at\":\"2025-03-01T14:05:09\","
              "\"source_path\":\"C:\\\\Users\\\\\\u00d6zge\\\\r\\u00e9sum\\u00e9.pdf\\u007f\"}");

    EncryptionMetadata cleared = m;
    cleared.watermark = cleared.owner = cleared.created_at = cleared.source_path = "";
    // A stale value rather than an empty one, to show that opening overwrites what was there and
    // does not merely fill gaps.
    cleared.original_name = "old.txt";
    EncryptionMetadata opened = _open_private_metadata(cleared, data_key);
    EXPECT_EQ(opened.watermark, m.watermark);
    EXPECT_EQ(opened.source_path, m.source_path);
    EXPECT_EQ(opened.original_name, "r\xc3\xa9sum\xc3\xa9 _final_.pdf");
    // Nothing sealed: unchanged. Sealed under another key: authentication failure.
    cleared.private_meta_nonce.clear();
    // An empty nonce alone means that nothing is sealed, even though the ciphertext is still in
    // place. The old name therefore survives.
    EXPECT_EQ(_open_private_metadata(cleared, data_key), cleared);
    EXPECT_THROW(_open_private_metadata(m, SecretBytes(Bytes(32, 0x5b))), CipherAuthError);
}

TEST(Container, HeaderLayoutAndPayload) {
    EncryptionMetadata m = sample_metadata();
    std::string header = build_header(m);
    // The whole text is compared, so the order of the keys, the missing blanks and the empty
    // strings for absent values are all fixed. Sixteen bytes of 0x11 encode to 22 characters plus
    // "==", while the 12-byte nonces need no padding.
    EXPECT_EQ(header,
              "{\"version\":1,\"algorithm\":\"AESGCM\",\"kdf_profile\":\"" + std::string(kSmall) +
                  "\",\"salt\":\"EREREREREREREREREREREQ==\",\"chunk_nonce\":\"IiIiIiIiIiIiIiIi\",\"user_wrap_nonce\":"
                  "\"MzMzMzMzMzMzMzMz\",\"account_wrap_nonce\":\"\",\"wrapped_user_key\":\"" +
                  base64_encode(Bytes(48, 0x44)) +
                  "\",\"wrapped_account_key\":\"\",\"chunk_size\":33554432,\"private_meta_nonce\":\"\","
                  "\"private_metadata\":\"\",\"header_signature\":\"\",\"decoy_trailer_len\":0}");
    // The signed text has its keys in alphabetical order, unlike the header, and leaves out
    // header_signature. Reordering or adding a key here would invalidate the signatures of
    // existing files.
    EXPECT_EQ(_header_authenticated_payload(m),
              "{\"account_wrap_nonce\":\"\",\"algorithm\":\"AESGCM\",\"chunk_nonce\":\"IiIiIiIiIiIiIiIi\","
              "\"chunk_size\":33554432,\"decoy_trailer_len\":0,\"kdf_profile\":\"" +
                  std::string(kSmall) +
                  "\",\"private_meta_nonce\":\"\",\"private_metadata\":\"\",\"salt\":\"EREREREREREREREREREREQ==\","
                  "\"user_wrap_nonce\":\"MzMzMzMzMzMzMzMz\",\"version\":1,\"wrapped_account_key\":\"\",\"wrapped_user_key\":\"" +
                  base64_encode(Bytes(48, 0x44)) + "\"}");
    // Parsing gives back every clear field; the signature is not part of its own payload.
    EncryptionMetadata back = parse_header_bytes(header, 1);
    // The header never carried the watermark, so it has to go before the two can be equal. The
    // fallback chunk size of 1 passed above was not used, because the header states its own.
    m.watermark.clear();
    EXPECT_EQ(back, m);
    m.header_signature = Bytes(32, 1);
    EXPECT_EQ(_header_authenticated_payload(m), _header_authenticated_payload(back));
}

TEST(Container, NewContainerRoundTripAndCheckOrder) {
    TempDir dir;
    NewContainerInput in;
    // Lower case on purpose: the metadata must come back with the normalised name "HYBRID".
    in.algorithm = "hybrid";
    in.kdf_profile = kSmall;
    // Setting the optional key binds the container to an account, so the data key is wrapped a
    // second time.
    in.account_key = SecretBytes(Bytes(32, 0x77));
    in.watermark = "owner | 2025-03-01 14:05";
    in.owner = "owner";
    in.original_name = "../../etc/<passwd>";
    in.created_at = "2025-03-01T14:05:09";
    in.chunk_size = 1048576;
    // Returns the data key beside the metadata, which lets the test compare later unwraps with the
    // original.
    NewContainerKeys keys = create_container_metadata("Pw-12345!", in);
    const EncryptionMetadata& m = keys.metadata;
    EXPECT_EQ(m.algorithm, "HYBRID");
    // Only the part after the last slash, "<passwd>", is kept, and both angle brackets become
    // underscores.
    EXPECT_EQ(m.original_name, "_passwd_");
    EXPECT_EQ(m.wrapped_user_key.size(), 64u);
    EXPECT_EQ(m.wrapped_account_key.size(), 64u);
    EXPECT_EQ(m.header_signature.size(), 32u);

    std::string header = build_header(m);
    // The quotes belong to the search text, so a key is looked for and not a stray word inside
    // some value.
    for (const char* secret_key : {"\"watermark\"", "\"owner\"", "\"original_name\"", "\"created_at\"", "\"source_path\""})
        EXPECT_EQ(header.find(secret_key), std::string::npos) << secret_key;
    EXPECT_EQ(header.find("passwd"), std::string::npos);
    fs::path path = dir / "file.scv1";
    spit(path, container_bytes(header));
    EXPECT_FALSE(needs_metadata_repack(path));
    ParsedFile parsed = parse_new_format(path);
    EXPECT_EQ(parsed.header_size, 8 + header.size());

    // Derivations are the slow part: remember them per password, salt and profile.
    std::map<std::string, SecretBytes> derived;
    auto open_with = [&](const EncryptionMetadata& md, const std::string& password) {
        // The key covers everything the derivation depends on in this test. A changed salt leads
        // to a new derivation, whereas a changed chunk size reuses the stored key.
        std::string id = password + "|" + to_hex(md.salt) + "|" + md.kdf_profile;
        if (!derived.count(id))
            derived[id] = derive_file_key(password, md.salt, md.kdf_profile, "MULTI_V1", KdfSettings{});
        SecretBytes fk = derived[id];
        SecretBytes dk = unwrap_data_key(md, fk);  // wrong password fails here
        // Comes after the unwrap so that a wrong password and a changed header stay
        // distinguishable, and before the private metadata is opened. In the other order, a
        // flipped byte in that sealed part would surface as CipherAuthError instead of the
        // integrity message.
        verify_header_signature(md, fk);
        return _open_private_metadata(md, dk);
    };
    EXPECT_EQ(open_with(parsed.metadata, "Pw-12345!").watermark, in.watermark);
    EXPECT_THROW(open_with(parsed.metadata, "Pw-12345?"), CipherAuthError);
    // The account key reaches the same data key without the password and without its slow
    // derivation.
    EXPECT_EQ(unwrap_account_data_key(parsed.metadata, *in.account_key), keys.data_key);

    // Fields the unwrap does not use are covered by the signature; those it uses fail the unwrap first.
    auto integrity = [&](auto change) {
        // Works on a copy, so each change starts from the intact parsed header and the changes do
        // not add up.
        EncryptionMetadata md = parsed.metadata;
        change(md);
        return md;
    };
    // None of these five fields takes part in deriving or unwrapping a key. The password therefore
    // still works, and only the signature can notice the change.
    for (auto md : {integrity([](EncryptionMetadata& x) { x.chunk_size += 1; }),
                    integrity([](EncryptionMetadata& x) { x.decoy_trailer_len = 400; }),
                    integrity([](EncryptionMetadata& x) { x.chunk_nonce[0] ^= 1; }),
                    integrity([](EncryptionMetadata& x) { x.version = 2; }),
                    integrity([](EncryptionMetadata& x) { x.encrypted_private_metadata[0] ^= 1; })}) {
        try {
            open_with(md, "Pw-12345!");
            FAIL();
        } catch (const CipherAuthError&) {
            FAIL() << "reported as a wrong password";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Encrypted file integrity check failed");
        }
    }
    // Another salt gives another file key, so the unwrap fails before the signature is looked at.
    EXPECT_THROW(open_with(integrity([](EncryptionMetadata& x) { x.salt[0] ^= 1; }), "Pw-12345!"), CipherAuthError);
    // The 64-byte hybrid wrapping is read as AES-GCM under this name and does not authenticate.
    EXPECT_THROW(open_with(integrity([](EncryptionMetadata& x) { x.algorithm = "AESGCM"; }), "Pw-12345!"), CipherAuthError);
    // An unsigned header is accepted, and marked for repacking.
    EncryptionMetadata unsigned_md = parsed.metadata;
    unsigned_md.header_signature.clear();
    EXPECT_NO_THROW(open_with(unsigned_md, "Pw-12345!"));
    spit(path, container_bytes(build_header(unsigned_md)));
    // The private part is still sealed, so here the missing signature alone asks for the repack.
    EXPECT_TRUE(needs_metadata_repack(path));

    // Not account-bound: both account fields are "".
    in.account_key.reset();
    // Without an account key the two fields stay in the header with empty values, so the set of
    // keys is the same for both kinds of container.
    std::string plain_header = build_header(create_container_metadata("Pw-12345!", in).metadata);
    EXPECT_NE(plain_header.find("\"account_wrap_nonce\":\"\""), std::string::npos);
    EXPECT_NE(plain_header.find("\"wrapped_account_key\":\"\""), std::string::npos);
    in.kdf_profile = "MULTI_V1";  // settings must be named in a new container
    EXPECT_THROW(create_container_metadata("Pw-12345!", in), Error);
}

TEST(Container, OldHeadersAndDefaults) {
    // An old header: clear private fields, no signature, bare profile, no chunk size.
    const std::string key48 = b64e(Bytes(48, 0x44));
    // Besides leaving keys out, this header has null for the trailer length and the signature,
    // which must be read like absent values.
    std::string old = R"({"algorithm":"AESGCM","salt":"EREREREREREREREREREREQ==","chunk_nonce":"IiIiIiIiIiIiIiIi",)"
                      R"("user_wrap_nonce":"MzMzMzMzMzMzMzMz","account_wrap_nonce":"","wrapped_user_key":")" + key48 + R"(",)"
                      R"("wrapped_account_key":"","watermark":"w \u00e9","owner":"o","original_name":"n.txt",)"
                      R"("created_at":"2024-01-01T00:00:00","source_path":"/x","decoy_trailer_len":null,)"
                      R"("private_meta_nonce":"","header_signature":null})";
    // The second argument stands in for the chunk size that the header lacks, 4 MiB here.
    EncryptionMetadata m = parse_header_bytes(old, 4194304);
    EXPECT_EQ(m.version, 1);
    // A missing profile means ARGON2ID, not the scheme used for new containers. Changing this
    // default would derive wrong keys for old files.
    EXPECT_EQ(m.kdf_profile, "ARGON2ID");
    EXPECT_EQ(m.chunk_size, 4194304);
    EXPECT_EQ(m.watermark, "w \xc3\xa9");
    EXPECT_EQ(m.original_name, "n.txt");
    EXPECT_EQ(m.source_path, "/x");
    EXPECT_EQ(m.decoy_trailer_len, 0);
    EXPECT_TRUE(m.header_signature.empty());
    EXPECT_EQ(m.wrapped_user_key, Bytes(48, 0x44));
    // Without algorithm the default is HYBRID; the configured chunk size comes from the provider.
    std::string minimal = R"({"salt":"EREREREREREREREREREREQ==","chunk_nonce":"IiIiIiIiIiIiIiIi",)"
                          R"("user_wrap_nonce":"MzMzMzMzMzMzMzMz","account_wrap_nonce":"","wrapped_user_key":")" +
                          key48 + R"(","wrapped_account_key":""})";
    set_default_chunk_size_provider([] { return std::int64_t{777}; });
    EXPECT_EQ(parse_header_bytes(minimal).chunk_size, 777);
    // The provider is global state; left in place, it would feed 777 into the checks that follow.
    set_default_chunk_size_provider(nullptr);
    {
        // Without a provider the configured size is read (the store first, then the environment).
        marvolane::testing::IsolatedHome home;
        marvolane::testing::ScopedEnv chunk("SECURE_CHUNK_MB", "8");
        EXPECT_EQ(parse_header_bytes(minimal).chunk_size, 8 * 1048576);
        // Store and environment now disagree, and the parser has to follow the store.
        set_config("performance_chunk_size_mb", "2");
        EXPECT_EQ(parse_header_bytes(minimal).chunk_size, get_configured_chunk_size(0));
        // Guards the comparison above, which would also hold if both sides had ignored the store
        // and read 8 from the environment.
        EXPECT_NE(parse_header_bytes(minimal).chunk_size, 8 * 1048576);
    }
    // An explicit fallback needs neither provider nor configuration.
    EXPECT_EQ(parse_header_bytes(minimal, 5).algorithm, "HYBRID");
}

TEST(Container, DamagedHeadersFailCleanly) {
    std::string good = build_header(sample_metadata());
    // Returns a changed copy of the good header. The check on pos reports a search text that no
    // longer occurs after a change of the layout, since the case would otherwise test nothing.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        auto pos = s.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        return s.replace(pos, from.size(), to);
    };
    // Covers text that is no JSON object, trailing bytes, missing keys, base64 with a foreign
    // character or too little padding, wrong value types, numbers out of range and broken UTF-8.
    // The value 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit size. The last
    // entry nests 5000 arrays and must end in an exception, not in exhausted stack.
    const std::string cases[] = {
        "",
        "[]",
        "{",
        good + "x",
        replaced("\"salt\":\"EREREREREREREREREREREQ==\",", ""),
        replaced("\"wrapped_account_key\":\"\",", ""),
        replaced("EREREREREREREREREREREQ==", "ERERER!REREREREREREREQ=="),
        replaced("EREREREREREREREREREREQ==", "EREREREREREREREREREREQ="),
        replaced("\"salt\":\"EREREREREREREREREREREQ==\"", "\"salt\":17"),
        replaced("\"chunk_size\":33554432", "\"chunk_size\":\"32\""),
        replaced("\"chunk_size\":33554432", "\"chunk_size\":1.5"),
        replaced("\"chunk_size\":33554432", "\"chunk_size\":0"),
        replaced("\"chunk_size\":33554432", "\"chunk_size\":-5"),
        replaced("\"chunk_size\":33554432", "\"chunk_size\":18446744073709551615"),
        replaced("\"decoy_trailer_len\":0", "\"decoy_trailer_len\":-1"),
        replaced("\"algorithm\":\"AESGCM\"", "\"algorithm\":[1]"),
        replaced("\"header_signature\":\"\"", "\"header_signature\":{}"),
        replaced("AESGCM", "AES\xff\xfeGCM"),
        replaced("AESGCM", "AES\xc3GCM"),
        std::string(5000, '[') + std::string(5000, ']'),
    };
    for (const auto& raw : cases) {
        // The trace is cut to 80 characters because the nested case alone has 10000.
        SCOPED_TRACE(raw.substr(0, 80));
        // Every kind of damage ends in the same exception type, so JSON or base64 errors must not
        // escape from the parser.
        EXPECT_THROW(parse_header_bytes(raw, 1), ContainerFormatError);
    }
}

TEST(Container, FileParsersAndMagic) {
    TempDir dir;
    std::string header = build_header(sample_metadata());
    // The flag says what the magic test should answer. Four bytes decide it: "SEC4" with nothing
    // behind it counts as a container, and lower-case letters do not match.
    struct Case {
        std::string name, content;
        bool container;
    } cases[] = {
        {"empty", "", false},
        {"short", "SCV", false},
        {"other", "PK\x03\x04 zip", false},
        {"lower", "scv1....", false},
        {"scv1", container_bytes(header), true},
        {"sec4", "SEC4", true},
        {"sec5", "SEC5" + be32(2) + "{}", true},
    };
    for (const auto& c : cases) {
        spit(dir / c.name, c.content);
        EXPECT_EQ(is_encrypted_file(dir / c.name), c.container) << c.name;
        // Returns the leading bytes whatever they are, so "SCV" comes back as three characters and
        // an empty file as an empty string.
        EXPECT_EQ(get_encrypted_file_magic(dir / c.name), c.content.substr(0, 4));
    }
    // For the two older formats the magic alone is enough, as this file has no header at all.
    EXPECT_TRUE(needs_metadata_repack(dir / "sec4"));
    EXPECT_TRUE(needs_metadata_repack(dir / "sec5"));
    EXPECT_TRUE(needs_metadata_repack(dir / "scv1"));  // no signature, nothing sealed
    EXPECT_FALSE(needs_metadata_repack(dir / "other"));
    // A missing path answers no instead of throwing, so callers may ask before they know that the
    // file exists.
    EXPECT_FALSE(needs_metadata_repack(dir / "missing"));
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(is_encrypted_file(dir / "folder"));
    EXPECT_FALSE(needs_metadata_repack(dir / "folder"));
    EXPECT_FALSE(is_encrypted_file(dir / "missing"));

    // "sec5" is a container by its magic but belongs to the other parser, and gets the same
    // message as a foreign file.
    for (const char* name : {"other", "short", "sec5", "empty"}) {
        try {
            parse_new_format(dir / name);
            FAIL() << name;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Encrypted file format is not supported");
        }
    }
    // The reverse case: the parser for the older format does not take a current container.
    EXPECT_THROW(parse_legacy_v5(dir / "scv1"), Error);
    // "SEC5" with the same header keys; its body follows the header.
    spit(dir / "v5", "SEC5" + be32(static_cast<std::uint32_t>(header.size())) + header + std::string(40, 'x'));
    // The 40 filler bytes after the header are not examined; parsing stops where the body begins.
    ParsedFile v5 = parse_legacy_v5(dir / "v5");
    EXPECT_EQ(v5.header_size, 8 + header.size());
    EXPECT_EQ(v5.metadata.chunk_size, 33554432);

    // A length field larger than the file is refused before anything of that size is allocated.
    spit(dir / "huge", "SCV1" + be32(0xFFFFFFFFu) + header);
    // The field claims 4294967295 bytes, far more than the file holds.
    EXPECT_THROW(parse_new_format(dir / "huge"), ContainerFormatError);
    // The repack question swallows the format error and answers no, although parsing the same file
    // throws.
    EXPECT_FALSE(needs_metadata_repack(dir / "huge"));
    // The length is one byte too large, the smallest mismatch that must still be noticed.
    spit(dir / "cut", "SCV1" + be32(static_cast<std::uint32_t>(header.size() + 1)) + header);
    EXPECT_THROW(parse_new_format(dir / "cut"), ContainerFormatError);
    // The explicit count of 6 is needed because the text contains a zero byte. It leaves two of
    // the four length bytes.
    spit(dir / "nolen", std::string("SCV1\x00\x01", 6));
    EXPECT_THROW(parse_new_format(dir / "nolen"), ContainerFormatError);
}

TEST(Container, LegacySec4Layout) {
    // Fixed part of 56 bytes: magic 4, salt 16 and three nonces of 12. Different letters make
    // swapped fields visible.
    std::string file = "SEC4" + std::string(16, 's') + std::string(12, 'd') + std::string(12, 'u') + std::string(12, 'a');
    // Each wrapped key has a 2-byte big-endian length before it, so the first occupies offsets 56
    // to 60 and the second 61 to 64. The ciphertext has no length and runs to the end of the data.
    file += std::string("\x00\x03", 2) + "UUU" + std::string("\x00\x02", 2) + "AA" + "ciphertext+tag";
    Bytes data = to_bytes(file);
    LegacySec4 parts = parse_legacy_sec4(data);
    EXPECT_EQ(as_view(parts.salt), std::string(16, 's'));
    EXPECT_EQ(as_view(parts.data_nonce), std::string(12, 'd'));
    EXPECT_EQ(as_view(parts.user_wrap_nonce), std::string(12, 'u'));
    EXPECT_EQ(as_view(parts.account_wrap_nonce), std::string(12, 'a'));
    EXPECT_EQ(as_view(parts.wrapped_user_key), "UUU");
    EXPECT_EQ(as_view(parts.wrapped_account_key), "AA");
    EXPECT_EQ(std::string(parts.ciphertext.begin(), parts.ciphertext.end()), "ciphertext+tag");
    // Every cut inside the fixed fields or the two length-prefixed keys is refused.
    for (std::size_t cut : {std::size_t{4}, std::size_t{57}, std::size_t{60}, std::size_t{62}, std::size_t{64}}) {
        // 4 leaves only the magic; 57 cuts the first length field, 60 the first key, 62 the second
        // length field and 64 the second key.
        Bytes shorter(data.begin(), data.begin() + static_cast<long>(cut));
        EXPECT_THROW(parse_legacy_sec4(shorter), Error) << cut;
    }
    Bytes wrong = data;
    // Turns the magic into "SEC5" while the layout stays valid, so the magic must be checked as
    // well.
    wrong[3] = '5';
    EXPECT_THROW(parse_legacy_sec4(wrong), Error);
}

TEST(Container, SafeMetadataFilename) {
    const std::string long_name(300, 'a');
    // 200 characters of two bytes each, which tells a limit in characters apart from one in bytes.
    const std::string long_accented = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
        return s;
    }();
    // The rows show the rules together: both slash styles separate folders, reserved characters
    // become "_", control characters vanish, and dots and blanks, Unicode ones included, are
    // trimmed at the ends. If nothing is left, the fallback goes through the same treatment, and
    // after that "decrypted-file" is used. The literal after \x01 is split because the c of "ctrl"
    // would otherwise be read as another hex digit.
    struct Case {
        std::string raw, fallback, expected;
    } cases[] = {
        {"../../secret/report.pdf", "decrypted-file", "report.pdf"},
        {"..\\..\\win\\report.pdf", "decrypted-file", "report.pdf"},
        {"<script>.txt", "decrypted-file", "_script_.txt"},
        {"a:b\"c|d?e*f.txt", "decrypted-file", "a_b_c_d_e_f.txt"},
        {"tab\tand\x01" "ctrl\x7f.txt", "decrypted-file", "tabandctrl.txt"},
        {" . .. . ", "decrypted-file", "decrypted-file"},
        {"...", "fallback.bin", "fallback.bin"},
        {"", "/some/dir/original.docx", "original.docx"},
        {"", "", "decrypted-file"},
        {"..", "..", "decrypted-file"},  // a fallback never carries a path either
        {"  spaced name.txt  ", "x", "spaced name.txt"},
        {"\xc2\xa0nbsp.txt\xe3\x80\x80", "x", "nbsp.txt"},
        {"dir/", "x", "dir"},
        {long_name, "x", std::string(180, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_metadata_filename(c.raw, c.fallback), c.expected) << c.raw;
    EXPECT_EQ(safe_metadata_filename("x"), "x");
    // 180 code points, never a split UTF-8 sequence.
    std::string cut = safe_metadata_filename(long_accented);
    // 180 characters of two bytes make 360 bytes; a limit of 180 bytes would have kept only 90 of
    // them.
    EXPECT_EQ(cut.size(), 360u);
    EXPECT_EQ(cut, long_accented.substr(0, 360));
}

TEST(Container, DecoyTrailerLengthRange) {
    // Both start outside the permitted range, above and below it, so the first draw replaces them.
    std::int64_t lo = 1 << 20, hi = 0;
    for (int i = 0; i < 4000; ++i) {
        std::int64_t v = draw_decoy_trailer_len();
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        // ASSERT ends the test at the first value out of range instead of repeating the failure up
        // to 4000 times.
        ASSERT_GE(v, 384);
        ASSERT_LE(v, 1536);
    }
    // Checks that the draws reach both ends of the range. 36 of the 1153 possible lengths lie
    // below 420 and 36 above 1500, so with even odds 4000 draws miss either group with a chance of
    // about e^-127.
    EXPECT_LT(lo, 420);
    EXPECT_GT(hi, 1500);
}
