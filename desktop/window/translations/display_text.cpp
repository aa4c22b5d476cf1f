/*
 * Turns raw text into what the window shows, along three separate paths: mail messages are
 * translated by replacing known fragments, file names are reduced to one cleaned component, and
 * preview bytes are decoded and then repaired. The preview path hands the first successful
 * decoding to repair_mojibake, which accepts a change only when mojibake_score drops. Names are
 * handled as UTF-32, so trimming and cutting work on whole code points. No state is kept between
 * calls.
 */
#include "window/translations/display_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

#include "window/translations/unicode_text.h"

namespace marvolane {

namespace {

// Every occurrence of `from` replaced, left to right; replaced text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at the same position again and again, so the loop would never
    // end.
    if (from.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    // Each hit moves `pos` past at least one byte, so 0 here means there was no hit and the text
    // stays as it is.
    if (pos == 0) return;
    out.append(text, pos);
    text = std::move(out);
}

// Counts hits that do not overlap. The needle must not be empty: the search would then find the
// same position forever.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, hit + needle.size()))
        ++count;
    return count;
}

// How garbled a text looks: lead characters of Latin letters decoded with the wrong code page,
// of emoji likewise, and replacement characters.
std::size_t mojibake_score(std::string_view text) {
    // A genuine "Ä" counts too, so the score means something only when two versions of the same
    // text are compared: "Ã§" scores 1 and "ç" scores 0.
    static constexpr std::array<std::string_view, 6> markers{"Ã", "Å", "Ä", "Â", "ðŸ", "\xEF\xBF\xBD"};
    std::size_t score = 0;
    for (auto marker : markers) score += count_occurrences(text, marker);
    return score;
}

// An encoding name not handled below ends like a failed decode, with nothing, so a new entry in
// TEXT_PREVIEW_ENCODINGS needs a branch here to have an effect.
std::optional<std::string> decode_as(std::string_view bytes, std::string_view encoding) {
    using unicode::CodePage;
    std::optional<std::u32string> text;
    if (encoding == "utf-8-sig") {
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        text = unicode::decode_utf8_strict(bytes);
    } else if (encoding == "utf-8") {
        text = unicode::decode_utf8_strict(bytes);
    } else if (encoding == "cp1254" || encoding == "windows-1254") {
        text = unicode::decode_code_page(bytes, CodePage::windows_1254);
    } else if (encoding == "cp1252") {
        text = unicode::decode_code_page(bytes, CodePage::windows_1252);
    } else if (encoding == "latin-1") {
        text = unicode::decode_code_page(bytes, CodePage::latin_1);
    }
    if (!text) return std::nullopt;
    return unicode::encode_utf8(*text);
}

// Undoes one round of "UTF-8 read with a single-byte code page" when that makes the text look
// less garbled, then applies the Turkish replacement table under the same rule.
std::string repair_mojibake(std::string text) {
    using unicode::CodePage;
    std::size_t best_score = mojibake_score(text);
    const std::optional<std::u32string> code_points =
        best_score == 0 ? std::nullopt : unicode::decode_utf8_strict(text);
    // Every candidate starts from the decoded text, not from an earlier candidate.
    for (CodePage page : {CodePage::windows_1254, CodePage::windows_1252, CodePage::latin_1}) {
        if (!code_points) break;  // a clean text: nothing can score strictly lower
        // Turns the characters back into the bytes they were read from; one character without a
        // byte rules the page out for the whole text. "Åž" is skipped for windows-1254, which has
        // no ž, but windows-1252 gives C5 9E, the UTF-8 form of "Ş", and the score falls from 1 to
        // 0.
        const auto bytes = unicode::encode_code_page(*code_points, page);
        if (!bytes) continue;
        const auto candidate = unicode::decode_utf8_strict(*bytes);
        if (!candidate) continue;
        std::string candidate_text = unicode::encode_utf8(*candidate);
        const std::size_t score = mojibake_score(candidate_text);
        if (score < best_score) {
            best_score = score;
            text = std::move(candidate_text);
        }
    }
    std::string replaced = text;
    // The table works piece by piece, so it also reaches partly garbled text: "Ş Ã§" fails on all
    // three pages, yet its "Ã§" becomes "ç" here.
    for (const auto& [from, to] : TURKISH_MOJIBAKE_REPLACEMENTS) replace_all(replaced, from, to);
    return mojibake_score(replaced) < best_score ? replaced : text;
}

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

bool is_reserved(char32_t c) {
    return c < 32 || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' || c == U'|' ||
           c == U'?' || c == U'*';
}

// Trailing separators and "." segments name no component of their own ("docs/." is "docs").
std::u32string_view last_component(std::u32string_view path) {
    // Repeats because dropping a dot can expose another separator: "docs/./" becomes "docs/.",
    // then "docs/", then "docs".
    for (;;) {
        while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
        // A dot counts only when it is the whole segment, so "report." and ".." keep theirs. The
        // size tests keep the index from going below zero.
        const bool lone_dot = path.size() == 1 || (path.size() > 1 && is_separator(path[path.size() - 2]));
        if (path.empty() || path.back() != U'.' || !lone_dot) break;
        path.remove_suffix(1);
    }
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1])) --start;
    return path.substr(start);
}

template <typename Pred>
std::u32string_view strip(std::u32string_view s, Pred drop) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
    return s;
}

// The cleaned name, or nothing when nothing usable is left.
std::optional<std::u32string> clean_name(std::string_view raw) {
    const std::u32string decoded = unicode::decode_utf8_lenient(raw);
    // White space goes before reserved characters are replaced; otherwise a line break at the end
    // would turn into "_" and stay in the name.
    std::u32string name(strip(last_component(decoded), unicode::is_space));
    for (char32_t& c : name) {
        if (is_reserved(c)) c = U'_';
    }
    const auto kept = strip(name, [](char32_t c) { return c == U' ' || c == U'.'; });
    if (kept.empty()) return std::nullopt;
    return std::u32string(kept);
}

}  // namespace

std::string localize_mail_message(std::string_view language, std::string_view message,
                                  std::string_view onboarding_sender) {
    std::string text(message);
    if (language != "tr") return text;
    const std::string sender(onboarding_sender);
    // Order matters, since each pair is applied to the result of the ones before. The long
    // sentences starting with "Current sender is " come before that short fragment, which would
    // otherwise replace their opening and keep them from matching.
    const std::pair<std::string, std::string> fragments[] = {
        {"Resend API is active. SMTP is not used. Temporary test mode sends mail with " + sender + " to ",
         "Resend API aktif. SMTP kullanılmıyor. Geçici test modunda mailler " + sender +
             " üzerinden şu adrese gider: "},
        {"Resend API is active. SMTP is not used. Sender: ", "Resend API aktif. SMTP kullanılmıyor. Gönderici: "},
        {"Resend API key is missing. Add it in Mail Settings or provide it through a .env file.",
         "Resend API anahtarı bulunamadı. Mail Settings ekranına ekleyin veya .env dosyası ile sağlayın."},
        {"Resend API key is configured, but no verified sender address is set. Open Mail Settings and add your "
         "Resend sender identity.",
         "Resend API anahtarı tanımlı ama doğrulanmış bir gönderici adresi yok. Mail Settings ekranına alan adına "
         "bağlı gönderen adresini ekleyin."},
        {"The onboarding Resend sender is selected, but no test recipient is configured. Add a verified sender "
         "address instead of using " +
             sender + ".",
         sender + " seçili ancak test alıcısı tanımlı değil. onboarding göndericisi yerine doğrulanmış bir gönderici "
                  "adresi ekleyin."},
        {"Current sender is " + sender + " and can only deliver to the configured test recipient (",
         "Güncel gönderici " + sender + " ve sadece yapılandırılmış test alıcısına teslim edebilir ("},
        {"Add a verified sender address to send login codes to the owner mailbox.",
         "Sahip posta kutusuna giriş kodu göndermek için doğrulanmış bir gönderici adresi ekleyin."},
        {"No verified sender address is configured. Open Mail Settings and add the Resend sender identity for this "
         "domain.",
         "Doğrulanmış bir gönderici adresi yapılandırılmamış. Mail Settings ekranında bu alan adına ait Resend "
         "göndericisini ekleyin."},
        {"Current sender is " + sender +
             " and cannot deliver to the owner mailbox yet. Add a verified sender address in Mail Settings.",
         "Güncel gönderici " + sender +
             " ve henüz sahip posta kutusuna teslim edemez. Mail Settings ekranında doğrulanmış bir gönderici adresi "
             "ekleyin."},
        {"Security email sent successfully through Resend.", "Güvenlik e-postası Resend ile başarıyla gönderildi."},
        {"Resend API rejected the request: HTTP ", "Resend istegi reddetti: HTTP "},
        {"Current sender is ", "Güncel gönderici: "},
        {" and the effective recipient is ", " ve etkin alıcı: "},
        {"Resend API connection failed: ", "Resend bağlantısı başarısız: "},
        {"Resend delivery failed: ", "Resend gönderimi başarısız: "},
        {"Open Admin > Mail Settings and verify the sender address for Resend delivery.",
         "Admin > Mail Settings ekranını açıp gönderici adresini ve API ayarlarını doğrula."},
    };
    for (const auto& [from, to] : fragments) replace_all(text, from, to);
    return text;
}

std::string safe_ui_filename(std::string_view raw_name, std::string_view fallback) {
    auto name = clean_name(raw_name);
    if (!name) name = clean_name(fallback);
    if (!name) name = U"preview";
    // Cut before encoding, so no UTF-8 sequence is split; the result can take up to 720 bytes (180
    // times 4).
    if (name->size() > SAFE_UI_FILENAME_MAX) name->resize(SAFE_UI_FILENAME_MAX);
    return unicode::encode_utf8(*name);
}

// The order of the encodings decides the result. A lone byte E7 is not valid UTF-8 and becomes "ç"
// through cp1254; 9E is undefined there and becomes "ž" through cp1252; 81 is undefined in both
// and is left to latin-1.
std::string decode_preview_text(std::string_view bytes) {
    for (auto encoding : TEXT_PREVIEW_ENCODINGS) {
        if (auto text = decode_as(bytes, encoding)) return repair_mojibake(std::move(*text));
    }
    // Unreachable while latin-1 is in the list (it decodes every byte); kept for a shorter list.
    return unicode::encode_utf8(unicode::decode_utf8_lenient(bytes));
}

std::string read_preview_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("The preview file could not be read: " + std::string(std::strerror(errno)));
    // The extra parentheses keep this from being parsed as a function declaration. The iterators
    // read the stream buffer directly, so white space is not skipped.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("The preview file could not be read: " + std::string(std::strerror(errno)));
    return decode_preview_text(bytes);
}

}  // namespace marvolane
