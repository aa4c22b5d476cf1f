/*
 * Cleans and shortens text for the mail module, checks UTF-8, and turns JSON values into text or
 * truth values. Validation, replacement and cutting share one sequence-length helper, so they
 * agree on where a character ends. safe_detail chains the pieces for a reply body: repair the
 * encoding, replace the secrets, trim, then cut. Nothing is remembered between calls.
 */
#include "mail/text_util.h"
#include "base/text.h"

#include <cctype>

namespace marvolane::mailtext {

namespace {


// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads below
    // inside the view.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. C0 80 fits the two-byte
    // pattern but decodes to 0, which is below 0x80, so it is invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
    }
    return out;
}

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
    // An empty needle matches at every position, so the loop below would never end.
    if (needle.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), with);
        // Resumes after the inserted text, so a replacement that contains the needle is not
        // matched again.
        pos += with.size();
    }
}

}  // namespace

std::string trim(std::string_view s) { return text::trim(s); }

std::string to_lower(std::string_view s) { return text::ascii_lower(s); }

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_seq_len(s, i);
        // Each rejected byte gets its own mark and the scan resumes at the next one: a text ending
        // in the truncated pair E2 82 ends in two marks.
        if (n == 0) { out += "\xEF\xBF\xBD"; ++i; }
        else { out.append(s.substr(i, n)); i += n; }
    }
    return out;
}

std::string bounded(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < max_chars) {
        const std::size_t n = utf8_seq_len(s, i);
        // An invalid byte counts as one character, so the loop moves forward on bad input too.
        i += n ? n : 1;
        ++count;
    }
    // Text that ends within the limit comes back unmarked. The dots are added on top of max_chars:
    // with a limit of 3, "abcd" becomes "abc...".
    if (i >= s.size()) return std::string(s);
    return std::string(s.substr(0, i)) + "...";
}

bool truthy(const nlohmann::json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // arrays and objects
}

std::string json_text(const nlohmann::json& v) {
    // The replace handler writes U+FFFD where the default one would throw on invalid UTF-8.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string as_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return json_text(v);
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    static const std::string marker = "[redacted]";
    for (const auto& secret : secrets) {
        if (secret.size() < 4) continue;
        const nlohmann::json j = secret;
        std::string escaped = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string escaped_ascii = j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        // Drops the quotes that dump puts around a string, leaving the form found inside a larger
        // JSON text: a"bcd is searched for as a\"bcd.
        escaped = escaped.substr(1, escaped.size() - 2);
        escaped_ascii = escaped_ascii.substr(1, escaped_ascii.size() - 2);
        // Longest forms first, so a shorter form never leaves part of a longer echo behind.
        for (const std::string& form : {escaped_ascii, escaped, secret, percent_encode(secret)})
            replace_all(text, form, marker);
    }
    return text;
}

std::vector<std::string> digit_runs(std::string_view text, std::size_t min_len) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) { ++i; continue; }
        std::size_t j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        // A run is taken whole: eight digits in a row give one entry of eight, not several of six.
        if (j - i >= min_len) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string safe_detail(std::string_view body, const std::vector<std::string>& secrets, std::size_t max_chars) {
    // Redaction must come before the cut, because a secret split at the limit would no longer
    // match and its first part would stay.
    return bounded(trim(redact(utf8_replace_invalid(body), secrets)), max_chars);
}

}  // namespace marvolane::mailtext
