/*
 * Turns encrypted containers of three formats back into plaintext files, and rebuilds a container
 * under its own name. decrypt_stream_to_path looks at the magic and hands the file to one of three
 * readers; each derives a file key from the password, uses it to unwrap a data key, and decrypts
 * the body with that data key. Plaintext goes through Output, which deletes its file unless
 * finish() succeeded, so an exception on the way needs no cleanup by the reader. For "SCV1",
 * open_container settles all key and header questions before an output exists, and
 * write_plaintext_records then streams the body. repackage_encrypted_file builds on the same
 * decryption, then encrypts a working copy and moves it over the target.
 */
#include "engine/decryption.h"
#include "engine/container_internal.h"
#include "engine/streaming_internal.h"
#include "base/text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>

#include "base/openssl.h"
#include "base/time_text.h"
#include "engine/cipher.h"
#include "engine/item_support.h"
#include "engine/kdf.h"
#include "engine/key_cache.h"
#include "engine/policy.h"
#include "engine/records.h"
#include "engine/streaming.h"
#include "protection/protection.h"
#include "store/audit.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// An unset variable and one that trims to nothing both give "", so callers need a single test
// before falling back to their default.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? text::trim(v) : std::string();
}

std::string_view trim_text(std::string_view s) { return text::trim_view(s); }

// An open file descriptor, closed on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Forgetting the number makes a second close harmless: without it the destructor would
        // close again a number that may by then belong to another file.
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads up to n bytes; returns the count (short only at the end of the file).
std::size_t read_up_to(int fd, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        // A signal that arrives before any byte was read is no failure, so the same read is tried
        // again.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw OsError(std::string("Cannot read encrypted file: ") + std::strerror(errno));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        // Zero counts as failure too: n would not shrink, and the loop would never end.
        if (w <= 0) throw OsError(std::string("Cannot write decrypted file: ") + std::strerror(errno));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The plaintext output: created with mode 0600 from the start, never through a link, and removed
// unless the decryption completes.
class Output {
public:
    // Errors from creating the parent folders are dropped because the open below fails in that
    // case and reports it. If this constructor throws, the destructor does not run, so a file
    // already at the path is not unlinked.
    explicit Output(fs::path path) : path_(std::move(path)) {
        std::error_code ec;
        if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
        // The mode given here applies only to a file that open creates. One that already exists is
        // emptied and keeps its old mode, which is why fchmod follows before any plaintext is
        // written.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw OsError("Cannot write decrypted file " + path_.string() + ": " + std::strerror(errno));
        ::fchmod(fd, 0600);
        fd_ = fd;
    }
    ~Output() {
        if (fd_ >= 0) ::close(fd_);
        if (!done_) ::unlink(path_.c_str());
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // written_ is still the offset where this piece begins when start_writeback gets it, so it may
    // only be advanced afterwards. Pieces of 100 and 50 bytes are announced as offset 0 length
    // 100, then offset 100 length 50.
    void write(const std::uint8_t* p, std::size_t n) {
        write_all(fd_, p, n);
        start_writeback(fd_, written_, n);
        written_ += static_cast<std::int64_t>(n);
    }
    void finish() {
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            throw OsError("Cannot write decrypted file " + path_.string() + ": " + std::strerror(errno));
        }
        fd_ = -1;
        // Reached only when both the sync and the close succeeded. On the throw above done_ is
        // still false, so the destructor removes the file.
        done_ = true;
    }
    // Closes and deletes the partial output now (before a failure delay, say).
    void discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!done_) ::unlink(path_.c_str());
        // With done_ set the destructor leaves the path alone, so a file created there after this
        // call is not deleted by mistake.
        done_ = true;
    }

private:
    fs::path path_;
    int fd_ = -1;
    std::int64_t written_ = 0;
    bool done_ = false;
};

// The readers call this while unwrapping the data key, before they create an Output, so no partial
// plaintext lies on disk during the delay. It never returns, which lets their catch blocks end
// without a value for data_key.
[[noreturn]] void wrong_password(const OperationContext& ctx, const fs::path& path) {
    throttle_attempts();
    ctx.notify(std::string(kAlertSubject), "Invalid file password attempt detected for " + path.filename().string() + ".");
    throw WrongPasswordError();
}

// Holds the whole file in memory and authenticates all of it before the output is opened, so a
// damaged file neither creates nor empties anything at output_path.
EncryptionMetadata decrypt_sec4(const OperationContext& ctx, const fs::path& path, std::string_view password,
                                const fs::path& output_path) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(path, ec);
    if (ec) throw OsError("Cannot read encrypted file " + path.string() + ": " + ec.message());
    // Checked before the buffer is allocated, since the size of the file decides how much memory
    // is taken. A file of exactly the limit is still accepted.
    if (size > legacy_v4_max_bytes()) throw Error(std::string(kSec4TooLargeText));

    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw OsError("Cannot read encrypted file " + path.string() + ": " + std::strerror(errno));
    Bytes data(static_cast<std::size_t>(size));
    // The file may have become shorter since its size was taken; trimming to the bytes really read
    // keeps the zero-filled rest of the buffer away from the parser.
    data.resize(read_up_to(in.get(), data.data(), data.size()));
    in.close();
    LegacySec4 parts = parse_legacy_sec4(data);

    SecretBytes file_key = derive_file_key(password, parts.salt);
    SecretBytes data_key;
    try {
        data_key = decrypt_secret_with_algorithm("AESGCM", file_key, parts.user_wrap_nonce, parts.wrapped_user_key);
    } catch (const AuthenticationError&) {
        wrong_password(ctx, path);
    }
    Bytes plain;
    try {
        plain = decrypt_with_algorithm("AESGCM", data_key, parts.data_nonce,
                                       Bytes(parts.ciphertext.begin(), parts.ciphertext.end()));
    } catch (const AuthenticationError&) {
        // The password was right (the key unwrapped): a damaged body is an integrity failure.
        throw IntegrityError();
    }
    secure_wipe(data);
    {
        Output out(output_path);
        out.write(plain.data(), plain.size());
        out.finish();
    }
    harden_permissions(output_path);

    // Filled partly from the parsed header and partly with fixed values. The original name is the
    // container's present file name, and as the body is one piece the chunk size is the full
    // plaintext length: 300 bytes of plaintext give 300.
    EncryptionMetadata meta;
    meta.algorithm = "AESGCM";
    meta.kdf_profile = "ARGON2ID";
    meta.salt = parts.salt;
    meta.chunk_nonce = parts.data_nonce;
    meta.user_wrap_nonce = parts.user_wrap_nonce;
    meta.wrapped_user_key = parts.wrapped_user_key;
    meta.watermark = get_watermark(path.string());
    meta.owner = "legacy";
    meta.original_name = path.filename().string();
    meta.chunk_size = static_cast<std::int64_t>(plain.size());
    meta.source_path = path.string();
    secure_wipe(plain);
    return meta;
}

// Streams the body, so plaintext reaches the output before the tag at the end of the file has been
// checked. Until EVP_DecryptFinal_ex accepts that tag the output is provisional, and each failure
// before finish() removes it.
EncryptionMetadata decrypt_sec5(const OperationContext& ctx, const fs::path& path, std::string_view password,
                                const fs::path& output_path) {
    ParsedFile parsed = parse_legacy_v5(path);
    // A reference into parsed, which therefore has to live until the return, where the metadata is
    // copied out.
    const EncryptionMetadata& meta = parsed.metadata;
    SecretBytes file_key = derive_file_key(password, meta.salt);
    SecretBytes data_key;
    try {
        data_key = decrypt_secret_with_algorithm(meta.algorithm, file_key, meta.user_wrap_nonce, meta.wrapped_user_key);
    } catch (const AuthenticationError&) {
        wrong_password(ctx, path);
    }

    std::error_code ec;
    std::uint64_t size = fs::file_size(path, ec);
    if (ec) throw OsError("Cannot read encrypted file " + path.string() + ": " + ec.message());
    // This test must come before the subtraction, which is unsigned and would wrap to a huge
    // length. With a header of 200 bytes, a file of 1216 leaves a body of 1000 before the 16-byte
    // tag.
    if (size < parsed.header_size + 16) throw Error("Unexpected end of file");
    std::uint64_t body = size - parsed.header_size - 16;

    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw OsError("Cannot read encrypted file " + path.string() + ": " + std::strerror(errno));
    if (::lseek(in.get(), static_cast<off_t>(parsed.header_size), SEEK_SET) < 0)
        throw OsError("Cannot read encrypted file " + path.string());

    // One AES-256-GCM stream over the whole body, read in pieces of at most chunk_size bytes.
    // The header's chunk size only sets the read size: never more than the body holds.
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(meta.chunk_size, 1, 64 << 20)), std::max<std::uint64_t>(body, 1)));
    // A body of 1000 bytes gives a buffer of 1000 even if the header claims 1 GiB, and an empty
    // body gives 1. The cap of 64 MiB also keeps each piece within the int length that
    // EVP_DecryptUpdate takes.
    ChunkBuffer buf(piece);
    SslPtr<EVP_CIPHER_CTX> gcm(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce supplied, because OpenSSL reads as many nonce bytes as the length set at
    // that moment.
    if (!gcm.get() || EVP_DecryptInit_ex(gcm.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(meta.chunk_nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(gcm.get(), nullptr, nullptr, data_key.data(), meta.chunk_nonce.data()) != 1)
        throw Error("Cannot initialise decryption");

    Output out(output_path);
    auto started = ProgressClock::now();
    std::uint64_t done = 0;
    while (done < body) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, body - done));
        std::size_t got = read_up_to(in.get(), buf.data(), want);
        buf.touch(got);
        if (got == 0) throw Error("Unexpected end of file");
        // Decrypts in place. GCM gives as many bytes as it takes, so the buffer needs no room for
        // padding, and pieces of any size can follow one another within the one stream.
        if (EVP_DecryptUpdate(gcm.get(), buf.data(), &len, buf.data(), static_cast<int>(got)) != 1)
            throw Error("Cannot decrypt");
        out.write(buf.data(), static_cast<std::size_t>(len));
        done += got;
        ctx.report(static_cast<std::int64_t>(done), static_cast<std::int64_t>(body), started, "Decrypting");
        ctx.check_stop("Decryption");
    }
    std::uint8_t tag[16];
    // The loop consumed exactly the body, so the descriptor now stands at the tag.
    if (read_up_to(in.get(), tag, 16) != 16) throw Error("Unexpected end of file");
    // The expected tag has to be set before the final call, which compares it with the one
    // computed over all pieces.
    bool ok = EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(gcm.get(), buf.data(), &len) == 1;
    if (!ok) {
        // The data key was unwrapped with this password, so a bad tag is reported as damage,
        // without the wrong-password delay or notice.
        out.discard();
        throw IntegrityError();
    }
    out.finish();
    harden_permissions(output_path);
    return meta;
}

// The plaintext of an "SCV1" body: each record read, opened and written in order. The body's
// length was taken before reading: an end of file before it (a file that shrank meanwhile) is
// damage, as is a record longer than a chunk and its tags (nothing is allocated for it).
void write_plaintext_records(const OperationContext& ctx, const fs::path& path, const OpenedContainer& opened,
                             Output& out) {
    const EncryptionMetadata& meta = opened.metadata;
    const std::uint64_t body = opened.body_length;
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw OsError("Cannot read encrypted file " + path.string() + ": " + std::strerror(errno));
    if (::lseek(in.get(), static_cast<off_t>(opened.body_offset), SEEK_SET) < 0)
        throw OsError("Cannot read encrypted file " + path.string());

    RecordCipher cipher(meta.algorithm, opened.data_key, meta.chunk_nonce);
    const std::size_t overhead = cipher.overhead();
    // The longest record accepted is one chunk plus the cipher's overhead, with a chunk size below
    // 1 counted as 1. For a chunk size of 65536 and an overhead of 32 that would be 65568 bytes.
    const std::uint64_t max_record = static_cast<std::uint64_t>(std::max<std::int64_t>(meta.chunk_size, 1)) + overhead;
    // Never larger than the body, so a header with a huge chunk size cannot cause a huge
    // allocation: a body of 500 bytes gets a buffer of at most 500. An empty body still gets one
    // byte.
    const std::size_t buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(max_record, body ? body : 1));
    // More than one record: record i+1 is read and opened here while record i is written on
    // another thread, in two buffers.
    const bool two_threads = body > max_record + kRecordLengthField;
    ChunkBuffer first(buffer_size);
    std::optional<ChunkBuffer> second;
    if (two_threads) second.emplace(buffer_size);
    std::optional<WriteBehind> behind;  // after the buffers: done with them before they go
    // While records are being posted, out belongs to the writer's thread. This function touches it
    // directly only after a drain, or when there is no second thread.
    if (two_threads) behind.emplace([&out](const std::uint8_t* p, std::size_t n) { out.write(p, n); });
    bool use_second = false;

    auto started = ProgressClock::now();
    // The sealed plaintext length, when the writer recorded it: the format has no end marker, so
    // without it a body cut at a record boundary would pass as a shorter plaintext.
    const std::optional<std::uint64_t> expected =
        meta.plaintext_size ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*meta.plaintext_size)) : std::nullopt;
    std::uint64_t written = 0;
    std::uint64_t pos = 0;
    std::uint64_t counter = 0;
    while (pos < body) {
        ChunkBuffer& buf = use_second ? *second : first;
        std::uint8_t len_bytes[kRecordLengthField];
        std::uint64_t left = body - pos;
        // Asks for no more than the body still holds. With 3 bytes left it reads 3 and fails the
        // next test, instead of taking the fourth byte from the trailer that may follow.
        std::size_t got = read_up_to(in.get(), len_bytes, static_cast<std::size_t>(std::min<std::uint64_t>(4, left)));
        if (got < kRecordLengthField) throw IntegrityError(kCorruptedChunkText);
        std::uint64_t rec = get_record_length(len_bytes);
        // The short-read test above ensures that left is at least 4, so the subtraction cannot
        // wrap. With 100 bytes left a record may have at most 96; a length of 97 is refused before
        // anything is read into the buffer.
        if (rec > left - 4 || rec > max_record || rec > buffer_size) throw IntegrityError(kCorruptedChunkText);
        // Comparing with the overhead first keeps the unsigned subtraction from wrapping; a
        // shorter record is left for open_record to judge. With 1000 bytes expected, 900 written
        // and an overhead of 16, a record of 132 would bring the total to 1016 and is refused
        // unread.
        if (expected && rec >= overhead && written + (rec - overhead) > *expected)
            throw IntegrityError(kCorruptedChunkText);  // more than was encrypted
        std::size_t n = static_cast<std::size_t>(rec);
        if (read_up_to(in.get(), buf.data(), n) != n) throw IntegrityError(kCorruptedChunkText);
        buf.touch(n);
        std::size_t plain_len = 0;
        try {
            // The counter is the record's position in the body, starting at 0 and rising by one
            // for each record opened, so records have to be opened in file order with none
            // skipped.
            plain_len = cipher.open_record(counter, buf.data(), n);
        } catch (const AuthenticationError&) {
            // The data key unwrapped with this password, so the password is right: a chunk that does
            // not authenticate is damage, not a wrong password (no lockout count, no false alarm).
            if (behind) {
                // The other thread may still be writing the previous record to the descriptor that
                // discard() closes, so it is waited for first. An error from that write is dropped
                // because the damage is what gets reported.
                try {
                    behind->drain();
                } catch (...) {
                }
            }
            out.discard();
            throw IntegrityError();
        }
        if (behind) {
            behind->post(buf.data(), plain_len);  // returns once the record before is written
            // The buffer just posted is now being written and must not be touched. The other one
            // is free, as post returned only after its record was written, so the next record goes
            // there.
            use_second = !use_second;
        } else {
            out.write(buf.data(), plain_len);
        }
        written += plain_len;
        ++counter;
        // Counts the length field as well as the record: a record of 132 bytes moves the position
        // by 136.
        pos += 4 + rec;
        ctx.report(static_cast<std::int64_t>(pos), static_cast<std::int64_t>(body), started, "Decrypting");
        // Stopped: the partial output goes with `out`, the container was only read.
        ctx.check_stop("Decryption");
    }
    // The last posted record may still be on its way to the file. It has to land before the
    // caller's finish() syncs and closes the descriptor.
    if (behind) behind->drain();
    if (expected && written != *expected) throw IntegrityError(kCorruptedChunkText);  // records missing
}

EncryptionMetadata decrypt_scv1(const OperationContext& ctx, const fs::path& path, std::string_view password,
                                const fs::path& output_path, const std::optional<SecretBytes>& account_key,
                                FileKeyCache* keys) {
    OpenedContainer opened = open_container(ctx, path, password, account_key, keys);
    // Opened only after open_container succeeded, so a wrong password or a refused account leaves
    // a file already at output_path untouched.
    Output out(output_path);
    write_plaintext_records(ctx, path, opened, out);
    out.finish();
    harden_permissions(output_path);
    return opened.metadata;
}

}  // namespace

OpenedContainer open_container(const OperationContext& ctx, const fs::path& path, std::string_view password,
                               const std::optional<SecretBytes>& account_key, FileKeyCache* keys) {
    ParsedFile parsed = parse_new_format(path);
    OpenedContainer opened;
    EncryptionMetadata& meta = opened.metadata;
    meta = parsed.metadata;
    const std::string name = path.filename().string();

    // Kept as a callable so that the key cache can decide whether the costly derivation has to run
    // at all.
    auto derive = [&] { return derive_file_key(password, meta.salt, meta.kdf_profile); };
    SecretBytes own;
    // file_key is only a reference, so without a cache the fresh key is stored in own, which lives
    // as long as this function does.
    const SecretBytes& file_key = keys ? keys->read_key(password, meta.salt, meta.kdf_profile, derive) : (own = derive());
    try {
        opened.data_key = unwrap_data_key(meta, file_key);
    } catch (const AuthenticationError&) {
        wrong_password(ctx, path);
    }
    // Needs the file key, and comes after the unwrap so that a mistyped password is reported as a
    // wrong password and not as a bad signature.
    verify_header_signature(meta, file_key);

    // Only a header with both the wrapped account key and its nonce counts as account-bound. For
    // other containers account_key is not looked at.
    if (!meta.wrapped_account_key.empty() && !meta.account_wrap_nonce.empty()) {
        if (!account_key || account_key->empty()) {
            ctx.notify(std::string(kAlertSubject), "Account-bound decrypt blocked without local account key for " + name + ".");
            throw AccountBoundError(AccountBoundError::Reason::no_local_key);
        }
        SecretBytes bound;
        try {
            bound = unwrap_account_data_key(meta, *account_key);
        } catch (const AuthenticationError&) {
            ctx.notify(std::string(kAlertSubject), "Account-bound decrypt blocked for " + name + ".");
            throw AccountBoundError(AccountBoundError::Reason::blocked);
        }
        // The password and the account key must lead to the same data key. An account wrap that
        // opens but holds a different key is refused here. None of the account refusals waits the
        // failure delay, since the password has already proved right.
        if (!(bound == opened.data_key)) {
            ctx.notify(std::string(kAlertSubject), "Account-bound decrypt key mismatch for " + name + ".");
            throw AccountBoundError(AccountBoundError::Reason::key_mismatch);
        }
    }
    try {
        // Replaces the header's metadata with the opened form. It has to happen before the body is
        // located, because the trailer length is read from the result.
        meta = _open_private_metadata(meta, opened.data_key);
    } catch (const AuthenticationError&) {
        throw IntegrityError();
    }

    std::error_code ec;
    std::uint64_t size = fs::file_size(path, ec);
    if (ec) throw OsError("Cannot read encrypted file " + path.string() + ": " + ec.message());
    std::uint64_t trailer = static_cast<std::uint64_t>(std::max<std::int64_t>(meta.decoy_trailer_len, 0));
    // A trailer longer than everything after the header cannot have been written: reading nothing
    // and reporting an empty plaintext would pass damage off as success.
    if (size < parsed.header_size || trailer > size - parsed.header_size) throw IntegrityError(kCorruptedChunkText);
    // With a file of 5000 bytes, a header of 700 and a trailer of 300, the records start at 700
    // and take up 4000 bytes. A trailer that fills everything after the header leaves a body of
    // length 0.
    opened.body_offset = parsed.header_size;
    opened.body_length = size - parsed.header_size - trailer;
    return opened;
}

// Text that is not entirely a number gives the default: "5s" stops parsing after the 5 and yields
// 2.0. "0" turns the delay off, and "inf" or 9999 is cut to 600.
double failure_delay_seconds() {
    std::string v = env_text("SECURE_FAIL_DELAY");
    if (v.empty()) return 2.0;
    try {
        std::size_t pos = 0;
        double d = std::stod(v, &pos);
        // Written as a negated comparison so that NaN, for which every ordering test is false,
        // falls back to the default along with negative numbers.
        if (pos != v.size() || !(d >= 0)) return 2.0;
        return std::min(d, 600.0);
    } catch (...) {
        return 2.0;
    }
}

// Blocks the calling thread for the whole delay; a stop requested through a context is not looked
// at meanwhile.
void throttle_attempts() {
    double d = failure_delay_seconds();
    if (d > 0) std::this_thread::sleep_for(std::chrono::duration<double>(d));
}

// Text such as "1000k", a negative number or one too large for long long gives the default. A
// limit of 0 is accepted and refuses every "SEC4" file that is not empty.
std::uint64_t legacy_v4_max_bytes() {
    std::string v = env_text("MARVOLANE_LEGACY_V4_MAX_BYTES");
    if (v.empty()) return 536870912ull;
    try {
        std::size_t pos = 0;
        long long n = std::stoll(v, &pos);
        if (pos != v.size() || n < 0) return 536870912ull;
        return static_cast<std::uint64_t>(n);
    } catch (...) {
        return 536870912ull;
    }
}

EncryptionMetadata decrypt_stream_to_path(const OperationContext& ctx, const fs::path& path, std::string_view password,
                                          const fs::path& output_path, const std::optional<SecretBytes>& account_key,
                                          FileKeyCache* keys) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    // A missing file is let through here and skips both tests below, so reading its magic is the
    // first step that meets the absence.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw OsError("Cannot open encrypted file: " + path.string() + ": " + ec.message());
    // A folder, a FIFO or a device is no container (and a FIFO would block the read).
    if (fs::exists(st) && !fs::is_regular_file(st)) throw Error("Encrypted file format is not supported");
    // Emptying the output must never destroy the container being read.
    if (fs::exists(st) && fs::equivalent(path, output_path, ec) && !ec)
        throw Error("The decrypted file cannot be written over the encrypted file");
    ctx.check_stop("Decryption");
    std::string magic = get_encrypted_file_magic(path);
    if (magic == kMagicV4) return decrypt_sec4(ctx, path, password, output_path);
    if (magic == kMagicV5) return decrypt_sec5(ctx, path, password, output_path);
    // Any magic other than the two legacy ones ends up here, so it is the "SCV1" header parser
    // that meets unknown content. The account key and the key cache are used on this path only.
    return decrypt_scv1(ctx, path, password, output_path, account_key, keys);
}

// Without plain_source the target is decrypted first, with the same password that then protects
// the new container. With it the old content is not decrypted, and the given plaintext takes its
// place under the target's name.
EncryptionMetadata repackage_encrypted_file(const OperationContext& ctx, const fs::path& target_path, std::string_view password,
                                            const UserSession& session, std::string_view watermark_text,
                                            std::string_view algorithm, const std::optional<fs::path>& plain_source,
                                            const std::optional<EncryptionMetadata>& source_metadata) {
    std::error_code rec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(target_path, rec), rec);
    // Links are resolved so that the working copy is made beside the real file and the final move
    // replaces that file, not a link to it. If resolving fails, the absolute path tidied as text
    // is used.
    const fs::path target = rec || resolved.empty() ? fs::absolute(target_path).lexically_normal() : resolved;
    const std::string name = target.filename().string();
    fs::path own_folder;
    fs::path plain;
    std::optional<EncryptionMetadata> meta = source_metadata;
    // Lies in the target's own folder, so the final move does not cross file systems: report.pdf
    // gets report.pdf.repack.plain.
    const fs::path working = target.parent_path() / (name + ".repack.plain");
    bool working_started = false;

    // Runs after success as well as failure. After a success the working copy has already been
    // moved away, and what is left to remove is the decrypted plaintext and its folder.
    auto cleanup = [&] {
        std::error_code ec;
        if (working_started) {
            // A failed run leaves no job (nor its temp file) behind for the working copy.
            try {
                discard_encrypt_jobs_for(session.username, working);
            } catch (...) {
            }
            if (fs::exists(fs::symlink_status(working, ec))) best_effort_secure_delete(working);
        }
        // own_folder stays empty when the caller supplied the plaintext, so that file is never
        // deleted here.
        if (!own_folder.empty()) {
            if (fs::exists(plain, ec)) best_effort_secure_delete(plain);
            fs::remove_all(own_folder, ec);
        }
    };

    try {
        if (!plain_source) {
            own_folder = make_private_temp_folder("secure_repack_");
            plain = own_folder / (name + ".plain");
            std::optional<SecretBytes> key;
            if (!session.account_key.empty()) key = session.account_key;
            meta = decrypt_stream_to_path(ctx, target, password, plain, key);
        } else {
            plain = *plain_source;
            // Metadata passed in by the caller is kept as it is; only when there is none is a set
            // built from the arguments and the plaintext file. A size that cannot be read counts
            // as 0 when the chunk size is chosen.
            if (!meta) {
                EncryptionMetadata fresh;
                fresh.algorithm = choose_algorithm(algorithm);
                fresh.kdf_profile = default_kdf_profile();
                fresh.watermark = std::string(trim_text(watermark_text));
                fresh.owner = session.username;
                fresh.original_name = plain.filename().string();
                fresh.created_at = local_now_iso();
                std::error_code ec;
                auto size = fs::file_size(plain, ec);
                fresh.chunk_size = get_configured_chunk_size(ec ? 0 : static_cast<std::int64_t>(size));
                meta = fresh;
            }
        }
        if (!meta) throw Error("Migration metadata could not be loaded");

        // A stale job for the working copy would splice old content into the new container.
        discard_encrypt_jobs_for(session.username, working);
        // Set before the copy begins, so that a copy that fails halfway is cleaned up too. Before
        // this point cleanup leaves the path alone.
        working_started = true;
        make_private_working_copy(plain, working);

        std::string watermark(trim_text(watermark_text));
        if (watermark.empty()) watermark = meta->watermark;
        // An empty algorithm keeps the one in the metadata. The declaration defaults to "HYBRID",
        // so a caller who wants the old algorithm has to pass an empty string.
        std::string chosen = choose_algorithm(!algorithm.empty() ? algorithm : std::string_view(meta->algorithm));
        // The plaintext this function made itself is named after the container, which is the name
        // the file had before it was encrypted in place.
        const std::string fallback = plain_source ? plain.filename().string() : name;
        std::string original = safe_metadata_filename(meta->original_name, fallback);

        if (!encrypt_file(ctx, working, password, session, watermark, chosen, true, original, std::string(), target))
            throw Error("This file is unsupported or already encrypted");
        // encrypt_file guarded the finished working copy; it must move, so lift that first.
        unprotect_encrypted_path(working);
        // Up to here this function has written only to the working copy, so a failed encryption
        // does not cost the user the old container.
        replace_guarded_file(working, target);
        protect_encrypted_path(target);
        // Logged after the move and the renewed guard, so a success entry means that the new
        // container is in place.
        log_audit(session.username, "repack", target.string(), "success", "algorithm=" + chosen);
    } catch (const std::exception& e) {
        // A failure to write the audit entry is swallowed, so that cleanup still runs and the
        // caller gets the original exception.
        try {
            log_audit(session.username, "repack", target.string(), "failed", e.what());
        } catch (...) {
        }
        cleanup();
        throw;
    }
    cleanup();
    return *meta;
}

}  // namespace marvolane
