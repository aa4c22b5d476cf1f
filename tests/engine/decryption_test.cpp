/*
 * Drives decryption end to end against real files: a test writes plaintext into a work directory,
 * seals it in place with encrypt_file, often alters the container's bytes, and then checks either
 * the decrypted content or the exact error text. The tests share a fixture that holds the
 * operation context, the environment settings and a single output path, so failure checks first
 * clear what an earlier success left there. Headers are edited in two ways, through the typed
 * metadata or as raw JSON, and both recompute the length field but not the signature. Offsets into
 * a container have to be taken from the same bytes that are then altered, because an edited header
 * can change length. Legacy containers come from fixtures, which are copied or read into memory
 * before use.
 */
#include "engine/decryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/cipher.h"
#include "engine/container.h"
#include "base/operation.h"
#include "engine/streaming.h"
#include "protection/protection.h"
#include "store/accounts.h"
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
using marvolane::testing::write_file;

namespace {

// Built from the source directory macro, so the fixtures are found whatever directory the tests
// run in. Tests work on copies or in-memory strings, which keeps the files here unchanged for the
// next run.
const fs::path kFixtures = fs::path(MARVOLANE_SOURCE_DIR) / "tests" / "fixtures" / "legacy";

// Notices queued by the engine, in order.
class RecordingNotifier : public SecurityNotifier {
public:
    // Being noexcept, this cannot pass a failure on to the engine: an exception from push_back
    // would end the process.
    void notify(const std::string& subject, const std::string& body) noexcept override {
        // The subject is checked on arrival, so the tests need to compare bodies alone.
        EXPECT_EQ(subject, "Marvolane alert");
        bodies.push_back(body);
    }
    // Swaps in an empty list while returning the old one, so a second call reports just the
    // notices queued since the first.
    std::vector<std::string> take() { return std::exchange(bodies, {}); }
    std::vector<std::string> bodies;
};

// Small key-derivation settings and no failure delay, so every test stays fast.
class DecryptionTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The context holds a plain pointer to a member of the same fixture. The notifier is
        // declared before the context, so it is also destroyed after it.
        ctx.notifier = &notifier;
    }

    // Members are constructed before SetUp runs, so these settings are already made when the base
    // fixture prepares itself and when a test first derives a key.
    ScopedEnv sr{"SECURE_SCRYPT_R", "8"};
    ScopedEnv sp{"SECURE_SCRYPT_P", "1"};
    ScopedEnv chunk{"SECURE_CHUNK_MB", "4"};
    RecordingNotifier notifier;
    OperationContext ctx;


    // Returns the same random bytes it wrote, so a caller can compare them with the decrypted
    // output after the file on disk has been replaced by its container.
    std::string make_plain(std::size_t n, const std::string& name = "file.bin") {
        std::string data(n, '\0');
        Bytes r = random_bytes(n);
        // For n = 0 the data pointer of an empty buffer may be null, and memcpy requires valid
        // pointers even when the count is zero.
        if (n) std::memcpy(data.data(), r.data(), n);
        write_file(work() / name, data);
        return data;
    }

    // Encryption replaces the plaintext at the same path, so the returned path now names the
    // container. A failed encryption is recorded without stopping here, since a fatal gtest
    // assertion cannot be used in a function that returns a value.
    fs::path encrypt(const std::string& name, std::string_view algorithm = "HYBRID", bool bound = true) {
        fs::path p = work() / name;
        EXPECT_TRUE(encrypt_file(ctx, p, "Right-Pass-123", session, "", algorithm, bound));
        return p;
    }

    // Passes the session's account key whether or not the container needs one; legacy files are
    // opened this way too. A failure escapes as an exception and fails the test. The output path
    // is shared, so a second call replaces the first result.
    std::string decrypt(const fs::path& container, std::string_view password = "Right-Pass-123") {
        fs::path out = home.home() / "out" / "plain.bin";
        decrypt_stream_to_path(ctx, container, password, out, SecretBytes(session.account_key));
        return read_file(out);
    }

    // The same location decrypt() writes to, so a test can look at the mode, the content or the
    // absence of the output.
    fs::path out_path() const { return home.home() / "out" / "plain.bin"; }

    // Containers are guarded against change; tests that damage one lift the guard first.
    static void overwrite(const fs::path& c, const std::string& content) {
        // The order matters: the guard has to be off before the write. It is not put back, so
        // later steps of a test can modify the file directly.
        unprotect_encrypted_path(c);
        write_file(c, content);
    }

    // Rewrites the header of a container through `change`, keeping its body (and its now stale
    // signature unless `change` clears it).
    static void rewrite_header(const fs::path& c, const std::function<void(EncryptionMetadata&)>& change) {
        // The old bytes are read first because the body is copied from them after the header has
        // been rebuilt, possibly with another length.
        const std::string raw = read_file(c);
        ParsedFile parsed = parse_new_format(c);
        change(parsed.metadata);
        const std::string header = build_header(parsed.metadata);
        std::string out = "SCV1";
        // The header length is stored as four bytes, most significant first: 700 is 0x2BC and
        // becomes 00 00 02 BC.
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((header.size() >> shift) & 0xff));
        // header_size counts from the start of the file, so it includes the 4-byte magic and the
        // 4-byte length. Cutting the old file there yields the chunk records alone, which follow
        // the new header unchanged.
        overwrite(c, out + header + raw.substr(parsed.header_size));
    }

    // Checks three things about a refused decryption: the exact message, that no output exists,
    // and that the container's bytes did not change. Passing std::nullopt as the key means
    // decrypting without an account key.
    void expect_failure(const fs::path& container, std::string_view password, const std::string& text,
                        const std::optional<SecretBytes>& key) {
        std::string before = read_file(container);
        // An earlier successful decryption may have left a file at the shared path, which would
        // look like partial output below. Removing a path that does not exist is not an error.
        fs::remove(out_path());
        try {
            decrypt_stream_to_path(ctx, container, password, out_path(), key);
            // Non-fatal, so the checks on the output and the container still run after an
            // unexpected success.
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
    // The sizes sit on and right beside multiples of 1 MiB, where a last chunk is exactly full or
    // a further one has to begin. Zero covers a container with no plaintext at all.
    const std::pair<const char*, std::size_t> cases[] = {
        {"HYBRID", 0},   {"HYBRID", 1},   {"HYBRID", mib - 1}, {"HYBRID", mib},       {"HYBRID", 2 * mib + 77},
        {"AESGCM", 0},   {"AESGCM", mib}, {"AESGCM", mib + 1}, {"CHACHA20", 1},       {"CHACHA20", mib + 1},
    };
    for (const auto& [alg, n] : cases) {
        {
            // The name differs per case, so encryption starts from a fresh plaintext instead of
            // the container of the previous case.
            std::string name = std::string(alg) + "-" + std::to_string(n);
            std::string plain = make_plain(n, name);
            fs::path c = encrypt(name, alg);
            ASSERT_TRUE(is_encrypted_file(c)) << name;
            EXPECT_EQ(decrypt(c), plain) << name;
            struct stat st {};
            ASSERT_EQ(::stat(out_path().c_str(), &st), 0);
            // The mask drops the file type bits. What remains must be 0600: the decrypted file is
            // readable and writable by its owner and closed to group and others.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
}

TEST_F(DecryptionTest, MetadataComesBackFromTheSealedPrivateFields) {
    make_plain(100, "report.txt");
    fs::path c = work() / "report.txt";
    // Called directly because the encrypt() helper passes an empty watermark, and this test needs
    // one that it can recognise afterwards.
    ASSERT_TRUE(encrypt_file(ctx, c, "Right-Pass-123", session, "team copy", "AESGCM", true));
    EncryptionMetadata m = decrypt_stream_to_path(ctx, c, "Right-Pass-123", out_path(), SecretBytes(session.account_key));
    EXPECT_EQ(m.watermark, "team copy");
    EXPECT_EQ(m.owner, "owner");
    EXPECT_EQ(m.original_name, "report.txt");
    EXPECT_EQ(m.algorithm, "AESGCM");
}

TEST_F(DecryptionTest, WrongPasswordAndAccountBindingFailures) {
    make_plain(5000);
    fs::path c = encrypt("file.bin");
    // Three different answers: a wrong password is named as such even with the right account key;
    // a missing account key gets its own text; a key of the right size but with other content
    // counts as an integrity failure, since the password itself was correct.
    expect_failure(c, "Wrong-Pass-123", "Invalid file password", SecretBytes(session.account_key));
    expect_failure(c, "Right-Pass-123", std::string(kAccountBoundText), std::nullopt);
    expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(random_bytes(32)));

    // Not bound to the account: opens without an account key.
    make_plain(10, "free.bin");
    fs::path unbound = encrypt("free.bin", "CHACHA20", false);
    // Leaves out the last argument, so the call also covers the default of having no account key.
    decrypt_stream_to_path(ctx, unbound, "Right-Pass-123", out_path());
    EXPECT_EQ(fs::file_size(out_path()), 10u);
}

// Damage found after the password proved right is an integrity failure: no delay, no lockout text.
TEST_F(DecryptionTest, DamageIsReportedAsDamageNotAsAWrongPassword) {
    make_plain(300000);
    fs::path c = encrypt("file.bin", "AESGCM");
    std::string original = read_file(c);
    ParsedFile parsed = parse_new_format(c);

    // Set after the container has been made. The configured delay of 5 seconds lies above the
    // 4-second bound checked below, so a delay that was applied by mistake would show.
    ScopedEnv slow("SECURE_FAIL_DELAY", "5");
    std::string bad = original;
    // header_size is where the first record starts and 4 skips its length field, so the framing
    // stays intact and just the ciphertext differs. XOR with a nonzero value changes the byte
    // whatever it held.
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
    // Taken from the intact container, since it serves as the position of the first record's
    // length field in the cases below.
    const std::uint64_t h = parse_new_format(c).header_size;
    const SecretBytes key(session.account_key);

    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"cut inside the last record", original.substr(0, original.size() - 10)},
        {"length field larger than the rest", [&] {
             // The first byte of the length field is the most significant one, so 0x7f claims at
             // least 0x7f000000 = 2130706432 bytes, far more than a container of about 300 KB can
             // hold.
             std::string s = original;
             s[h] = '\x7f';
             return s;
         }()},
        {"two stray bytes after the last record", original + std::string("\x01\x02", 2)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each content was derived from the intact original, so damage does not add up from one
        // case to the next.
        overwrite(c, tc.content);
        expect_failure(c, "Right-Pass-123", "Corrupted encrypted chunk", key);
    }
}

// The header of a container file as JSON, edited by `change` and written back with its body.
std::string with_header_json(const std::string& container, const std::function<void(nlohmann::ordered_json&)>& change) {
    // The casts matter: char may be signed, and a byte of 0x80 or more would otherwise widen to a
    // negative value. Widening to size_t before the shift keeps the top byte from overflowing an
    // int.
    const std::size_t n = (std::size_t{static_cast<unsigned char>(container[4])} << 24) |
                          (std::size_t{static_cast<unsigned char>(container[5])} << 16) |
                          (std::size_t{static_cast<unsigned char>(container[6])} << 8) |
                          static_cast<unsigned char>(container[7]);
    // ordered_json keeps the keys in the order of the file, where the default JSON type would sort
    // them, so the rewritten header differs just where `change` touched it.
    auto header = nlohmann::ordered_json::parse(container.substr(8, n));
    change(header);
    const std::string text = header.dump();
    std::string out = "SCV1";
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((text.size() >> shift) & 0xff));
    // The body is cut at 8 + n using the old header length, while the length field written above
    // describes the new text. The signature is not recomputed, so it no longer matches unless
    // `change` clears it.
    return out + text + container.substr(8 + n);
}

// Offsets of the chunk records of a container without trailer.
std::vector<std::size_t> record_offsets(const std::string& container, std::size_t header_size) {
    std::vector<std::size_t> at;
    // Hops from one length field to the next and stops when fewer than four bytes remain. With a
    // header of 600 bytes and a first record whose length field says 1000, the offsets begin 600,
    // 1604.
    for (std::size_t pos = header_size; pos + 4 <= container.size();) {
        at.push_back(pos);
        const auto* p = reinterpret_cast<const unsigned char*>(container.data() + pos);
        // The four bytes form a big-endian length that does not count the length field itself,
        // hence the extra 4. Bytes of a trailer would be taken for further lengths.
        pos += 4 + ((std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3]);
    }
    return at;
}

// Crafted containers: each is refused with its sentence before anything is written, and the
// container stays byte for byte as it was. Lengths are checked when the header is parsed, before
// any key derivation, so a wrong password gives the same answer as the right one.
TEST_F(DecryptionTest, HostileContainersAreRefusedUntouched) {
    // Two full mebibytes plus a remainder give three records, so the cases can damage, drop or
    // repeat a first, a middle and a last one.
    make_plain(2 * (1 << 20) + 1000);
    const fs::path c = encrypt("file.bin", "HYBRID");
    const std::string original = read_file(c);
    const std::uint64_t h = parse_new_format(c).header_size;
    const std::vector<std::size_t> records = record_offsets(original, h);
    // Fatal, because the cases below index records[2].
    ASSERT_EQ(records.size(), 3u);
    const SecretBytes key(session.account_key);

    // Also used further down to tell the cases refused during parsing from those refused while
    // reading the body.
    const std::string header_error = "Encrypted file header is not valid: ";
    auto set_bytes = [](const char* key, std::size_t n, bool unsigned_header = false) {
        // Captures by value because the returned function runs after set_bytes has returned, when
        // references to its parameters would dangle. The field gets n identical bytes in Base64,
        // so it decodes without error and just its length is wrong.
        return [=](nlohmann::ordered_json& j) {
            j[key] = b64e(Bytes(n, 0x41));
            if (unsigned_header) j["header_signature"] = "";
        };
    };
    struct Case {
        std::string what;
        std::string content;
        std::string text;
    };
    std::vector<Case> cases;
    // 11 and 13 lie directly beside the 12 bytes a nonce must have; none of the four lengths fits
    // the 16-byte salt.
    for (std::size_t n : {0, 1, 11, 13}) {
        // Unsigned, so that nothing but the length check stands in the way.
        cases.push_back({"salt of " + std::to_string(n), with_header_json(original, set_bytes("salt", n, true)),
                         header_error + "\"salt\" must be 16 bytes"});
        for (const char* nonce : {"chunk_nonce", "user_wrap_nonce"})
            cases.push_back({std::string(nonce) + " of " + std::to_string(n),
                             with_header_json(original, set_bytes(nonce, n, true)),
                             header_error + "\"" + nonce + "\" must be 12 bytes"});
        // These two nonces may be empty, so a length of zero is valid for them and cannot serve as
        // a failing case.
        if (n > 0)
            for (const char* nonce : {"account_wrap_nonce", "private_meta_nonce"})
                cases.push_back({std::string(nonce) + " of " + std::to_string(n),
                                 with_header_json(original, set_bytes(nonce, n, true)),
                                 header_error + "\"" + nonce + "\" must be 12 bytes or empty"});
    }
    // 31 and 33 enclose the one valid length. Zero is left out because an empty signature is
    // accepted by the parser and marks an unsigned header.
    for (std::size_t n : {1, 31, 33, 64})
        cases.push_back({"signature of " + std::to_string(n), with_header_json(original, set_bytes("header_signature", n)),
                         header_error + "\"header_signature\" must be 32 bytes or empty"});
    // 47 and 65 fall just outside the two valid lengths. Zero is refused here, unlike for the
    // wrapped account key, which may be empty.
    for (std::size_t n : {0, 47, 65})
        cases.push_back({"wrapped user key of " + std::to_string(n),
                         with_header_json(original, set_bytes("wrapped_user_key", n, true)),
                         header_error + "\"wrapped_user_key\" must be 48 or 64 bytes"});
    cases.push_back({"wrapped account key of 63", with_header_json(original, set_bytes("wrapped_account_key", 63, true)),
                     header_error + "\"wrapped_account_key\" must be 48 or 64 bytes or empty"});
    // Empty is a valid account key (not bound), but the signature covers it.
    cases.push_back({"empty wrapped account key, signed", with_header_json(original, set_bytes("wrapped_account_key", 0)),
                     "Encrypted file integrity check failed"});
    // The signature stays in place and no longer matches, yet the range error is expected: the
    // parser looks at the chunk size before the signature is checked.
    for (int size : {0, -1, -1048576})
        cases.push_back({"chunk size " + std::to_string(size),
                         with_header_json(original, [=](nlohmann::ordered_json& j) { j["chunk_size"] = size; }),
                         header_error + "\"chunk_size\" is out of range"});
    {
        // A header of 2 MiB (valid JSON, padded with an unknown key) is refused without reading it.
        std::string big = with_header_json(original, [](nlohmann::ordered_json& j) { j["pad"] = std::string(2 << 20, 'x'); });
        cases.push_back({"header of 2 MiB", big, "Encrypted file header is too large"});
        std::string claim = original;
        // Read most significant byte first, 00 20 00 00 is 0x200000 = 2097152, or 2 MiB. Just the
        // claim changes here; the header text behind it stays as it was.
        claim[4] = '\x00', claim[5] = '\x20', claim[6] = '\x00', claim[7] = '\x00';
        cases.push_back({"header length field of 2 MiB on a short file", claim, "Encrypted file header is too large"});
    }
    {
        std::string s = original;
        // Damages the second record's length, so the reader meets an intact first record before
        // the bad one, and still no output may remain.
        s[records[1]] = '\x7f';
        cases.push_back({"length field larger than the rest", s, "Corrupted encrypted chunk"});
    }
    // Leaves two of the four length bytes of the last record; the next case leaves the whole
    // length field and 10 bytes of its body.
    cases.push_back({"end of file inside a length field", original.substr(0, records[2] + 2), "Corrupted encrypted chunk"});
    cases.push_back({"end of file inside a record", original.substr(0, records[2] + 4 + 10), "Corrupted encrypted chunk"});
    // The format has no end marker: the plaintext length sealed with the private metadata tells.
    cases.push_back({"last record removed", original.substr(0, records[2]), "Corrupted encrypted chunk"});
    cases.push_back({"last two records removed", original.substr(0, records[1]), "Corrupted encrypted chunk"});
    // The repeated record carries a valid length field, so following the lengths ends exactly at
    // the end of the file. The refusal therefore cannot come from broken framing.
    cases.push_back({"the last record again at the end", original + original.substr(records[2]), "Corrupted encrypted chunk"});
    cases.push_back({"the first record again at the end", original + original.substr(records[0], records[1] - records[0]),
                     "Corrupted encrypted chunk"});

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        overwrite(c, tc.content);
        expect_failure(c, "Right-Pass-123", tc.text, key);
        // Picks the cases whose message comes from the header parser. Had the password been tried
        // first, the second run would report an invalid password instead of the same header error.
        if (tc.text.starts_with(header_error) || tc.text.find("too large") != std::string::npos) {
            // Refused while parsing: a wrong password changes nothing, and costs no delay.
            expect_failure(c, "Wrong-Pass-123", tc.text, key);
        }
    }
}

// The plaintext length follows the five private keys; containers without it (written before it
// was recorded) still open, and then a body that ends early is still refused when the file
// shrinks while it is being read.
TEST_F(DecryptionTest, SealedPlaintextLengthAndShrinkingFiles) {
    const std::string plain = make_plain(2 * (1 << 20) + 1000);
    const fs::path c = encrypt("file.bin", "AESGCM");
    const std::string original = read_file(c);
    EncryptionMetadata header = parse_new_format(c).metadata;
    // Opens the private metadata by hand, in the steps the format requires: the account key
    // unwraps the data key, and that key with the stored nonce opens the sealed JSON.
    SecretBytes data_key = unwrap_account_data_key(header, SecretBytes(session.account_key));
    SecretBytes sealed = decrypt_secret_with_algorithm(header.algorithm, data_key, header.private_meta_nonce,
                                                       header.encrypted_private_metadata);
    auto j = nlohmann::ordered_json::parse(sealed.view());
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // The parsed object keeps its key order, so this compares the order of the fields as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"watermark", "owner", "original_name", "created_at", "source_path",
                                              "plaintext_size"}));
    EXPECT_EQ(j["plaintext_size"].get<std::size_t>(), plain.size());
    auto opened = decrypt_stream_to_path(ctx, c, "Right-Pass-123", out_path(), SecretBytes(session.account_key));
    // Fatal, since the optional is dereferenced next.
    ASSERT_TRUE(opened.plaintext_size);
    EXPECT_EQ(*opened.plaintext_size, static_cast<std::int64_t>(plain.size()));

    // Without the recorded length (an older container: unsigned, nothing sealed) it opens, and a
    // cut at a record boundary can only be seen while reading.
    rewrite_header(c, [](EncryptionMetadata& m) {
        // The signature has to go along with the sealed fields, because a signed header with
        // altered fields is refused before the body matters.
        m.header_signature.clear();
        m.private_meta_nonce.clear();
        m.encrypted_private_metadata.clear();
    });
    EXPECT_EQ(decrypt(c), plain);
    const std::string older = read_file(c);
    // Measured again after the rewrite: the header is shorter now, so offsets from the first
    // container would point into the wrong place.
    const std::uint64_t h = parse_new_format(c).header_size;
    const auto records = record_offsets(older, h);
    ASSERT_EQ(records.size(), 3u);
    bool cut = false;
    // An interval of 0 is set so that a progress report comes while the body is still being read.
    // The check on `cut` further down confirms that the callback ran.
    ScopedEnv every_report("MARVOLANE_PROGRESS_EMIT_INTERVAL", "0");
    ctx.progress = [&](const ProgressReport&) {
        // The file is shortened once; later reports must leave it alone.
        if (cut) return;
        cut = true;
        // records[1] is where the second record starts, so the header and one complete record
        // remain. The cut leaves no broken length field, which makes a file that became shorter
        // the sole sign of damage.
        fs::resize_file(c, records[1]);  // the file shrinks to its first record meanwhile
    };
    // The successful decrypt() above left its output here, which would defeat the check that a
    // failed run leaves none.
    fs::remove(out_path());
    try {
        decrypt_stream_to_path(ctx, c, "Right-Pass-123", out_path(), SecretBytes(session.account_key));
        ADD_FAILURE() << "a file that shrank while being read decrypted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Corrupted encrypted chunk");
    }
    // The callback refers to local variables of this test, so it is detached as soon as the
    // decryption is over.
    ctx.progress = nullptr;
    EXPECT_TRUE(cut);
    EXPECT_FALSE(fs::exists(out_path()));
}

// Each header field changed in a signed container: fields the unwrap uses give the wrong-password
// text, the others the integrity text; nothing is written and the container stays as it was.
TEST_F(DecryptionTest, EveryAlteredHeaderFieldGivesItsText) {
    make_plain(70000);
    fs::path c = encrypt("file.bin", "HYBRID");
    const std::string original = read_file(c);
    const SecretBytes key(session.account_key);
    // The changes keep lengths and ranges valid, mostly by flipping one bit, so the header still
    // parses and the failure comes from the later steps. A field that breaks the password unwrap
    // looks the same as a wrong password, which is why intact credentials give that text.
    struct Case {
        const char* what;
        std::function<void(EncryptionMetadata&)> change;
        const char* text;
    } cases[] = {
        {"salt", [](EncryptionMetadata& m) { m.salt[0] ^= 1; }, "Invalid file password"},
        {"user wrap nonce", [](EncryptionMetadata& m) { m.user_wrap_nonce[3] ^= 1; }, "Invalid file password"},
        {"wrapped user key", [](EncryptionMetadata& m) { m.wrapped_user_key[5] ^= 1; }, "Invalid file password"},
        {"algorithm", [](EncryptionMetadata& m) { m.algorithm = "CHACHA20"; }, "Invalid file password"},
        {"kdf profile", [](EncryptionMetadata& m) { m.kdf_profile = "ARGON2ID|argon_mb=16|argon_iter=1|argon_lanes=2"; },
         "Invalid file password"},
        {"chunk nonce", [](EncryptionMetadata& m) { m.chunk_nonce[0] ^= 1; }, "Encrypted file integrity check failed"},
        {"chunk size", [](EncryptionMetadata& m) { m.chunk_size += 1; }, "Encrypted file integrity check failed"},
        {"version", [](EncryptionMetadata& m) { m.version = 2; }, "Encrypted file integrity check failed"},
        {"trailer beyond the file", [](EncryptionMetadata& m) { m.decoy_trailer_len = 1 << 30; },
         "Encrypted file integrity check failed"},
        {"account wrap nonce", [](EncryptionMetadata& m) { m.account_wrap_nonce[0] ^= 1; },
         "Encrypted file integrity check failed"},
        {"private metadata", [](EncryptionMetadata& m) { m.encrypted_private_metadata[0] ^= 1; },
         "Encrypted file integrity check failed"},
        {"signature", [](EncryptionMetadata& m) { m.header_signature[0] ^= 1; }, "Encrypted file integrity check failed"},
        // Unsigned (older) headers: sealed private metadata still guards itself, and a trailer that
        // claims more than the file holds is damage, not an empty plaintext.
        {"unsigned, private metadata changed",
         [](EncryptionMetadata& m) {
             m.header_signature.clear();
             m.encrypted_private_metadata[0] ^= 1;
         },
         "Encrypted file integrity check failed"},
        {"unsigned, trailer beyond the file",
         [](EncryptionMetadata& m) {
             m.header_signature.clear();
             // 1 << 30 is 1073741824 bytes, far beyond a container of about 70 KB. The same value
             // in a signed header is caught by the signature; without one, the body check has to
             // notice it.
             m.decoy_trailer_len = 1 << 30;
         },
         "Corrupted encrypted chunk"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // rewrite_header edits the file in place, so the intact container is restored before each
        // change.
        overwrite(c, original);
        rewrite_header(c, tc.change);
        expect_failure(c, "Right-Pass-123", tc.text, key);
    }
}

TEST_F(DecryptionTest, AlteredHeaderFieldsFollowTheOrderOfChecks) {
    make_plain(2000);
    fs::path c = encrypt("file.bin", "AESGCM");
    const std::string original = read_file(c);
    // Replaces text inside the raw header. Both strings must have equal length, because the length
    // field and the start of the body are left as they are.
    auto alter = [&](const std::string& from, const std::string& to) {
        std::string s = original;
        auto pos = s.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        // If the text was not found, pos is npos and replace throws std::out_of_range, so the test
        // ends instead of continuing with an unchanged container.
        s.replace(pos, from.size(), to);
        ASSERT_EQ(to.size(), from.size());
        overwrite(c, s);
    };
    EncryptionMetadata m = parse_new_format(c).metadata;
    std::string chunk = "\"chunk_size\":" + std::to_string(m.chunk_size);
    std::string changed_chunk = "\"chunk_size\":" + std::to_string(m.chunk_size - 1);
    // Subtracting one can lose a digit: 1000000 would become 999999, and the added zero makes it
    // 9999990. The width is kept and the value still differs. 1048576 becomes 1048575 and needs no
    // padding.
    changed_chunk.resize(chunk.size(), '0');
    alter(chunk, changed_chunk);
    expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(session.account_key));

    // alter starts from the original again, so the chunk size is correct here and the algorithm is
    // the sole change. Both names have six letters. The algorithm takes part in unwrapping the
    // user key, hence the password text.
    alter("\"algorithm\":\"AESGCM\"", "\"algorithm\":\"HYBRID\"");
    expect_failure(c, "Right-Pass-123", "Invalid file password", SecretBytes(session.account_key));
}

TEST_F(DecryptionTest, StrictModeTrailerIsSkipped) {
    // Has to be set before encrypting, as it is encryption that adds the trailer.
    set_config("strict_zero_knowledge_mode", "1");
    std::string plain = make_plain(150000);
    fs::path c = encrypt("file.bin");
    EncryptionMetadata m = parse_new_format(c).metadata;
    EXPECT_GE(m.decoy_trailer_len, 384);
    // The trailer follows the last record without a marker, so the reader depends on the length in
    // the header to stop in time. Equality shows that no trailer bytes were taken for a record or
    // added to the plaintext.
    EXPECT_EQ(decrypt(c), plain);
}

TEST_F(DecryptionTest, OutputIsNeverWrittenThroughALink) {
    make_plain(100);
    fs::path c = encrypt("file.bin");
    // The link is created by hand before any decryption has run, so its folder has to exist
    // already.
    fs::create_directories(out_path().parent_path());
    fs::path victim = home.home() / "victim.txt";
    write_file(victim, "keep me");
    // The link points to an existing regular file. Opening the output path in the ordinary way
    // would follow it and overwrite that file, so the call must fail and the content must survive.
    fs::create_symlink(victim, out_path());
    EXPECT_THROW(decrypt_stream_to_path(ctx, c, "Right-Pass-123", out_path(), SecretBytes(session.account_key)), Error);
    EXPECT_EQ(read_file(victim), "keep me");
}

TEST_F(DecryptionTest, NotAContainer) {
    write_file(work() / "plain.txt", "hello world, not encrypted");
    expect_failure(work() / "plain.txt", "x", "Encrypted file format is not supported", std::nullopt);
    // A folder, and a FIFO (whose read would block forever): refused before anything is opened.
    fs::create_directories(work() / "folder");
    ASSERT_EQ(::mkfifo((work() / "pipe").c_str(), 0600), 0);
    for (const char* name : {"folder", "pipe"}) {
        SCOPED_TRACE(name);
        // Written out instead of using expect_failure, which reads the whole container before and
        // after the call: a folder cannot be read that way, and reading a FIFO without a writer
        // would block.
        try {
            decrypt_stream_to_path(ctx, work() / name, "x", out_path());
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Encrypted file format is not supported");
        }
        EXPECT_FALSE(fs::exists(out_path()));
    }
    EXPECT_TRUE(fs::is_directory(work() / "folder"));
}

TEST_F(DecryptionTest, OutputOverTheContainerItselfIsRefused) {
    make_plain(4000);
    fs::path c = encrypt("file.bin");
    const std::string before = read_file(c);
    // Input and output are the same path here. Opening it for writing first would truncate the
    // ciphertext that is about to be read, so the call has to refuse while the file is still
    // whole.
    EXPECT_THROW(decrypt_stream_to_path(ctx, c, "Right-Pass-123", c, SecretBytes(session.account_key)), Error);
    EXPECT_EQ(read_file(c), before);
}

TEST_F(DecryptionTest, ZeroByteContainerOpensWithoutProgressReports) {
    make_plain(0, "empty.bin");
    fs::path c = encrypt("empty.bin", "AESGCM");
    std::vector<ProgressReport> reports;
    // The callback fills a local vector, so it is removed again after each decryption.
    ctx.progress = [&](const ProgressReport& r) { reports.push_back(r); };
    EXPECT_EQ(decrypt(c), "");
    ctx.progress = nullptr;
    EXPECT_TRUE(reports.empty());

    // A bigger one reports "Decrypting" up to the body length.
    make_plain(2 * (1 << 20) + 5, "big.bin");
    fs::path big = encrypt("big.bin", "AESGCM");
    ctx.progress = [&](const ProgressReport& r) { reports.push_back(r); };
    decrypt(big);
    ctx.progress = nullptr;
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().action, "Decrypting");
    // The final report must reach the total exactly; stopping at the last full chunk would leave a
    // progress display short of 100 percent.
    EXPECT_EQ(reports.back().processed, reports.back().total);
    EXPECT_EQ(reports.back().percent, 100);
}

// A wrong password costs the failure delay and queues a notice; damage found after the password
// proved right does neither.
TEST_F(DecryptionTest, WrongPasswordWaitsAndQueuesTheNoticeDamageDoesNot) {
    make_plain(3000);
    fs::path c = encrypt("file.bin", "AESGCM");
    const std::string original = read_file(c);
    const std::uint64_t header_size = parse_new_format(c).header_size;
    using Clock = std::chrono::steady_clock;
    {
        ScopedEnv slow("SECURE_FAIL_DELAY", "0.4");
        auto start = Clock::now();
        expect_failure(c, "Wrong-Pass-123", "Invalid file password", SecretBytes(session.account_key));
        // A lower bound is reliable even on a slow machine, since extra time can just add to the
        // 0.4 seconds.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
        EXPECT_EQ(notifier.take(), std::vector<std::string>{"Invalid file password attempt detected for file.bin."});

        // Account failures send their own notices although the password is right. Taking the list
        // after each step keeps the comparisons apart.
        expect_failure(c, "Right-Pass-123", std::string(kAccountBoundText), std::nullopt);
        EXPECT_EQ(notifier.take(),
                  std::vector<std::string>{"Account-bound decrypt blocked without local account key for file.bin."});
        expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(random_bytes(32)));
        EXPECT_EQ(notifier.take(), std::vector<std::string>{"Account-bound decrypt blocked for file.bin."});

        // The account wrap opens but holds another key (only possible in an unsigned header).
        rewrite_header(c, [&](EncryptionMetadata& m) {
            m.header_signature.clear();
            // Seals 32 fresh random bytes under the real account key and the nonce already in the
            // header. The account wrap therefore opens without error but yields another key than
            // the password wrap does, and that disagreement is what gets reported.
            m.wrapped_account_key = encrypt_with_algorithm(m.algorithm, SecretBytes(session.account_key),
                                                           m.account_wrap_nonce, Bytes(random_bytes(32)));
        });
        expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(session.account_key));
        EXPECT_EQ(notifier.take(), std::vector<std::string>{"Account-bound decrypt key mismatch for file.bin."});

        // A damaged chunk and a damaged "SEC5" tag: no delay, no notice.
        std::string bad = original;
        // An offset of 40 from the header's end skips the 4-byte length field and lands 36 bytes
        // into the first record. The damage is applied to the original bytes, which also undoes
        // the header rewrite above.
        bad[header_size + 40] ^= 0x01;
        overwrite(c, bad);
        fs::copy_file(kFixtures / "sec5.bin", work() / "sec5.bin", fs::copy_options::overwrite_existing);
        std::string sec5 = read_file(work() / "sec5.bin");
        sec5[sec5.size() - 3] ^= 0x01;
        write_file(work() / "sec5.bin", sec5);
        // A delay far above the work itself tells a delay from a slow machine.
        ScopedEnv long_delay("SECURE_FAIL_DELAY", "30");
        start = Clock::now();
        expect_failure(c, "Right-Pass-123", "Encrypted file integrity check failed", SecretBytes(session.account_key));
        expect_failure(work() / "sec5.bin", "Legacy-Pass-1", "Encrypted file integrity check failed", std::nullopt);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "a failure delay was applied";
        EXPECT_TRUE(notifier.take().empty());
    }
    // Without a notifier the failure is the same, with nobody told.
    ctx.notifier = nullptr;
    // This copy still has its changed byte near the end, yet the answer is the password text: the
    // password is judged before the damage is noticed.
    expect_failure(work() / "sec5.bin", "Wrong-Pass-1", "Invalid file password", std::nullopt);
    EXPECT_TRUE(notifier.take().empty());
}

TEST_F(DecryptionTest, LegacyDamage) {
    const std::string sec4 = read_file(kFixtures / "sec4.bin");
    const std::string sec5 = read_file(kFixtures / "sec5.bin");
    const fs::path c = work() / "legacy.bin";
    // In the two SEC5 length cases, bytes 4 and 5 are the upper half of a big-endian length. 00 08
    // gives at least 524288, which passes the limit but exceeds the file; a leading 7f gives at
    // least 2130706432, which fails the limit first.
    struct Case {
        const char* what;
        std::string content;
        std::string text;
    } cases[] = {
        {"SEC4 body changed", [&] { std::string s = sec4; s[s.size() / 2] ^= 0x10; return s; }(),
         "Encrypted file integrity check failed"},
        {"SEC4 cut inside its fixed header", sec4.substr(0, 40), "Encrypted file header is truncated"},
        {"SEC5 cut before its tag", sec5.substr(0, sec5.size() - 70000 - 10), "Unexpected end of file"},
        {"SEC5 header length beyond the file", [&] { std::string s = sec5; s[4] = '\0', s[5] = '\x08'; return s; }(),
         "Encrypted file header is truncated"},
        {"SEC5 header length over the limit", [&] { std::string s = sec5; s[4] = '\x7f'; return s; }(),
         "Encrypted file header is too large"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Written without lifting a guard, as this file is a plain copy made by the test and not a
        // container left by encrypt_file.
        write_file(c, tc.content);
        expect_failure(c, "Legacy-Pass-1", tc.text, std::nullopt);
    }
}

TEST_F(DecryptionTest, LegacyFixturesDecryptAndRepackIntoCurrentContainers) {
    const std::string plain = read_file(kFixtures / "plain.bin");
    for (const char* name : {"sec4.bin", "sec5.bin"}) {
        SCOPED_TRACE(name);
        // Repacking replaces the container at its own path, so it must run on a copy and not on
        // the fixture.
        fs::copy_file(kFixtures / name, work() / name, fs::copy_options::overwrite_existing);
        fs::path c = work() / name;
        EXPECT_TRUE(needs_metadata_repack(c));
        EXPECT_EQ(decrypt(c, "Legacy-Pass-1"), plain);
        // Has to come before the repack: afterwards the file is a current container and would no
        // longer exercise the legacy password check.
        expect_failure(c, "Wrong-Pass-1", "Invalid file password", std::nullopt);

        // The returned metadata describes the container as it was before, which is how the legacy
        // owner can still be checked once the file has been rewritten.
        EncryptionMetadata old = repackage_encrypted_file(ctx, c, "Legacy-Pass-1", session);
        EXPECT_EQ(get_encrypted_file_magic(c), "SCV1");
        EXPECT_FALSE(needs_metadata_repack(c));
        EXPECT_EQ(decrypt(c, "Legacy-Pass-1"), plain);
        // The working plaintext sits beside the container under this name while a repack runs.
        // Leaving it there would expose the content unencrypted.
        EXPECT_FALSE(fs::exists(work() / (std::string(name) + ".repack.plain")));
        if (std::string(name) == "sec4.bin") EXPECT_EQ(old.owner, "legacy");
        else EXPECT_EQ(old.owner, "legacy-owner");
    }
}

TEST_F(DecryptionTest, Sec4SizeLimitComesFromTheEnvironment) {
    fs::copy_file(kFixtures / "sec4.bin", work() / "sec4.bin", fs::copy_options::overwrite_existing);
    const auto size = fs::file_size(work() / "sec4.bin");
    {
        // One byte under the file size is refused and exactly the file size is accepted below, so
        // the limit is inclusive.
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
    // Fails while opening the old container, so nothing has been written over it yet. The audit
    // entry still has to name the target and carry the error text as its details.
    EXPECT_THROW(repackage_encrypted_file(ctx, c, "Wrong-Pass-123", session), Error);
    EXPECT_EQ(read_file(c), before);
    EXPECT_FALSE(fs::exists(work() / "file.bin.repack.plain"));
    auto last = list_audit_logs(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].action, "repack");
    EXPECT_EQ(last[0].status, "failed");
    EXPECT_EQ(last[0].details, "Invalid file password");
    EXPECT_EQ(last[0].target_path, c.string());

    // A plaintext source without metadata and an admin policy that refuses the target: the repack
    // fails in encrypt_file, and no working copy, job or temp file is left behind.
    write_file(work() / "new.txt", "new content");
    // The target is named file.bin, so a list that allows .txt alone refuses it, although the
    // plaintext source has that extension.
    set_config("policy_allowed_extensions", ".txt");
    EXPECT_THROW(repackage_encrypted_file(ctx, c, "Right-Pass-123", session, "", "HYBRID", work() / "new.txt"), Error);
    set_config("policy_allowed_extensions", "");
    EXPECT_EQ(read_file(c), before);
    EXPECT_FALSE(fs::exists(work() / "file.bin.repack.plain"));
    // The temporary output next to the working copy has to be gone as well, and no job may remain
    // that looks resumable.
    EXPECT_FALSE(fs::exists(work() / "file.bin.repack.plain.partial"));
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
    EXPECT_EQ(read_file(work() / "new.txt"), "new content") << "the caller's plaintext is the caller's";
}

// An unsigned current container (written before private metadata existed) is flagged, repacks
// into a signed one under the chosen algorithm, and keeps its content; a leftover working copy of
// an interrupted run (guarded, as encrypt_file leaves it) does not stand in the way.
TEST_F(DecryptionTest, RepackOfAnUnsignedContainerAndOfAPlaintextSource) {
    const std::string plain = make_plain(5000, "old.txt");
    fs::path c = encrypt("old.txt", "AESGCM");
    // Just the signature goes; the sealed private metadata stays, so the original name can still
    // be recovered during the repack.
    rewrite_header(c, [](EncryptionMetadata& m) { m.header_signature.clear(); });
    EXPECT_TRUE(needs_metadata_repack(c));
    EXPECT_EQ(decrypt(c), plain);

    write_file(work() / "old.txt.repack.plain", "leftover");
    protect_encrypted_path(work() / "old.txt.repack.plain");
    EncryptionMetadata old = repackage_encrypted_file(ctx, c, "Right-Pass-123", session, "  new mark ", "CHACHA20");
    // AESGCM is the algorithm of the replaced container; the new one uses CHACHA20, as the parsed
    // header shows. Mixing up the two records would go unnoticed without this pair of checks.
    EXPECT_EQ(old.algorithm, "AESGCM");
    EXPECT_EQ(old.original_name, "old.txt");
    EXPECT_FALSE(needs_metadata_repack(c));
    EXPECT_EQ(parse_new_format(c).metadata.algorithm, "CHACHA20");
    EncryptionMetadata now = decrypt_stream_to_path(ctx, c, "Right-Pass-123", out_path(), SecretBytes(session.account_key));
    EXPECT_EQ(read_file(out_path()), plain);
    // The watermark was passed with blanks on both sides, and they are trimmed before it is
    // sealed.
    EXPECT_EQ(now.watermark, "new mark");
    EXPECT_EQ(now.original_name, "old.txt");
    EXPECT_FALSE(fs::exists(work() / "old.txt.repack.plain"));
    auto last = list_audit_logs(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].action, "repack");
    EXPECT_EQ(last[0].status, "success");
    EXPECT_EQ(last[0].details, "algorithm=CHACHA20");

    // From a plaintext the caller holds, without metadata: a fresh record is given back.
    write_file(work() / "edited.txt", "edited content");
    // With an explicit source the container's new content comes from that file, not from its old
    // body. The password and account key stay the same, so decrypt() still opens it.
    old = repackage_encrypted_file(ctx, c, "Right-Pass-123", session, "", "AESGCM", work() / "edited.txt");
    EXPECT_EQ(old.owner, "owner");
    // The name comes from the source file; the container's own path still ends in old.txt.
    EXPECT_EQ(old.original_name, "edited.txt");
    EXPECT_EQ(old.created_at.size(), 19u);
    EXPECT_EQ(decrypt(c), "edited content");
    // Unlike the working copy, which the repack creates and removes itself, a source given by the
    // caller must outlive the call unchanged.
    EXPECT_EQ(read_file(work() / "edited.txt"), "edited content");
    EXPECT_TRUE(list_incomplete_jobs("owner").empty());
}

}  // namespace
