/*
 * Checks the text layer beneath links and content identifiers: Base64, UTF-8, percent and form
 * decoding, splitting and rebuilding links, and hashing compact JSON. Decoding refuses malformed
 * input with an empty result instead of returning a repaired text. Hand-written output is compared
 * with a reference that produces the same thing, Qt for UTF-8 and the JSON library for arrays.
 * Fixed digests pin the exact bytes that are hashed, so a change in spacing or escaping would show
 * up as a different identifier.
 */
#include "app/utils/content_id.h"
#include "app/utils/link_uri.h"
#include "app/utils/text_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace quil {
namespace {

TEST(TextCodecTest, LenientBase64AcceptsBothAlphabetsEscapesAndMissingPadding) {
    // The 32 bytes need 43 Base64 characters, or 44 with padding, and their encoding contains both
    // characters on which the standard and URL-safe alphabets differ.
    const QByteArray bytes = QByteArray::fromHex("c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7");
    EXPECT_EQ(decodeBase64Lenient(QStringLiteral("yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc")), bytes);
    EXPECT_EQ(decodeBase64Lenient(QStringLiteral("yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=")), bytes);
    EXPECT_EQ(decodeBase64Lenient(QStringLiteral("yMnKy8zNzs%2FQ0dLT1NXW19jZ2tvc3d7f4OHi4%2BTl5uc%3D")), bytes);
    EXPECT_FALSE(decodeBase64Lenient(QStringLiteral("abc*")));
    EXPECT_FALSE(decodeBase64Lenient(QStringLiteral("a")));
    EXPECT_FALSE(decodeBase64Lenient(QStringLiteral("ab=c")));
    EXPECT_FALSE(decodeBase64Lenient(QStringLiteral("%zz")));
}

TEST(TextCodecTest, StrictUtf8AndPercentDecoding) {
    EXPECT_EQ(decodeUtf8Strict("\xd0\x98"), QStringLiteral("И"));
    EXPECT_FALSE(decodeUtf8Strict("\xc0\xaf"));  // overlong '/'
    EXPECT_FALSE(decodeUtf8Strict("\xed\xa0\x80"));  // a surrogate
    // A plus sign stays as it is here; formDecode below turns it into a space.
    EXPECT_EQ(percentDecode(QStringLiteral("a%20b+c")), QStringLiteral("a b+c"));
    EXPECT_FALSE(percentDecode(QStringLiteral("%ff")));
    EXPECT_FALSE(percentDecode(QStringLiteral("abc%4")));
    EXPECT_TRUE(hasControlCharacter(QStringLiteral("a\x7f")));
    EXPECT_FALSE(hasControlCharacter(QStringLiteral("Имя ⚡")));
}

// A character outside the basic plane is two code units; decoding used to turn each of them
// into '?' as soon as the text held an escape too.
TEST(TextCodecTest, DecodingKeepsCharactersOutsideTheBasicPlane) {
    EXPECT_EQ(percentDecode(QStringLiteral("😀%20x")), QStringLiteral("😀 x"));
    EXPECT_EQ(formDecode(u"😀+%F0%9F%98%80"), QStringLiteral("😀 😀"));
    const auto link = LinkUri::parse(QStringLiteral("x://u😀%20@h:1?k=%20😀#🇩🇪%20DE"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->decodedUserInfo(), QStringLiteral("u😀 "));
    EXPECT_EQ(link->queryValue(QStringLiteral("k")), QStringLiteral(" 😀"));
    EXPECT_EQ(link->decodedFragment(), QStringLiteral("🇩🇪 DE"));
}

// Every place that writes UTF-8 itself writes what QString::toUtf8 does, lone surrogates
// included ('?'), and measures it the same.
TEST(TextCodecTest, Utf8IsWrittenAndMeasuredAsQtWritesIt) {
    // Holds the code units on either side of the steps from one to two and from two to three UTF-8
    // bytes, and both ends of the high and low surrogate ranges, so random neighbours form valid
    // pairs as well as lone halves.
    const char16_t pool[] = {u'a', u'%', u' ', 0x7f, 0x80, 0x7ff, 0x800, 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xfffd, 0xffff};
    // A fixed seed gives the same texts on each run, so the n in a failure message identifies the
    // text.
    std::mt19937 random(42);
    for (int n = 0; n < 20000; ++n) {
        QString text;
        for (int i = static_cast<int>(random() % 9); i > 0; --i) {
            text.append(QChar(pool[random() % std::size(pool)]));
        }
        std::string written;
        appendUtf8(written, text);
        ASSERT_EQ(QByteArray::fromStdString(written), text.toUtf8()) << n;
        ASSERT_EQ(utf8Length(text), text.toUtf8().size()) << n;
    }
}

TEST(LinkUriTest, SplitsAndRebuildsLinks) {
    const auto link = LinkUri::parse(QStringLiteral("VLESS://id@API.Example.COM:443/p?type=ws&path=%2Fa+b&x#Na%20me"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->scheme, QStringLiteral("vless"));
    EXPECT_EQ(link->host, QStringLiteral("api.example.com"));
    EXPECT_EQ(link->port, 443);
    EXPECT_EQ(link->queryValue(QStringLiteral("path")), QStringLiteral("/a b"));
    EXPECT_TRUE(link->hasQueryKey(QStringLiteral("x")));
    EXPECT_EQ(link->decodedFragment(), QStringLiteral("Na me"));
    auto copy = *link;
    // Replaces the whole query, so type and x are gone below. The ampersand in the value must come
    // out as %26, or parsing would start a new item there.
    copy.setQueryItems({{QStringLiteral("path"), QStringLiteral("/a b&c")}});
    EXPECT_EQ(copy.toString(), QStringLiteral("vless://id@api.example.com:443/p?path=%2Fa+b%26c#Na%20me"));
    EXPECT_EQ(LinkUri::parse(copy.toString())->toString(), copy.toString());
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("no scheme here")));
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("ss://h:99999")));
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("ss://h:-1")));
    // A colon with nothing after it is accepted, but does not count as a written port.
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("ss://h:")).value().portWritten);
}

// The views of a split link outlive the split they came from, also where lowering or decoding
// made strings of their own; and the split is the same as the link's.
TEST(LinkUriTest, ViewsStayValidWhenTheSplitIsCopiedOrMoved) {
    // Lowering and the %4F escape mean the host cannot simply point into text, which itself lives
    // to the end of the test.
    const QString text = QStringLiteral("VLESS://u@H%4Fst.Example:443/p?type=ws&path=%2Fa+b#N%20x");
    std::optional<LinkView> kept;
    {
        const auto parsed = LinkView::parse(text);
        ASSERT_TRUE(parsed);
        kept = *parsed;
    }
    // By now parsed is destroyed; moving the copy and then clearing its source leaves moved to
    // answer for any strings the split had to make.
    std::optional<LinkView> moved = std::move(kept);
    kept.reset();
    EXPECT_EQ(moved->scheme, u"vless");
    EXPECT_EQ(moved->host, u"host.example");
    EXPECT_EQ(moved->hostString(), QStringLiteral("host.example"));
    const auto items = QueryView::decode(moved->query);
    ASSERT_TRUE(items);
    std::optional<QueryView> copied = *items;
    EXPECT_EQ(copied->value(QLatin1String("path")), u"/a b");
    EXPECT_EQ(LinkUri::parse(text)->toString(), QStringLiteral("vless://u@host.example:443/p?type=ws&path=%2Fa+b#N%20x"));
    // An IPv6 host is held without brackets and gets them back here, since its colons would
    // otherwise run into the one before the port.
    EXPECT_EQ(writeLink({u"vless", true, u"u", u"::1", 443, u"", std::nullopt, std::nullopt}), QStringLiteral("vless://u@[::1]:443"));
}

TEST(ContentIdTest, HashesCompactJsonWithNonAsciiUnescaped) {
    using Json = nlohmann::ordered_json;
    // Json::array is spelled out inside because the library reads a brace list of pairs that start
    // with strings as an object.
    const Json value = Json::array({"quil-velmor-manual-transport-v1", "vless://u@h:443#Имя", false, "ss2022",
                                    Json::array({Json::array({"ss2022", "ss://x"})})});
    EXPECT_EQ(compactJson(value),
              QStringLiteral(R"(["quil-velmor-manual-transport-v1","vless://u@h:443#Имя",false,"ss2022",[["ss2022","ss://x"]]])"));
    EXPECT_EQ(contentId(value), QStringLiteral("614d3d4743262d87186c7ad7fcc393a534b61a9728f22982d3b186adb8bf63d4"));
    EXPECT_EQ(sha256Hex(QStringLiteral("vless://a@b:1#c")),
              QStringLiteral("dc0a766288569f04dd48a6e63c9a28dc5ca2d853fdaeb1b718ae82fa3491f057"));
}

// Identifiers built straight from the values hash exactly the text the JSON library writes.
TEST(ContentIdTest, CompactArrayIsWhatTheJsonLibraryWrites) {
    using Json = nlohmann::ordered_json;
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c) {
        controls.append(QChar(c));
    }
    const QString texts[] = {QString(), QStringLiteral("plain"), QStringLiteral("q\"uote\\back/slash"), controls,
                             QStringLiteral("\x7f Имя ⚡ 😀 \u2028"), QString(QChar(0xd800)) + QStringLiteral("lone")};
    for (const QString& text : texts) {
        CompactJsonArray inner;
        inner.text(text).integer(-7);
        CompactJsonArray array;
        // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a detour
        // through floating point would change it.
        array.text(text).integer(9007199254740993LL).boolean(true).boolean(false).array(inner).array(CompactJsonArray());
        const Json same = Json::array({text.toStdString(), 9007199254740993LL, true, false,
                                       Json::array({text.toStdString(), -7}), Json::array()});
        EXPECT_EQ(QString::fromStdString(array.json()), compactJson(same)) << text.toStdString();
        EXPECT_EQ(contentId(array), contentId(same)) << text.toStdString();
    }
}

}  // namespace
}  // namespace quil
