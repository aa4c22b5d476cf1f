/*
 * Turns paths, sizes, names and environment settings into what the vault's lists, imports and
 * searches need, through functions that keep almost no state. resolve_path is the common ground:
 * display names and the application-state test resolve their paths with it, then compare them
 * through is_within. walk_vault_files fetches the application directory once and asks
 * is_application_state about each subfolder before descending. The limits read the environment
 * anew at each call, whereas the C library's character classes are loaded once and kept for the
 * process.
 */
#include "flows/vault_files.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "store/config.h"
#include "store/secure_db.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// A positive number from the environment, else the default.
double env_number(const char* name, double fallback) {
    // The whole trimmed text must be a number: "12" passes, while "12x", "inf", "0" and "-3" give
    // the fallback.
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    const std::string text = text::trim(raw);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) return fallback;
    return value;
}

// Compares whole components, so "/vault2" is not inside "/vault" although its text begins that
// way. A path counts as within itself; a caller that needs strict containment tests equality as
// well.
bool is_within(const fs::path& child, const fs::path& parent) {
    auto ci = child.begin();
    for (auto pi = parent.begin(); pi != parent.end(); ++pi, ++ci) {
        if (pi->empty()) continue;  // a trailing separator
        if (ci == child.end() || *ci != *pi) return false;
    }
    return true;
}

// The UTF-8 character classes of the C library, made once; null when the system has none.
locale_t utf8_locale() {
    // The initializer runs once even when several threads arrive together. The locale is never
    // freed, because later calls keep using it.
    static const locale_t locale = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

// One UTF-8 sequence at `i`: its code point and length, or nothing when it is not valid.
bool decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        len = 1;
        return true;
    }
    // The lead byte gives the length and the top bits. For E2 82 AC, 0xE2 leaves 2, the byte 0x82
    // turns that into 0x82, and 0xAC turns it into 0x20AC.
    if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects values spelled with more bytes than they need: E0 80 80 would decode to 0, which
    // encode_one writes as a single byte, so the text would change. Surrogates and values past
    // 0x10FFFF are refused too.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Does no range check of its own; it relies on getting a code point that decode_one accepted, or
// the lower-case form of one.
void encode_one(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    const locale_t locale = utf8_locale();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = 0;
        // An invalid byte is copied alone and decoding resumes at the very next one, so a damaged
        // byte does not swallow valid text behind it.
        if (!decode_one(text, i, cp, len)) {
            out += text[i++];
            continue;
        }
        // ASCII is lowered by hand and so works without a UTF-8 locale, in which case other
        // letters stay unchanged. The lowered letter may need a different number of bytes, which
        // is why the index advances by the length read, not the length written.
        if (cp < 0x80) cp = static_cast<char32_t>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        else if (locale) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
        encode_one(cp, out);
        i += len;
    }
    return out;
}

std::size_t ui_scan_limit() { return static_cast<std::size_t>(env_number("MARVOLANE_UI_SCAN_LIMIT", 2500)); }
double ui_scan_seconds() { return env_number("MARVOLANE_UI_SCAN_SECONDS", 1.8); }
std::size_t scan_import_max_files() {
    return static_cast<std::size_t>(env_number("MARVOLANE_SCAN_IMPORT_MAX_FILES", 5000));
}
double scan_import_max_seconds() { return env_number("MARVOLANE_SCAN_IMPORT_MAX_SECONDS", 600); }
std::int64_t search_max_bytes() {
    return static_cast<std::int64_t>(env_number("MARVOLANE_SEARCH_MAX_BYTES", 67108864));
}

std::string format_file_size(std::int64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(std::max<std::int64_t>(bytes, 0));
    std::size_t unit = 0;
    // The second condition stops at the last unit, so huge counts just grow in TB. 1536 is divided
    // once and prints as "1.5 KB".
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

fs::path resolve_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    // Resolves the part of the path that exists and keeps the rest. When that fails, the path is
    // only tidied as text and its links stay unresolved.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

std::string display_name_for_path(const fs::path& path, const fs::path& vault_root) {
    const fs::path resolved = resolve_path(path);
    const fs::path root = resolve_path(vault_root);
    // The root itself takes the second form. With root /v, /v/a/b.txt shows as "a/b.txt" and
    // /x/b.txt as "b.txt  [x]".
    if (!root.empty() && resolved != root && is_within(resolved, root))
        return resolved.lexically_relative(root).generic_string();
    const std::string parent = resolved.parent_path().filename().string();
    return resolved.filename().string() + "  [" + parent + "]";
}

fs::path free_name_in(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::path candidate = folder / name;
    // Looks at the link itself, so a dangling link also counts as taken. Nothing reserves the
    // name: it is free only until someone creates it.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    const fs::path as_path(name);
    // Only the last extension goes behind the number: "a.tar.gz" becomes "a.tar-2.gz".
    const std::string stem = as_path.stem().string();
    const std::string extension = as_path.extension().string();
    for (int n = 2;; ++n) {
        candidate = folder / (stem + "-" + std::to_string(n) + extension);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

fs::path resolved_app_dir() {
    try {
        return resolve_path(get_app_dir());
    } catch (...) {
        return {};
    }
}

bool is_application_state(const fs::path& folder, const fs::path& app_dir) {
    if (app_dir.empty()) return false;
    const fs::path target = resolve_path(folder);
    // Covers the application directory itself and any folder above it; only after this may folders
    // outside it be let through.
    if (is_within(app_dir, target)) return true;
    if (!is_within(target, app_dir)) return false;
    // The third component decides: "containers/x/payload/d" gives false, while "containers",
    // "containers/x" and "containers/x/other" give true.
    const fs::path rel = target.lexically_relative(app_dir);
    auto it = rel.begin();
    if (it == rel.end() || *it != "containers") return true;
    if (++it == rel.end()) return true;
    return ++it == rel.end() || *it != "payload";
}

// Only subfolders found on the way are tested against the application's state; the root is entered
// as given.
WalkResult walk_vault_files(const fs::path& root, const WalkLimits& limits) {
    WalkResult result;
    const fs::path app = resolved_app_dir();
    auto out_of_budget = [&] {
        return std::chrono::steady_clock::now() >= limits.deadline || limits.stop.stop_requested();
    };
    // Depth first, each folder's entries in name order, so a bounded walk always gives the same
    // first files.
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            entries.push_back(it->path());
            // Tested for each entry as well, because listing one very large folder could outlast
            // the deadline before a file is added.
            if (out_of_budget()) {
                result.truncated = true;
                return result;
            }
        }
        std::sort(entries.begin(), entries.end());
        std::vector<fs::path> subfolders;
        for (const fs::path& entry : entries) {
            std::error_code sec;
            const fs::file_status st = fs::symlink_status(entry, sec);
            if (sec || fs::is_symlink(st)) continue;
            if (fs::is_directory(st)) {
                if (!is_application_state(entry, app)) subfolders.push_back(entry);
            } else if (fs::is_regular_file(st)) {
                // Tested before adding, so the flag means that another file was there: exactly
                // max_files files with nothing after them leave it false.
                if (result.files.size() >= limits.max_files || out_of_budget()) {
                    result.truncated = true;
                    return result;
                }
                result.files.push_back(entry);
            }
        }
        // The folder taken next is the last one in the vector, so pushing in reverse makes the
        // first name come out first.
        folders.insert(folders.end(), subfolders.rbegin(), subfolders.rend());
    }
    return result;
}

}  // namespace marvolane
