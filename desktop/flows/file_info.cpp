/*
 * Builds the details text of one file from its metadata on disk, its container header, its
 * SHA-256, the store's records and recent audit rows. Finished texts and digests are cached by
 * resolved path, each with a stamp of the file; an entry counts only while the stamp still
 * matches. A stop request during hashing leaves as an exception, before the text is cached, so no
 * partial text is kept.
 */
#include "flows/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/bytes.h"
#include "base/openssl.h"
#include "engine/container.h"
#include "engine/items.h"
#include "flows/unlocked_directory.h"
#include "flows/vault_files.h"
#include "store/audit.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

inline constexpr std::size_t kDigestBlock = 1048576;

std::string joined_or_none(const std::vector<std::string>& items) {
    if (items.empty()) return "None";
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Local time without an offset; "-" when the time cannot be converted or formatted.
std::string local_iso(std::time_t seconds) {
    std::tm tm{};
    if (!::localtime_r(&seconds, &tm)) return "-";
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) ? std::string(text) : std::string("-");
}

bool ends_with(std::string_view s, std::string_view tail) {
    // The length test must come first, because the unsigned subtraction would wrap for a tail
    // longer than the text.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The defaults are what the details show for a path that is missing or not a regular file.
struct Header {
    std::string integrity = "missing";
    std::string algorithm = "-";
    std::string watermark = "-";
    std::string created = "-";
};

Header read_header(const fs::path& path) {
    Header h;
    // Asked outside the try, so the verdict stands even when the header below cannot be parsed.
    h.integrity = inspect_encrypted_file_integrity(path);
    try {
        const EncryptionMetadata meta = parse_new_format(path).metadata;
        h.algorithm = meta.algorithm.empty() ? "-" : meta.algorithm;
        h.watermark = meta.watermark.empty() ? "-" : meta.watermark;
        h.created = meta.created_at.empty() ? "-" : meta.created_at;
    } catch (const std::exception&) {
        // Not a current container, or a header that cannot be read: the defaults stay.
    }
    return h;
}

}  // namespace

// Size and modification time in whole seconds, such as "1024:1700000000"; "-" when the path cannot
// be examined.
std::string file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec);
}

std::string file_sha256_hex(const fs::path& path, const StopToken& stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError("Cannot read " + path.string());
    SslPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> block(kDigestBlock);
    while (ok) {
        // Checked before each block of 1 MiB, so a stop waits for at most one read and update. The
        // descriptor has no owning object and must be closed before the throw.
        if (stop.stop_requested()) {
            ::close(fd);
            throw OperationStopped(StopReason::cancel);
        }
        const ssize_t n = ::read(fd, block.data(), block.size());
        // An interrupted read has delivered nothing, so the loop tries again after another look at
        // the stop request.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(md.get(), block.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Failures of the digest setup, a read or an update all end here, after the file is closed.
    if (!ok || EVP_DigestFinal_ex(md.get(), digest, &length) != 1) throw OsError("Cannot read " + path.string());
    return to_hex(Bytes(digest, digest + length));
}

std::string FileInfoCaches::sha256(const fs::path& path, const StopToken& stop) {
    const std::string key = resolve_path(path).string();
    // Taken before hashing: if the file changes meanwhile and its stamp with it, the digest is
    // filed under the old stamp and the next call hashes again.
    const std::string stamp = file_stamp(path);
    if (stamp == "-") return "-";
    {
        // Held only for the lookup, so a long hash does not block other users of the caches. Two
        // threads may then hash the same file, and the later one overwrites the entry.
        std::lock_guard lock(mutex_);
        if (auto it = digests_.find(key); it != digests_.end() && it->second.first == stamp) return it->second.second;
    }
    std::string digest;
    try {
        digest = file_sha256_hex(path, stop);
    } catch (const OperationStopped&) {
        // Must precede the general handler, which would turn a stop into "-". Other failures are
        // not cached, so the next call tries again.
        throw;
    } catch (const std::exception&) {
        return "-";
    }
    std::lock_guard lock(mutex_);
    digests_[key] = {stamp, digest};
    return digest;
}

std::optional<std::string> FileInfoCaches::text(const std::string& key, const std::string& stamp) const {
    std::lock_guard lock(mutex_);
    if (auto it = texts_.find(key); it != texts_.end() && it->second.first == stamp) return it->second.second;
    return std::nullopt;
}

void FileInfoCaches::put_text(const std::string& key, const std::string& stamp, const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_[key] = {stamp, text};
}

// Texts also hold tags, versions and audit rows, which the stamp does not cover; clearing makes
// them be read anew while the file is unchanged.
void FileInfoCaches::clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
    digests_.clear();
}

std::string file_info_text(const FileInfoRequest& request, FileInfoCaches& caches, const StopToken& stop) {
    const fs::path& path = request.path;
    const std::string key = resolve_path(path).string();
    const std::string stamp = file_stamp(path);
    // A hit returns before any record is read or any file hashed.
    if (auto cached = caches.text(key, stamp)) return *cached;

    const std::string target = path.string();
    const auto tags = list_file_tags(target);
    const auto collections = get_file_collections(target);
    const auto versions = list_file_versions(target, 5);

    std::int64_t size = 0;
    Header header;
    std::string digest = "-";
    std::string updated = "-";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        updated = local_iso(st.st_mtim.tv_sec);
        if (S_ISREG(st.st_mode)) {
            size = st.st_size;
            // Lives to the end of this block, so the header and the digest are both read within
            // its lifetime.
            UnlockedDirectory unlocked({request.container_root, request.vault_root});
            header = read_header(path);
            digest = caches.sha256(path, stop);
        }
    }

    std::string out;
    auto line = [&out](const std::string& text) { out += text + "\n"; };
    line("Name: " + path.filename().string());
    line("Relative path: " + request.item_text);
    line("Size: " + format_file_size(size));
    line("SHA-256: " + digest);
    line("Integrity: " + header.integrity);
    line("Algorithm: " + header.algorithm);
    line("Watermark: " + header.watermark);
    line("Created: " + header.created);
    line("Updated: " + updated);
    line("Tags: " + joined_or_none(tags));
    line("Collections: " + joined_or_none(collections));
    line("Versions stored: " + std::to_string(versions.size()));
    if (!versions.empty()) {
        line("");
        line("Recent versions:");
        for (const Row& version : versions) {
            const fs::path stored(version.text("version_path"));
            const std::string version_digest = caches.sha256(stored, stop);
            // Shows the first 16 of the digest's 64 hex digits to keep the line short.
            line("- " + stored.filename().string() + " | " + format_file_size(version.integer("size_bytes")) + " | " +
                 version.text("created_at") + " | " + (version_digest == "-" ? "-" : version_digest.substr(0, 16)));
        }
    }
    std::vector<std::string> timeline;
    const std::string name = path.filename().string();
    // Looks at no more than 120 rows and keeps the first 10 matches, in the order the list gives
    // them.
    for (const AuditLogRow& row : list_audit_logs(120)) {
        if (timeline.size() >= 10) break;
        // Every text ends with an empty one, so without this guard an empty item text would match
        // each row.
        if ((!request.item_text.empty() && ends_with(row.target_path, request.item_text)) ||
            (!row.target_path.empty() && fs::path(row.target_path).filename() == name))
            timeline.push_back("- " + row.created_at + " | " + row.action + " | " + row.status + " | " + row.details);
    }
    if (!timeline.empty()) {
        line("");
        line("Timeline:");
        for (const auto& entry : timeline) line(entry);
    }
    // Each line added its own newline; the last is dropped so that the text does not end in a
    // blank line.
    if (!out.empty()) out.pop_back();
    caches.put_text(key, stamp, out);
    return out;
}

}  // namespace marvolane
