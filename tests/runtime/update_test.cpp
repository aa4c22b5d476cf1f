// Signed update manifests read from local files, versions and candidates, and the check's rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/update_utils.h"
#include "runtime_fixture.h"
#include "store/config.h"
#include "update_support.h"

namespace marvolane::testing {
namespace {

// Covers the update rules that need no server: parsing and comparing versions, building a
// candidate from a manifest, finding the public key and choosing the manifest source. The local
// tests write a manifest with its signature beside it, trust a key, and then call either the
// single steps or the whole check. The check takes its source from a file in the application
// directory, so tests of it write that file first. Refusals are compared by exception text, with
// "(no error)" for a call that returned normally.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(UpdateVersions, PiecesAreNumbersOrTheirDigits) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> expected;
    };
    // A piece that is a whole number, with spaces or a sign allowed, is taken as it is; otherwise
    // its digits are joined, and a piece without digits gives 0. So "0-rc1" becomes 01, that is 1,
    // and "7b8" becomes 78. An empty text still gives one piece, 0.
    const std::vector<Case> cases = {
        {"1.2.0", {1, 2, 0}},      {"", {0}},          {"1.2.0-rc1", {1, 2, 1}}, {" 2 . +3 .-1", {2, 3, -1}},
        {"v1.x.7b8", {1, 0, 78}},  {"1..2", {1, 0, 2}}, {"abc", {0}},            {"10", {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_version(c.text), c.expected);
    }
}

TEST(UpdateVersions, ComparisonIsElementWiseAndAPrefixIsOlder) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Pieces compare as numbers, so 10 is above 9 in "1.10.0". "1.2" is older than "1.2.0" because
    // its list ends first, and "1.2.0-rc1" is newer than "1.2.0" because it parses to 1, 2, 1.
    const std::vector<Case> cases = {
        {"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", -1}, {"1.2.0", "1.2.0", 0}, {"1.2.0-rc1", "1.2.0", 1},
        {"2", "10", -1},        {"", "0", 0},         {"0.0.0", "1.2.0", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
    }
}

TEST(UpdateCandidateTest, DefaultsForAnEmptyManifest) {
    const auto c = build_update_candidate(nlohmann::json::object(), "1.2.0", false, "linux");
    // Without a version in the manifest the installed one is taken as the latest, so no update is
    // offered.
    EXPECT_EQ(c.latest_version, "1.2.0");
    EXPECT_EQ(c.minimum_supported_version, "0.0.0");
    EXPECT_EQ(c.channel, "stable");
    EXPECT_EQ(c.platform, "linux");
    EXPECT_EQ(c.download_url, "");
    EXPECT_EQ(c.expected_sha256, "");
    EXPECT_EQ(c.max_download_mb, 512);
    EXPECT_TRUE(c.release_notes.empty());
    // A manifest that says nothing about signatures requires one.
    EXPECT_TRUE(c.signed_manifest_required);
    EXPECT_FALSE(c.update_available);
    EXPECT_FALSE(c.update_required);
    EXPECT_FALSE(c.downloadable());
}

TEST(UpdateCandidateTest, SizeLimitIsReadAndHeldInItsRange) {
    struct Case {
        nlohmann::json value;
        int expected;
    };
    // Numbers are cut to whole ones and then held between 16 and 4096: 12.7 becomes 12 and then
    // 16, and -3 also ends at 16. Zero, true, null and texts that are not whole numbers, such as
    // "12.5", give the default of 512 instead. A digit string too long for a 64-bit integer ends
    // at the upper bound and does not fail.
    const std::vector<Case> cases = {
        {8, 16},   {10000, 4096}, {"abc", 512}, {0, 512},      {"0", 512},    {100.9, 100}, {12.7, 16},
        {"100", 100}, {" 64 ", 64}, {"12.5", 512}, {-3, 16},   {true, 512},   {nullptr, 512}, {"99999999999999999999999", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto cand = build_update_candidate({{"max_download_mb", c.value}}, "1.2.0", true, "linux");
        EXPECT_EQ(cand.max_download_mb, c.expected);
    }
}

TEST(UpdateCandidateTest, SignedManifestRequirementSwitchesOffOnlyForNoWords) {
    struct Case {
        nlohmann::json value;
        bool expected;
    };
    // Words are compared without case or surrounding spaces, so " NO " switches the requirement
    // off. An empty or unknown word leaves it on, which means a typing error cannot waive the
    // signature.
    const std::vector<Case> cases = {{"False", false}, {"maybe", true}, {false, false}, {true, true},
                                     {" NO ", false},  {"0", false},    {0, false},     {"", true}, {"yes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(build_update_candidate({{"signed_manifest_required", c.value}}, "1.2.0", true, "linux")
                      .signed_manifest_required,
                  c.expected);
    }
}

TEST(UpdateCandidateTest, PackageKeysFollowTheirOrderOfPreference) {
    // Several keys compete for each value. The blank Linux URL is passed over for the general one,
    // and the empty first hash gives way to sha256_linux, which in turn wins over desktop_sha256.
    const nlohmann::json m = {
        {"desktop_version", " 1.10.0 "},
        {"minimum_supported_desktop_version", "1.3"},
        {"download_url_linux", "  "},
        {"download_url_desktop", " https://example.test/pkg.tar.gz "},
        {"desktop_sha256_linux", ""},
        {"sha256_linux", "ABCDEF"},
        {"desktop_sha256", "000000"},
        {"channel", ""},
        {"release_channel", "beta"},
        {"release_notes", "  first \r\n\nsecond\n  "},
    };
    const auto c = build_update_candidate(m, "1.2.0", true, "linux");
    EXPECT_EQ(c.latest_version, "1.10.0");
    EXPECT_EQ(c.download_url, "https://example.test/pkg.tar.gz");
    // The hash keeps the letter case of the manifest, so later comparisons have to ignore case.
    EXPECT_EQ(c.expected_sha256, "ABCDEF");
    EXPECT_EQ(c.channel, "stable") << "release_channel counts only when channel is absent";
    EXPECT_EQ(c.release_notes, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(c.update_available);
    // The installed 1.2.0 is below the minimum of 1.3, since 2 is less than 3 in the second piece.
    // That makes the update required and not merely available.
    EXPECT_TRUE(c.update_required);
    EXPECT_TRUE(c.downloadable());
    // The same manifest without a verified signature may be shown but not downloaded.
    EXPECT_FALSE(build_update_candidate(m, "1.2.0", false, "linux").downloadable());

    // Here the notes are a list and not a text: entries are trimmed, blank ones dropped, and the
    // number 3 becomes "3".
    const auto w = build_update_candidate({{"release_channel", "beta"}, {"release_notes", {" a ", "", 3}},
                                           {"download_url_windows", "https://x.test/s.exe"}, {"desktop_sha256", "ff"}},
                                          "1.2.0", true, "windows");
    EXPECT_EQ(w.channel, "beta");
    EXPECT_EQ(w.release_notes, (std::vector<std::string>{"a", "3"}));
    EXPECT_EQ(w.download_url, "https://x.test/s.exe");
    EXPECT_EQ(w.expected_sha256, "ff");
    // This manifest names no version, so the installed one counts as the latest.
    EXPECT_FALSE(w.update_available);
}

TEST(UpdateSources, SignatureLocationFollowsTheManifest) {
    // A .json ending is replaced by .sig, while a name without an extension has .sig added. Files
    // and URLs follow the same rule.
    EXPECT_EQ(signature_source_for("https://rel.example.test/release/version.json"),
              "https://rel.example.test/release/version.sig");
    EXPECT_EQ(signature_source_for("https://rel.example.test/manifest"), "https://rel.example.test/manifest.sig");
    EXPECT_EQ(signature_source_for("/srv/updates/manifest.json"), "/srv/updates/manifest.sig");
    EXPECT_EQ(signature_source_for("/srv/updates/manifest"), "/srv/updates/manifest.sig");
}

TEST(UpdateSources, RemoteSourcesMustBeHttpsWithAHost) {
    // No site is running in these tests: the address has to be refused before a connection is
    // tried.
    EXPECT_EQ(error_of([] { load_manifest("http://rel.example.test/version.json"); }),
              "Remote update sources must use HTTPS");
    // The scheme is right, but nothing stands between the second and third slash.
    EXPECT_EQ(error_of([] { require_https_source("https:///version.json"); }), "Remote update source is missing a host");
    EXPECT_EQ(error_of([] { download_release({}, "http://rel.example.test/p.tar.gz", "", "ab", 100); }),
              "Remote update sources must use HTTPS");
    EXPECT_NO_THROW(require_https_source("https://rel.example.test:8443/version.json"));
}

class UpdateLocalTest : public RuntimeTest {
protected:
    // Writes a manifest and, unless told otherwise, its signature under `signer`.
    std::filesystem::path write_manifest(const std::string& bytes, const TestSigningKey* signer,
                                         const std::string& name = "manifest.json") {
        // Using the same name again overwrites the manifest, so tests that need several at once
        // pass different names.
        const auto p = home_.home() / name;
        write_file(p, bytes);
        // The extension is changed on a copy, because the path of the manifest itself is returned.
        // With a null signer no signature is written, but one left by an earlier call under the
        // same name stays.
        if (signer) write_file(std::filesystem::path(p).replace_extension(".sig"), signer->sign(bytes));
        return p;
    }
    void trust(const TestSigningKey& key) {
        key.write_public_pem(home_.home() / "update-public-key.pem");
        // Trusting another key later ends the first override before the new one begins.
        scoped_.emplace(home_.home() / "update-public-key.pem");
    }
    // Declared in the derived class and so destroyed before the home in the base class: the
    // override ends while the folder it points into still exists.
    std::optional<ScopedUpdateKey> scoped_;
};

TEST_F(UpdateLocalTest, ManifestSignedByTheShippedKeyVerifiesOverItsExactBytes) {
    TestSigningKey key;
    trust(key);
    // Starts with a UTF-8 byte-order mark and holds a non-ASCII letter, two places where decoding
    // and encoding again could change the bytes that were signed.
    const std::string bytes = "\xEF\xBB\xBF{\"desktop_version\": \"1.3.0\", \"release_notes\": [\"caf\xC3\xA9\"]}";
    const auto p = write_manifest(bytes, &key);
    const auto loaded = load_manifest(p.string());
    EXPECT_EQ(loaded.bytes, bytes) << "byte-order mark kept in the signed bytes";
    EXPECT_EQ(loaded.manifest["desktop_version"], "1.3.0");
    // Passes the loaded bytes on, as dumping the parsed manifest would give a different text than
    // the one signed.
    EXPECT_TRUE(verify_manifest_signature(p.string(), loaded.bytes));
}

TEST_F(UpdateLocalTest, TamperedOrForeignManifestsAreRefused) {
    TestSigningKey key, other;
    trust(key);
    const std::string bytes = R"({"desktop_version": "9.0.0", "desktop_sha256": "00"})";

    const auto foreign = write_manifest(bytes, &other, "foreign.json");
    // The signature is well formed and fits the bytes, but it was made with a key that is not
    // trusted.
    EXPECT_EQ(error_of([&] { verify_manifest_signature(foreign.string(), bytes); }), "Update manifest signature is invalid");

    const auto altered = write_manifest(bytes, &key, "altered.json");
    std::string changed = bytes;
    // Changes the first 9, the one in the version, so 9.0.0 becomes 8.0.0 while the signature file
    // stays as it was.
    changed[changed.find('9')] = '8';
    write_file(altered, changed);
    EXPECT_EQ(error_of([&] { verify_manifest_signature(altered.string(), load_manifest(altered.string()).bytes); }),
              "Update manifest signature is invalid");

    const auto short_sig = write_manifest(bytes, nullptr, "short.json");
    // A signature of the wrong length must give the same error as a wrong one.
    write_file(home_.home() / "short.sig", key.sign(bytes).substr(0, 63));
    EXPECT_EQ(error_of([&] { verify_manifest_signature(short_sig.string(), bytes); }), "Update manifest signature is invalid");

    const auto unsigned_manifest = write_manifest(bytes, nullptr, "unsigned.json");
    // With no signature file at all the call must throw; the wording is left open.
    EXPECT_NE(error_of([&] { verify_manifest_signature(unsigned_manifest.string(), bytes); }), "(no error)");
}

TEST(UpdateKey, ShippedKeyLiesInTheReleaseFolderBesideTheProgram) {
    // Removes an override that may still be set, so that the default location is tested.
    set_update_public_key_path_for_tests(std::nullopt);
    // On Linux this link leads to the running test program, which gives the expected folder
    // without relying on the working directory.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(update_public_key_path(), exe.parent_path() / "release" / "update-public-key.pem");
}

TEST(UpdateKey, InstalledProgramFindsTheKeyInItsDataFolderUnlessOneLiesBesideIt) {
    TempDir root;
    const auto bin = root.path() / "usr" / "bin";
    const auto beside = bin / "release" / "update-public-key.pem";
    const auto installed = root.path() / "usr" / "share" / "marvolane" / "release" / "update-public-key.pem";
    std::filesystem::create_directories(bin);
    // Even when no key exists a path is returned, so a caller has to cope with a file that is not
    // there.
    EXPECT_EQ(shipped_update_key_for(bin), beside) << "no key anywhere: the place beside the program";
    write_file(installed, "pem");
    // The data folder is found relative to the program: from usr/bin up to usr and down into
    // share/marvolane.
    EXPECT_EQ(shipped_update_key_for(bin), installed);
    write_file(beside, "pem");
    EXPECT_EQ(shipped_update_key_for(bin), beside) << "a key beside the program wins";
}

TEST_F(UpdateLocalTest, MissingOrWrongKindOfPublicKeyMeansUnverified) {
    TestSigningKey key;
    const std::string bytes = R"({"desktop_version": "9.0.0"})";
    const auto p = write_manifest(bytes, &key);
    {
        // The block ends this override before the next one begins. Without a usable key the result
        // is false, while a bad signature throws.
        ScopedUpdateKey missing(home_.home() / "no-such-key.pem");
        EXPECT_FALSE(verify_manifest_signature(p.string(), bytes));
    }
    // An elliptic-curve key in a readable PEM file, so the refusal comes from its kind and not
    // from a parsing error.
    const auto ec = TestSigningKey::ec();
    ec.write_public_pem(home_.home() / "ec.pem");
    ScopedUpdateKey wrong_kind(home_.home() / "ec.pem");
    EXPECT_FALSE(verify_manifest_signature(p.string(), bytes));
}

TEST_F(UpdateLocalTest, ManifestThatIsNotAJsonObjectOrTooLargeFails) {
    // Valid JSON, but an array has no members to read a version or a URL from.
    EXPECT_EQ(error_of([&] { load_manifest(write_manifest("[1, 2]", nullptr).string()); }),
              "Update manifest must be a JSON object");
    EXPECT_EQ(error_of([&] { load_manifest(write_manifest("{\"a\": ", nullptr).string()); }),
              "Update manifest is not valid JSON");
    // The padding alone is as long as the limit, so the 11 characters around it push the manifest
    // over.
    const std::string big = "{\"pad\": \"" + std::string(kMaxManifestBytes, 'x') + "\"}";
    EXPECT_EQ(error_of([&] { load_manifest(write_manifest(big, nullptr).string()); }),
              "Update manifest exceeds the allowed size");
}

TEST_F(UpdateLocalTest, ManifestSourceComesFromTheFileThenTheSettingThenTheBuild) {
    // Read before a file or setting exists, so this is the value compiled into the program.
    const std::string built_in = get_update_manifest_source();
    EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
    EXPECT_TRUE(built_in.ends_with("/release/version.json")) << built_in;
    set_config("update_manifest_url", "  https://cfg.example.test/release/version.json ");
    EXPECT_EQ(get_update_manifest_source(), "https://cfg.example.test/release/version.json");
    std::filesystem::create_directories(app_dir());
    // A file with only white space counts as absent, and the setting applies again.
    write_file(app_dir() / "update_url.txt", "   \n");
    EXPECT_EQ(get_update_manifest_source(), "https://cfg.example.test/release/version.json");
    // The file wins although the setting is still there, and the text around the path is trimmed.
    write_file(app_dir() / "update_url.txt", " /srv/manifest.json\n");
    EXPECT_EQ(get_update_manifest_source(), "/srv/manifest.json");
}

TEST_F(UpdateLocalTest, CheckRefusesAnUnverifiedManifestUnlessLocalDevelopmentWithoutRequirement) {
    TestSigningKey key, other;
    trust(key);
    std::filesystem::create_directories(app_dir());
    // The requirement is waived as a text and not as a JSON boolean, which the candidate accepts
    // as well.
    const std::string relaxed = R"({"desktop_version": "1.3.0", "signed_manifest_required": "false"})";
    const auto p = write_manifest(relaxed, &other);  // signed, but not by the shipped key
    write_file(app_dir() / "update_url.txt", p.string());

    // Passes because three things hold together: the source is a local file, the manifest waives
    // the signature, and the app is not in production mode. The cases below take away one of the
    // last two.
    const auto check = check_update_manifest("1.2.0");
    EXPECT_FALSE(check.candidate.manifest_verified);
    EXPECT_FALSE(check.candidate.downloadable());
    EXPECT_NE(check.message.find("Manifest signature verified: Development/local manifest"), std::string::npos);
    // Being let through the check is not enough, since an unverified candidate is refused again at
    // the download.
    EXPECT_THROW(download_update({}, check.candidate), Error);

    // The mode is compared without case or surrounding spaces, so this counts as production and
    // the waiver no longer helps.
    set_config("app_mode", " Production ");
    EXPECT_EQ(error_of([] { check_update_manifest("1.2.0"); }), "Update manifest signature could not be verified");
    // Back to development, so that the next refusal can only come from the manifest's own
    // requirement.
    set_config("app_mode", "development");

    const std::string strict = R"({"desktop_version": "1.3.0"})";
    // Overwrites the same file, so the source written above still points to it.
    write_manifest(strict, &other);
    EXPECT_EQ(error_of([] { check_update_manifest("1.2.0"); }), "Update manifest signature could not be verified");
}

TEST_F(UpdateLocalTest, CheckBuildsTheStatusLinesAndNotes) {
    TestSigningKey key;
    trust(key);
    std::filesystem::create_directories(app_dir());
    nlohmann::json notes = nlohmann::json::array();
    // Ten notes, two more than the message shows, to make the cut visible.
    for (int i = 1; i <= 10; ++i) notes.push_back("note " + std::to_string(i));
    const nlohmann::json m = {{"desktop_version", "1.4.0"},
                              {"minimum_supported_desktop_version", "1.3.0"},
                              {"channel", "stable"},
                              {"download_url_linux", "https://rel.example.test/marvolane-linux.tar.gz"},
                              {"desktop_sha256", "ab"},
                              {"release_notes", notes}};
    const auto p = write_manifest(m.dump(), &key);
    write_file(app_dir() / "update_url.txt", p.string());

    const auto check = check_update_manifest("1.2.0");
    EXPECT_TRUE(check.candidate.manifest_verified);
    EXPECT_TRUE(check.candidate.downloadable());
    // The second sentence appears because the installed 1.2.0 is below the minimum of 1.3.0.
    std::string expected =
        "A newer Marvolane desktop release is available.\n\n"
        "This installed version is below the minimum supported release.\n"
        "Current version: 1.2.0\n"
        "Latest version: 1.4.0\n"
        "Minimum supported: 1.3.0\n"
        "Channel: stable\n"
        "Platform package: " + platform_key() + "\n"
        "Manifest signature verified: Yes\n"
        "Package SHA-256 present: Yes\n";
    // Taken from the candidate and not written out, since the manifest's URL key is meant for one
    // platform.
    expected += "Download URL: " + check.candidate.download_url + "\n\nRelease notes:\n";
    // The line break goes before each note but the first, so the message ends right after the
    // eighth without a newline.
    for (int i = 1; i <= 8; ++i) expected += (i > 1 ? "\n" : "") + std::string("- note ") + std::to_string(i);
    EXPECT_EQ(check.message, expected);

    // The same manifest seen from its own version: the heading changes and the sentence about the
    // minimum is gone.
    const auto current = check_update_manifest("1.4.0");
    EXPECT_TRUE(current.message.starts_with("Desktop app is up to date.\n\nCurrent version: 1.4.0\n")) << current.message;
    UpdateCandidate bare;
    EXPECT_EQ(update_notes_block(bare), "- No release notes");
}

TEST_F(UpdateLocalTest, DownloadNeedsAHashAndPackageHashesCompareWithoutCase) {
    // A hash of spaces counts as none, and the download is refused before the updates folder
    // receives a file.
    EXPECT_EQ(error_of([] { download_release({}, "https://rel.example.test/p.tar.gz", "", "   ", 100); }),
              "Release SHA-256 is required before downloading updates");
    EXPECT_TRUE(folder_entries(app_dir() / "updates").empty());

    const auto f = home_.home() / "pkg.bin";
    write_file(f, "abc");
    // The published SHA-256 of "abc", which checks the hashing against a known value and not
    // against itself.
    const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(sha256_path(f), hex);
    std::string upper = hex;
    // The cast is needed because toupper is undefined for negative values other than EOF, which a
    // signed char could produce.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(verify_download_hash(f, " " + upper + "\n"));
    // Drops the first digit and adds one at the end, so the length stays 64 and only the content
    // is wrong.
    EXPECT_FALSE(verify_download_hash(f, hex.substr(1) + "0"));
    // An empty expected hash must count as a mismatch, not as nothing to check.
    EXPECT_FALSE(verify_download_hash(f, ""));
}

}  // namespace
}  // namespace marvolane::testing
