/*
 * Exercises the handling of server lists from outside the service: rewriting single links to one
 * canonical form, refusing unsuitable ones, checking the list's address, and parsing and storing
 * whole lists. normalizeExternalLink reports a refusal as a FormatException, while the list and
 * address functions throw a SubscriptionException with a fixed sentence for the user. The vless
 * helper builds most of the links, so a case usually shows only the host or query under test.
 */
#include "app/quil/data/external_subscription.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
const QString kSource = QStringLiteral("https://sub.provider.example/list/abc");
// The same sentence is expected for a refused host, a repeated link, too long a list and a list
// without links, so the user is not told which of them occurred.
const QString kUnsupported =
    QStringLiteral("Внешняя подписка не содержит поддерживаемые серверы. Предыдущий список сохранён.");

// Host and query go in unescaped, which lets a case pass bracketed IPv6 hosts, percent signs or
// odd parameters exactly as a list might contain them. The port is fixed at 443.
QString vless(const QString& host, const QString& query, const QString& name = QStringLiteral("N")) {
    return QStringLiteral("vless://") + kUuid + QLatin1Char('@') + host + QStringLiteral(":443?") + query +
           QLatin1Char('#') + name;
}

class ExternalSubscriptionTest : public ::testing::Test {
protected:
    // The address rules refuse the service's own host, so the origin has to be the default one
    // whatever an earlier test set.
    void SetUp() override { ServiceOrigin::setCurrent({}); }
};

// Expected strings are compared whole, so they fix the order of the parameters as well as their
// names and values.
TEST_F(ExternalSubscriptionTest, NormalizationAcceptsAndRewrites) {
    // Four rewrites in one link: the scheme HY2 becomes hysteria2, peer becomes sni, obfs_password
    // becomes obfs-password, and the unknown x is dropped.
    EXPECT_EQ(normalizeExternalLink(QStringLiteral("HY2://pass@h.example.net:443?peer=s.example&obfs=salamander&obfs_password=abc&x=1#N"))
                  .toString(),
              QStringLiteral("hysteria2://pass@h.example.net:443?sni=s.example&obfs=salamander&obfs-password=abc#N"));
    // Implied defaults are written out, so a bare trojan link gains type=tcp and security=tls.
    EXPECT_EQ(normalizeExternalLink(QStringLiteral("trojan://pw@t.example.net:443#T")).toString(),
              QStringLiteral("trojan://pw@t.example.net:443?type=tcp&security=tls#T"));
    EXPECT_EQ(normalizeExternalLink(vless(QStringLiteral("10.0.0.1"), QStringLiteral("type=ws&security=none&foo=1"))).toString(),
              vless(QStringLiteral("10.0.0.1"), QStringLiteral("type=ws&security=none")));
    const QString plainSs = normalizeExternalLink(QStringLiteral("ss://aes-256-gcm:secret@s.example.net:8388#S")).toString();
    // The same method and password in base64, with a stray slash and an unknown parameter. Both
    // spellings must give one canonical link, or the same server could appear as two.
    const QString base64Ss =
        normalizeExternalLink(QStringLiteral("ss://YWVzLTI1Ni1nY206c2VjcmV0@s.example.net:8388/?x#S")).toString();
    EXPECT_EQ(plainSs, base64Ss);
    // Canonical links are fed back in, because a second pass that changed them would make one
    // server's link depend on how often it was normalised.
    for (const QString& canonical : {plainSs, QStringLiteral("trojan://pw@t.example.net:443?type=tcp&security=tls#T")}) {
        EXPECT_EQ(normalizeExternalLink(canonical).toString(), canonical) << "normalising again is stable";
    }
}

TEST_F(ExternalSubscriptionTest, NormalizationRefusals) {
    // Most rows are acceptable but for the named flaw. The Reality link over ws has a full pbk and
    // sni, so the transport is at fault, and sid=abc fails for its three digits, as hex bytes need
    // an even number. Security none is refused here over tcp although it passes over ws.
    const struct {
        const char* name;
        QString link;
    } cases[] = {
        {"no port", QStringLiteral("vless://") + kUuid + QStringLiteral("@h.example.net?type=ws&security=tls#N")},
        {"loopback", vless(QStringLiteral("127.0.0.1"), QStringLiteral("type=ws&security=tls"))},
        {"link-local v6", vless(QStringLiteral("[fe80::1]"), QStringLiteral("type=ws&security=tls"))},
        {"allowInsecure Yes", vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls&allowInsecure=Yes"))},
        {"trojan over xhttp", QStringLiteral("trojan://pw@t.example.net:443?type=xhttp#T")},
        {"vless none over tcp", vless(QStringLiteral("h.example.net"), QStringLiteral("type=tcp&security=none"))},
        {"reality over ws", vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=reality&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ&sni=a"))},
        {"reality odd sid", vless(QStringLiteral("h.example.net"), QStringLiteral("security=reality&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ&sni=a&sid=abc"))},
        {"vision over grpc", vless(QStringLiteral("h.example.net"), QStringLiteral("type=grpc&security=tls&flow=xtls-rprx-vision"))},
        {"ss plugin", QStringLiteral("ss://aes-256-gcm:secret@s.example.net:8388?plugin=obfs#S")},
        {"ss rc4", QStringLiteral("ss://rc4-md5:secret@s.example.net:8388#S")},
        {"other scheme", QStringLiteral("vmess://x@h.example.net:443#V")},
        {"too long", vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls&path=") + QString(8192, QLatin1Char('a')))},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(normalizeExternalLink(c.link), FormatException) << c.name;
    }
    QString exact = vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls&extra=x"));
    EXPECT_THROW(normalizeExternalLink(exact + QString(8193 - exact.size(), QLatin1Char('a'))), FormatException);
    // The padding follows the #, so it only lengthens the name. The limit applies to the whole
    // link, and exactly 8192 characters still pass.
    EXPECT_NO_THROW(normalizeExternalLink(vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls")) +
                                          QString(8192 - vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls")).size(), QLatin1Char('a'))));
}

// Numeric hosts have several spellings, so a comparison of text would miss some. These rows
// require the address itself to be worked out before it is judged.
TEST_F(ExternalSubscriptionTest, HostileHostsAreJudgedByTheAddressTheyName) {
    const struct {
        const char* host;
        bool accepted;
    } cases[] = {
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"2130706433", false},
        {"0177.0.0.1", false},
        {"[::ffff:127.0.0.1]", false},
        {"[fe80::1%25eth0]", false},
        {"[fe80::1%eth0]", false},
        {"0", false},
        {"0x0", false},
        {"[::]", false},
        {"[::ffff:169.254.1.1]", false},
        {"API.LOCALHOST", false},
        {"node.example.net", true},
        {"134744072", true},
        {"[::ffff:203.0.113.10]", true},
    };
    for (const auto& c : cases) {
        const QString link = vless(QString::fromUtf8(c.host), QStringLiteral("type=ws&security=tls"));
        if (c.accepted) {
            EXPECT_NO_THROW(normalizeExternalLink(link)) << c.host;
        } else {
            EXPECT_THROW(normalizeExternalLink(link), FormatException) << c.host;
        }
    }
    // In a list the same refusal surfaces as a SubscriptionException, here because the only link
    // names loopback.
    try {
        parseExternalSubscription(kSource, vless(QStringLiteral("127.1"), QStringLiteral("type=ws&security=tls")));
        ADD_FAILURE();
    } catch (const SubscriptionException& e) {
        EXPECT_EQ(e.message(), kUnsupported);
    }
}

TEST_F(ExternalSubscriptionTest, XhttpExtraValidation) {
    EXPECT_NO_THROW(validateExternalXhttpExtra(QStringLiteral(R"({"xmux":{"maxConnections":4}})")));
    // Covers unknown keys at both levels, an unsupported mode, padding that is not a number, a
    // root that is not an object, and cut-off text. The last two repeat a key, which has to be
    // caught during parsing, since a parsed object usually keeps only one of the values.
    for (const char* bad : {R"({"xmux":{"other":1}})", R"({"mode":"fast"})", R"({"unknown":1})",
                            R"({"xPaddingBytes":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "[]", "{",
                            R"({"mode":"fast","mode":"auto"})", R"({"xmux":{"maxConnections":4,"maxConnections":4}})"}) {
        EXPECT_THROW(validateExternalXhttpExtra(QString::fromUtf8(bad)), FormatException) << bad;
    }
}

TEST_F(ExternalSubscriptionTest, NodeIdentifiersAndDuplicates) {
    // a and b differ only in the name after the #, which does not make them different servers.
    const QString a = vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls"), QStringLiteral("One"));
    const QString b = vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls"), QStringLiteral("Two"));
    // With true the repeat is folded into one entry. With false, as below, the same pair is
    // refused.
    EXPECT_EQ(parseExternalLinks({a, b}, true).size(), 1u);
    try {
        parseExternalLinks({a, b}, false, kSource);
        FAIL();
    } catch (const SubscriptionException& e) {
        EXPECT_EQ(e.message(), kUnsupported);
    }
    // The identifier depends on the source as well as the link, so one server taken from a list
    // and added by itself gets two ids.
    EXPECT_NE(parseExternalLinks({a}, false, kSource).front().id(), parseExternalLinks({a}).front().id());
    const auto mode = parseExternalLinks({a}).front();
    EXPECT_EQ(mode.origin(), VpnModeOrigin::external);
    EXPECT_EQ(mode.name(), QStringLiteral("One"));
}

TEST_F(ExternalSubscriptionTest, SubscriptionUrlRules) {
    // Surrounding blanks and the fragment are removed before the address is returned.
    EXPECT_EQ(externalSubscriptionUrl(QStringLiteral(" https://sub.provider.example/list/abc#frag ")), kSource);
    // Refused in turn: plain http, a port other than the default, a user name, an address with no
    // path beyond the root, a .local name, the service's own host, and localhost with a name below
    // it.
    for (const QString& bad : {QStringLiteral("http://sub.provider.example/x"), QStringLiteral("https://sub.provider.example:8443/x"),
                               QStringLiteral("https://u@sub.provider.example/x"), QStringLiteral("https://sub.provider.example/"),
                               QStringLiteral("https://box.local/x"), QStringLiteral("https://api.quilvpn.example/x"),
                               QStringLiteral("https://localhost/x"), QStringLiteral("https://api.localhost/x")}) {
        try {
            externalSubscriptionUrl(bad);
            ADD_FAILURE() << bad.toStdString();
        } catch (const SubscriptionException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Введите HTTPS-ссылку на внешнюю подписку."));
        }
    }
}

TEST_F(ExternalSubscriptionTest, BodiesAndRoundTrip) {
    // Mixes a comment line, a CRLF ending and an LF ending. The whole body is then base64-encoded,
    // a form in which lists may arrive.
    const QString body = QStringLiteral("# list\n") + vless(QStringLiteral("h.example.net"), QStringLiteral("type=ws&security=tls")) +
                         QStringLiteral("\r\ntrojan://pw@t.example.net:443#T\n");
    const auto snapshot = parseExternalSubscription(kSource, QString::fromLatin1(body.toUtf8().toBase64()));
    ASSERT_EQ(snapshot.modes.size(), 2u);
    // The decoded snapshot must give back the address and the normalised links, as this is the
    // form that gets stored.
    const auto back = ExternalSubscriptionSnapshot::decode(snapshot.encode());
    EXPECT_EQ(back.modes.size(), 2u);
    EXPECT_EQ(back.modes[1].uri(), snapshot.modes[1].uri());
    EXPECT_EQ(back.url, kSource);

    QStringList many;
    // Every link is valid and has its own host, so neither a bad entry nor a repeat can explain
    // the refusal, which leaves the length of the list.
    for (int i = 0; i < 513; ++i) {
        many << vless(QStringLiteral("h%1.example.net").arg(i), QStringLiteral("type=ws&security=tls"));
    }
    // A body of comments alone yields no servers and is refused instead of becoming an empty list.
    for (const QString& refused : {many.join(QLatin1Char('\n')), QStringLiteral("# only\n# comments")}) {
        try {
            parseExternalSubscription(kSource, refused);
            ADD_FAILURE();
        } catch (const SubscriptionException& e) {
            EXPECT_EQ(e.message(), kUnsupported);
        }
    }
}

}  // namespace
}  // namespace quil
