#include "tunnel-helper/tunnel_network_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "tunnel-helper/tunnel_dns.h"
#include "tunnel-helper/tunnel_network_error.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json goodConfig() {
    return test::tunnelConfig();
}

class TunnelNetworkCheckTest : public ::testing::Test {
protected:
    TunnelNetworkCheckTest() {
        std::filesystem::create_directories(m_dir.path() / "session" / "data");
        writeConfig(goodConfig().dump());
        setRouteTool("");
        m_interfaces->set(InterfaceMap{{"lo", "127.0.0.1"}, {"eth0", "10.0.0.2"},
                                       {"utun4", "172.19.0.1"}});
    }

    void writeConfig(const std::string& text) {
        std::ofstream(m_dir.path() / "session" / TunnelNetworkCheck::kEffectiveConfig) << text;
    }

    void setRouteTool(const std::string& cases) {
        test::writeRouteTool(m_dir.path() / "route-tool", cases);
    }

    // The kind of error, or none on success.
    std::optional<TunnelNetworkErrorKind> activate() {
        const auto folder = m_dir.path() / "session";
        ActivationContext context{folder, m_previous, m_owned, m_dns};
        TunnelNetworkCheck check(m_interfaces, RouteQuery({m_dir.path() / "route-tool", m_limit}));
        try {
            check.activate(context);
        } catch (const TunnelNetworkError& error) {
            return error.kind();
        }
        return std::nullopt;
    }

    test::TempDir m_dir;
    std::shared_ptr<test::FakeNetworkInterfaces> m_interfaces =
        std::make_shared<test::FakeNetworkInterfaces>();
    test::FakeDnsStore m_store;
    TunnelDns m_dns{m_store};
    std::set<std::string> m_previous{"lo", "eth0"};
    std::optional<std::string> m_owned;
    std::chrono::milliseconds m_limit{2000};
};

TEST_F(TunnelNetworkCheckTest, ATunnelOfTheExpectedShapeGetsItsDnsEntryOnce) {
    EXPECT_EQ(activate(), std::nullopt);
    EXPECT_EQ(m_owned, "utun4");
    EXPECT_EQ(m_store.size(), 1u);
    EXPECT_EQ(activate(), std::nullopt);
    EXPECT_EQ(m_store.size(), 1u);
}

TEST_F(TunnelNetworkCheckTest, AConfigurationWithoutTheSystemTunnelIsAMissingTunnel) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"auto_route off", [](Json& c) { c["inbounds"][1]["auto_route"] = false; }},
        {"auto_route a text", [](Json& c) { c["inbounds"][1]["auto_route"] = "true"; }},
        {"other prefix length", [](Json& c) { c["inbounds"][1]["address"] = {"172.19.0.1/24"}; }},
        {"address list with a number", [](Json& c) { c["inbounds"][1]["address"].push_back(1); }},
        {"no tun inbound", [](Json& c) { c["inbounds"].erase(1); }},
        {"inbounds with a non-object", [](Json& c) { c["inbounds"].push_back("tun"); }},
        {"no DNS hijack rule", [](Json& c) { c["route"]["rules"].erase(0); }},
        {"rules not an array", [](Json& c) { c["route"]["rules"] = Json::object(); }},
        {"no route", [](Json& c) { c.erase("route"); }},
        {"not an object", [](Json& c) { c = Json::array(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = goodConfig();
        c.change(config);
        writeConfig(config.dump());
        EXPECT_EQ(activate(), TunnelNetworkErrorKind::missingTunnel);
        EXPECT_EQ(m_store.size(), 0u);
    }
}

TEST_F(TunnelNetworkCheckTest, OnlyANewInterfaceHoldingTheTunnelAddressIsTheTunnel) {
    const struct {
        const char* name;
        std::optional<InterfaceMap> interfaces;
        std::set<std::string> previous;
    } cases[] = {
        {"no tunnel interface", InterfaceMap{{"eth0", "10.0.0.2"}}, {"eth0"}},
        {"tunnel was there before", InterfaceMap{{"utun4", "172.19.0.1"}}, {"utun4"}},
        {"other address", InterfaceMap{{"utun4", "172.19.0.5"}}, {}},
        {"interfaces unreadable", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_interfaces->set(c.interfaces);
        m_previous = c.previous;
        EXPECT_EQ(activate(), TunnelNetworkErrorKind::missingTunnel);
        EXPECT_EQ(m_owned, std::nullopt);
        EXPECT_EQ(m_store.size(), 0u);
    }
}

TEST_F(TunnelNetworkCheckTest, AProbeRoutedElsewhereOrUnknownIsARouteConflict) {
    const struct {
        const char* name;
        std::string cases;
    } cases[] = {
        {"8.8.8.8 through another VPN", "8.8.8.8) echo \"8.8.8.8 dev wg0 src 10.9.0.2\" ;;"},
        {"DNS address through the LAN",
         "172.19.0.2) echo \"172.19.0.2 via 10.0.0.1 dev eth0 src 10.0.0.2\" ;;"},
        {"tool fails", "1.1.1.1) echo 'RTNETLINK answers: Network is unreachable'; exit 2 ;;"},
        {"no interface named", "8.8.8.8) echo \"unreachable 8.8.8.8\" ;;"},
        {"no output", "1.1.1.1) exit 0 ;;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setRouteTool(c.cases);
        EXPECT_EQ(activate(), TunnelNetworkErrorKind::routeConflict);
        EXPECT_EQ(m_owned, "utun4") << "the stop must still watch the tunnel";
        EXPECT_EQ(m_store.size(), 0u);
    }
}

TEST_F(TunnelNetworkCheckTest, AHangingRouteToolIsStoppedAtItsLimit) {
    setRouteTool("8.8.8.8) exec /bin/sleep 60 ;;");
    m_limit = 100ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(activate(), TunnelNetworkErrorKind::routeConflict);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(m_store.size(), 0u);
}

TEST_F(TunnelNetworkCheckTest, UnreadableConfigurationAndDnsFailureKeepTheirOwnErrors) {
    m_store.failAdds(true);
    EXPECT_EQ(activate(), TunnelNetworkErrorKind::dnsUnavailable);
    writeConfig("{not json");
    EXPECT_ANY_THROW(activate());
    std::filesystem::remove(m_dir.path() / "session" / TunnelNetworkCheck::kEffectiveConfig);
    EXPECT_ANY_THROW(activate());
}

TEST(RouteQueryTest, ParseDevice) {
    const struct {
        const char* output;
        std::optional<std::string> device;
    } cases[] = {
        {"1.1.1.1 dev utun0 src 172.19.0.1 uid 0 \\    cache \n", "utun0"},
        {"8.8.8.8 via 192.168.1.1 dev eth0 src 192.168.1.5 uid 0\n", "eth0"},
        {"local 127.0.0.1 dev lo table local src 127.0.0.1\n", "lo"},
        {"unreachable 8.8.8.8\n", std::nullopt},
        {"1.1.1.1 dev\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RouteQuery::parseDevice(c.output), c.device) << c.output;
    }
}

}  // namespace
}  // namespace quil::helper
