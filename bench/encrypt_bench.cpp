// Encrypting a 1 GiB file in place, per algorithm: encrypt_file beside the floor of the same
// durable work done directly (read in chunks, seal with OpenSSL into reused buffers, write the
// records to a temporary file, fsync, rename) and beside `age` (ChaCha20-Poly1305, 64 KiB chunks)
// followed by an fsync of its output. The file sits in the page cache; every run starts from a
// fresh, already synced copy. Key derivation is excluded: encrypt_file takes its file key from an
// operation key cache filled before the timed runs, as the files of one folder operation do.
//
// Usage: encrypt_bench [size_mib] [runs]   (default 1024 MiB, best of 12 runs: each order twice)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "engine/cipher.h"
#include "engine/kdf.h"
#include "engine/kdf_internal.h"
#include "engine/key_cache.h"
#include "engine/streaming.h"
#include "store/accounts.h"
#include "base/bytes.h"
#include "store/config.h"
#include "base/process.h"
#include "store/secure_db.h"

namespace fs = std::filesystem;
using namespace marvolane;
using namespace bench;

namespace {

struct Timing {
    double total = 0;
    double loop = 0;  // reading, sealing and writing, before the flush
};

Timing floor_run(const std::string& algorithm, const fs::path& source, size_t chunk, bool two_threads) {
    const FloorKeys keys;
    // Touched before timing; room for two records for the two-thread floor.
    std::vector<unsigned char> in(chunk, 1), mid(chunk + 16, 1), out(2 * (4 + chunk + 32), 1);

    fs::path temp = source;
    temp += ".floor-tmp";
    auto t0 = Clock::now();
    int src = ::open(source.c_str(), O_RDONLY);
    int dst = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    seal_records(algorithm, keys, src, dst, chunk, in.data(), mid.data(), out.data(), two_threads);
    double loop = seconds_since(t0);
    ::fsync(dst);
    ::close(dst);
    ::close(src);
    fs::rename(temp, source);
    fsync_path(source.parent_path());
    return {seconds_since(t0), loop};
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t size_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::int64_t size = size_mib * 1048576;
    const int runs = repetitions(argc, argv, 2, 12);

    const fs::path work = bench_home("marvolane-encrypt-bench");
    set_config("policy_min_argon2_memory_mb", "16");

    const std::int64_t chunk = get_configured_chunk_size(size);
    const std::string profile = _build_write_kdf_profile();
    const KdfProfile parsed = _parse_kdf_profile(profile);

    // The plaintext, kept in the page cache.
    const fs::path base = work / "plain.base";
    make_plaintext(base, size);

    // One derivation under the same profile, shown for reference.
    double kdf_s = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        derive_file_key("Bench-Password-1", random_bytes(16), parsed);
        kdf_s = std::min(kdf_s, seconds_since(t));
    }

    const Age age(work);

    UserSession session{1, "bench", SecretBytes(random_bytes(32))};
    const double mb = static_cast<double>(size) / 1e6;
    const long baseline_kib = status_kib("VmRSS:");

    fmt::print("encrypt_bench: {} MiB file in the page cache, chunk {} MiB, page-cache read then durable write\n",
               size_mib, chunk / 1048576);
    // The file key, derived once here: the timed runs share it.
    FileKeyCache keys;
    keys.write_key("Bench-Password-1", profile);
    EncryptOptions options;
    options.watermark_text = "bench";
    options.keys = &keys;
    fmt::print("key derivation excluded: profile {} ({:.3f} s per derivation), file key derived before the timed runs\n",
               profile, kdf_s);
    fmt::print("memory budget: KDF {} MiB + 3 chunks = {} MiB above the process baseline of {} MiB\n\n",
               parsed.settings.argon_mb, parsed.settings.argon_mb + 3 * chunk / 1048576, baseline_kib / 1024);
    fmt::print("{:<9} {:>11} {:>13} {:>17} {:>6} {:>13} {:>9} {:>7}   {}\n", "algorithm", "floor MB/s", "2-thr floor",
               "encrypt_file MB/s", "ratio", "peak RSS MiB", "age MB/s", "vs age",
               "seconds loop/total: floor, 2-thr floor, encrypt_file");

    const fs::path target = work / "file.bin";
    auto run_age = [&]() -> double {
        fresh_copy(base, target);
        double s = age.encrypt(target, work / "file.age");
        fs::remove(work / "file.age");
        return s;
    };

    // Shared machines drift (the disk here varies by half from minute to minute): runs are
    // interleaved in all six orders in turn (step_order), and the best is kept for each figure.
    const std::vector<std::string> algorithms = {"HYBRID", "AESGCM", "CHACHA20"};
    std::map<std::string, Timing> floor_best, floor2_best, enc_best;
    std::map<std::string, Spread> floor2_spread, enc_spread;
    std::map<std::string, long> peak;
    double age_s = 0;
    Clock::time_point loop_end;
    const OperationContext ctx([&](const ProgressReport& r) {
        if (r.processed >= r.total) loop_end = Clock::now();
    });
    for (int rep = 0; rep < runs; ++rep) {
        double a = run_age();
        if (a > 0 && (age_s == 0 || a < age_s)) age_s = a;
        for (const auto& algorithm : algorithms) {
            auto floor1 = [&] {
                Timing f = floor_run(algorithm, target, static_cast<size_t>(chunk), false);
                if (!floor_best.count(algorithm) || f.total < floor_best[algorithm].total) floor_best[algorithm] = f;
            };
            auto floor2 = [&] {
                Timing f2 = floor_run(algorithm, target, static_cast<size_t>(chunk), true);
                if (!floor2_best.count(algorithm) || f2.total < floor2_best[algorithm].total) floor2_best[algorithm] = f2;
                floor2_spread[algorithm].add(f2.total);
            };
            auto ours = [&] {
                reset_peak_rss();
                long before = status_kib("VmRSS:");
                auto t = Clock::now();
                options.algorithm = algorithm;
                encrypt_file(ctx, target, "Bench-Password-1", session, options);
                Timing e{seconds_since(t), std::chrono::duration<double>(loop_end - t).count()};
                if (!enc_best.count(algorithm) || e.total < enc_best[algorithm].total) enc_best[algorithm] = e;
                enc_spread[algorithm].add(e.total);
                peak[algorithm] = std::max(peak[algorithm], status_kib("VmHWM:") - std::min(before, baseline_kib));
                // The container is guarded (immutable); clear that before the next copy.
                run_process({"chattr", "-i", target.string()});
            };
            const std::function<void()> steps[] = {floor1, floor2, ours};
            for (int step : step_order(rep)) {
                fresh_copy(base, target);
                steps[step]();
            }
            fs::remove(target);
        }
    }

    bool all_ok = true;
    const double age_rate = age_s > 0 ? mb / age_s : 0;
    for (const auto& algorithm : algorithms) {
        double floor_rate = mb / floor_best[algorithm].total, enc_rate = mb / enc_best[algorithm].total;
        double floor2_rate = mb / floor2_best[algorithm].total;
        // Measured against the faster of the two floors.
        double ratio = enc_rate / std::max(floor_rate, floor2_rate);
        bool mem_ok = peak[algorithm] / 1024 <= parsed.settings.argon_mb + 3 * chunk / 1048576;
        bool rate_ok = ratio >= 0.90;
        bool age_ok = algorithm == "HYBRID" || age_rate == 0 || enc_rate > age_rate;
        all_ok = all_ok && mem_ok && rate_ok && age_ok;
        fmt::print("{:<9} {:>11.0f} {:>13.0f} {:>17.0f} {:>5.0f}% {:>13.1f} {:>9.0f} {:>7}   {:.2f}/{:.2f}, {:.2f}/{:.2f}, {:.2f}/{:.2f}\n",
                   algorithm, floor_rate, floor2_rate, enc_rate, ratio * 100, peak[algorithm] / 1024.0, age_rate,
                   age_rate > 0 ? fmt::format("{:.2f}x", enc_rate / age_rate) : std::string("n/a"),
                   floor_best[algorithm].loop, floor_best[algorithm].total, floor2_best[algorithm].loop,
                   floor2_best[algorithm].total, enc_best[algorithm].loop, enc_best[algorithm].total);
    }
    fmt::print("\nkey derivations during the timed runs: {}\n", keys.derivations() - 1);
    print_spreads("encrypt_file", runs, mb, algorithms, floor2_spread, enc_spread);
    fmt::print("\ntargets (>= 90% of the faster floor; faster than age for AESGCM and CHACHA20; memory within budget): {}\n",
               all_ok ? "met" : "NOT met");
    std::error_code ec;
    run_process({"chattr", "-R", "-i", work.string()});
    fs::remove_all(work, ec);
    return 0;
}
