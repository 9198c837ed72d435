#include "app/utils/content_id.h"
#include "app/utils/link_uri.h"
#include "app/utils/text_codec.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(TextCodecTest, LenientBase64AcceptsBothAlphabetsEscapesAndMissingPadding) {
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
    EXPECT_EQ(percentDecode(QStringLiteral("a%20b+c")), QStringLiteral("a b+c"));
    EXPECT_FALSE(percentDecode(QStringLiteral("%ff")));
    EXPECT_FALSE(percentDecode(QStringLiteral("abc%4")));
    EXPECT_TRUE(hasControlCharacter(QStringLiteral("a\x7f")));
    EXPECT_FALSE(hasControlCharacter(QStringLiteral("Имя ⚡")));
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
    copy.setQueryItems({{QStringLiteral("path"), QStringLiteral("/a b&c")}});
    EXPECT_EQ(copy.toString(), QStringLiteral("vless://id@api.example.com:443/p?path=%2Fa+b%26c#Na%20me"));
    EXPECT_EQ(LinkUri::parse(copy.toString())->toString(), copy.toString());
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("no scheme here")));
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("ss://h:99999")));
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("ss://h:-1")));
    EXPECT_FALSE(LinkUri::parse(QStringLiteral("ss://h:")).value().portWritten);
}

TEST(ContentIdTest, HashesCompactJsonWithNonAsciiUnescaped) {
    using Json = nlohmann::ordered_json;
    const Json value = Json::array({"quil-velmor-manual-transport-v1", "vless://u@h:443#Имя", false, "ss2022",
                                    Json::array({Json::array({"ss2022", "ss://x"})})});
    EXPECT_EQ(compactJson(value),
              QStringLiteral(R"(["quil-velmor-manual-transport-v1","vless://u@h:443#Имя",false,"ss2022",[["ss2022","ss://x"]]])"));
    EXPECT_EQ(contentId(value), QStringLiteral("614d3d4743262d87186c7ad7fcc393a534b61a9728f22982d3b186adb8bf63d4"));
    EXPECT_EQ(sha256Hex(QStringLiteral("vless://a@b:1#c")),
              QStringLiteral("dc0a766288569f04dd48a6e63c9a28dc5ca2d853fdaeb1b718ae82fa3491f057"));
}

}  // namespace
}  // namespace quil
