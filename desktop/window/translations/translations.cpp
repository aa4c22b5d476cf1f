/*
 * Looks up window texts in a JSON table compiled into the program and fills their {name}
 * placeholders. The first lookup parses the bytes into a static Table and later ones read that
 * same object, so pointers and views into it stay valid while the program runs. Text lookups meet
 * in entry_of; tr_text adds the language fallback, and tr_format and tr_tooltip build on tr_text.
 */
#include "window/translations/translations.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace marvolane {

namespace translations_data {
extern const unsigned char bytes[];
extern const std::size_t size;
}  // namespace translations_data

namespace {

constexpr std::string_view english = "en";

// `keys` keeps the order of the JSON, which the unordered map loses. std::less<> lets the inner
// map be searched with a string_view, without building a string.
struct Table {
    std::vector<std::string> keys;
    // key -> language -> text
    std::unordered_map<std::string, std::map<std::string, std::string, std::less<>>> entries;
};

// Fails by exception: malformed JSON and texts that are not strings throw nlohmann's own types, a
// wrong shape throws std::logic_error.
Table load_table() {
    const auto* begin = translations_data::bytes;
    const auto json = nlohmann::ordered_json::parse(begin, begin + translations_data::size);
    if (!json.is_object()) throw std::logic_error("translation table is not a JSON object");
    Table table;
    table.keys.reserve(json.size());
    for (const auto& [key, texts] : json.items()) {
        if (!texts.is_object()) throw std::logic_error("translation entry is not an object: " + key);
        auto& entry = table.entries[key];
        for (const auto& [language, text] : texts.items()) entry.emplace(language, text.get<std::string>());
        table.keys.push_back(key);
    }
    return table;
}

const Table& table() {
    // Initialised once, even when several threads call at the same moment. If loading throws, the
    // next call tries again.
    static const Table loaded = load_table();
    return loaded;
}

const std::map<std::string, std::string, std::less<>>* entry_of(std::string_view key) {
    const auto& entries = table().entries;
    const auto it = entries.find(std::string(key));
    return it == entries.end() ? nullptr : &it->second;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the placeholder name starting after the "{" at `open`, or 0 when none is there.
std::size_t placeholder_at(std::string_view text, std::size_t open) {
    // In "Owner: {email}" `open` is 7 and `end` stops at 13, which gives 5. "{}", "{a b}" and an
    // unclosed "{abc" give 0.
    std::size_t end = open + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == open + 1 || end >= text.size() || text[end] != '}') return 0;
    return end - open - 1;
}

}  // namespace

std::optional<std::string_view> stored_translation(std::string_view key, std::string_view language) {
    const auto* entry = entry_of(key);
    if (!entry) return std::nullopt;
    const auto it = entry->find(language);
    if (it == entry->end()) return std::nullopt;
    return std::string_view(it->second);
}

std::string tr_text(std::string_view language, std::string_view key, std::string_view default_text) {
    // A stored empty text counts as found and is returned; only a missing language leads on to
    // English.
    if (auto text = stored_translation(key, language)) return std::string(*text);
    if (auto text = stored_translation(key, english)) return std::string(*text);
    return std::string(default_text.empty() ? key : default_text);
}

std::string tr_format(std::string_view language, std::string_view key, const TextValues& values) {
    return fill_placeholders(tr_text(language, key), values);
}

std::string tr_tooltip(std::string_view language, std::string_view key, std::string_view fallback) {
    const std::string tip_key = "tip_" + std::string(key);
    // Asks for the key in whatever language, so a tip that lacks the requested one shows in
    // English instead of giving way to the fallback.
    if (has_translation(tip_key)) return tr_text(language, tip_key);
    if (!fallback.empty()) return std::string(fallback);
    return tr_text(language, key);
}

bool has_translation(std::string_view key) { return entry_of(key) != nullptr; }

const std::vector<std::string>& translation_keys() { return table().keys; }

std::string fill_placeholders(std::string_view text, const TextValues& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        const std::size_t length = placeholder_at(text, open);
        const std::string_view name = text.substr(open + 1, length);
        const TextValues::value_type* value = nullptr;
        for (const auto& candidate : values) {
            // The first value of a name wins. The length test keeps a value with an empty name
            // from matching a brace that starts no placeholder.
            if (length != 0 && candidate.first == name) {
                value = &candidate;
                break;
            }
        }
        if (value) {
            out += value->second;
            pos = open + length + 2;
        } else {
            // Moves on by one character only, so a placeholder right behind is still found: "{{a}"
            // gives "{" and then the value of a.
            out.push_back('{');
            pos = open + 1;
        }
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string> placeholder_names(std::string_view text) {
    std::vector<std::string> names;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const std::size_t length = placeholder_at(text, open);
        if (length == 0) continue;
        std::string name(text.substr(open + 1, length));
        bool seen = false;
        for (const auto& n : names) seen = seen || n == name;
        if (!seen) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace marvolane
