#pragma once
// The accelerator's exported C functions, as bound by the platform loader.
#include <cstddef>
#include <filesystem>
#include <string>

namespace marvolane::native_detail {

struct NativeApi {
    using version_fn = const char* (*)();
    using chunk_fn = std::size_t (*)(std::size_t, std::size_t);
    using crypt_fn = int (*)(const unsigned char*, std::size_t, const unsigned char*, std::size_t,
                             const unsigned char*, std::size_t, unsigned char*, std::size_t, std::size_t*);
    using create_fn = void* (*)(const unsigned char*, std::size_t);
    using release_fn = void (*)(void*);
    using session_crypt_fn = int (*)(void*, const unsigned char*, std::size_t, const unsigned char*, std::size_t,
                                     unsigned char*, std::size_t, std::size_t*);

    void* module = nullptr;
    std::filesystem::path path;
    version_fn version = nullptr;
    chunk_fn recommended_chunk_bytes = nullptr;
    crypt_fn encrypt = nullptr;
    crypt_fn decrypt = nullptr;
    create_fn create_session = nullptr;
    release_fn release_session = nullptr;
    session_crypt_fn session_encrypt = nullptr;
    session_crypt_fn session_decrypt = nullptr;
};

#ifdef _WIN32
// Loads a trusted candidate with a restricted search path and binds the eight functions.
// Returns false (and leaves `api` empty) when loading or any binding fails.
bool platform_load_native(const std::filesystem::path& library, NativeApi& api);
// Folder of the running executable (application root and code folder of the packaged program).
std::filesystem::path platform_executable_folder();
#endif

}  // namespace marvolane::native_detail
