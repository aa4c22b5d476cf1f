/*
 * Reads and writes the local records about files and folders: versions, watermarks, tags,
 * collections, tracked paths, vault folders, jobs, forced algorithms, and sealed notes and items.
 * Each record function hands a lambda to with_schema, which supplies the database connection, and
 * passes back what the lambda returns; nothing is cached here between calls. Names used as lookup
 * keys are trimmed, and for tags and extensions lowercased, on both the writing and the reading
 * side, so the two must change together. Notes and items are stored exactly as given:
 * seal_small_secret and open_small_secret convert text to and from its sealed form and never touch
 * the database.
 */
#include "store/vault_records.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "base/aead.h"

#include "store/errors.h"
#include "store/record_util.h"
#include "store/schema.h"

namespace fs = std::filesystem;

namespace marvolane {

using record_util::trim;
using record_util::trim_lower;
using record_util::with_schema;

namespace {

// Goes through Row::text, so a NULL becomes an empty string and the result has one entry per row,
// in query order.
std::vector<std::string> column_values(const std::vector<Row>& rows, std::string_view column) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.text(column));
    return out;
}

// ---- AES-256-GCM for small secrets ----

constexpr std::size_t kNonceLen = kAeadNonceLength;
constexpr std::size_t kKeyLen = kAeadKeyLength;

// An empty key fails here too, so a session without an account key gets the login message instead
// of a cipher error.
void require_account_key(const SecretBytes& key) {
    if (key.size() != kKeyLen) throw Error("Please log in first");
}

}  // namespace

// ---- File versions ----

void add_file_version(const std::string& username, const std::string& target_path, const std::string& version_path,
                      std::int64_t size_bytes) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // Records the version only; the file at version_path is neither created nor checked.
        conn.execute(
            "INSERT INTO file_versions (username, target_path, version_path, size_bytes, created_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {username, target_path, version_path, size_bytes, utc_now()});
    });
}

std::vector<Row> list_file_versions(const std::string& target_path, int limit) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // Ordering by id rather than created_at keeps versions with equal timestamps in a fixed
        // order. SQLite treats a negative LIMIT as no limit, while 0 returns nothing.
        return conn.query(
            "SELECT id, username, target_path, version_path, size_bytes, created_at FROM file_versions "
            "WHERE target_path = ? ORDER BY id DESC LIMIT ?",
            {target_path, std::int64_t{limit}});
    });
}

// Removes the rows but leaves the files at version_path on disk, and does not report their paths.
// A caller that must delete those files too has to list them first, or use trim_file_versions with
// keep 0, which returns them.
void delete_file_versions(const std::string& target_path) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM file_versions WHERE target_path = ?", {target_path});
    });
}

// Keeps the newest `keep` versions of one file and returns the dropped rows (id and version_path),
// so the caller can remove the files they point to; this function does not touch the disk.
std::vector<Row> trim_file_versions(const std::string& target_path, int keep) {
    // The clamp must come before the cast: -1 cast directly would become a huge index and nothing
    // would be trimmed. A negative keep therefore acts like 0 and removes every version.
    const std::size_t kept = static_cast<std::size_t>(std::max(keep, 0));
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        auto rows = conn.query("SELECT id, version_path FROM file_versions WHERE target_path = ? ORDER BY id DESC",
                               {target_path});
        std::vector<Row> removed;
        // Rows are newest first, so index `kept` is the first one to drop. With ids 9, 7, 4, 2 and
        // keep 2, the loop deletes 4 and then 2 and returns them in that order.
        for (std::size_t i = kept; i < rows.size(); ++i) {
            // The id has to be read before the next line moves the row away, since a moved-from
            // row can no longer be relied on for its columns.
            conn.execute("DELETE FROM file_versions WHERE id = ?", {rows[i].integer("id")});
            removed.push_back(std::move(rows[i]));
        }
        return removed;
    });
}

// ---- Watermarks ----

void upsert_watermark(const std::string& target_path, const std::string& watermark_text, const std::string& username) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // One timestamp serves both columns, so a new row starts with created_at equal to
        // updated_at.
        const auto now = utc_now();
        // The conflict branch leaves out created_at, so a later change keeps the time of the first
        // watermark. ON CONFLICT(target_path) needs a unique constraint on that column; without
        // one SQLite rejects the statement.
        conn.execute(
            "INSERT INTO watermarks (target_path, watermark_text, updated_by, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?) ON CONFLICT(target_path) DO UPDATE SET "
            "watermark_text = excluded.watermark_text, updated_by = excluded.updated_by, "
            "updated_at = excluded.updated_at",
            {target_path, watermark_text, username, now, now});
    });
}

std::string get_watermark(const std::string& target_path) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto row = conn.query_one("SELECT watermark_text FROM watermarks WHERE target_path = ?", {target_path});
        // A missing row and a stored empty text both come back as an empty string, so callers
        // cannot tell the two apart.
        return row ? row->text("watermark_text") : std::string();
    });
}

std::vector<Row> list_watermarks(int limit) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // The id breaks ties between rows updated at the same time, which keeps the cut made by
        // LIMIT stable.
        return conn.query(
            "SELECT target_path, watermark_text, updated_by, updated_at FROM watermarks "
            "ORDER BY updated_at DESC, id DESC LIMIT ?",
            {std::int64_t{limit}});
    });
}

// ---- Tags and collections ----

void set_file_tags(const std::string& target_path, const std::vector<std::string>& tags) {
    std::set<std::string> clean;  // sorted and without duplicates
    // Tags that differ only in case or outer spaces collapse into one: "Tax", " tax " and "" leave
    // just "tax".
    for (const auto& t : tags) {
        auto c = trim_lower(t);
        if (!c.empty()) clean.insert(std::move(c));
    }
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // Replaces the file's whole tag set instead of adding to it, so an empty or all-blank list
        // clears the tags. Delete and inserts share one unit of work, so a failed insert does not
        // leave the file with half its tags.
        conn.execute("DELETE FROM file_tags WHERE target_path = ?", {target_path});
        const auto now = utc_now();
        for (const auto& tag : clean) {
            conn.execute("INSERT INTO file_tags (target_path, tag_name, created_at) VALUES (?, ?, ?)",
                         {target_path, tag, now});
        }
    });
}

std::vector<std::string> list_file_tags(const std::string& target_path) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return column_values(
            conn.query("SELECT tag_name FROM file_tags WHERE target_path = ? ORDER BY tag_name ASC", {target_path}),
            "tag_name");
    });
}

std::vector<Row> search_tags(const std::string& query, int limit) {
    // Lowercased because set_file_tags stores tags that way. " Tax " becomes "%tax%", which also
    // finds "taxes"; an empty query becomes "%%" and matches every tag up to the limit.
    const std::string pattern = "%" + trim_lower(query) + "%";
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query(
            "SELECT target_path, tag_name FROM file_tags WHERE tag_name LIKE ? "
            "ORDER BY target_path ASC, tag_name ASC LIMIT ?",
            {pattern, std::int64_t{limit}});
    });
}

// Returns the id of the collection with this name, creating it when needed, so calling it again
// with the same name is harmless and gives the same id.
std::int64_t create_collection(const std::string& name) {
    const auto clean = trim(name);
    if (clean.empty()) throw Error("Collection name is required");
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("INSERT OR IGNORE INTO collections (collection_name, created_at) VALUES (?, ?)",
                     {clean, utc_now()});
        // The id is looked up by name because last_insert_rowid() does not change when the insert
        // was ignored, and would then give the id of some unrelated row.
        return conn.query_one("SELECT id FROM collections WHERE collection_name = ?", {clean})->integer("id");
    });
}

std::vector<Row> list_collections() {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // The LEFT JOIN keeps collections that have no files, and COUNT(i.id) skips the NULL such
        // a row carries, giving 0. COUNT(*) would report 1 for an empty collection.
        return conn.query(
            "SELECT c.id AS id, c.collection_name AS collection_name, c.created_at AS created_at, "
            "COUNT(i.id) AS item_count FROM collections c "
            "LEFT JOIN collection_items i ON i.collection_id = c.id "
            "GROUP BY c.id ORDER BY c.collection_name ASC");
    });
}

void assign_file_to_collection(const std::string& collection_name, const std::string& target_path) {
    // Checked up front so that a blank name fails before the database is opened.
    if (trim(collection_name).empty()) throw Error("Collection name is required");
    // One unit of work: the collection and the membership are written together.
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // create_collection opens its own unit of work, but nested units on one thread share the
        // outer connection, so its insert is not committed on its own. It also trims the name, so
        // the raw one can be passed.
        const auto id = create_collection(collection_name);
        // OR IGNORE makes a repeated assignment of the same file pass without an error, leaving
        // the existing membership and its created_at alone.
        conn.execute(
            "INSERT OR IGNORE INTO collection_items (collection_id, target_path, created_at) VALUES (?, ?, ?)",
            {id, target_path, utc_now()});
    });
}

std::vector<std::string> list_collection_items(const std::string& collection_name) {
    // Trimmed as in create_collection, so the stored name is found. An unknown or blank name gives
    // an empty list here, not an error.
    const auto clean = trim(collection_name);
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return column_values(conn.query("SELECT i.target_path AS target_path FROM collection_items i "
                                        "JOIN collections c ON c.id = i.collection_id "
                                        "WHERE c.collection_name = ? ORDER BY i.target_path ASC",
                                        {clean}),
                             "target_path");
    });
}

std::vector<std::string> get_file_collections(const std::string& target_path) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // The path is compared as given, without resolving it, so it must be spelled as it was
        // when the file was assigned.
        return column_values(conn.query("SELECT c.collection_name AS collection_name FROM collections c "
                                        "JOIN collection_items i ON i.collection_id = c.id "
                                        "WHERE i.target_path = ? ORDER BY c.collection_name ASC",
                                        {target_path}),
                             "collection_name");
    });
}

// ---- Tracked files ----

void upsert_tracked_file(const std::string& target_path, const std::string& display_label) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        // Tracking a path again only changes its label and updated_at, which moves it to the front
        // of list_tracked_files.
        conn.execute(
            "INSERT INTO tracked_files (target_path, display_label, created_at, updated_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(target_path) DO UPDATE SET display_label = excluded.display_label, "
            "updated_at = excluded.updated_at",
            {target_path, display_label, now, now});
    });
}

void remove_tracked_file(const std::string& target_path) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM tracked_files WHERE target_path = ?", {target_path});
    });
}

std::vector<Row> list_tracked_files() {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query(
            "SELECT target_path, display_label, created_at, updated_at FROM tracked_files "
            "ORDER BY updated_at DESC, rowid DESC");
    });
}

// ---- Vault folders ----

void upsert_vault(const std::string& username, const std::string& vault_path, const std::string& file_password_hint,
                  const std::string& watermark_text, const std::string& algorithm, bool auto_encrypt) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        // The conflict key is vault_path alone, so saving a folder already registered by another
        // username hands that row over to the new one instead of adding a second. The row keeps
        // its id and created_at. auto_encrypt is bound as 0 or 1 because SqlValue has no boolean
        // alternative.
        conn.execute(
            "INSERT INTO vaults (username, vault_path, file_password_hint, watermark_text, algorithm, auto_encrypt, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(vault_path) DO UPDATE SET "
            "username = excluded.username, file_password_hint = excluded.file_password_hint, "
            "watermark_text = excluded.watermark_text, algorithm = excluded.algorithm, "
            "auto_encrypt = excluded.auto_encrypt, updated_at = excluded.updated_at",
            {username, vault_path, file_password_hint, watermark_text, algorithm, std::int64_t{auto_encrypt ? 1 : 0},
             now, now});
    });
}

std::vector<Row> list_vaults(const std::optional<std::string>& username) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // No username means the vaults of all users; an empty string is still a filter and matches
        // only rows with an empty username.
        if (username) {
            return conn.query("SELECT * FROM vaults WHERE username = ? ORDER BY updated_at DESC, id DESC",
                              {*username});
        }
        return conn.query("SELECT * FROM vaults ORDER BY updated_at DESC, id DESC");
    });
}

// Finds the vault folder that contains `path`, or is that path itself, choosing the deepest when
// vaults are nested. Gives nullopt when none contains it.
std::optional<Row> get_vault_for_path(const std::string& path) {
    // All vaults are loaded because the match is made on resolved paths, which SQL cannot compare.
    // The rows are copied out first, so the path work runs after this unit of work has ended.
    const auto rows = with_schema(
        [&](EncryptedSQLiteConnection& conn) { return conn.query("SELECT * FROM vaults ORDER BY id ASC"); });
    const fs::path target = record_util::resolve_path(path);
    std::optional<Row> best;
    std::size_t best_len = 0;
    for (const auto& row : rows) {
        // Both sides go through the same resolving step; comparing a stored path as written with a
        // resolved target could miss a match.
        const fs::path vault = record_util::resolve_path(row.text("vault_path"));
        // Component-wise prefix: "/data/vault" contains "/data/vault/a" but not "/data/vault2".
        auto vi = vault.begin();
        // Both iterators advance together while the components are equal, so where vi stops shows
        // how much of the vault path was matched.
        auto ti = target.begin();
        for (; vi != vault.end() && ti != target.end() && *vi == *ti; ++vi, ++ti) {
        }
        // Components left over in the vault path mean that one differed or that the target ended
        // first, as with vault "/data/vault" and target "/data". An identical path uses up both
        // and counts as inside.
        if (vi != vault.end()) continue;
        const auto len = vault.native().size();
        // Every match is a prefix of the same target, so the longer one is the deeper folder. For
        // "/data/vault/a", the vault "/data/vault" (11) beats "/data" (5). Only a strictly longer
        // path replaces the best, so among equals the lowest id wins, as rows come in id order.
        if (!best || len > best_len) {
            best = row;
            best_len = len;
        }
    }
    return best;
}

// ---- Jobs ----

std::int64_t create_job(const std::string& username, const std::string& job_type, const std::string& source_path,
                        const std::string& temp_path, const std::string& final_path, const std::string& metadata_json,
                        std::int64_t total_bytes) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        // A job starts as 'running' with 0 bytes processed, so list_incomplete_jobs reports it
        // from the moment it is created.
        conn.execute(
            "INSERT INTO jobs (username, job_type, source_path, temp_path, final_path, status, metadata_json, "
            "processed_bytes, total_bytes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'running', ?, 0, ?, ?, ?)",
            {username, job_type, source_path, temp_path, final_path, metadata_json, total_bytes, now, now});
        // Must be read on this connection before any other insert; this is the id that the update,
        // status and delete functions expect.
        return conn.last_insert_rowid();
    });
}

void update_job(std::int64_t job_id, std::int64_t processed_bytes, const std::string& status) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // Writes progress and status together, so the caller must pass the current status even
        // when only the byte count moved. An unknown id changes nothing and raises no error.
        conn.execute("UPDATE jobs SET processed_bytes = ?, status = ?, updated_at = ? WHERE id = ?",
                     {processed_bytes, status, utc_now(), job_id});
    });
}

void set_job_status(std::int64_t job_id, const std::string& status) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // Leaves processed_bytes as it was, unlike update_job.
        conn.execute("UPDATE jobs SET status = ?, updated_at = ? WHERE id = ?", {status, utc_now(), job_id});
    });
}

std::optional<Row> get_job(std::int64_t job_id) {
    return with_schema(
        [&](EncryptedSQLiteConnection& conn) { return conn.query_one("SELECT * FROM jobs WHERE id = ?", {job_id}); });
}

// Changes only the status; processed_bytes is not raised to total_bytes. kJobCompleted has to stay
// equal to the literal 'completed' in list_incomplete_jobs, or finished jobs would keep being
// listed as incomplete.
void complete_job(std::int64_t job_id) { set_job_status(job_id, std::string(kJobCompleted)); }

void delete_job(std::int64_t job_id) {
    with_schema([&](EncryptedSQLiteConnection& conn) { conn.execute("DELETE FROM jobs WHERE id = ?", {job_id}); });
}

std::vector<Row> list_incomplete_jobs(const std::optional<std::string>& username) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        if (username) {
            // Any status other than 'completed' counts as incomplete, so a job that stopped for
            // whatever reason stays listed until it is completed or deleted.
            return conn.query("SELECT * FROM jobs WHERE status != 'completed' AND username = ? ORDER BY id DESC",
                              {*username});
        }
        return conn.query("SELECT * FROM jobs WHERE status != 'completed' ORDER BY id DESC");
    });
}

// ---- Forced algorithm per extension ----

std::string normalize_extension(const std::string& extension) {
    // Gives the one form used as the policy key: "PDF", ".pdf" and " .Pdf " all become ".pdf".
    // Only a missing leading dot is added, so "tar.gz" becomes ".tar.gz", and blank input becomes
    // ".".
    auto e = trim_lower(extension);
    if (e.empty() || e[0] != '.') e.insert(e.begin(), '.');
    return e;
}

void set_extension_policy(const std::string& extension, const std::string& algorithm) {
    // Without this check a blank extension would be normalised to "." and stored as a policy of
    // its own.
    if (trim(extension).empty()) return;
    const auto ext = normalize_extension(extension);
    // The name is not compared with any list of algorithms. A blank one is stored as an empty
    // string, which get_extension_policy returns just as it does when there is no policy.
    const auto algo = record_util::upper(trim(algorithm));
    with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        conn.execute(
            "INSERT INTO extension_policies (extension_name, forced_algorithm, created_at, updated_at) "
            "VALUES (?, ?, ?, ?) ON CONFLICT(extension_name) DO UPDATE SET "
            "forced_algorithm = excluded.forced_algorithm, updated_at = excluded.updated_at",
            {ext, algo, now, now});
    });
}

std::vector<Row> list_extension_policies() {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query("SELECT * FROM extension_policies ORDER BY extension_name ASC");
    });
}

std::string get_extension_policy(const std::string& extension) {
    const auto ext = normalize_extension(extension);
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // The lookup uses the same normalised key as set_extension_policy, so the extension may be
        // given with or without its dot and in any case.
        const auto row = conn.query_one("SELECT forced_algorithm FROM extension_policies WHERE extension_name = ?",
                                        {ext});
        return row ? row->text("forced_algorithm") : std::string();
    });
}

void delete_extension_policy(const std::string& extension) {
    const auto ext = normalize_extension(extension);
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM extension_policies WHERE extension_name = ?", {ext});
    });
}

// ---- Notes and password items ----

std::int64_t upsert_secure_note(const std::string& username, const std::string& title,
                                const std::string& sealed_value) {
    // Creates the note or replaces the value of the one with the same username and trimmed title,
    // and returns its id either way. Title case is kept.
    const auto clean = trim(title);
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        // Lookup and write sit in one unit of work, so no other unit can add the same title in
        // between. If several rows share the title, the oldest id is the one updated.
        const auto existing = conn.query_one(
            "SELECT id FROM secure_notes WHERE username = ? AND title = ? ORDER BY id ASC LIMIT 1", {username, clean});
        if (existing) {
            const auto id = existing->integer("id");
            // The id and created_at stay as they were, so references to the note survive a change
            // of its value.
            conn.execute("UPDATE secure_notes SET encrypted_value = ?, updated_at = ? WHERE id = ?",
                         {sealed_value, now, id});
            return id;
        }
        conn.execute(
            "INSERT INTO secure_notes (username, title, encrypted_value, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?)",
            {username, clean, sealed_value, now, now});
        return conn.last_insert_rowid();
    });
}

std::vector<Row> list_secure_notes(const std::string& username) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query("SELECT * FROM secure_notes WHERE username = ? ORDER BY updated_at DESC, id DESC",
                          {username});
    });
}

void delete_secure_note(std::int64_t note_id, const std::string& username) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // The username in the condition keeps one user from deleting another's note by id; a
        // mismatch deletes nothing and raises no error.
        conn.execute("DELETE FROM secure_notes WHERE id = ? AND username = ?", {note_id, username});
    });
}

std::int64_t upsert_secure_item(const std::string& username, const std::string& item_type, const std::string& label,
                                const std::string& sealed_value) {
    const auto type = trim(item_type);
    const auto clean = trim(label);
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        // Same scheme as upsert_secure_note, with the item type as part of the key: one label may
        // exist once under each type for the same user.
        const auto existing = conn.query_one(
            "SELECT id FROM secure_items WHERE username = ? AND item_type = ? AND item_label = ? "
            "ORDER BY id ASC LIMIT 1",
            {username, type, clean});
        if (existing) {
            const auto id = existing->integer("id");
            conn.execute("UPDATE secure_items SET encrypted_value = ?, updated_at = ? WHERE id = ?",
                         {sealed_value, now, id});
            return id;
        }
        conn.execute(
            "INSERT INTO secure_items (username, item_type, item_label, encrypted_value, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {username, type, clean, sealed_value, now, now});
        return conn.last_insert_rowid();
    });
}

std::vector<Row> list_secure_items(const std::string& username, const std::optional<std::string>& item_type) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        if (item_type) {
            // The type is trimmed to match what upsert_secure_item stored. Leaving it out lists
            // every type.
            return conn.query(
                "SELECT * FROM secure_items WHERE username = ? AND item_type = ? ORDER BY updated_at DESC, id DESC",
                {username, trim(*item_type)});
        }
        return conn.query("SELECT * FROM secure_items WHERE username = ? ORDER BY updated_at DESC, id DESC",
                          {username});
    });
}

void delete_secure_item(std::int64_t item_id, const std::string& username) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // As with notes, the row goes only when both the id and its owner match.
        conn.execute("DELETE FROM secure_items WHERE id = ? AND username = ?", {item_id, username});
    });
}

// ---- Sealing small secrets ----

std::string seal_small_secret(const SecretBytes& account_key, std::string_view text) {
    require_account_key(account_key);
    // Stored as nonce || ciphertext || tag.
    Bytes out = random_bytes(kNonceLen);
    // At this point `out` holds just the fresh random nonce, so it can serve as the nonce
    // argument. A new one is needed for every call: reusing a nonce under the same key breaks GCM.
    // It also means that sealing the same text twice gives different results.
    const Bytes sealed = aead_seal(AeadKind::aes256gcm, account_key, out,
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Appended only after sealing, since `out` had to contain nothing but the nonce until then.
    // open_small_secret relies on this order to split the blob.
    out.insert(out.end(), sealed.begin(), sealed.end());
    return record_util::base64url_encode(out, true);
}

std::string seal_small_secret(const UserSession& session, std::string_view text) {
    return seal_small_secret(session.account_key, text);
}

// Reverses seal_small_secret. Input that cannot be decoded, is too short or fails authentication
// gives nullopt, while a key of the wrong length throws, so callers must expect both outcomes.
std::optional<std::string> open_small_secret(const SecretBytes& account_key, std::string_view sealed) {
    require_account_key(account_key);
    Bytes blob;
    try {
        // Outer whitespace is removed before decoding, and a decoding error is turned into nullopt
        // so that damaged text is reported like any other value that does not open.
        blob = record_util::base64url_decode(trim(sealed));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Must come before the split below: taking first(kNonceLen) from a shorter span is undefined
    // behaviour.
    if (blob.size() < kNonceLen) return std::nullopt;
    const std::span<const std::uint8_t> all(blob);
    // Both spans point into `blob`, which therefore has to stay alive and unchanged until this
    // call returns.
    auto plain = aead_open(AeadKind::aes256gcm, account_key, all.first(kNonceLen), all.subspan(kNonceLen));
    // Authentication fails for a wrong key and for altered data alike, and the result does not say
    // which it was.
    if (!plain) return std::nullopt;
    // Sealing accepts any bytes, but invalid UTF-8 is dropped here, so text that was not valid
    // UTF-8 does not come back byte for byte.
    return record_util::drop_invalid_utf8(plain->view());
}

std::optional<std::string> open_small_secret(const UserSession& session, std::string_view sealed) {
    return open_small_secret(session.account_key, sealed);
}

}  // namespace marvolane
