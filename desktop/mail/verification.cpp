/*
 * Issues and checks second-factor codes, which are either random codes sent by mail or time-based
 * codes computed from a stored secret. Two config switches choose the mode.
 * issue_verification_code returns the expected value, and the caller later passes it to
 * check_verification_code with an expiry time. In offline mode that value is a marker instead of a
 * code, and the check computes the codes afresh from the secret. The secret lives in the config
 * store and is created when first needed.
 */
#include "mail/verification.h"

#include <chrono>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "mail/mailer.h"
#include "mail/text_util.h"
#include "store/config.h"
#include "store/errors.h"

namespace marvolane {

namespace {

constexpr const char* kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string only_non_blank(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
    return out;
}

bool six_digits(const std::string& s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Only the text "1", with blanks around it ignored, counts as on; "true" or "yes" counts as off.
bool switch_on(const std::string& key) { return mailtext::trim(get_config(key, "0")) == "1"; }

}  // namespace

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string base32_encode(const std::uint8_t* data, std::size_t n) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // At most 4 bits are pending from the previous round, so 12 bits matter here; older ones
        // fall off the top of the unsigned buffer without effect.
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Fills the last group with zero bits on the right. The single byte FF gives 31 and then 111
    // widened to 11100, which is 28, so the text is "74".
    if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

SecretBytes base32_decode(std::string_view text) {
    // Padding must sit at the end and bring the length to a multiple of 8.
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    // The total length must be a multiple of 8 even without padding, so callers with a shorter
    // secret add the "=" signs first, as totp_code does.
    if (text.size() % 8 != 0) throw Error("Invalid Base32 secret");
    const std::size_t pad = text.size() - end;
    // A last block of 1, 2, 3 or 4 bytes takes 2, 4, 5 or 7 characters, which leaves 6, 4, 3 or 1
    // signs; other counts cannot come from whole bytes.
    if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) throw Error("Invalid Base32 secret");
    SecretBytes out;
    Bytes bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else {
            // The bytes decoded so far are part of the key, so they are wiped before the error
            // leaves.
            secure_wipe(bytes);
            throw Error("Invalid Base32 secret");
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bytes.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    buffer = 0;
    return SecretBytes(std::move(bytes));
}

// Removes blanks but validates nothing: a dash stays in the text and makes base32_decode throw
// later.
std::string normalise_totp_secret(std::string_view secret) {
    std::string s = only_non_blank(secret);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string verification_mode() {
    return std::string(switch_on("air_gapped_mode") || switch_on("offline_mfa_enabled") ? kModeOfflineTotp
                                                                                         : kModeMailCode);
}

std::string ensure_offline_totp_secret() {
    std::string stored = normalise_totp_secret(get_config("offline_totp_secret"));
    // An existing secret must be kept, since enrolled authenticators derive their codes from it. A
    // stored value made only of blanks counts as missing and is replaced.
    if (!stored.empty()) return stored;
    Bytes raw = random_bytes(20);
    // 20 bytes are 160 bits, which make exactly 32 characters with no bits left over.
    std::string secret = base32_encode(raw);
    secure_wipe(raw);
    set_config("offline_totp_secret", secret);
    return secret;
}

namespace {

std::string percent_encode_label(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // The slash stays as it is, unlike in the encoder used for redaction. The colon is
        // encoded, so the default label becomes "Marvolane%3Aowner".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string offline_totp_uri_for(const std::string& account_name, const std::string& secret) {
    std::string account = mailtext::trim(account_name);
    if (account.empty()) account = "owner";
    const std::string label = percent_encode_label(std::string(kTotpIssuer) + ":" + account);
    return "otpauth://totp/" + label + "?secret=" + normalise_totp_secret(secret) +
           "&issuer=" + percent_encode_label(kTotpIssuer) + "&algorithm=SHA1&digits=6&period=30";
}

std::string offline_totp_uri(const std::string& account_name) {
    return offline_totp_uri_for(account_name, ensure_offline_totp_secret());
}

std::string totp_code(const std::string& secret, std::int64_t for_time) {
    std::string normalised = normalise_totp_secret(secret);
    while (normalised.size() % 8 != 0) normalised += '=';
    // The text was padded above because base32_decode insists on a multiple of 8: a 26-character
    // secret gets six signs.
    const SecretBytes key = base32_decode(normalised);
    secure_wipe(normalised);
    // Second 59 lies in step 1; times before 1970 count as step 0.
    const auto counter = static_cast<std::uint64_t>(for_time < 0 ? 0 : for_time / 30);
    std::uint8_t msg[8];
    // The counter goes into the MAC as eight bytes, highest first; another byte order would give
    // codes that no authenticator shows.
    for (int i = 7; i >= 0; --i) msg[7 - i] = static_cast<std::uint8_t>((counter >> (8 * i)) & 0xFF);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &mac_len) || mac_len != 20)
        throw Error("HMAC-SHA-1 computation failed");
    // The low four bits of the last byte pick where the code is read. The offset is at most 15, so
    // the four bytes end at index 18 at the latest, inside the 20 checked above.
    const int offset = mac[19] & 0x0F;
    const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                                (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                                static_cast<std::uint32_t>(mac[offset + 3]);
    secure_wipe(mac, sizeof mac);
    std::string code = std::to_string(value % 1000000);
    // Restores the leading zeros lost in the number: 42 becomes "000042". The remainder has at
    // most six digits, so the subtraction cannot wrap.
    return std::string(6 - code.size(), '0') + code;
}

bool verify_offline_totp_at(const std::string& code, const std::string& secret, std::int64_t now, int window) {
    const SecretString entered = only_non_blank(mailtext::trim(code));
    if (!six_digits(entered.str())) return false;
    bool match = false;
    // A window of 1 tries three steps, at now - 30, now and now + 30 seconds, to allow for clock
    // drift. A negative window tries none and refuses the code.
    for (int offset = -window; offset <= window; ++offset) {
        const SecretString expected = totp_code(secret, now + static_cast<std::int64_t>(offset) * 30);
        // There is no early exit, so the number of rounds does not depend on which step matched.
        match |= expected == entered;
    }
    return match;
}

bool verify_offline_totp(const std::string& code, int window) {
    const std::string entered = only_non_blank(mailtext::trim(code));
    if (!six_digits(entered)) return false;  // no secret is touched for malformed input
    const SecretString secret = ensure_offline_totp_secret();
    return verify_offline_totp_at(entered, secret.str(), unix_now(), window);
}

std::string generate_email_code() {
    // Rejection sampling keeps the 900000 values equally likely.
    constexpr std::uint32_t range = 900000;
    // The limit is 4294800000, the largest multiple of 900000 that fits. Draws from there up are
    // repeated, as they would make the lowest codes slightly more frequent.
    constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % range);
    for (;;) {
        std::uint32_t v = 0;
        random_fill(&v, sizeof v);
        if (v < limit) return std::to_string(100000 + v % range);
    }
}

bool local_code_fallback_allowed() {
    return !is_production_mode() && mailtext::trim(get_config("mail_dev_fallback", "0")) == "1";
}

IssuedCode issue_verification_code(const std::string& to_email, const std::string& subject,
                                   const std::string& purpose) {
    IssuedCode result;
    // Nothing is mailed in this mode, so the address, subject and purpose go unused.
    if (verification_mode() == kModeOfflineTotp) {
        (void)SecretString(ensure_offline_totp_secret());
        result.ok = true;
        result.offline = true;
        result.expected = SecretString(kOfflineTotpMarker);
        return result;
    }
    SecretString code = generate_email_code();
    const SecretString body =
        "Marvolane verification code for " + purpose + ": " + code.str() + "\n\nThis code expires in 10 minutes.";
    const MailResult sent = send_security_email_detailed(to_email, subject, body.str());
    // Set before the outcome is known, so a local fallback returns ok together with the message of
    // the failed delivery.
    result.message = sent.message;
    if (sent.ok) {
        result.ok = true;
        result.expected = std::move(code);
        return result;
    }
    if (local_code_fallback_allowed()) {
        result.ok = true;
        result.show_locally = true;
        result.expected = std::move(code);
        return result;
    }
    // The expected code stays empty here, and check_verification_code refuses an empty one
    // whatever is entered.
    result.message = sent.message + "\n\nOpen Admin > Mail Settings and verify the sender address for Resend delivery.";
    return result;
}

void check_verification_code(const std::string& entered, const std::string& expected, std::int64_t expires_at,
                             const std::string& purpose, std::int64_t now) {
    const std::string invalid = "The " + purpose + " code is invalid.";
    // Handled first because the expiry time and `now` play no part offline: the 30-second steps
    // limit a code's life. The marker itself is not accepted as an entry, since it is not six
    // digits.
    if (expected == kOfflineTotpMarker) {
        if (!verify_offline_totp(entered)) throw Error(invalid);
        return;
    }
    if (now < 0) now = unix_now();
    // A code is still good in the very second it expires. An empty expected value must be refused
    // here, or an empty entry would equal it below.
    if (expected.empty() || now > expires_at)
        throw Error("The " + purpose + " code is missing or expired. Request a new code.");
    // Only the ends are trimmed, so "123 456" fails here although the offline check accepts blanks
    // inside a code.
    if (!constant_time_equal(mailtext::trim(entered), expected)) throw Error(invalid);
}

}  // namespace marvolane
