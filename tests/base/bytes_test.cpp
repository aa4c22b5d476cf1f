/*
 * Pins the text encodings, digests, random source and comparison helper for byte buffers to fixed
 * values, and malformed text to std::invalid_argument.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

using namespace marvolane;

TEST(Bytes, HexRoundTripAndErrors) {
    Bytes b{0x00, 0x7f, 0xff, 0x10};
    EXPECT_EQ(to_hex(b), "007fff10");
    // Decoding takes upper-case digits although encoding writes lower case.
    EXPECT_EQ(from_hex("007FFF10"), b);
    // Three digits leave half a byte over, whereas "zz" has an even length but no hex digits.
    EXPECT_THROW(from_hex("abc"), std::invalid_argument);
    EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

TEST(Bytes, Base64KnownValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, enc] : cases) {
        EXPECT_EQ(base64_encode(plain), enc);
        EXPECT_EQ(as_view(base64_decode(enc)), plain);
    }
    // Padding is mandatory: "Zm9" is three characters and is refused rather than completed.
    EXPECT_THROW(base64_decode("Zm9"), std::invalid_argument);
    EXPECT_THROW(base64_decode("Zm9v!A=="), std::invalid_argument);
}

TEST(Bytes, Sha256AndHmacVectors) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Bytes, RandomAndCompare) {
    // Two equal 16-byte draws have a chance of about 2^-128.
    EXPECT_NE(random_bytes(16), random_bytes(16));
    EXPECT_EQ(random_hex(8).size(), 16u);
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}
