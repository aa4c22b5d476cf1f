/*
 * Stores and reads the access-related tables of the encrypted SQLite database, and writes one
 * optional text registry outside it. The public functions first bring their input into key form
 * (paths resolved, emails and user names trimmed and lower-cased where they act as keys), then run
 * bound SQL inside with_schema and hand back rows or small structs with a to_json. Recording,
 * reading and clearing a counter must use the same key form, or they miss each other's rows.
 * Request and enrollment tokens leave in the returned struct, while the database receives their
 * SHA-256.
 */
#include "store/access_records.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "store/errors.h"
#include "store/record_util.h"
#include "store/schema.h"

namespace fs = std::filesystem;

namespace marvolane {

using record_util::trim;
using record_util::trim_lower;
using record_util::with_schema;

namespace {

// Adds the reference after whatever the caller has already put into j. ordered_json keeps
// insertion order, so the place of this call fixes where the four members appear in the record.
void append_reference(nlohmann::ordered_json& j, const FileReference& ref) {
    j["file_id"] = ref.file_id;
    j["path_hash"] = ref.path_hash;
    j["masked_name"] = ref.masked_name;
    j["category"] = ref.category;
}

// The last component of the path as written ("a/b/" → "b"; "", "/" and "." → "").
std::string last_component(std::string_view path) {
    std::string_view last;
    std::size_t i = 0;
    // i may reach size(), where substr still gives an empty part that the test below skips. With
    // "a/b/", i takes the values 0, 2 and 4, and last ends as "b".
    while (i <= path.size()) {
        // Both slash kinds separate on every platform, so a path written with backslashes also
        // loses its folders before masking.
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        const auto part = path.substr(i, j - i);
        if (!part.empty() && part != ".") last = part;
        i = j + 1;
    }
    return std::string(last);
}

// Splits the last path component into stem and extension and cuts the stem down. "report.pdf" has
// a stem of 6 characters and gives "re****.pdf"; "quarterly-results.xlsx" has 17 and gives
// "quarterly-resu****.xlsx". The raw extension goes out through extension_out so that category_of
// works from the same split.
std::string masked_name_of(std::string_view path, std::string& extension_out) {
    std::string name = last_component(path);
    // Paths without a usable component, such as "/" or ".", end as "protected-file****", because
    // this substitute is exactly 14 characters long and passes the cut below whole.
    if (name.empty()) name = "protected-file";
    // The extension is the last dot-suffix; a leading dot alone (".bashrc") or a trailing dot is none.
    std::string extension;
    const auto dot = name.rfind('.');
    // Only the last suffix counts, so "a.tar.gz" has the extension ".gz". ".bashrc" has none and
    // is masked as "ba****".
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) extension = name.substr(dot);
    std::string stem = name.substr(0, name.size() - extension.size());
    if (stem.empty()) stem = "file";

    std::u32string kept;
    // Filters by code point rather than by byte, so the later cut cannot split a multi-byte
    // character.
    for (char32_t c : record_util::utf8_to_u32(stem)) {
        if (record_util::is_alnum(c) || c == U'-' || c == U'_') kept += c;
    }
    // A stem of punctuation alone leaves nothing: ".." becomes "file" here and "fi****" in the
    // result.
    if (kept.empty()) kept = U"file";
    // The length is counted after filtering, so dropped blanks and punctuation do not help a name
    // over the limit of 8.
    const std::size_t take = kept.size() <= 8 ? 2 : 14;
    extension_out = extension;
    // The extension was cut from the raw path and may hold invalid UTF-8, on which a default JSON
    // dump would throw.
    return record_util::u32_to_utf8(std::u32string_view(kept).substr(0, take)) + "****" +
           record_util::drop_invalid_utf8(extension);
}

// Drops the leading dots, lower-cases the rest and cuts it to 24 characters: ".PDF" becomes "pdf",
// and an empty extension becomes "unknown".
std::string category_of(const std::string& extension) {
    std::size_t start = 0;
    while (start < extension.size() && extension[start] == '.') ++start;
    auto cat = record_util::utf8_prefix(record_util::lower(extension.substr(start)), 24);
    return cat.empty() ? "unknown" : cat;
}

// Random identifier text: URL-safe Base64 of n random bytes without padding.
std::string random_token(std::size_t n) { return record_util::base64url_encode(random_bytes(n), false); }

// Counts one more failure for a file, or for a file and device pair when a device is given; the
// two tables are counted independently. The read and the upsert share one with_schema call, and
// the returned state carries the values that were written.
AccessAttemptState record_failure(const std::string& target_path, const std::optional<std::string>& device) {
    const std::string resolved = record_util::resolve_path(target_path).string();
    AccessAttemptState state;
    state.target_path = resolved;
    state.device_fingerprint = device;
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // One clock reading serves both updated_at and lock_until, which keeps them exactly the
        // lock time apart.
        const auto now_tp = std::chrono::system_clock::now();
        const auto now = format_utc(now_tp);
        const auto row =
            device ? conn.query_one("SELECT failed_attempts FROM device_file_access_attempts "
                                    "WHERE target_path = ? AND device_fingerprint = ?",
                                    {resolved, *device})
                   : conn.query_one("SELECT failed_attempts FROM file_access_attempts WHERE target_path = ?",
                                    {resolved});
        // A missing row means a first failure. The stored count goes on rising until the row is
        // cleared; the end of a lock does not lower it.
        state.failed_attempts = row ? row->integer("failed_attempts") + 1 : 1;
        state.emergency_mode = state.failed_attempts >= kEmergencyThreshold;
        // The fifth failure gives 5 >= 5 and locks for 1440 minutes. Since the count stays above
        // the threshold, a sixth failure sets a new lock that runs from its own time. Below the
        // threshold lock_until stays "" and lock_minutes 0.
        if (state.emergency_mode) {
            state.lock_minutes = kEmergencyLockMinutes;
            state.lock_until = format_utc(now_tp + std::chrono::minutes(kEmergencyLockMinutes));
        }
        const std::int64_t flag = state.emergency_mode ? 1 : 0;
        if (device) {
            // The conflict target is the pair, so the same device has a separate count for each
            // file. The update writes the absolute count computed above, not an increment.
            conn.execute(
                "INSERT INTO device_file_access_attempts (target_path, device_fingerprint, failed_attempts, "
                "lock_until, emergency_mode, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(target_path, device_fingerprint) DO UPDATE SET failed_attempts = excluded.failed_attempts, "
                "lock_until = excluded.lock_until, emergency_mode = excluded.emergency_mode, "
                "updated_at = excluded.updated_at",
                {resolved, *device, state.failed_attempts, state.lock_until, flag, now});
        } else {
            conn.execute(
                "INSERT INTO file_access_attempts (target_path, failed_attempts, lock_until, emergency_mode, "
                "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(target_path) DO UPDATE SET "
                "failed_attempts = excluded.failed_attempts, lock_until = excluded.lock_until, "
                "emergency_mode = excluded.emergency_mode, updated_at = excluded.updated_at",
                {resolved, state.failed_attempts, state.lock_until, flag, now});
        }
    });
    // Built from the resolved path, so the masked name comes from the real last component even
    // when the caller passed something like ".".
    state.reference = file_reference(resolved);
    return state;
}

// Writes JSON recursively in one fixed form, so equal values give equal text. An object with b =
// [1, 2] and a = true becomes {"a": true, "b": [1, 2]}; empty containers become {} and [].
void dump_sorted(const nlohmann::json& j, std::string& out) {
    if (j.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : j.items()) {  // std::map order: sorted by code point
            if (!first) out += ", ";
            first = false;
            // Dumping the key as a JSON string supplies its quotes and escapes. The flag true asks
            // for ASCII output, and the replace handler substitutes invalid UTF-8 where the
            // default handler would throw.
            out += nlohmann::json(key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
            out += ": ";
            dump_sorted(value, out);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& value : j) {
            if (!first) out += ", ";
            first = false;
            dump_sorted(value, out);
        }
        out += ']';
    } else {
        out += j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
}

// Appends the token hash, email and time, separated by tabs, to the file named by the environment
// variable. An unset or blank variable turns the registry off without an error. The token itself
// is not passed in, so it cannot end up in this file.
void append_registry_line(const std::string& token_hash, const std::string& email, const std::string& created_at) {
    const char* env = std::getenv("MARVOLANE_AGENT_TOKEN_REGISTRY");
    if (!env) return;
    const auto configured = trim(env);
    if (configured.empty()) return;
    const fs::path path = record_util::expand_user(configured);
    std::error_code ec;
    // The error code is not examined here: if the folder cannot be made, the open below fails and
    // reports the path.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // O_APPEND puts each write at the current end of the file, so lines from other writers are not
    // overwritten. The mode given here is still reduced by the umask, which the fchmod after
    // writing makes up for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        throw OsError("Cannot write agent token registry " + path.string() + ": " + std::strerror(errno));
    }
    const std::string line = token_hash + "\t" + email + "\t" + created_at + "\n";
    std::size_t done = 0;
    int err = 0;
    // write may take only part of the line, so the loop goes on from done. An interrupted call is
    // repeated, while any other error is kept in err so that the descriptor is still closed before
    // the throw.
    while (done < line.size()) {
        const auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    (void)::fchmod(fd, 0640);  // best effort, as on file systems without modes
    // close can report a delayed write error. An earlier error from write takes precedence, as it
    // is the first cause.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) throw OsError("Cannot write agent token registry " + path.string() + ": " + std::strerror(err));
}

}  // namespace

// ---- Masked file reference ----

nlohmann::ordered_json FileReference::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    append_reference(j, *this);
    return j;
}

// Combines two views of the path: the hash covers the resolved path, while the masked name and
// category come from the path as passed. The hash is of the path text, not the file's contents, so
// a moved file gets another reference. After a failure file_id and path_hash may be empty, but
// masked_name and category are filled.
FileReference file_reference(const std::string& path) noexcept {
    FileReference ref;
    try {
        const std::string resolved = record_util::resolve_path(path).string();
        ref.path_hash = sha256_hex(record_util::drop_invalid_utf8(resolved));
        ref.file_id = ref.path_hash.substr(0, 16);
        std::string extension;
        ref.masked_name = masked_name_of(path, extension);
        ref.category = category_of(extension);
    } catch (...) {
        // Only an allocation failure gets here; answer a reference that reveals nothing.
        if (ref.masked_name.empty()) ref.masked_name = "protected-file****";
        if (ref.category.empty()) ref.category = "unknown";
    }
    return ref;
}

// ---- Wrong-password counters ----

nlohmann::ordered_json AccessAttemptState::to_json() const {
    // The record contains the full target_path beside the masked reference, so it does reveal
    // where the file lies. device_fingerprint is left out, not null, for the variant without a
    // device.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["target_path"] = target_path;
    if (device_fingerprint) j["device_fingerprint"] = *device_fingerprint;
    j["failed_attempts"] = failed_attempts;
    j["lock_until"] = lock_until;
    j["lock_minutes"] = lock_minutes;
    j["emergency_mode"] = emergency_mode;
    append_reference(j, reference);
    return j;
}

AccessAttemptState record_file_access_failure(const std::string& target_path) {
    return record_failure(target_path, std::nullopt);
}

AccessAttemptState record_device_file_access_failure(const std::string& target_path,
                                                     const std::string& device_fingerprint) {
    // Trimmed here as in the matching get and clear functions, so blanks around a fingerprint do
    // not start a second counter.
    return record_failure(target_path, trim(device_fingerprint));
}

// Returns the stored row, or nothing when no failure is on record. A lock that has run out is
// still in the row, so the caller has to compare lock_until with the current time.
std::optional<Row> get_file_access_attempt(const std::string& target_path) {
    const auto resolved = record_util::resolve_path(target_path).string();
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query_one("SELECT * FROM file_access_attempts WHERE target_path = ?", {resolved});
    });
}

std::optional<Row> get_device_file_access_attempt(const std::string& target_path,
                                                  const std::string& device_fingerprint) {
    const auto resolved = record_util::resolve_path(target_path).string();
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query_one(
            "SELECT * FROM device_file_access_attempts WHERE target_path = ? AND device_fingerprint = ?",
            {resolved, trim(device_fingerprint)});
    });
}

// Deleting the row removes both the count and any lock, and the next failure starts again at 1.
// Counters kept per device for the same file are untouched.
void clear_file_access_attempts(const std::string& target_path) {
    const auto resolved = record_util::resolve_path(target_path).string();
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM file_access_attempts WHERE target_path = ?", {resolved});
    });
}

// Clears one device's counter for the file; other devices and the counter without a device keep
// theirs.
void clear_device_file_access_attempts(const std::string& target_path, const std::string& device_fingerprint) {
    const auto resolved = record_util::resolve_path(target_path).string();
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM device_file_access_attempts WHERE target_path = ? AND device_fingerprint = ?",
                     {resolved, trim(device_fingerprint)});
    });
}

// ---- Trusted devices ----

void save_trusted_device(const std::string& username, const std::string& device_fingerprint,
                         const std::string& device_label, bool trusted) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        // The fingerprint alone is the unique key, so saving it under another user name moves the
        // device to that user instead of adding a row. created_at is missing from the update list
        // and keeps the time of the first save.
        conn.execute(
            "INSERT INTO trusted_devices (username, device_fingerprint, device_label, trusted, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_fingerprint) DO UPDATE SET username = excluded.username, "
            "device_label = excluded.device_label, trusted = excluded.trusted, updated_at = excluded.updated_at",
            {username, device_fingerprint, device_label, std::int64_t{trusted ? 1 : 0}, now, now});
    });
}

// A row comes back for a device saved with trusted = false as well, so finding one is not proof of
// trust; the trusted column decides.
std::optional<Row> get_trusted_device(const std::string& device_fingerprint) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query_one("SELECT * FROM trusted_devices WHERE device_fingerprint = ?", {device_fingerprint});
    });
}

// Without a user name the devices of all users are listed, including those marked as not trusted.
// The id settles the order of rows updated at the same time.
std::vector<Row> list_trusted_devices(const std::optional<std::string>& username) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        if (username) {
            return conn.query("SELECT * FROM trusted_devices WHERE username = ? ORDER BY updated_at DESC, id DESC",
                              {*username});
        }
        return conn.query("SELECT * FROM trusted_devices ORDER BY updated_at DESC, id DESC");
    });
}

void remove_trusted_device(const std::string& device_fingerprint) {
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM trusted_devices WHERE device_fingerprint = ?", {device_fingerprint});
    });
}

// ---- Trusted recipients ----

void upsert_trusted_recipient(const std::string& username, const std::string& recipient_name,
                              const std::string& recipient_email) {
    const auto name = trim(recipient_name);
    // The lower-cased email is the key together with username, so the same address in other
    // capitals updates the saved name instead of adding a second recipient.
    const auto email = trim_lower(recipient_email);
    with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        conn.execute(
            "INSERT INTO trusted_recipients (username, recipient_name, recipient_email, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?) ON CONFLICT(username, recipient_email) DO UPDATE SET "
            "recipient_name = excluded.recipient_name, updated_at = excluded.updated_at",
            {username, name, email, now, now});
    });
}

std::vector<Row> list_trusted_recipients(const std::string& username) {
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query("SELECT * FROM trusted_recipients WHERE username = ? ORDER BY updated_at DESC, id DESC",
                          {username});
    });
}

void remove_trusted_recipient(const std::string& recipient_email, const std::string& username) {
    // Needs the same normalizing as the upsert, or an address typed with capitals would match no
    // row.
    const auto email = trim_lower(recipient_email);
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM trusted_recipients WHERE username = ? AND recipient_email = ?", {username, email});
    });
}

// ---- Managed users ----

void upsert_managed_user(const std::string& username, const std::string& display_name, const std::string& email,
                         const std::string& role_name, const std::string& status) {
    // Checked before the database is touched, so a blank name stores nothing. The lower-cased name
    // is the key that remove_managed_user looks for.
    const auto user = trim_lower(username);
    if (user.empty()) throw Error("Username is required");
    const auto display = trim(display_name);
    const auto mail = trim_lower(email);
    auto role = trim_lower(role_name);
    // The defaults hold for updates too: a blank role or status for an existing user replaces the
    // stored value with "operator" or "active" rather than keeping it.
    if (role.empty()) role = "operator";
    auto state = trim_lower(status);
    if (state.empty()) state = "active";
    with_schema([&](EncryptedSQLiteConnection& conn) {
        const auto now = utc_now();
        conn.execute(
            "INSERT INTO managed_users (username, display_name, email, role_name, status, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(username) DO UPDATE SET display_name = excluded.display_name, "
            "email = excluded.email, role_name = excluded.role_name, status = excluded.status, "
            "updated_at = excluded.updated_at",
            {user, display, mail, role, state, now, now});
    });
}

std::vector<Row> list_managed_users() {
    return with_schema(
        [&](EncryptedSQLiteConnection& conn) { return conn.query("SELECT * FROM managed_users ORDER BY username ASC"); });
}

void remove_managed_user(const std::string& username) {
    const auto user = trim_lower(username);
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("DELETE FROM managed_users WHERE username = ?", {user});
    });
}

// ---- Policy snapshots ----

std::string policy_json_text(const nlohmann::json& policy) {
    std::string out;
    dump_sorted(policy, out);
    return out;
}

// Adds a new row on each call, even for a name that already exists, so earlier snapshots stay as
// history. A blank name becomes "default". The returned id is what list_policy_snapshots sorts by.
std::int64_t create_policy_snapshot(const std::string& policy_name, const nlohmann::json& policy) {
    auto name = trim(policy_name);
    if (name.empty()) name = "default";
    const auto text = policy_json_text(policy);
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute("INSERT INTO policy_snapshots (policy_name, policy_json, created_at) VALUES (?, ?, ?)",
                     {name, text, utc_now()});
        // Has to be read on the same connection straight after the insert, since it reports that
        // connection's latest inserted row.
        return conn.last_insert_rowid();
    });
}

std::vector<Row> list_policy_snapshots(int limit) {
    // Clamping turns 0 into 1 and 500 into 100. It also keeps out negative numbers, which SQLite
    // takes as no limit at all.
    const std::int64_t bounded = std::clamp(limit, 1, 100);
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        return conn.query("SELECT * FROM policy_snapshots ORDER BY id DESC LIMIT ?", {bounded});
    });
}

// Keeps the order of the rows; an empty list gives an empty JSON array, not null.
nlohmann::ordered_json export_rows(const std::vector<Row>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : rows) out.push_back(record_util::row_to_json(row));
    return out;
}

// ---- Access requests ----

nlohmann::ordered_json AccessRequestTicket::to_json() const {
    // Contains the request token in clear text, so this JSON is as sensitive as the token itself.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["request_id"] = request_id;
    j["request_token"] = request_token;
    append_reference(j, reference);
    j["expires_at"] = expires_at;
    return j;
}

// Creates a pending request. The row names the file by path hash and masked name, not by its path,
// and holds the token's hash, so the returned ticket is the only place to get the token from.
AccessRequestTicket create_access_request(const std::string& target_path, const std::string& requester_email,
                                          const std::string& owner_email, const std::string& reason,
                                          int ttl_minutes) {
    AccessRequestTicket ticket;
    ticket.reference = file_reference(target_path);
    // 18 random bytes give a 24-character id and 32 bytes a 43-character token, both without
    // padding. The id is stored as it is and later selects the request in decide_access_request.
    ticket.request_id = random_token(18);
    ticket.request_token = random_token(32);
    const auto token_hash = sha256_hex(ticket.request_token);
    const auto now_tp = std::chrono::system_clock::now();
    const auto now = format_utc(now_tp);
    // Lifetimes are held between one minute and one day: 0 becomes 1 and 5000 becomes 1440.
    ticket.expires_at = format_utc(now_tp + std::chrono::minutes(std::clamp(ttl_minutes, 1, 1440)));
    const auto clean_reason = record_util::utf8_prefix(trim(reason), 300);
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute(
            "INSERT INTO access_requests (request_id, request_token_hash, target_hash, target_label, requester_email, "
            "owner_email, status, reason, created_at, updated_at, expires_at) "
            "VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?)",
            {ticket.request_id, token_hash, ticket.reference.path_hash, ticket.reference.masked_name,
             trim_lower(requester_email), trim_lower(owner_email), clean_reason, now, now, ticket.expires_at});
    });
    return ticket;
}

std::vector<Row> list_access_requests(const std::string& owner_email, int limit) {
    const auto owner = trim_lower(owner_email);
    const std::int64_t bounded = std::clamp(limit, 1, 200);
    // The columns are named one by one instead of using * so that request_token_hash stays out of
    // the result.
    constexpr std::string_view columns =
        "SELECT request_id, target_hash, target_label, requester_email, owner_email, status, reason, created_at, "
        "updated_at, expires_at FROM access_requests ";
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // A blank owner means no filter and returns the requests of all owners, so a caller that
        // wants one owner's list must pass a non-blank address.
        if (owner.empty()) {
            return conn.query(std::string(columns) + "ORDER BY updated_at DESC, rowid DESC LIMIT ?", {bounded});
        }
        return conn.query(std::string(columns) + "WHERE owner_email = ? ORDER BY updated_at DESC, rowid DESC LIMIT ?",
                          {owner, bounded});
    });
}

// Moves a pending request to its decision. An unknown id, another owner's request and one already
// decided all give false, and the caller cannot tell them apart; only an invalid decision word
// throws.
bool decide_access_request(const std::string& request_id, const std::string& owner_email,
                           const std::string& decision) {
    const auto choice = trim_lower(decision);
    if (choice != "approved" && choice != "denied") throw Error("invalid access request decision");
    const auto id = trim(request_id);
    const auto owner = trim_lower(owner_email);
    return with_schema([&](EncryptedSQLiteConnection& conn) {
        // The status test inside the UPDATE makes the first decision final: a second call matches
        // no row and cannot turn "denied" into "approved".
        conn.execute(
            "UPDATE access_requests SET status = ?, updated_at = ? "
            "WHERE request_id = ? AND owner_email = ? AND status = 'pending'",
            {choice, utc_now(), id, owner});
        // Refers to the UPDATE just run, so no other statement may come between them.
        return conn.changes() > 0;
    });
}

// ---- Enrollment and interest ----

nlohmann::ordered_json AgentEnrollmentToken::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = email;
    j["agent_token"] = agent_token;
    j["token_hash"] = token_hash;
    j["created_at"] = created_at;
    return j;
}

// Makes a token, stores its hash as active and returns the clear token to the caller. Another call
// for the same email makes a further, different token.
AgentEnrollmentToken issue_agent_enrollment_token(const std::string& email, const std::string& source) {
    AgentEnrollmentToken token;
    token.email = trim_lower(email);
    if (token.email.empty()) throw Error("email is required");
    token.agent_token = std::string(kAgentTokenPrefix) + random_token(32);
    // The hash covers the whole text with its prefix, 4 + 43 = 47 characters, so a token has to be
    // hashed complete to match the stored value.
    token.token_hash = sha256_hex(token.agent_token);
    token.created_at = utc_now();
    auto origin = trim(source);
    if (origin.empty()) origin = "download_page";
    with_schema([&](EncryptedSQLiteConnection& conn) {
        conn.execute(
            "INSERT INTO agent_enrollment_tokens (email, token_hash, source, active, created_at) "
            "VALUES (?, ?, ?, 1, ?)",
            {token.email, token.token_hash, origin, token.created_at});
    });
    // Follows the insert, so a hash is not written to the registry before its row has been stored.
    // An unwritable registry file makes the whole call throw.
    append_registry_line(token.token_hash, token.email, token.created_at);
    return token;
}

void add_marketing_interest(const std::string& email, const std::string& interest_type, const std::string& source) {
    const auto mail = trim_lower(email);
    const auto type = trim_lower(interest_type);
    // Blank input is dropped silently, unlike in issue_agent_enrollment_token, which throws for a
    // blank email.
    if (mail.empty() || type.empty()) return;
    auto origin = trim(source);
    if (origin.empty()) origin = "landing_page";
    with_schema([&](EncryptedSQLiteConnection& conn) {
        // One row is kept per email and interest type. A repeat replaces the source and also
        // created_at, which therefore holds the time of the latest sign of interest, not the
        // first.
        conn.execute(
            "INSERT INTO marketing_interest (email, interest_type, source, created_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(email, interest_type) DO UPDATE SET source = excluded.source, "
            "created_at = excluded.created_at",
            {mail, type, origin, utc_now()});
    });
}

}  // namespace marvolane
