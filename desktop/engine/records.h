#pragma once
// The chunk records of an "SCV1" body and the steps both directions share: sealing or opening one
// record (pure: a key, a counter and bytes in memory, no file, no store) and writing records in
// their order to an open file with its writeback started and its content hash kept up to date.
//
// A record is a 4-byte big-endian length n followed by n bytes: one chunk of plaintext sealed
// under the container's data key with the nonce of its position (the header's chunk nonce with the
// record counter added to its last 8 bytes, read as a big-endian number, modulo 2^64). Records are independent of one another, so they may be sealed or
// opened on any thread; only their order in the file matters.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "engine/container.h"

namespace marvolane {

inline constexpr std::size_t kRecordLengthField = 4;

// Sealing and opening of the records of one container. Not shared by two threads at once: each
// thread that seals or opens records holds its own.
class RecordCipher {
public:
    RecordCipher(std::string_view algorithm, const SecretBytes& data_key, const Bytes& base_nonce);
    ~RecordCipher();
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;

    // Bytes a sealed chunk has beyond its plaintext (the tags).
    std::size_t overhead() const;
    // Seals the `n` plaintext bytes at `record + kRecordLengthField` in place as record number
    // `counter` and writes its length field; gives the record's whole length (field included).
    // `record` holds kRecordLengthField + n + overhead() bytes.
    std::size_t seal_record(std::uint64_t counter, std::uint8_t* record, std::size_t n);
    // Opens the `n` sealed bytes at `body` in place as record number `counter`; gives the
    // plaintext length. Throws AuthenticationError when the record does not authenticate.
    std::size_t open_record(std::uint64_t counter, std::uint8_t* body, std::size_t n);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The big-endian length field of a record.
void put_record_length(std::uint8_t* field, std::uint32_t length);
std::uint32_t get_record_length(const std::uint8_t* field);

// Appends records to an open file in the order they are given, asks the kernel to start writing
// each one to disk at once, and hashes what was written on another core (the content hash of the
// delete token) so that it is ready when the last record is.
class RecordWriter {
public:
    // `fd` is positioned at `length`, the bytes the file already holds (they are hashed too). The
    // hash reads the file back `read_size` bytes at a time (at most 8 MiB).
    RecordWriter(int fd, std::filesystem::path path, std::int64_t length, std::size_t read_size = 8u << 20);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Writes `n` bytes; those not handed to hash_ahead() are hashed by reading them back.
    void write(const std::uint8_t* data, std::size_t n);
    // Hands over the `n` bytes at `data` that will be written next at offset `at`, to be hashed
    // from memory meanwhile (which saves reading them back). The caller leaves them unchanged
    // until hashed_through() has passed them. Bytes handed over are never read back.
    void hash_ahead(std::int64_t at, const std::uint8_t* data, std::size_t n);
    // Waits until the first `length` bytes handed over are hashed, or the hashing has stopped.
    void hashed_through(std::int64_t length);
    std::int64_t length() const { return length_; }
    // Hex SHA-256 of everything written (nothing when reading the file back failed).
    std::optional<std::string> finish_hash();

private:
    class Hasher;
    static constexpr std::int64_t kInlineHashLimit = 1 << 20;
    int fd_;
    std::filesystem::path path_;
    std::int64_t length_;
    std::size_t read_size_;
    std::mutex hasher_mutex_;
    std::unique_ptr<Hasher> hasher_;  // started once the file outgrows kInlineHashLimit
};

// When it goes, waits for the hashing of everything handed to a RecordWriter's hash_ahead():
// declared after the buffers that hold those bytes, it keeps them from being wiped or reused
// while being hashed.
class HashedBeforeRelease {
public:
    explicit HashedBeforeRelease(RecordWriter& writer) : writer_(writer) {}
    ~HashedBeforeRelease() { writer_.hashed_through(std::numeric_limits<std::int64_t>::max()); }
    HashedBeforeRelease(const HashedBeforeRelease&) = delete;
    HashedBeforeRelease& operator=(const HashedBeforeRelease&) = delete;

private:
    RecordWriter& writer_;
};

// Runs the writes of a stream of records on one other thread, one record at a time and in the
// order they were handed over, so that the next record is sealed or opened while this one goes
// to the file. The caller alternates between two buffers: post() returns once the record before
// is written, so the buffer that one used may be filled again. A write that failed is rethrown
// by the next post() or drain().
class WriteBehind {
public:
    using Sink = std::function<void(const std::uint8_t*, std::size_t)>;
    explicit WriteBehind(Sink sink);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    void post(const std::uint8_t* data, std::size_t n);
    // Waits until every record handed over is written.
    void drain();

private:
    void run();
    Sink sink_;
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool pending_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// A chunk buffer for one operation: allocated once and reused, 2 MiB aligned and advised for huge
// pages (a fresh 32 MiB buffer costs more in first-touch page faults than sealing it), wiped and
// released at the end since it held plaintext.
class ChunkBuffer {
public:
    explicit ChunkBuffer(std::size_t size);
    ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    // Marks the first `n` bytes as used: only those are wiped (wiping untouched pages would
    // fault them in for nothing).
    void touch(std::size_t n) { touched_ = std::max(touched_, std::min(n, size_)); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t touched_ = 0;
};

// While one of these lives, released chunk buffers are kept (wiped) for the next file instead of
// being unmapped: a folder of many files would otherwise fault in fresh pages for every file, which
// costs more than sealing a file of a few MiB. The last one to go unmaps what was kept.
class ChunkBufferReuse {
public:
    ChunkBufferReuse();
    ~ChunkBufferReuse();
    ChunkBufferReuse(const ChunkBufferReuse&) = delete;
    ChunkBufferReuse& operator=(const ChunkBufferReuse&) = delete;
};

}  // namespace marvolane
