// Pieces the file benchmarks share: timing, resident-memory readings, durable writes, the
// plaintext they work on and the `age` peer.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cipher.h"
#include "engine/cipher_internal.h"
#include "base/bytes.h"
#include "base/process.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The times of one figure, one per repetition: the fastest is reported, and the spread is shown
// so that a reader can tell the disk's noise from a gap between two figures.
struct Spread {
    std::vector<double> seconds;
    void add(double s) { seconds.push_back(s); }
    double fastest() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
    double slowest() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

// The median over the repetitions of `ours`'s speed against `floor`'s in the same repetition: the
// two ran a few seconds apart, so a slow spell of the disk weighs on both alike.
inline double median_paired_ratio(const Spread& floor, const Spread& ours) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(floor.seconds.size(), ours.seconds.size()); ++i)
        ratios.push_back(floor.seconds[i] / ours.seconds[i]);
    if (ratios.empty()) return 0;
    std::sort(ratios.begin(), ratios.end());
    const std::size_t mid = ratios.size() / 2;
    return ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
}

// The spread of each algorithm's two-thread floor and of the engine (`name`), with their paired
// median, for `mb` megabytes per run.
inline void print_spreads(const std::string& name, int runs, double mb, const std::vector<std::string>& algorithms,
                          std::map<std::string, Spread>& floor2, std::map<std::string, Spread>& ours) {
    fmt::print("spread over {} runs, MB/s (slowest-fastest), and the median of {} against the 2-thr floor in the same run:\n",
               runs, name);
    for (const auto& algorithm : algorithms)
        fmt::print("{:<9} 2-thr floor {:.0f}-{:.0f}, {} {:.0f}-{:.0f}, paired median {:.0f}%\n", algorithm,
                   mb / floor2[algorithm].slowest(), mb / floor2[algorithm].fastest(), name,
                   mb / ours[algorithm].slowest(), mb / ours[algorithm].fastest(),
                   median_paired_ratio(floor2[algorithm], ours[algorithm]) * 100);
}

// The order of three interleaved steps in repetition `rep`: the six orders in turn, so that over
// six repetitions each step runs first, second and last twice, and directly after each of the
// others twice. (Turning one order round would leave each step behind the same one every time,
// and on this disk a run can be slowed by the writes just before it.)
inline std::array<int, 3> step_order(int rep) {
    static constexpr std::array<std::array<int, 3>, 6> orders{
        {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {0, 2, 1}, {1, 2, 0}, {2, 1, 0}}};
    return orders[static_cast<std::size_t>(rep) % orders.size()];
}

// The repetitions asked for on the command line at `index`, or `fallback`.
inline int repetitions(int argc, char** argv, int index, int fallback) {
    int n = argc > index ? std::atoi(argv[index]) : fallback;
    return n > 0 ? n : fallback;
}

// Removes a file and lets the file system free its blocks now (this one discards them on the
// disk, which takes a while for 1 GiB), so that the next timed run does not pay for it.
inline void remove_settled(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    ::sync();
}

inline long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

// Resets the peak resident size to the current one (Linux: "5" to clear_refs).
inline void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

inline void fsync_path(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("open " + p.string());
    ::fsync(fd);
    ::close(fd);
}

inline void write_all(int fd, const unsigned char* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) throw std::runtime_error("write");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

inline size_t read_full(int fd, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// A fresh copy of a file, written back to disk before timing starts.
inline void fresh_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove(to, ec);
    fs::copy_file(from, to);
    fsync_path(to);
}

// `size` bytes of random data (a 64 MiB block repeated), synced and left in the page cache.
inline void make_plaintext(const fs::path& path, std::int64_t size) {
    marvolane::Bytes block = marvolane::random_bytes(64u << 20);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::int64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        write_all(fd, block.data(), n);
        left -= static_cast<std::int64_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// A private HOME and small key-derivation settings for the run (the derivation is not measured).
inline fs::path bench_home(const char* name) {
    std::string tpl = std::string("/tmp/") + name + "-XXXXXX";
    if (!::mkdtemp(tpl.data())) throw std::runtime_error("mkdtemp");
    ::setenv("HOME", tpl.c_str(), 1);
    for (const char* v : {"SECURE_DB_PATH", "LOCALAPPDATA", "APPDATA", "SECURE_CHUNK_MB"}) ::unsetenv(v);
    ::setenv("SECURE_ARGON2_MEMORY_MB", "16", 1);
    ::setenv("SECURE_ARGON2_ITERATIONS", "1", 1);
    ::setenv("SECURE_ARGON2_LANES", "1", 1);
    ::setenv("SECURE_SCRYPT_N", "1024", 1);
    ::setenv("SECURE_PBKDF2_ITERATIONS", "100000", 1);
    return tpl;
}

// `age` with a fresh key pair; installed for the run when missing. Empty when unavailable.
struct Age {
    std::optional<fs::path> program;
    fs::path identity;
    std::string recipient;
    bool usable() const { return program && !recipient.empty(); }

    explicit Age(const fs::path& work) {
        using marvolane::find_program;
        using marvolane::run_process;
        program = find_program("age");
        if (!program) {
            run_process({"apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-qq", "--no-install-recommends", "age"},
                        {.timeout = std::chrono::minutes(10), .capture = false});
            program = find_program("age");
        }
        identity = work / "age.key";
        if (auto keygen = find_program("age-keygen")) {
            auto r = run_process({keygen->string(), "-o", identity.string()});
            for (const std::string* text : {&r.err, &r.out}) {
                auto pos = text->find("age1");
                if (pos != std::string::npos) {
                    recipient = text->substr(pos, text->find_first_of(" \r\n", pos) - pos);
                    break;
                }
            }
        }
    }

    // Seconds for `age` plus an fsync of its output (0 when it failed).
    double encrypt(const fs::path& in, const fs::path& out) const { return run({"-r", recipient}, in, out); }
    double decrypt(const fs::path& in, const fs::path& out) const {
        return run({"-d", "-i", identity.string()}, in, out);
    }

private:
    double run(std::vector<std::string> args, const fs::path& in, const fs::path& out) const {
        if (!usable()) return 0;
        std::vector<std::string> argv{program->string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-o", out.string(), in.string()});
        auto t = Clock::now();
        auto r = marvolane::run_process(argv, {.timeout = std::chrono::minutes(10), .capture = false});
        if (!r.ok()) return 0;
        fsync_path(out);
        return seconds_since(t);
    }
};

// One AEAD context reused for every chunk, as a careful direct implementation would.
struct EvpAead {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool encrypt;
    EvpAead(const EVP_CIPHER* c, const unsigned char* key, bool enc) : encrypt(enc) {
        if (encrypt)
            EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr);
        else
            EVP_DecryptInit_ex(ctx, c, nullptr, key, nullptr);
    }
    ~EvpAead() { EVP_CIPHER_CTX_free(ctx); }
    EvpAead(const EvpAead&) = delete;
    EvpAead& operator=(const EvpAead&) = delete;

    // Plaintext n bytes -> n bytes + 16-byte tag.
    size_t seal(const unsigned char* nonce, const unsigned char* in, size_t n, unsigned char* out) {
        int len = 0, fin = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx, out + len, &fin);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
        return n + 16;
    }
    // Ciphertext and tag of n bytes -> n - 16 bytes; throws when it does not authenticate.
    size_t open(const unsigned char* nonce, const unsigned char* in, size_t n, unsigned char* out) {
        int len = 0, fin = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n - 16));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(in + n - 16));
        if (EVP_DecryptFinal_ex(ctx, out + len, &fin) != 1) throw std::runtime_error("floor: tag mismatch");
        return n - 16;
    }
};

// Keys for the floors: a random file key and its two HYBRID subkeys, and a random nonce base.
struct FloorKeys {
    unsigned char key[32], ka[32], kc[32], base[12];
    FloorKeys() {
        marvolane::random_fill(key, 32);
        marvolane::random_fill(base, 12);
        auto [sa, sc] = marvolane::_derive_hybrid_subkeys(key, 32);
        std::memcpy(ka, sa.data(), 32);
        std::memcpy(kc, sc.data(), 32);
    }
};

// The two-thread floors' writer: another thread writes each record handed over and starts its
// writeback at once, while the caller fills the other of two buffers.
class FloorWriteBehind {
public:
    explicit FloorWriteBehind(int fd) : fd_(fd), offset_(::lseek(fd, 0, SEEK_CUR)), thread_([this] { run(); }) {}
    ~FloorWriteBehind() {
        drain();
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(const unsigned char* p, size_t n) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !pending_; });
        data_ = p;
        size_ = n;
        pending_ = true;
        wake_.notify_all();
    }
    void drain() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !pending_; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || pending_; });
            if (!pending_) return;
            lock.unlock();
            write_all(fd_, data_, size_);
            ::sync_file_range(fd_, offset_, static_cast<off_t>(size_), SYNC_FILE_RANGE_WRITE);
            offset_ += static_cast<off_t>(size_);
            lock.lock();
            pending_ = false;
            wake_.notify_all();
        }
    }
    int fd_;
    off_t offset_;
    std::mutex mutex_;
    std::condition_variable wake_;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The sealing floor: reads `src` in chunks and writes length-prefixed sealed records behind a
// 512-byte header to `dst`, through one reused context per cipher and caller-owned buffers
// (`in` of chunk bytes, `mid` of chunk + 16, `out` of 4 + chunk + 32). With `two_threads`, each
// record is written by another thread while the next is sealed, and `out` holds two records.
inline void seal_records(const std::string& algorithm, const FloorKeys& k, int src, int dst, size_t chunk,
                         unsigned char* in, unsigned char* mid, unsigned char* out_records, bool two_threads = false) {
    EvpAead aes(EVP_aes_256_gcm(), algorithm == "HYBRID" ? k.ka : k.key, true);
    EvpAead chacha(EVP_chacha20_poly1305(), algorithm == "HYBRID" ? k.kc : k.key, true);
    unsigned char nonce[12];
    const char header[512] = "SCV1";
    write_all(dst, reinterpret_cast<const unsigned char*>(header), sizeof header);
    std::optional<FloorWriteBehind> behind;
    if (two_threads) behind.emplace(dst);
    for (std::uint64_t i = 0;; ++i) {
        unsigned char* out = out_records + (two_threads ? (i % 2) * (4 + chunk + 32) : 0);
        size_t got = read_full(src, in, chunk);
        if (got == 0) break;
        marvolane::encode_chunk_nonce(k.base, i, nonce);
        size_t n;
        if (algorithm == "AESGCM") {
            n = aes.seal(nonce, in, got, out + 4);
        } else if (algorithm == "CHACHA20") {
            n = chacha.seal(nonce, in, got, out + 4);
        } else {
            size_t m = chacha.seal(nonce, in, got, mid);
            n = aes.seal(nonce, mid, m, out + 4);
        }
        out[0] = static_cast<unsigned char>(n >> 24);
        out[1] = static_cast<unsigned char>(n >> 16);
        out[2] = static_cast<unsigned char>(n >> 8);
        out[3] = static_cast<unsigned char>(n);
        if (behind)
            behind->post(out, 4 + n);
        else
            write_all(dst, out, 4 + n);
    }
}

}  // namespace bench
