/*
 * Feeds subscription documents to parseSubscription and checks either the snapshot that comes out
 * or the exact message of the SubscriptionException that stops it. A body may be plain text or
 * base64, with marker lines placed before the link they describe. The source address matters too:
 * catalogue and picker markers count from the service API but not from a subscription link.
 * Snapshots then pass through encode and decode, which has its own refusal message for damaged
 * text. The remaining tests cover address normalisation and the daily refresh time, and the
 * fixture sets the service origin before each test.
 */
#include "app/quil/data/subscription_snapshot.h"

#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <nlohmann/json.hpp>

namespace quil {
namespace {

// Many different broken rules end in this one text, so tests that expect it rely on their case
// label to tell which rule failed.
const QString kUnsupported =
    QStringLiteral("Подписка не содержит поддерживаемые режимы. Предыдущие настройки сохранены.");
const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
// An alternative transport that passes every rule.
const QString kTransports = QStringLiteral(
    R"([{"id":"ss2022","uri":"ss://2022-blake3-aes-256-gcm:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D@api.quilvpn.example:9444#A"}])");
// Accepted with an id marker in front, refused once a transports marker is added as well.
const QString kSs2022Link = QStringLiteral(
    "ss://2022-blake3-aes-256-gcm:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA%3D%3A"
    "AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE%3D@fra-direct.example.net:8443#Direct");

// The host goes into both the authority and sni, so two links with different hosts differ in both
// places, while two links with different names differ only after the '#'.
QString wsLink(const QString& name, const QString& host = QStringLiteral("api.quilvpn.example")) {
    return QStringLiteral("vless://") + kUuid + QLatin1Char('@') + host +
           QStringLiteral(":443?type=ws&security=tls&path=%2Fws&sni=") + host + QLatin1Char('#') + name;
}

// Turns the outcome into a string so a test can compare it in one line. An accepted document gives
// "<accepted>", which equals no refusal text, and an exception of another type passes through and
// fails the test.
QString expectRefusal(const QString& url, const QString& body) {
    try {
        parseSubscription(url, body);
    } catch (const SubscriptionException& e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

class SubscriptionSnapshotTest : public ::testing::Test {
protected:
    // The origin is set through a static call and so outlives a single test. Setting it here keeps
    // one test's origin from leaking into the next, where addresses are compared literally.
    void SetUp() override { ServiceOrigin::setCurrent({}); }
    const QString tokenUrl = QStringLiteral("https://api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345/");
};

TEST_F(SubscriptionSnapshotTest, FullServiceSubscriptionFromTheAppApi) {
    const QString body = test::fixtureText(QStringLiteral("subscriptions/service_full.txt"));
    // Stops here if the fixture text is empty, so that a loading problem does not show up as a
    // parser failure further down.
    ASSERT_FALSE(body.isEmpty());
    const auto snapshot = parseSubscription(appApiProfileUrl(), body);
    // Fatal on purpose: the lines below index modes 0 to 3.
    ASSERT_EQ(snapshot.modes.size(), 4u);
    EXPECT_EQ(snapshot.url, QStringLiteral("https://api.quilvpn.example/api/app/v1/profile"));
    const auto& smart = snapshot.modes[0];
    EXPECT_EQ(smart.name(), QStringLiteral("Smart ⚡"));
    EXPECT_EQ(smart.storedDescription(), QStringLiteral("Умный режим 👨‍👩‍👧"));
    EXPECT_FALSE(smart.technical());
    ASSERT_EQ(smart.transports().size(), 4u);
    EXPECT_TRUE(smart.transports()[1].uri.startsWith(QStringLiteral("hysteria2://")));
    // Pins the order of the query parameters as well as their values. The trailing '#' means
    // nothing may stand between fp and the name.
    EXPECT_TRUE(smart.uri().contains(
        QStringLiteral("?encryption=none&type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example&host=api.quilvpn.example&fp=chrome#")));
    // One more than the four entries in transports(), so the two counts must not be treated as
    // interchangeable.
    EXPECT_EQ(smart.availableTransportIds().size(), 5);
    EXPECT_TRUE(snapshot.modes[2].technical()) << "a Reality link is technical by default";
    EXPECT_TRUE(snapshot.modes[3].uri().startsWith(QStringLiteral("ss://")));
    // Five links are kept but four external modes come out of them: dropping the duplicate affects
    // the modes, not the stored links.
    EXPECT_EQ(snapshot.catalogLinks.size(), 5);
    EXPECT_EQ(snapshot.externalModes.size(), 4u) << "the equivalent duplicate is skipped in the catalogue";
    ASSERT_TRUE(snapshot.presentation);
    // The first owned id belongs to the second mode of the document, so the presentation has an
    // order of its own and does not follow modes.
    EXPECT_EQ(snapshot.presentation->ownedIds().front(), snapshot.modes[1].id());
    EXPECT_TRUE(snapshot.presentation->hiddenIds().contains(snapshot.modes[2].id()));
    EXPECT_EQ(snapshot.catalogRevision, 2);
}

TEST_F(SubscriptionSnapshotTest, EncodeDecodeRoundTripKeepsEverything) {
    // The 456 ms are there to be lost: an encoding that kept whole seconds would fail the
    // updatedAt comparison below.
    const QDateTime received(QDate(2026, 12, 1), QTime(10, 20, 30, 456), QTimeZone::utc());
    const auto snapshot = parseSubscription(appApiProfileUrl(), test::fixtureText(QStringLiteral("subscriptions/service_full.txt")),
                                            2, received);
    const auto back = SubscriptionSnapshot::decode(snapshot.encode());
    ASSERT_EQ(back.modes.size(), snapshot.modes.size());
    // Compares field by field and in order, so a decoder that reordered the modes would fail even
    // with the same set of ids.
    for (std::size_t i = 0; i < back.modes.size(); ++i) {
        EXPECT_EQ(back.modes[i].id(), snapshot.modes[i].id());
        EXPECT_EQ(back.modes[i].name(), snapshot.modes[i].name());
        EXPECT_EQ(back.modes[i].uri(), snapshot.modes[i].uri());
        EXPECT_EQ(back.modes[i].technical(), snapshot.modes[i].technical());
        EXPECT_EQ(back.modes[i].storedDescription(), snapshot.modes[i].storedDescription());
        EXPECT_EQ(back.modes[i].transports().size(), snapshot.modes[i].transports().size());
    }
    EXPECT_EQ(back.catalogLinks, snapshot.catalogLinks);
    EXPECT_EQ(back.externalModes.size(), snapshot.externalModes.size());
    EXPECT_EQ(back.presentation, snapshot.presentation);
    EXPECT_EQ(back.updatedAt, received);
    EXPECT_EQ(back.catalogRevision, 2);
    // The flag is written out even when it is false, so a reader of the text does not have to fall
    // back on a default that depends on the link type.
    EXPECT_TRUE(snapshot.body().contains(QStringLiteral("#quil-mode-technical: false")));
}

TEST_F(SubscriptionSnapshotTest, BodyEncodingsAndSizeCap) {
    // Starts with a comment line, so a plain body has to be recognised by '#' as well as by a link
    // scheme.
    const QString plain = QStringLiteral("# comment first\n") + wsLink(QStringLiteral("One"));
    EXPECT_EQ(parseSubscription(tokenUrl, plain).modes.size(), 1u);
    QString base64 = QString::fromLatin1(plain.toUtf8().toBase64());
    // Breaks the base64 at offset 10 with a newline and two spaces, as wrapped text would be; the
    // whitespace has to be dropped before decoding.
    base64.insert(10, QStringLiteral("\n  "));
    EXPECT_EQ(parseSubscription(tokenUrl, base64).modes.size(), 1u);
    // The same text in the URL-safe alphabet and without '=' padding must decode too.
    const QString urlSafe = QString::fromLatin1(
        plain.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    EXPECT_EQ(parseSubscription(tokenUrl, urlSafe).modes.size(), 1u);

    const QString link = wsLink(QStringLiteral("One"));
    // Pads to exactly 6 MiB: link, newline, size - link - 2 spaces and a final '#' add up to
    // 6'291'456. The '#' makes the last line a comment and keeps the spaces from being trailing
    // whitespace that a trim could remove.
    QString exact = link + QLatin1Char('\n') + QString(6'291'456 - link.size() - 2, QLatin1Char(' ')) + QLatin1Char('#');
    ASSERT_EQ(exact.toUtf8().size(), 6'291'456);
    EXPECT_EQ(parseSubscription(tokenUrl, exact).modes.size(), 1u);
    // The one extra byte is a trailing space, so the size has to be measured before any trimming;
    // otherwise this body would shrink back to the limit and pass.
    EXPECT_EQ(expectRefusal(tokenUrl, exact + QLatin1Char(' ')), QStringLiteral("Ответ подписки слишком большой."));
}

TEST_F(SubscriptionSnapshotTest, DocumentsRefusedAsAWhole) {
    const QString id = QString(64, QLatin1Char('b'));
    QStringList many;
    for (int i = 0; i < 33; ++i) {
        // Different hosts keep the links distinct, so it is their number that gets the list
        // refused and not a repeated id.
        many << wsLink(QStringLiteral("M%1").arg(i), QStringLiteral("h%1.example.net").arg(i));
    }
    // One bad line refuses the whole document, even when it also holds a good link. In "same id
    // twice" the links differ only in the name after '#', which shows that the id worked out for a
    // link does not depend on its name. "upper-case id" has the right length and fails on letter
    // case alone.
    const struct {
        const char* name;
        QString body;
    } cases[] = {
        {"technical without transports", QStringLiteral("#quil-mode-id: ") + id + QStringLiteral("\n#quil-mode-technical: true\n") + wsLink(QStringLiteral("A"))},
        {"transports without id", QStringLiteral("#quil-mode-transports: ") + kTransports + QLatin1Char('\n') + wsLink(QStringLiteral("A"))},
        {"two ids", QStringLiteral("#quil-mode-id: ") + id + QStringLiteral("\n#quil-mode-id: ") + id + QLatin1Char('\n') + wsLink(QStringLiteral("A"))},
        {"marker after last link", wsLink(QStringLiteral("A")) + QStringLiteral("\n#quil-mode-id: ") + id},
        {"33 links", many.join(QLatin1Char('\n'))},
        {"no links", QStringLiteral("# nothing")},
        {"same id twice", wsLink(QStringLiteral("A")) + QLatin1Char('\n') + wsLink(QStringLiteral("B"))},
        {"catalogue from a subscription link", wsLink(QStringLiteral("A")) + QStringLiteral("\n#quil-external-catalog-v1: W10=")},
        {"zero width space in description", QStringLiteral("#quil-mode-description: \"a\u200bb\"\n") + wsLink(QStringLiteral("A"))},
        {"upper-case id", QStringLiteral("#quil-mode-id: ") + QString(64, QLatin1Char('B')) + QLatin1Char('\n') + wsLink(QStringLiteral("A"))},
        {"shadowsocks with transports", QStringLiteral("#quil-mode-id: ") + id + QStringLiteral("\n#quil-mode-transports: ") + kTransports + QLatin1Char('\n') + kSs2022Link},
        {"broken link rule", wsLink(QStringLiteral("A")).replace(QStringLiteral("?type=ws"), QStringLiteral("?allowInsecure=1&type=ws"))},
        {"broken base64", QStringLiteral("@@@@")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expectRefusal(tokenUrl, c.body), kUnsupported) << c.name;
    }
}

// Each document differs from an accepted one by the one rule it breaks, so the rule alone
// refuses it.
TEST_F(SubscriptionSnapshotTest, MarkerRulesRefuseOtherwiseValidDocuments) {
    // Both markers end in a newline, so they can be joined in front of a link in any combination.
    const QString id = QStringLiteral("#quil-mode-id: ") + QString(64, QLatin1Char('b')) + QLatin1Char('\n');
    const QString transports = QStringLiteral("#quil-mode-transports: ") + kTransports + QLatin1Char('\n');
    // In the repeated-key case both values are equal, so the repetition itself is refused and not
    // a conflict between values. The marker is copied before replace, which would otherwise change
    // the string in place.
    const struct {
        const char* rule;
        QString accepted;
        QString refused;
    } cases[] = {
        {"transports need an id", id + transports + wsLink(QStringLiteral("A")), transports + wsLink(QStringLiteral("A"))},
        {"shadowsocks carries no transports", id + kSs2022Link, id + transports + kSs2022Link},
        {"a transports entry holds each key once", id + transports + wsLink(QStringLiteral("A")),
         id + QString(transports).replace(QStringLiteral("\"id\":\"ss2022\","),
                                          QStringLiteral("\"id\":\"ss2022\",\"id\":\"ss2022\",")) +
             wsLink(QStringLiteral("A"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSubscription(tokenUrl, c.accepted).modes.size(), 1u) << c.rule;
        EXPECT_EQ(expectRefusal(tokenUrl, c.refused), kUnsupported) << c.rule;
    }
}

// What a description may decode to is small; its JSON is capped by that before any decoding
// (the cap must still admit 200 characters written as escapes), and nesting is refused at once.
TEST_F(SubscriptionSnapshotTest, DescriptionMarkerIsBoundedBeforeDecoding) {
    const QString escaped200 = QLatin1Char('"') + QStringLiteral("\\u0430").repeated(200) + QLatin1Char('"');
    // Guards the test data: 200 escapes of six characters plus two quotes make 1202. Were the
    // escapes turned into letters by the compiler, the text would be 202 long and would no longer
    // test the cap.
    ASSERT_EQ(escaped200.size(), 1202);
    const QString marker = QStringLiteral("#quil-mode-description: ");
    EXPECT_EQ(parseSubscription(tokenUrl, marker + escaped200 + QLatin1Char('\n') + wsLink(QStringLiteral("A")))
                  .modes[0]
                  .storedDescription(),
              QString(200, QChar(0x0430)))
        << "200 characters each written as an escape fit the cap";
    // Two million characters stay below the 6 MiB body limit, so the refusal has to come from the
    // marker's own checks.
    const QString deep = QString(1'000'000, QLatin1Char('[')) + QString(1'000'000, QLatin1Char(']'));
    EXPECT_EQ(expectRefusal(tokenUrl, marker + deep + QLatin1Char('\n') + wsLink(QStringLiteral("A"))), kUnsupported)
        << "refused in well under a second (bench/hostile_json_bench.cpp)";
}

TEST_F(SubscriptionSnapshotTest, PickerMarkersOnlyFromTheApiAndOnlyOnce) {
    const QString body = test::fixtureText(QStringLiteral("subscriptions/service_full.txt"));
    // Keeps the text before the catalogue marker. A catalogue from a subscription link refuses the
    // whole document, so it has to go before the milder picker rule can be seen.
    const QString withoutCatalog = body.section(QStringLiteral("#quil-external-catalog-v1:"), 0, 0);
    const QString picker = body.mid(body.indexOf(QStringLiteral("#quil-picker-presentation-v1:")));
    EXPECT_FALSE(parseSubscription(tokenUrl, withoutCatalog + picker).presentation)
        << "a picker marker from a subscription link is ignored";
    // The document is still accepted: a repeated picker marker costs the presentation, not the
    // modes.
    EXPECT_FALSE(parseSubscription(appApiProfileUrl(), body + QLatin1Char('\n') + picker).presentation)
        << "two picker markers give no presentation";
    EXPECT_TRUE(parseSubscription(accessApiProfileUrl(), body).presentation);
}

// The joiner inside the emoji is an invisible character like the zero width space refused above,
// so the check on descriptions cannot simply reject every invisible character.
TEST_F(SubscriptionSnapshotTest, EmojiJoinedDescriptionIsAccepted) {
    const QString body = QStringLiteral("#quil-mode-description: \"👩‍💻 работа\"\n") + wsLink(QStringLiteral("A"));
    EXPECT_EQ(parseSubscription(tokenUrl, body).modes[0].storedDescription(), QStringLiteral("👩‍💻 работа"));
}

TEST_F(SubscriptionSnapshotTest, SubscriptionAddresses) {
    // Outer spaces, query and fragment are dropped and the closing slash is added, so differently
    // pasted forms of one address become the same string.
    EXPECT_EQ(subscriptionUrl(QStringLiteral(" https://api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345?x=1#f ")),
              QStringLiteral("https://api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345/"));
    EXPECT_EQ(configurationUrl(QStringLiteral("https://api.quilvpn.example/api/access/v1/profile")), accessApiProfileUrl());
    const QString refusal = QStringLiteral("Нужна ссылка на подписку с api.quilvpn.example.");
    // Each address breaks one part of the rule: scheme, host, user info, port, token length, and
    // an extra path segment.
    for (const QString& bad : {QStringLiteral("http://api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345/"),
                               QStringLiteral("https://other.example/abcdefghijklmnopqrstuvwxyz012345/"),
                               QStringLiteral("https://u@api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345/"),
                               QStringLiteral("https://api.quilvpn.example:8443/abcdefghijklmnopqrstuvwxyz012345/"),
                               QStringLiteral("https://api.quilvpn.example/short/"),
                               QStringLiteral("https://api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345/more")}) {
        try {
            subscriptionUrl(bad);
            ADD_FAILURE() << bad.toStdString();
        } catch (const SubscriptionException& e) {
            EXPECT_EQ(e.message(), refusal);
        }
    }
}

TEST_F(SubscriptionSnapshotTest, CachedSnapshotsWithoutRevisionOrWithForeignVersion) {
    const auto snapshot = parseSubscription(tokenUrl, wsLink(QStringLiteral("A")));
    auto object = nlohmann::ordered_json::parse(snapshot.encode().toStdString());
    // Stays erased for the rest of the test. The cases below add the key back themselves, and the
    // duplicate-key text relies on it being absent here.
    object.erase("catalogRevision");
    EXPECT_EQ(SubscriptionSnapshot::decode(QString::fromStdString(object.dump())).catalogRevision, 0);
    const QString corrupt = QStringLiteral("Сохранённая подписка повреждена. Повторите загрузку режимов.");
    // A list of pairs and not an object, because catalogRevision appears twice. Cut to 32 bits,
    // 4294967298 would become 2 and -2147483649 would become 2147483647, both acceptable
    // revisions, so the range has to be checked before narrowing.
    const std::vector<std::pair<const char*, nlohmann::ordered_json>> breaks = {
        {"version", 2},
        {"url", "https://elsewhere.example/x"},
        {"catalogRevision", 4294967298ull},
        {"catalogRevision", -2147483649ll}};
    for (const auto& [key, value] : breaks) {
        auto broken = object;
        broken[key] = value;
        try {
            SubscriptionSnapshot::decode(QString::fromStdString(broken.dump()));
            ADD_FAILURE() << key;
        } catch (const SubscriptionException& e) {
            EXPECT_EQ(e.message(), corrupt);
        }
    }
    // A key the decoder does not read may still not repeat another or nest deeper than the cap.
    const auto withExtra = [&object](const std::string& member) {
        // Works on the text because a JSON object in memory cannot hold one key twice. Position 1
        // is just after the opening brace, hence the comma after the new member.
        std::string text = object.dump();
        return text.insert(1, member + ",");
    };
    const auto nestedArrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Three arrays inside the object make four levels, which is still accepted; the four arrays
    // below make five and are refused.
    EXPECT_NO_THROW(SubscriptionSnapshot::decode(QString::fromStdString(withExtra(R"("x":)" + nestedArrays(3)))));
    for (const std::string& text : {withExtra(R"("catalogRevision":0,"catalogRevision":2)"),
                                    withExtra(R"("x":)" + nestedArrays(4)),
                                    withExtra(R"("x":)" + nestedArrays(1'000'000))}) {
        try {
            SubscriptionSnapshot::decode(QString::fromStdString(text));
            // Cut to 40 characters because one of the texts is over two million long.
            ADD_FAILURE() << text.substr(0, 40);
        } catch (const SubscriptionException& e) {
            EXPECT_EQ(e.message(), corrupt);
        }
    }
    auto widest = object;
    // The largest signed 32-bit value is still valid, so the range check must include its upper
    // end.
    widest["catalogRevision"] = 2147483647;
    EXPECT_EQ(SubscriptionSnapshot::decode(QString::fromStdString(widest.dump())).catalogRevision, 2147483647);
}

TEST_F(SubscriptionSnapshotTest, NextRefreshIsHalfPastMidnightUtc) {
    const auto utc = [](int day, int h, int m, int s) {
        return QDateTime(QDate(2026, 3, day), QTime(h, m, s), QTimeZone::utc());
    };
    EXPECT_EQ(nextSubscriptionRefresh(utc(10, 0, 29, 59)), utc(10, 0, 30, 0));
    // Exactly at 00:30:00 the answer is the next day: the result lies strictly after the given
    // time, so a refresh that runs on time does not schedule itself again at once.
    EXPECT_EQ(nextSubscriptionRefresh(utc(10, 0, 30, 0)), utc(11, 0, 30, 0));
    // 01:00 at UTC+3 is 22:00 UTC on the 9th, so the next refresh is on the 10th. Working with the
    // local date and hour would give the 11th.
    const QDateTime local(QDate(2026, 3, 10), QTime(1, 0), QTimeZone(3 * 3600));
    EXPECT_EQ(nextSubscriptionRefresh(local), utc(10, 0, 30, 0));
}

}  // namespace
}  // namespace quil
