#pragma once
// The file-information drawer of a vault file: name, size, digest, integrity, header fields,
// tags, collections, recent versions and its audit timeline, with the caches that keep a file's
// text and digest until its size or modification time changes.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/operation.h"

namespace marvolane {

// "size:whole seconds of the modification time", or "-" for a file that cannot be examined.
std::string file_stamp(const std::filesystem::path& path);
// Hex SHA-256 of the file's bytes, read in 1 MiB blocks. Throws on a read error or a stop.
std::string file_sha256_hex(const std::filesystem::path& path, const StopToken& stop = {});

// Both caches, keyed by resolved path text; safe to use from any thread.
class FileInfoCaches {
public:
    // The digest: "-" when the file cannot be examined or read; computed only when the stamp
    // changed since it was cached. A stop request throws OperationStopped.
    std::string sha256(const std::filesystem::path& path, const StopToken& stop = {});
    std::optional<std::string> text(const std::string& key, const std::string& stamp) const;
    void put_text(const std::string& key, const std::string& stamp, const std::string& text);
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> texts_;
    std::map<std::string, std::pair<std::string, std::string>> digests_;
};

struct FileInfoRequest {
    std::filesystem::path path;
    std::string item_text;  // the list item's text
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
};
// The drawer's text (cached with the file's stamp: the timeline is refreshed only when the file
// changes). Reads the store and the file; a stop request throws OperationStopped.
std::string file_info_text(const FileInfoRequest& request, FileInfoCaches& caches, const StopToken& stop = {});

}  // namespace marvolane
