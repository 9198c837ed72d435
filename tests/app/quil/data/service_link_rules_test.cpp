/*
 * Pins which service links are accepted, the canonical text and id they come back with, and which
 * are refused with FormatException. Small builders assemble link text from acceptable defaults, so
 * a case can change one part and leave the rest valid. VLESS text goes straight to its parser,
 * while Shadowsocks and transport links pass through uri() first. Several accepted links are
 * parsed a second time to show that canonical text maps to itself. The fixture resets the shared
 * ServiceOrigin before each test, so the order of tests does not matter to it.
 */
#include "app/quil/data/service_link_rules.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_origin.h"
#include "app/utils/link_uri.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace ServiceLinkRules;

// Each key is 44 Base64 characters ending in one '=', which gives 44 / 4 * 3 - 1 = 32 bytes.
const QString kKey1 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString kKey2 = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
const QString kKey3 = QStringLiteral("AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=");
const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
// 26 small letters plus A to Q (17) make 43 characters, the length of 32 bytes in Base64 without
// padding.
const QString kPbk = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");

// The extra text lands inside the query, so it must start with '&'. The name is appended as
// written after '#', so special characters have to arrive already percent-encoded.
QString ws(const QString& extra = {}, const QString& name = QStringLiteral("Smart")) {
    return QStringLiteral("vless://") + kUuid +
           QStringLiteral("@api.quilvpn.example:443?type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example") +
           extra + QStringLiteral("#") + name;
}

// The tail replaces everything after the port, so a case that adds a query must also write the '#'
// name itself.
QString ssLink(const QString& method, const QString& keys, const QString& tail = QStringLiteral("#SS")) {
    return QStringLiteral("ss://") + method + QStringLiteral(":") + keys + QStringLiteral("@1.2.3.4:8388") + tail;
}

// A function that returns a value cannot use ASSERT_TRUE, so a link that does not parse records a
// failure and yields an empty LinkUri. That keeps a typo in a refusal case from passing unnoticed
// as a refusal by the parser being tested.
LinkUri uri(const QString& text) {
    auto link = LinkUri::parse(text);
    EXPECT_TRUE(link) << text.toStdString();
    return link.value_or(LinkUri{});
}

class ServiceLinkRulesTest : public ::testing::Test {
protected:
    // The current origin is shared by the whole process, so one left behind by another test is
    // replaced with the default value here.
    void SetUp() override { ServiceOrigin::setCurrent({}); }
};

TEST_F(ServiceLinkRulesTest, WebSocketLinkKeepsOnlyKnownParametersAndHashesItsEndpoint) {
    // foo is dropped and fp is kept, in the position where it was written.
    const auto mode = parseVlessServiceLink(ws(QStringLiteral("&foo=1&fp=chrome")), 1, {});
    EXPECT_EQ(mode.uri(), QStringLiteral("vless://") + kUuid +
                              QStringLiteral("@api.quilvpn.example:443?type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example&fp=chrome#Smart"));
    // The literal pins how the id is derived: a change to its input or its hash fails here even if
    // the link still parses.
    EXPECT_EQ(mode.id(), QStringLiteral("7569a01cdad17b7319271475c2df005b9cfcd83b618e474b2d76376905f12e64"));
    EXPECT_FALSE(mode.technical());
    EXPECT_EQ(mode.name(), QStringLiteral("Smart"));
    EXPECT_EQ(parseVlessServiceLink(mode.uri(), 1, {}).uri(), mode.uri()) << "canonical links are stable";
}

TEST_F(ServiceLinkRulesTest, VlessRefusals) {
    // This base has no sni and no name. The grpc case adds an sni so that the transport is what is
    // wrong with it; the next case adds only a name.
    const QString reality = QStringLiteral("vless://") + kUuid + QStringLiteral("@r.example:443?security=reality&pbk=") + kPbk;
    // ws() already has a path, so adding another makes the parameter appear twice. The control
    // character is written as %07, so it only shows once the name is decoded. The long name has
    // 101 characters.
    const struct {
        const char* name;
        QString link;
    } cases[] = {
        {"no written port", QStringLiteral("vless://") + kUuid + QStringLiteral("@api.quilvpn.example?type=ws&security=tls#A")},
        {"allowInsecure true", ws(QStringLiteral("&allowInsecure=true"))},
        {"insecure 1", ws(QStringLiteral("&insecure=1"))},
        {"repeated parameter", ws(QStringLiteral("&path=%2Fx"))},
        {"reality over grpc", reality + QStringLiteral("&type=grpc&sni=a.b#R")},
        {"reality without sni", reality + QStringLiteral("#R")},
        {"bad uuid", QStringLiteral("vless://nope@api.quilvpn.example:443?type=ws&security=tls#A")},
        {"tls over tcp", QStringLiteral("vless://") + kUuid + QStringLiteral("@h.example:443?type=tcp&security=tls#A")},
        {"empty name", ws({}, QString())},
        {"control char in name", ws({}, QStringLiteral("a%07b"))},
        {"name too long", ws({}, QString(101, QLatin1Char('n')))},
    };
    for (const auto& c : cases) {
        // EXPECT_THROW does not stop the loop, so one run reports each failing case by its name.
        EXPECT_THROW(parseVlessServiceLink(c.link, 1, {}), FormatException) << c.name;
    }
}

TEST_F(ServiceLinkRulesTest, RealityLinkWithoutShortIdIsTechnicalAndRefusesTransports) {
    // The link names neither a short id nor a transport type, and is still accepted, as a
    // technical mode.
    const QString link = QStringLiteral("vless://") + kUuid + QStringLiteral("@r.example:443?security=reality&pbk=") + kPbk +
                         QStringLiteral("&sni=r.example#Reality");
    EXPECT_TRUE(parseVlessServiceLink(link, 1, {}).technical());
    Markers markers;
    // The transport carries the mode's own name, Reality, so a name mismatch cannot be the reason
    // for the refusal below.
    markers.transports.push_back({QStringLiteral("ss2022"), QStringLiteral("ss://x@api.quilvpn.example:9444#Reality")});
    EXPECT_THROW(parseVlessServiceLink(link, 1, markers), FormatException);
}

TEST_F(ServiceLinkRulesTest, TransportsMustCarryTheModesName) {
    Markers markers;
    // The mode built by ws() is called Smart, and the transport's name after '#' is Other.
    markers.transports.push_back({QStringLiteral("ss2022"), QStringLiteral("ss://x@api.quilvpn.example:9444#Other")});
    EXPECT_THROW(parseVlessServiceLink(ws(), 1, markers), FormatException);
    // Only the name changes, so the acceptance that follows rests on the name alone.
    markers.transports[0].uri = QStringLiteral("ss://x@api.quilvpn.example:9444#Smart");
    EXPECT_EQ(parseVlessServiceLink(ws(), 1, markers).transports().size(), 1u);
}

TEST_F(ServiceLinkRulesTest, Shadowsocks2022) {
    // Two keys joined by a colon are accepted; the refused list below shows that three are not.
    const auto two = parseShadowsocks2022(uri(ssLink(QStringLiteral("2022-blake3-aes-256-gcm"), kKey1 + QStringLiteral(":") + kKey2)),
                                          std::nullopt, std::nullopt);
    // The colon between the keys is percent-encoded in canonical text. Parsing that text again,
    // further down, must decode it and arrive at the same link.
    EXPECT_TRUE(two.uri().contains(QStringLiteral("%3A"))) << two.uri().toStdString();
    EXPECT_TRUE(two.technical());
    EXPECT_EQ(two.id(), QStringLiteral("d8080dbb3f56161f2b4ec8394f46f13078ba984b29cad05ac70fe44f949e6fcd"));
    EXPECT_EQ(parseShadowsocks2022(uri(two.uri()), std::nullopt, std::nullopt).uri(), two.uri());

    // Also 44 characters, but with two '=' at the end: 44 / 4 * 3 - 2 = 31 bytes, one short of the
    // length of the other keys.
    const QString shortKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==");
    const struct {
        const char* name;
        QString link;
    } refused[] = {
        {"128-bit method", ssLink(QStringLiteral("2022-blake3-aes-128-gcm"), kKey1)},
        {"three keys", ssLink(QStringLiteral("2022-blake3-aes-256-gcm"), kKey1 + QStringLiteral(":") + kKey2 + QStringLiteral(":") + kKey3)},
        {"31-byte key", ssLink(QStringLiteral("2022-blake3-aes-256-gcm"), shortKey)},
        {"query", ssLink(QStringLiteral("2022-blake3-aes-256-gcm"), kKey1, QStringLiteral("?plugin=x#SS"))},
    };
    for (const auto& c : refused) {
        EXPECT_THROW(parseShadowsocks2022(uri(c.link), std::nullopt, std::nullopt), FormatException) << c.name;
    }
}

// The tail starts at '?', and the default port 9445 is the one the accepted Hysteria links use.
QString hy(const QString& tail, int port = 9445, const QString& scheme = QStringLiteral("hy2")) {
    return scheme + QStringLiteral("://secret-pass@api.quilvpn.example:") + QString::number(port) + tail;
}

// The arguments are positional, so a case that changes a late one repeats the defaults before it.
// The private key must arrive percent-encoded, while the address is encoded here.
QString awg(const QString& address = QStringLiteral("10.8.0.2/32"), const QString& extra = {}, const QString& mtu = QStringLiteral("1280"),
            const QString& jc = QStringLiteral("4"), const QString& jmin = QStringLiteral("40"), const QString& h2 = QStringLiteral("2"),
            const QString& h3 = QStringLiteral("3"), const QString& privateKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D")) {
    // replace() edits a string in place, so the shared constants are copied first. Fixed values
    // set the bounds that cases run into: jmax is 70, h1 is 1 and h4 is 4.
    return QStringLiteral("awg://") + privateKey + QStringLiteral("@api.quilvpn.example:9447?publickey=") +
           QString(kKey2).replace(QLatin1Char('+'), QStringLiteral("%2B")).replace(QLatin1Char('='), QStringLiteral("%3D")) +
           QStringLiteral("&address=") + QString(address).replace(QLatin1Char('/'), QStringLiteral("%2F")) +
           QStringLiteral("&presharedkey=") + QString(kKey3).replace(QLatin1Char('='), QStringLiteral("%3D")) +
           QStringLiteral("&mtu=") + mtu + QStringLiteral("&jc=") + jc + QStringLiteral("&jmin=") + jmin +
           QStringLiteral("&jmax=70&s1=0&s2=10&s3=0&s4=0&h1=1&h2=") + h2 + QStringLiteral("&h3=") + h3 +
           QStringLiteral("&h4=4") + extra + QStringLiteral("#Smart");
}

TEST_F(ServiceLinkRulesTest, AlternativeTransportsAcceptedForms) {
    // The input uses the hy2 scheme and comes back as hysteria2. Only the start is compared, so
    // the order of the query is left open here.
    EXPECT_TRUE(parseVelmorTransport(QStringLiteral("hysteria2"),
                                     uri(hy(QStringLiteral("?sni=api.quilvpn.example&obfs=salamander&obfs-password=obfs-pass#Smart"))))
                    .startsWith(QStringLiteral("hysteria2://secret-pass@api.quilvpn.example:9445?")));
    const QString xhttp = QStringLiteral("vless://") + kUuid +
                          QStringLiteral("@api.quilvpn.example:9446?encryption=none&security=tls&sni=api.quilvpn.example&type=xhttp&path=%2Fvaziz-ingress&mode=auto#Smart");
    EXPECT_EQ(parseVelmorTransport(QStringLiteral("vless-xhttp"), uri(xhttp)), xhttp);
    EXPECT_NO_THROW(parseVelmorTransport(QStringLiteral("amneziawg"), uri(awg())));
    EXPECT_NO_THROW(parseVelmorTransport(QStringLiteral("amneziawg"), uri(awg(QStringLiteral("172.31.255.1/32")))));
    // ssLink() writes a fixed address, which is swapped for the service host and port 9444. The
    // name SS passes because this parser is given no mode name to compare it with.
    const QString ss = ssLink(QStringLiteral("2022-blake3-aes-256-gcm"), kKey1).replace(QStringLiteral("1.2.3.4:8388"),
                                                                                          QStringLiteral("api.quilvpn.example:9444"));
    EXPECT_NO_THROW(parseVelmorTransport(QStringLiteral("ss2022"), uri(ss)));
}

TEST_F(ServiceLinkRulesTest, AlternativeTransportsRefusedForms) {
    // This is the same tail that the accepted form uses, so the cases for port, password, host and
    // transport name fail through their own change.
    const QString okHy = QStringLiteral("?sni=api.quilvpn.example&obfs=salamander&obfs-password=obfs-pass#Smart");
    // The path is left out so that each xhttp case writes it once, along with what it wants
    // refused.
    const QString xhttpBase = QStringLiteral("vless://") + kUuid +
                              QStringLiteral("@api.quilvpn.example:9446?encryption=none&security=tls&sni=api.quilvpn.example&type=xhttp&mode=auto");
    const struct {
        const char* name;
        const char* transport;
        QString link;
    } cases[] = {
        {"hysteria2 on 9444", "hysteria2", hy(okHy, 9444)},
        {"hysteria2 without obfs", "hysteria2", hy(QStringLiteral("?sni=api.quilvpn.example#Smart"))},
        {"hysteria2 insecure", "hysteria2", hy(QStringLiteral("?sni=api.quilvpn.example&insecure=1&obfs=salamander&obfs-password=obfs-pass#Smart"))},
        {"hysteria2 short password", "hysteria2", QStringLiteral("hy2://7-chars@api.quilvpn.example:9445") + okHy},
        {"xhttp h3", "vless-xhttp", xhttpBase + QStringLiteral("&path=%2Fvaziz-ingress&alpn=h3#Smart")},
        {"xhttp trailing slash", "vless-xhttp", xhttpBase + QStringLiteral("&path=%2Fvaziz-ingress%2F#Smart")},
        {"awg mtu 1420", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), {}, QStringLiteral("1420"))},
        {"awg jmin above jmax", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), {}, QStringLiteral("1280"), QStringLiteral("4"), QStringLiteral("80"))},
        {"awg h1 equals h3", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), {}, QStringLiteral("1280"), QStringLiteral("4"), QStringLiteral("40"), QStringLiteral("2"), QStringLiteral("1"))},
        {"awg h2 zero", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), {}, QStringLiteral("1280"), QStringLiteral("4"), QStringLiteral("40"), QStringLiteral("0"))},
        {"awg jc 007", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), {}, QStringLiteral("1280"), QStringLiteral("007"))},
        {"awg shared address", "amneziawg", awg(QStringLiteral("100.64.0.2/32"))},
        {"awg /24", "amneziawg", awg(QStringLiteral("10.0.0.2/24"))},
        {"awg 172.32", "amneziawg", awg(QStringLiteral("172.32.0.1/32"))},
        {"awg extra key", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), QStringLiteral("&dns=1.1.1.1"))},
        {"awg zero key", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), {}, QStringLiteral("1280"), QStringLiteral("4"), QStringLiteral("40"), QStringLiteral("2"), QStringLiteral("3"),
                                          QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D"))},
        {"awg key without padding", "amneziawg", awg(QStringLiteral("10.8.0.2/32"), {}, QStringLiteral("1280"), QStringLiteral("4"), QStringLiteral("40"), QStringLiteral("2"), QStringLiteral("3"),
                                                     QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"))},
        {"unknown transport", "trojan", hy(okHy)},
        {"foreign host", "hysteria2", hy(okHy).replace(QStringLiteral("api.quilvpn.example:"), QStringLiteral("other.example:"))},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(parseVelmorTransport(QString::fromLatin1(c.transport), uri(c.link)), FormatException) << c.name;
    }
}

TEST_F(ServiceLinkRulesTest, Hy2SchemeComesBackAsHysteria2) {
    const QString out = parseVelmorTransport(
        QStringLiteral("hysteria2"), uri(hy(QStringLiteral("?sni=api.quilvpn.example&obfs=salamander&obfs-password=obfs-pass#Smart"))));
    EXPECT_TRUE(out.startsWith(QStringLiteral("hysteria2://")));
    // Feeding the output back must change nothing, so stored links can be parsed again without
    // drifting.
    EXPECT_EQ(parseVelmorTransport(QStringLiteral("hysteria2"), uri(out)), out);
}

}  // namespace
}  // namespace quil
