// Deterministic mutation run of the fuzz target, so every test run (under the sanitizers) feeds the
// header and private-metadata parsers thousands of damaged inputs. The libFuzzer target in fuzz/
// does the open-ended search.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fuzz/container_fuzz_target.h"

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
