// Decrypting a 1 GiB container, per algorithm: decrypt_stream_to_path beside the floor of the same
// durable work done directly (read the length-prefixed records, open each with OpenSSL into
// reused buffers, write the plaintext, fsync) and beside `age` decrypting the same data followed by
// an fsync of its output. Containers sit in the page cache. Key derivation is excluded: each
// container's file key is derived once before the timed runs into an operation key cache, as a
// folder decryption keeps it.
//
// Usage: decrypt_bench [size_mib] [runs]   (default 1024 MiB, best of 12 runs: each order twice)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "engine/cipher.h"
#include "engine/decryption.h"
#include "engine/kdf.h"
#include "engine/kdf_internal.h"
#include "engine/key_cache.h"
#include "engine/streaming.h"
#include "store/accounts.h"
#include "base/bytes.h"
#include "store/config.h"
#include "base/process.h"

namespace fs = std::filesystem;
using namespace marvolane;
using namespace bench;

namespace {

// The records the floor reads back, laid out like a container body (not timed).
void make_floor_container(const std::string& algorithm, const FloorKeys& k, const fs::path& plain,
                          const fs::path& out_path, size_t chunk) {
    std::vector<unsigned char> in(chunk), mid(chunk + 16), out(4 + chunk + 32);
    int src = ::open(plain.c_str(), O_RDONLY);
    int dst = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    seal_records(algorithm, k, src, dst, chunk, in.data(), mid.data(), out.data());
    ::fsync(dst);
    ::close(dst);
    ::close(src);
}

double floor_run(const std::string& algorithm, const FloorKeys& k, const fs::path& container,
                 const fs::path& output, size_t chunk, bool two_threads) {
    EvpAead aes(EVP_aes_256_gcm(), algorithm == "HYBRID" ? k.ka : k.key, false);
    EvpAead chacha(EVP_chacha20_poly1305(), algorithm == "HYBRID" ? k.kc : k.key, false);
    // Two plaintext buffers for the two-thread floor: one is written while the other is filled.
    std::vector<unsigned char> rec(chunk + 32), mid(chunk + 16), plain(2 * chunk);
    std::fill(rec.begin(), rec.end(), 1);  // touched once, outside the timing
    std::fill(mid.begin(), mid.end(), 1);
    std::fill(plain.begin(), plain.end(), 1);
    unsigned char nonce[12], len[4];

    auto t0 = Clock::now();
    int src = ::open(container.c_str(), O_RDONLY);
    int dst = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::lseek(src, 512, SEEK_SET);
    std::optional<FloorWriteBehind> behind;
    if (two_threads) behind.emplace(dst);
    for (std::uint64_t i = 0; read_full(src, len, 4) == 4; ++i) {
        unsigned char* out = plain.data() + (two_threads ? (i % 2) * chunk : 0);
        size_t n = size_t{len[0]} << 24 | size_t{len[1]} << 16 | size_t{len[2]} << 8 | len[3];
        if (n > rec.size() || read_full(src, rec.data(), n) != n) throw std::runtime_error("floor: short record");
        encode_chunk_nonce(k.base, i, nonce);
        size_t m;
        if (algorithm == "AESGCM") {
            m = aes.open(nonce, rec.data(), n, out);
        } else if (algorithm == "CHACHA20") {
            m = chacha.open(nonce, rec.data(), n, out);
        } else {
            size_t inner = aes.open(nonce, rec.data(), n, mid.data());
            m = chacha.open(nonce, mid.data(), inner, out);
        }
        if (behind)
            behind->post(out, m);
        else
            write_all(dst, out, m);
    }
    behind.reset();
    ::fsync(dst);
    ::close(dst);
    ::close(src);
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t size_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::int64_t size = size_mib * 1048576;
    const int runs = repetitions(argc, argv, 2, 12);
    const fs::path work = bench_home("marvolane-decrypt-bench");
    set_config("policy_min_argon2_memory_mb", "16");
    ::setenv("SECURE_FAIL_DELAY", "0", 1);

    const std::int64_t chunk = get_configured_chunk_size(size);
    const std::string profile = _build_write_kdf_profile();
    const KdfProfile parsed = _parse_kdf_profile(profile);

    const fs::path base = work / "plain.base";
    make_plaintext(base, size);

    double kdf_s = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        derive_file_key("Bench-Password-1", random_bytes(16), parsed);
        kdf_s = std::min(kdf_s, seconds_since(t));
    }

    const Age age(work);
    const fs::path age_in = work / "file.age";
    if (age.usable()) age.encrypt(base, age_in);

    UserSession session{1, "bench", SecretBytes(random_bytes(32))};
    const double mb = static_cast<double>(size) / 1e6;
    const long baseline_kib = status_kib("VmRSS:");
    const std::vector<std::string> algorithms = {"HYBRID", "AESGCM", "CHACHA20"};

    // One container per algorithm made by encrypt_file, and the floor's own records beside it.
    FloorKeys keys;
    std::map<std::string, fs::path> containers, floor_containers;
    for (const auto& algorithm : algorithms) {
        containers[algorithm] = work / ("file-" + algorithm + ".bin");
        fresh_copy(base, containers[algorithm]);
        encrypt_file({}, containers[algorithm], "Bench-Password-1", session, "bench", algorithm);
        floor_containers[algorithm] = work / ("floor-" + algorithm + ".bin");
        make_floor_container(algorithm, keys, base, floor_containers[algorithm], static_cast<size_t>(chunk));
    }

    fmt::print("decrypt_bench: {} MiB container in the page cache, chunk {} MiB, page-cache read then durable write\n",
               size_mib, chunk / 1048576);
    // Each container's file key, derived once in an untimed decryption: the timed runs share it.
    FileKeyCache read_keys;
    for (const auto& algorithm : algorithms) {
        decrypt_stream_to_path({}, containers[algorithm], "Bench-Password-1", work / "warm.bin", session.account_key,
                               &read_keys);
        remove_settled(work / "warm.bin");
    }
    const int derived_before = read_keys.derivations();
    fmt::print("key derivation excluded: profile {} ({:.3f} s per derivation), file keys derived before the timed runs\n",
               profile, kdf_s);
    fmt::print("memory budget: KDF {} MiB + 3 chunks = {} MiB above the process baseline of {} MiB\n\n",
               parsed.settings.argon_mb, parsed.settings.argon_mb + 3 * chunk / 1048576, baseline_kib / 1024);
    fmt::print("{:<9} {:>11} {:>13} {:>26} {:>6} {:>13} {:>9} {:>7}\n", "algorithm", "floor MB/s", "2-thr floor",
               "decrypt_stream_to_path MB/s", "ratio", "peak RSS MiB", "age MB/s", "vs age");

    const fs::path output = work / "out.bin";
    std::map<std::string, double> floor_best, floor2_best, dec_best;
    std::map<std::string, Spread> floor2_spread, dec_spread;
    std::map<std::string, long> peak;
    double age_s = 0;
    // Shared machines drift (the disk here varies by half from minute to minute): runs are
    // interleaved in all six orders in turn (step_order), and the best is kept for each figure.
    // Each starts with the last output's blocks already freed.
    for (int rep = 0; rep < runs; ++rep) {
        if (age.usable()) {
            remove_settled(output);
            double a = age.decrypt(age_in, output);
            if (a > 0 && (age_s == 0 || a < age_s)) age_s = a;
        }
        for (const auto& algorithm : algorithms) {
            auto floor1 = [&] {
                double f = floor_run(algorithm, keys, floor_containers[algorithm], output, static_cast<size_t>(chunk), false);
                if (!floor_best.count(algorithm) || f < floor_best[algorithm]) floor_best[algorithm] = f;
            };
            auto floor2 = [&] {
                double f2 = floor_run(algorithm, keys, floor_containers[algorithm], output, static_cast<size_t>(chunk), true);
                if (!floor2_best.count(algorithm) || f2 < floor2_best[algorithm]) floor2_best[algorithm] = f2;
                floor2_spread[algorithm].add(f2);
            };
            auto ours = [&] {
                reset_peak_rss();
                long before = status_kib("VmRSS:");
                auto t = Clock::now();
                decrypt_stream_to_path({}, containers[algorithm], "Bench-Password-1", output, session.account_key,
                                       &read_keys);
                fsync_path(output);
                double d = seconds_since(t);
                if (!dec_best.count(algorithm) || d < dec_best[algorithm]) dec_best[algorithm] = d;
                dec_spread[algorithm].add(d);
                peak[algorithm] = std::max(peak[algorithm], status_kib("VmHWM:") - std::min(before, baseline_kib));
            };
            const std::function<void()> steps[] = {floor1, floor2, ours};
            for (int step : step_order(rep)) {
                remove_settled(output);
                steps[step]();
            }
        }
    }

    bool all_ok = true;
    const double age_rate = age_s > 0 ? mb / age_s : 0;
    for (const auto& algorithm : algorithms) {
        double floor_rate = mb / floor_best[algorithm], dec_rate = mb / dec_best[algorithm];
        double floor2_rate = mb / floor2_best[algorithm];
        // Measured against the faster of the two floors.
        double ratio = dec_rate / std::max(floor_rate, floor2_rate);
        bool mem_ok = peak[algorithm] / 1024 <= parsed.settings.argon_mb + 3 * chunk / 1048576;
        bool age_ok = algorithm == "HYBRID" || age_rate == 0 || dec_rate > age_rate;
        all_ok = all_ok && mem_ok && ratio >= 0.90 && age_ok;
        fmt::print("{:<9} {:>11.0f} {:>13.0f} {:>26.0f} {:>5.0f}% {:>13.1f} {:>9.0f} {:>7}\n", algorithm, floor_rate,
                   floor2_rate, dec_rate,
                   ratio * 100, peak[algorithm] / 1024.0, age_rate,
                   age_rate > 0 ? fmt::format("{:.2f}x", dec_rate / age_rate) : std::string("n/a"));
    }
    fmt::print("\nkey derivations during the timed runs: {}\n", read_keys.derivations() - derived_before);
    print_spreads("decrypt_stream_to_path", runs, mb, algorithms, floor2_spread, dec_spread);
    fmt::print("\ntargets (>= 90% of the faster floor; faster than age for AESGCM and CHACHA20; memory within budget): {}\n",
               all_ok ? "met" : "NOT met");
    std::error_code ec;
    run_process({"chattr", "-R", "-i", work.string()});
    fs::remove_all(work, ec);
    return 0;
}
