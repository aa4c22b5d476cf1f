#pragma once
// One fuzz input through the decryption path: the bytes become a container file in a private
// folder, which is decrypted with a fixed password (and the fixed account key) and inspected by
// the integrity report. What must hold for every input: nothing crashes or trips a sanitizer; a
// decryption that throws leaves no output and the container byte for byte as it was; one that
// finishes leaves its output, never longer than the container; no other file appears.
// Shared by the libFuzzer target (decrypt_fuzz.cpp), its seed maker (decrypt_fuzz_seeds.cpp) and
// the deterministic run in engine_tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "engine/cipher.h"
#include "engine/container.h"
#include "engine/decryption.h"
#include "engine/items.h"
#include "engine/kdf.h"
#include "engine/kdf_internal.h"
#include "base/operation.h"
#include "engine/streaming.h"
#include "protection/protection.h"
#include "base/bytes.h"
#include "store/config.h"
#include "store/schema.h"

namespace marvolane::fuzzing {

// The legacy fixtures' password (tests/fixtures/legacy/make_legacy.py); the seeds made here use it too.
inline constexpr std::string_view kDecryptFuzzPassword = "Legacy-Pass-1";

inline const SecretBytes& decrypt_fuzz_account_key() {
    static const SecretBytes key(Bytes(32, 0x5a));
    return key;
}

// Small key derivation and no failure delay, so one input takes milliseconds, not seconds.
inline constexpr std::pair<const char*, const char*> kDecryptFuzzEnvironment[] = {
    {"SECURE_KDF_PROFILE", "MULTI_V1"}, {"SECURE_ARGON2_MEMORY_MB", "16"}, {"SECURE_ARGON2_ITERATIONS", "1"},
    {"SECURE_ARGON2_LANES", "2"},       {"SECURE_SCRYPT_N", "1024"},       {"SECURE_SCRYPT_R", "8"},
    {"SECURE_SCRYPT_P", "1"},           {"SECURE_PBKDF2_ITERATIONS", "1000"}, {"SECURE_FAIL_DELAY", "0"},
    {"SECURE_CHUNK_MB", "4"},
};
// Settings stored once the database exists (the policy floor would otherwise raise Argon2 memory).
inline constexpr std::pair<const char*, const char*> kDecryptFuzzConfig[] = {
    {"policy_min_argon2_memory_mb", "16"},
    {"performance_chunk_size_mb", "1"},
};

inline std::string read_all_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw Error("cannot write fuzz input " + p.string());
}

// Key-derivation settings an input may ask for and still be decrypted. The engine refuses costs
// above its ceiling before deriving (those inputs are cheap and are decrypted); settings below the
// ceiling but above this budget are valid and would make one run take seconds, so such inputs only
// go through the inspection, which derives nothing.
inline bool kdf_within_fuzz_budget(const KdfSettings& s) {
    return s.argon_mb <= 64 && s.argon_iter <= 2 && s.argon_lanes <= 8 && s.scrypt_n <= 16384 &&
           s.scrypt_r * s.scrypt_p <= 16 && s.pbkdf2_iter <= 200000;
}

inline bool decrypts_cheaply(std::string_view input) {
    // "SEC4" and "SEC5" derive with the environment's settings; other magics fail before deriving.
    if (input.size() < 8 || input.substr(0, 4) != kMagicCurrent) return true;
    const auto* u = reinterpret_cast<const unsigned char*>(input.data());
    std::uint64_t n = std::uint64_t{u[4]} << 24 | std::uint64_t{u[5]} << 16 | std::uint64_t{u[6]} << 8 | u[7];
    if (input.size() - 8 < n) return true;
    KdfProfile profile;
    try {
        EncryptionMetadata m = parse_header_bytes(input.substr(8, static_cast<std::size_t>(n)));
        profile = _parse_kdf_profile(std::string_view(m.kdf_profile));
        check_kdf_cost(profile.settings);
    } catch (const std::exception&) {
        return true;  // refused before any derivation
    }
    return kdf_within_fuzz_budget(profile.settings);
}

inline bool is_integrity_state(const std::string& s) {
    for (const char* known :
         {"ok", "repack_needed", "corrupted_chunk", "missing_chunk_data", "corrupted_header", "legacy", "plain"})
        if (s == known) return true;
    return false;
}

// Runs one input in `folder` (private to the caller, reused across inputs). Gives an empty text
// when every property holds, else what broke. `plaintext`, when given, receives the decrypted
// bytes (left empty when the decryption failed or was skipped).
inline std::string fuzz_decrypt_input(const std::uint8_t* data, std::size_t size, const std::filesystem::path& folder,
                                      std::string* plaintext = nullptr) {
    namespace fs = std::filesystem;
    const fs::path in_dir = folder / "in";
    const fs::path out_dir = folder / "out";
    const fs::path container = in_dir / "container.bin";
    const fs::path output = out_dir / "plain.bin";
    std::error_code ec;
    fs::create_directories(in_dir, ec);
    fs::create_directories(out_dir, ec);
    fs::remove(output, ec);
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (plaintext) plaintext->clear();
    write_all_bytes(container, input);

    const std::string state = inspect_encrypted_file_integrity(container);
    if (!is_integrity_state(state)) return "integrity inspection gave an unknown state: " + state;
    if (read_all_bytes(container) != input) return "integrity inspection changed the container";

    if (decrypts_cheaply(input)) {
        bool finished = false;
        std::string error;
        try {
            (void)decrypt_stream_to_path({}, container, kDecryptFuzzPassword, output, decrypt_fuzz_account_key());
            finished = true;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "(not a std::exception)";
        }
        if (read_all_bytes(container) != input) return "decryption changed the container";
        const bool output_exists = fs::exists(fs::symlink_status(output, ec));
        if (finished) {
            if (!output_exists || !fs::is_regular_file(fs::symlink_status(output, ec)))
                return "decryption finished without an output file";
            if (fs::file_size(output, ec) > size) return "decrypted output is longer than its container";
            // A container that opens is whole as far as the inspection can tell.
            if (input.substr(0, 4) == kMagicCurrent && state != "ok" && state != "repack_needed")
                return "container decrypted but the inspection reports " + state;
            if (plaintext) *plaintext = read_all_bytes(output);
            fs::remove(output, ec);
        } else if (output_exists) {
            return "failed decryption (" + error + ") left its output behind";
        }
    }

    // Nothing but the container may be left in the folder.
    std::size_t entries = 0;
    for (const auto& dir : {in_dir, out_dir})
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++entries;
    if (entries != 1) return "a stray file was left beside the container or the output";
    return {};
}

// For a stand-alone fuzz process: a private HOME (so the store is never the user's own), the
// environment and settings above. Gives a fresh private folder for the inputs.
inline std::filesystem::path prepare_decrypt_fuzz_process() {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "marvolane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw Error("cannot create a private folder for fuzzing");
    const fs::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "SECURE_DB_PATH", "TEMP", "TMP"}) ::unsetenv(name);
    for (const auto& [name, value] : kDecryptFuzzEnvironment) ::setenv(name, value, 1);
    init_database();
    for (const auto& [key, value] : kDecryptFuzzConfig) set_config(key, value);
    fs::create_directories(home / "inputs");
    return home / "inputs";
}

// ---- Seeds ----

struct DecryptSeed {
    std::string name;
    std::string bytes;
    std::string plaintext;  // what the seed decrypts to
};

inline std::string seed_plaintext(std::size_t n, unsigned salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt * 7 + (i >> 3)) & 0xff);
    return s;
}

// A container framed record by record from the engine's own header and key material, so that the
// key derivation stays small ("SCV1" written by encrypt_file always asks for at least 64 MiB of
// Argon2 memory) and chunks are a few bytes long: mutations then land on chunk boundaries, length
// fields and the trailer, not in the middle of one large chunk. The "ARGON2ID" profile spares the
// PBKDF2 leg, whose 100000 rounds allocate on every round and crawl under AddressSanitizer.
inline std::string frame_small_container(std::string_view algorithm, const std::string& plaintext,
                                         std::int64_t chunk_size, std::int64_t trailer, bool bound) {
    NewContainerInput in;
    in.algorithm = std::string(algorithm);
    in.kdf_profile = "ARGON2ID|argon_mb=16|argon_iter=1|argon_lanes=2|scrypt_n=1024|scrypt_r=8|scrypt_p=1|pbkdf2_iter=100000";
    if (bound) in.account_key = decrypt_fuzz_account_key();
    in.watermark = "fuzz | 2025-03-01 10:00";
    in.owner = "fuzz";
    in.original_name = "seed.txt";
    in.created_at = "2025-03-01T10:00:00";
    in.chunk_size = chunk_size;
    in.decoy_trailer_len = trailer;
    in.plaintext_size = static_cast<std::int64_t>(plaintext.size());
    NewContainerKeys keys = create_container_metadata(kDecryptFuzzPassword, in);

    std::string header = build_header(keys.metadata);
    auto be32 = [](std::string& out, std::size_t v) {
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    std::string out(kMagicCurrent);
    be32(out, header.size());
    out += header;
    AeadCipher cipher(algorithm, keys.data_key);
    std::uint64_t counter = 0;
    for (std::size_t pos = 0; pos < plaintext.size(); pos += static_cast<std::size_t>(chunk_size), ++counter) {
        std::size_t n = std::min(plaintext.size() - pos, static_cast<std::size_t>(chunk_size));
        Bytes nonce = encode_chunk_nonce(keys.metadata.chunk_nonce, counter);
        Bytes sealed = cipher.seal(nonce, reinterpret_cast<const std::uint8_t*>(plaintext.data() + pos), n);
        be32(out, sealed.size());
        out.append(sealed.begin(), sealed.end());
    }
    Bytes tail = random_bytes(static_cast<std::size_t>(trailer));
    out.append(tail.begin(), tail.end());
    return out;
}

// Small real containers of every generation. Needs the environment and settings above, an
// initialised store and a private HOME; `work` is an empty folder to encrypt in.
inline std::vector<DecryptSeed> make_decrypt_seeds(const std::filesystem::path& work,
                                                   const std::filesystem::path& source_dir) {
    namespace fs = std::filesystem;
    std::vector<DecryptSeed> seeds;
    UserSession session;
    session.user_id = 1;
    session.username = "fuzz";
    session.account_key = decrypt_fuzz_account_key();

    // Through the real streaming encryptor, one chunk each.
    struct Made {
        const char* name;
        const char* algorithm;
        std::size_t size;
        bool bound;
    };
    const Made made[] = {
        {"stream_hybrid_bound.bin", "HYBRID", 100, true},
        {"stream_aesgcm.bin", "AESGCM", 1, false},
        {"stream_chacha20_empty.bin", "CHACHA20", 0, false},
    };
    unsigned salt = 1;
    // New containers take the default profile; "ARGON2ID" keeps their derivation cheap (see above).
    const char* old_profile = std::getenv("SECURE_KDF_PROFILE");
    const std::string saved = old_profile ? old_profile : "";
    ::setenv("SECURE_KDF_PROFILE", "ARGON2ID", 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore() { had ? (void)::setenv("SECURE_KDF_PROFILE", value.c_str(), 1) : (void)::unsetenv("SECURE_KDF_PROFILE"); }
    } restore{old_profile != nullptr, saved};
    for (const Made& m : made) {
        fs::path p = work / m.name;
        std::string plain = seed_plaintext(m.size, salt++);
        write_all_bytes(p, plain);
        if (!encrypt_file({}, p, kDecryptFuzzPassword, session, "", m.algorithm, m.bound))
            throw Error(std::string("seed was not encrypted: ") + m.name);
        // encrypt_file guards the finished container against change; lift that so it can go.
        unprotect_encrypted_path(p);
        seeds.push_back({m.name, read_all_bytes(p), plain});
        fs::remove(p);
    }

    // Framed with tiny chunks: several records, an exact multiple, a decoy trailer.
    struct Framed {
        const char* name;
        const char* algorithm;
        std::size_t size;
        std::int64_t chunk;
        std::int64_t trailer;
        bool bound;
    };
    const Framed framed[] = {
        {"framed_hybrid_bound.bin", "HYBRID", 40, 16, 0, true},
        {"framed_aesgcm_trailer.bin", "AESGCM", 48, 16, 400, false},
        {"framed_chacha20.bin", "CHACHA20", 33, 32, 0, false},
    };
    for (const Framed& f : framed) {
        std::string plain = seed_plaintext(f.size, salt++);
        seeds.push_back({f.name, frame_small_container(f.algorithm, plain, f.chunk, f.trailer, f.bound), plain});
    }

    // The legacy generations, from the fixtures made by an independent tool.
    const fs::path legacy = source_dir / "tests" / "fixtures" / "legacy";
    const std::string legacy_plain = read_all_bytes(legacy / "plain.bin");
    for (const char* name : {"sec4.bin", "sec5.bin"}) seeds.push_back({name, read_all_bytes(legacy / name), legacy_plain});
    return seeds;
}

// Crafted containers that decryption must refuse, leaving nothing behind: an unsigned header with
// an empty chunk nonce, a body without its last record, a body with a record added, and a header
// length far over the limit. Seeds that start the fuzzer next to the edges it must hold.
inline std::vector<DecryptSeed> make_hostile_decrypt_seeds() {
    const std::string plain = seed_plaintext(40, 77);
    const std::string good = frame_small_container("AESGCM", plain, 16, 0, false);  // three records
    auto be32_at = [](const std::string& s, std::size_t at) {
        const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
        return std::size_t{u[0]} << 24 | std::size_t{u[1]} << 16 | std::size_t{u[2]} << 8 | u[3];
    };
    const std::size_t header_end = 8 + be32_at(good, 4);
    std::vector<std::size_t> records;
    for (std::size_t pos = header_end; pos + 4 <= good.size(); pos += 4 + be32_at(good, pos)) records.push_back(pos);

    auto header = nlohmann::ordered_json::parse(good.substr(8, header_end - 8));
    header["chunk_nonce"] = "";
    header["header_signature"] = "";
    const std::string text = header.dump();
    std::string no_nonce(kMagicCurrent);
    for (int shift : {24, 16, 8, 0}) no_nonce.push_back(static_cast<char>((text.size() >> shift) & 0xff));
    no_nonce += text + good.substr(header_end);

    std::string huge_header = good;
    huge_header[4] = '\x7f';

    return {{"hostile_empty_chunk_nonce.bin", no_nonce, ""},
            {"hostile_last_record_removed.bin", good.substr(0, records.back()), ""},
            {"hostile_record_added.bin", good + good.substr(records.back()), ""},
            {"hostile_header_length.bin", huge_header, ""}};
}

}  // namespace marvolane::fuzzing
