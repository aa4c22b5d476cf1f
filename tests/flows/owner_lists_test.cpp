// Secure notes and password items sealed under the account key, trusted recipients and extension
// rules, on the real encrypted store.
#include "flows/owner_lists.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "flows_fixture.h"
#include "store/access_records.h"
#include "store/accounts.h"
#include "store/secure_db.h"
#include "store/vault_records.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

namespace {

// URL-safe Base64 (padded) back to bytes.
std::string base64url_decode(const std::string& text) {
    // '-' and '_' take the places of '+' and '/', so the index of a symbol in this string is its
    // 6-bit value.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto pos = alphabet.find(c);
        if (pos == std::string::npos) ADD_FAILURE() << "not URL-safe Base64: " << text;
        value = (value << 6) | static_cast<int>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

// Gives each test a freshly created owner account and a session that holds its account key.
class OwnerListsTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        // The account has to exist before it can be signed in to.
        create_user("admin", kOwnerPassword);
        session_ = authenticate_user("admin", kOwnerPassword);
    }
    // Tests copy this session and change the key in the copy, so the real key stays at hand for
    // comparison.
    UserSession session_;
};

TEST_F(OwnerListsTest, NotesAreSealedUnderTheAccountKeyAndUnreadableWithoutIt) {
    const std::string secret = "bank pin 4921 and the safe code";
    save_secure_note(session_, "  Bank  ", secret);
    const auto rows = list_secure_notes("admin");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("title"), "Bank");
    const std::string stored = rows[0].text("encrypted_value");
    // Nonce, ciphertext and tag: 12 + length + 16 bytes, nothing of the text in clear.
    const std::string blob = base64url_decode(stored);
    // The note is 31 bytes long, so the blob must be 12 + 31 + 16 = 59 bytes, which is 80
    // characters of padded Base64.
    EXPECT_EQ(blob.size(), 12 + secret.size() + 16);
    EXPECT_EQ(stored.size() % 4, 0u);
    EXPECT_EQ(blob.find("4921"), std::string::npos);
    EXPECT_EQ(stored.find("4921"), std::string::npos);
    // The database file on disk holds neither the text nor the sealed value.
    const std::string file = read_file(get_db_path());
    EXPECT_EQ(file.find("4921"), std::string::npos);
    // Twenty-four characters stand for 18 bytes: the nonce and the first six of the ciphertext.
    // Finding them would mean that rows can be read straight from the file.
    EXPECT_EQ(file.find(stored.substr(0, 24)), std::string::npos);

    // Another account key cannot open it: shown as unavailable, and kept.
    UserSession other = session_;
    // The copy keeps the user, so it lists the same row, but a random key cannot match the one
    // that sealed it.
    other.account_key = SecretBytes(random_bytes(32));
    const auto foreign = read_secure_notes(other);
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_FALSE(foreign[0].secret);
    // The entry text starts with the heading and one separator character; cutting both off leaves
    // just what stands in place of the secret.
    EXPECT_EQ(sealed_entries_text(foreign, true, kNoSecureNotesText).substr(foreign[0].heading.size() + 1),
              "[unavailable]");
    EXPECT_EQ(list_secure_notes("admin").size(), 1u);

    const auto mine = read_secure_notes(session_);
    // Must stop the test here when the secret is absent, because the next line dereferences it.
    ASSERT_TRUE(mine[0].secret);
    EXPECT_EQ(mine[0].secret->str(), secret);

    // Locked: nothing is sealed or opened.
    UserSession locked = session_;
    // An empty key is what a locked session looks like. Saving and reading must both refuse it
    // instead of working with no key.
    locked.account_key = SecretBytes();
    EXPECT_EQ(key_of([&] { save_secure_note(locked, "x", "y"); }), "please_log_in_first");
    EXPECT_EQ(key_of([&] { read_secure_notes(locked); }), "please_log_in_first");
}

TEST_F(OwnerListsTest, TheViewHidesSecretsUntilAskedAndReplacesByTitle) {
    EXPECT_EQ(sealed_entries_text(read_secure_notes(session_), false, kNoSecureNotesText), "No secure notes.");
    const auto first = save_secure_note(session_, "Wifi", "old password");
    // The trailing blank is trimmed before titles are compared, so this updates the first note and
    // returns its id.
    const auto again = save_secure_note(session_, "Wifi ", "new password");
    EXPECT_EQ(first, again);
    // An empty secret is valid and still makes an entry of its own, hence the two notes below.
    save_secure_note(session_, "Empty", "");
    const auto notes = read_secure_notes(session_);
    ASSERT_EQ(notes.size(), 2u);
    const std::string hidden = sealed_entries_text(notes, false, kNoSecureNotesText);
    EXPECT_EQ(hidden.find("new password"), std::string::npos);
    EXPECT_NE(hidden.find(kHiddenSecretText), std::string::npos);
    const std::string shown = sealed_entries_text(notes, true, kNoSecureNotesText);
    EXPECT_NE(shown.find("new password"), std::string::npos);
    EXPECT_EQ(shown.find("old password"), std::string::npos);
    EXPECT_NE(shown.find("\n\n"), std::string::npos);
    // Searched by label, so the test does not depend on the order of the list.
    const auto wifi = std::find_if(notes.begin(), notes.end(), [](const SealedEntry& e) { return e.label == "Wifi"; });
    ASSERT_NE(wifi, notes.end());
    EXPECT_EQ(sealed_entry_choice(*wifi), std::to_string(first) + " | Wifi");
    EXPECT_EQ(wifi->heading.rfind(std::to_string(first) + " | Wifi | ", 0), 0u);
    // Goes the way of a click in the list: the id is read back out of the displayed line and used
    // for the removal.
    remove_secure_note(session_, *leading_id(sealed_entry_choice(*wifi)));
    EXPECT_EQ(read_secure_notes(session_).size(), 1u);
}

TEST_F(OwnerListsTest, PasswordItemsByTypeAndLabel) {
    const auto id = save_secure_item(session_, "api_key", " Billing ", "sk-live-1");
    // Type and trimmed label together identify an item: the same pair replaces the value under the
    // old id, while the same label under another type is a new item.
    EXPECT_EQ(save_secure_item(session_, "api_key", "Billing", "sk-live-2"), id);
    const auto token = save_secure_item(session_, "token", "Billing", "tok-3");
    EXPECT_NE(token, id);
    // A type outside the accepted ones is refused with an error, so the count below stays at two.
    EXPECT_FALSE(error_of([&] { save_secure_item(session_, "pin", "x", "y"); }).empty());
    const auto items = read_secure_items(session_);
    ASSERT_EQ(items.size(), 2u);
    const std::string shown = sealed_entries_text(items, true, kNoSecureItemsText);
    EXPECT_NE(shown.find(" | api_key | Billing | "), std::string::npos);
    EXPECT_NE(shown.find("sk-live-2"), std::string::npos);
    EXPECT_EQ(shown.find("sk-live-1"), std::string::npos);
    for (const auto& row : list_secure_items("admin")) EXPECT_EQ(row.text("encrypted_value").find("sk-live"), std::string::npos);
    remove_secure_item(session_, id);
    EXPECT_EQ(read_secure_items(session_).size(), 1u);
}

TEST_F(OwnerListsTest, RecipientsAndExtensionRules) {
    EXPECT_EQ(listed_text(trusted_recipient_lines("admin"), kNoTrustedRecipientsText), "No trusted recipients.");
    save_trusted_recipient("admin", "Ada", " Ada@Example.ORG ");
    // The address, trimmed and in lower case, identifies the recipient. The second save therefore
    // renames the one entry and adds none.
    save_trusted_recipient("admin", "Ada Lovelace", "ada@example.org");
    EXPECT_EQ(trusted_recipient_lines("admin"), std::vector<std::string>{"Ada Lovelace | ada@example.org"});
    EXPECT_EQ(key_of([&] { save_trusted_recipient("admin", " ", "x@example.org"); }), "recipient_fields_required");
    remove_trusted_recipient_line("admin", "Ada Lovelace | ada@example.org");
    EXPECT_TRUE(trusted_recipient_lines("admin").empty());

    EXPECT_EQ(listed_text(extension_rule_lines(), kNoExtensionRulesText), "No extension rules.");
    // The extension gains its dot and goes to lower case, and the algorithm goes to upper case, so
    // differently typed rules end up in one form.
    save_extension_rule("PDF", "chacha20");
    save_extension_rule(".txt", "HYBRID");
    EXPECT_EQ(extension_rule_lines(), (std::vector<std::string>{".pdf -> CHACHA20", ".txt -> HYBRID"}));
    // An unknown algorithm and a blank extension share one error key.
    EXPECT_EQ(key_of([&] { save_extension_rule("doc", "ROT13"); }), "extension_rule_invalid");
    EXPECT_EQ(key_of([&] { save_extension_rule(" ", "AESGCM"); }), "extension_rule_invalid");
    remove_extension_rule_line(".pdf -> CHACHA20");
    EXPECT_EQ(listed_text(extension_rule_lines(), kNoExtensionRulesText), ".txt -> HYBRID");
}

TEST(LeadingIdTest, TheNumberBeforeTheFirstBar) {
    // The whole field before the bar must be a number: blanks around it are fine, but "1e3" is not
    // cut down to 1. The row of nines lies above the signed 64-bit maximum of about 9.22e18 and
    // must give no id, not a wrapped one.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"12 | x", 12}, {"3", 3}, {" 4 |a|b", 4}, {"a | 1", std::nullopt}, {"", std::nullopt},
        {"1e3 | x", std::nullopt}, {"9999999999999999999 | x", std::nullopt}};
    for (const auto& [line, id] : cases) EXPECT_EQ(leading_id(line), id) << line;
}

}  // namespace
