// Writes the seed containers of decrypt_fuzz into a folder:
//   decrypt_fuzz_seeds <source-dir> <corpus-dir>
// Each seed is checked to decrypt to its plaintext (the crafted ones: to be refused) before it is
// written.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "decrypt_fuzz_target.h"

// Prepares a private home first, because making the seeds and decrypting them both depend on the
// environment and store set up there. Intact containers are then decrypted and compared, while
// crafted ones go through the fuzz check and a separate refusal test. The first seed that fails
// ends the run with 1, and seeds already written stay in the corpus folder; wrong arguments give
// 2.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace marvolane::fuzzing;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source-dir> <corpus-dir>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path folder = prepare_decrypt_fuzz_process();
        const fs::path home = folder.parent_path();
        // The seed maker writes its plaintext files straight into this folder, and opening a file
        // for writing does not create missing folders.
        fs::create_directories(home / "work");
        fs::create_directories(argv[2]);
        for (const DecryptSeed& seed : make_decrypt_seeds(home / "work", argv[1])) {
            const fs::path copy = home / seed.name;
            const fs::path out = home / "check.plain";
            write_all_bytes(copy, seed.bytes);
            marvolane::decrypt_stream_to_path({}, copy, kDecryptFuzzPassword, out, decrypt_fuzz_account_key());
            if (read_all_bytes(out) != seed.plaintext) {
                std::fprintf(stderr, "seed %s does not decrypt to its plaintext\n", seed.name.c_str());
                return 1;
            }
            write_all_bytes(fs::path(argv[2]) / seed.name, seed.bytes);
            std::printf("%s (%zu bytes)\n", seed.name.c_str(), seed.bytes.size());
        }
        for (const DecryptSeed& seed : make_hostile_decrypt_seeds()) {
            const std::string problem = fuzz_decrypt_input(reinterpret_cast<const std::uint8_t*>(seed.bytes.data()),
                                                           seed.bytes.size(), folder);
            if (!problem.empty() || fs::exists(folder / "out" / "plain.bin")) {
                std::fprintf(stderr, "crafted seed %s: %s\n", seed.name.c_str(), problem.c_str());
                return 1;
            }
            // An empty problem text does not prove refusal: the fuzz check also accepts a
            // decryption that finishes, and deletes its output. So the container.bin it left in
            // place is decrypted once more, and only an exception counts.
            bool refused = false;
            try {
                marvolane::decrypt_stream_to_path({}, folder / "in" / "container.bin", kDecryptFuzzPassword,
                                                  home / "check.plain", decrypt_fuzz_account_key());
            } catch (const std::exception&) {
                refused = true;
            }
            if (!refused) {
                std::fprintf(stderr, "crafted seed %s was not refused\n", seed.name.c_str());
                return 1;
            }
            write_all_bytes(fs::path(argv[2]) / seed.name, seed.bytes);
            std::printf("%s (%zu bytes, refused)\n", seed.name.c_str(), seed.bytes.size());
        }
        std::error_code ec;
        // With the error code overload, a failed cleanup does not throw and turn a finished corpus
        // into exit code 1.
        fs::remove_all(home, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "decrypt_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
