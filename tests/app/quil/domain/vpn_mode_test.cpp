/*
 * Checks what a VPN mode derives from its link, origin and alternatives: whether the user may pick
 * a transport, which one is in effect, its fingerprint and its description. withTransport and
 * withAutomaticCandidates return changed copies, and a composite mode passes a transport choice on
 * to its candidates. isModeTransportAvailable and requireModeTransport then judge the mode
 * together with its candidates, the first by answering and the second by throwing.
 */
#include "app/quil/domain/vpn_mode.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/utils/content_id.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The port and the type=ws part matter: the first test replaces each in turn to get a link that no
// longer allows a choice.
const QString kServiceWs = QStringLiteral(
    "vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443?type=ws&security=tls#Smart");
const std::vector<VpnTransportAlternative> kAlternatives = {
    {QStringLiteral("ss2022"), QStringLiteral("ss://a@api.quilvpn.example:9444#Smart")},
    {QStringLiteral("hysteria2"), QStringLiteral("hysteria2://p@api.quilvpn.example:9445#Smart")},
};

// Gives a mode that allows a manual transport by default, so each test changes only the argument
// it is about. The link itself contributes vless-ws on top of the listed alternatives.
VpnMode logical(const QString& id = QStringLiteral("smart"), QString uri = kServiceWs, bool technical = false,
                std::vector<VpnTransportAlternative> transports = kAlternatives) {
    return VpnMode(id, QStringLiteral("Smart ⚡"), std::move(uri), technical, std::nullopt, std::move(transports));
}

class VpnModeTest : public ::testing::Test {
protected:
    // The origin is shared by the whole process and would otherwise carry over from another test.
    void SetUp() override { ServiceOrigin::setCurrent({}); }
};

TEST_F(VpnModeTest, ManualTransportNeedsALogicalOwnedServiceLink) {
    EXPECT_TRUE(logical().hasManualTransport());
    EXPECT_TRUE(logical(QuilLogicalModes::dynamicId).hasManualTransport());
    // Each of the next three breaks one condition: the id is not a logical mode, the port is not
    // the service's, or the link is not a ws link.
    EXPECT_FALSE(logical(QStringLiteral("other")).hasManualTransport());
    EXPECT_FALSE(logical(QStringLiteral("smart"), QString(kServiceWs).replace(QStringLiteral(":443"), QStringLiteral(":8443")))
                     .hasManualTransport());
    EXPECT_FALSE(logical(QStringLiteral("smart"), QString(kServiceWs).replace(QStringLiteral("type=ws"), QStringLiteral("type=grpc")))
                     .hasManualTransport());
    const auto technical = logical(QStringLiteral("smart"), kServiceWs, true);
    EXPECT_FALSE(technical.hasManualTransport());
    EXPECT_TRUE(technical.availableTransportIds().isEmpty());
    // A mode without a choice ignores the request and keeps the transport of its link. It does not
    // throw, so callers can apply a stored preference to any mode.
    EXPECT_EQ(technical.withTransport(QStringLiteral("amneziawg")).transport(), QStringLiteral("vless-ws"));
    // The same id and link as a logical mode, so the external origin alone takes the choice away.
    const VpnMode external(QStringLiteral("smart"), QStringLiteral("X"), kServiceWs, false, std::nullopt, {},
                           VpnModeOrigin::external);
    EXPECT_FALSE(external.hasManualTransport());
    EXPECT_EQ(external.withTransport(QStringLiteral("trojan")).transport(), QStringLiteral("vless-ws"));
}

TEST_F(VpnModeTest, TransportIdFollowsSelectionOrTheLink) {
    // Schemes map to ids through their aliases, such as hy2 to hysteria2. For vless the type is
    // looked at before the security, so xhttp with reality gives vless-xhttp. Plain ss becomes
    // ss2022 only with a 2022 cipher, and whatever is not recognised is reported as original.
    const struct {
        QString uri;
        const char* expected;
    } cases[] = {
        {QStringLiteral("trojan://p@h:443#T"), "trojan"},
        {QStringLiteral("hy2://p@h:443#H"), "hysteria2"},
        {QStringLiteral("awg://k@h:1#A"), "amneziawg"},
        {QStringLiteral("vless://u@h:1?type=xhttp&security=reality#V"), "vless-xhttp"},
        {QStringLiteral("vless://u@h:1?security=reality#V"), "vless-reality"},
        {QStringLiteral("vless://u@h:1?type=ws#V"), "vless-ws"},
        {QStringLiteral("vless://u@h:1?type=grpc#V"), "original"},
        {QStringLiteral("ss://aes-256-gcm:cGFzcw@h:1#S"), "original"},
        {QStringLiteral("ss://2022-blake3-aes-256-gcm:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8@h:1#S"), "ss2022"},
        {QStringLiteral("not a link"), "original"},
    };
    for (const auto& c : cases) {
        const VpnMode mode(QStringLiteral("id"), QStringLiteral("n"), c.uri, false);
        EXPECT_EQ(mode.transportId(), QString::fromLatin1(c.expected)) << c.uri.toStdString();
    }
    // Without a link there is no id at all, which differs from original for a link that is present
    // but not recognised.
    EXPECT_FALSE(VpnMode(QStringLiteral("id"), QStringLiteral("n"), QString(), false).transportId());
    // An explicit selection wins over the ws link.
    EXPECT_EQ(logical().withTransport(QStringLiteral("ss2022")).transportId(), QStringLiteral("ss2022"));
}

TEST_F(VpnModeTest, WithTransportRefusesUnknownIdsAndReachesCandidates) {
    // On a mode that does allow a choice, an id that cannot be selected is an error and is not
    // ignored.
    EXPECT_THROW(logical().withTransport(QStringLiteral("trojan")), FormatException);
    const auto composite = logical().withAutomaticCandidates({logical(QStringLiteral("dynamic"))});
    const auto switched = composite.withTransport(QStringLiteral("hysteria2"));
    EXPECT_EQ(switched.transport(), QStringLiteral("hysteria2"));
    // The candidates must follow the switch, otherwise the automatic choice could connect over the
    // old transport.
    EXPECT_EQ(switched.automaticCandidates().front().transport(), QStringLiteral("hysteria2"));
}

TEST_F(VpnModeTest, CompositeOffersTheIntersectionAndChecksEveryCandidate) {
    // Offers only hysteria2 besides the vless-ws of its link. Intersected with the full set of the
    // others this drops ss2022 and leaves vless-ws and hysteria2, in the order of the composite.
    const auto narrow = logical(QStringLiteral("dynamic"), kServiceWs, false, {kAlternatives[1]});
    const auto composite = logical().withAutomaticCandidates({logical(QStringLiteral("frankfurt-velmor")), narrow});
    EXPECT_EQ(composite.availableTransportIds(), (QStringList{QStringLiteral("vless-ws"), QStringLiteral("hysteria2")}));
    const QStringList allowed = {QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")};
    EXPECT_TRUE(isModeTransportAvailable(composite.withTransport(QStringLiteral("hysteria2")), allowed));
    // withTransport accepts amneziawg although this mode does not offer it; availability is a
    // separate check. The composite itself stays on vless-ws, so it is the one candidate that
    // makes the whole mode unavailable.
    const auto broken = logical().withAutomaticCandidates({logical(QStringLiteral("dynamic")).withTransport(QStringLiteral("amneziawg"))});
    EXPECT_FALSE(isModeTransportAvailable(broken, allowed));
    try {
        requireModeTransport(broken, allowed);
        FAIL();
    } catch (const SubscriptionException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Выбранный транспорт недоступен для этого режима. Выберите транспорт в колесе."));
    }
}

TEST_F(VpnModeTest, FingerprintsFollowTheConfiguration) {
    const auto ws = logical();
    const auto ss = ws.withTransport(QStringLiteral("ss2022"));
    EXPECT_NE(ws.configurationFingerprint(), ss.configurationFingerprint());
    using Json = nlohmann::ordered_json;
    // Spells out the hashed layout, so a change of its tag, order or fields shows up here. The
    // selected transport and the alternatives are part of it, while the mode's id and display name
    // are not, so renaming a mode keeps its fingerprint.
    const Json manual = Json::array({"quil-velmor-manual-transport-v1", kServiceWs.toStdString(), false, "ss2022",
                                     Json::array({Json::array({"ss2022", kAlternatives[0].uri.toStdString()}),
                                                  Json::array({"hysteria2", kAlternatives[1].uri.toStdString()})})});
    EXPECT_EQ(ss.configurationFingerprint(), contentId(manual));

    const VpnMode external(QStringLiteral("e"), QStringLiteral("E"), QStringLiteral("trojan://p@h:1#E"), false, std::nullopt,
                           {}, VpnModeOrigin::external);
    // An external mode is identified by the hash of its bare link, with no tag around it.
    EXPECT_EQ(external.configurationFingerprint(), sha256Hex(QStringLiteral("trojan://p@h:1#E")));

    const auto composite = ws.withAutomaticCandidates({external});
    // A composite hashes its id and, for each candidate, the origin, id and fingerprint. Its own
    // link does not enter, so a change in a candidate's configuration changes the composite too.
    const Json group = Json::array({"quil-automatic-manual-sources-v1", "smart",
                                    Json::array({Json::array({"external", "e", external.configurationFingerprint().toStdString()})})});
    EXPECT_EQ(composite.configurationFingerprint(), contentId(group));
}

TEST_F(VpnModeTest, RecommendationAndDescriptions) {
    EXPECT_TRUE(logical().recommended());
    EXPECT_EQ(logical().description(), QStringLiteral("Нужный трафик через VPN. Маршрут выбирается автоматически."));
    // The rows show the precedence: external origin and the technical flag both win over a known
    // name such as Smart. Otherwise the name picks the text, not the id, which is x in every row,
    // and an unknown name gets the general sentence.
    const struct {
        QString name;
        VpnModeOrigin origin;
        bool technical;
        const char* expected;
    } cases[] = {
        {QStringLiteral("Smart"), VpnModeOrigin::external, false, "Сервер из внешней подписки."},
        {QStringLiteral("Smart"), VpnModeOrigin::owned, true, "Технический режим подключения."},
        {QStringLiteral("Dynamic"), VpnModeOrigin::owned, false, "Весь трафик через VPN. Выходной сервер выбирается автоматически."},
        {QStringLiteral("Frankfurt"), VpnModeOrigin::owned, false, "Сервер в Германии. Для подключения именно через него."},
        {QStringLiteral("New York"), VpnModeOrigin::owned, false, "Сервер в США. Для подключения именно через него."},
        {QStringLiteral("Другое"), VpnModeOrigin::owned, false, "Режим из вашей подписки."},
    };
    for (const auto& c : cases) {
        const VpnMode mode(QStringLiteral("x"), c.name, kServiceWs, c.technical, std::nullopt, {}, c.origin);
        EXPECT_EQ(mode.description(), QString::fromUtf8(c.expected)) << c.name.toStdString();
    }
    // A description that came with the mode wins even over the external text.
    const VpnMode described(QStringLiteral("x"), QStringLiteral("n"), kServiceWs, false, QStringLiteral("Своё"), {},
                            VpnModeOrigin::external);
    EXPECT_EQ(described.description(), QStringLiteral("Своё"));
}

}  // namespace
}  // namespace quil
