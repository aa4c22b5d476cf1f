// libFuzzer entry for container header parsing and private-metadata opening.
// Built with clang: see fuzz/README.md; corpus seeds in tests/fixtures/engine.
#include "container_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    marvolane::fuzzing::fuzz_container_input(data, size);
    return 0;
}
