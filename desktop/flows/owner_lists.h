#pragma once
// The owner's small records without Qt: secure notes and password items (sealed under the
// session's account key before they reach the store), trusted recipients and per-extension
// algorithm rules. Each reader gives what its dialog shows; secrets stay in wiping strings and are
// shown masked unless the owner asks to see them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_string.h"
#include "flows/keyed_error.h"
#include "store/accounts.h"

namespace marvolane {

inline constexpr const char* kUnavailableSecretText = "[unavailable]";
inline constexpr const char* kHiddenSecretText = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
inline constexpr const char* kNoSecureNotesText = "No secure notes.";
inline constexpr const char* kNoSecureItemsText = "No secure items.";
inline constexpr const char* kNoTrustedRecipientsText = "No trusted recipients.";
inline constexpr const char* kNoExtensionRulesText = "No extension rules.";
inline constexpr const char* kPleaseLogInFirstText = "Please log in first";
inline constexpr const char* kSecureItemTypes[] = {"password", "api_key", "token"};
inline constexpr const char* kRuleAlgorithms[] = {"HYBRID", "AESGCM", "CHACHA20"};

// One note or password item as its dialog shows it.
struct SealedEntry {
    std::int64_t id = 0;
    std::string label;                   // the note's title, the item's label
    std::string heading;                 // the first line of its block
    std::optional<SecretString> secret;  // nullopt when it does not open under this account key
};

std::vector<SealedEntry> read_secure_notes(const UserSession& session);
std::vector<SealedEntry> read_secure_items(const UserSession& session);
// Blocks separated by a blank line: the heading, then the secret (masked unless `reveal`, or
// "[unavailable]"); `empty_text` when there are none.
std::string sealed_entries_text(const std::vector<SealedEntry>& entries, bool reveal, std::string_view empty_text);
// id + " | " + label, the line the owner picks from.
std::string sealed_entry_choice(const SealedEntry& entry);
// The number before the first "|" of a picked line; nullopt when there is none.
std::optional<std::int64_t> leading_id(std::string_view line);

// Stores the sealed content under the trimmed title (replacing the note of that title, which keeps
// its id). Fails with KeyedError("please_log_in_first") without an account key.
std::int64_t save_secure_note(const UserSession& session, std::string_view title, std::string_view content);
void remove_secure_note(const UserSession& session, std::int64_t id);
// `type` is one of kSecureItemTypes; the label is trimmed; replaces the item of that type and label.
std::int64_t save_secure_item(const UserSession& session, std::string_view type, std::string_view label,
                              std::string_view secret);
void remove_secure_item(const UserSession& session, std::int64_t id);

// name + " | " + e-mail per recipient.
std::vector<std::string> trusted_recipient_lines(const std::string& username);
// Both must be non-blank (KeyedError "recipient_fields_required"); the address is stored lower-cased.
void save_trusted_recipient(const std::string& username, std::string_view name, std::string_view email);
// Removes the address after the first "|" of a listed line.
void remove_trusted_recipient_line(const std::string& username, std::string_view line);

// extension + " -> " + algorithm per rule, by extension.
std::vector<std::string> extension_rule_lines();
// A non-blank extension and one of kRuleAlgorithms (KeyedError "extension_rule_invalid"); the
// extension gets a leading dot and lower case.
void save_extension_rule(std::string_view extension, std::string_view algorithm);
// Removes the extension before "->" of a listed line.
void remove_extension_rule_line(std::string_view line);

// The lines joined one per line, or `empty_text`.
std::string listed_text(const std::vector<std::string>& lines, std::string_view empty_text);

}  // namespace marvolane
