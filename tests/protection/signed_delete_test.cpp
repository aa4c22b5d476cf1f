// Signed delete tokens, their verification and the delete event log, against the real store.
#include "protection/signed_delete.h"
#include "protection/protection_internal.h"

#include <functional>
#include <regex>

#include <sys/stat.h>

#include "protection/protection.h"
#include "protection_fixture.h"
#include "base/bytes.h"
#include "store/config.h"

namespace fs = std::filesystem;
using namespace marvolane;
using namespace marvolane::testing;
using json = nlohmann::json;

namespace {

// Walks signed delete tokens through writing, verifying, tampering and the guarded delete, and
// compares the exact error texts, stored settings and event lines. A token is found through its
// container's path, so the tests copy, move or rewrite files to upset one link at a time.
// Verification reports a bad signature before it looks at the hashes, which is why the cases aimed
// at the later checks sign the altered token again with the stored key. Key and device id live in
// the config store and are shared by the tokens a test makes, so replacing the key there
// invalidates earlier tokens.
std::string resign(json token) {
    // The signature covers the other fields but not itself, so it has to be gone before the text
    // is built. The parameter is a copy, and the caller's token keeps its signature.
    token.erase("signature");
    std::string key_hex = get_config("__signed_delete_token_hmac_key");
    // The setting holds the key as hex text; the HMAC runs over the decoded bytes, so 64 hex
    // digits give a 32-byte key.
    Bytes key = from_hex(key_hex);
    // The signed text is the compact dump with keys in sorted order, not the indented form kept in
    // the file. Another indent or key order here would give a different signature.
    std::string payload = token.dump();
    return to_hex(hmac_sha256(key.data(), key.size(), payload.data(), payload.size()));
}

// Replaces the token file's content (the file is not immutable unless the test guarded it).
void put_token(const fs::path& container, const json& token) {
    // The token's location follows from the container's path. The indent of 2 matches what the
    // store itself writes, so a tampered file differs in content and not in layout.
    write_file(delete_token_path(container), token.dump(2));
}

// Turns the outcome into one string so that tests can compare success and refusal alike. Handlers
// are tried in order, so the specific one stands first; an exception of another type gets a prefix
// and then matches none of the expected refusal texts.
std::string verify_error(const fs::path& p) {
    try {
        verify_signed_delete_token(p);
    } catch (const PermissionDeniedError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "verified";
}

}  // namespace

TEST_F(ProtectionTest, TokenFileLayoutAndFields) {
    // A space and non-ASCII letters in the name check that the path is hashed by its plain UTF-8
    // bytes.
    fs::path box = make_file("ünï cödé.scv", "container bytes");
    json token = write_signed_delete_token(box);
    fs::path file = delete_token_path(box);
    EXPECT_EQ(file.parent_path(), home_->app_dir() / "integrity" / "delete_tokens");
    // The file name is the first 32 of the 64 hex digits of the path hash, so one path maps to one
    // token file.
    EXPECT_EQ(file.filename().string(), token["path_hash"].get<std::string>().substr(0, 32) + ".json");

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask strips the file type bits from the mode; what is left must be read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(file), token.dump(2));  // sorted keys, indent of 2

    std::vector<std::string> keys;
    for (auto it = token.begin(); it != token.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cipher_hash", "created_at", "delete_key_kdf", "device_id", "file_id",
                                              "nonce", "path_hash", "signature", "signature_alg", "version"}));
    // The path hash is taken over the canonical path, with links resolved, rather than the path as
    // the caller spelled it.
    std::string resolved = fs::canonical(box).string();
    EXPECT_EQ(token["path_hash"], sha256_hex(resolved));
    EXPECT_EQ(token["cipher_hash"], sha256_hex("container bytes"));
    // The id binds path and content together: both hex hashes are joined by a colon, hashed again
    // and cut to 24 digits. A change in either one gives another id.
    EXPECT_EQ(token["file_id"], sha256_hex(sha256_hex(resolved) + ":" + sha256_hex("container bytes")).substr(0, 24));
    EXPECT_EQ(token["delete_key_kdf"], "Argon2id(memory=64MiB,iterations=2,lanes=2)");
    EXPECT_EQ(token["signature_alg"], "HMAC-SHA256");
    EXPECT_EQ(token["version"], "v0.4.0-signed-delete");
    EXPECT_TRUE(std::regex_match(token["nonce"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    // The fraction is optional in the pattern, so a time that falls on a whole second may be
    // written without it.
    EXPECT_TRUE(std::regex_match(token["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
    EXPECT_EQ(token["signature"], resign(token));

    // Settings made on first use: a 64-hex secret and a 32-hex device id.
    EXPECT_TRUE(std::regex_match(get_config("__signed_delete_token_hmac_key"), std::regex("[0-9a-f]{64}")));
    std::string device = get_config("__signed_delete_device_id");
    EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(token["device_id"], device);

    // A second token of the same path replaces the first; the key and device id stay.
    json again = write_signed_delete_token(box);
    // A fresh nonce makes two tokens of the same path and content differ, which shows that the
    // second call really wrote a new one.
    EXPECT_NE(again["nonce"], token["nonce"]);
    EXPECT_EQ(again["device_id"], device);
    EXPECT_EQ(json::parse(read_file(file)), again);
    // The first entry of the folder must be the token file itself, not something left over from
    // replacing it.
    EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file);

    // A missing path and a folder give the same error type, since neither is a regular file that
    // can be hashed.
    EXPECT_THROW(write_signed_delete_token(work_ / "missing.scv"), FileNotFoundError);
    EXPECT_THROW(write_signed_delete_token(work_), FileNotFoundError);
}

TEST_F(ProtectionTest, PathHashResolvesLinksHomeAndRelativeSteps) {
    fs::path box = make_file("a.scv", "x");
    fs::create_directory_symlink(work_, home_->home() / "linked");
    const std::string h = signed_delete_path_hash(box);
    EXPECT_EQ(signed_delete_path_hash(home_->home() / "linked" / "a.scv"), h);
    // The three spellings reach the same file through a link, the home shorthand and a parent
    // step. They must share one hash, or a token written under one spelling would not be found
    // under another.
    EXPECT_EQ(signed_delete_path_hash("~/work/a.scv"), h);
    EXPECT_EQ(signed_delete_path_hash(work_ / "sub" / ".." / "a.scv"), h);
    // A path that does not exist still hashes (its absolute form).
    EXPECT_EQ(signed_delete_path_hash(work_ / "later.scv"), sha256_hex((fs::canonical(work_) / "later.scv").string()));
    // Bytes that are not UTF-8 are dropped before hashing.
    EXPECT_EQ(signed_delete_path_hash(fs::canonical(work_) / "b\xff\xfe.scv"),
              sha256_hex((fs::canonical(work_) / "b.scv").string()));
}

TEST_F(ProtectionTest, ContentHashReadsLargeFilesInPieces) {
    // Two full pieces plus 12345 bytes make the reader handle a short last piece as well as full
    // ones.
    std::string big(kContentHashPieceSize * 2 + 12345, '\0');
    // The product alone repeats every 256 bytes; the shifted term moves the pattern on every 512.
    // Byte 0 is 0, while byte 512 is 1, because 512 * 131 is a multiple of 256 and 512 >> 9 is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    fs::path f = make_file("big.scv", big);
    EXPECT_EQ(signed_delete_content_hash(f), sha256_hex(big));
    // An empty file is valid input and hashes like the empty string, unlike a missing one, which
    // throws.
    EXPECT_EQ(signed_delete_content_hash(make_file("empty.scv", "")), sha256_hex(""));
    EXPECT_THROW(signed_delete_content_hash(work_ / "missing"), FileNotFoundError);
}

TEST_F(ProtectionTest, VerificationAcceptsTheUntouchedToken) {
    fs::path box = make_file("ok.scv", "container");
    json token = write_signed_delete_token(box);
    // Verification hands back the token it read, so callers can take fields such as the file id
    // from the result.
    EXPECT_EQ(verify_signed_delete_token(box), token);
}

TEST_F(ProtectionTest, TamperedTokensAreRefused) {
    fs::path box = make_file("tamper.scv", "container");
    const json token = write_signed_delete_token(box);

    // One way to damage the stored token: a label for the trace, the step that does the damage,
    // and the refusal text it must lead to.
    struct Case {
        std::string what;
        std::function<void()> tamper;
        std::string error;
    };
    const std::string failed = "Signed delete token verification failed.";
    std::vector<Case> cases;
    // Makes one case for each field of the token, the signature included, so a field added later
    // is covered without a new case.
    for (auto it = token.begin(); it != token.end(); ++it) {
        // The key is copied into the lambda because the iterator has moved on by the time the case
        // runs. The token, path and message are captured by reference and outlive the list.
        cases.push_back({"edit " + it.key(),
                         [&, key = it.key()] {
                             json t = token;
                             std::string v = t[key].get<std::string>();
                             // Picks a replacement that surely differs from the old character: a
                             // leading 0 becomes 1, and anything else becomes 0, so the version
                             // text would start with 0 instead of v.
                             v[0] = v[0] == '0' ? '1' : '0';
                             t[key] = v;
                             put_token(box, t);
                         },
                         failed});
    }
    cases.push_back({"drop signature", [&] { json t = token; t.erase("signature"); put_token(box, t); }, failed});
    // Adding a field without signing again must fail as well, not just changing a known one.
    cases.push_back({"extra field", [&] { json t = token; t["note"] = "x"; put_token(box, t); }, failed});
    // Text that does not parse gives the ordinary refusal, so a parser exception must not reach
    // the caller.
    cases.push_back({"not json", [&] { write_file(delete_token_path(box), "{not json"); }, failed});
    cases.push_back({"not an object", [&] { write_file(delete_token_path(box), "[1,2]"); }, failed});
    cases.push_back({"other device",
                     [&] {
                         // Made on another device: another id, signed under that device's key.
                         json t = token;
                         t["device_id"] = std::string(32, 'e');
                         t.erase("signature");
                         std::string key(32, '\x07'), payload = t.dump();
                         t["signature"] = to_hex(hmac_sha256(key, payload));
                         put_token(box, t);
                     },
                     failed});
    // The signature is valid here, so the refusal has to come from comparing the stored content
    // hash with the container.
    cases.push_back({"resigned other content",
                     [&] {
                         json t = token;
                         t["cipher_hash"] = sha256_hex("other");
                         t["signature"] = resign(t);
                         put_token(box, t);
                     },
                     "Signed delete token cipher hash mismatch."});
    cases.push_back({"resigned file id",
                     [&] {
                         json t = token;
                         t["file_id"] = std::string(24, 'a');
                         t["signature"] = resign(t);
                         put_token(box, t);
                     },
                     "Signed delete token file id mismatch."});
    // The token still lies where the container's path leads, but names another path inside. Its
    // valid signature lets the check reach the path comparison.
    cases.push_back({"resigned path hash",
                     [&] {
                         json t = token;
                         t["path_hash"] = sha256_hex("/elsewhere");
                         t["signature"] = resign(t);
                         put_token(box, t);
                     },
                     "Signed delete token path hash mismatch."});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.tamper();
        EXPECT_EQ(verify_error(box), c.error);
        // Puts the good token back and checks it, so that the next case starts from a verifying
        // state and its refusal comes from its own damage. The assertion ends the loop if that
        // state is lost.
        put_token(box, token);
        ASSERT_EQ(verify_error(box), "verified");
    }
}

TEST_F(ProtectionTest, ChangedContentCopiedTokenAndLostKey) {
    fs::path box = make_file("box.scv", "container");
    write_signed_delete_token(box);

    // One byte of the container changed.
    write_file(box, "containeR");
    EXPECT_EQ(verify_error(box), "Signed delete token cipher hash mismatch.");
    write_file(box, "container");
    EXPECT_EQ(verify_error(box), "verified");

    // The token copied to stand for another path with the same content.
    fs::path copy = make_file("copy.scv", "container");
    // The copy goes under the name expected for the second path, otherwise it would not be found
    // at all. Content and signature both fit, which leaves the path as the difference.
    fs::copy_file(delete_token_path(box), delete_token_path(copy));
    EXPECT_EQ(verify_error(copy), "Signed delete token path hash mismatch.");

    // A moved container has no token at its new place.
    fs::path moved = work_ / "moved.scv";
    fs::rename(box, moved);
    // The container exists at its new place, but the token is looked up by path, so the missing
    // file is the token.
    EXPECT_THROW(verify_signed_delete_token(moved), FileNotFoundError);
    fs::rename(moved, box);

    // A malformed stored key is replaced, and every earlier token stops verifying.
    set_config("__signed_delete_token_hmac_key", "not hex");
    // Verifying is itself what replaces the unusable key. The old token was signed under the
    // previous key, so its signature no longer matches.
    EXPECT_EQ(verify_error(box), "Signed delete token verification failed.");
    EXPECT_TRUE(std::regex_match(get_config("__signed_delete_token_hmac_key"), std::regex("[0-9a-f]{64}")));
}

TEST_F(ProtectionTest, DeviceIdIsKeptOrRemadeWhenTooShort) {
    // Surrounding spaces are trimmed, and the 16 characters that remain are long enough to be
    // kept.
    set_config("__signed_delete_device_id", "  0123456789abcdef  ");
    EXPECT_EQ(get_or_create_delete_device_id(), "0123456789abcdef");
    set_config("__signed_delete_device_id", "short");
    std::string made = get_or_create_delete_device_id();
    EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(get_config("__signed_delete_device_id"), made);
    // The remade id was stored, so a second call returns it instead of making another.
    EXPECT_EQ(get_or_create_delete_device_id(), made);
}

TEST_F(ProtectionTest, EventLinesAndDeviceIdNeverMadeByLogging) {
    fs::path box = make_file("ev.scv", "x");
    _append_signed_delete_event("DELETE_ATTEMPT", box, "started");
    // The fallback text tells an unset id apart from a stored one: logging must leave the setting
    // absent.
    EXPECT_EQ(get_config("__signed_delete_device_id", "<none>"), "<none>");

    const std::string raw = read_file(log_path());
    const std::string h = signed_delete_path_hash(box);
    // Pins the whole line, with sorted keys, a space after each colon and comma, and one closing
    // line feed. With no device id stored the line says unknown, and its file id is the first 16
    // digits of the path hash.
    std::regex line(R"(\{"details": \{\}, "device_id": "unknown", "event": "DELETE_ATTEMPT", "file_id": ")" +
                    h.substr(0, 16) + R"(", "path_hash": ")" + h +
                    R"(", "signed_delete_version": "v0.4.0-signed-delete", "status": "started", "timestamp": "[0-9T:.\-]+Z"\}
)");
    EXPECT_TRUE(std::regex_match(raw, line)) << raw;

    json token = write_signed_delete_token(box);
    // The flag chooses between the success and failure event, and the given object is logged under
    // details.
    record_signed_delete_result(box, true, json{{"file_id", token["file_id"]}, {"note", "ünï"}});
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["event"], "DELETE_SUCCESS");
    EXPECT_EQ(ev[1]["status"], "success");
    EXPECT_EQ(ev[1]["device_id"], token["device_id"]);
    EXPECT_EQ(ev[1]["details"]["note"], "ünï");
    EXPECT_NE(read_file(log_path()).find("ünï"), std::string::npos);  // non-ASCII kept as is
    // The event's file id (16 characters of the path hash) is not the token's.
    EXPECT_EQ(ev[1]["file_id"].get<std::string>().size(), 16u);
    EXPECT_NE(ev[1]["file_id"], token["file_id"]);

    record_signed_delete_result(box, false, json{{"file_id", "unknown"}});
    ev = events();
    EXPECT_EQ(ev[2]["event"], "DELETE_FAILED");
    EXPECT_EQ(ev[2]["status"], "failed");
}

TEST_F(ProtectionTest, AuthorizeLogsEveryAttemptAndRefusal) {
    fs::path box = make_file("auth.scv", "container");
    // An empty secret is refused before any token is read (there is none yet).
    try {
        authorize_protected_delete(box, "");
        FAIL();
    } catch (const PermissionDeniedError& e) {
        EXPECT_STREQ(e.what(), "Delete key is required.");
    }
    auto ev = events();
    // One refused call leaves two lines: the attempt, written before any check, and the failure
    // with its reason.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"], "DELETE_ATTEMPT");
    EXPECT_EQ(ev[0]["status"], "started");
    EXPECT_EQ(ev[1]["event"], "DELETE_FAILED");
    EXPECT_EQ(ev[1]["status"], "verification_failed");
    EXPECT_EQ(ev[1]["details"]["error"], "Delete key is required.");

    // No token yet: the missing file's error, logged.
    EXPECT_THROW(authorize_protected_delete(box, "pw"), FileNotFoundError);
    ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[3]["status"], "verification_failed");
    // The logged error text is bounded; this message contains a path, which could otherwise make
    // the line long.
    EXPECT_LE(ev[3]["details"]["error"].get<std::string>().size(), 160u);

    write_signed_delete_token(box);
    write_file(box, "changed");
    EXPECT_THROW(authorize_protected_delete(box, "pw"), PermissionDeniedError);
    ev = events();
    EXPECT_EQ(ev.back()["details"]["error"], "Signed delete token cipher hash mismatch.");
}

TEST_F(ProtectionTest, ProtectedDeleteOfAGuardedContainer) {
    fs::path box = make_file("victim.scv", std::string(50000, 'C'));
    protect_encrypted_path(box);
    // Guarding also makes the token immutable, so its path is registered with the fixture's
    // cleanup.
    cleanup().add(delete_token_path(box));
    ASSERT_TRUE(has_immutable_bit(box));

    json token = authorize_protected_delete(box, "login password");
    // The order matters: the token is checked while the container still exists to be hashed, the
    // immutable bit comes off because the system refuses to remove such a file, and the result is
    // logged last.
    unprotect_encrypted_path(box);
    best_effort_secure_delete(box);
    // Success is judged by whether the file is gone, not by what the delete step reports.
    record_signed_delete_result(box, !fs::exists(box), json{{"file_id", token["file_id"]}});

    EXPECT_FALSE(fs::exists(box));
    auto ev = events();
    std::vector<std::string> names;
    for (const auto& e : ev) names.push_back(e["event"].get<std::string>() + "/" + e["status"].get<std::string>());
    // Unprotecting and deleting add no lines of their own, so a complete delete reads as locked,
    // attempted and succeeded.
    EXPECT_EQ(names, (std::vector<std::string>{"ENCRYPT_LOCKED/success", "DELETE_ATTEMPT/started",
                                               "DELETE_SUCCESS/success"}));
    EXPECT_EQ(ev.back()["details"]["file_id"], token["file_id"]);
    // The token stays behind and is no longer immutable.
    EXPECT_TRUE(fs::exists(delete_token_path(box)));
    EXPECT_FALSE(has_immutable_bit(delete_token_path(box)));
}

TEST(ProtectionText, CutNeverSplitsCharacters) {
    using protection_detail::cut_text;
    EXPECT_EQ(cut_text("abc", 2), "ab");
    EXPECT_EQ(cut_text("abc", 5), "abc");
    // The limit counts characters, not bytes: two letters are kept here, which take four bytes.
    EXPECT_EQ(cut_text("éàü", 2), "éà");
    EXPECT_EQ(cut_text("a😀b", 2), "a😀");
    // The lone lead byte before the bracket and the stray last byte are dropped, while the bracket
    // and the valid three-byte euro sign stay.
    EXPECT_EQ(protection_detail::drop_invalid_utf8("a\xc3(b\xe2\x82\xac\xff"), "a(b€");
    EXPECT_EQ(protection_detail::dump_spaced(json{{"b", 1}, {"a", json::object()}, {"c", {1, "x"}}}),
              R"({"a": {}, "b": 1, "c": [1, "x"]})");
}

// The tokens of a group reach the disk together; a file whose token cannot be written does not
// stop the others, and no temp file is left beside the tokens.
TEST_F(ProtectionTest, TokensOfManyFilesAreWrittenTogetherAndAFailureStaysWithItsFile) {
    const fs::path a = make_file("many-a.scv", "SCV1 a");
    const fs::path b = make_file("many-b.scv", "SCV1 b");
    const fs::path missing = work_ / "many-missing.scv";
    // With no hash given, the content is hashed from the file. A given hash is taken as it is,
    // which the third entry shows with a text that is no real hash.
    const auto out = write_signed_delete_tokens({{a, std::nullopt}, {missing, std::nullopt}, {b, "given-hash"}});
    ASSERT_EQ(out.size(), 3u);
    ASSERT_TRUE(out[0].token && out[2].token);
    EXPECT_FALSE(out[1].token);
    EXPECT_EQ(out[1].error, "No such file or directory: '" + missing.string() + "'");
    EXPECT_EQ(verify_signed_delete_token(a)["file_id"], (*out[0].token)["file_id"]);
    EXPECT_EQ((*out[2].token)["cipher_hash"], "given-hash");
    // This token is loaded rather than verified, because its made-up content hash could not match
    // the file.
    EXPECT_EQ(load_signed_delete_token(b)->token, *out[2].token);
    for (const auto& entry : fs::directory_iterator(delete_token_dir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(ProtectionTest, MakingFilesDurableReportsAFileThatIsNotThere) {
    const fs::path a = make_file("durable-a", "a");
    const fs::path b = make_file("durable-b", "b");
    EXPECT_NO_THROW(make_files_durable({a, b}));
    EXPECT_NO_THROW(make_files_durable({a}));
    // The missing file stands between two good ones, so an error in the middle of a group must
    // still be reported. The single-file call below has to report it too.
    EXPECT_THROW(make_files_durable({a, work_ / "gone", b}), OsError);
    EXPECT_THROW(make_files_durable({work_ / "gone"}), OsError);
}
