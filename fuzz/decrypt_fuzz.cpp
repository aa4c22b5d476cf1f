// libFuzzer entry for the decryption path ("SCV1", "SEC5", "SEC4") and the integrity inspection.
// Built with clang: see fuzz/README.md; seeds come from decrypt_fuzz_seeds.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "decrypt_fuzz_target.h"

namespace {
std::filesystem::path g_folder;

void remove_private_home() {
    std::error_code ec;
    std::filesystem::remove_all(g_folder.parent_path(), ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_folder = marvolane::fuzzing::prepare_decrypt_fuzz_process();
    std::atexit(remove_private_home);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem = marvolane::fuzzing::fuzz_decrypt_input(data, size, g_folder);
    if (!problem.empty()) {
        std::fprintf(stderr, "decrypt_fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
