#pragma once
// Secure search over the vault list: names, tags, and the content of text files, each decrypted
// for the length of its own check into a private folder and securely deleted right after.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/operation.h"
#include "base/secret_string.h"
#include "flows/vault_list.h"

namespace marvolane {

inline constexpr const char* kTempSearchFolder = "temp_search";
inline constexpr std::int64_t kContentQueryBlock = 1048576;

// The extensions whose content is searched (compared lower-cased).
bool is_text_search_extension(const std::filesystem::path& path);

// Whether the file's first `max_bytes` hold the query. The query is lower-cased and taken as UTF-8
// bytes; the text is read in blocks of at most 1 MiB, each lower-cased (A to Z only) and searched
// together with the last (query length - 1) bytes of the block before, so a match across two
// blocks is found. An empty query never matches; an unreadable file does not match.
bool file_contains_query_limited(const std::filesystem::path& path, std::string_view query,
                                 std::int64_t max_bytes = 16777216);

struct SecureSearchRequest {
    std::string query;                 // trimmed and lower-cased by run_secure_search
    SecretString password;             // the vault password field, trimmed; empty: no content search
    bool strict_zero_knowledge = false;
    std::vector<VaultFileEntry> entries;
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    std::optional<SecretBytes> account_key;
    std::int64_t max_bytes = 67108864;  // largest container searched, and most plaintext bytes scanned
    // True for a file under a wrong-password lock: its content is not searched.
    std::function<bool(const std::filesystem::path&)> access_locked;
};

// Result lines, in entry order: "name:" / "tag:" / "content:" + display, then "tag:" + file name
// of each store tag match (at most 50) not already listed. Errors of one file's content check (a
// wrong password included) are ignored and count as no failed attempt.
std::vector<std::string> run_secure_search(const OperationContext& ctx, const SecureSearchRequest& request);

}  // namespace marvolane
