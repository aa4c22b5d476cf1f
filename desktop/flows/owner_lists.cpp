/*
 * Turns the owner's stored records into lines and blocks for the dialogs, and turns picked lines
 * back into the keys needed to delete them. Notes and password items need a session with an
 * account key: they are sealed before they go to the store and opened again when read. Recipients
 * and extension rules are stored as plain text and need no key. The line formats tie both
 * directions together, so a changed separator must be changed in the matching parser as well.
 */
#include "flows/owner_lists.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "store/access_records.h"
#include "store/vault_records.h"

namespace marvolane {

namespace {

// Runs first in every note and item function, so a session without a full 32-byte key fails before
// the store is touched.
void require_account_key(const UserSession& session) {
    if (session.account_key.size() != 32) throw KeyedError("please_log_in_first", kPleaseLogInFirstText);
}

// Moves the opened text straight into a wiping string. A failure to open is passed on as nullopt,
// not thrown, so one unreadable entry does not hide the others.
std::optional<SecretString> opened(const UserSession& session, const std::string& sealed) {
    std::optional<std::string> text = open_small_secret(session, sealed);
    if (!text) return std::nullopt;
    return SecretString(std::move(*text));
}

template <typename Range>
bool contains(const Range& range, std::string_view value) {
    // Compares characters, not pointers, even for the arrays of C strings, because the value is a
    // string_view. The match is case-sensitive.
    return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

}  // namespace

std::vector<SealedEntry> read_secure_notes(const UserSession& session) {
    require_account_key(session);
    std::vector<SealedEntry> out;
    for (const auto& row : list_secure_notes(session.username)) {
        SealedEntry entry;
        entry.id = row.integer("id");
        entry.label = row.text("title");
        // Note 7 titled "Router" gives "7 | Router | " followed by its update time.
        entry.heading = std::to_string(entry.id) + " | " + entry.label + " | " + row.text("updated_at");
        entry.secret = opened(session, row.text("encrypted_value"));
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<SealedEntry> read_secure_items(const UserSession& session) {
    require_account_key(session);
    std::vector<SealedEntry> out;
    for (const auto& row : list_secure_items(session.username)) {
        SealedEntry entry;
        entry.id = row.integer("id");
        entry.label = row.text("item_label");
        entry.heading = std::to_string(entry.id) + " | " + row.text("item_type") + " | " + entry.label + " | " +
                        row.text("updated_at");
        entry.secret = opened(session, row.text("encrypted_value"));
        out.push_back(std::move(entry));
    }
    return out;
}

std::string sealed_entries_text(const std::vector<SealedEntry>& entries, bool reveal, std::string_view empty_text) {
    if (entries.empty()) return std::string(empty_text);
    std::string out;
    for (const auto& entry : entries) {
        if (!out.empty()) out += "\n\n";
        out += entry.heading + "\n";
        // An entry that did not open shows the unavailable text even with reveal on. The mask has
        // a fixed width, so it does not give away the secret's length.
        if (!entry.secret) out += kUnavailableSecretText;
        else out += reveal ? entry.secret->str() : std::string(kHiddenSecretText);
    }
    return out;
}

std::string sealed_entry_choice(const SealedEntry& entry) { return std::to_string(entry.id) + " | " + entry.label; }

// Reverses sealed_entry_choice: "7 | Router" gives 7, and a title with its own "|" does no harm
// because only the first one counts. A line without a bar is read whole, so "42" gives 42.
std::optional<std::int64_t> leading_id(std::string_view line) {
    const std::string head = text::trim(line.substr(0, line.find('|')));
    // Any 18-digit number fits in 64 bits, so stoll cannot overflow. Signs, letters and an empty
    // head give nullopt.
    if (head.empty() || head.size() > 18 ||
        !std::all_of(head.begin(), head.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(head);
}

std::int64_t save_secure_note(const UserSession& session, std::string_view title, std::string_view content) {
    require_account_key(session);
    // Only the title is trimmed; the content is sealed exactly as typed.
    return upsert_secure_note(session.username, text::trim(title), seal_small_secret(session, content));
}

void remove_secure_note(const UserSession& session, std::int64_t id) {
    require_account_key(session);
    delete_secure_note(id, session.username);
}

std::int64_t save_secure_item(const UserSession& session, std::string_view type, std::string_view label,
                              std::string_view secret) {
    require_account_key(session);
    // The type must match exactly, so "Password" is refused while "password" passes. The check
    // comes before sealing and storing.
    if (!contains(kSecureItemTypes, type)) throw Error("Unknown item type: " + std::string(type));
    return upsert_secure_item(session.username, std::string(type), text::trim(label), seal_small_secret(session, secret));
}

void remove_secure_item(const UserSession& session, std::int64_t id) {
    require_account_key(session);
    delete_secure_item(id, session.username);
}

std::vector<std::string> trusted_recipient_lines(const std::string& username) {
    std::vector<std::string> out;
    for (const auto& row : list_trusted_recipients(username))
        out.push_back(row.text("recipient_name") + " | " + row.text("recipient_email"));
    return out;
}

void save_trusted_recipient(const std::string& username, std::string_view name, std::string_view email) {
    // The trimmed copies serve only this blank check; the name and address are handed on as typed.
    if (text::trim(name).empty() || text::trim(email).empty())
        throw KeyedError("recipient_fields_required", "Recipient name and email are required.");
    upsert_trusted_recipient(username, std::string(name), std::string(email));
}

void remove_trusted_recipient_line(const std::string& username, std::string_view line) {
    const auto bar = line.find('|');
    // A line with no bar, such as the "No trusted recipients." placeholder, removes nothing.
    if (bar == std::string_view::npos) return;
    const std::string email = text::trim(line.substr(bar + 1));
    if (!email.empty()) remove_trusted_recipient(email, username);
}

std::vector<std::string> extension_rule_lines() {
    std::vector<std::string> out;
    for (const auto& row : list_extension_policies())
        out.push_back(row.text("extension_name") + " -> " + row.text("forced_algorithm"));
    return out;
}

void save_extension_rule(std::string_view extension, std::string_view algorithm) {
    // Normalized before the check, so " aesgcm " is accepted and stored as "AESGCM".
    const std::string algo = text::ascii_upper(text::trim(algorithm));
    if (text::trim(extension).empty() || !contains(kRuleAlgorithms, algo))
        throw KeyedError("extension_rule_invalid", "Enter an extension and one of HYBRID, AESGCM or CHACHA20.");
    set_extension_policy(std::string(extension), algo);
}

void remove_extension_rule_line(std::string_view line) {
    // ".pdf -> AESGCM" gives ".pdf". Without an arrow, find returns npos and the whole trimmed
    // line is taken as the extension.
    const std::string extension = text::trim(line.substr(0, line.find("->")));
    if (!extension.empty()) delete_extension_policy(extension);
}

std::string listed_text(const std::vector<std::string>& lines, std::string_view empty_text) {
    if (lines.empty()) return std::string(empty_text);
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += "\n";
        out += line;
    }
    return out;
}

}  // namespace marvolane
