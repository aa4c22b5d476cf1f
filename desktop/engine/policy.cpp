/*
 * Decides which algorithm a container gets, whether a file may be processed and whether a password
 * is acceptable. Policy values arrive as arguments, and text is trimmed and case-folded before
 * comparison, so stray spaces or capitals in a setting do not matter. Refusals and failed size
 * lookups are thrown, while a weak password of sufficient length is left to the owner's answer.
 */
#include "engine/policy.h"

#include <system_error>

#include "engine/cipher.h"
#include "engine/text_util.h"
#include "store/errors.h"

namespace marvolane {

using namespace engine_text;

namespace {

bool is_supported(const std::string& name) {
    for (auto a : SUPPORTED_ALGORITHMS)
        if (name == a) return true;
    return false;
}

}  // namespace

std::string choose_algorithm(std::string_view preferred, std::string_view forced) {
    std::string f = upper(trim(forced));
    // An unsupported forced name is ignored rather than refused, so the preference still counts.
    if (is_supported(f)) return f;
    std::string p = upper(trim(preferred.empty() ? std::string_view("HYBRID") : preferred));
    return is_supported(p) ? p : "HYBRID";
}

std::vector<std::string> parse_allowed_extensions(std::string_view csv) {
    std::vector<std::string> out;
    for (auto item : split(csv, ',')) {
        std::string v = lower(trim(item));
        if (!v.empty()) out.push_back(v);
    }
    return out;
}

void enforce_file_policy(const std::filesystem::path& path, const std::vector<std::string>& allowed,
                         std::int64_t max_size_mb) {
    std::vector<std::string> list;
    for (const auto& item : allowed) {
        std::string v = lower(trim(item));
        if (!v.empty()) list.push_back(v);
    }
    // Entries need their dot: "a.tar.gz" yields ".gz", which matches ".gz" but not "gz". With a
    // non-empty list, a file without an extension is refused.
    if (!list.empty()) {
        std::string ext = lower(path.filename().extension().string());
        bool listed = false;
        for (const auto& item : list) listed = listed || (!ext.empty() && item == ext);
        if (!listed) throw PolicyRefusalError("This file extension is not allowed by admin policy");
    }
    if (max_size_mb > 0) {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (ec) throw OsError(ec.message() + ": " + path.string());
        // Floating point keeps a huge limit from overflowing the multiplication. The limit is
        // inclusive: with 5 MiB, 5242880 bytes pass and 5242881 do not.
        if (static_cast<long double>(size) > static_cast<long double>(max_size_mb) * 1048576.0L)
            throw PolicyRefusalError("This file is larger than the maximum size allowed by admin policy");
    }
}

bool is_strong_password(std::string_view password) {
    static constexpr std::string_view symbols = "!@#$%^&*(),.?\":{}|<>_-+=/\\[];'";
    static_assert(symbols.size() == 30);
    if (utf8_length(password) < 6) return false;
    bool cap = false, small = false, digit = false, symbol = false;
    // Classes are tested byte by byte in ASCII, so an accented capital adds to the length but does
    // not count as a capital.
    for (char c : password) {
        cap = cap || (c >= 'A' && c <= 'Z');
        small = small || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
        symbol = symbol || symbols.find(c) != std::string_view::npos;
    }
    return cap && small && digit && symbol;
}

void validate_password_minimum(std::string_view password) {
    if (utf8_length(password) < 6) throw Error("Password must be at least 6 characters long");
}

bool warn_if_weak_password(std::string_view password, OwnerPrompts* prompts, const std::string& title) {
    // Runs first so that a too short password throws before any question is asked; the owner
    // cannot approve it.
    validate_password_minimum(password);
    if (is_strong_password(password)) return true;
    if (!prompts) return false;
    return prompts->ask_yes_no(title, "This password is not strong. Do you want to continue?");
}

}  // namespace marvolane
