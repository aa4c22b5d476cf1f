// Offline authenticator codes, e-mailed codes and the code checks.
#include "mail/verification.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "net/https_client.h"
#include "store/config.h"
#include "store/errors.h"
#include "store/secure_db.h"
#include "support/https_fake.h"
#include "support/temp_dir.h"

using namespace marvolane;
using namespace marvolane::testing;

namespace {

// RFC 6238 appendix B uses the ASCII key "12345678901234567890" for SHA-1.
const std::string kRfcSecret = base32_encode(to_bytes("12345678901234567890"));

// For tests that read or write stored settings. The private home and the unset variables are
// members, so they are in place before SetUp drops the caches.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { reset_store_caches_for_tests(); }
    void TearDown() override { reset_store_caches_for_tests(); }
    IsolatedHome home_;
    ScopedEnv api_{"API_BASE_URL", std::nullopt};
    // A production mode inherited from the machine would forbid the local code fallback that some
    // of these tests expect.
    ScopedEnv env_{"MARVOLANE_ENV", std::nullopt};
    ScopedEnv key_{"RESEND_API_KEY", std::nullopt};
};

}  // namespace

TEST(Totp, Rfc6238Sha1Vectors) {
    // 20 bytes are 160 bits, which at 5 bits a character gives exactly 32 characters and no
    // padding.
    EXPECT_EQ(kRfcSecret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    // The RFC lists 8-digit values; the 6-digit code is their last six digits.
    const std::pair<std::int64_t, std::string> vectors[] = {
        {59, "94287082"},          {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"},  {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    // Time 59 lies in step 1 of 30 seconds, and 94287082 without its first two digits is 287082.
    // The last time, 20000000000, does not fit in 32 bits, so the step must be computed in 64.
    for (const auto& [t, eight] : vectors) EXPECT_EQ(totp_code(kRfcSecret, t), eight.substr(2)) << t;
}

TEST(Totp, Base32RoundTripAndErrors) {
    // Lengths 0 to 11 cover every remainder of the 5-byte group. The encoder writes no padding but
    // the decoder is given full groups of 8: 3 bytes encode to 5 characters and get three equals
    // signs.
    for (std::size_t n = 0; n < 12; ++n) {
        Bytes b = random_bytes(n);
        std::string enc = base32_encode(b);
        while (enc.size() % 8) enc += '=';
        EXPECT_EQ(base32_decode(enc).bytes(), b);
    }
    EXPECT_EQ(base32_encode(to_bytes("foobar")), "MZXW6YTBOI");  // RFC 4648 section 10
    // Lower case decodes to the same bytes as upper case.
    EXPECT_EQ(as_view(base32_decode("mzxw6ytboi======").bytes()), "foobar");
    // The digit 1 is not in the base32 alphabet, which has only 2 to 7. The next input has valid
    // letters but is neither padded nor a multiple of 8 long.
    EXPECT_THROW(base32_decode("MZXW6YT1"), Error);
    EXPECT_THROW(base32_decode("MZX"), Error);
    EXPECT_THROW(totp_code("not base32!", 0), Error);
}

TEST(Totp, NormalisedSecretAndLowerCaseWithBlanks) {
    // Blanks and tabs are removed and letters raised, so a secret typed in groups equals the
    // compact form. totp_code accepts the grouped form directly as well.
    EXPECT_EQ(normalise_totp_secret("  gezd gnbv\tgy3t qojq gezd gnbv gy3t qojq "), kRfcSecret);
    EXPECT_EQ(totp_code("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 59), "287082");
}

TEST(Totp, WindowAndMalformedCodes) {
    // 1234567890 is 41152263 times 30, the first second of its step. The offsets of 30 and 60
    // seconds therefore land exactly one and two steps away.
    const std::int64_t now = 1234567890;
    const std::string current = totp_code(kRfcSecret, now);
    const std::string prev = totp_code(kRfcSecret, now - 30);
    const std::string next = totp_code(kRfcSecret, now + 30);
    const std::string two_back = totp_code(kRfcSecret, now - 60);
    const std::string two_ahead = totp_code(kRfcSecret, now + 60);
    EXPECT_TRUE(verify_offline_totp_at(current, kRfcSecret, now));
    EXPECT_TRUE(verify_offline_totp_at(current, kRfcSecret, now));  // reuse within the window is allowed
    EXPECT_TRUE(verify_offline_totp_at(prev, kRfcSecret, now));
    EXPECT_TRUE(verify_offline_totp_at(next, kRfcSecret, now));
    // Codes of different steps can coincide by chance, and such a code would rightly be accepted,
    // so the refusal is checked only when the code is distinct.
    if (two_back != current && two_back != prev && two_back != next) {
        EXPECT_FALSE(verify_offline_totp_at(two_back, kRfcSecret, now));
    }
    if (two_ahead != current && two_ahead != prev && two_ahead != next) {
        EXPECT_FALSE(verify_offline_totp_at(two_ahead, kRfcSecret, now));
    }
    // The optional last argument widens the window to two steps each way, so the code from 60
    // seconds ago now passes. The default is one step.
    EXPECT_TRUE(verify_offline_totp_at(two_back, kRfcSecret, now, 2));

    const std::string spaced = " " + current.substr(0, 3) + " " + current.substr(3) + " ";
    EXPECT_TRUE(verify_offline_totp_at(spaced, kRfcSecret, now));
    // One digit short, one too many, a letter in the last place, and empty.
    for (const std::string& bad : {current.substr(0, 5), current + "1", current.substr(0, 5) + "a", std::string()})
        EXPECT_FALSE(verify_offline_totp_at(bad, kRfcSecret, now)) << bad;
    // Malformed input is refused before the secret is used, so a broken secret does not matter.
    EXPECT_FALSE(verify_offline_totp_at("12a456", "!!", now));
}

TEST(Totp, EnrolmentUri) {
    // The colon and the at sign in the label are percent-encoded, and the secret appears in its
    // normalised form.
    EXPECT_EQ(offline_totp_uri_for("owner@example.org", "gezd gnbv"),
              "otpauth://totp/Marvolane%3Aowner%40example.org?secret=GEZDGNBV&issuer=Marvolane"
              "&algorithm=SHA1&digits=6&period=30");
    // A blank account name is replaced by "owner", so the label is never left without one.
    EXPECT_EQ(offline_totp_uri_for("  ", "AB"),
              "otpauth://totp/Marvolane%3Aowner?secret=AB&issuer=Marvolane&algorithm=SHA1&digits=6&period=30");
    // The ë becomes its two UTF-8 bytes, %C3%AB, and the blank becomes %20, while the slash stays
    // as it is. The first 40 characters end just after that slash.
    EXPECT_EQ(offline_totp_uri_for("Zoë a/b", "AB").substr(0, 40), "otpauth://totp/Marvolane%3AZo%C3%AB%20a/");
}

TEST(EmailCode, SixDigitsInRange) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string c = generate_email_code();
        ASSERT_EQ(c.size(), 6u);
        // The first digit is never 0, so codes run from 100000 to 999999 and lose no digit if read
        // as a number.
        ASSERT_TRUE(std::regex_match(c, std::regex("[1-9][0-9]{5}"))) << c;
        seen.insert(c);
    }
    // Among 900000 possible codes, 200 draws should almost never repeat. The margin allows chance
    // repeats but catches a generator that is stuck.
    EXPECT_GT(seen.size(), 190u);
}

TEST(EmailCode, CheckExpiryAndMismatch) {
    const std::int64_t issued = 1'700'000'000;
    const std::int64_t expiry = issued + kEmailCodeLifetimeSeconds;
    EXPECT_NO_THROW(check_verification_code(" 123456 ", "123456", expiry, "login", issued + 10));
    try {
        // The code is right but 601 seconds old, one second past the ten minutes, so age alone
        // refuses it.
        check_verification_code("123456", "123456", expiry, "login", issued + 601);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "The login code is missing or expired. Request a new code.");
    }
    try {
        // An empty expected code means none was issued. It is reported as missing even though the
        // expiry has not passed.
        check_verification_code("123456", "", expiry, "login", issued);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "The login code is missing or expired. Request a new code.");
    }
    try {
        // The purpose is put into the message as given, so callers can pass a phrase and not just
        // "login".
        check_verification_code("123457", "123456", expiry, "opening a.txt", issued);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "The opening a.txt code is invalid.");
    }
}

TEST_F(StoreTest, ModeSecretAndOfflineCheck) {
    EXPECT_EQ(verification_mode(), "mail_code");
    set_config("offline_mfa_enabled", "1");
    EXPECT_EQ(verification_mode(), "offline_totp");
    // Switched off again so that the next check shows air-gapped mode alone selects the
    // authenticator. Its value is trimmed before it is compared.
    set_config("offline_mfa_enabled", "0");
    set_config("air_gapped_mode", " 1 ");
    EXPECT_EQ(verification_mode(), "offline_totp");

    const std::string secret = ensure_offline_totp_secret();
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
    // The first call creates and stores the secret and later calls return it. A new one each time
    // would make an enrolled authenticator useless.
    EXPECT_EQ(ensure_offline_totp_secret(), secret);
    EXPECT_EQ(base32_decode(secret).size(), 20u);

    // Uses the real clock. If a step ends between making and checking the code, the one-step
    // window still accepts it.
    EXPECT_TRUE(verify_offline_totp(totp_code(secret, unix_now())));
    EXPECT_FALSE(verify_offline_totp("12345"));

    // Stored in lower case with blanks: read back normalised, and the URI shows the normalised form.
    set_config("offline_totp_secret", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq");
    EXPECT_EQ(ensure_offline_totp_secret(), kRfcSecret);
    // The trailing ampersand makes sure the secret ends there and is not merely a prefix of a
    // longer one.
    EXPECT_NE(offline_totp_uri("me").find("secret=" + kRfcSecret + "&"), std::string::npos);

    // Offline mode: issuing sends nothing and returns the marker; checking uses the authenticator.
    const auto issued = issue_verification_code("owner@example.org", "Marvolane login code", "desktop login");
    EXPECT_TRUE(issued.ok);
    EXPECT_TRUE(issued.offline);
    EXPECT_EQ(issued.expected.str(), "__offline_totp__");
    // The marker sends the check to the stored authenticator secret, so the expiry of 0 is not
    // applied. A mailed code with that expiry would be refused.
    EXPECT_NO_THROW(check_verification_code(totp_code(kRfcSecret, unix_now()), issued.expected.str(), 0, "login"));
    EXPECT_THROW(check_verification_code("000000x", issued.expected.str(), 0, "login"), Error);
}

TEST_F(StoreTest, MailedCodeAndLocalFallback) {
    HttpsFake relay;
    std::string last_body;
    bool deliver = true;
    relay.server().Post("/mail/send-security", [&](const httplib::Request& req, httplib::Response& res) {
        last_body = nlohmann::json::parse(req.body)["body"];
        if (deliver) res.set_content(R"({"ok":true,"message":"queued"})", "application/json");
        else res.set_content(R"({"ok":false,"message":"sender rejected"})", "application/json");
    });
    relay.start();
    ScopedEnv ca(std::string(kCaBundleEnv), relay.ca_file().string());
    ScopedEnv api("API_BASE_URL", relay.base_url());

    // The result carries the same code that was mailed, which the body comparison below proves. A
    // delivered code is not offered for local display.
    auto issued = issue_verification_code("owner@example.org", "Marvolane login code", "desktop login");
    ASSERT_TRUE(issued.ok) << issued.message;
    EXPECT_FALSE(issued.show_locally);
    EXPECT_EQ(last_body, "Marvolane verification code for desktop login: " + issued.expected.str() +
                             "\n\nThis code expires in 10 minutes.");

    deliver = false;
    issued = issue_verification_code("owner@example.org", "Marvolane login code", "desktop login");
    EXPECT_FALSE(issued.ok);
    // After a failed delivery the code is cleared, and check_verification_code refuses an empty
    // expected value, so nothing entered can match.
    EXPECT_TRUE(issued.expected.empty());
    EXPECT_EQ(issued.message,
              "sender rejected\n\nOpen Admin > Mail Settings and verify the sender address for Resend delivery.");

    // The relay still rejects the mail. With the fallback on, issuing succeeds all the same and
    // asks the caller to show the code.
    set_config("mail_dev_fallback", "1");
    issued = issue_verification_code("owner@example.org", "Marvolane login code", "desktop login");
    EXPECT_TRUE(issued.ok);
    EXPECT_TRUE(issued.show_locally);
    EXPECT_EQ(issued.expected.size(), 6u);

    // Production never shows the code, whether production comes from the setting or the environment.
    set_config("app_mode", "Production ");
    EXPECT_FALSE(issue_verification_code("owner@example.org", "s", "p").ok);
    set_config("app_mode", "development");
    EXPECT_TRUE(local_code_fallback_allowed());
}

TEST_F(StoreTest, ProductionFromEnvironmentBlocksFallback) {
    ScopedEnv mode("MARVOLANE_ENV", " PRODUCTION");
    set_config("mail_dev_fallback", "1");
    EXPECT_FALSE(local_code_fallback_allowed());
    // A blank stored mode does not hide the environment's production mode.
    set_config("app_mode", "  ");
    EXPECT_FALSE(local_code_fallback_allowed());
    // A stored mode that is not blank wins over the environment, so development allows the
    // fallback although the variable still says production.
    set_config("app_mode", "development");
    EXPECT_TRUE(local_code_fallback_allowed());
}
