// Display helpers: safe file names, preview text decoding with its repair, and the Turkish form
// of mail-service messages.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "window/translations/display_text.h"
#include "window/translations/unicode_text.h"

using namespace marvolane;

namespace {

std::size_t code_points(const std::string& s) {
    const auto decoded = unicode::decode_utf8_strict(s);
    EXPECT_TRUE(decoded.has_value()) << "not valid UTF-8";
    return decoded ? decoded->size() : 0;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(SafeUiFilename, CleansNamesAndFallsBack) {
    struct Case {
        std::string raw, fallback, expected;
    };
    const std::vector<Case> cases = {
        {"..", "preview", "preview"},
        {".", "preview", "preview"},
        {"", "preview", "preview"},
        {"...", "preview", "preview"},
        {"  report.txt \t", "preview", "report.txt"},
        {"/home/owner/docs/plan.txt", "preview", "plan.txt"},
        {"C:\\Users\\owner\\plan.pdf", "preview", "plan.pdf"},
        {"docs/folder/", "preview", "folder"},
        {"docs/..", "preview", "preview"},
        {"docs/report.txt/.", "preview", "report.txt"},
        {"a<b>c:d\"e|f?g*h.txt", "preview", "a_b_c_d_e_f_g_h.txt"},
        {std::string("tab\tnew\nline\x01\x1f.txt", 18), "preview", "tab_new_line__.txt"},
        {" . .hidden. ", "preview", "hidden"},
        {"Şirket raporu — 2024.docx", "preview", "Şirket raporu — 2024.docx"},
        {"\xE2\x80\x83name\xC2\xA0", "preview", "name"},  // Unicode blanks are trimmed too
        // The fallback's last component, cleaned as well; "preview" when nothing is left.
        {"..", "/tmp/session/backup.bin", "backup.bin"},
        {"..", "x/a:b", "a_b"},
        {"..", "", "preview"},
        {"..", "..", "preview"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_ui_filename(c.raw, c.fallback), c.expected) << c.raw;
    EXPECT_EQ(safe_ui_filename(".."), "preview");
}

TEST(SafeUiFilename, CutsToTheLimitOnCharacterBoundaries) {
    ASSERT_EQ(SAFE_UI_FILENAME_MAX, 180u);
    const std::string ascii = repeat("a", 300);
    EXPECT_EQ(safe_ui_filename(ascii), repeat("a", 180));

    struct Case {
        std::string unit;
        int count;
    };
    // Two-, three- and four-byte characters, and a mix starting one byte off.
    for (const auto& c : std::vector<Case>{{"ş", 300}, {"€", 250}, {"😀", 200}, {"aş€😀", 60}}) {
        SCOPED_TRACE(c.unit);
        const std::string name = safe_ui_filename("x" + repeat(c.unit, c.count));
        EXPECT_EQ(code_points(name), 180u);
        EXPECT_EQ(name.rfind("x", 0), 0u);
    }
    // Exactly at the limit stays whole.
    EXPECT_EQ(safe_ui_filename(repeat("ğ", 180)), repeat("ğ", 180));
}

TEST(SafeUiFilename, InvalidUtf8ShowsAsReplacementCharacter) {
    const std::string name = safe_ui_filename(std::string("bad\xFF\xC3name.txt"));
    EXPECT_EQ(name, "bad\xEF\xBF\xBD\xEF\xBF\xBDname.txt");
}

TEST(PreviewText, DecodesInTheGivenOrderAndRepairs) {
    struct Case {
        std::string name, bytes, expected;
    };
    const std::vector<Case> cases = {
        {"utf-8", "Merhaba dünya, şifreli dosya", "Merhaba dünya, şifreli dosya"},
        {"byte-order mark dropped", "\xEF\xBB\xBFİçerik", "İçerik"},
        {"only the leading mark", "\xEF\xBB\xBF" "a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},
        {"empty", "", ""},
        // Saved as Windows-1254: the Turkish letters of that code page come back.
        {"windows-1254", "\xDE" "i" "\xFE" "li " "\xFD\xF0" "d" "\xFD" "r " "\xD0" " " "\xE7\xF6\xFC",
         "Şişli ığdır Ğ çöü"},
        // UTF-8 once read as Windows-1252 and saved again as UTF-8.
        {"utf-8 read as windows-1252", "TÃ¼rkÃ§e ÅŸiir: Ä±ÄŸdÄ±r, Ã–ÄŸÃ¼n ve Ã‡Ä°Åž",
         "Türkçe şiir: ığdır, Öğün ve ÇİŞ"},
        {"emoji read as windows-1252", "ðŸ˜€ tamam", "😀 tamam"},
        // Correct letters beside garbled ones: no code page round trip works, the table does.
        {"mixed", "doğru ve yanlÄ±ÅŸ", "doğru ve yanlış"},
        // Not UTF-8 and undefined in Windows-1254 (0x8E) but defined in Windows-1252.
        {"windows-1252", "\x8E\x9E", "Žž"},
        // Undefined in both Windows code pages: Latin-1 takes every byte.
        {"undecodable", "\x81\x8D" "abc\x9E", "\xC2\x81\xC2\x8D" "abc\xC2\x9E"},
        // A clean text with typographic quotes is not touched.
        {"clean quotes", "“tamam” – it’s", "“tamam” – it’s"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_preview_text(c.bytes), c.expected) << c.name;
}

TEST(PreviewText, ReadsAWholeFile) {
    marvolane::testing::TempDir dir;
    const auto path = dir / "note.txt";
    marvolane::testing::write_file(path, "\xEF\xBB\xBF" "Gizli not: ÅŸifre");
    EXPECT_EQ(read_preview_text_file(path), "Gizli not: şifre");
    EXPECT_THROW(read_preview_text_file(dir / "missing.txt"), std::runtime_error);
}

TEST(MailMessages, TurkishReplacesKnownFragments) {
    const std::string sender = "onboarding@resend.dev";
    struct Case {
        std::string english, turkish;
    };
    const std::vector<Case> cases = {
        {"Resend API is active. SMTP is not used. Sender: alerts@example.com",
         "Resend API aktif. SMTP kullanılmıyor. Gönderici: alerts@example.com"},
        {"Resend API is active. SMTP is not used. Temporary test mode sends mail with " + sender + " to me@example.com.",
         "Resend API aktif. SMTP kullanılmıyor. Geçici test modunda mailler " + sender +
             " üzerinden şu adrese gider: me@example.com."},
        {"Current sender is " + sender +
             " and can only deliver to the configured test recipient (me@example.com). Add a verified sender address "
             "to send login codes to the owner mailbox.",
         "Güncel gönderici " + sender +
             " ve sadece yapılandırılmış test alıcısına teslim edebilir (me@example.com). Sahip posta kutusuna giriş "
             "kodu göndermek için doğrulanmış bir gönderici adresi ekleyin."},
        {"The onboarding Resend sender is selected, but no test recipient is configured. Add a verified sender "
         "address instead of using " + sender + ".",
         sender + " seçili ancak test alıcısı tanımlı değil. onboarding göndericisi yerine doğrulanmış bir gönderici "
                  "adresi ekleyin."},
        {"Resend API rejected the request: HTTP 403. Current sender is a@x.com and the effective recipient is b@y.com.",
         "Resend istegi reddetti: HTTP 403. Güncel gönderici: a@x.com ve etkin alıcı: b@y.com."},
        {"Resend delivery failed: timeout\n\nOpen Admin > Mail Settings and verify the sender address for Resend "
         "delivery.",
         "Resend gönderimi başarısız: timeout\n\nAdmin > Mail Settings ekranını açıp gönderici adresini ve API "
         "ayarlarını doğrula."},
        // Every occurrence, and text around the fragments kept.
        {"Resend API connection failed: x; Resend API connection failed: y",
         "Resend bağlantısı başarısız: x; Resend bağlantısı başarısız: y"},
        {"Mail relay request failed: refused", "Mail relay request failed: refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localize_mail_message("tr", c.english, sender), c.turkish);
        // English and every other language show the message as it came.
        for (auto language : {"en", "fr", "es", "ru", "de"})
            EXPECT_EQ(localize_mail_message(language, c.english, sender), c.english) << language;
    }
}
