/*
 * Checks how a service's own modes, its catalogue servers and an imported subscription are joined
 * into one list, and which mode is then chosen from such a list. Servers are told apart by a
 * connection key made from their link, so a repeated link is dropped in favour of the earlier
 * source: owned, then catalogue, then imported. The joining tests alter copies of one snapshot
 * parsed from a fixture text, so they depend on the modes it holds. A list above the limit is
 * refused with an exception, not cut short.
 */
#include "app/quil/domain/combined_modes.h"

#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The defaults suit a catalogue or imported server; owned modes pass their origin. The empty list
// stands where transports go, so a mode made here offers no transport choice.
VpnMode server(const QString& id, const QString& name, const QString& link,
               VpnModeOrigin origin = VpnModeOrigin::external, bool technical = false) {
    return VpnMode(id, name, link, technical, std::nullopt, {}, origin);
}

// Catalogue servers of distinct links, numbered from `from`.
std::vector<VpnMode> catalogue(int count, int from = 0) {
    std::vector<VpnMode> out;
    for (int i = from; i < from + count; ++i) {
        // The port alone makes links distinct: number 0 gets 1000, number 1 gets 1001. Equal
        // numbers give equal links, which the limit test uses to make duplicates on purpose.
        out.push_back(server(QStringLiteral("node-%1").arg(i), QStringLiteral("Node %1").arg(i),
                             QStringLiteral("trojan://secret@203.0.113.1:%1?sni=n.example.net#Node").arg(1000 + i)));
    }
    return out;
}

// Keeps the list's order, so comparing the result checks the order of modes as well as which ones
// are present.
QStringList idsOf(const std::vector<VpnMode>& modes) {
    QStringList ids;
    for (const auto& mode : modes) {
        ids << mode.id();
    }
    return ids;
}

class CombinedModesTest : public ::testing::Test {
protected:
    // gtest runs this before each test body, so no body depends on an origin set by an earlier
    // test.
    void SetUp() override { ServiceOrigin::setCurrent({}); }

    // gtest builds a new fixture object for each test, so each has its own snapshot. The tests
    // still change copies of it, to keep the original for comparison or for a second case.
    SubscriptionSnapshot service =
        parseSubscription(appApiProfileUrl(), test::fixtureText(QStringLiteral("subscriptions/service_full.txt")));
};

TEST(ModeConnectionKeyTest, LinksToOneServerShareTheirKey) {
    // The key drops the part after '#', lower-cases the host and sorts parameters by name. The
    // sort must be stable: "alpn=h2&b=1&alpn=h3" becomes alpn=h2, alpn=h3, b=1, while h3 before h2
    // stays another key. Text that is no link still loses its '#' part, so it gets a key and not
    // an error.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"vless://u@h.example:443?type=ws&security=tls#One", "vless://u@h.example:443?security=tls&type=ws#Two", true},
        {"vless://u@H.Example:443?type=ws#A", "vless://u@h.example:443?type=ws", true},
        {"trojan://s@h.example:443#A", "trojan://s@h.example:443#B", true},
        // Percent-encoding is compared as written.
        {"vless://u@h.example:443?path=%2Fws#A", "vless://u@h.example:443?path=/ws#A", false},
        // Parameters of one name keep their order.
        {"vless://u@h.example:443?alpn=h2&b=1&alpn=h3", "vless://u@h.example:443?b=1&alpn=h2&alpn=h3", true},
        {"vless://u@h.example:443?alpn=h2&alpn=h3", "vless://u@h.example:443?alpn=h3&alpn=h2", false},
        {"vless://u@h.example:443?type=ws", "vless://u@h.example:444?type=ws", false},
        {"vless://u@h.example:443?type=ws", "vless://v@h.example:443?type=ws", false},
        {"not a link#x", "not a link#y", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(modeConnectionKey(QString::fromUtf8(c.a)) == modeConnectionKey(QString::fromUtf8(c.b)), c.same)
            << modeConnectionKey(QString::fromUtf8(c.a)).toStdString() << " / "
            << modeConnectionKey(QString::fromUtf8(c.b)).toStdString();
    }
    // Pins the exact text of a key: type, security, alpn come out as alpn, security, type. The
    // rows above only compare keys with each other.
    EXPECT_EQ(modeConnectionKey(QStringLiteral("vless://u@h.example:443?type=ws&security=tls&alpn=h2#X")),
              QStringLiteral("vless://u@h.example:443?alpn=h2&security=tls&type=ws"));
}

TEST_F(CombinedModesTest, OwnedModesComeFirstAndEqualLinksGiveOneMode) {
    const QString link = QStringLiteral("vless://u@198.51.100.7:443?type=ws&security=tls&sni=a.example.net");
    SubscriptionSnapshot owned = service;
    // Only cat-a adds a server. cat-b has its parameters in another order, and the last two point
    // at owned modes. cat-dup-owned uses a key as its link, which works because the key of a key
    // is the key itself. The fixture must hold at least four modes for these indexes.
    owned.externalModes = {
        server(QStringLiteral("cat-a"), QStringLiteral("A"), link + QStringLiteral("#First")),
        server(QStringLiteral("cat-b"), QStringLiteral("B"),
               QStringLiteral("vless://u@198.51.100.7:443?sni=a.example.net&security=tls&type=ws#Second")),
        // The same server as an owned mode.
        server(QStringLiteral("cat-owned"), QStringLiteral("Owned"), owned.modes[2].uri()),
        server(QStringLiteral("cat-dup-owned"), QStringLiteral("Owned again"),
               modeConnectionKey(owned.modes[3].uri()) + QStringLiteral("#Again")),
    };
    // imp-a is the server of cat-a again and loses to it, as the catalogue comes first; imp-b is
    // new.
    ExternalSubscriptionSnapshot imported{
        .url = QStringLiteral("https://servers.example.org/sub"),
        .modes = {server(QStringLiteral("imp-a"), QStringLiteral("A imported"),
                         QStringLiteral("vless://u@198.51.100.7:443?security=tls&type=ws&sni=a.example.net#Imp")),
                  server(QStringLiteral("imp-b"), QStringLiteral("B imported"),
                         QStringLiteral("trojan://s@198.51.100.8:443#B"))},
    };

    const auto modes = combineModes(owned, imported);
    QStringList expected = idsOf(owned.modes);
    expected << QStringLiteral("cat-a") << QStringLiteral("imp-b");
    EXPECT_EQ(idsOf(modes), expected);

    EXPECT_TRUE(combineModes(std::nullopt, std::nullopt).empty());
    // With no service snapshot there is no cat-a to win, so imp-a now stays.
    EXPECT_EQ(idsOf(combineModes(std::nullopt, imported)), (QStringList{QStringLiteral("imp-a"), QStringLiteral("imp-b")}));
}

TEST_F(CombinedModesTest, AboveTheLimitTheListIsRefused) {
    const auto owned = [&](int servers) {
        SubscriptionSnapshot snapshot = service;
        snapshot.externalModes = catalogue(servers);
        return snapshot;
    };
    // Owned modes count towards the limit too, so this is what they leave for other servers.
    const int room = static_cast<int>(kMaxCombinedModes - service.modes.size());
    EXPECT_EQ(combineModes(owned(room), std::nullopt).size(), kMaxCombinedModes);
    // Duplicates don't count towards the limit.
    auto withCopies = owned(room);
    // The links of node-0 to node-9 are in the list already, so the total stays exactly at the
    // limit.
    for (const auto& mode : catalogue(10)) {
        withCopies.externalModes.push_back(mode);
    }
    EXPECT_EQ(combineModes(withCopies, std::nullopt).size(), kMaxCombinedModes);

    // Numbering starts at `room`, just past the catalogue's last server, so this link is new. A
    // repeated link would be dropped and never reach the limit.
    const ExternalSubscriptionSnapshot one{.url = QStringLiteral("https://x.example.org/"), .modes = catalogue(1, room)};
    for (const auto& [name, snapshot, external] :
         {std::tuple{"one catalogue server too many", owned(room + 1), std::optional<ExternalSubscriptionSnapshot>()},
          std::tuple{"one imported server too many", owned(room), std::optional(one)}}) {
        SCOPED_TRACE(name);
        try {
            combineModes(snapshot, external);
            // Records the failure without ending the test, so the second case still runs.
            ADD_FAILURE() << "accepted";
        } catch (const SubscriptionException& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Слишком много серверов. Предыдущий список сохранён."));
        }
    }
}

TEST_F(CombinedModesTest, TheDynamicModeSwitchesAmongTheOwnedModesWithATransportChoice) {
    SubscriptionSnapshot owned = service;
    // A second service mode with a transport choice: the Frankfurt Velmor id on the service's link.
    const VpnMode& smart = owned.modes[0];
    ASSERT_TRUE(QuilLogicalModes::isSmart(smart));
    // `smart` refers into the same vector that grows here. It is read while the new mode is being
    // built, before push_back can move the elements; after this line the reference may dangle.
    owned.modes.push_back(VpnMode(QuilLogicalModes::frankfurtVelmorId, QStringLiteral("Frankfurt"), smart.uri(),
                                  false, std::nullopt, smart.transports()));
    const auto modes = combineModes(owned, std::nullopt);
    for (const auto& mode : modes) {
        if (!QuilLogicalModes::isDynamic(mode)) {
            EXPECT_TRUE(mode.automaticCandidates().empty()) << mode.id().toStdString();
            continue;
        }
        ASSERT_TRUE(mode.hasManualTransport());
        QStringList candidates = idsOf(mode.automaticCandidates());
        // The Dynamic mode's own id comes first, then the added one. The Frankfurt mode has the
        // same link as `smart` and is a candidate all the same.
        EXPECT_EQ(candidates, (QStringList{mode.id(), QuilLogicalModes::frankfurtVelmorId}));
        EXPECT_EQ(mode.name(), QStringLiteral("Dynamic"));
    }

    // Without a transport choice the Dynamic mode is taken as it is.
    SubscriptionSnapshot plain = service;
    for (auto& mode : plain.modes) {
        if (QuilLogicalModes::isDynamic(mode)) {
            // Same id and name, but a plain link without transports, so only the transport choice
            // is gone.
            mode = server(mode.id(), mode.name(), QStringLiteral("trojan://s@198.51.100.9:443#D"), VpnModeOrigin::owned);
        }
    }
    for (const auto& mode : combineModes(plain, std::nullopt)) {
        EXPECT_TRUE(mode.automaticCandidates().empty());
    }
}

TEST(ChooseModeIdTest, KeepsTheIdElseTakesTheRecommendedOwnedModeElseTheFirst) {
    // One link for all modes: the choice expected below rests on id, name, origin and the
    // technical flag.
    const QString link = QStringLiteral("trojan://s@198.51.100.1:443");
    const auto owned = [&](const char* id, const char* name, bool technical = false) {
        return server(QString::fromUtf8(id), QString::fromUtf8(name), link, VpnModeOrigin::owned, technical);
    };
    const auto external = [&](const char* id, const char* name) {
        return server(QString::fromUtf8(id), QString::fromUtf8(name), link);
    };
    // Order of choice: the kept id if it is visible, then an owned mode with ⚡ in its name, the
    // first owned one, an external one with ⚡, the first external one. So "X ⚡" loses to the owned
    // "A", but wins when nothing owned is visible. Hidden technical modes are left out before all
    // this, even when kept. An empty or unknown kept id counts as none.
    const struct {
        const char* name;
        std::vector<VpnMode> modes;
        std::optional<QString> keep;
        bool showTechnical;
        std::optional<QString> chosen;
    } cases[] = {
        {"nothing", {}, std::nullopt, false, std::nullopt},
        {"only technical modes, hidden", {owned("d", "Direct", true)}, QStringLiteral("d"), false, std::nullopt},
        {"only technical modes, shown", {owned("d", "Direct", true)}, std::nullopt, true, QStringLiteral("d")},
        {"the kept id", {owned("a", "A"), owned("b", "B ⚡")}, QStringLiteral("a"), false, QStringLiteral("a")},
        {"a kept technical id while hidden", {owned("d", "Direct", true), owned("a", "A")}, QStringLiteral("d"), false,
         QStringLiteral("a")},
        {"a kept external id", {owned("a", "A"), external("x", "X")}, QStringLiteral("x"), false, QStringLiteral("x")},
        {"an unknown kept id", {owned("a", "A"), owned("b", "B")}, QStringLiteral("zz"), false, QStringLiteral("a")},
        {"an empty kept id", {owned("a", "A"), owned("b", "B")}, QString(), false, QStringLiteral("a")},
        {"a recommended owned mode before the first",
         {external("x", "X ⚡"), owned("a", "A"), owned("b", "B ⚡")}, std::nullopt, false, QStringLiteral("b")},
        {"the first owned one, an external one recommended", {external("x", "X ⚡"), owned("a", "A")},
         std::nullopt, false, QStringLiteral("a")},
        {"an external recommended one without owned modes", {external("x", "X"), external("y", "Y ⚡")},
         std::nullopt, false, QStringLiteral("y")},
        {"the first external one", {external("x", "X"), external("y", "Y")}, std::nullopt, false,
         QStringLiteral("x")},
        {"a hidden technical owned mode counts as none owned", {owned("d", "Direct ⚡", true), external("x", "X")},
         std::nullopt, false, QStringLiteral("x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseModeId(c.modes, c.keep, c.showTechnical), c.chosen);
    }
}

}  // namespace
}  // namespace quil
