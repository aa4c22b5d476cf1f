/*
 * Normalises text and paths and converts result rows to JSON. UTF-8 work goes through decode_one
 * and append_utf8: text is unpacked into code points, changed or cut, and packed again, so a cut
 * cannot split a sequence. Case mapping and is_alnum share one locale facet, loaded on first use,
 * and fall back to ASCII rules when there is none. The Base64 functions translate between the URL
 * alphabet and the standard codec, and the path functions hand back their input when nothing
 * better can be worked out.
 */
#include "store/record_util.h"
#include "base/text.h"

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <locale>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace marvolane::record_util {

namespace {


// Case tables of the UTF-8 locale, looked up without touching the process's global locale.
const std::locale* unicode_locale() {
    // The facet that unicode_ctype hands out lives inside this locale, so the locale must never be
    // destroyed. The static initialiser makes the search run once, even when several threads
    // arrive together.
    static const std::locale* loc = []() -> const std::locale* {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            try {
                return new std::locale(name);  // kept for the whole process
            } catch (const std::exception&) {
            }
        }
        return nullptr;
    }();
    return loc;
}

const std::ctype<wchar_t>* unicode_ctype() {
    static const std::ctype<wchar_t>* facet =
        unicode_locale() ? &std::use_facet<std::ctype<wchar_t>>(*unicode_locale()) : nullptr;
    return facet;
}

// Where wchar_t has 16 bits, as on Windows, a code point such as U+1F600 would be cut down to a
// different character, so callers keep those away from the facet.
bool fits_wchar(char32_t c) { return static_cast<unsigned long>(c) <= static_cast<unsigned long>(WCHAR_MAX); }

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
    // The lead byte gives the length and the top bits, and each following byte adds six more. E2
    // 82 AC: 0x02, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text counts as malformed; this check also keeps the
    // loop below inside s.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values past the Unicode range and surrogates. C0 AF would decode to
    // 0x2F, which is below the two-byte minimum 0x80, so "/" has just one accepted spelling.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Expects a valid code point and does not check it. U+00E9 takes the two-byte branch: 0xC0 | 3 =
// C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool valid_utf8(std::string_view s) {
    char32_t c;
    for (std::size_t i = 0; i < s.size();) {
        const auto n = decode_one(s, i, c);
        if (!n) return false;
        i += n;
    }
    return true;
}

template <typename Map>
std::string map_case(std::string_view s, Map ascii_map, bool to_lower) {
    const auto* facet = unicode_ctype();
    // Malformed text takes the byte-wise path because utf8_to_u32 would drop its bad bytes; the
    // ASCII maps leave bytes from 0x80 up untouched.
    if (is_ascii(s) || !facet || !valid_utf8(s)) {
        std::string out(s);
        for (auto& ch : out) ch = ascii_map(ch);
        return out;
    }
    std::string out;
    out.reserve(s.size());
    for (char32_t c : utf8_to_u32(s)) {
        if (fits_wchar(c)) {
            const auto w = static_cast<wchar_t>(c);
            // The facet maps one character to exactly one, so letters whose other case needs two
            // characters are not expanded.
            c = static_cast<char32_t>(to_lower ? facet->tolower(w) : facet->toupper(w));
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::string trim(std::string_view s) { return text::trim(s); }

std::string lower(std::string_view s) {
    return map_case(s, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }, true);
}

std::string upper(std::string_view s) {
    return map_case(s, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }, false);
}

std::u32string utf8_to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        const auto n = decode_one(s, i, c);
        if (n) {
            out += c;
            i += n;
        } else {
            // Skips a single byte, not the length the lead byte promised, so good text right after
            // a broken sequence survives: E2 82 41 still yields "A".
            ++i;
        }
    }
    return out;
}

std::string u32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::string drop_invalid_utf8(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    return u32_to_utf8(utf8_to_u32(s));
}

std::string utf8_prefix(std::string_view s, std::size_t n) {
    const auto cps = utf8_to_u32(s);
    // substr clamps n, so a text with fewer than n code points comes back whole, less any
    // malformed bytes.
    return u32_to_utf8(std::u32string_view(cps).substr(0, n));
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto* facet = unicode_ctype();
    if (!facet || !fits_wchar(c)) return false;
    return facet->is(std::ctype_base::alnum, static_cast<wchar_t>(c));
}

std::string base64url_encode(const std::uint8_t* data, std::size_t n, bool pad) {
    std::string s = base64_encode(data, n);
    for (auto& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    if (!pad) {
        while (!s.empty() && s.back() == '=') s.pop_back();
    }
    return s;
}

Bytes base64url_decode(std::string_view text) {
    // Maps back to the standard alphabet and restores the padding, so 22 characters become 24. A
    // "+" or "/" in the input is refused, which keeps standard Base64 from passing as the URL
    // form.
    std::string s(text);
    for (auto& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') throw std::invalid_argument("bad base64 character");
    }
    while (s.size() % 4) s += '=';
    return base64_decode(s);
}

fs::path expand_user(std::string_view path) {
    // Only a bare "~" or one followed by a separator is expanded; "~name" stays as written.
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/' && path[1] != '\\')) {
        return fs::path(std::string(path));
    }
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    }
#ifdef _WIN32
    else if (const char* up = std::getenv("USERPROFILE"); up && *up) {
        home = up;
    }
#else
    else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
#endif
    if (home.empty()) return fs::path(std::string(path));
    const auto rest = path.substr(1);
    return fs::path(home + std::string(rest));
}

fs::path resolve_path(std::string_view path) {
    try {
        std::error_code ec;
        const fs::path expanded = expand_user(path);
        fs::path abs = fs::absolute(expanded, ec);
        if (ec) return fs::path(std::string(path));
        fs::path resolved = fs::weakly_canonical(abs, ec);
        // Reached when links cannot be followed, for example for lack of access; "." and ".." are
        // then removed by text alone.
        if (ec) resolved = abs.lexically_normal();
        // "/a/b/" and "/a/b" name the same entry; keep one spelling.
        std::string text = resolved.string();
        // The size test keeps the root "/" from being trimmed to an empty path.
        while (text.size() > 1 && (text.back() == '/' || text.back() == fs::path::preferred_separator)) {
            text.pop_back();
        }
        return fs::path(text);
    } catch (const std::exception&) {
        return fs::path(std::string(path));
    }
}

nlohmann::ordered_json row_to_json(const Row& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const auto& names = row.columns();
    for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) {
        const SqlValue& v = row.at(i);
        nlohmann::ordered_json j;
        if (const auto* n = std::get_if<std::int64_t>(&v)) j = *n;
        else if (const auto* d = std::get_if<double>(&v)) j = *d;
        else if (const auto* s = std::get_if<std::string>(&v)) j = *s;
        else if (const auto* b = std::get_if<Bytes>(&v)) j = base64_encode(*b);
        else j = nullptr;
        // With two columns of the same name, as a join can give, the later value replaces the
        // earlier one.
        out[names[i]] = std::move(j);
    }
    return out;
}

}  // namespace marvolane::record_util
