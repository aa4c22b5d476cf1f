// libFuzzer entry for the readers of share sidecars, settings files, recovery bundles and their
// archives. Built with clang: see fuzz/README.md; seeds come from outside_fuzz_seeds.
#include "outside_fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    marvolane::fuzzing::prepare_outside_fuzz_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    marvolane::fuzzing::fuzz_outside_input(data, size);
    return 0;
}
