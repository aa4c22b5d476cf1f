#pragma once
// Exact JSON texts that are hashed or signed. Their bytes are part of stored signatures, so they
// are written by hand here rather than left to a JSON library's defaults.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marvolane {

// A JSON string literal (with quotes). Escapes only '"', '\\', \b \f \n \r \t and other characters
// below 0x20 (as \u00xx, lower-case hex); every other byte, UTF-8 included, is copied unchanged.
std::string json_quote_utf8(std::string_view text);

// A JSON string literal in pure ASCII: as above, and every character outside ASCII written as
// \uxxxx (lower-case hex; beyond the basic plane as a surrogate pair). Malformed UTF-8 sequences
// are written as U+FFFD.
std::string json_quote_ascii(std::string_view text);

// The hash payload of one audit row: the seven members sorted by name, no whitespace, UTF-8 kept.
std::string audit_hash_payload(std::string_view action, std::string_view created_at, std::string_view details,
                               std::string_view previous_hash, std::string_view status,
                               std::string_view target_path, std::string_view username);

// An object of string members in the given order, no whitespace, ASCII escapes (the payload of
// the critical-settings signature; callers pass the members already sorted by key).
std::string ascii_json_object(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace marvolane
