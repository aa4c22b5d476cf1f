/*
 * Forwards trimming and ASCII case changes to the base text helpers, and does its own splitting
 * and UTF-8 conversion. Decoding replaces malformed bytes with U+FFFD instead of failing, so any
 * byte string gives a result. The pieces from split are views into the caller's text, which has to
 * outlive them.
 */
#include "engine/text_util.h"
#include "base/text.h"

#include <cctype>

namespace marvolane::engine_text {

std::string_view trim(std::string_view s) { return text::trim_view(s); }

std::string upper(std::string_view s) { return text::ascii_upper(s); }

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// N separators give N + 1 pieces, empty ones included: "a,,b" gives "a", "" and "b", and an empty
// input gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        // After a trailing separator start equals s.size(), which substr accepts; it yields the
        // empty last piece.
        start = pos + 1;
    }
}

std::u32string utf8_to_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or
        // a byte from 0xF8 up.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = 0xFFFD;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok) {
            if (len == 1) cp = c;
            else if (len == 2) cp = (c & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
            else if (len == 3) cp = (c & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
            else cp = (c & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
            // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
            static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            // For example C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused.
            if (cp < min_for_len[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
        }
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(0xFFFD);
            // Moving one byte, not len, lets decoding resume at the next good byte: E2 82 41 gives
            // two U+FFFD and then "A".
            i += 1;
        }
    }
    return out;
}

// U+20AC takes the three-byte branch and becomes E2 82 AC.
std::string code_points_to_utf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view s) { return utf8_to_code_points(s).size(); }

}  // namespace marvolane::engine_text
