// Encrypting a folder as one operation and decrypting it again (encrypt_item, then
// decrypt_item_permanent), beside the floor of the same durable work done directly per file in the
// same run: read the plaintext, seal it as records (HYBRID, one reused context per cipher), write
// a temp file, fsync it, rename it over the file, fsync the folder; and the reverse.
//
// Two folders: many 4 KiB files and fewer 1 MiB files. The key derivation is part of the
// operation's time (one per operation); its time under the same profile is printed beside.
// Target: the folder operation within 3 x the floor's durable work plus one derivation, and the
// peak resident memory within the derivation memory plus 3 chunks.
//
// Usage: folder_bench [small_files] [large_files]   (default 1000 and 100)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "base/operation.h"
#include "base/process.h"
#include "engine/decryption.h"
#include "engine/items.h"
#include "engine/kdf.h"
#include "engine/kdf_internal.h"
#include "engine/streaming.h"
#include "store/accounts.h"
#include "store/config.h"

namespace fs = std::filesystem;
using namespace marvolane;
using namespace bench;

namespace {

constexpr const char* kPassword = "Bench-Password-1";

// The floor's durable replace of one file by `n` bytes of `data`.
void durable_replace(const fs::path& file, const unsigned char* data, size_t n) {
    fs::path temp = file;
    temp += ".floor-tmp";
    int dst = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (dst < 0) throw std::runtime_error("open " + temp.string());
    write_all(dst, data, n);
    ::fsync(dst);
    ::close(dst);
    fs::rename(temp, file);
    fsync_path(file.parent_path());
}

// Encrypts then decrypts every file of `folder` the floor's way; gives the seconds of each pass.
std::pair<double, double> floor_folder(const std::vector<fs::path>& files, size_t max_size) {
    const FloorKeys k;
    std::vector<unsigned char> in(max_size + 64, 1), mid(max_size + 64, 1), out(max_size + 64, 1);
    unsigned char nonce[12];
    auto t0 = Clock::now();
    for (const auto& f : files) {
        EvpAead aes(EVP_aes_256_gcm(), k.ka, true);
        EvpAead chacha(EVP_chacha20_poly1305(), k.kc, true);
        int src = ::open(f.c_str(), O_RDONLY);
        size_t got = read_full(src, in.data(), max_size);
        ::close(src);
        marvolane::encode_chunk_nonce(k.base, 0, nonce);
        size_t m = chacha.seal(nonce, in.data(), got, mid.data());
        size_t n = aes.seal(nonce, mid.data(), m, out.data());
        durable_replace(f, out.data(), n);
    }
    double enc = seconds_since(t0);
    t0 = Clock::now();
    for (const auto& f : files) {
        EvpAead aes(EVP_aes_256_gcm(), k.ka, false);
        EvpAead chacha(EVP_chacha20_poly1305(), k.kc, false);
        int src = ::open(f.c_str(), O_RDONLY);
        size_t got = read_full(src, in.data(), max_size + 64);
        ::close(src);
        marvolane::encode_chunk_nonce(k.base, 0, nonce);
        size_t m = aes.open(nonce, in.data(), got, mid.data());
        size_t n = chacha.open(nonce, mid.data(), m, out.data());
        durable_replace(f, out.data(), n);
    }
    return {enc, seconds_since(t0)};
}

std::vector<fs::path> make_folder(const fs::path& folder, int count, size_t size) {
    fs::create_directories(folder);
    Bytes block = random_bytes(size);
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        fs::path p = folder / fmt::format("file-{:05}.bin", i);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        block[0] = static_cast<std::uint8_t>(i);
        write_all(fd, block.data(), block.size());
        ::close(fd);
        files.push_back(p);
    }
    ::sync();
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    const int small_count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int large_count = argc > 2 ? std::atoi(argv[2]) : 100;

    const fs::path work = bench_home("marvolane-folder-bench");
    set_config("policy_min_argon2_memory_mb", "16");
    const std::string profile = _build_write_kdf_profile();
    const KdfProfile parsed = _parse_kdf_profile(profile);
    double kdf_s = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        derive_file_key(kPassword, random_bytes(16), parsed);
        kdf_s = std::min(kdf_s, seconds_since(t));
    }
    UserSession session{1, "bench", SecretBytes(random_bytes(32))};
    const OperationContext ctx;
    const long baseline_kib = status_kib("VmRSS:");

    fmt::print("folder_bench: one folder encryption, then one folder decryption, HYBRID, beside the floor's\n"
               "per-file durable work (read, seal, write temp, fsync, rename, fsync folder) in the same run\n");
    fmt::print("key derivation included once per operation: profile {} ({:.3f} s per derivation)\n\n", profile, kdf_s);
    fmt::print("{:<14} {:>9} {:>10} {:>12} {:>7} {:>9} {:>10} {:>12} {:>7} {:>9} {:>10}\n", "folder", "floor enc",
               "encrypt s", "per file ms", "x floor", "floor dec", "decrypt s", "per file ms", "x floor", "peak MiB",
               "budget MiB");

    bool all_ok = true;
    struct Case {
        const char* name;
        int count;
        size_t size;
    };
    for (const Case& c : {Case{"4 KiB files", small_count, 4096}, Case{"1 MiB files", large_count, 1u << 20}}) {
        if (c.count <= 0) continue;
        const fs::path floor_dir = work / fmt::format("floor-{}", c.size);
        const fs::path dir = work / fmt::format("folder-{}", c.size);
        auto floor_files = make_folder(floor_dir, c.count, c.size);
        auto [floor_enc, floor_dec] = floor_folder(floor_files, c.size);
        make_folder(dir, c.count, c.size);
        const std::int64_t chunk = get_configured_chunk_size(static_cast<std::int64_t>(c.size));

        reset_peak_rss();
        const long before = status_kib("VmRSS:");
        auto t = Clock::now();
        const int done = encrypt_item(ctx, dir, session, kPassword);
        const double enc = seconds_since(t);
        t = Clock::now();
        decrypt_item_permanent(ctx, dir, kPassword, session);
        const double dec = seconds_since(t);
        const long peak = status_kib("VmHWM:") - std::min(before, baseline_kib);
        if (done != c.count) fmt::print("  (encrypted {} of {} files)\n", done, c.count);

        const double budget_mib = static_cast<double>(parsed.settings.argon_mb) + 3.0 * static_cast<double>(chunk) / 1048576;
        const bool ok = enc <= 3 * floor_enc + kdf_s && dec <= 3 * floor_dec + kdf_s && peak / 1024.0 <= budget_mib;
        all_ok = all_ok && ok;
        fmt::print("{:<14} {:>9.3f} {:>10.3f} {:>12.2f} {:>7.2f} {:>9.3f} {:>10.3f} {:>12.2f} {:>7.2f} {:>9.1f} {:>10.1f}\n",
                   fmt::format("{} x {}", c.count, c.name), floor_enc, enc, 1000 * enc / c.count,
                   (enc - kdf_s) / floor_enc, floor_dec, dec, 1000 * dec / c.count, (dec - kdf_s) / floor_dec,
                   peak / 1024.0, budget_mib);
    }
    fmt::print("\n'x floor' is (operation - one derivation) / floor. targets (<= 3 x floor + one derivation; memory "
               "within budget): {}\n",
               all_ok ? "met" : "NOT met");
    std::error_code ec;
    run_process({"chattr", "-R", "-i", work.string()});
    fs::remove_all(work, ec);
    return 0;
}
