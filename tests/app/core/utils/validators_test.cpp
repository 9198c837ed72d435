/*
 * Runs the port and URL checks over tables of named texts, then tries very long inputs and the
 * trimming of Unicode blanks. The port check takes the text exactly as it stands, while the URL
 * check ignores letter case and blanks at the ends. The row name is printed on failure, since some
 * of the texts are hard to tell apart in output.
 */
#include "app/core/utils/validators.h"

#include <gtest/gtest.h>


namespace quil {
namespace {

struct Case {
    const char* name;
    QString text;
    bool expected;
};

TEST(ValidatorsTest, IsPort) {
    // Accepts 1 to 65535 in plain decimal, without sign, blank or leading zero. The newline row
    // matters for patterns: in many regex dialects $ also matches just before a final newline,
    // which would let "80\n" through.
    const Case cases[] = {
        {"lowest", QStringLiteral("1"), true},
        {"highest", QStringLiteral("65535"), true},
        {"typical", QStringLiteral("24880"), true},
        {"zero", QStringLiteral("0"), false},
        {"above range", QStringLiteral("65536"), false},
        {"leading zero", QStringLiteral("080"), false},
        {"leading blank", QStringLiteral(" 80"), false},
        {"plus sign", QStringLiteral("+80"), false},
        {"trailing newline", QStringLiteral("80\n"), false},
        {"empty", QString(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPort(c.text), c.expected) << c.name;
    }
}

TEST(ValidatorsTest, IsUrl) {
    const Case cases[] = {
        {"secure address", QStringLiteral("https://check.example.com"), true},
        {"two-letter top level", QStringLiteral("https://example.io/path?q=1"), true},
        {"capitals and blanks", QStringLiteral("  HTTPS://EXAMPLE.IO  "), true},
        {"ftp", QStringLiteral("ftp://files.example.org"), true},
        {"ipv4 with port", QStringLiteral("http://10.1.2.3:8080/x"), true},
        {"user info", QStringLiteral("http://user:pw@example.com"), true},
        {"idn host", QStringLiteral("http://пример.рф"), true},
        {"hyphenated label", QStringLiteral("http://my-host.example.com"), true},
        {"bare single label", QStringLiteral("http://localhost"), false},
        {"no scheme", QStringLiteral("example.com"), false},
        {"other scheme", QStringLiteral("ws://example.com"), false},
        {"label ending in hyphen", QStringLiteral("http://host-.example.com"), false},
        {"one-letter top level", QStringLiteral("http://example.c"), false},
        // A character beyond U+FFFF is two code units of the host range, so it counts as a letter.
        {"non-BMP host letter", QStringLiteral("http://\U0001F600.example.com"), true},
        {"non-BMP top level", QStringLiteral("http://example.\U0001F600\U0001F600"), true},
        // U+00A0 is a blank: it cannot stand in the user info, and it is trimmed at the ends.
        {"nbsp trimmed", QStringLiteral("\u00a0https://example.com\u00a0"), true},
        {"nbsp in user info", QStringLiteral("http://us\u00a0er@example.com"), false},
        {"nbsp in host", QStringLiteral("http://exa\u00a0mple.com"), false},
        {"fragment", QStringLiteral("http://example.com#top"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUrl(c.text), c.expected) << c.name;
    }
}

TEST(ValidatorsTest, LongInputsNeitherCrashNorBacktrackForever) {
    const QString host = QString(200000, QLatin1Char('a'));
    // The final "!" makes the match fail only after the long run of letters, which is where a
    // backtracking pattern would start trying shorter runs. The same host with ".com" passes, so
    // label length is not limited.
    EXPECT_FALSE(isUrl(QStringLiteral("http://") + host + QStringLiteral("!")));
    EXPECT_TRUE(isUrl(QStringLiteral("http://") + host + QStringLiteral(".com")));
    // This number overflows any built-in integer type and must give a plain false.
    EXPECT_FALSE(isPort(QString(100000, QLatin1Char('9'))));
}

TEST(ValidatorsTest, TrimUnicodeRemovesByteOrderMarkAndUnicodeBlanks) {
    // The byte order mark is not white space in Unicode, so trimming blanks alone would leave it
    // in place. The blank between the letters stays.
    EXPECT_EQ(trimUnicode(QStringLiteral("\ufeff\u00a0 a b\u3000\n")), QStringLiteral("a b"));
    EXPECT_EQ(trimUnicode(QStringLiteral("\u2028")), QString());
}

}  // namespace
}  // namespace quil
