// Windows Data Protection: one protected blob file per slot under <root>\Marvolane\secrets.
#ifdef _WIN32
#include "store/secret_store_windows.h"
#include "base/text.h"

#include <windows.h>
#include <dpapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/process.h"

namespace fs = std::filesystem;

namespace marvolane::windows {

namespace {

std::string env_trimmed(const char* name) {
    const char* v = std::getenv(name);
    return v ? text::trim(v) : std::string();
}

// Only works out the path; dpapi_store creates the folders. The first non-blank variable wins, so
// a slot is found again only while these variables stay the same.
fs::path blob_path(const std::string& slot) {
    std::string root = env_trimmed("LOCALAPPDATA");
    if (root.empty()) root = env_trimmed("APPDATA");
    if (root.empty()) root = env_trimmed("USERPROFILE");
    // Characters Windows refuses in file names are replaced; system slots and plain user names stay unchanged.
    std::string name = slot;
    // The slot "a:b" becomes "a_b.dpapi". The cast matters: where char is signed, UTF-8 bytes from
    // 0x80 up are negative and would count as control characters.
    for (char& c : name)
        if (std::string("<>:\"/\\|?*").find(c) != std::string::npos || static_cast<unsigned char>(c) < 32) c = '_';
    return fs::path(root) / "Marvolane" / "secrets" / (name + ".dpapi");
}

std::wstring widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    // The length -1 makes n include the terminating zero. When conversion fails n is 0, and the
    // one-element string still gives callers a valid, empty C string.
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}

}  // namespace

bool dpapi_store(const std::string& slot, const Bytes& secret) {
    // DATA_BLOB wants a non-const pointer, so a copy is passed and wiped straight after the call.
    Bytes copy = secret;
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB out{0, nullptr};
    std::wstring description = widen(std::string("Marrvolane:") + slot);
    // No machine-wide flag is set, so the blob is tied to the current Windows user. UI_FORBIDDEN
    // makes the call fail instead of showing a prompt.
    BOOL ok = CryptProtectData(&in, description.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    secure_wipe(copy);
    if (!ok) return false;
    Bytes blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    fs::path p = blob_path(slot);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    // A folder that could not be created shows up here as a failed open, so ec is not checked.
    return static_cast<bool>(f);
}

std::optional<Bytes> dpapi_load(const std::string& slot) {
    std::ifstream f(blob_path(slot), std::ios::binary);
    if (!f) return std::nullopt;
    Bytes blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return std::nullopt;
    Bytes value(out.pbData, out.pbData + out.cbData);
    // Unlike the buffer in dpapi_store, this one holds the plain secret, so it is wiped before
    // LocalFree.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return value;
}

bool dpapi_clear(const std::string& slot) {
    std::error_code ec;
    fs::path p = blob_path(slot);
    if (!fs::exists(p, ec)) return true;
    return fs::remove(p, ec) && !ec;
}

std::string dpapi_status() {
    static std::once_flag once;
    static std::string word;
    // Starting PowerShell can take seconds, so the answer is kept for the process. A failed or
    // timed-out query gives "dpapi"; if the call throws, the next caller tries again.
    std::call_once(once, [] {
        ProcessResult r = run_process({"powershell", "-NoProfile", "-Command",
                                       "$tpm = Get-Tpm -ErrorAction SilentlyContinue; if ($tpm -and $tpm.TpmPresent) { '1' } else { '0' }"},
                                      {.timeout = std::chrono::seconds(5)});
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
        word = (r.ok() && out == "1") ? "dpapi+tpm" : "dpapi";
    });
    return word;
}

}  // namespace marvolane::windows
#endif
