#pragma once
// Text, time and path helpers shared by the record modules (vault, access and device records).
// Kept in their own namespace so they never clash with helpers of other store modules.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "store/schema.h"
#include "store/secure_db.h"

namespace marvolane::record_util {

// Strips ASCII blanks (space, tab, line breaks, form feed, vertical tab) at both ends.
std::string trim(std::string_view s);
// Lower/upper case of UTF-8 text, letters of every script (ASCII only when no UTF-8 locale exists).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
inline std::string trim_lower(std::string_view s) { return lower(trim(s)); }

// UTF-8 text with every byte that is not part of a well-formed sequence dropped.
std::string drop_invalid_utf8(std::string_view s);
// Decodes UTF-8 into code points, dropping malformed bytes.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
// The first n code points of UTF-8 text (never splits a sequence).
std::string utf8_prefix(std::string_view s, std::size_t n);
// True for letters and digits of any script.
bool is_alnum(char32_t c);

// URL-safe Base64 (RFC 4648, "-" and "_"), with or without "=" padding.
std::string base64url_encode(const std::uint8_t* data, std::size_t n, bool pad);
inline std::string base64url_encode(const Bytes& b, bool pad) { return base64url_encode(b.data(), b.size(), pad); }
// Accepts text with or without padding; throws std::invalid_argument on malformed input.
Bytes base64url_decode(std::string_view text);

// Leading "~" expanded to the home folder.
std::filesystem::path expand_user(std::string_view path);
// Absolute path with links followed as far as the path exists; never throws (falls back to the
// absolute, lexically normal form, and to the text as passed when even that fails).
std::filesystem::path resolve_path(std::string_view path);

// One unit of work with the schema brought up to date first.
template <typename Fn>
auto with_schema(Fn&& fn) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        init_database(conn);
        return fn(conn);
    });
}

// A result row as a JSON object keyed by column name (blobs as standard Base64).
nlohmann::ordered_json row_to_json(const Row& row);

}  // namespace marvolane::record_util
