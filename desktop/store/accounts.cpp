/*
 * Creates local accounts, signs users in, resets passwords and answers questions about first-run
 * and profile state. One random account key is sealed twice with AES-256-GCM, under a scrypt key
 * from the password and under another from the recovery code, so either text can open it. Sign-in
 * and reset read the row, derive the key, compare it through check_key and only then open the
 * seal. The slow scrypt work runs between the database units of work, so the writes that follow
 * carry their own checks. The remaining functions handle owner and language settings or look for
 * leftovers of an earlier profile on disk.
 */
#include "store/accounts.h"
#include "base/text.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/aead.h"
#include "base/openssl.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secret_store.h"
#include "store/secure_db.h"

namespace marvolane {
namespace {

namespace fs = std::filesystem;

// Stored in password_hash / recovery_hash instead of the derived keys themselves, so that reading
// the database does not reveal the keys that seal the account key.
constexpr std::string_view kPasswordVerifierLabel = "marvolane-password-verifier";
// Different labels keep the two verifiers apart even if the keys were equal. Stored values depend
// on the exact label bytes, so changing a label makes existing rows fail check_key.
constexpr std::string_view kRecoveryVerifierLabel = "marvolane-recovery-verifier";

// One size serves three uses: the AES-256 key, the scrypt output and the account key itself.
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kSaltLen = 16;
// The standard GCM nonce length, 96 bits.
constexpr std::size_t kNonceLen = 12;

using text::trim;
std::string lower(std::string_view s) { return text::ascii_lower(s); }

using KdfPtr = SslPtr<EVP_KDF>;
using KdfCtxPtr = SslPtr<EVP_KDF_CTX>;

// Keys HMAC-SHA256 with the derived key and hashes the label. The result is 32 bytes, as long as a
// raw key, so the two stored forms cannot be told apart by length.
Bytes verifier_of(const SecretBytes& key, std::string_view label) {
    return hmac_sha256(key.data(), key.size(), label.data(), label.size());
}

// A nonce must not repeat under the same key, or GCM loses its protection. Callers draw a random
// one per seal and store it in the row, because opening needs the same value.
Bytes gcm_seal(const SecretBytes& key, const Bytes& nonce, const SecretBytes& plain) {
    return aead_seal(AeadKind::aes256gcm, key, nonce, std::span<const std::uint8_t>(plain.data(), plain.size()));
}

// A wrong key, a wrong nonce or one changed byte makes the GCM tag fail, and a result of any
// length but 32 is refused as well. Callers run check_key first, so a failure here points at the
// record and not at a mistyped password or code.
SecretBytes open_account_key(const SecretBytes& key, const Bytes& nonce, const Bytes& sealed) {
    auto plain = aead_open(AeadKind::aes256gcm, key, nonce, sealed);
    if (!plain || plain->size() != kKeyLen) {
        throw AuthenticationError("Account key authentication failed: the account record is damaged");
    }
    return std::move(*plain);
}

// In-memory copy of one users row. The password and recovery halves each hold a salt, a stored
// check value, a nonce and a sealed copy of the account key.
struct AccountRow {
    std::int64_t id = 0;
    std::string username;
    Bytes password_salt, password_hash, recovery_salt, recovery_hash;
    Bytes password_wrap_nonce, recovery_wrap_nonce;
    Bytes wrapped_password, wrapped_recovery;
};

// Copies the row out so that the unit of work ends before the caller starts a scrypt derivation.
// The name must already be trimmed, since create_user stores the trimmed form and the query looks
// for an exact match. An unknown name gives nullopt.
std::optional<AccountRow> read_account(const std::string& name) {
    return with_connection([&](EncryptedSQLiteConnection& conn) -> std::optional<AccountRow> {
        init_database(conn);
        const auto r = conn.query_one("SELECT * FROM users WHERE username = ?", {name});
        if (!r) return std::nullopt;
        AccountRow a;
        a.id = r->integer("id");
        a.username = r->text("username");
        a.password_salt = r->blob("password_salt");
        a.password_hash = r->blob("password_hash");
        a.recovery_salt = r->blob("recovery_salt");
        a.recovery_hash = r->blob("recovery_hash");
        a.password_wrap_nonce = r->blob("password_wrap_nonce");
        a.recovery_wrap_nonce = r->blob("recovery_wrap_nonce");
        a.wrapped_password = r->blob("wrapped_account_key_password");
        a.wrapped_recovery = r->blob("wrapped_account_key_recovery");
        return a;
    });
}

// legacy_raw_key is a match too; it also tells the caller to replace the stored value with a
// verifier.
enum class KeyCheck { mismatch, verifier, legacy_raw_key };

// Compares a freshly derived key with the stored value: a verifier, or (older rows) the key itself.
KeyCheck check_key(const SecretBytes& derived, const Bytes& stored, std::string_view label) {
    // Both comparisons take constant time, so their duration does not show how many leading bytes
    // agree.
    const Bytes verifier = verifier_of(derived, label);
    if (constant_time_equal(stored.data(), stored.size(), verifier.data(), verifier.size())) return KeyCheck::verifier;
    if (constant_time_equal(stored.data(), stored.size(), derived.data(), derived.size())) return KeyCheck::legacy_raw_key;
    return KeyCheck::mismatch;
}

bool user_exists(EncryptedSQLiteConnection& conn, const std::string& name) {
    return conn.query_one("SELECT id FROM users WHERE username = ?", {name}).has_value();
}

}  // namespace

// The same text and salt give the same 32 bytes, which is how sign-in rebuilds a sealing key that
// is not stored. The cost numbers are not saved with the account, so changing them would leave
// existing rows unable to match or open.
SecretBytes derive_account_key(std::string_view text, const Bytes& salt) {
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    if (!kdf) throw Error("scrypt is not available");
    KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) throw Error("scrypt is not available");
    // With N = 32768, r = 8 and p = 1 the product below is 128 * 32768 * 8 = 33554432 bytes, or 32
    // MiB; the headroom brings maxmem to 64 MiB.
    std::uint64_t n = kAccountScryptN;
    std::uint32_t r = kAccountScryptR;
    std::uint32_t p = kAccountScryptP;
    // 128 * N * r * p bytes plus headroom; OpenSSL refuses anything above maxmem.
    std::uint64_t maxmem = 128ULL * n * r * p + 32ULL * 1024 * 1024;
    // An empty password still needs a valid pointer for the octet parameter.
    static const char kEmpty = 0;
    // OSSL_PARAM entries hold pointers and not copies, so the text, the salt and the locals above
    // must stay alive until EVP_KDF_derive returns. The casts only satisfy the constructors'
    // non-const parameters; these values are inputs.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(text.empty() ? &kEmpty : text.data()), text.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end()};
    SecretBytes out(kKeyLen);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw Error("scrypt key derivation failed");
    return out;
}

// Each of the 20 random bytes contributes five bits, 100 bits in all. For example, byte 227 gives
// 227 & 31 = 3, which picks "D" from the alphabet. The alphabet must keep exactly 32 characters
// for the mask to cover it evenly.
std::string generate_recovery_code() {
    SecretBytes raw(random_bytes(20));
    std::string code;
    // 20 characters plus 3 separators.
    code.reserve(23);
    for (std::size_t i = 0; i < 20; ++i) {
        // True at i = 5, 10 and 15, so no dash leads or ends the code. The dashes are part of the
        // text that create_user feeds to scrypt.
        if (i > 0 && i % 5 == 0) code += '-';
        // 256 is a multiple of 32, so the low five bits are uniform over the alphabet.
        code += kRecoveryCodeAlphabet[raw[i] & 31];
    }
    return code;
}

// The name is tested twice, because two scrypt runs lie between the first look and the INSERT and
// another caller may take it meanwhile. Nothing is written to users until every derived value is
// ready.
std::string create_user(const std::string& username, const std::string& password) {
    const std::string name = trim(username);
    // Schema step and a cheap early answer before the slow derivations.
    with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        if (name.empty()) throw AccountError("Username is required");
        if (user_exists(conn, name)) throw AccountError("This username already exists");
    });

    // Separate salts keep the password key and the recovery key unrelated, even for equal texts.
    const Bytes password_salt = random_bytes(kSaltLen);
    const Bytes recovery_salt = random_bytes(kSaltLen);
    const SecretBytes password_key = derive_account_key(password, password_salt);
    std::string code = generate_recovery_code();
    const SecretBytes recovery_key = derive_account_key(code, recovery_salt);
    // The account key is random and not derived from the password. A later password change thus
    // only has to reseal it, and whatever depends on it keeps working.
    const SecretBytes account_key(random_bytes(kKeyLen));
    const Bytes password_nonce = random_bytes(kNonceLen);
    const Bytes recovery_nonce = random_bytes(kNonceLen);
    // Both seals hold the same 32 bytes, each under its own key and nonce.
    const Bytes wrapped_password = gcm_seal(password_key, password_nonce, account_key);
    const Bytes wrapped_recovery = gcm_seal(recovery_key, recovery_nonce, account_key);

    with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        if (user_exists(conn, name)) throw AccountError("This username already exists");
        const std::string now = utc_now();
        try {
            conn.execute(
                "INSERT INTO users (username, password_salt, password_hash, recovery_salt, recovery_hash, "
                "password_wrap_nonce, recovery_wrap_nonce, wrapped_account_key_password, "
                "wrapped_account_key_recovery, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {name, password_salt, verifier_of(password_key, kPasswordVerifierLabel), recovery_salt,
                 verifier_of(recovery_key, kRecoveryVerifierLabel), password_nonce, recovery_nonce,
                 wrapped_password, wrapped_recovery, now, now});
        } catch (const DatabaseError& e) {
            // A uniqueness violation gets the same answer as the checks above; other database
            // errors pass through unchanged.
            if (error_mentions(e, "unique")) throw AccountError("This username already exists");
            throw;
        }
        // Uses the caller's connection, so the audit entry belongs to the same unit of work as the
        // new row.
        log_audit(conn, name, "create_user", "", "success", "Local account created");
    });
    return code;
}

// Opening the password seal yields the account key, which is cached through store_secret and then
// handed to the session. Along the way, rows that still hold raw keys are upgraded. The session
// takes the id and name from the row, not the text that was typed.
UserSession authenticate_user(const std::string& username, const std::string& password) {
    const std::string name = trim(username);
    const auto row = read_account(name);
    if (!row) throw AccountError("User was not found");

    const SecretBytes password_key = derive_account_key(password, row->password_salt);
    const KeyCheck check = check_key(password_key, row->password_hash, kPasswordVerifierLabel);
    if (check == KeyCheck::mismatch) {
        // Logged in its own unit of work before the throw, so the failed attempt is recorded
        // although the call ends in an exception.
        log_audit(username, "login", "", "failed", "Invalid login password");
        throw AccountError("Invalid login password");
    }
    SecretBytes account_key = open_account_key(password_key, row->password_wrap_nonce, row->wrapped_password);

    // Older rows hold the raw keys: replace them by verifiers. A stored recovery value that opens
    // the recovery seal is such a raw key, so it can be replaced without knowing the code.
    std::optional<Bytes> new_password_hash;
    std::optional<Bytes> new_recovery_hash;
    // The derived key has just matched the stored one, so its verifier can be computed without
    // asking for the password again.
    if (check == KeyCheck::legacy_raw_key) new_password_hash = verifier_of(password_key, kPasswordVerifierLabel);
    // Tries the stored value as an AES key. A verifier is 32 bytes as well and passes the length
    // test, but it fails GCM authentication and is left alone.
    const SecretBytes raw_recovery(row->recovery_hash);
    if (raw_recovery.size() == kKeyLen &&
        aead_open(AeadKind::aes256gcm, raw_recovery, row->recovery_wrap_nonce, row->wrapped_recovery)) {
        new_recovery_hash = verifier_of(raw_recovery, kRecoveryVerifierLabel);
    }

    // The platform store may refuse; sign-in goes on without the cached copy.
    (void)store_secret(row->username, account_key.bytes());

    with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        // Matching on the old hash turns the update into a no-op if the row changed since it was
        // read, for example when a reset stored a new password during the derivation. Without that
        // condition the new salt would be paired with an old verifier.
        if (new_password_hash) {
            conn.execute("UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?",
                         {*new_password_hash, row->id, row->password_hash});
        }
        // The same guard applies to the recovery value, which is upgraded independently of the
        // password value.
        if (new_recovery_hash) {
            conn.execute("UPDATE users SET recovery_hash = ? WHERE id = ? AND recovery_hash = ?",
                         {*new_recovery_hash, row->id, row->recovery_hash});
        }
        log_audit(conn, username, "login", "", "success", "Local session started");
    });

    UserSession session;
    session.user_id = row->id;
    session.username = row->username;
    session.account_key = std::move(account_key);
    return session;
}

// Opens the account key through the recovery seal and reseals it under the new password. The
// recovery salt, nonce and seal stay as they are, so the same code remains valid afterwards.
void reset_password_with_recovery(const std::string& username, const std::string& recovery_code,
                                  const std::string& new_password) {
    const std::string name = trim(username);
    const auto row = read_account(name);
    if (!row) throw AccountError("User was not found");

    // The code goes into scrypt exactly as passed, so its dashes and letter case must match the
    // generated text.
    const SecretBytes recovery_key = derive_account_key(recovery_code, row->recovery_salt);
    const KeyCheck check = check_key(recovery_key, row->recovery_hash, kRecoveryVerifierLabel);
    if (check == KeyCheck::mismatch) {
        log_audit(username, "recover_login", "", "failed", "Invalid recovery code");
        throw AccountError("Invalid recovery code");
    }
    const SecretBytes account_key = open_account_key(recovery_key, row->recovery_wrap_nonce, row->wrapped_recovery);

    // Salt, verifier, nonce and seal depend on one another. All four are made anew here and must
    // be written by a single UPDATE, or the next sign-in could not open the account key.
    const Bytes password_salt = random_bytes(kSaltLen);
    const SecretBytes password_key = derive_account_key(new_password, password_salt);
    const Bytes password_nonce = random_bytes(kNonceLen);
    const Bytes wrapped_password = gcm_seal(password_key, password_nonce, account_key);
    const Bytes password_hash = verifier_of(password_key, kPasswordVerifierLabel);

    with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        conn.execute(
            "UPDATE users SET password_salt = ?, password_hash = ?, password_wrap_nonce = ?, "
            "wrapped_account_key_password = ?, updated_at = ? WHERE id = ?",
            {password_salt, password_hash, password_nonce, wrapped_password, utc_now(), row->id});
        // changes() reports on the latest statement, so it has to be read before another one runs.
        // Zero means the row disappeared after read_account.
        if (conn.changes() != 1) throw AccountError("User was not found");
        // The code has just proved the raw key, so its verifier can take the stored value's place.
        if (check == KeyCheck::legacy_raw_key) {
            conn.execute("UPDATE users SET recovery_hash = ? WHERE id = ?",
                         {verifier_of(recovery_key, kRecoveryVerifierLabel), row->id});
        }
        log_audit(conn, username, "recover_login", "", "success", "Login password reset with recovery code");
    });
}

bool has_users() {
    return with_connection([](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        return conn.query_one("SELECT id FROM users LIMIT 1").has_value();
    });
}

// The lowest id is taken as the primary account. default_name is used only when the table has no
// rows.
std::string get_primary_username(const std::string& default_name) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        const auto r = conn.query_one("SELECT username FROM users ORDER BY id ASC LIMIT 1");
        return r ? r->text("username") : default_name;
    });
}

// Any one of three signs is enough: an account, an owner address that is not blank, or an
// onboarding flag that equals "1" after trimming. A flag such as "true" does not count.
bool has_completed_setup() {
    return with_connection([](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        if (conn.query_one("SELECT id FROM users LIMIT 1")) return true;
        if (!trim(get_config(conn, "owner_email", "")).empty()) return true;
        return trim(get_config(conn, "onboarding_seen", "0")) == "1";
    });
}

// Returns paths in a fixed order: containers, then integrity and shares, then the single marker
// files. The filesystem queries use the error_code overloads, so a missing directory or unreadable
// entry leads to a decision here and not to an exception.
std::vector<std::string> local_profile_recovery_markers() {
    const fs::path app = get_app_dir();
    std::vector<std::string> found;

    auto is_dir = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_directory(p, ec);
    };

    const fs::path containers = app / "containers";
    if (is_dir(containers)) {
        static const char* const kIgnored[] = {"Thumbs.db", "desktop.ini", ".DS_Store"};
        bool counted = false;
        std::error_code ec;
        fs::recursive_directory_iterator it(containers, fs::directory_options::skip_permission_denied, ec);
        // One regular file with content is enough to stop the walk. symlink_status does not follow
        // links, so a link is not a regular file and is passed over, as are empty files and the
        // ignored names.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code fec;
            const auto st = it->symlink_status(fec);
            if (fec || !fs::is_regular_file(st)) continue;
            const std::string fname = it->path().filename().string();
            if (std::find(std::begin(kIgnored), std::end(kIgnored), fname) != std::end(kIgnored)) continue;
            const auto size = fs::file_size(it->path(), fec);
            if (fec) continue;
            if (size > 0) {
                counted = true;
                break;
            }
        }
        if (counted) found.push_back(containers.string());
    }

    // The test is looser than for containers: any entry counts, even an empty file or a subfolder,
    // except .DS_Store.
    for (const char* folder : {"integrity", "shares"}) {
        const fs::path dir = app / folder;
        if (!is_dir(dir)) continue;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        bool counted = false;
        if (ec) {
            // Cannot be listed: counts unless it vanished meanwhile.
            counted = ec != std::errc::no_such_file_or_directory;
        } else {
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (it->path().filename() != ".DS_Store") {
                    counted = true;
                    break;
                }
            }
            // A listing that breaks off midway is treated like one that cannot start: it counts
            // unless the directory vanished.
            if (ec && ec != std::errc::no_such_file_or_directory) counted = true;
        }
        if (counted) found.push_back(dir.string());
    }

    for (const char* marker : {"profile.lock", "recovery.bundle", "owner.profile"}) {
        const fs::path p = app / marker;
        std::error_code ec;
        // Looks at the entry itself, so a link whose target is gone still counts as a marker.
        if (fs::exists(fs::symlink_status(p, ec))) found.push_back(p.string());
    }
    return found;
}

// A known account or owner address settles the question with false, and the disk is not searched.
// Only when neither exists, or the store throws, do the markers decide.
bool local_profile_requires_recovery() {
    try {
        const bool known = with_connection([](EncryptedSQLiteConnection& conn) {
            init_database(conn);
            if (conn.query_one("SELECT id FROM users LIMIT 1")) return true;
            if (!trim(get_config(conn, "owner_email", "")).empty()) return true;
            const auto r = conn.query_one("SELECT username FROM users ORDER BY id ASC LIMIT 1");
            return r && !trim(r->text("username")).empty();
        });
        if (known) return false;
    } catch (const std::exception&) {
        // An unreadable store must not hide the markers of an earlier profile.
    }
    return !local_profile_recovery_markers().empty();
}

// Storing the address trimmed and in lower case lets validate_owner_email compare it directly.
void set_owner_email(const std::string& email) {
    set_config("owner_email", lower(trim(email)));
}

std::string get_owner_email() {
    return get_config("owner_email", "");
}

bool validate_owner_email(const std::string& email) {
    const std::string stored = get_owner_email();
    if (trim(stored).empty()) return true;
    // Only the argument is normalized here; the stored side relies on set_owner_email having done
    // the same.
    return stored == lower(trim(email));
}

// A blank code is stored as "en", and " DE " becomes "de".
void set_app_language(const std::string& code) {
    std::string value = lower(trim(code));
    if (value.empty()) value = "en";
    set_config("app_language", value);
}

// Normalizes again on reading, so a value stored in another form still comes back trimmed and in
// lower case. default_code is returned as passed when the setting is blank.
std::string get_app_language(const std::string& default_code) {
    const std::string value = lower(trim(get_config("app_language", "")));
    return value.empty() ? default_code : value;
}

}  // namespace marvolane
