#include "engine/records.h"
#include "engine/streaming_internal.h"
#include "base/openssl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "engine/cipher.h"
#include "engine/streaming.h"

namespace marvolane {

namespace fs = std::filesystem;

bool pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Sealing and opening records

struct RecordCipher::State {
    AeadCipher cipher;
    NativeChunkSessionPtr native;
    Bytes base_nonce;
    State(std::string_view algorithm, const SecretBytes& key, const Bytes& nonce)
        : cipher(algorithm, key), native(_native_chunk_session(algorithm, key)), base_nonce(nonce) {}
};

RecordCipher::RecordCipher(std::string_view algorithm, const SecretBytes& data_key, const Bytes& base_nonce)
    : state_(std::make_unique<State>(algorithm, data_key, base_nonce)) {
    if (base_nonce.size() != kNonceLength) throw Error("The chunk nonce must be 12 bytes");
}

RecordCipher::~RecordCipher() = default;

std::size_t RecordCipher::overhead() const { return state_->cipher.overhead(); }

std::size_t RecordCipher::seal_record(std::uint64_t counter, std::uint8_t* record, std::size_t n) {
    std::uint8_t nonce[kNonceLength];
    encode_chunk_nonce(state_->base_nonce.data(), counter, nonce);
    std::uint8_t* body = record + kRecordLengthField;
    std::size_t sealed = 0;
    if (state_->native) {
        try {
            sealed = native_session_seal(*state_->native, nonce, body, n, body);
        } catch (...) {
            // The library gives the same bytes; the accelerator is not tried again for this container.
            _close_native_chunk_session(state_->native);
        }
    }
    if (!state_->native) sealed = state_->cipher.seal(nonce, kNonceLength, body, n, body);
    put_record_length(record, static_cast<std::uint32_t>(sealed));
    return kRecordLengthField + sealed;
}

std::size_t RecordCipher::open_record(std::uint64_t counter, std::uint8_t* body, std::size_t n) {
    std::uint8_t nonce[kNonceLength];
    encode_chunk_nonce(state_->base_nonce.data(), counter, nonce);
    if (state_->native) {
        try {
            return native_session_open(*state_->native, nonce, body, n, body);
        } catch (const AuthenticationError&) {
            throw;
        } catch (const std::exception&) {
            _close_native_chunk_session(state_->native);
        }
    }
    return state_->cipher.open(nonce, kNonceLength, body, n, body);
}

void put_record_length(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_record_length(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// ---------------------------------------------------------------------------------------------
// Chunk buffers

namespace {

constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kMaxKeptBuffers = 4;  // the two of a pipeline, the hasher's, one spare

struct KeptBuffers {
    std::mutex mutex;
    int scopes = 0;
    std::vector<std::pair<void*, std::size_t>> kept;

    void unmap_all() {
        for (auto& [p, n] : kept) ::munmap(p, n);
        kept.clear();
    }
};

KeptBuffers& kept_buffers() {
    static KeptBuffers k;
    return k;
}

std::size_t mapped_size(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (size >= kHugePage) return (size + kHugePage - 1) / kHugePage * kHugePage;
    return (size + page - 1) / page * page;
}

}  // namespace

ChunkBufferReuse::ChunkBufferReuse() {
    KeptBuffers& k = kept_buffers();
    std::lock_guard lock(k.mutex);
    ++k.scopes;
}

ChunkBufferReuse::~ChunkBufferReuse() {
    KeptBuffers& k = kept_buffers();
    std::lock_guard lock(k.mutex);
    if (--k.scopes == 0) k.unmap_all();
}

ChunkBuffer::ChunkBuffer(std::size_t size) {
    const std::size_t want = mapped_size(size ? size : 1);
    {
        // A kept buffer of the size, or at most twice it; when none fits, the kept ones go first
        // so that memory stays within what the operation uses at once.
        KeptBuffers& k = kept_buffers();
        std::lock_guard lock(k.mutex);
        auto best = k.kept.end();
        for (auto it = k.kept.begin(); it != k.kept.end(); ++it)
            if (it->second >= want && it->second / 2 <= want && (best == k.kept.end() || it->second < best->second)) best = it;
        if (best != k.kept.end()) {
            data_ = static_cast<std::uint8_t*>(best->first);
            size_ = best->second;
            k.kept.erase(best);
            return;
        }
        k.unmap_all();
    }
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Whole huge pages for large buffers; a small one stays small.
    if (want >= kHugePage) ::madvise(p, want, MADV_HUGEPAGE);
#endif
    data_ = static_cast<std::uint8_t*>(p);
    size_ = want;
}

ChunkBuffer::~ChunkBuffer() {
    secure_wipe(data_, touched_);
    KeptBuffers& k = kept_buffers();
    std::lock_guard lock(k.mutex);
    if (k.scopes > 0 && k.kept.size() < kMaxKeptBuffers) {
        k.kept.emplace_back(data_, size_);
        return;
    }
    ::munmap(data_, size_);
}

// ---------------------------------------------------------------------------------------------
// Writing records in order

// Hashes a file while it is being written, on another core, so the content hash the delete token
// needs is ready when the last record is written instead of costing a second pass over the
// container afterwards. Records handed over in memory are hashed from there; anything else is read
// back from the page cache.
class RecordWriter::Hasher {
public:
    Hasher(int fd, std::int64_t written, std::size_t piece)
        : fd_(fd), piece_(std::clamp<std::size_t>(piece, 65536, kMaxPiece)), buffer_(piece_) {
        add({written, nullptr});
        thread_ = std::thread([this] { run(); });
    }
    ~Hasher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // The file now holds `end` bytes that will not change; those not handed over are read back.
    void advance(std::int64_t end) { add({end, nullptr}); }
    // The bytes of the file up to `end`, since the last ones handed over, are at `data`.
    void add_memory(std::int64_t end, const std::uint8_t* data) { add({end, data}); }
    // Returns once the first `end` bytes handed over are hashed, or the hashing has stopped.
    void wait_hashed(std::int64_t end) {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] { return hashed_ >= std::min(end, queued_) || over_; });
    }
    // What was handed over will not all be written: the hash is given up.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
    }
    std::optional<std::string> finish(std::int64_t length) {
        advance(length);
        {
            std::lock_guard lock(mutex_);
            final_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    static constexpr std::size_t kMaxPiece = 8u << 20;
    struct Segment {
        std::int64_t end;
        const std::uint8_t* data;  // the bytes up to `end`, or null to read them back
    };

    void add(Segment segment) {
        {
            std::lock_guard lock(mutex_);
            if (segment.end <= queued_) return;
            segments_.push_back(segment);
            queued_ = segment.end;
        }
        wake_.notify_all();
    }

    void run() {
        hash_all();
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        progress_.notify_all();
    }

    void hash_all() {
        SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return;
        std::int64_t hashed = 0;
        for (;;) {
            Segment next{};
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || final_ || !segments_.empty(); });
                if (stop_) return;
                if (segments_.empty()) break;  // final, and everything is hashed
                next = segments_.front();
                segments_.pop_front();
            }
            if (next.data) {
                EVP_DigestUpdate(ctx.get(), next.data, static_cast<std::size_t>(next.end - hashed));
                hashed = next.end;
            }
            while (hashed < next.end) {
                std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece_), next.end - hashed));
                if (!pread_exact(fd_, buffer_.data(), want, static_cast<std::uint64_t>(hashed))) return;
                EVP_DigestUpdate(ctx.get(), buffer_.data(), want);
                hashed += static_cast<std::int64_t>(want);
            }
            {
                std::lock_guard lock(mutex_);
                hashed_ = hashed;
            }
            progress_.notify_all();
        }
        unsigned char digest[32];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &n) == 1 && n == 32) result_ = to_hex(digest, 32);
    }

    int fd_;
    std::size_t piece_;
    std::mutex mutex_;
    std::condition_variable wake_;      // work for the thread
    std::condition_variable progress_;  // bytes hashed, for wait_hashed()
    std::deque<Segment> segments_;
    std::int64_t queued_ = 0;  // the end of the last segment handed over
    std::int64_t hashed_ = 0;
    bool final_ = false;
    bool stop_ = false;
    bool over_ = false;  // the thread has ended
    ChunkBuffer buffer_;  // ciphertext only: left untouched for the wipe
    std::optional<std::string> result_;
    std::thread thread_;
};

RecordWriter::RecordWriter(int fd, fs::path path, std::int64_t length, std::size_t read_size)
    : fd_(fd), path_(std::move(path)), length_(length), read_size_(read_size) {}

RecordWriter::~RecordWriter() = default;

void RecordWriter::write(const std::uint8_t* data, std::size_t n) {
    const std::int64_t at = length_;
    std::size_t left = n;
    while (left > 0) {
        ssize_t w = ::write(fd_, data, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            std::lock_guard lock(hasher_mutex_);
            if (hasher_) hasher_->abandon();
            throw OsError(fmt::format("Cannot write '{}': [Errno {}] {}", path_.string(), err, std::strerror(err)));
        }
        data += w;
        left -= static_cast<std::size_t>(w);
    }
    start_writeback(fd_, at, n);
    length_ += static_cast<std::int64_t>(n);
    std::lock_guard lock(hasher_mutex_);
    // A small file is hashed at the end on this thread: a thread and its buffer would cost more
    // than reading a few pages back.
    if (hasher_) hasher_->advance(length_);
    else if (length_ > kInlineHashLimit) hasher_ = std::make_unique<Hasher>(fd_, length_, read_size_);
}

void RecordWriter::hash_ahead(std::int64_t at, const std::uint8_t* data, std::size_t n) {
    // Another thread may be writing meanwhile.
    std::lock_guard lock(hasher_mutex_);
    if (!hasher_) hasher_ = std::make_unique<Hasher>(fd_, at, read_size_);  // what is before is read back
    hasher_->add_memory(at + static_cast<std::int64_t>(n), data);
}

void RecordWriter::hashed_through(std::int64_t length) {
    Hasher* hasher = nullptr;
    {
        std::lock_guard lock(hasher_mutex_);
        hasher = hasher_.get();
    }
    if (hasher) hasher->wait_hashed(length);
}

std::optional<std::string> RecordWriter::finish_hash() {
    if (hasher_) return hasher_->finish(length_);
    SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<std::uint8_t> piece(64 * 1024);
    for (std::int64_t hashed = 0; hashed < length_;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), length_ - hashed));
        if (!pread_exact(fd_, piece.data(), want, static_cast<std::uint64_t>(hashed))) return std::nullopt;
        EVP_DigestUpdate(ctx.get(), piece.data(), want);
        hashed += static_cast<std::int64_t>(want);
    }
    unsigned char digest[32];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != 32) return std::nullopt;
    return to_hex(digest, 32);
}

// ---------------------------------------------------------------------------------------------
// Writing behind

WriteBehind::WriteBehind(Sink sink) : sink_(std::move(sink)) { thread_ = std::thread([this] { run(); }); }

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || pending_; });
        if (!pending_) return;  // stopped with nothing left to write
        const std::uint8_t* data = data_;
        const std::size_t n = size_;
        lock.unlock();
        std::exception_ptr failed;
        try {
            sink_(data, n);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        pending_ = false;
        if (failed && !error_) error_ = failed;
        wake_.notify_all();
        if (stop_) return;
    }
}

void WriteBehind::drain() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !pending_; });
    if (error_) std::rethrow_exception(error_);
}

void WriteBehind::post(const std::uint8_t* data, std::size_t n) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !pending_; });
    if (error_) std::rethrow_exception(error_);
    data_ = data;
    size_ = n;
    pending_ = true;
    wake_.notify_all();
}

}  // namespace marvolane
