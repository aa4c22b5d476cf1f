#pragma once
// File helpers shared by the runtime services.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace marvolane {

// Reads a whole file, refusing one larger than `max_bytes` with `too_large_message` (Error).
// Other failures raise OsError naming the file.
std::string read_file_bounded(const std::filesystem::path& path, std::int64_t max_bytes,
                              const std::string& too_large_message);

// Writes `content` to a temporary sibling, flushes it and renames it over `path`, so readers
// see either the old file or the complete new one. Raises OsError.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// HMAC-SHA256 of a file's bytes, read in pieces, as 64 lower-case hex digits.
std::string hmac_sha256_file_hex(const std::filesystem::path& path, std::string_view key);

// Drops bytes that are not part of a well-formed UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view text);

// Cuts `text` to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

std::string trim_copy(std::string_view text);
std::string lower_copy(std::string_view text);

}  // namespace marvolane
