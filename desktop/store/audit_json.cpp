#include "store/audit_json.h"

#include <cstdint>

namespace marvolane {
namespace {

const char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += kHexDigits[(unit >> 12) & 0xF];
    out += kHexDigits[(unit >> 8) & 0xF];
    out += kHexDigits[(unit >> 4) & 0xF];
    out += kHexDigits[unit & 0xF];
}

// Escapes one ASCII character; answers false when it needs no escape.
bool append_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        // '/' and 0x7F reach this branch and are not below 0x20, so the caller copies them as they
        // are.
        default:
            if (c < 0x20) {
                append_u_escape(out, c);
                return true;
            }
            return false;
    }
}

// Decodes one UTF-8 sequence at text[i]; on malformed input answers U+FFFD and consumes one byte.
std::uint32_t decode_utf8(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return 0xFFFD; }
    // Checked before the loop so that text[i + k] stays inside the view. A sequence cut off at the
    // end, such as E2 82, gives one U+FFFD for each of its two bytes.
    if (i + len > text.size()) { ++i; return 0xFFFD; }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80 decodes to 0, which
    // is below the 0x800 minimum for three bytes, so only E0 is consumed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += len;
    return cp;
}

}  // namespace

std::string json_quote_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        if (!append_ascii_escape(out, static_cast<unsigned char>(ch))) out += ch;
    }
    out += '"';
    return out;
}

std::string json_quote_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!append_ascii_escape(out, c)) out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::uint32_t cp = decode_utf8(text, i);
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string audit_hash_payload(std::string_view action, std::string_view created_at, std::string_view details,
                               std::string_view previous_hash, std::string_view status,
                               std::string_view target_path, std::string_view username) {
    std::string out = "{\"action\":";
    out += json_quote_utf8(action);
    out += ",\"created_at\":";
    out += json_quote_utf8(created_at);
    out += ",\"details\":";
    out += json_quote_utf8(details);
    out += ",\"previous_hash\":";
    out += json_quote_utf8(previous_hash);
    out += ",\"status\":";
    out += json_quote_utf8(status);
    out += ",\"target_path\":";
    out += json_quote_utf8(target_path);
    out += ",\"username\":";
    out += json_quote_utf8(username);
    out += '}';
    return out;
}

std::string ascii_json_object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    // The comma goes before every member but the first, so an empty list gives {}.
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        out += json_quote_ascii(key);
        out += ':';
        out += json_quote_ascii(value);
    }
    out += '}';
    return out;
}

}  // namespace marvolane
