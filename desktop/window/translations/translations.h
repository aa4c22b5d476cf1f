#pragma once
// Every visible text of the window is a key looked up in one table of five languages.
//
// Lookup rules:
//   - a key with a text in the requested language gives that text;
//   - otherwise its English text (so an unknown language code such as "de" shows English, and
//     the tooltip keys, which exist only in Turkish and English, show English in the others);
//   - an unknown key gives the default text, or the key itself when the default is empty.
//
// Texts hold named placeholders in braces ("Owner: {email}"); tr_format fills them. A few texts
// span lines and carry the value they introduce, e.g. store_recovery_code is
// "Store this recovery code safely:\n\n{code}": fill those with tr_format rather than appending.
//
// The table is compiled in and read-only; every function here is safe to call from any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marvolane {

// Language pickers list these, in this order (code, name shown).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> LANGUAGE_OPTIONS{{
    {"tr", "Türkçe"},
    {"en", "English"},
    {"fr", "Français"},
    {"es", "Español"},
    {"ru", "Russkiy"},
}};

using TextValues = std::vector<std::pair<std::string, std::string>>;

std::string tr_text(std::string_view language, std::string_view key, std::string_view default_text = {});
// The text of the key with its placeholders filled. Values the text does not use are ignored; a
// placeholder without a value stays as it is. Filled values are not scanned again.
std::string tr_format(std::string_view language, std::string_view key, const TextValues& values);
// The text of "tip_" + key; without such a key the fallback, or when that is empty the key's text.
std::string tr_tooltip(std::string_view language, std::string_view key, std::string_view fallback = {});

bool has_translation(std::string_view key);
// Every key, in table order.
const std::vector<std::string>& translation_keys();
// The text stored for exactly this language, without falling back (for checks and tools).
std::optional<std::string_view> stored_translation(std::string_view key, std::string_view language);

// Fills {name} placeholders of any text (names are letters, digits and underscores).
std::string fill_placeholders(std::string_view text, const TextValues& values);
// The placeholder names of a text, in order of appearance, each once.
std::vector<std::string> placeholder_names(std::string_view text);

}  // namespace marvolane
