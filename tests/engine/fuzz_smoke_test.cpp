// Deterministic mutation runs of the fuzz targets, so every test run (under the sanitizers) feeds
// the header and private-metadata parsers thousands of damaged inputs, and the decryption path a
// few hundred damaged containers. The libFuzzer targets in fuzz/ do the open-ended search.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "fuzz/container_fuzz_target.h"
#include "base/operation.h"
#include "fuzz/decrypt_fuzz_target.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

using namespace marvolane;

namespace {

std::string read_header(const std::string& name) {
    std::ifstream in(std::filesystem::path(MARVOLANE_SOURCE_DIR) / "tests/fixtures/engine" / name, std::ios::binary);
    std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t n = static_cast<unsigned char>(file[4]) << 24 | static_cast<unsigned char>(file[5]) << 16 |
                    static_cast<unsigned char>(file[6]) << 8 | static_cast<unsigned char>(file[7]);
    return file.substr(8, n);
}

}  // namespace

TEST(FuzzSmoke, MutatedHeadersNeverCrash) {
    std::vector<std::string> seeds = {
        read_header("scv1_hybrid.bin"),
        read_header("scv1_aesgcm.bin"),
        R"({"watermark":"w","owner":"o","original_name":"../x\u0000.txt","created_at":"c","source_path":"s"})",
        "SEC4" + std::string(52, 'x') + std::string("\x00\x05", 2) + "abcde" + std::string("\xff\xff", 2),
    };
    const std::string tokens[] = {"null", "[", "]", "{", "}", "\"", "\\u", "\\ud800", "1e999", "-1",
                                  "18446744073709551616", ",", ":", "\xff", "\xc3", "==", "true"};
    std::mt19937_64 rng(20250301);
    for (int iter = 0; iter < 4000; ++iter) {
        std::string s = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !s.empty(); ++e) {
            std::size_t pos = rng() % s.size();
            switch (rng() % 5) {
                case 0: s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8))); break;
                case 1: s.erase(pos, 1 + rng() % 8); break;
                case 2: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
                case 3: s.resize(pos); break;
                case 4: s.insert(pos, s.substr(rng() % s.size(), rng() % 32)); break;
            }
        }
        fuzzing::fuzz_container_input(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    for (const auto& seed : seeds) fuzzing::fuzz_container_input(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
}

namespace {

std::uint32_t be32_at(const std::string& s, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

void put_be32_at(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Where the parts of a seed container are, so that mutations can aim at them.
struct Layout {
    std::size_t body_begin = 0;
    std::size_t body_end = 0;                // where the decoy trailer starts
    std::vector<std::size_t> length_fields;  // "SCV1" chunk records
    bool json_header = false;
};

// Earlier mutations may have damaged the container: whatever cannot be located stays empty.
Layout layout_of(const std::string& c) {
    Layout l;
    l.body_end = c.size();
    const std::string magic = c.substr(0, 4);
    if (magic == "SEC4") {
        if (c.size() < 58) return l;
        std::size_t u = static_cast<unsigned char>(c[56]) << 8 | static_cast<unsigned char>(c[57]);
        if (c.size() < 60 + u) return l;
        std::size_t a = static_cast<unsigned char>(c[58 + u]) << 8 | static_cast<unsigned char>(c[59 + u]);
        l.body_begin = std::min(c.size(), 60 + u + a);
        return l;
    }
    if (c.size() < 8) return l;
    l.json_header = true;
    l.body_begin = std::min<std::size_t>(c.size(), 8 + std::size_t{be32_at(c, 4)});
    if (magic == "SCV1") {
        std::size_t trailer = 0;
        try {
            EncryptionMetadata m = parse_header_bytes(std::string_view(c).substr(8, l.body_begin - 8));
            trailer = static_cast<std::size_t>(std::clamp<std::int64_t>(m.decoy_trailer_len, 0, 1 << 20));
        } catch (const std::exception&) {
        }
        l.body_end = c.size() - std::min(trailer, c.size() - l.body_begin);
        for (std::size_t pos = l.body_begin; pos + 4 <= l.body_end; pos += 4 + std::size_t{be32_at(c, pos)})
            l.length_fields.push_back(pos);
    }
    return l;
}

std::size_t pick(std::mt19937_64& rng, std::size_t begin, std::size_t end) {
    return end > begin ? begin + rng() % (end - begin) : begin;
}

// Replaces the first `"key":value` of a JSON header, keeping the length field right.
void set_header_field(std::string& c, const std::string& key, const std::string& value) {
    std::size_t n = be32_at(c, 4);
    if (8 + n > c.size()) return;
    std::string header = c.substr(8, n);
    std::size_t k = header.find("\"" + key + "\":");
    if (k == std::string::npos || k + key.size() + 3 >= header.size()) return;
    std::size_t v = k + key.size() + 3;
    std::size_t end = header[v] == '"' ? header.find('"', v + 1) : header.find_first_of(",}", v);
    if (end == std::string::npos) return;
    if (header[v] == '"') ++end;
    header.replace(v, end - v, value);
    c = c.substr(0, 4) + std::string(4, '\0') + header + c.substr(8 + n);
    put_be32_at(c, 4, static_cast<std::uint32_t>(header.size()));
}

// One structural mutation of a seed, mostly inside the body so that the header still parses and
// the key derivation and chunk loop are reached. Gives what it did, for failure messages.
std::string mutate(std::string& c, std::mt19937_64& rng) {
    const Layout l = layout_of(c);
    const std::uint32_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 0x7fffffff, 0xffffffff};
    const std::size_t roll = rng() % 100;
    if (roll < 22) {  // a chunk byte (or a tag byte) flipped
        std::size_t at = pick(rng, l.body_begin, l.body_end);
        if (at >= c.size()) return "nothing";
        c[at] = static_cast<char>(c[at] ^ (1 << (rng() % 8)));
        return "flip body byte " + std::to_string(at);
    }
    if (roll < 40 && !l.length_fields.empty()) {  // a chunk length field altered
        std::size_t at = l.length_fields[rng() % l.length_fields.size()];
        std::uint32_t old = be32_at(c, at);
        std::uint32_t v;
        switch (rng() % 4) {
            case 0: v = lengths[rng() % std::size(lengths)]; break;
            case 1: v = old + 1; break;
            case 2: v = old - 1; break;
            default: v = static_cast<std::uint32_t>(c.size() - at);  // one past the end of the file
        }
        put_be32_at(c, at, v);
        return "length field at " + std::to_string(at) + " = " + std::to_string(v);
    }
    if (roll < 58) {  // the file cut inside the body, a chunk or the trailer
        std::size_t at = pick(rng, l.body_begin, c.size());
        c.resize(at);
        return "cut at " + std::to_string(at);
    }
    if (roll < 66) {  // bytes appended
        std::string extra(5 + rng() % 40, '\0');
        for (char& ch : extra) ch = static_cast<char>(rng());
        // Half the time the extra bytes look like one more chunk record.
        if (rng() % 2) put_be32_at(extra, 0, static_cast<std::uint32_t>(extra.size() - 4));
        c += extra;
        return "appended " + std::to_string(extra.size());
    }
    if (roll < 72 && l.length_fields.size() >= 2) {  // two chunk records swapped, or one repeated
        std::size_t i = rng() % (l.length_fields.size() - 1);
        std::size_t a = l.length_fields[i], b = l.length_fields[i + 1];
        std::size_t b_end = std::min(i + 2 < l.length_fields.size() ? l.length_fields[i + 2] : l.body_end, c.size());
        std::string first = c.substr(a, b - a), second = c.substr(b, b_end - b);
        if (rng() % 2) {
            c.replace(a, b_end - a, second + first);
            return "records " + std::to_string(i) + " and " + std::to_string(i + 1) + " swapped";
        }
        c.insert(b, first);
        return "record " + std::to_string(i) + " repeated";
    }
    if (roll < 80 && l.json_header && l.body_begin >= 8) {  // header fields: trailer length, chunk size, KDF costs
        const std::pair<const char*, std::string> fields[] = {
            {"decoy_trailer_len", std::to_string(c.size())},
            {"decoy_trailer_len", std::to_string(c.size() + 1 + rng() % 4096)},
            {"decoy_trailer_len", "9223372036854775807"},
            {"decoy_trailer_len", "-5"},
            {"chunk_size", std::to_string(rng() % 64)},
            {"chunk_size", "-1"},
            {"chunk_size", "9223372036854775807"},
            {"kdf_profile", "\"MULTI_V1|argon_mb=512|argon_iter=64\""},
            {"kdf_profile", "\"MULTI_V1|scrypt_n=2097152\""},
            {"kdf_profile", "\"MULTI_V1|pbkdf2_iter=99999999999999999999\""},
            {"kdf_profile", "\"ARGON2ID|argon_lanes=0|argon_mb=1\""},
        };
        const auto& [key, value] = fields[rng() % std::size(fields)];
        set_header_field(c, key, value);
        return std::string("header ") + key + " = " + value;
    }
    if (roll < 90) {  // a header byte flipped, or the magic and length field
        std::size_t at = pick(rng, 0, std::min(l.body_begin, c.size()));
        if (at >= c.size()) return "nothing";
        c[at] = static_cast<char>(c[at] ^ (1 << (rng() % 8)));
        return "flip header byte " + std::to_string(at);
    }
    std::size_t at = pick(rng, 0, l.body_begin);  // the file cut inside the header
    c.resize(at);
    return "cut inside the header at " + std::to_string(at);
}

}  // namespace

// Damaged containers of every generation through decryption and the integrity inspection: never a
// crash, and a failure leaves no output and the container untouched (see decrypt_fuzz_target.h).
TEST(FuzzSmoke, MutatedContainersDecryptSafely) {
    marvolane::testing::IsolatedHome home;
    std::vector<std::unique_ptr<marvolane::testing::ScopedEnv>> env;
    for (const auto& [name, value] : fuzzing::kDecryptFuzzEnvironment)
        env.push_back(std::make_unique<marvolane::testing::ScopedEnv>(name, value));
    reset_store_caches_for_tests();
    init_database();
    for (const auto& [key, value] : fuzzing::kDecryptFuzzConfig) set_config(key, value);
    const auto work = home.home() / "work";
    const auto folder = home.home() / "fuzz";
    std::filesystem::create_directories(work);

    const auto seeds = fuzzing::make_decrypt_seeds(work, MARVOLANE_SOURCE_DIR);
    ASSERT_EQ(seeds.size(), 8u);  // 3 written by encrypt_file, 3 framed, 2 legacy (picked below by place)
    // Every seed passes and decrypts to its plaintext.
    for (const auto& seed : seeds) {
        std::string plain;
        EXPECT_EQ(fuzzing::fuzz_decrypt_input(reinterpret_cast<const std::uint8_t*>(seed.bytes.data()),
                                              seed.bytes.size(), folder, &plain),
                  "")
            << seed.name;
        EXPECT_EQ(plain, seed.plaintext) << seed.name;
    }
    // The crafted seeds are refused, with nothing left behind.
    for (const auto& seed : fuzzing::make_hostile_decrypt_seeds()) {
        std::string plain = "not run";
        EXPECT_EQ(fuzzing::fuzz_decrypt_input(reinterpret_cast<const std::uint8_t*>(seed.bytes.data()),
                                              seed.bytes.size(), folder, &plain),
                  "")
            << seed.name;
        EXPECT_TRUE(plain.empty()) << seed.name << " was decrypted";
    }

    // Each input that reaches the key derivation costs one derivation (tens of milliseconds), so
    // the run stays at a few hundred inputs.
    std::mt19937_64 rng(20250302);
    int failures = 0;
    for (int iter = 0; iter < 150 && failures < 5; ++iter) {
        // Mostly the framed seeds (16 MiB of Argon2 memory); fewer of those written by encrypt_file
        // (64 MiB) and of the legacy ones (the default profile, PBKDF2 included).
        const std::size_t kind = rng() % 8;
        const auto& seed = kind == 0   ? seeds[6 + rng() % 2]
                           : kind == 1 ? seeds[rng() % 3]
                                       : seeds[3 + rng() % 3];
        std::string c = seed.bytes;
        std::string what = mutate(c, rng);
        if (rng() % 4 == 0) what += "; " + mutate(c, rng);
        std::string problem =
            fuzzing::fuzz_decrypt_input(reinterpret_cast<const std::uint8_t*>(c.data()), c.size(), folder);
        if (!problem.empty()) {
            ++failures;
            // Kept for the libFuzzer target to reproduce: decrypt_fuzz <file>.
            auto keep = std::filesystem::path(MARVOLANE_BINARY_DIR) / "fuzz-failures";
            std::filesystem::create_directories(keep);
            auto file = keep / (seed.name + "." + std::to_string(iter));
            fuzzing::write_all_bytes(file, c);
            ADD_FAILURE() << problem << "\n  seed " << seed.name << ", iteration " << iter << ": " << what
                          << "\n  input kept in " << file;
        }
    }
    reset_store_caches_for_tests();
}
