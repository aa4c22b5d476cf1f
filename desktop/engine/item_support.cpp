#include "engine/item_support.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "engine/text_util.h"
#if __has_include("mail/mailer.h")
#include "mail/mailer.h"
#define MARVOLANE_HAVE_MAILER 1
#endif
#include "protection/protection.h"
#include "store/accounts.h"
#include "store/bytes.h"
#include "store/process.h"
#include "store/secure_db.h"

namespace fs = std::filesystem;

namespace marvolane {

using engine_text::lower;
using engine_text::trim;

void notify_security_event(const std::string& subject, const std::string& body) {
    try {
        std::string to = get_owner_email();
        if (trim(to).empty()) return;
#ifdef MARVOLANE_HAVE_MAILER
        send_security_email(to, subject, body);
#else
        (void)subject;
        (void)body;
#endif
    } catch (...) {
        // A notice must never turn a failed attempt into another error.
    }
}

fs::path get_secure_temp_root() {
    std::vector<fs::path> candidates;
    if (const char* v = std::getenv("SECURE_RAMDISK_DIR")) {
        std::string s(trim(v));
        if (!s.empty()) {
            if (s[0] == '~' && (s.size() == 1 || s[1] == '/')) {
                const char* home = std::getenv("HOME");
                s = std::string(home ? home : "") + s.substr(1);
            }
            candidates.emplace_back(s);
        }
    }
#ifndef _WIN32
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) candidates.emplace_back("/dev/shm/secure_vault");
#endif
    // Each candidate is used only when hardening leaves it a private folder of this user: a shared
    // folder owned by someone else must never receive plaintext.
    for (const auto& c : candidates)
        if (harden_temp_directory(c)) return c;
    fs::path fallback = get_app_dir() / "temp";
    if (!harden_temp_directory(fallback)) throw Error("Cannot prepare a private temporary folder: " + fallback.string());
    return fallback;
}

void open_with_default_app(const fs::path& path) {
#if defined(__APPLE__)
    run_process({"open", path.string()}, {.timeout = std::chrono::seconds(30)});
#elif defined(_WIN32)
    // The shell's default open action, without a command interpreter in between.
    ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    // The exit status of xdg-open is not looked at; it is run directly, never through a shell.
    run_process({"xdg-open", path.string()}, {.timeout = std::chrono::seconds(30), .capture = false});
#endif
}

std::string derive_recipient_package_password(std::string_view password, std::string_view recipient_email) {
    std::string email = lower(trim(recipient_email));
    if (email.empty()) return std::string(password);
    std::string joined = std::string(password) + "|" + email;
    std::string out = sha256_hex(joined);
    secure_wipe(joined);
    return out;
}

std::string hash_recipient_identifier(std::string_view recipient_email) {
    return sha256_hex(lower(trim(recipient_email)));
}

}  // namespace marvolane
