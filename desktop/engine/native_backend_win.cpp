// Windows loader of the native accelerator; nothing here is compiled elsewhere.
#ifdef _WIN32
#include "engine/native_api.h"

#include <windows.h>

namespace marvolane::native_detail {

namespace {
template <typename Fn>
bool bind(HMODULE module, const char* name, Fn& out) {
    // A missing export leaves out untouched and returns false. The result passes through void*
    // because compilers may warn about a direct cast between unrelated function pointer types.
    FARPROC p = GetProcAddress(module, name);
    if (!p) return false;
    out = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
    return true;
}
}  // namespace

// All or nothing: api is written only after every export has been found, so a false return leaves
// the caller's copy as it was. On success the module stays loaded, and its handle travels in
// api.module.
bool platform_load_native(const std::filesystem::path& library, NativeApi& api) {
    // Keep planted libraries in the working folder or on PATH out of the process.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    if (HMODULE k32 = GetModuleHandleW(L"kernel32.dll")) {
        auto set_dirs = reinterpret_cast<SetDefaultDllDirectoriesFn>(
            reinterpret_cast<void*>(GetProcAddress(k32, "SetDefaultDllDirectories")));
        if (set_dirs) set_dirs(0x1000);
    }
    HMODULE module = LoadLibraryExW(library.c_str(), nullptr, 0x1100);
    // Only a loader that rejects the flags themselves gets the plain load; any other failure is
    // final.
    if (!module && GetLastError() == ERROR_INVALID_PARAMETER) module = LoadLibraryW(library.c_str());
    if (!module) return false;
    NativeApi bound;
    bound.module = module;
    bound.path = library;
    bool ok = bind(module, "marvo_version", bound.version) &&
              bind(module, "marvo_recommended_chunk_bytes", bound.recommended_chunk_bytes) &&
              bind(module, "marvo_encrypt_aesgcm", bound.encrypt) &&
              bind(module, "marvo_decrypt_aesgcm", bound.decrypt) &&
              bind(module, "marvo_create_aesgcm_session", bound.create_session) &&
              bind(module, "marvo_release_aesgcm_session", bound.release_session) &&
              bind(module, "marvo_session_encrypt_aesgcm", bound.session_encrypt) &&
              bind(module, "marvo_session_decrypt_aesgcm", bound.session_decrypt);
    // The chain stops at the first missing name. Unloading invalidates pointers already bound,
    // which is why they sit in a local until this test passes.
    if (!ok) {
        FreeLibrary(module);
        return false;
    }
    api = bound;
    return true;
}

std::filesystem::path platform_executable_folder() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // Zero means failure, and a count equal to the buffer size means a truncated path; both give
    // an empty path.
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return std::filesystem::path(buf).parent_path();
}

}  // namespace marvolane::native_detail
#endif
