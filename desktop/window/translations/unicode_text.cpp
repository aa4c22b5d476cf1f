/*
 * Converts between UTF-8, UTF-32 code points and three single-byte code pages, and classifies
 * white space. Both UTF-8 decoders loop over next_code_point, which always moves forward, and
 * differ in what they do with an invalid sequence. Both code-page directions rest on
 * code_page_char: the decoder calls it per byte, and the encoder searches reverse tables built
 * from it, so a change to the mapping reaches both.
 */
#include "window/translations/unicode_text.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace marvolane::unicode {

namespace {

constexpr char32_t replacement_character = 0xFFFD;
// Marks a byte without a character. It lies above U+10FFFF, so no real character can equal it.
constexpr char32_t undefined = 0xFFFFFFFF;

// 0x80..0x9F of Windows-1252; the holes (0x81, 0x8D, 0x8F, 0x90, 0x9D) have no character.
constexpr std::array<char32_t, 32> windows_1252_high{
    0x20AC, undefined, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030,    0x0160, 0x2039, 0x0152, undefined, 0x017D, undefined,
    undefined, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122,    0x0161, 0x203A, 0x0153, undefined, 0x017E, 0x0178};

// Latin-1 maps each byte to the code point of the same number. The Windows pages do so too from
// 0xA0 up, apart from six Turkish letters: 0xFE is þ in windows-1252 and ş in windows-1254.
char32_t code_page_char(unsigned char b, CodePage page) {
    if (page == CodePage::latin_1 || b < 0x80) return b;
    if (b < 0xA0) {
        const char32_t c = windows_1252_high[b - 0x80];
        // Windows-1254 has no Ž/ž; its Turkish letters take the Icelandic slots below.
        if (page == CodePage::windows_1254 && (b == 0x8E || b == 0x9E)) return undefined;
        return c;
    }
    if (page == CodePage::windows_1254) {
        switch (b) {
            case 0xD0: return 0x011E;  // Ğ
            case 0xDD: return 0x0130;  // İ
            case 0xDE: return 0x015E;  // Ş
            case 0xF0: return 0x011F;  // ğ
            case 0xFD: return 0x0131;  // ı
            case 0xFE: return 0x015F;  // ş
            default: break;
        }
    }
    return b;
}

// Length of the sequence a lead byte starts and the allowed range of its second byte; 0 for a
// byte that cannot start a sequence.
struct Lead {
    int length;
    unsigned char low;
    unsigned char high;
};

// The narrowed second-byte ranges rule out bad values before they are built: E0 and F0 exclude
// overlong forms, ED the surrogates and F4 values above U+10FFFF. C0 and C1 could only start
// overlong forms, so they count as no lead at all.
Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes one sequence at `pos`. Returns the code point and advances `pos`; on an invalid
// sequence returns nothing and advances past its maximal valid prefix (at least one byte).
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos) {
    // The caller makes sure that `pos` is below the size.
    const auto b0 = static_cast<unsigned char>(bytes[pos]);
    const Lead lead = lead_of(b0);
    if (lead.length == 1) {
        ++pos;
        return b0;
    }
    if (lead.length == 0) {
        ++pos;
        return std::nullopt;
    }
    // Keeps the payload bits of the lead: 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC starts with
    // 2, grows to 0x82 and ends as 0x20AC, the euro sign.
    char32_t c = b0 & (0xFF >> (lead.length + 1));
    std::size_t i = pos + 1;
    for (int n = 1; n < lead.length; ++n, ++i) {
        if (i >= bytes.size()) break;
        const auto b = static_cast<unsigned char>(bytes[i]);
        const unsigned char low = n == 1 ? lead.low : 0x80;
        const unsigned char high = n == 1 ? lead.high : 0xBF;
        if (b < low || b > high) break;
        c = (c << 6) | (b & 0x3F);
    }
    const bool complete = i == pos + static_cast<std::size_t>(lead.length);
    // Stops at the byte that did not fit, so it is read again as a new start: in E2 82 41 the
    // first two bytes fail together and the "A" survives.
    pos = i;
    if (!complete) return std::nullopt;
    return c;
}

}  // namespace

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto c = next_code_point(bytes, pos);
        if (!c) return std::nullopt;
        out.push_back(*c);
    }
    return out;
}

std::u32string decode_utf8_lenient(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) out.push_back(next_code_point(bytes, pos).value_or(replacement_character));
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // Replacing these keeps the output valid UTF-8 for whatever code points come in.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_character;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::optional<std::u32string> decode_code_page(std::string_view bytes, CodePage page) {
    std::u32string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        const char32_t c = code_page_char(static_cast<unsigned char>(b), page);
        // One undefined byte rejects the whole input, which lets the caller try another code page.
        if (c == undefined) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> encode_code_page(std::u32string_view text, CodePage page) {
    // Reverse of the decode table for 0x80..0xFF, sorted by character, built once per code page.
    using Reverse = std::vector<std::pair<char32_t, unsigned char>>;
    // The index is the CodePage value, so the array size and the loop bound must grow with the
    // enum.
    static const auto tables = [] {
        std::array<Reverse, 3> all{};
        for (int p = 0; p < 3; ++p) {
            for (int b = 0x80; b < 0x100; ++b) {
                const char32_t c = code_page_char(static_cast<unsigned char>(b), static_cast<CodePage>(p));
                if (c != undefined) all[p].emplace_back(c, static_cast<unsigned char>(b));
            }
            std::sort(all[p].begin(), all[p].end());
        }
        return all;
    }();
    const Reverse& reverse = tables[static_cast<int>(page)];
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Stored bytes are 0x80 or higher, so the pair with byte 0 sorts just before the entry for
        // `c`, and the search lands on that entry if it exists.
        const auto it = std::lower_bound(reverse.begin(), reverse.end(), std::pair<char32_t, unsigned char>{c, 0});
        if (it == reverse.end() || it->first != c) return std::nullopt;
        out.push_back(static_cast<char>(it->second));
    }
    return out;
}

bool is_space(char32_t c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
    // A shortcut: none of the characters tested below lies under 0x85.
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace marvolane::unicode
