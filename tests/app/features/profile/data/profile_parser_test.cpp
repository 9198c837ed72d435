/*
 * Pins down how ProfileParser turns subscription text and headers into a profile: header lines,
 * traffic figures, protocol names, the display name, the override JSON and the remote options.
 * Tests of the single steps call populateHeaders, parseSubscriptionInfo and protocol directly. The
 * others go through the fixture's parsed(), which writes the content to a file and gives parse()
 * its path together with a bare profile holding headers and an optional user override. parse()
 * reports errors in its result, whereas parseSubscriptionInfo throws FormatException, and one test
 * checks that such errors become failures of the parse.
 */
#include "app/features/profile/data/profile_parser.h"

#include "tests/support/fake_clock.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Joins the items with line feeds and adds none at the end, so the number of lines equals the
// number of items.
QString lines(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* item : items) {
        out << QString::fromUtf8(item);
    }
    return out.join(QLatin1Char('\n'));
}

class ProfileParserTest : public ::testing::Test {
protected:
    // A failed parse is recorded here and then read as an empty object. The recorded failure keeps
    // the tests that expect no headers from passing by accident.
    Json headers(const QString& content) const {
        auto result = m_parser.populateHeaders(content);
        EXPECT_TRUE(result.has_value());
        return result.value_or(Json::object());
    }

    // Each call overwrites the same file, so one content exists at a time. The file is closed when
    // the function returns, which flushes the text before the parser opens the path.
    QString writeContent(const QString& text) {
        const QString path = m_dir.filePath(QStringLiteral("content.json"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        return path;
    }

    // The name is empty and the date null, so whatever a test later finds in them was filled in by
    // the parser.
    static ProfileEntity local(Json headers, std::optional<UserOverride> user = std::nullopt) {
        return ProfileEntity::local({QStringLiteral("id"), true, QString(), QDateTime(),
                                     std::move(headers), std::nullopt, std::move(user)});
    }
    static ProfileEntity remote(const QString& url, Json headers,
                                std::optional<UserOverride> user = std::nullopt) {
        return ProfileEntity::remote({QStringLiteral("id"), false, QString(), url, QDateTime(),
                                      std::nullopt, std::nullopt, std::move(headers), std::nullopt,
                                      std::move(user)});
    }

    // On a failure the test is marked as failed and the input profile returned, so the caller can
    // go on without touching a missing value.
    ProfileEntity parsed(const ProfileEntity& profile, const QString& content = QString()) {
        auto result = m_parser.parse(profile, writeContent(content));
        if (!result) {
            ADD_FAILURE() << result.error().toString().toStdString();
            return profile;
        }
        return *result;
    }

    // The clock has to be declared before the parser that is built from it.
    test::FakeClock m_clock;
    ProfileParser m_parser{m_clock};
    QTemporaryDir m_dir;
};

TEST_F(ProfileParserTest, HeaderLinesAcceptedAndRefused) {
    struct Case {
        const char* line;
        const char* key;  // nullptr: refused
        const char* value;
    };
    const Case cases[] = {
        {"#profile-title: Home", "profile-title", "Home"},
        {"#  Profile-Title  :   Home  ", "profile-title", "Home"},
        {"//Profile-Title: Home", "profile-title", "Home"},
        {"// profile-update-interval: 12", "profile-update-interval", "12"},
        {"#support-url: https://x.example:8443/help", "support-url", "https://x.example:8443/help"},
        {"#enable-warp: true", "enable-warp", "true"},
        {"#profile-title Home", nullptr, nullptr},    // no ":"
        {"profile-title: Home", nullptr, nullptr},    // neither "#" nor "//"
        {" #profile-title: Home", nullptr, nullptr},  // "#" not first
        {"/profile-title: Home", nullptr, nullptr},
        {"#profile-title:", nullptr, nullptr},                  // empty value
        {"#connection-test-url: https://x", nullptr, nullptr},  // not a header key
        {"#x-custom: 1", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Json found = headers(QString::fromUtf8(c.line));
        if (c.key) {
            // The whole object is compared, so an extra header would fail the case as well as a
            // wrong value.
            EXPECT_EQ(found, Json({{c.key, c.value}}));
        } else {
            EXPECT_TRUE(found.empty()) << found.dump();
        }
    }
}

TEST_F(ProfileParserTest, OnlyTheFirstTenLinesAndTheLaterValueWins) {
    QStringList content;
    for (int i = 0; i < 10; ++i) {
        content << QStringLiteral("vless://x");
    }
    content << QStringLiteral("#profile-title: Eleventh");
    EXPECT_TRUE(headers(content.join(QLatin1Char('\n'))).empty());
    content.removeAt(9);
    EXPECT_EQ(headers(content.join(QLatin1Char('\n'))), Json({{"profile-title", "Eleventh"}}));

    // A repeated key replaces the earlier value, so "B" stands and "A" is gone, while the key
    // between them is unaffected.
    EXPECT_EQ(headers(lines(
                  {"#profile-title: A", "#support-url: https://s.example", "#profile-title: B"})),
              Json({{"profile-title", "B"}, {"support-url", "https://s.example"}}));
}

TEST_F(ProfileParserTest, Base64ContentIsReadDecoded) {
    const QString plain = lines({"#profile-title: Coded", "vless://x"});
    EXPECT_EQ(headers(QString::fromLatin1(plain.toUtf8().toBase64())),
              Json({{"profile-title", "Coded"}}));
    // Not base64 (the blanks): examined as it is.
    EXPECT_EQ(headers(lines({"#profile-title: Plain Text", "x"})),
              Json({{"profile-title", "Plain Text"}}));
}

TEST_F(ProfileParserTest, SubscriptionLine) {
    const auto expireOf = [](qint64 s) { return QDateTime::fromSecsSinceEpoch(s); };
    // Blanks around keys and values are dropped, and a fraction is cut off rather than rounded:
    // 1.9 gives 1.
    auto info = ProfileParser::parseSubscriptionInfo(
        QStringLiteral("upload=1.9; download = 20 ;total=300;expire=1700000000"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->upload, 1);
    EXPECT_EQ(info->download, 20);
    EXPECT_EQ(info->total, 300);
    EXPECT_EQ(info->expire, expireOf(1700000000));

    // A zero is not taken literally: total becomes 920233720369 and expire 92233720368 seconds. An
    // empty total is treated in the same way as zero.
    info = ProfileParser::parseSubscriptionInfo(
        QStringLiteral("upload=1;download=2;total=0;expire=0"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->total, 920233720369);
    EXPECT_EQ(info->expire, expireOf(92233720368));
    info =
        ProfileParser::parseSubscriptionInfo(QStringLiteral("upload=1;download=2;total=;expire="));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->total, 920233720369);

    // These lines are well formed but lack a usable field: the first has no total or expire, the
    // second an upload that is not a number, the third no expire. They give an empty result, not
    // an error.
    for (const char* none : {"upload=1;download=2", "upload=x;download=2;total=3;expire=4",
                             "upload=1;download=2;total=3"}) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(ProfileParser::parseSubscriptionInfo(QString::fromLatin1(none)));
    }
    // These throw instead. A semicolon at the end leaves an empty piece without "=", the bare word
    // has no "=" either, and the last expire is out of range.
    for (const char* broken : {"upload=1;download=2;total=3;expire=4;", "upload",
                               "upload=1;download=2;total=3;expire=9000000000000"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(ProfileParser::parseSubscriptionInfo(QString::fromLatin1(broken)),
                     FormatException);
    }
}

// Lines that are not recognised links are skipped, so "garbage" and the https address do not
// count, and the first link decides. Its fragment is percent-decoded and cut before " -> ";
// without a fragment the protocol's name is used. A "#" with nothing after it gives an empty name,
// and a vmess link ignores its fragment.
TEST_F(ProfileParserTest, ProtocolNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"[Interface]\nPrivateKey = k", "WireGuard"},
        {"garbage\nvless://u@h:443#My%20Node\ntrojan://p@h#Other", "My Node"},
        {"vless://u@h:443#First -> Second", "First"},
        {"vmess://abc#Named", "VMess"},
        {"hy2://p@h:443", "Hysteria2"},
        {"https://x.example\nss://a@h:1", "Shadowsocks"},
        {"vless://u@h:443#", ""},
        {"just text\nmore", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& [content, name] : cases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(ProfileParser::protocol(QString::fromUtf8(content)), QString::fromUtf8(name));
    }
}

// The sources are tried in order: the user's name comes before the title header, a file name from
// content-disposition serves when there is no title, and the content or the address comes last.
TEST_F(ProfileParserTest, DisplayNameRules) {
    UserOverride named;
    named.name = QStringLiteral("Mode");
    EXPECT_EQ(parsed(local(Json({{"profile-title", "T"}}), named)).name(), QStringLiteral("Mode"));
    EXPECT_EQ(parsed(local(Json({{"profile-title", "  T  "}}))).name(), QStringLiteral("T"));
    // A title may be given as "base64:" followed by encoded UTF-8, which a name outside ASCII puts
    // to the test.
    EXPECT_EQ(parsed(local(Json({{"profile-title",
                                  "base64:" + QByteArray("Имя").toBase64().toStdString()}})))
                  .name(),
              QStringLiteral("Имя"));
    EXPECT_EQ(
        parsed(local(Json({{"content-disposition", "attachment; filename=\"f.yaml\""}}))).name(),
        QStringLiteral("f.yaml"));
    EXPECT_EQ(parsed(local(Json::object()), QStringLiteral("[Interface]")).name(),
              QStringLiteral("WireGuard"));
    // A blank override name keeps the headers out, then falls back.
    UserOverride blank;
    blank.name = QStringLiteral("   ");
    EXPECT_EQ(
        parsed(local(Json({{"profile-title", "T"}}), blank), QStringLiteral("vless://h#N")).name(),
        QStringLiteral("N"));

    // The fragment of the address is taken as written, so "%20" stays, unlike in a link's
    // fragment, which protocol() decodes.
    EXPECT_EQ(
        parsed(remote(QStringLiteral("https://x.example/sub#Frag%20ment"), Json::object())).name(),
        QStringLiteral("Frag%20ment"));
    // Without a fragment the last path segment is used, with its extension and the query removed:
    // "sub.yaml?token=1" gives "sub". An address with no segment falls back to a fixed name.
    EXPECT_EQ(parsed(remote(QStringLiteral("https://x.example/p/sub.yaml?token=1"), Json::object()))
                  .name(),
              QStringLiteral("sub"));
    EXPECT_EQ(parsed(remote(QStringLiteral("https://x.example/"), Json::object())).name(),
              QStringLiteral("Remote Profile"));
}

TEST_F(ProfileParserTest, OverrideFromWarpAndFragmentSwitches) {
    // A missing override turns into an empty string here, so comparing with "{}" also shows that
    // the parser did set one.
    const auto override = [this](Json h, std::optional<UserOverride> user = std::nullopt) {
        return parsed(local(std::move(h), std::move(user))).profileOverride().value_or(QString());
    };
    EXPECT_EQ(override(Json::object()), QStringLiteral("{}"));
    // The switch must be exactly "true"; "True" leaves it off.
    EXPECT_EQ(override(Json({{"enable-warp", "True"}})), QStringLiteral("{}"));
    // The result is compared as text, so the order of the keys counts too: warp, warp2, then
    // tls-tricks.
    EXPECT_EQ(override(Json({{"enable-warp", "true"}, {"enable-fragment", "true"}})),
              QStringLiteral("{\"warp\":{\"enable\":true,\"mode\":\"warp_over_proxy\"},"
                             "\"warp2\":{\"enable\":true,\"mode\":\"warp_over_proxy\"},"
                             "\"tls-tricks\":{\"enable-fragment\":true}}"));
    // The user's switches work without any header, and the one set to false adds no entry.
    UserOverride fragment;
    fragment.enableFragment = true;
    fragment.enableWarp = false;
    EXPECT_EQ(override(Json::object(), fragment),
              QStringLiteral("{\"tls-tricks\":{\"enable-fragment\":true}}"));
    // The connect path's override keeps both off.
    UserOverride connect;
    connect.name = QStringLiteral("Mode");
    connect.isAutoUpdateDisable = true;
    connect.enableWarp = false;
    connect.enableFragment = false;
    EXPECT_EQ(override(Json({{"profile-title", "T"}}), connect), QStringLiteral("{}"));
}

TEST_F(ProfileParserTest, RemoteFieldsAndWhatFailsTheParse) {
    // The support address is not a valid URL. It is left out of the subscription information
    // without failing the parse, yet stays in the populated headers, which are kept unchanged.
    const Json h = {{"subscription-userinfo", "upload=1;download=2;total=3;expire=4"},
                    {"profile-update-interval", "12"},
                    {"profile-web-page-url", "https://web.example/page"},
                    {"support-url", "not a url"}};
    const auto result = parsed(remote(QStringLiteral("https://x.example/s"), h));
    const auto* r = result.asRemote();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->options, ProfileOptions{std::chrono::hours(12)});
    ASSERT_TRUE(r->subInfo);
    EXPECT_EQ(r->subInfo->webPageUrl, QStringLiteral("https://web.example/page"));
    EXPECT_FALSE(r->subInfo->supportUrl);
    EXPECT_EQ(result.populatedHeaders(), h);
    // The bare profile has no date, so this one was supplied by the parser, which was given the
    // fake clock.
    EXPECT_EQ(result.lastUpdate(), QDateTime::fromMSecsSinceEpoch(1'800'000'000'000));
    EXPECT_EQ(result.id(), QStringLiteral("id"));

    UserOverride user;
    // The user's interval wins over the header's: 5 hours, not 12.
    user.updateInterval = 5;
    EXPECT_EQ(parsed(remote(QStringLiteral("https://x.example/s"), h, user)).asRemote()->options,
              ProfileOptions{std::chrono::hours(5)});

    // With automatic updates disabled the interval header is not interpreted, so "soon" does no
    // harm and a remote profile ends up without options. The same header fails the parse in the
    // loop below, where no override is given.
    const Json badInterval = {{"profile-update-interval", "soon"}};
    UserOverride noUpdates;
    noUpdates.isAutoUpdateDisable = true;
    EXPECT_TRUE(m_parser.parse(local(badInterval, noUpdates), writeContent({})).has_value());
    EXPECT_FALSE(parsed(remote(QStringLiteral("https://x.example/s"), badInterval, noUpdates))
                     .asRemote()
                     ->options);

    // An unreadable interval, a subscription line ending in a semicolon and an invalid base64
    // title each end the parse. The failure has to carry the original error and its stack trace,
    // which would otherwise be lost when the exception is turned into a result.
    for (const auto& broken :
         {local(badInterval), local(Json({{"subscription-userinfo", "upload=1;"}})),
          local(Json({{"profile-title", "base64:***"}}))}) {
        SCOPED_TRACE(broken.toString().toStdString());
        const auto failure = m_parser.parse(broken, writeContent({}));
        ASSERT_FALSE(failure.has_value());
        EXPECT_EQ(failure.error().kind(), ProfileFailure::Kind::unexpected);
        EXPECT_TRUE(failure.error().error());
        EXPECT_TRUE(failure.error().stackTrace());
    }
    // A missing content file is reported in the result as well, not thrown to the caller.
    const auto unreadable = m_parser.parse(local(Json::object()), m_dir.filePath("missing"));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().error()->kindName(), "FileSystemException");
}

}  // namespace
}  // namespace quil
