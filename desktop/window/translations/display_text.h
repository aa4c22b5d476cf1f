#pragma once
// Display helpers of the window: mail-service messages in the owner's language, file names that
// are safe to show or to use for a temporary copy, and the text of a decrypted file for the
// preview, decoded and repaired when it was garbled by an earlier wrong code page.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace marvolane {

// Longest display or temporary file name, in Unicode code points.
inline constexpr std::size_t SAFE_UI_FILENAME_MAX = 180;

// Tried in this order when a preview is decoded; the first that decodes without error wins.
inline constexpr std::array<std::string_view, 6> TEXT_PREVIEW_ENCODINGS{
    "utf-8-sig", "utf-8", "cp1254", "windows-1254", "cp1252", "latin-1"};

// Turkish letters and punctuation as they look after UTF-8 was read as Windows-1252, and what
// they were; applied in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 22> TURKISH_MOJIBAKE_REPLACEMENTS{{
    {"Ã‡", "Ç"},
    {"Ã§", "ç"},
    {"Ä°", "İ"},
    {"Ä±", "ı"},
    {"Ã–", "Ö"},
    {"Ã¶", "ö"},
    {"Ãœ", "Ü"},
    {"Ã¼", "ü"},
    {"Äž", "Ğ"},
    {"ÄŸ", "ğ"},
    {"Åž", "Ş"},
    {"ÅŸ", "ş"},
    {"Åi", "Şi"},
    {"Åu", "Şu"},
    {"Åa", "Şa"},
    {"Åe", "Şe"},
    {"Åo", "Şo"},
    {"â€™", "'"},
    {"â€œ", "\""},
    {"â€\xC2\x9D", "\""},  // the closing quote's last byte became the control character U+009D
    {"â€“", "-"},
    {"â€”", "-"},
}};

// The message in the window's language: for "tr" the known English fragments of the mail
// service's messages are replaced by Turkish ones; every other language gets it unchanged.
// `onboarding_sender` is the e-mail service's shared test sender, as the mail module reports it
// (onboarding_sender() in mail/mailer.h).
std::string localize_mail_message(std::string_view language, std::string_view message,
                                  std::string_view onboarding_sender);

// A name safe for a temporary file or a display: the last path component, trimmed, with the
// characters < > : " / \ | ? * and controls below 32 replaced by "_", blanks and dots stripped
// from both ends; an empty, "." or ".." result takes the fallback's last component (or
// "preview"); cut to SAFE_UI_FILENAME_MAX code points. Invalid UTF-8 in the input shows as U+FFFD.
std::string safe_ui_filename(std::string_view raw_name, std::string_view fallback = "preview");

// The text of decrypted bytes as UTF-8, decoded with TEXT_PREVIEW_ENCODINGS (a leading byte-order
// mark dropped) and repaired when an earlier wrong decoding shows.
std::string decode_preview_text(std::string_view bytes);
// decode_preview_text of a whole file. The caller bounds the size before decrypting; this reads
// what is there. Throws std::runtime_error when the file cannot be read.
std::string read_preview_text_file(const std::filesystem::path& path);

}  // namespace marvolane
