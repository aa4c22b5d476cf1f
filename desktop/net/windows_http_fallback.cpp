/*
 * Sends one JSON request through a PowerShell child process on Windows and returns the parsed
 * reply; on other platforms the function only throws. The request is handed over in a private copy
 * of the environment, where a fixed script reads it, and the reply comes back over two pipes that
 * are drained while the child runs. Once the child has ended, its exit code decides whether the
 * output is parsed as JSON or the error text is thrown.
 */
#include "net/https_client.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "base/bytes.h"
#endif

namespace marvolane {

#ifndef _WIN32

nlohmann::json windows_http_fallback(const std::string&, const std::string&, const std::optional<nlohmann::json>&,
                                     std::chrono::milliseconds, const HeaderList&) {
    throw Error("Windows HTTP fallback is only available on Windows");
}

#else

namespace {

// The request never appears in the script; it travels in MARVOLANE_HTTP_* variables. Redirects
// are not followed: the fallback carries the same secrets as the request it replaces.
const char* const kScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$headers = @{ 'Accept' = 'application/json'; 'User-Agent' = 'Marvolane/1.0' }\n"
    "if ($env:MARVOLANE_HTTP_AUTH) { $headers['Authorization'] = $env:MARVOLANE_HTTP_AUTH }\n"
    "$params = @{ Uri = $env:MARVOLANE_HTTP_URL; Method = $env:MARVOLANE_HTTP_METHOD; Headers = $headers; "
    "UseBasicParsing = $true; MaximumRedirection = 0 }\n"
    "if ($env:MARVOLANE_HTTP_BODY) { $params['Body'] = [System.Text.Encoding]::UTF8.GetBytes($env:MARVOLANE_HTTP_BODY); "
    "$params['ContentType'] = 'application/json' }\n"
    "$result = Invoke-RestMethod @params\n"
    "if ($null -ne $result) { $result | ConvertTo-Json -Compress -Depth 8 }\n";

// The first call only measures and the second fills a string of exactly that length. Empty input
// returns early because MultiByteToWideChar treats a length of zero as an error.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// PowerShell's -EncodedCommand takes Base64 over UTF-16LE text, which is how a wchar_t string lies
// in memory on Windows. It also spares the script any command-line quoting.
std::string encoded_command() {
    const std::wstring w = widen(kScript);
    return base64_encode(reinterpret_cast<const std::uint8_t*>(w.data()), w.size() * sizeof(wchar_t));
}

// Closes the handle on every way out, including the throws below. A handle that was closed by hand
// must be set to null, or it would be closed twice.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() { if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h); }
};

// A copy of this process's environment block with the request variables added (replacing any).
std::wstring environment_block(const std::map<std::wstring, std::wstring>& extra) {
    // Windows compares variable names without regard to case, so the map does too: an inherited
    // variable that differs only in case is replaced instead of appearing twice.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            std::wstring entry(p);
            // The search starts at index 1 because Windows keeps per-drive folders under names
            // that begin with '='. The entry "=C:=C:\work" splits into "=C:" and "C:\work".
            const auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : extra) vars[k] = v;
    std::wstring block;
    for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
    // Each entry already ends in a NUL; this one ends the block itself.
    block += L'\0';
    return block;
}

}  // namespace

nlohmann::json windows_http_fallback(const std::string& url, const std::string& method_in,
                                     const std::optional<nlohmann::json>& payload, std::chrono::milliseconds timeout,
                                     const HeaderList& extra_headers) {
    std::string method = text::trim(method_in);
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    if (method != "GET" && method != "POST" && method != "OPTIONS")
        throw Error("Unsupported HTTP method for Windows HTTP fallback: " + method);
    // Authorization is the one extra header the script takes, matched without regard to case; if
    // it is listed twice, the last value wins.
    std::string auth;
    for (const auto& [name, value] : extra_headers)
        if (_stricmp(name.c_str(), "Authorization") == 0) auth = value;
    std::string body = payload ? payload->dump() : std::string();

    // Body and authorization are set even when empty, so that values of the same names in this
    // process's own environment cannot slip into the request. The script skips empty ones.
    std::wstring env = environment_block({{L"MARVOLANE_HTTP_URL", widen(url)},
                                          {L"MARVOLANE_HTTP_METHOD", widen(method)},
                                          {L"MARVOLANE_HTTP_BODY", widen(body)},
                                          {L"MARVOLANE_HTTP_AUTH", widen(auth)}});
    secure_wipe(body);
    secure_wipe(auth);

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    Handle out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !CreatePipe(&err_r.h, &err_w.h, &sa, 0))
        throw Error("Windows HTTP fallback failed");
    // The pipes were created inheritable for the child's sake; the read ends are taken back so
    // that the child receives only the write ends.
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

    // The full path under the system folder is used, so the search path has no say in which
    // powershell.exe runs.
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    const std::wstring exe = std::wstring(system_dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    std::wstring cmd = L"\"" + exe + L"\" -NoProfile -ExecutionPolicy Bypass -EncodedCommand " +
                       widen(encoded_command());

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_w.h;
    si.hStdError = err_w.h;
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi);
    // The block holds the body and the authorization value. The child has its own copy by now, so
    // it is cleared before the result of the start is even looked at.
    SecureZeroMemory(env.data(), env.size() * sizeof(wchar_t));
    if (!started) throw Error("Windows HTTP fallback failed");
    Handle process{pi.hProcess}, thread{pi.hThread};
    // Only the child should hold the write ends from here on. Nulling the members keeps the
    // destructors from closing them again.
    CloseHandle(out_w.h); out_w.h = nullptr;
    CloseHandle(err_w.h); err_w.h = nullptr;

    std::string out, err;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    // Both pipes are emptied between waits of 20 ms. A child that fills a pipe nobody reads would
    // block in its write and never exit.
    for (;;) {
        for (auto [pipe, sink] : {std::pair<HANDLE, std::string*>{out_r.h, &out}, {err_r.h, &err}}) {
            DWORD avail = 0;
            // ReadFile on an empty pipe would block and the deadline would not be checked, so only
            // bytes already reported as available are read.
            while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
                char buf[4096];
                DWORD got = 0;
                if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) break;
                sink->append(buf, got);
                if (sink->size() > 4 * 1024 * 1024) break;
            }
        }
        if (WaitForSingleObject(process.h, 20) == WAIT_OBJECT_0) break;
        if (std::chrono::steady_clock::now() > deadline) {
            TerminateProcess(process.h, 1);
            timed_out = true;
            break;
        }
    }
    // The child may have written more between the last drain and its exit; this picks up that
    // remainder.
    for (auto [pipe, sink] : {std::pair<HANDLE, std::string*>{out_r.h, &out}, {err_r.h, &err}}) {
        char buf[4096];
        DWORD got = 0;
        DWORD avail = 0;
        while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
               ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) && got > 0)
            sink->append(buf, got);
    }
    if (timed_out) throw Error("Windows HTTP fallback timed out");
    // Starting from 1 makes an unreadable exit code count as a failure.
    DWORD code = 1;
    GetExitCodeProcess(process.h, &code);
    if (code != 0) {
        std::string msg = text::trim(err);
        if (msg.empty()) msg = text::trim(out);
        if (msg.empty()) msg = "Windows HTTP fallback failed";
        throw Error(msg);
    }
    const std::string text = text::trim(out);
    if (text.empty()) return nlohmann::json::object();
    // With exceptions switched off, bad JSON comes back as a discarded value, so the caller gets
    // the fixed message below instead of a parser error.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw Error("The service reply is not valid JSON.");
    return parsed;
}

#endif

}  // namespace marvolane
