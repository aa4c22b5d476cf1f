#pragma once
// Small text helpers of the mail module: trimming, UTF-8 checks, JSON truthiness and the removal
// of submitted secrets from texts that come back from outside services.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace marvolane::mailtext {

std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string utf8_replace_invalid(std::string_view s);
// At most `max_chars` code points; a cut is marked with "...".
std::string bounded(std::string_view s, std::size_t max_chars = 300);

// Python-like truthiness of a JSON value (null, false, 0, "", [] and {} are false).
bool truthy(const nlohmann::json& v);
// A JSON value as text: strings as they are, anything else as compact JSON.
std::string as_text(const nlohmann::json& v);
// Compact JSON text with non-ASCII characters as they are (invalid UTF-8 replaced).
std::string json_text(const nlohmann::json& v);

// Replaces every occurrence of each secret (as sent, JSON-escaped or percent-encoded) with
// "[redacted]". Secrets shorter than 4 characters are ignored to keep messages readable.
std::string redact(std::string text, const std::vector<std::string>& secrets);
// The runs of six or more digits in a text (the codes a mail body carries).
std::vector<std::string> digit_runs(std::string_view text, std::size_t min_len = 6);

// A reply body made safe for a message: UTF-8 with replacements, secrets removed, trimmed, bounded.
std::string safe_detail(std::string_view body, const std::vector<std::string>& secrets,
                        std::size_t max_chars = 300);

}  // namespace marvolane::mailtext
