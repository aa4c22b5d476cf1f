// Secure search: names, tags, and the bounded content check of decrypted text files, which leaves
// no decrypted copy behind and skips files under a wrong-password lock.
#include "flows/vault_search.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/streaming.h"
#include "flows/open_session.h"
#include "store/vault_records.h"
#include "vault_fixture.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

TEST(VaultSearchRulesTest, ContentIsFoundAcrossBlockBordersAndWithinTheBound) {
    IsolatedHome home;
    const fs::path file = home.home() / "big.txt";
    // The query straddles the border of the first two 1 MiB blocks.
    std::string content(static_cast<std::size_t>(kContentQueryBlock) - 3, 'a');
    content += "NeEdLe";
    content += std::string(1000, 'b');
    write_file(file, content);

    struct Case {
        const char* query;
        std::int64_t max_bytes;
        bool found;
    };
    const Case cases[] = {
        {"needle", 16777216, true},                   // across the border, case folded
        {"NEEDLE", 16777216, true},
        {"needle", kContentQueryBlock, false},         // the bound ends before the match does
        {"needle", kContentQueryBlock + 3, true},
        {"", 16777216, false},                         // an empty query never matches
        {"absent", 16777216, false},
        {"ab", 16777216, false},                       // never across the a/N border
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_contains_query_limited(file, c.query, c.max_bytes), c.found) << c.query << " " << c.max_bytes;
    EXPECT_FALSE(file_contains_query_limited(home.home() / "missing.txt", "needle"));
    // Bytes that are not UTF-8 do not stop the search.
    write_file(file, std::string("\xff\xfe bad \xc3 needle"));
    EXPECT_TRUE(file_contains_query_limited(file, "needle"));
}

TEST(VaultSearchRulesTest, OnlyTextExtensionsAreSearchedByContent) {
    EXPECT_TRUE(is_text_search_extension("/v/notes.TXT"));
    EXPECT_TRUE(is_text_search_extension("/v/data.json"));
    EXPECT_FALSE(is_text_search_extension("/v/photo.jpg"));
    EXPECT_FALSE(is_text_search_extension("/v/noext"));
}

class VaultSearchTest : public VaultFlowsTest {
protected:
    fs::path container(const std::string& name, const std::string& content, const std::string& password = kVaultPassword) {
        const fs::path file = plain(vault_ / name, content);
        EXPECT_TRUE(encrypt_file({}, file, password, session_, "", "AESGCM"));
        return file;
    }

    SecureSearchRequest request(const std::string& query) const {
        SecureSearchRequest r;
        r.query = query;
        r.password = SecretString(std::string(kVaultPassword));
        r.container_root = container_;
        r.vault_root = vault_;
        r.account_key = session_.account_key;
        if (!entries_) entries_ = list_vault_files(vault_list_request(container_, vault_)).entries;
        r.entries = *entries_;
        return r;
    }

    mutable std::optional<std::vector<VaultFileEntry>> entries_;  // listed once, after the files exist

    // Every regular file left in the search's private folders.
    std::vector<fs::path> left_in_temp_roots() const {
        std::vector<fs::path> out;
        for (const fs::path& root : open_session_root_candidates(container_)) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file(ec)) out.push_back(it->path());
        }
        return out;
    }
};

TEST_F(VaultSearchTest, NamesTagsAndContentAreFoundWithoutLeavingPlaintext) {
    container("Report-Q3.txt", "nothing here");
    const fs::path tagged = container("photo.jpg", "jpeg bytes");
    set_file_tags(tagged.string(), {"Holiday"});
    container("minutes.md", "the Secret Budget is 12");
    container("other.md", "secret budget", "Other-Pass-123!");  // another password: no match, no error

    EXPECT_EQ(run_secure_search({}, request("report")), (std::vector<std::string>{"name:Report-Q3.txt"}));
    EXPECT_EQ(run_secure_search({}, request(" HOLIDAY ")), (std::vector<std::string>{"tag:photo.jpg"}));
    EXPECT_EQ(run_secure_search({}, request("secret budget")), (std::vector<std::string>{"content:minutes.md"}));
    EXPECT_TRUE(left_in_temp_roots().empty());

    // Without the password, or in strict zero-knowledge mode, content is not searched.
    SecureSearchRequest no_password = request("secret budget");
    no_password.password = SecretString();
    EXPECT_TRUE(run_secure_search({}, no_password).empty());
    SecureSearchRequest strict = request("secret budget");
    strict.strict_zero_knowledge = true;
    EXPECT_TRUE(run_secure_search({}, strict).empty());
}

TEST_F(VaultSearchTest, LockedFilesAreNotDecryptedAndAStopEndsTheSearch) {
    const fs::path locked = container("minutes.md", "the secret budget");
    SecureSearchRequest r = request("secret");
    int asked = 0;
    r.access_locked = [&](const fs::path& path) {
        ++asked;
        return path == locked;
    };
    EXPECT_TRUE(run_secure_search({}, r).empty());
    EXPECT_EQ(asked, 1);

    StopSource stop;
    stop.request_stop();
    OperationContext ctx;
    ctx.stop = stop.token();
    EXPECT_THROW(run_secure_search(ctx, request("secret")), OperationStopped);
    EXPECT_TRUE(left_in_temp_roots().empty());
}
