// The recovery bundle: its envelope, the payload archive and its selection, restoring (all or
// nothing, also when killed), the hostile bundles and archives it refuses, and the settings file.
#include "flows/backup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "flows/keyed_error.h"
#include "flows_fixture.h"
#include "store/accounts.h"
#include "store/config.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// This has seventeen characters, well above the ten that a bundle password needs, so tests using
// it never fail on length by accident.
constexpr const char* kBundlePassword = "bundle-password-1";
constexpr const char* kOldPassword = "Old-Owner-Pass-1!";

// Computes the checksum that ZIP headers carry, one bit at a time and without a table. tree() uses
// it to notice changed contents, and raw_zip() needs it to be the real CRC-32 so that a crafted
// member is not refused merely for a bad checksum. Empty data gives 0, because the all-ones start
// value is inverted at the end.
std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is either 0 or 0xFFFFFFFF, so the polynomial is mixed in only when the
        // bit shifted out was 1, with no branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Every file below a folder (relative name -> size and checksum), the lock files left out.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code forms keep the walk from throwing: a missing root gives an empty map. Only
    // regular files are recorded, so two trees that differ just in empty folders compare equal.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string rel = it->path().lexically_relative(root).generic_string();
        // The match is anywhere in the relative path, so profile.lock is left out too, and so is
        // everything below a folder with .lock in its name.
        if (rel.find(".lock") != std::string::npos) continue;
        const std::string content = read_file(it->path());
        // A two-byte file becomes "2:" followed by its checksum in decimal, which keeps the maps
        // small and the failure output readable when whole installations are compared.
        out[rel] = std::to_string(content.size()) + ":" + std::to_string(crc32_of(content));
    }
    return out;
}

// The sentence `fn` throws, or the key of a keyed error.
std::string bundle_error_of(const std::function<void()>& fn) {
    // Handlers are tried in order, so a keyed error is reported by its key and not by its text.
    // The "key:" prefix keeps the two kinds apart in the expected values, and an empty result
    // means that nothing was thrown.
    try {
        fn();
    } catch (const KeyedError& e) {
        return "key:" + e.key();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---- a raw ZIP writer, so crafted archives can hold what libzip would refuse to write ----------

struct RawMember {
    std::string name;
    std::string data;
    // The octal mode holds the file type as well as the permissions: 0100600 is a regular file for
    // its owner, 0120777 a symbolic link, 0020644 a character device.
    std::uint32_t unix_mode = 0100600;
    // Only the uncompressed size in the headers follows this value; the stored bytes and the
    // compressed size stay real. A one-byte member can therefore claim to be 2 GiB.
    std::uint32_t declared_size = UINT32_MAX;  // UINT32_MAX: the real size
    std::uint16_t method = 0;                  // stored
};

// ZIP fields are little-endian, so the low byte goes first. Bits above the sixteenth are dropped.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so 0x04034b50 comes out as the bytes 50 4B 03 04, the familiar "PK"
// signature.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Builds two strings side by side: local headers with names and data go to out, while the matching
// directory entries collect in central and are appended after the last member. Names, modes, sizes
// and methods are written as given, with no check for duplicates or climbing paths, which is what
// the refusal tests need.
std::string raw_zip(const std::vector<RawMember>& members) {
    std::string out, central;
    for (const auto& m : members) {
        // Taken before the local header is appended, because the directory entry must point at the
        // start of that header.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32_of(m.data);
        const std::uint32_t size = static_cast<std::uint32_t>(m.data.size());
        const std::uint32_t usize = m.declared_size == UINT32_MAX ? size : m.declared_size;
        // A directory entry repeats the fields of the local header, from the version needed to the
        // length of the extra field, with one more field in front. Writing both through one lambda
        // keeps them in agreement.
        auto header = [&](std::string& s, bool central_entry) {
            // The high byte 3 names Unix as the host system. Without it a reader has no reason to
            // take the upper half of the external attributes as a Unix mode, and the link and
            // device cases would lose their meaning.
            if (central_entry) put16(s, (3u << 8) | 20u);  // made on Unix
            put16(s, 20);
            put16(s, 0);
            put16(s, m.method);
            put16(s, 0);
            // A DOS date packs year since 1980, month and day as 7, 4 and 5 bits, so 0x21 is 1
            // January 1980. A zero here would be month 0 and day 0, which is no date.
            put16(s, 0x21);
            put32(s, crc);
            put32(s, size);
            put32(s, usize);
            put16(s, static_cast<std::uint32_t>(m.name.size()));
            put16(s, 0);
        };
        put32(out, 0x04034b50);
        header(out, false);
        out += m.name;
        out += m.data;
        put32(central, 0x02014b50);
        header(central, true);
        // These three zeros are the comment length, the starting disk and the internal attributes.
        // Their count matters, since every later field is found by its position.
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The Unix mode belongs in the upper sixteen bits of the external attributes; the lower
        // ones are for DOS flags and stay 0.
        put32(central, m.unix_mode << 16);
        put32(central, offset);
        central += m.name;
    }
    // Must be read before central is appended, as the end record gives the place where the
    // directory begins.
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The member count is written twice, once for this disk and once for the whole archive; both
    // are the same in a single-part file.
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// Lists the names in archive order, so a caller can check which member comes first. An archive
// that does not open gives an empty list, which is why callers assert on it before using front().
std::vector<std::string> member_names(const SecretBytes& archive) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which still belongs to the archive argument and
    // has to outlive the handle.
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; za && i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, i, 0));
    if (za) zip_discard(za);
    zip_error_fini(&error);
    return names;
}

// Returns the unpacked content of one member, sized from its directory entry. A missing member or
// an unreadable archive gives an empty string, so a comparison with a non-empty file fails instead
// of crashing.
std::string member_text(const SecretBytes& archive, const std::string& name) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    std::string out;
    zip_stat_t st;
    if (za && zip_stat(za, name.c_str(), 0, &st) == 0) {
        out.resize(st.size);
        zip_file_t* f = zip_fopen(za, name.c_str(), 0);
        zip_fread(f, out.data(), out.size());
        zip_fclose(f);
    }
    if (za) zip_discard(za);
    return out;
}

// Gives each test an installation with one account, and with it a database and a key file worth
// backing up. The base set-up has to run first, because create_user writes into the home it
// prepares.
class BackupTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        create_user("admin", kOldPassword);
    }
    fs::path app() const { return get_app_dir(); }
};

}  // namespace

TEST(RecoveryBundleKey, PasswordLengthCountsCharactersAfterTrimming) {
    const Bytes salt(16, 7);
    // Thirteen characters are typed, but only nine remain once the blanks at both ends are
    // trimmed, one short of the ten required.
    EXPECT_EQ(bundle_error_of([&] { derive_recovery_bundle_key("  123456789  ", salt); }), kBundleShortPasswordText);
    EXPECT_EQ(bundle_error_of([&] { derive_recovery_bundle_key("", salt); }), kBundleShortPasswordText);
    // Ten letters of two bytes each are ten characters.
    EXPECT_EQ(derive_recovery_bundle_key("\xc4\x9f\xc4\x9f\xc4\x9f\xc4\x9f\xc4\x9f\xc4\x9f\xc4\x9f\xc4\x9f\xc4\x9f\xc4\x9f", salt).size(), 32u);
    // The key uses the password as typed, blanks included.
    EXPECT_FALSE(derive_recovery_bundle_key(" 1234567890", salt) == derive_recovery_bundle_key("1234567890", salt));
    // Both passwords have ten characters and differ only in the last, so the length rule passes
    // and the mismatch is what gets reported.
    EXPECT_EQ(bundle_error_of([] { check_recovery_passwords("1234567890", "1234567891"); }), kBundleMismatchText);
}

TEST(RecoveryBundleEnvelope, LayoutAndRoundTrip) {
    // The last three bytes are not printable, and \xff is not valid UTF-8, so the round trip shows
    // that the payload is carried as bytes and not as text.
    const SecretBytes archive(std::string_view("archive bytes \x01\x02\xff"));
    const std::string text = seal_recovery_bundle(archive, kBundlePassword);
    EXPECT_NE(text.back(), '\n');
    // ordered_json keeps the members in file order. The plain json type would sort them by name
    // and hide a change of order.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "kdf", "iterations", "salt", "nonce", "ciphertext"}));
    EXPECT_EQ(doc["format"], "marvolane.recovery.bundle.v1");
    EXPECT_EQ(doc["kdf"], "pbkdf2-sha256");
    EXPECT_TRUE(doc["iterations"].is_number());
    EXPECT_EQ(doc["iterations"], 310000);
    EXPECT_EQ(doc["salt"].get<std::string>().size(), 24u);   // 16 bytes with padding
    EXPECT_EQ(doc["nonce"].get<std::string>().size(), 16u);  // 12 bytes
    // The text starts with "{" and a newline at index 1, so the search from index 2 finds the end
    // of the "format" line. The "kdf" line must begin exactly there, with two blanks.
    EXPECT_EQ(text.find("\n  \"kdf\""), text.find('\n', 2));  // indented by two
    EXPECT_EQ(open_recovery_bundle(text, kBundlePassword).view(), archive.view());
}

TEST(RecoveryBundleEnvelope, CraftedBundlesAreRefused) {
    const std::string good = seal_recovery_bundle(SecretBytes(std::string_view("payload")), kBundlePassword);
    // Each call parses the good bundle again, so a case differs from it in one field only. Passing
    // nullptr leaves the key in place with a JSON null as its value.
    auto with = [&](const std::string& key, const nlohmann::json& value) {
        auto doc = nlohmann::ordered_json::parse(good);
        doc[key] = value;
        return doc.dump(2);
    };
    std::string changed = good;
    // The searched text is 15 characters long, so adding 16 lands on the second Base64 character
    // of the ciphertext. Swapping one letter for another keeps the Base64 valid: decoding succeeds
    // and the refusal has to come from authentication, not from the parser.
    const auto at = changed.find("\"ciphertext\": \"") + 16;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    // A wrong password and a changed ciphertext share one sentence, since a failed authentication
    // cannot tell them apart. Damage to the structure, an unknown format and a short password each
    // have their own.
    const struct {
        const char* what;
        std::string text;
        std::string password;
        std::string expected;
    } cases[] = {
        {"wrong password", good, "another-password", kBundleAuthText},
        {"changed ciphertext byte", changed, kBundlePassword, kBundleAuthText},
        {"truncated", good.substr(0, good.size() / 2), kBundlePassword, kBundleDamagedText},
        {"empty", "", kBundlePassword, kBundleDamagedText},
        {"unknown format", with("format", "marvolane.recovery.bundle.v2"), kBundlePassword, kBundleFormatText},
        {"format missing", with("format", nullptr), kBundlePassword, kBundleFormatText},
        {"nonce of another length", with("nonce", "AAAA"), kBundlePassword, kBundleDamagedText},
        {"salt not Base64", with("salt", "***"), kBundlePassword, kBundleDamagedText},
        {"nesting bomb", std::string(100000, '[') + std::string(100000, ']'), kBundlePassword, kBundleDamagedText},
        {"short password", good, "short", kBundleShortPasswordText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bundle_error_of([&] { open_recovery_bundle(c.text, c.password); }), c.expected) << c.what;
}

TEST_F(BackupTest, ArchiveHoldsTheManifestAndOnlyTheListedFiles) {
    const fs::path a = app();
    // Each of these must stay out. sub/notes.txt shares its folder with sub/owner.profile, which
    // is taken, so the selection has to look at the file and not just at the folder.
    for (const char* rel : {"containers/c/x.securecontainer", "logs/app.jsonl", "temp/t", "shares/s.zip",
                            "updates/u.bin", "secrets/open_sessions/k", "notes.txt", "sub/notes.txt"})
        write_file(a / rel, "never in a bundle");
    write_file(a / "secrets" / "extra.bin", "secret blob");
    write_file(a / "integrity" / "baseline.json", "{}");
    write_file(a / "sub" / "owner.profile", "marker");
    write_file(a / "profile.lock", "lock marker");

    const SecretBytes archive = write_recovery_zip(a);
    std::vector<std::string> names = member_names(archive);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "recovery-manifest.json");
    // The sort starts at the second name: the manifest must be first, but the order of the rest is
    // not part of the contract.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"recovery-manifest.json", "duvudo_diduvazu.db", "integrity/baseline.json",
                                               "profile.lock", "secrets/extra.bin", "secrets/local_db.key",
                                               "sub/owner.profile"}));
    const auto manifest = nlohmann::ordered_json::parse(member_text(archive, "recovery-manifest.json"));
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "created_at", "contains_plaintext_files", "purpose"}));
    EXPECT_EQ(manifest["format"], "marvolane.recovery.payload.v1");
    EXPECT_EQ(manifest["contains_plaintext_files"], false);
    EXPECT_EQ(manifest["created_at"].get<std::string>().size(), 19u);  // 2026-01-02T03:04:05
    EXPECT_EQ(member_text(archive, "duvudo_diduvazu.db"), read_file(get_db_path()));
}

TEST_F(BackupTest, ExportTakesTheDatabaseInUseAndNeedsTheKeyFile) {
    // The database in use lives elsewhere; a stale copy in the directory stays out.
    const fs::path elsewhere = home_.home() / "elsewhere" / "store.db";
    fs::create_directories(elsewhere.parent_path());
    {
        // The override has to be set before the reset and init_database, so that the new database
        // is created at that path. The account name can be used again because that database starts
        // empty.
        ScopedEnv db_env("SECURE_DB_PATH", elsewhere.string());
        reset_store_caches_for_tests();
        init_database();
        create_user("admin", kOldPassword);
        write_file(app() / "duvudo_diduvazu.db", "stale copy");
        const SecretBytes archive = write_recovery_zip(app());
        // The member keeps its fixed name even though the file on disk is called store.db, so a
        // restore finds it whatever the source was named.
        EXPECT_EQ(member_text(archive, "duvudo_diduvazu.db"), read_file(elsewhere));
    }
    reset_store_caches_for_tests();
    fs::remove(app() / "secrets" / "local_db.key");
    const std::string message = bundle_error_of([&] { export_backup(home_.home() / "b.mvbackup", kBundlePassword); });
    EXPECT_NE(message.find("database key file"), std::string::npos) << message;
    // A failed export must not leave a file behind that could be mistaken for a usable backup.
    EXPECT_FALSE(fs::exists(home_.home() / "b.mvbackup"));
}

TEST_F(BackupTest, ExportRefusesALinkLeadingOutside) {
    write_file(home_.home() / "outside.txt", "foreign");
    // The link sits in a folder that is otherwise included, so its name alone gives no reason to
    // refuse it; only where it leads does.
    fs::create_symlink(home_.home() / "outside.txt", app() / "secrets" / "link.bin");
    EXPECT_NE(bundle_error_of([&] { write_recovery_zip(app()); }).find("leads outside"), std::string::npos);
}

TEST_F(BackupTest, BundleRestoresOnACleanHome) {
    set_config("ui_theme", "dark");
    // The requested .zip ending is replaced, so later steps must use the returned path and not the
    // one passed in.
    const fs::path bundle = export_backup(home_.home() / "saved.zip", kBundlePassword);
    EXPECT_EQ(bundle.filename(), "saved.mvbackup");
    EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    IsolatedHome clean;
    reset_store_caches_for_tests();
    init_database();
    // The same account name with another password: signing in with kOldPassword afterwards can
    // succeed only if the database was really replaced.
    create_user("admin", "Other-Owner-Pass-2!");
    const RestoreOutcome outcome = restore_backup(bundle, kBundlePassword);
    // At least the database, its key file and the manifest.
    EXPECT_GE(outcome.files, 3);
    EXPECT_TRUE(fs::exists(outcome.aside_folder / "duvudo_diduvazu.db"));  // the replaced database kept aside
    EXPECT_NE(outcome.aside_folder.filename().string().find(".marvolane.recovery-backup-"), std::string::npos);

    // The same process works on the restored database at once, and so does a fresh start.
    EXPECT_NO_THROW(authenticate_user("admin", kOldPassword));
    reset_store_caches_for_tests();
    EXPECT_NO_THROW(authenticate_user("admin", kOldPassword));
    EXPECT_EQ(get_config("ui_theme", ""), "dark");
    EXPECT_TRUE(fs::exists(clean.app_dir() / "recovery-manifest.json"));
    for (const char* rel : {"duvudo_diduvazu.db", "secrets/local_db.key", "recovery-manifest.json"})
        EXPECT_EQ(fs::status(clean.app_dir() / rel).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << rel;
    // A journal left behind would make the next start treat a finished restore as an interrupted
    // one, and staged copies left in temp would hold the database and its key.
    EXPECT_FALSE(fs::exists(clean.app_dir() / ".restore-journal.json"));
    EXPECT_TRUE(fs::is_empty(clean.app_dir() / "temp"));
}

TEST_F(BackupTest, LegacyZipWithDatabaseAndKeyRestores) {
    const std::string db = read_file(get_db_path());
    const std::string key = read_file(app() / "secrets" / "local_db.key");
    const fs::path zip = home_.home() / "legacy.zip";
    // This archive has no manifest and spells the key's path with a backslash, which has to be
    // read as a folder separator. It is a plain ZIP, so the restore below gets an empty password.
    write_file(zip, raw_zip({{"duvudo_diduvazu.db", db}, {"secrets\\local_db.key", key}}));

    IsolatedHome clean;
    reset_store_caches_for_tests();
    restore_backup(zip, "");
    reset_store_caches_for_tests();
    EXPECT_NO_THROW(authenticate_user("admin", kOldPassword));
}

TEST_F(BackupTest, CraftedArchivesAreRefusedAndChangeNothing) {
    const fs::path a = app();
    const std::string key = read_file(a / "secrets" / "local_db.key");
    // The header text is followed by a NUL byte and 64 filler bytes. The NUL is added through
    // std::string(1, '\0') because a C string literal would end at it. The result resembles a
    // database, but the real key cannot open it.
    const std::string other_db = "MARVOLANE-LOCALDB-CHACHA20P1305-v1" + std::string(1, '\0') + std::string(64, 'x');
    fs::create_directories(home_.home() / "outside");
    // Several cases put a harmless secrets/ok before the bad member, so a restore that wrote files
    // as it went would be caught by the tree comparison. The 2 GiB member holds a single byte, so
    // its refusal must rest on the declared size: 0x80000000 is 2,147,483,648 bytes against a
    // limit of 536,870,912.
    const struct {
        const char* what;
        std::vector<RawMember> members;
        std::string expected;
    } cases[] = {
        {"absolute", {{"secrets/ok", "1"}, {"/etc/evil", "x"}}, "key:backup_invalid_path"},
        {"climbing", {{"secrets/ok", "1"}, {"../evil", "x"}}, "key:backup_invalid_path"},
        {"climbing inside", {{"secrets/../../evil", "x"}}, "key:backup_invalid_path"},
        {"backslash climbing", {{"secrets\\..\\..\\evil", "x"}}, "key:backup_invalid_path"},
        {"drive letter", {{"C:/x", "x"}}, "key:backup_invalid_path"},
        {"not on the list", {{"secrets/ok", "1"}, {"notes.txt", "x"}}, "key:backup_invalid_path"},
        {"skipped folder", {{"logs/x.jsonl", "x"}}, "key:backup_invalid_path"},
        {"symbolic link", {{"secrets/ok", "1"}, {"secrets/link", "/etc/passwd", 0120777}}, "key:backup_invalid_path"},
        {"device", {{"secrets/dev", "", 0020644}}, "key:backup_invalid_path"},
        // libzip itself refuses an archive whose directory names one member twice.
        {"duplicated", {{"secrets/ok", "1"}, {"secrets/ok", "2"}}, kBackupDamagedText},
        {"duplicated by spelling", {{"secrets/ok", "1"}, {"secrets//ok", "2"}}, "key:backup_invalid_path"},
        {"file over a folder", {{"secrets", "x"}}, "key:backup_invalid_path"},
        {"empty name", {{"", "x"}}, "key:backup_invalid_path"},
        {"2 GiB declared", {{"secrets/big", "x", 0100600, 0x80000000u, 8}},
         "Backup archive member secrets/big is larger than the 512 MiB a restore accepts. Nothing was restored."},
        {"database its key does not open", {{"duvudo_diduvazu.db", other_db}, {"secrets/local_db.key", key}},
         "The backup's database does not open with its key file, so nobody could sign in after restoring it. Nothing "
         "was restored."},
        {"key file alone that does not open the database", {{"secrets/local_db.key", std::string(32, 'k')}},
         "The backup's database does not open with its key file, so nobody could sign in after restoring it. Nothing "
         "was restored."},
        {"not a ZIP", {}, kBackupDamagedText},
    };
    // Taken once for the whole table: every case must leave the installation exactly as it was, so
    // the next one starts from the same state.
    const auto before = tree(a);
    for (const auto& c : cases) {
        const fs::path zip = home_.home() / "crafted.zip";
        // An empty member list marks the case that is no archive at all: a ZIP signature with
        // nothing usable after it.
        const std::string bytes = c.members.empty() ? std::string("PK\x03\x04 cut short") : raw_zip(c.members);
        write_file(zip, bytes);
        EXPECT_EQ(bundle_error_of([&] { restore_backup(zip, ""); }), c.expected) << c.what;
        EXPECT_EQ(tree(a), before) << c.what;
        EXPECT_EQ(read_file(zip), bytes) << c.what;
        EXPECT_FALSE(fs::exists(home_.home() / "evil")) << c.what;
        EXPECT_FALSE(fs::exists(fs::path("/etc/evil"))) << c.what;
        // A restore keeps the replaced files in a folder whose name contains recovery-backup. A
        // refused archive must be turned down before any such folder appears in the home.
        for (const auto& e : fs::directory_iterator(home_.home()))
            EXPECT_EQ(e.path().filename().string().find("recovery-backup"), std::string::npos) << c.what;
    }
    // A folder on disk that leads outside is no way out either.
    fs::remove_all(a / "integrity");
    // The name integrity/x is acceptable by itself, so only a check of the real folder on disk can
    // stop this write.
    fs::create_symlink(home_.home() / "outside", a / "integrity");
    const fs::path zip = home_.home() / "crafted.zip";
    write_file(zip, raw_zip({{"integrity/x", "x"}}));
    EXPECT_EQ(bundle_error_of([&] { restore_backup(zip, ""); }), "key:backup_invalid_path");
    EXPECT_FALSE(fs::exists(home_.home() / "outside" / "x"));
}

TEST_F(BackupTest, FailureDuringTheSwapPutsEverythingBack) {
    set_config("ui_theme", "saved");
    write_file(app() / "integrity" / "baseline.json", "saved baseline");
    const SecretBytes archive = write_recovery_zip(app());
    set_config("ui_theme", "current");
    write_file(app() / "integrity" / "baseline.json", "current baseline");
    const auto before = tree(app());
    // Counts the manifest too, because it is restored like any other member.
    const int files = static_cast<int>(member_names(archive).size());

    // The progress receiver fails in the middle of the swap (after staging reported every file).
    int reports = 0;
    OperationContext failing([&](const ProgressReport&) {
        // With four members, for instance, the sixth report throws: four for staging, then two
        // more. The equality makes it throw only once, so reports made while the files are being
        // put back would pass.
        if (++reports == files + 2) throw Error("disk went away");
    });
    EXPECT_EQ(bundle_error_of([&] { restore_backup_archive(archive, failing); }), "disk went away");
    // Shows that the failure really came after more reports than there are files, and not during
    // staging.
    EXPECT_GT(reports, files);
    EXPECT_EQ(tree(app()), before);
    reset_store_caches_for_tests();
    EXPECT_EQ(get_config("ui_theme", ""), "current");

    // A stop before the swap writes nothing either.
    StopSource stop;
    stop.request_stop();
    EXPECT_NE(bundle_error_of([&] { restore_backup_archive(archive, OperationContext({}, stop.token())); }), "");
    EXPECT_EQ(tree(app()), before);

    // The same archive now restores without trouble, so the two refusals above came from the
    // receiver and the stop request and not from the archive.
    restore_backup_archive(archive);
    EXPECT_EQ(get_config("ui_theme", ""), "saved");
    EXPECT_EQ(read_file(app() / "integrity" / "baseline.json"), "saved baseline");
}

// The restore runs in a child process killed at random instants: after the start-up step the
// installation is always the old one or the restored one, whole, and its owner signs in.
TEST_F(BackupTest, RestoreKilledAtRandomInstantsLeavesOldOrRestored) {
    set_config("ui_theme", "restored");
    const std::string restored_password = kOldPassword;
    const fs::path zip = home_.home() / "legacy.zip";
    {
        const SecretBytes archive = write_recovery_zip(app());
        // Stored as a plain ZIP, so the child needs no password and its running time goes into the
        // restore itself and not into deriving a bundle key.
        write_file(zip, std::string(archive.view()));
    }
    // The installation being replaced: another account and another database key.
    IsolatedHome other;
    reset_store_caches_for_tests();
    init_database();
    const std::string old_password = "Replaced-Owner-Pass-4!";
    create_user("admin", old_password);
    set_config("ui_theme", "old");
    const fs::path a = get_app_dir();
    // The copy lies beside the application folder, so remove_all does not delete it and tree()
    // does not count it.
    const fs::path pristine = other.home() / "pristine";
    fs::copy(a, pristine, fs::copy_options::recursive);
    const auto old_tree = tree(a);

    // Brings back the old installation before each run. The caches are dropped before the fork,
    // because the child starts with a copy of this process's memory and would otherwise inherit
    // state from the previous run.
    auto reset_installation = [&] {
        fs::remove_all(a);
        fs::copy(pristine, a, fs::copy_options::recursive);
        reset_store_caches_for_tests();
    };
    // The child restores with a slow progress receiver, so kills land in the swap as well.
    auto start_child = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            OperationContext slow([](const ProgressReport&) { std::this_thread::sleep_for(std::chrono::milliseconds(4)); });
            try {
                restore_backup(zip, "", slow);
            } catch (...) {
                // _exit skips destructors and exit handlers. A normal exit or a return would let
                // the child run clean-up that belongs to the parent, such as removing the
                // temporary homes or finishing the test program.
                _exit(2);
            }
            _exit(0);
        }
        return pid;
    };

    // One whole run: the restored state and how long a restore takes.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = start_child();
    int status = 0;
    waitpid(pid, &status, 0);
    const auto duration = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Run after a complete restore as well: the start-up step must leave a finished one alone, and
    // the tree recorded next is the reference for all killed runs.
    finish_interrupted_restore();
    auto restored_tree = tree(a);
    // The manifest is judged separately in each run, so it is taken out of both sides of the
    // comparison.
    restored_tree.erase("recovery-manifest.json");

    // The seed differs on each run of the test and appears in the messages, so the delays of a
    // failing run can be drawn again.
    const auto seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    int saw_old = 0, saw_restored = 0;
    for (int run = 0; run < 10; ++run) {
        reset_installation();
        const long delay = std::uniform_int_distribution<long>(0, span_us)(random);
        pid = start_child();
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        // The child may already have finished. It then stays a zombie until waitpid collects it,
        // so its process id cannot have passed to another process.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);

        // Stands in for a fresh start: forget what this process had loaded, let the start-up step
        // finish or undo the restore, then forget again so that the checks read the files it left.
        reset_store_caches_for_tests();
        finish_interrupted_restore();
        reset_store_caches_for_tests();
        auto now = tree(a);
        const bool manifest = now.erase("recovery-manifest.json") > 0;
        // Only a full match without a manifest counts as old. Anything else must equal the
        // restored tree, so a mixture, such as the new database beside the old key, fails the
        // comparison below.
        if (now == old_tree && !manifest) {
            ++saw_old;
            EXPECT_NO_THROW(authenticate_user("admin", old_password)) << "seed " << seed << " run " << run;
            EXPECT_EQ(get_config("ui_theme", ""), "old");
        } else {
            ++saw_restored;
            EXPECT_EQ(now, restored_tree) << "seed " << seed << " run " << run << " delay " << delay;
            EXPECT_NO_THROW(authenticate_user("admin", restored_password)) << "seed " << seed << " run " << run;
            EXPECT_EQ(get_config("ui_theme", ""), "restored");
        }
        EXPECT_FALSE(fs::exists(a / ".restore-journal.json"));
    }
    // The two counts are printed and not asserted, since with random delays all ten kills may fall
    // on the same side.
    std::cout << "kill runs: " << saw_old << " old, " << saw_restored << " restored (seed " << seed << ")\n";
}

TEST_F(BackupTest, SettingsFileRoundTripAndHostileFiles) {
    set_config("ui_theme", "dark");
    const fs::path file = home_.home() / "settings-export.json";
    export_settings_file(file);
    const std::string text = read_file(file);
    EXPECT_NE(text.find("\n  \"config\": {"), std::string::npos);
    EXPECT_NE(text.find("\"ui_theme\": \"dark\""), std::string::npos);
    // Moves the value away from the exported one, so reading "dark" again proves that the import
    // wrote it.
    set_config("ui_theme", "light");
    import_settings_file(file);
    EXPECT_EQ(get_config("ui_theme", ""), "dark");

    // The contents range from broken JSON to valid JSON of the wrong shape. The last is one byte
    // over the limit and all blanks, so it must be refused for its size before the missing JSON is
    // reported.
    const struct {
        const char* what;
        std::string content;
        std::string expected;
    } cases[] = {
        {"not JSON", "{\"config\": ", "The settings file is not valid JSON"},
        {"config not an object", "{\"config\": [1]}", "Invalid settings payload"},
        {"not an object", "[]", "Invalid settings payload"},
        {"nesting bomb", std::string(50000, '[') + std::string(50000, ']'), "Invalid settings payload"},
        {"too large", std::string(kMaxSettingsFileBytes + 1, ' '), "The settings file is too large to be a settings export"},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        EXPECT_EQ(bundle_error_of([&] { import_settings_file(file); }), c.expected) << c.what;
        // A refused file must leave the settings alone, so the value from the successful import
        // has to survive every case.
        EXPECT_EQ(get_config("ui_theme", ""), "dark") << c.what;
    }
    EXPECT_NE(bundle_error_of([&] { import_settings_file(home_.home() / "missing.json"); }), "");
}
