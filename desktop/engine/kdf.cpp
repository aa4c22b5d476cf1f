/*
 * Turns a password and salt into a file key under a profile, which is a base name plus seven cost
 * settings. Environment values come in unbounded, the policy floor can raise the Argon2id memory,
 * and parsing then lays the settings named in the profile text over that starting point. Low
 * values are lifted silently by apply_bounds, while excessive ones are refused by check_kdf_cost,
 * which derive_file_key runs before it spends any work. The Argon2id result is the key for the
 * base ARGON2ID; every other base adds scrypt and PBKDF2 and hashes the three results together. A
 * change to how text becomes settings therefore changes the resulting keys.
 */
#include "engine/kdf.h"
#include "base/openssl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/thread.h>
#else
#include <sys/mman.h>
#endif

#include "engine/text_util.h"

namespace marvolane {

using namespace engine_text;

namespace {

constexpr std::int64_t kArgonMinMb = 16;
constexpr std::int64_t kArgonMaxMb = 512;

// Whole number with an optional sign; saturates instead of overflowing so that an absurd value is
// caught by the bounds and the cost ceiling rather than wrapping around.
std::optional<std::int64_t> parse_whole(std::string_view text) {
    // A lone sign, an inner blank or a decimal point gives nullopt, so callers can tell a bad
    // number from zero. "-12" becomes -12 and "+7" becomes 7.
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // The test runs before the multiplication, because signed overflow is undefined. At v =
        // 922337203685477580 a digit 7 still fits and gives exactly the maximum, while 8
        // saturates. Once saturated, v stays there for further digits, and its negation is still
        // representable.
        v = (v > (limit - d) / 10) ? limit : v * 10 + d;
    }
    return negative ? -v : v;
}

// Range is not judged here: "-5" is returned as -5 and lifted later by apply_bounds.
std::int64_t env_whole(const char* name, std::int64_t fallback) {
    const char* raw = std::getenv(name);
    if (!raw || trim(raw).empty()) return fallback;
    auto v = parse_whole(raw);
    if (!v) throw Error(std::string(name) + " must be a whole number");
    return *v;
}

// Only argon_mb has an upper bound here, so 4096 becomes 512. The others get floors alone:
// argon_lanes=500 passes unchanged and is refused by check_kdf_cost, as is scrypt_n=1500, which is
// not a power of two. Moving a floor changes the key for any profile text whose value lies below
// it.
void apply_bounds(KdfSettings& s) {
    s.argon_mb = std::clamp(s.argon_mb, kArgonMinMb, kArgonMaxMb);
    s.argon_iter = std::max<std::int64_t>(s.argon_iter, 1);
    s.argon_lanes = std::max<std::int64_t>(s.argon_lanes, 1);
    s.scrypt_n = std::max<std::int64_t>(s.scrypt_n, 1024);
    s.scrypt_r = std::max<std::int64_t>(s.scrypt_r, 1);
    s.scrypt_p = std::max<std::int64_t>(s.scrypt_p, 1);
    s.pbkdf2_iter = std::max<std::int64_t>(s.pbkdf2_iter, 100000);
}

// Maps a lower-case name to its field, or null for an unknown name. The pointer aims into s and is
// valid only while s lives. The names must match those written by format_kdf_profile, or a written
// setting would be ignored when read back.
std::int64_t* setting_slot(KdfSettings& s, std::string_view key) {
    if (key == "argon_mb") return &s.argon_mb;
    if (key == "argon_iter") return &s.argon_iter;
    if (key == "argon_lanes") return &s.argon_lanes;
    if (key == "scrypt_n") return &s.scrypt_n;
    if (key == "scrypt_r") return &s.scrypt_r;
    if (key == "scrypt_p") return &s.scrypt_p;
    if (key == "pbkdf2_iter") return &s.pbkdf2_iter;
    return nullptr;
}

#if OPENSSL_VERSION_NUMBER < 0x30200000L
// The Argon2id matrix (128 MiB by default) is fresh memory on every derivation; first-touch page
// faults cost about a third of the run on small machines. A 2 MiB-aligned mapping advised for
// huge pages faults in far faster. libargon2 wipes the matrix before handing it back.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

int argon2_allocate(std::uint8_t** memory, std::size_t bytes) {
    // One extra huge page leaves room to move the start up to a 2 MiB boundary, at most 2 MiB
    // minus one byte away, and still fit all the bytes behind it.
    std::size_t span = bytes + kHugePage;
    void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        *memory = nullptr;
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    auto addr = reinterpret_cast<std::uintptr_t>(base);
    // Rounds up to a multiple of 2 MiB. An address ending in 0x301000 moves to 0x400000, leaving a
    // head of 0xFF000 bytes to unmap; an aligned address stays where it is.
    std::uintptr_t aligned = (addr + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    // Give back the unused head and tail so that only `bytes` (rounded to pages) stay mapped.
    if (aligned > addr) munmap(base, aligned - addr);
    std::size_t tail_start = aligned + bytes;
    std::size_t page = 4096;
    // munmap needs a page-aligned start, so the page holding the last requested byte is kept
    // whole.
    tail_start = (tail_start + page - 1) & ~(page - 1);
    if (addr + span > tail_start) munmap(reinterpret_cast<void*>(tail_start), addr + span - tail_start);
#ifdef MADV_HUGEPAGE
    // This is only a hint. Its result is ignored because the mapping works with ordinary pages
    // too.
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
    *memory = reinterpret_cast<std::uint8_t*>(aligned);
    return ARGON2_OK;
}

// munmap rounds the length up to whole pages, which matches what argon2_allocate left mapped. It
// must stay paired with that function, since the memory does not come from malloc.
void argon2_deallocate(std::uint8_t* memory, std::size_t bytes) {
    if (memory) munmap(memory, bytes);
}
#endif

}  // namespace

// The numbers stay unbounded here; current_kdf_settings applies the policy floor and the bounds
// later.
KdfEnvironment read_kdf_environment() {
    KdfEnvironment env;
    KdfSettings& s = env.settings;
    s.argon_mb = env_whole("SECURE_ARGON2_MEMORY_MB", 128);
    s.argon_iter = env_whole("SECURE_ARGON2_ITERATIONS", 4);
    s.argon_lanes = env_whole("SECURE_ARGON2_LANES", 4);
    s.scrypt_n = env_whole("SECURE_SCRYPT_N", 16384);
    s.scrypt_r = env_whole("SECURE_SCRYPT_R", 8);
    s.scrypt_p = env_whole("SECURE_SCRYPT_P", 1);
    s.pbkdf2_iter = env_whole("SECURE_PBKDF2_ITERATIONS", 240000);
    const char* profile = std::getenv("SECURE_KDF_PROFILE");
    // Upper-casing the whole text also changes any setting names in it, which is harmless to the
    // parser because it lower-cases each key before the lookup.
    std::string p = upper(trim(profile ? profile : ""));
    env.default_profile = p.empty() ? "MULTI_V1" : p;
    return env;
}

// The floor can raise memory but not lower it, and the bounds come last: 128 with a floor of 256
// gives 256, while a floor of 1000 ends at 512.
KdfSettings current_kdf_settings(const KdfEnvironment& env, int policy_floor_mb) {
    KdfSettings s = env.settings;
    s.argon_mb = std::max<std::int64_t>(env.settings.argon_mb, policy_floor_mb);
    apply_bounds(s);
    return s;
}

// The first non-empty piece is the base, and later pieces are key=value settings over `current`.
// With "multi_v1|argon_mb=64|foo=1|scrypt_r=x" the base is MULTI_V1, argon_mb is 64, foo is
// ignored and scrypt_r keeps its starting value. If a key is repeated, the last readable value
// wins.
KdfProfile parse_kdf_profile(std::string_view profile, std::string_view default_profile,
                             const KdfSettings& current) {
    std::string_view text = profile;
    if (trim(text).empty()) text = default_profile;
    if (trim(text).empty()) text = "MULTI_V1";
    std::vector<std::string_view> pieces;
    for (auto piece : split(trim(text), '|')) {
        piece = trim(piece);
        if (!piece.empty()) pieces.push_back(piece);
    }
    KdfProfile out;
    out.base = pieces.empty() ? std::string("MULTI_V1") : upper(pieces[0]);
    // A setting the text omits keeps the caller's value, so a short profile gives the same key
    // only under the same starting settings.
    out.settings = current;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto eq = pieces[i].find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = lower(trim(pieces[i].substr(0, eq)));
        std::int64_t* slot = setting_slot(out.settings, key);
        if (!slot) continue;
        if (auto v = parse_whole(pieces[i].substr(eq + 1))) *slot = *v;
    }
    // Bounds run after the overlay so that values from the text are held to them as well.
    apply_bounds(out.settings);
    return out;
}

// Names all seven settings, so reading the text back does not depend on the environment of the
// reader.
std::string format_kdf_profile(const KdfProfile& p) {
    const KdfSettings& s = p.settings;
    return p.base + "|argon_mb=" + std::to_string(s.argon_mb) + "|argon_iter=" + std::to_string(s.argon_iter) +
           "|argon_lanes=" + std::to_string(s.argon_lanes) + "|scrypt_n=" + std::to_string(s.scrypt_n) +
           "|scrypt_r=" + std::to_string(s.scrypt_r) + "|scrypt_p=" + std::to_string(s.scrypt_p) +
           "|pbkdf2_iter=" + std::to_string(s.pbkdf2_iter);
}

// Cost settings other than memory come from the profile over the current settings. Memory is
// always recomputed, whatever the profile asks for.
std::string build_write_kdf_profile(std::string_view profile, const KdfEnvironment& env, int policy_floor_mb) {
    KdfProfile p = parse_kdf_profile(profile, env.default_profile, current_kdf_settings(env, policy_floor_mb));
    std::int64_t preferred = std::clamp<std::int64_t>(env.settings.argon_mb, 64, 128);
    std::int64_t floor = std::max<std::int64_t>(policy_floor_mb, kArgonMinMb);
    // An environment value of 512 with no policy floor gives 128, since the preference stops
    // there; a value of 16 with a floor of 256 gives 256. Only the policy can push new containers
    // above 128.
    p.settings.argon_mb = std::clamp(std::max(floor, preferred), kArgonMinMb, kArgonMaxMb);
    // derive_file_key treats an unknown base as the combined scheme, so the recorded name is made
    // to say so.
    if (p.base != "ARGON2ID" && p.base != "MULTI_V1") p.base = "MULTI_V1";
    // Never write a container that this program would refuse to open.
    check_kdf_cost(p.settings);
    return format_kdf_profile(p);
}

void check_kdf_cost(const KdfSettings& s) {
    // A power of two shares no bit with its predecessor: 16384 & 16383 is 0, while 1500 & 1499 is
    // not. Testing for a positive value first keeps zero out and avoids overflow in the
    // subtraction.
    bool n_power_of_two = s.scrypt_n > 0 && (s.scrypt_n & (s.scrypt_n - 1)) == 0;
    bool positive = s.argon_mb >= 1 && s.argon_iter >= 1 && s.argon_lanes >= 1 && s.scrypt_r >= 1 && s.scrypt_p >= 1 &&
                    s.pbkdf2_iter >= 1;
    // The order matters: each factor is limited before the products are formed, so these cannot
    // overflow. N = 2^20 with r = 8 gives exactly 2^30 bytes and passes; r = 9 is refused.
    bool ok = positive && s.argon_iter <= KdfCeiling::argon_iter && s.argon_lanes <= KdfCeiling::argon_lanes &&
              s.argon_mb <= kArgonMaxMb && s.scrypt_n <= KdfCeiling::scrypt_n && n_power_of_two &&
              s.scrypt_r <= KdfCeiling::scrypt_rp && s.scrypt_p <= KdfCeiling::scrypt_rp &&
              s.scrypt_r * s.scrypt_p <= KdfCeiling::scrypt_rp &&
              128 * s.scrypt_n * s.scrypt_r <= KdfCeiling::scrypt_bytes && s.pbkdf2_iter <= KdfCeiling::pbkdf2_iter;
    if (!ok) throw Error("Key derivation settings exceed the supported limits");
}

SecretBytes argon2id_raw(std::string_view password, const Bytes& salt, std::uint32_t passes, std::uint32_t memory_kib,
                         std::uint32_t lanes, std::size_t out_len) {
    SecretBytes out(out_len);
    // hardware_concurrency may return 0 when the count is unknown.
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Lanes are part of the Argon2 result but threads are not, so four lanes on a two-core machine
    // run on two threads and still give the same key.
    std::uint32_t threads = std::min<std::uint32_t>(lanes, hw);
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
    SslPtr<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "ARGON2ID", nullptr));
    if (!kdf) throw Error("Argon2id is not available");
    SslPtr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) throw Error("Argon2id is not available");
    // OpenSSL allows no extra threads by default and refuses Argon2 with more than its limit. The
    // limit belongs to the default library context, so it is only raised here, not lowered.
    if (threads > 1 && OSSL_get_max_threads(nullptr) < threads) OSSL_set_max_threads(nullptr, threads);
    // The parameters store the addresses of these locals, which must live until the derivation has
    // run.
    uint32_t t = passes, m = memory_kib, l = lanes, th = threads;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ITER, &t),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ARGON2_MEMCOST, &m),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ARGON2_LANES, &l),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_THREADS, &th),
        OSSL_PARAM_construct_end()};
    int rc = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params);
    if (rc != 1) throw Error("Argon2id key derivation failed");
#else
    // Zeroing leaves the optional secret and associated data empty, so they add no input of their
    // own.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out_len);
    // libargon2 does not modify the password or salt unless asked to clear them.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = passes;
    ctx.m_cost = memory_kib;
    ctx.lanes = lanes;
    ctx.threads = threads;
    // The version number is mixed into the hash, so another value would give different keys.
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = argon2_allocate;
    ctx.free_cbk = argon2_deallocate;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) throw Error(std::string("Argon2id key derivation failed: ") + argon2_error_message(rc));
#endif
    return out;
}

SecretBytes scrypt_raw(std::string_view password, const Bytes& salt, std::uint64_t n, std::uint64_t r, std::uint64_t p,
                       std::size_t out_len) {
    SecretBytes out(out_len);
    // OpenSSL caps scrypt memory at 32 MiB unless told otherwise: allow what these settings need.
    std::uint64_t maxmem = 128 * r * (n + 2) + 128 * r * p + (std::uint64_t{1} << 20);
    // maxmem covers the scrypt table, its working blocks and 1 MiB to spare. For N = 16384, r = 8,
    // p = 1 it is 17828864 bytes.
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, maxmem, out.data(),
                       out.size()) != 1)
        throw Error("scrypt key derivation failed");
    return out;
}

SecretBytes pbkdf2_sha256_raw(std::string_view password, const Bytes& salt, std::uint64_t iterations,
                              std::size_t out_len) {
    // Checked before the cast to int, where a larger count would change value. Callers through
    // derive_file_key stay below this, as their ceiling is ten million.
    if (iterations > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        throw Error("PBKDF2 key derivation failed");
    SecretBytes out(out_len);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw Error("PBKDF2 key derivation failed");
    return out;
}

// The cost check comes first: it also guarantees positive values, which keeps the casts to
// unsigned types exact. Memory is converted from MiB to KiB, so 128 becomes 131072.
SecretBytes derive_file_key(std::string_view password, const Bytes& salt, const KdfProfile& profile) {
    const KdfSettings& s = profile.settings;
    check_kdf_cost(s);
    SecretBytes a = argon2id_raw(password, salt, static_cast<std::uint32_t>(s.argon_iter),
                                 static_cast<std::uint32_t>(s.argon_mb * 1024), static_cast<std::uint32_t>(s.argon_lanes));
    if (profile.base == "ARGON2ID") return a;
    SecretBytes sc = scrypt_raw(password, salt, static_cast<std::uint64_t>(s.scrypt_n),
                                static_cast<std::uint64_t>(s.scrypt_r), static_cast<std::uint64_t>(s.scrypt_p));
    SecretBytes pb = pbkdf2_sha256_raw(password, salt, static_cast<std::uint64_t>(s.pbkdf2_iter));
    // The three 32-byte results sit at offsets 0, 32 and 64, and SHA-256 reduces the 96 bytes to
    // 32. Their order is part of the scheme, so swapping them would change every combined key.
    SecretBytes joined(a.size() + sc.size() + pb.size());
    std::memcpy(joined.data(), a.data(), a.size());
    std::memcpy(joined.data() + a.size(), sc.data(), sc.size());
    std::memcpy(joined.data() + a.size() + sc.size(), pb.data(), pb.size());
    return SecretBytes(sha256(joined.data(), joined.size()));
}

SecretBytes derive_file_key(std::string_view password, const Bytes& salt, std::string_view profile,
                            std::string_view default_profile, const KdfSettings& current) {
    return derive_file_key(password, salt, parse_kdf_profile(profile, default_profile, current));
}

// Reads all the variables, so a malformed number in any of them throws here too, although only the
// profile is wanted.
std::string default_kdf_profile() { return read_kdf_environment().default_profile; }

}  // namespace marvolane
