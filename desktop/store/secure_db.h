#pragma once
// The application directory and the encrypted database container.
//
// All local state lives in one SQLite database that exists on disk only as an encrypted blob.
// A unit of work loads the blob into an in-memory database, works there and, on commit,
// serialises, encrypts and atomically replaces the file. Units of work never overlap: each holds
// an in-process mutex and an advisory lock beside the database for its whole length.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/time_text.h"
#include "store/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace marvolane {

inline constexpr std::string_view kDbFileName = "duvudo_diduvazu.db";
inline constexpr std::string_view kDbKeySlot = "__marvolane_local_db_key__";

// The application directory (resolved once per process after the first success).
std::filesystem::path get_app_dir();
// The database path: SECURE_DB_PATH when usable, else duvudo_diduvazu.db in the app directory.
std::filesystem::path get_db_path();

// A value bound to or read from SQL.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

// One result row, addressable by column name or position.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const SqlValue& at(std::size_t i) const { return values_.at(i); }
    const SqlValue& at(std::string_view column) const;
    bool has(std::string_view column) const;
    bool is_null(std::string_view column) const;

    // Text of a column (integers and reals are formatted; NULL gives fallback).
    std::string text(std::string_view column, std::string_view fallback = "") const;
    // Integer of a column (text holding an integer is parsed; NULL or junk gives fallback).
    std::int64_t integer(std::string_view column, std::int64_t fallback = 0) const;
    double real(std::string_view column, double fallback = 0.0) const;
    Bytes blob(std::string_view column) const;
    const std::vector<std::string>& columns() const { return *names_; }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<SqlValue> values_;
};

class EncryptedSQLiteConnection {
public:
    // Loads the database file at `path` into memory. Throws DatabaseError ("Unsupported or
    // corrupted Marvolane local database format"), AuthenticationError or OsError.
    explicit EncryptedSQLiteConnection(std::filesystem::path path);
    ~EncryptedSQLiteConnection();
    EncryptedSQLiteConnection(const EncryptedSQLiteConnection&) = delete;
    EncryptedSQLiteConnection& operator=(const EncryptedSQLiteConnection&) = delete;

    // Statements with positional parameters ("?"). Throws DatabaseError on SQLite errors.
    void execute(std::string_view sql, const std::vector<SqlValue>& params = {});
    std::vector<Row> query(std::string_view sql, const std::vector<SqlValue>& params = {});
    std::optional<Row> query_one(std::string_view sql, const std::vector<SqlValue>& params = {});
    // Several statements separated by ";" with no parameters.
    void execute_script(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    // Rows changed by the last statement.
    int changes() const;

    // Commits the in-memory transaction, then writes the encrypted blob (only when something
    // changed, or when the file still is a legacy plaintext database).
    void commit();
    void rollback();
    void close();

    const std::filesystem::path& path() const { return path_; }
    bool loaded_from_plaintext() const { return loaded_from_plaintext_; }
    bool closed() const { return db_ == nullptr; }
    sqlite3* handle() const { return db_; }
    // Whether this connection's schema was brought up to date (it then stays so for its life).
    bool schema_ready() const { return schema_ready_ && schema_version_now() == schema_ready_version_; }
    void mark_schema_ready() {
        schema_ready_ = true;
        schema_ready_version_ = schema_version_now();
    }

private:
    void begin_if_needed();
    void persist();

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    bool loaded_from_plaintext_ = false;
    bool uses_arena_ = false;
    std::size_t arena_used_ = 0;
    bool file_was_empty_ = false;
    bool in_transaction_ = false;
    std::int64_t changes_at_load_ = 0;
    std::int64_t schema_version_at_load_ = 0;
    bool schema_ready_ = false;
    std::int64_t schema_ready_version_ = 0;
    std::int64_t schema_version_now() const;
};

// Opens a connection on the database path with recovery: a file whose content is not a database
// is set aside and an empty database starts in its place. Operating-system errors and failed
// authentication go to the caller and leave the file untouched.
std::unique_ptr<EncryptedSQLiteConnection> get_connection();

// Holds the unit-of-work lock (in-process, re-entrant per thread, plus an advisory file lock
// beside the database) for its lifetime.
class UnitOfWorkLock {
public:
    UnitOfWorkLock();
    ~UnitOfWorkLock();
    UnitOfWorkLock(const UnitOfWorkLock&) = delete;
    UnitOfWorkLock& operator=(const UnitOfWorkLock&) = delete;
};

// True while this thread holds the unit-of-work lock: work it hands to another thread and waits
// for must not use the store then.
bool holds_unit_of_work_lock();

// Runs `fn(conn)` as one unit of work: lock, open, run, commit (or roll back when fn throws,
// re-raising the error), close. Units of work nested in the same thread share the outer
// connection, so a helper that opens its own unit may be called from inside another one.
template <typename Fn>
auto with_connection(Fn&& fn) -> decltype(fn(std::declval<EncryptedSQLiteConnection&>()));

// Implementation detail of with_connection.
namespace detail {
EncryptedSQLiteConnection* current_connection();
class ConnectionScope {
public:
    ConnectionScope();
    ~ConnectionScope();
    EncryptedSQLiteConnection& conn() { return *conn_; }
    bool outermost() const { return owned_ != nullptr; }
    void finish_ok();

private:
    UnitOfWorkLock lock_;
    std::unique_ptr<EncryptedSQLiteConnection> owned_;
    EncryptedSQLiteConnection* conn_ = nullptr;
    bool done_ = false;
};
}  // namespace detail

template <typename Fn>
auto with_connection(Fn&& fn) -> decltype(fn(std::declval<EncryptedSQLiteConnection&>())) {
    detail::ConnectionScope scope;
    if constexpr (std::is_void_v<decltype(fn(scope.conn()))>) {
        fn(scope.conn());
        scope.finish_ok();
    } else {
        auto result = fn(scope.conn());
        scope.finish_ok();
        return result;
    }
}

// Forgets the cached application directory, database path and key, so the next unit of work
// resolves them afresh: for a process whose application directory was set aside and replaced by an
// empty one (the orphaned-profile move before first-run setup).
void forget_store_location();
// The same, for tests.
void reset_store_caches_for_tests();

// After a restore replaced the database file and its key file: forgets the key cached for this
// process and puts the key file's key into the secret slot (which key lookup prefers), so the next
// unit of work opens the restored database. Call it holding a UnitOfWorkLock. Throws Error when
// the key file is missing or does not hold a key.
void reload_database_key();
// True when `db_file` is an encrypted database that `key` (32 bytes) opens, or a plaintext legacy
// database (which needs no key). Reads the file; writes nothing.
bool database_file_opens_with(const std::filesystem::path& db_file, const SecretBytes& key);

}  // namespace marvolane
