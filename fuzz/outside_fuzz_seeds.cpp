// Writes the seeds of outside_fuzz into a folder:
//   outside_fuzz_seeds <corpus-dir>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "outside_fuzz_target.h"

// Sets up the private home before making any seed, since the settings and archive seeds are taken
// from the installation found there. Exceptions end the run with 1, wrong arguments with 2.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace marvolane::fuzzing;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    try {
        prepare_outside_fuzz_process();
        fs::create_directories(argv[1]);
        int n = 0;
        for (const std::string& seed : make_outside_seeds()) {
            // Numbering starts at 0, so the four default seeds become seed-0 to seed-3.
            std::ofstream out(fs::path(argv[1]) / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        }
        std::printf("%d seeds\n", n);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "outside_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
