// Store benchmark: read-only and one-row-write units of work against databases of about 100 KB,
// 1 MB and 10 MB, beside the floor of the same work done directly (encrypt the image already in
// memory, write, fsync, rename, fsync the folder).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/secure_db.h"

namespace fs = std::filesystem;
using namespace marvolane;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The median keeps a few slow flushes from moving the figure. For an even count it takes the upper
// of the two middle values: 40 runs give v[20], 15 give v[7]. `runs` must be at least 1.
template <typename F>
double median_ms(int runs, F&& f) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        f();
        v.push_back(ms_since(t));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The floor: the image is already serialised in memory; encrypt into a reused buffer and replace the file.
double floor_ms(const fs::path& dir, const std::vector<unsigned char>& image, int runs) {
    // main takes the same 47 + 16 bytes off the store file's size, so the floor writes exactly as
    // many bytes as that file holds.
    std::vector<unsigned char> out(47 + image.size() + 16);
    unsigned char key[32] = {1}, nonce[12] = {2};
    fs::path target = dir / "floor.db", tmp = dir / "floor.db.tmp";
    return median_ms(runs, [&] {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce);
        EVP_EncryptUpdate(c, out.data() + 47, &len, image.data(), static_cast<int>(image.size()));
        EVP_EncryptFinal_ex(c, out.data() + 47 + len, &len);
        // ChaCha20 output is as long as its input, so the tag goes directly behind the image.
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 47 + image.size());
        EVP_CIPHER_CTX_free(c);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, out.data(), out.size()) < 0) std::abort();
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
        // The file's fsync covers its contents only; the new name is an entry in the folder, which
        // needs its own flush to survive a crash.
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(dfd);
        ::close(dfd);
    });
}

}  // namespace

int main() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char templ[] = "/tmp/mv-store-bench.XXXXXX";
    fs::path dir = mkdtemp(templ);
    // Must come before the first store call, so that the database lands in the scratch folder and
    // not in the caller's home.
    setenv("HOME", dir.c_str(), 1);
    unsetenv("LOCALAPPDATA");
    unsetenv("APPDATA");
    unsetenv("SECURE_DB_PATH");

    std::printf("%-8s %14s %14s %14s %12s %12s\n", "size", "read-only ms", "1-row write ms", "floor ms", "write/floor",
                "write/read");
    for (std::size_t size : {std::size_t(100) << 10, std::size_t(1) << 20, std::size_t(10) << 20}) {
        // Each size starts from nothing on disk and in the process; the plain CREATE TABLE
        // statements below would fail on a database left by the previous size.
        fs::remove_all(dir / ".marvolane");
        reset_store_caches_for_tests();
        with_connection([&](EncryptedSQLiteConnection& c) {
            c.execute("CREATE TABLE pad (x BLOB)");
            c.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)");
            c.execute("INSERT INTO kv VALUES ('n', 0)");
            // Fills in 64 KiB blobs, the last one cut to the remainder: 100 KiB becomes 64 and 36
            // KiB.
            for (std::size_t done = 0; done < size; done += 64 << 10)
                c.execute("INSERT INTO pad VALUES (randomblob(?))", {std::int64_t(std::min<std::size_t>(64 << 10, size - done))});
        });
        const int runs = size > (4u << 20) ? 15 : 40;
        double read_ms = median_ms(runs, [] {
            with_connection([](EncryptedSQLiteConnection& c) { c.query_one("SELECT v FROM kv WHERE k = 'n'"); });
        });
        // Counting up gives the row a new value in every run, so each unit of work has a real
        // change to store.
        double write_ms = median_ms(runs, [] {
            with_connection([](EncryptedSQLiteConnection& c) { c.execute("UPDATE kv SET v = v + 1 WHERE k = 'n'"); });
        });
        // Sized after the writes, from the file as it then stands: 1,048,639 bytes give an image
        // of 1,048,576. Its zero contents do not matter, since the cipher's speed does not depend
        // on the data.
        std::vector<unsigned char> image(fs::file_size(get_db_path()) - 47 - 16);
        double fl = floor_ms(dir, image, runs);
        std::printf("%-8s %14.2f %14.2f %14.2f %12.2f %12.1f\n",
                    size < (1u << 20) ? "100 KB" : size < (4u << 20) ? "1 MB" : "10 MB", read_ms, write_ms, fl,
                    write_ms / fl, write_ms / read_ms);
    }
    fs::remove_all(dir);
    return 0;
}
