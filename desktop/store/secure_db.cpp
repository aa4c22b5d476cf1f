/*
 * Keeps a SQLite database encrypted on disk while it is used only in memory. Opening a connection
 * reads the file, decrypts it or copies a plaintext database, and gives SQLite the image; commit()
 * serialises that image, encrypts it and renames it over the old file. The key comes from the
 * secret store or a key file, and the one that works is cached and written back to both. Folder,
 * path and key caches, one I/O buffer and one image arena are shared by the whole process. A
 * caller that needs load and commit as one step against other processes must hold UnitOfWorkLock
 * around both.
 */
#include "store/secure_db.h"
#include "base/text.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>

#include "base/aead.h"
#include "store/secret_store.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

constexpr char kMagic[] = "MARVOLANE-LOCALDB-CHACHA20P1305-v1";  // 34 characters + the terminating zero byte
constexpr std::size_t kMagicLen = 35;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// File layout is magic, nonce, ciphertext, tag. The header is 35 + 12 = 47 bytes, so a database
// image of 4096 bytes becomes a file of 47 + 4096 + 16 = 4159 bytes, and nothing under 63 bytes
// can be a complete encrypted file.
constexpr std::size_t kHeaderLen = kMagicLen + kNonceLen;
// Authenticated with every blob but not stored in it. A different text here makes the tag check
// fail on files already written, even with the right key.
constexpr char kAssociatedData[] = "bvcnfgdkz.hrgpnin.r3";
constexpr char kSqliteHeader[] = "SQLite format 3";  // 15 characters + zero byte = 16
constexpr char kUnsupported[] = "Unsupported or corrupted Marvolane local database format";

// Content that is not a database at all: the only case in which a file is set aside.
class NotADatabaseError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

using text::trim;

// An unset variable and one holding only blanks both come back as an empty string, so callers test
// for emptiness alone.
std::string env_trimmed(const char* name) {
    const char* v = std::getenv(name);
    return v ? trim(v) : std::string();
}

fs::path home_dir() {
    std::string h = env_trimmed("HOME");
    if (!h.empty()) return h;
    return fs::path("/");
}

std::string os_message(int err) { return std::string(std::strerror(err)); }

// The error number is passed in because a close() or unlink() between the failure and this call
// may overwrite errno.
[[noreturn]] void throw_os(const std::string& what, const fs::path& p, int err) {
    throw OsError(fmt::format("{} {}: {}", what, p.string(), os_message(err)));
}

// ---- process-wide caches -------------------------------------------------------------------

struct Caches {
    // Guards the fields below and is not recursive. Callers drop it before they call
    // get_app_dir(), load_secret() or anything else that may take it again.
    std::mutex mutex;
    std::optional<fs::path> default_dir;  // computed once from the environment at first use
    std::optional<fs::path> app_dir;      // kept once resolved, for the life of the process
    std::optional<fs::path> db_path;
    SecretBytes key;                      // the database key, looked up once per process
    ~Caches() { key.clear(); }
};

// A function-local static is built on first use, with initialisation that is thread-safe in C++11
// and later.
Caches& caches() {
    static Caches c;
    return c;
}

// ---- file helpers --------------------------------------------------------------------------

bool writable_dir(const fs::path& dir) {
    // Tests by doing: the folder is created if needed, then a small file is created, written and
    // removed. Permission bits alone would not reveal a read-only mount or a full disk. A folder
    // where the probe cannot be deleted counts as unwritable too, since replacing the database
    // needs that right.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) return false;
    fs::path probe = dir / fmt::format(".marvolane-write-test-{}-{}.tmp", ::getpid(), random_hex(4));
    // O_EXCL and O_NOFOLLOW make the open fail rather than touch a file or link that already has
    // this name.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, "ok", 2) == 2;
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) ok = false;
    return ok;
}

fs::path program_dir() {
    // Relies on the Linux /proc link to the running program; where it cannot be read the result is
    // an empty path and the caller skips the folder copy.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

fs::path compute_default_dir() {
    // The first variable that is set wins: LOCALAPPDATA, then APPDATA, each with a Marvolane
    // folder below it, and otherwise .marvolane in the home folder.
    std::string local = env_trimmed("LOCALAPPDATA");
    if (!local.empty()) return fs::path(local) / "Marvolane";
    std::string appdata = env_trimmed("APPDATA");
    if (!appdata.empty()) return fs::path(appdata) / "Marvolane";
    return home_dir() / ".marvolane";
}

fs::path resolve_app_dir_uncached() {
    Caches& c = caches();
    if (!c.default_dir) c.default_dir = compute_default_dir();
    const fs::path def = *c.default_dir;

    std::error_code ec;
    fs::path pdir = program_dir();
    if (!pdir.empty()) {
        fs::path legacy = pdir / ".duvudo_diduvazu_data";
        // The old folder is copied only while the default one does not exist, so existing data is
        // not overwritten. This has to come before the candidate loop, because writable_dir()
        // creates the default folder and would make the test fail.
        if (fs::is_directory(legacy, ec) && !fs::exists(def, ec)) {
            fs::create_directories(def.parent_path(), ec);
            fs::copy(legacy, def, fs::copy_options::recursive, ec);  // a failed copy is ignored
        }
    }

    // Candidates in order of preference, without duplicates: the default folder, .marvolane in the
    // home folder, then Marvolane under TEMP or TMP. With neither variable set the last one is
    // Marvolane in the home folder. The first that passes the write test is used.
    std::vector<fs::path> candidates{def};
    fs::path home_candidate = home_dir() / ".marvolane";
    if (home_candidate != def) candidates.push_back(home_candidate);
    std::string tmp = env_trimmed("TEMP");
    if (tmp.empty()) tmp = env_trimmed("TMP");
    fs::path temp_candidate = (tmp.empty() ? home_dir() : fs::path(tmp)) / "Marvolane";
    if (temp_candidate != def && temp_candidate != home_candidate) candidates.push_back(temp_candidate);

    for (const auto& cand : candidates)
        if (writable_dir(cand)) return cand;
    throw OperationalDatabaseError("Marvolane cannot create a writable local data directory");
}

fs::path expand_user(const std::string& p) {
    // With "~/data/a.db" the first two characters are dropped, giving the home folder plus
    // "data/a.db"; keeping the slash would make the right side absolute and the path operator
    // would discard the home folder. "~name/a.db" is left as it stands.
    if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) return home_dir() / p.substr(p.size() > 1 ? 2 : 1);
    return p;
}

// Reads a whole file. Returns false when it does not exist; throws OsError on other failures.
bool read_whole(const fs::path& p, Bytes& out) {
    // Uses its own buffer instead of the shared one on purpose: the key file is read while
    // load_database_image() holds buffer_mutex and the encrypted blob still lies in the shared
    // buffer. Going through that buffer here would lock the mutex twice and overwrite the blob.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw_os("Cannot read", p, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        throw_os("Cannot read", p, e);
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw_os("Cannot read", p, e);
        }
        // End of file before the expected size means the file shrank after fstat(); the result is
        // cut to what was read. Bytes appended after fstat() are not read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    // write() may accept only part of the data, so the pointer and the count move on until nothing
    // is left. An interrupted call is repeated, any other failure ends with false and leaves errno
    // for the caller.
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A rename is recorded in the folder, so the folder needs its own flush to survive a power cut.
// Failures are ignored, since by then the new file is already in place.
void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes `data` to a new file at `target` atomically: exclusive temp file, fsync, rename, folder fsync.
void write_file_atomically(const fs::path& target, const std::uint8_t* data, std::size_t n) {
    // The temporary file sits in the target's own folder because rename() is atomic only within
    // one file system. The process id and random part keep two writers from sharing a name.
    fs::path tmp = target.parent_path() / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), random_hex(8));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_os("Cannot write", tmp, errno);
    bool ok = write_all(fd, data, n) && ::fsync(fd) == 0;
    // Saved before close() can change it; if the write succeeded and the rename is what failed,
    // the value is replaced by the rename's error below.
    int e = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        if (ok) e = errno;
        ::unlink(tmp.c_str());
        throw_os("Cannot write", target, e);
    }
    fsync_dir(target.parent_path());
}

// ---- buffers -------------------------------------------------------------------------------

// A grow-only buffer kept for the life of the process. Large buffers are advised to use huge pages:
// memory touched for the first time is slow on these machines, and a commit would otherwise pay
// for it on every write.
class ReusableBuffer {
public:
    ~ReusableBuffer() { release(); }
    // Growing unmaps the old region first, so earlier contents and pointers are lost. Fetch the
    // buffer once per use, with the full size, while holding buffer_mutex.
    std::uint8_t* get(std::size_t n) {
        if (n > cap_) {
            release();
            // Rounds up to a multiple of 2 MiB, the usual huge page size on x86-64: 1 byte asks
            // for 2097152, and 2097153 bytes ask for 4194304.
            std::size_t want = (n + (2u << 20) - 1) & ~std::size_t((2u << 20) - 1);
            void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            ::madvise(p, want, MADV_HUGEPAGE);
            data_ = static_cast<std::uint8_t*>(p);
            cap_ = want;
        }
        return data_;
    }
    // Clears the first n bytes but keeps the mapping for the next use. The limit to cap_ makes the
    // length zero while nothing has been mapped yet.
    void wipe(std::size_t n) { secure_wipe(data_, std::min(n, cap_)); }

private:
    void release() {
        if (data_) ::munmap(data_, cap_);
        data_ = nullptr;
        cap_ = 0;
    }
    std::uint8_t* data_ = nullptr;
    std::size_t cap_ = 0;
};

// Whoever uses io_buffer() holds this for as long as pointers into the buffer are in use. The
// caches mutex may be taken while it is held, so never take the two in the opposite order.
std::mutex& buffer_mutex() {
    static std::mutex m;
    return m;
}
ReusableBuffer& io_buffer() {
    static ReusableBuffer b;
    return b;
}

// Reads a whole file into the process-wide buffer (caller holds buffer_mutex). Returns false when
// the file does not exist; throws OsError on other failures.
bool read_into_io_buffer(const fs::path& p, const std::uint8_t*& data, std::size_t& size) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw_os("Cannot read", p, errno);
    }
    struct stat st {};
    // Opening a folder read-only succeeds, so folders are turned away here with EISDIR instead of
    // failing later in read().
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw_os("Cannot read", p, e);
    }
    std::size_t want = static_cast<std::size_t>(st.st_size);
    std::uint8_t* buf = io_buffer().get(want ? want : 1);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw_os("Cannot read", p, e);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The caller gets a pointer into the shared buffer, not a copy. It stays valid only until the
    // next get() or wipe(), hence the rule that the caller holds the mutex.
    data = buf;
    size = got;
    return true;
}

// The in-memory database of a connection lives in one large reserved region that is reused from
// connection to connection, so loading a database does not fault in fresh pages every time. Only
// one connection holds it at a time; others fall back to SQLite's own allocator.
class ImageArena {
public:
    // 4 GiB of address space. With MAP_NORESERVE only pages that are touched take memory, so the
    // size is an upper limit for the database and not its cost.
    static constexpr std::size_t kReserve = std::size_t(4) << 30;
    ~ImageArena() {
        if (base_) ::munmap(base_, kReserve);
    }
    unsigned char* try_acquire() {
        bool expected = false;
        // The flag is the only lock: the one caller that turns it from false to true may map or
        // use base_. Others get null at once instead of waiting, and a failed mapping gives the
        // flag back so that a later connection can try again.
        if (!busy_.compare_exchange_strong(expected, true)) return nullptr;
        if (!base_) {
            void* p = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) {
                busy_ = false;
                return nullptr;
            }
            ::madvise(p, kReserve, MADV_HUGEPAGE);
            base_ = static_cast<unsigned char*>(p);
        }
        return base_;
    }
    void release(std::size_t used) {
        // The wipe comes before the flag is cleared, because from then on another thread may take
        // the region. The mapping itself stays, which keeps its pages warm for the next
        // connection.
        secure_wipe(base_, std::min(used, kReserve));
        busy_ = false;
    }

private:
    std::atomic<bool> busy_{false};
    unsigned char* base_ = nullptr;
};

ImageArena& image_arena() {
    static ImageArena a;
    return a;
}

// ---- AEAD ----------------------------------------------------------------------------------

std::span<const std::uint8_t> associated_data() {
    // The terminating zero is left out here, unlike the magic, which is compared and stored with
    // its zero byte.
    return {reinterpret_cast<const std::uint8_t*>(kAssociatedData), sizeof(kAssociatedData) - 1};
}

// Encrypts `plain` into `out` (which must hold plain_len + 16 bytes): ciphertext then tag.
void chacha_seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* plain, std::size_t plain_len,
                 std::uint8_t* out) {
    try {
        Aead(AeadKind::chacha20poly1305, key).seal(nonce, plain, plain_len, out, associated_data());
    } catch (const Error&) {
        throw Error("Cannot encrypt Marvolane local database");
    }
}

// Decrypts and authenticates; false when the tag does not verify.
bool chacha_open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* cipher, std::size_t cipher_len,
                 std::uint8_t* out) {
    // Checked before the subtraction below, which is unsigned and would wrap to a huge length for
    // input shorter than a tag.
    if (cipher_len < kTagLen) return false;
    const std::size_t body = cipher_len - kTagLen;
    try {
        return Aead(AeadKind::chacha20poly1305, key).open(nonce, cipher, body, cipher + body, out, associated_data());
    } catch (const Error&) {
        return false;
    }
}

// ---- the database key ----------------------------------------------------------------------

fs::path key_file_path() { return get_app_dir() / "secrets" / "local_db.key"; }

// The difference between missing and unusable matters: only a missing file allows a new key to be
// generated. An unusable one may still be what is left of the key that opens the database.
enum class KeyFileState { missing, ok, unusable };

// Sets `out` only for ok and `problem` only for unusable. The file is the raw key, exactly 32
// bytes, so a trailing newline added by an editor makes it 33 bytes and unusable. The secrets
// folder is created as a side effect.
KeyFileState read_key_file(SecretBytes& out, std::string& problem) {
    fs::path p = key_file_path();
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    Bytes raw;
    try {
        if (!read_whole(p, raw)) return KeyFileState::missing;
    } catch (const OsError& e) {
        problem = e.what();
        return KeyFileState::unusable;
    }
    if (raw.size() != 32) {
        problem = fmt::format("{} holds {} bytes instead of 32", p.string(), raw.size());
        secure_wipe(raw);
        return KeyFileState::unusable;
    }
    out = SecretBytes(std::move(raw));
    return KeyFileState::ok;
}

void write_key_file(const SecretBytes& key) {
    fs::path p = key_file_path();
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    ::chmod(p.parent_path().c_str(), 0700);
    write_file_atomically(p, key.data(), key.size());
}

// A key file that disagrees with the key that opens the database is kept under another name.
void set_key_file_aside(const fs::path& p) {
    fs::path aside = p;
    aside += fmt::format(".mismatch-{}", random_hex(4));
    ::rename(p.c_str(), aside.c_str());
}

// Lists the keys worth trying, best first: the cached key alone if there is one, otherwise the
// secret store's value and then the key file's if it differs. `blob_exists` tells whether an
// encrypted database depends on an old key; it blocks the creation of a new one. The result is
// never empty, as every other way out throws.
std::vector<SecretBytes> key_candidates(bool blob_exists, bool& generated) {
    generated = false;
    std::vector<SecretBytes> out;
    Caches& c = caches();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        if (!c.key.empty()) {
            out.push_back(c.key);
            return out;
        }
    }
    std::optional<Bytes> slot = load_secret(std::string(kDbKeySlot));
    // A stored value of another length is no key: it is ignored and wiped, and the key file gets
    // its turn.
    bool slot_usable = slot && slot->size() == 32;
    if (slot_usable) out.emplace_back(std::move(*slot));
    if (slot) secure_wipe(*slot);
    SecretBytes file_key;
    std::string problem;
    KeyFileState fstate = read_key_file(file_key, problem);
    if (fstate == KeyFileState::ok && !(slot_usable && out[0] == file_key)) out.push_back(file_key);
    if (!out.empty()) return out;

    // A new key only when nothing could hold the old one: no slot value, no key file at all and
    // no encrypted database that would become unreadable.
    if (fstate == KeyFileState::unusable)
        throw Error("Marvolane local database key is unreadable: " + problem);
    if (blob_exists)
        throw AuthenticationError("Marvolane local database key is missing: the database cannot be decrypted");
    SecretBytes fresh(random_bytes(32));
    // The file is written first and throws on failure, so a key that could not be saved to disk is
    // not put in the store or used. The result of store_secret() is not needed, because the file
    // already holds the key.
    write_key_file(fresh);
    store_secret(std::string(kDbKeySlot), fresh.bytes());
    generated = true;
    out.push_back(std::move(fresh));
    return out;
}

// Remembers the key that works and brings the slot and the key file back in line with it.
void adopt_key(const SecretBytes& key) {
    Caches& c = caches();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        if (!c.key.empty()) return;
        c.key = key;
    }
    std::optional<Bytes> slot = load_secret(std::string(kDbKeySlot));
    if (!slot || !constant_time_equal(slot->data(), slot->size(), key.data(), key.size()))
        store_secret(std::string(kDbKeySlot), key.bytes());
    if (slot) secure_wipe(*slot);
    SecretBytes file_key;
    std::string problem;
    KeyFileState fstate = read_key_file(file_key, problem);
    try {
        if (fstate == KeyFileState::missing) {
            write_key_file(key);
        } else if (fstate == KeyFileState::unusable || !(file_key == key)) {
            // The old file is renamed before the new one is written; writing straight away would
            // replace it and lose a key that might open some other copy of the database.
            set_key_file_aside(key_file_path());
            write_key_file(key);
        }
    } catch (const std::exception&) {
        // The slot still carries the key; the fallback file is repaired at a later start.
    }
}

// The key for writing. After an encrypted file was opened this is the cached key that opened it.
// For a new or plaintext database it is the first candidate, or a fresh key when no source has
// one.
SecretBytes key_for_new_blob() {
    bool generated = false;
    std::vector<SecretBytes> keys = key_candidates(false, generated);
    adopt_key(keys.front());
    return keys.front();
}

// ---- locking -------------------------------------------------------------------------------

std::recursive_mutex& uow_mutex() {
    static std::recursive_mutex m;
    return m;
}
// Per-thread state: how many UnitOfWorkLock objects are alive on this thread, the descriptor of
// the locked file (-1 for none), and the connection that nested scopes share.
thread_local int tl_depth = 0;
thread_local int tl_lock_fd = -1;
thread_local EncryptedSQLiteConnection* tl_conn = nullptr;

// The lock is on a separate file because every commit renames a new file over the database. A lock
// on the database itself would stay with the replaced file, and a process opening the new one
// would not see it. For data.db the name is .data.db.lock.
fs::path lock_file_path() {
    fs::path db = get_db_path();
    return db.parent_path() / ("." + db.filename().string() + ".lock");
}

// ---- sqlite helpers ------------------------------------------------------------------------

[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& context) {
    int code = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
    // 0xff is 11, SQLITE_CORRUPT. Such content errors get their own type, on which
    // get_connection() decides to set the file aside.
    int primary = code & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) throw NotADatabaseError(msg);
    if (context.empty()) throw DatabaseError(msg);
    throw DatabaseError(context + ": " + msg);
}

// Finalises the statement on every way out, exceptions included; sqlite3_finalize() accepts null,
// so an unprepared one needs no test.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

void bind_all(sqlite3* db, sqlite3_stmt* s, const std::vector<SqlValue>& params) {
    int expected = sqlite3_bind_parameter_count(s);
    // SQLite treats an unbound parameter as NULL without complaint, so a count that does not match
    // is refused before anything runs.
    if (expected != static_cast<int>(params.size()))
        throw DatabaseError(fmt::format("Incorrect number of bindings supplied: expected {}, got {}", expected, params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1. Text and blobs are bound with SQLITE_TRANSIENT, which
        // makes SQLite take its own copy, so `params` need not outlive the call.
        int idx = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(s, idx);
                else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(s, idx, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, idx, v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else return sqlite3_bind_blob64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT);
            },
            params[i]);
        if (rc != SQLITE_OK) throw_sqlite(db, "");
    }
}

SqlValue column_value(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
        case SQLITE_FLOAT: return sqlite3_column_double(s, i);
        case SQLITE_TEXT: {
            // The text is fetched before its length, as SQLite documents, because fetching may
            // convert the value and change the byte count. The explicit length keeps zero bytes
            // inside the text.
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            return std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        }
        case SQLITE_BLOB: {
            const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
            int n = sqlite3_column_bytes(s, i);
            // SQLite returns a null pointer for a blob of length zero, which becomes empty Bytes
            // and stays distinct from SQL NULL.
            return b ? Bytes(b, b + n) : Bytes();
        }
        default: return nullptr;
    }
}

// SQLite raises this number whenever the schema changes. commit() compares it with the value at
// load, because statements such as CREATE TABLE do not show in the count of changed rows. -1 means
// it could not be read.
std::int64_t schema_version(sqlite3* db) {
    Stmt st;
    if (sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st.s, nullptr) != SQLITE_OK) return -1;
    if (sqlite3_step(st.s) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(st.s, 0);
}

std::string set_aside_name(const fs::path& p) {
    return p.stem().string() + ".corrupt-" + utc_time_text("%Y%m%d%H%M%S");
}

void set_aside(const fs::path& p) {
    std::error_code ec;
    // symlink_status() looks at the name itself, so a link whose target is gone still counts as
    // present, both here and when a free name is searched.
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    std::string base = set_aside_name(p);
    std::string ext = p.extension().string();
    fs::path target = p.parent_path() / (base + ext);
    // With T for the time text, data.db becomes data.corrupt-T.db; if that is taken,
    // data.corrupt-T-1.db, then -2 and so on. An earlier set-aside file is therefore not
    // overwritten.
    for (int i = 1; fs::exists(fs::symlink_status(target, ec)); ++i)
        target = p.parent_path() / fmt::format("{}-{}{}", base, i, ext);
    ::rename(p.c_str(), target.c_str());
}

}  // namespace

// ---- public: directories and time ----------------------------------------------------------

fs::path get_app_dir() {
    Caches& c = caches();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.app_dir) return *c.app_dir;
    }
    // Resolved without the mutex, because it touches the disk. Two threads may both get here; the
    // first to store its result wins and both return that one.
    fs::path dir = resolve_app_dir_uncached();
    std::lock_guard<std::mutex> g(c.mutex);
    if (!c.app_dir) c.app_dir = dir;
    return *c.app_dir;
}

fs::path get_db_path() {
    Caches& c = caches();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.db_path) return *c.db_path;
    }
    fs::path result;
    std::string env = env_trimmed("SECURE_DB_PATH");
    if (!env.empty()) {
        fs::path p = expand_user(env);
        fs::path parent = p.parent_path().empty() ? fs::path(".") : p.parent_path();
        // A path from SECURE_DB_PATH is taken only if its folder passes the write test; otherwise
        // the default folder is used without an error. The result is cached, so a later change of
        // the variable has no effect until forget_store_location() is called.
        if (writable_dir(parent)) result = p;
    }
    if (result.empty()) result = get_app_dir() / std::string(kDbFileName);
    std::lock_guard<std::mutex> g(c.mutex);
    if (!c.db_path) c.db_path = result;
    return *c.db_path;
}

void reset_store_caches_for_tests() { forget_store_location(); }

// Makes the next calls read the environment and look up the key again. Connections already open
// keep the path they were built with.
void forget_store_location() {
    Caches& c = caches();
    std::lock_guard<std::mutex> g(c.mutex);
    c.default_dir.reset();
    c.app_dir.reset();
    c.db_path.reset();
    c.key.clear();
}

void reload_database_key() {
    Caches& c = caches();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        // The cached key goes first, because key_candidates() returns it without a look at any
        // other source. The key just read is not cached here; that happens when it opens or
        // encrypts a database.
        c.key.clear();
    }
    SecretBytes file_key;
    std::string problem;
    switch (read_key_file(file_key, problem)) {
        case KeyFileState::missing:
            throw Error("Marvolane local database key file is missing: " + key_file_path().string());
        case KeyFileState::unusable:
            throw Error("Marvolane local database key is unreadable: " + problem);
        case KeyFileState::ok:
            break;
    }
    // Best effort: where no secret store works, key lookup falls back to the file just read.
    store_secret(std::string(kDbKeySlot), file_key.bytes());
}

// Tries a key without opening a connection or changing any key source. A plaintext database needs
// no key and gives true for any 32-byte one. A missing file, a foreign format or a failed tag
// gives false, while a file that cannot be read throws OsError.
bool database_file_opens_with(const fs::path& db_file, const SecretBytes& key) {
    if (key.size() != 32) return false;
    Bytes raw;
    if (!read_whole(db_file, raw)) return false;
    if (raw.size() >= 16 && std::memcmp(raw.data(), kSqliteHeader, 16) == 0) return true;
    if (raw.size() < kHeaderLen + kTagLen || std::memcmp(raw.data(), kMagic, kMagicLen) != 0) return false;
    const std::size_t cipher_len = raw.size() - kHeaderLen;
    SecretBytes plain(cipher_len - kTagLen + 1);  // never empty, so data() is a real buffer
    return chacha_open(key.data(), raw.data() + kMagicLen, raw.data() + kHeaderLen, cipher_len, plain.data());
}

// ---- Row -----------------------------------------------------------------------------------

const SqlValue& Row::at(std::string_view column) const {
    for (std::size_t i = 0; i < names_->size(); ++i)
        if ((*names_)[i] == column) return values_[i];
    throw DatabaseError(fmt::format("No such column: {}", column));
}

bool Row::has(std::string_view column) const {
    if (!names_) return false;
    for (const auto& n : *names_)
        if (n == column) return true;
    return false;
}

bool Row::is_null(std::string_view column) const { return std::holds_alternative<std::nullptr_t>(at(column)); }

// Numbers are formatted and blobs are taken byte for byte. The fallback stands in for SQL NULL
// only: an empty string is returned as it is, and an unknown column still throws.
std::string Row::text(std::string_view column, std::string_view fallback) const {
    const SqlValue& v = at(column);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    if (auto* b = std::get_if<Bytes>(&v)) return std::string(as_view(*b));
    return std::string(fallback);
}

std::int64_t Row::integer(std::string_view column, std::int64_t fallback) const {
    const SqlValue& v = at(column);
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    // Cuts off the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (auto* s = std::get_if<std::string>(&v)) {
        try {
            std::size_t pos = 0;
            std::string t = trim(*s);
            long long x = std::stoll(t, &pos);
            // The whole trimmed text must be a number: " 42 " gives 42, but "12abc" stops at
            // position 2 of 5 and yields the fallback. Text that is no number or is out of range
            // throws inside stoll() and ends there too.
            if (pos == t.size()) return x;
        } catch (...) {
        }
    }
    return fallback;
}

double Row::real(std::string_view column, double fallback) const {
    const SqlValue& v = at(column);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto* s = std::get_if<std::string>(&v)) {
        try {
            // More lenient than integer(): the text is read as far as it forms a number, so "1.5x"
            // gives 1.5.
            return std::stod(*s);
        } catch (...) {
        }
    }
    return fallback;
}

// Text comes back as its bytes. NULL and numbers give empty Bytes, so use is_null() where an empty
// blob must be told from a missing one.
Bytes Row::blob(std::string_view column) const {
    const SqlValue& v = at(column);
    if (auto* b = std::get_if<Bytes>(&v)) return *b;
    if (auto* s = std::get_if<std::string>(&v)) return to_bytes(*s);
    return {};
}

// ---- EncryptedSQLiteConnection -------------------------------------------------------------
//
// Opening a connection runs in three stages: an empty in-memory database, the database image of
// the file (nothing, a legacy plaintext database copied in, or the encrypted blob opened), then
// SQLite takes the image over and it is checked.

namespace {

// The database image of a connection while it loads. It lives in the shared arena when that is
// free and large enough, else in SQLite's allocator; until SQLite takes it over it is wiped and
// released on every way out.
class ImageBuffer {
public:
    ImageBuffer() = default;
    ~ImageBuffer() { discard(); }
    // The source keeps its size but loses its pointer, and discard() does nothing without a
    // pointer, so the memory has one owner.
    ImageBuffer(ImageBuffer&& o) noexcept : data_(o.data_), size_(o.size_), in_arena_(o.in_arena_) { o.data_ = nullptr; }
    ImageBuffer& operator=(ImageBuffer&& o) noexcept {
        if (this != &o) {
            discard();
            data_ = std::exchange(o.data_, nullptr);
            size_ = o.size_;
            in_arena_ = o.in_arena_;
        }
        return *this;
    }
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    // Room for `n` bytes (once).
    unsigned char* allocate(std::size_t n) {
        unsigned char* arena = image_arena().try_acquire();
        if (arena && n <= ImageArena::kReserve) {
            in_arena_ = true;
            data_ = arena;
        } else {
            // The arena was free but is too small. It is given back with nothing to wipe, so other
            // connections can use it while this image lives in SQLite's allocator.
            if (arena) image_arena().release(0);
            // Has to be SQLite's allocator, because SQLite later frees or enlarges this block
            // itself. At least one byte is requested, since a request for zero returns null and
            // would look like lack of memory.
            data_ = static_cast<unsigned char*>(sqlite3_malloc64(n ? n : 1));
            if (!data_) throw DatabaseError("out of memory");
        }
        size_ = n;
        return data_;
    }
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool in_arena() const { return in_arena_; }
    // The memory belongs to SQLite (or, for the arena, to the connection) from now on.
    void hand_over() { data_ = nullptr; }

private:
    void discard() {
        if (!data_) return;
        if (in_arena_) {
            image_arena().release(size_);
        } else {
            secure_wipe(data_, size_);
            sqlite3_free(data_);
        }
        data_ = nullptr;
    }

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool in_arena_ = false;
};

struct LoadedImage {
    ImageBuffer image;
    bool file_was_empty = false;
    bool from_plaintext = false;
};

// A legacy plaintext database file, copied through SQLite's online backup into an image.
ImageBuffer image_of_plaintext_database(const fs::path& path) {
    sqlite3* src = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = src ? sqlite3_errmsg(src) : "cannot open";
        sqlite3_close(src);
        // Only SQLite's own verdict on the content sets a file aside; an open that failed for want
        // of descriptors, memory or access is reported and the file stays.
        const int primary = rc & 0xff;
        if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) throw NotADatabaseError(msg);
        throw OperationalDatabaseError("Cannot open the Marvolane local database " + path.string() + ": " + msg);
    }
    sqlite3* tmp = nullptr;
    sqlite3_open_v2(":memory:", &tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The backup reads through SQLite rather than copying file bytes, so committed pages still
    // waiting in a -wal file are included. A step of -1 copies all pages in one call, and success
    // is SQLITE_DONE, not SQLITE_OK.
    sqlite3_backup* b = sqlite3_backup_init(tmp, "main", src, "main");
    rc = b ? sqlite3_backup_step(b, -1) : sqlite3_errcode(tmp);
    if (b) sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
        std::string msg = b ? sqlite3_errmsg(src) : sqlite3_errmsg(tmp);
        sqlite3_close(src);
        sqlite3_close(tmp);
        int primary = rc & 0xff;
        if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) throw NotADatabaseError(msg);
        throw DatabaseError(msg);
    }
    sqlite3_close(src);
    sqlite3_int64 n = 0;
    // Without the no-copy flag this is a separate block that outlives `tmp`. It is copied on into
    // an ImageBuffer so that plaintext and encrypted files reach the constructor in the same form,
    // then wiped and freed.
    unsigned char* copy = sqlite3_serialize(tmp, "main", &n, 0);
    sqlite3_close(tmp);
    if (!copy) throw DatabaseError("Cannot load the legacy database");
    ImageBuffer image;
    const std::size_t len = static_cast<std::size_t>(n);
    try {
        std::memcpy(image.allocate(len), copy, len);
    } catch (...) {
        sqlite3_free(copy);
        throw;
    }
    secure_wipe(copy, len);
    sqlite3_free(copy);
    return image;
}

// The encrypted blob opened under the first key source that authenticates it (and that key
// adopted for the other sources).
ImageBuffer image_of_encrypted_blob(const std::uint8_t* raw, std::size_t raw_size) {
    if (raw_size < kHeaderLen + kTagLen)
        throw AuthenticationError("Marvolane local database authentication failed: the file is cut short");
    const std::size_t cipher_len = raw_size - kHeaderLen;
    bool generated = false;
    std::vector<SecretBytes> keys = key_candidates(true, generated);
    ImageBuffer image;
    // One output area serves all attempts: a failed key leaves nothing that counts, and the next
    // attempt writes over it. If none fits, the destructor wipes and releases the area as the
    // exception leaves.
    unsigned char* out = image.allocate(cipher_len - kTagLen);
    for (const auto& key : keys) {
        if (chacha_open(key.data(), raw + kMagicLen, raw + kHeaderLen, cipher_len, out)) {
            adopt_key(key);
            return image;
        }
    }
    throw AuthenticationError("Marvolane local database authentication failed (wrong key or altered file)");
}

// Stage 2: the file's content as a database image. The file is read into a buffer kept for the
// life of the process (fresh memory is slow here), wiped once it has been used.
LoadedImage load_database_image(const fs::path& path) {
    // Held until the function ends in the encrypted case, because `raw` points into the shared
    // buffer while the keys are tried.
    std::unique_lock<std::mutex> buffer_lock(buffer_mutex());
    const std::uint8_t* raw = nullptr;
    std::size_t raw_size = 0;
    const bool exists = read_into_io_buffer(path, raw, raw_size);
    LoadedImage loaded;
    // A file of zero bytes is treated like a missing one: the connection starts with an empty
    // database, and the first commit writes an encrypted file.
    loaded.file_was_empty = !exists || raw_size == 0;
    if (loaded.file_was_empty) {
        loaded.image.allocate(0);
    } else if (raw_size >= 16 && std::memcmp(raw, kSqliteHeader, 16) == 0) {
        io_buffer().wipe(raw_size);
        // The plaintext path opens the file again through SQLite and no longer needs the buffer,
        // so others may use it during the copy.
        buffer_lock.unlock();
        loaded.image = image_of_plaintext_database(path);
        // Makes the next commit write even if nothing changed, which replaces the plaintext file
        // by an encrypted one.
        loaded.from_plaintext = true;
    } else if (raw_size >= kMagicLen && std::memcmp(raw, kMagic, kMagicLen) == 0) {
        // From the magic on, trouble is reported as an authentication failure and the file stays
        // in place. A 50-byte file that starts with the magic is too short for 63 bytes and ends
        // that way; a 50-byte file of other content is reported as not a database and may be set
        // aside.
        loaded.image = image_of_encrypted_blob(raw, raw_size);
    } else {
        throw NotADatabaseError(kUnsupported);
    }
    return loaded;
}

}  // namespace

EncryptedSQLiteConnection::EncryptedSQLiteConnection(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);

    // Stage 1: an empty in-memory database.
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("Cannot open the in-memory database");
    }
    try {
        // Stage 2: the file's image.
        LoadedImage loaded = load_database_image(path_);
        file_was_empty_ = loaded.file_was_empty;
        loaded_from_plaintext_ = loaded.from_plaintext;

        // Stage 3: SQLite takes the image over: an arena image stays the connection's (released
        // when it closes), any other is SQLite's to free, also when it is refused.
        ImageBuffer& image = loaded.image;
        const auto len = static_cast<sqlite3_int64>(image.size());
        // The arena image is passed with the whole 4 GiB as its capacity and no flags, so the
        // database grows in place and SQLite neither frees nor moves it. The other image may be
        // resized and is freed by SQLite.
        int rc = image.in_arena()
                     ? sqlite3_deserialize(db_, "main", image.data(), len,
                                           static_cast<sqlite3_int64>(ImageArena::kReserve), 0)
                     : sqlite3_deserialize(db_, "main", image.data(), len, len ? len : 1,
                                           SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
        // Must come before the check of rc: SQLite has freed the block if it refused it, and the
        // destructor of ImageBuffer would free it a second time. An arena image is handed over
        // only after success, so on failure it goes back to the arena by itself.
        if (!image.in_arena()) image.hand_over();
        if (rc != SQLITE_OK) throw_sqlite(db_, "Cannot load the database image");
        if (image.in_arena()) {
            uses_arena_ = true;
            arena_used_ = image.size();
            image.hand_over();
        }
        // A decrypted image that SQLite cannot read is not a database either.
        if (!file_was_empty_) {
            // sqlite3_deserialize() accepts the bytes without reading them; the first query is
            // what makes SQLite parse the header and the schema.
            Stmt st;
            if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &st.s, nullptr) != SQLITE_OK ||
                sqlite3_step(st.s) != SQLITE_ROW)
                throw_sqlite(db_, "");
        }
        sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        changes_at_load_ = sqlite3_total_changes64(db_);
        schema_version_at_load_ = schema_version(db_);
    } catch (...) {
        // The database is closed before the arena is released, since SQLite still refers to that
        // memory until then. The destructor does not run when a constructor throws, so the cleanup
        // has to be here.
        sqlite3_close(db_);
        db_ = nullptr;
        if (uses_arena_) {
            image_arena().release(arena_used_);
            uses_arena_ = false;
        }
        throw;
    }
}

EncryptedSQLiteConnection::~EncryptedSQLiteConnection() { close(); }

// Every statement runs inside a transaction, plain reads included. Nothing becomes permanent
// without commit(): close() and the destructor roll back whatever is open.
void EncryptedSQLiteConnection::begin_if_needed() {
    if (!db_) throw DatabaseError("Cannot operate on a closed database.");
    if (!in_transaction_ && sqlite3_get_autocommit(db_)) {
        if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(db_, "");
        in_transaction_ = true;
    }
}

void EncryptedSQLiteConnection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
    query(sql, params);
}

std::vector<Row> EncryptedSQLiteConnection::query(std::string_view sql, const std::vector<SqlValue>& params) {
    begin_if_needed();
    Stmt st;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.s, &tail) != SQLITE_OK)
        throw_sqlite(db_, "");
    // A second statement would be silently dropped; scripts go through execute_script.
    if (tail && std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)).find_first_not_of(" \t\r\n;") != std::string_view::npos)
        throw DatabaseError("You can only execute one statement at a time.");
    // SQL that holds only blanks or comments prepares without error but gives no statement, so
    // there is nothing to run.
    if (!st.s) return {};
    bind_all(db_, st.s, params);
    std::vector<Row> rows;
    std::shared_ptr<std::vector<std::string>> names;
    for (;;) {
        int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw_sqlite(db_, "");
        int n = sqlite3_column_count(st.s);
        // The names are built once, at the first row, and shared by all rows. A result without
        // rows therefore carries no column names.
        if (!names) {
            names = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(st.s, i));
        }
        std::vector<SqlValue> values;
        values.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) values.push_back(column_value(st.s, i));
        rows.emplace_back(names, std::move(values));
    }
    return rows;
}

std::optional<Row> EncryptedSQLiteConnection::query_one(std::string_view sql, const std::vector<SqlValue>& params) {
    // Runs the statement to its end and keeps all rows before it picks the first, so a query that
    // may match many rows should carry its own LIMIT.
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void EncryptedSQLiteConnection::execute_script(std::string_view sql) {
    begin_if_needed();
    // sqlite3_exec() needs a terminating zero, which a string_view does not promise. The script
    // joins the open transaction, so a BEGIN of its own would fail.
    std::string s(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "SQL error";
        sqlite3_free(err);
        throw DatabaseError(msg);
    }
}

std::int64_t EncryptedSQLiteConnection::schema_version_now() const { return db_ ? schema_version(db_) : -1; }

std::int64_t EncryptedSQLiteConnection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int EncryptedSQLiteConnection::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

// Ends the transaction in memory first, then writes the file, so the image on disk never holds
// uncommitted changes. If nothing changed since the load or the last write, the file is left
// alone, which keeps read-only work cheap.
void EncryptedSQLiteConnection::commit() {
    if (!db_) throw DatabaseError("Cannot operate on a closed database.");
    if (!sqlite3_get_autocommit(db_)) {
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(db_, "");
    }
    in_transaction_ = false;
    bool changed = sqlite3_total_changes64(db_) != changes_at_load_ || schema_version(db_) != schema_version_at_load_;
    if (changed || loaded_from_plaintext_ || file_was_empty_) {
        persist();
        // Reached only if persist() did not throw. After a failed write the old marks remain, and
        // the next commit() tries to write again although its own transaction may be empty.
        loaded_from_plaintext_ = false;
        file_was_empty_ = false;
        changes_at_load_ = sqlite3_total_changes64(db_);
        schema_version_at_load_ = schema_version(db_);
    }
}

void EncryptedSQLiteConnection::rollback() {
    if (!db_) return;
    // Some errors make SQLite roll back on its own; the autocommit test avoids a ROLLBACK without
    // a transaction.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    in_transaction_ = false;
}

void EncryptedSQLiteConnection::close() {
    if (!db_) return;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_int64 used = 0;
    // Asks for the current size of the image, which may have grown since the load, so that
    // release() wipes all of it. It must happen before the database is closed.
    if (uses_arena_) sqlite3_serialize(db_, "main", &used, SQLITE_SERIALIZE_NOCOPY);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (uses_arena_) {
        image_arena().release(static_cast<std::size_t>(used));
        uses_arena_ = false;
    }
}

void EncryptedSQLiteConnection::persist() {
    // Fetched before buffer_mutex is taken, and before any work is done that a missing or
    // unreadable key would waste.
    SecretBytes key = key_for_new_blob();

    sqlite3_int64 size = 0;
    unsigned char* owned = nullptr;
    // Usually a pointer straight into the live database, so no statement may run on it until the
    // encryption below is done. Where SQLite has no single block to point to it returns null, and
    // a copy is requested instead.
    const unsigned char* image = sqlite3_serialize(db_, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (!image) {
        owned = sqlite3_serialize(db_, "main", &size, 0);
        image = owned;
        if (!image) throw DatabaseError("Cannot serialise the database");
    }
    const std::size_t n = static_cast<std::size_t>(size);
    const std::size_t blob_len = kHeaderLen + n + kTagLen;
    fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::path tmp = dir / fmt::format(".{}.{}.{}.tmp", path_.filename().string(), ::getpid(), random_hex(8));

    auto cleanup = [&] {
        ::unlink(tmp.c_str());
        // Journal files beside the database can only stem from a plaintext one. Left in place
        // after the replacement they would no longer match the file and could still hold readable
        // data. After a successful rename the temporary name is gone and its unlink does nothing.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            fs::path side = path_;
            side += suffix;
            ::unlink(side.c_str());
        }
    };

    try {
        std::lock_guard<std::mutex> g(buffer_mutex());
        std::uint8_t* buf = io_buffer().get(blob_len);
        std::memcpy(buf, kMagic, kMagicLen);
        // A fresh random nonce for each write: ChaCha20-Poly1305 loses its secrecy and its
        // authentication if two contents are encrypted with the same key and nonce.
        random_fill(buf + kMagicLen, kNonceLen);
        chacha_seal(key.data(), buf + kMagicLen, image, n, buf + kHeaderLen);
        if (owned) {
            secure_wipe(owned, n);
            sqlite3_free(owned);
            owned = nullptr;
        }

        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw_os("Cannot write", tmp, errno);
        ::fchmod(fd, 0600);
        bool ok = write_all(fd, buf, blob_len);
        int e = errno;
        // Flushed before the rename so a power cut leaves the old or the new database, never a torn one.
        if (ok && ::fsync(fd) != 0) {
            ok = false;
            e = errno;
        }
        ::close(fd);
        if (!ok) throw_os("Cannot write", tmp, e);
    } catch (...) {
        if (owned) sqlite3_free(owned);
        cleanup();
        throw;
    }

    // Errors that may pass, such as a busy or briefly denied target, are tried five times with
    // pauses of 100, 200, 300 and 400 ms, one second in all. Any other error ends the loop at
    // once. Until the rename succeeds the old database stays untouched.
    for (int attempt = 1;; ++attempt) {
        if (::rename(tmp.c_str(), path_.c_str()) == 0) break;
        int e = errno;
        if (e != EACCES && e != EPERM && e != EBUSY) {
            cleanup();
            throw_os("Cannot replace", path_, e);
        }
        if (attempt >= 5) {
            cleanup();
            throw OperationalDatabaseError(fmt::format(
                "Cannot update Marvolane local database. Close any running Marvolane process and check folder permissions: {}",
                dir.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
    fsync_dir(dir);
    cleanup();
}

// ---- get_connection and units of work ------------------------------------------------------

std::unique_ptr<EncryptedSQLiteConnection> get_connection() {
    fs::path path = get_db_path();
    try {
        return std::make_unique<EncryptedSQLiteConnection>(path);
    } catch (const NotADatabaseError&) {
        // Only content that is not a database is set aside; failed authentication and
        // operating-system errors leave the file where it is and reach the caller.
        set_aside(path);
    }
    // The second attempt always uses the default name in the application folder, also when
    // SECURE_DB_PATH led to the file that was set aside. An error here reaches the caller, so
    // there is no endless loop.
    return std::make_unique<EncryptedSQLiteConnection>(get_app_dir() / std::string(kDbFileName));
}

// Answers for the calling thread only; a lock held by another thread or process is not reported.
bool holds_unit_of_work_lock() { return tl_depth > 0; }

UnitOfWorkLock::UnitOfWorkLock() {
    // The mutex keeps out other threads, the file lock other processes. It is recursive, so a
    // thread that already holds the lock may create another UnitOfWorkLock.
    uow_mutex().lock();
    // Only the outermost lock opens the file. flock() belongs to the open descriptor, so a nested
    // lock with a second descriptor would wait for its own thread for ever.
    if (tl_depth++ == 0) {
        try {
            fs::path lp = lock_file_path();
            std::error_code ec;
            fs::create_directories(lp.parent_path(), ec);
            int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) throw_os("Cannot lock", lp, errno);
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    int e = errno;
                    ::close(fd);
                    throw_os("Cannot lock", lp, e);
                }
            }
            tl_lock_fd = fd;
        } catch (...) {
            // A constructor that throws gets no destructor call, so the depth and the mutex are
            // put back by hand.
            --tl_depth;
            uow_mutex().unlock();
            throw;
        }
    }
}

UnitOfWorkLock::~UnitOfWorkLock() {
    // Undoes the constructor in reverse: the file lock goes first, then the mutex. The lock file
    // itself stays on disk, since deleting it could leave two processes holding locks on different
    // files of the same name.
    if (--tl_depth == 0 && tl_lock_fd >= 0) {
        ::flock(tl_lock_fd, LOCK_UN);
        ::close(tl_lock_fd);
        tl_lock_fd = -1;
    }
    uow_mutex().unlock();
}

namespace detail {

EncryptedSQLiteConnection* current_connection() { return tl_conn; }

ConnectionScope::ConnectionScope() {
    // A nested scope borrows the thread's open connection and owns nothing, so its work belongs to
    // the outer transaction and is committed or rolled back with it.
    if (tl_conn) {
        conn_ = tl_conn;
        return;
    }
    owned_ = get_connection();
    conn_ = owned_.get();
    tl_conn = conn_;
}

// To be called as the last step of successful work; without it the destructor rolls back. In a
// nested scope nothing is written yet, as only the owner commits. If the commit throws, close()
// still rolls back a transaction left open.
void ConnectionScope::finish_ok() {
    done_ = true;
    if (owned_) owned_->commit();
}

ConnectionScope::~ConnectionScope() {
    if (!owned_) return;
    // Cleared before the connection goes away, so the next scope on this thread opens a new one
    // instead of finding a dead pointer.
    tl_conn = nullptr;
    if (!done_) owned_->rollback();
    owned_->close();
}

}  // namespace detail

}  // namespace marvolane
