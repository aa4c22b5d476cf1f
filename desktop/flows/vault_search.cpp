/*
 * Answers a search by testing each list entry for its name or path, then its tags, then its
 * content, and stops at the first that matches, so an entry gives at most one line. A content
 * check decrypts the container to a temporary copy, scans that copy in blocks and deletes it
 * before the next entry is looked at. Matches from the tag store are added at the end, unless the
 * same line is already there.
 */
#include "flows/vault_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "base/text.h"
#include "engine/decryption.h"
#include "flows/open_session.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "store/vault_records.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Entries are lower-case with their dot, as the lookup compares them. The size must equal the
// number of entries: a larger one would leave empty entries, and those would match a file without
// an extension.
constexpr std::array<std::string_view, 21> kTextExtensions{
    ".c",  ".cs",   ".go",   ".js",   ".sh",   ".cpp", ".css", ".ps1", ".sql", ".xml", ".yml",
    ".html", ".java", ".yaml", ".md", ".py", ".ts",  ".csv", ".log", ".txt", ".json"};

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The private folder that holds the one decrypted copy of a content check.
fs::path search_folder(const fs::path& container_root) {
    const fs::path folder = open_session_root(container_root, false) / kTempSearchFolder;
    // The error leaves run_secure_search and ends the whole search, unlike the errors of a single
    // file's content check.
    if (!harden_temp_directory(folder)) throw Error("Cannot prepare a private folder for the search");
    return folder;
}

bool content_matches(const OperationContext& quiet, const fs::path& container, const SecureSearchRequest& request,
                     const std::string& query, const fs::path& folder) {
    // Containers of the same name in different folders share this path, which works because each
    // copy is deleted before the next is made.
    const fs::path copy = folder / container.filename();
    std::error_code ec;
    // Clears what an interrupted search may have left under this name. The link itself is tested,
    // so a dangling one is found too.
    if (fs::exists(fs::symlink_status(copy, ec))) best_effort_secure_delete(copy);
    try {
        decrypt_stream_to_path(quiet, container, request.password, copy, request.account_key);
        const bool found = file_contains_query_limited(copy, query, request.max_bytes);
        best_effort_secure_delete(copy);
        return found;
    } catch (const OperationStopped&) {
        // A stop must reach the caller and end the search, so it is caught ahead of the general
        // handler, which would turn it into "no match" and go on to the next file.
        best_effort_secure_delete(copy);
        throw;
    } catch (const std::exception&) {
        best_effort_secure_delete(copy);
        return false;
    }
}

}  // namespace

bool is_text_search_extension(const fs::path& path) {
    // Only the last extension counts: "Notes.TXT" gives ".txt" and is searched, "notes.txt.gz"
    // gives ".gz" and is not.
    const std::string extension = text::ascii_lower(path.extension().string());
    return std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) != kTextExtensions.end();
}

bool file_contains_query_limited(const fs::path& path, std::string_view query, std::int64_t max_bytes) {
    const std::string needle = text::ascii_lower(unicode_lower(query));
    // Also protects the arithmetic below: with an empty needle, needle.size() - 1 would wrap round
    // to a huge number.
    if (needle.empty()) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string carry;
    // No larger than needed: a max_bytes of 1000 gives a 1000-byte buffer, and a negative one
    // gives an empty buffer and a loop that never starts. Each read asks for at most the buffer's
    // size.
    std::string block(static_cast<std::size_t>(std::min<std::int64_t>(kContentQueryBlock, std::max<std::int64_t>(max_bytes, 0))), '\0');
    std::int64_t left = max_bytes;
    bool found = false;
    while (left > 0 && !found) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kContentQueryBlock));
        const ssize_t n = ::read(fd, block.data(), want);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the scan with what was found so far.
        if (n <= 0) break;
        left -= n;
        std::string text = carry + text::ascii_lower(std::string_view(block.data(), static_cast<std::size_t>(n)));
        found = contains(text, needle);
        // For "token" up to 4 bytes are kept: a block ending in " tok" followed by one starting
        // with "en" is searched as " token" and matches. The carry is shorter than the needle, so
        // it cannot match by itself, and it also grows across several very short reads.
        const std::size_t keep = std::min(text.size(), needle.size() - 1);
        carry = text.substr(text.size() - keep);
    }
    ::close(fd);
    return found;
}

std::vector<std::string> run_secure_search(const OperationContext& ctx, const SecureSearchRequest& request) {
    const std::string query = unicode_lower(text::trim(request.query));
    std::vector<std::string> lines;
    if (query.empty()) return lines;
    // A wrong password here is no failed attempt and sends no notice.
    OperationContext quiet(ctx);
    quiet.notifier = nullptr;
    // Without a password, or under strict zero knowledge, names and tags are still searched.
    const bool content = !request.password.empty() && !request.strict_zero_knowledge;
    std::optional<fs::path> folder;
    const auto started = ProgressClock::now();
    {
        UnlockedDirectory unlocked({request.container_root, request.vault_root});
        std::int64_t done = 0;
        for (const VaultFileEntry& entry : request.entries) {
            ctx.check_stop("Search");
            ctx.report(done++, static_cast<std::int64_t>(request.entries.size()), started, "Searching");
            const std::string shown = entry.display;
            // The whole path is tested as well, so a query that matches a folder's name lists the
            // files below it as "name:" lines.
            if (contains(unicode_lower(entry.display), query) || contains(unicode_lower(entry.path.string()), query)) {
                lines.push_back("name:" + shown);
                continue;
            }
            const auto tags = list_file_tags(entry.path.string());
            if (std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) { return contains(tag, query); })) {
                lines.push_back("tag:" + shown);
                continue;
            }
            if (!content || !is_text_search_extension(entry.path)) continue;
            std::error_code ec;
            const auto st = fs::symlink_status(entry.path, ec);
            if (!fs::is_regular_file(st)) continue;
            // This is the size of the container; the same limit later bounds the plaintext bytes
            // scanned.
            const auto size = fs::file_size(entry.path, ec);
            if (ec || static_cast<std::int64_t>(size) > request.max_bytes) continue;
            if (request.access_locked && request.access_locked(entry.path)) continue;
            // Prepared at the first content check, so a search that names and tags can answer
            // creates no folder.
            if (!folder) folder = search_folder(request.container_root);
            if (content_matches(quiet, entry.path, request, query, *folder)) lines.push_back("content:" + shown);
        }
    }
    // Whole lines are compared: a file listed as "name:a.txt" can still gain "tag:a.txt", while
    // two tagged files called a.txt share one line.
    std::set<std::string> present(lines.begin(), lines.end());
    for (const Row& row : search_tags(query, 50)) {
        const std::string line = "tag:" + fs::path(row.text("target_path")).filename().string();
        if (present.insert(line).second) lines.push_back(line);
    }
    return lines;
}

}  // namespace marvolane
