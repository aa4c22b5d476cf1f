// Engine benchmark: each figure is printed beside a floor measured in the same run with the same
// libraries, since absolute numbers drift on shared machines.
//  - derive_file_key (default profile) vs Argon2id, scrypt and PBKDF2 timed alone (target <= 1.1x sum)
//  - sealing/opening 32 MiB buffers per algorithm vs raw OpenSSL EVP on reused buffers (target >= 0.95x)
#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "engine/cipher.h"
#include "engine/cipher_internal.h"
#include "engine/kdf.h"

using namespace marvolane;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time on a monotonic clock, not CPU time: Argon2 lanes running on several threads count
// once, as a caller would wait for them.
double seconds_of(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of `runs`: the least disturbed run is the best estimate of the cost.
double best_of(int runs, const std::function<void()>& f) {
    // Any real run is shorter than 1e30 seconds, so the first one replaces it; `runs` must be at
    // least 1.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(f));
    return best;
}

// Owns one context, keyed once in the constructor and then reused, so the floor pays for a new
// nonce per message but not for key setup. The destructor frees the context, so an instance must
// not be copied.
struct Evp {
    EVP_CIPHER_CTX* ctx;
    explicit Evp(const EVP_CIPHER* c, const std::uint8_t* key, int enc) : ctx(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, enc);
    }
    ~Evp() { EVP_CIPHER_CTX_free(ctx); }
    // Writes n bytes of ciphertext and then the 16-byte tag, so `out` needs n + 16 bytes; n must
    // fit in an int.
    void seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        int len = 0;
        // The null cipher and key keep those given to the constructor; only the nonce changes and
        // the authentication state restarts.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx, out + n, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
    }
};

}  // namespace

// `--quick` counts only as the first argument. The ratios are printed beside their targets but do
// not affect the exit status, which is 0 either way.
int main(int argc, char** argv) {
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int runs = quick ? 2 : 5;
    std::printf("engine_bench (%u hardware threads)\n\n", std::thread::hardware_concurrency());

    // ---- Key derivation, default profile ----
    const std::string password = "Correct-Horse-Battery-1";
    Bytes salt(16, 0x42);
    KdfSettings d;  // 128 MiB, 4 passes, 4 lanes; scrypt 16384/8/1; PBKDF2 240000
    // hardware_concurrency() may report 0 when the count is unknown, hence the lower bound of 1;
    // more than 4 threads would find no lane to work on. So 0 gives 1, 2 gives 2 and 16 gives 4.
    // The thread count changes the speed, not the hash.
    unsigned threads = std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency()));
    std::uint8_t out[32];
    // The costs in these three floors are written out by hand and must follow the defaults of
    // KdfSettings, or the ratio would compare different amounts of work.
    double argon = best_of(runs, [&] {
        argon2_context c{};
        c.out = out;
        c.outlen = 32;
        c.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
        c.pwdlen = static_cast<std::uint32_t>(password.size());
        c.salt = salt.data();
        c.saltlen = 16;
        c.t_cost = 4;
        // Counted in KiB: 128 * 1024 = 131072 KiB, which is 128 MiB.
        c.m_cost = 128 * 1024;
        c.lanes = 4;
        c.threads = threads;
        c.version = ARGON2_VERSION_13;
        argon2_ctx(&c, Argon2_id);
    });
    double scrypt = best_of(runs, [&] {
        // 64 MiB is the memory ceiling, above which the call fails instead of running. These
        // parameters need about 128 * 8 * 16384 bytes = 16 MiB.
        EVP_PBE_scrypt(password.data(), password.size(), salt.data(), 16, 16384, 8, 1, 64u << 20, out, 32);
    });
    double pbkdf2 = best_of(runs, [&] {
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), 16, 240000, EVP_sha256(), 32, out);
    });
    KdfProfile profile{"MULTI_V1", d};
    double derive = best_of(runs, [&] { derive_file_key(password, salt, profile); });
    // Adds the three as if run one after another; a derivation that overlapped them could come out
    // below 1.00x.
    double sum = argon + scrypt + pbkdf2;
    std::printf("key derivation (default profile, best of %d)\n", runs);
    std::printf("  Argon2id alone (libargon2, %u threads)  %8.1f ms\n", threads, argon * 1e3);
    std::printf("  scrypt alone (OpenSSL)                  %8.1f ms\n", scrypt * 1e3);
    std::printf("  PBKDF2-HMAC-SHA256 alone (OpenSSL)      %8.1f ms\n", pbkdf2 * 1e3);
    std::printf("  floor: sum of the three                 %8.1f ms\n", sum * 1e3);
    std::printf("  derive_file_key                         %8.1f ms   ratio %.2fx (target <= 1.10x)\n\n",
                derive * 1e3, derive / sum);

    // ---- Sealing 32 MiB buffers ----
    const std::size_t n = 32u << 20;
    const int reps = quick ? 4 : 12;
    // HYBRID adds two 16-byte tags, hence n + 32; `inner` holds the first layer with its single
    // tag.
    Bytes plain(n), sealed(n + 32), opened(n + 32), inner(n + 16), raw_out(n + 32);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 131);
    SecretBytes key(Bytes(32, 0x11));
    Bytes nonce(12, 0x22);
    // The floor takes its two HYBRID keys from the engine's own derivation, done here so that it
    // stays outside the timed part.
    auto ka_kc = _derive_hybrid_subkeys(key);
    Evp raw_aes(EVP_aes_256_gcm(), key.data(), 1), raw_chacha(EVP_chacha20_poly1305(), key.data(), 1);
    Evp raw_ka(EVP_aes_256_gcm(), ka_kc.first.data(), 1), raw_kc(EVP_chacha20_poly1305(), ka_kc.second.data(), 1);
    // Warm every buffer once so the floor and the engine see the same (reused) memory.
    for (auto* b : {&sealed, &opened, &inner, &raw_out}) std::memset(b->data(), 0, b->size());

    // One untimed call comes first, then the best of three batches. With 12 repetitions a batch
    // covers 402,653,184 bytes, so 0.1 s gives about 4027 MB/s (decimal megabytes).
    auto rate = [&](const std::function<void()>& f) {
        f();
        double t = best_of(3, [&] {
            for (int r = 0; r < reps; ++r) f();
        });
        return static_cast<double>(n) * reps / t / 1e6;
    };
    std::printf("sealing 32 MiB buffers (MB/s, reused buffers)\n");
    std::printf("  %-9s %12s %12s %8s %12s\n", "algorithm", "engine seal", "EVP floor", "ratio", "engine open");
    for (auto alg : SUPPORTED_ALGORITHMS) {
        AeadCipher cipher(alg, key);
        // An algorithm without a branch below keeps a floor of 0, and its ratio prints as
        // infinity.
        double floor = 0;
        if (alg == "AESGCM") floor = rate([&] { raw_aes.seal(nonce.data(), plain.data(), n, raw_out.data()); });
        if (alg == "CHACHA20") floor = rate([&] { raw_chacha.seal(nonce.data(), plain.data(), n, raw_out.data()); });
        if (alg == "HYBRID")
            floor = rate([&] {
                // The ChaCha20-Poly1305 tag is part of what AES-GCM seals, so the second layer
                // takes n + 16 bytes and leaves n + 32.
                raw_kc.seal(nonce.data(), plain.data(), n, inner.data());
                raw_ka.seal(nonce.data(), inner.data(), n + 16, raw_out.data());
            });
        double mine = rate([&] { cipher.seal(nonce.data(), 12, plain.data(), n, sealed.data()); });
        // Opens what the last seal call left in `sealed`, so it has to be measured after sealing
        // and with the same nonce.
        double open = rate([&] { cipher.open(nonce.data(), 12, sealed.data(), n + cipher.overhead(), opened.data()); });
        std::printf("  %-9s %12.0f %12.0f %7.2fx %12.0f\n", std::string(alg).c_str(), mine, floor, mine / floor, open);
    }
    std::printf("  (target: engine seal >= 0.95x of the floor; HYBRID's floor is the two layers in series)\n");
    return 0;
}
