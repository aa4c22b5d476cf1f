// The small shared pieces of the base module: AEAD, time text and the wiping string.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/aead.h"
#include "base/secret_string.h"
#include "base/time_text.h"

using namespace marvolane;

namespace {

// Copies exactly the characters of the view; no terminating zero becomes part of the message.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// RFC 8439 section 2.8.2: ChaCha20-Poly1305 with associated data.
TEST(Aead, ChaChaPolyKnownAnswer) {
    const SecretBytes key(from_hex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3"));
    const Bytes nonce = from_hex("070000004041424344454647");
    const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plain = text_bytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.");
    Bytes sealed = aead_seal(AeadKind::chacha20poly1305, key, nonce, plain, aad);
    // Sealed output is the ciphertext followed by the 16-byte tag, so the last 16 bytes are the
    // tag.
    EXPECT_EQ(to_hex(Bytes(sealed.end() - 16, sealed.end())), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(to_hex(Bytes(sealed.begin(), sealed.begin() + 8)), "d31a8d34648e60db");
    auto opened = aead_open(AeadKind::chacha20poly1305, key, nonce, sealed, aad);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bytes(), plain);
}

TEST(Aead, RefusesWhatDoesNotAuthenticate) {
    const SecretBytes key(random_bytes(32));
    const Bytes nonce = random_bytes(12);
    const Bytes plain = text_bytes("account key material");
    const Bytes aad = text_bytes("label");
    // Both algorithms must refuse the same list of wrong inputs, and they do it with an empty
    // result, not an exception.
    for (AeadKind kind : {AeadKind::aes256gcm, AeadKind::chacha20poly1305}) {
        const Bytes sealed = aead_seal(kind, key, nonce, plain, aad);
        ASSERT_EQ(sealed.size(), plain.size() + kAeadTagLength);
        Bytes flipped = sealed;
        // The plaintext has 20 bytes, so index 3 lies in the ciphertext and not in the tag.
        flipped[3] ^= 1;
        const Bytes other_nonce = random_bytes(12);
        EXPECT_FALSE(aead_open(kind, key, nonce, flipped, aad));
        EXPECT_FALSE(aead_open(kind, key, other_nonce, sealed, aad));
        EXPECT_FALSE(aead_open(kind, key, nonce, sealed));                                   // associated data left out
        EXPECT_FALSE(aead_open(kind, key, Bytes(8, 0), sealed, aad));                        // short nonce
        EXPECT_FALSE(aead_open(kind, key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), aad));  // shorter than a tag
        EXPECT_FALSE(aead_open(kind, SecretBytes(random_bytes(32)), nonce, sealed, aad));
        // The untouched input still opens, which shows that the refusals above came from the
        // changes made.
        ASSERT_TRUE(aead_open(kind, key, nonce, sealed, aad));
        // In place, with a context kept for many buffers.
        Aead aead(kind, key);
        Bytes buffer = plain;
        // In-place sealing needs room for the tag behind the text: 20 + 16 = 36 bytes.
        buffer.resize(plain.size() + kAeadTagLength);
        aead.seal(nonce.data(), buffer.data(), plain.size(), buffer.data(), aad);
        EXPECT_EQ(buffer, sealed);
        // Unlike aead_open, this call takes the ciphertext length without the tag and a separate
        // pointer to the tag, here at offset 20.
        ASSERT_TRUE(aead.open(nonce.data(), buffer.data(), plain.size(), buffer.data() + plain.size(), buffer.data(), aad));
        // The buffer is still 36 bytes long after opening, so only the first 20 are compared.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
    }
}

TEST(TimeText, StoreFormRoundTrips) {
    using namespace std::chrono;
    const auto whole = sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9};
    EXPECT_EQ(format_utc(whole), "2025-03-01T14:05:09+00:00");
    // A fraction is written with six digits and only when it is not zero: 1500 microseconds become
    // ".001500".
    EXPECT_EQ(format_utc(whole + microseconds{1500}), "2025-03-01T14:05:09.001500+00:00");
    EXPECT_EQ(format_utc(whole, "Z"), "2025-03-01T14:05:09Z");
    const std::int64_t expected = duration_cast<microseconds>((whole + microseconds{1500}).time_since_epoch()).count();
    EXPECT_EQ(parse_utc_micros("2025-03-01T14:05:09.001500+00:00"), expected);
    // Fraction digits count from the left, so ".0015" is 1500 microseconds and not 15.
    EXPECT_EQ(parse_utc_micros("2025-03-01T14:05:09.0015Z"), expected);
    const std::int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    auto parsed = parse_utc_micros(utc_now());
    ASSERT_TRUE(parsed);
    // The two clock readings are taken one after the other, so a gap below five seconds is
    // accepted.
    EXPECT_LT(std::llabs(*parsed - now), 5'000'000);
    // Among the refused texts are a date without a time, a blank in place of the T, month 13, an
    // offset other than zero, a point with no digits after it and a letter inside the year.
    for (const char* bad : {"", "2025-03-01", "2025-03-01 14:05:09", "2025-13-01T14:05:09", "2025-03-01T14:05:09+02:00",
                            "2025-03-01T14:05:09.", "20a5-03-01T14:05:09"})
        EXPECT_FALSE(parse_utc_micros(bad)) << bad;
    // 19 characters hold date, T and time to the second, which leaves no room for a fraction or an
    // offset.
    EXPECT_EQ(local_now_iso().size(), 19u);
}

TEST(SecretString, TakesTextOverAndComparesByValue) {
    std::string typed = "Right-Pass-123";
    SecretString secret(std::move(typed));
    // The standard does not promise that a moved-from std::string is empty, so this pins the
    // constructor's own duty to leave no text behind in the source.
    EXPECT_TRUE(typed.empty());
    EXPECT_EQ(secret.view(), "Right-Pass-123");
    // The implicit conversion lets a secret be passed where a view is expected. The view only
    // borrows the text and must not outlive the secret.
    std::string_view as_param = secret;
    EXPECT_EQ(as_param, "Right-Pass-123");
    SecretString copy = secret;
    EXPECT_TRUE(copy == secret);
    SecretString moved = std::move(copy);
    // Moving leaves the source empty, while the copy taken above left its source intact.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.str(), "Right-Pass-123");
    moved = SecretString("other");
    EXPECT_FALSE(moved == secret);
    moved.clear();
    EXPECT_TRUE(moved.empty());
}
