/*
 * Checks how a tunnel is recognised in a snapshot that maps interface names to addresses, and when
 * it counts as gone. The first two tests use made-up snapshots, the last one takes a real one from
 * the system.
 */
#include "tunnel-helper/tunnel_interfaces.h"

#include <gtest/gtest.h>

#include "tunnel-helper/system_network_interfaces.h"

namespace quil::helper {
namespace {

// Without a snapshot nothing is known, so the tunnel is not reported as removed. With an owned
// name only that name counts: utun9 is gone even though utun3 still has the tunnel address.
// Without one, the tunnel remains as long as an interface with the tunnel address was not there
// before.
TEST(TunnelInterfacesTest, TunnelRemoved) {
    const InterfaceMap withTunnel = {{"en0", "10.0.0.2"}, {"utun3", "172.19.0.1"}};
    const InterfaceMap withoutTunnel = {{"en0", "10.0.0.2"}, {"utun1", "10.8.0.1"}};
    const struct {
        const char* name;
        std::optional<InterfaceMap> interfaces;
        std::set<std::string> before;
        std::optional<std::string> owned;
        bool removed;
    } cases[] = {
        {"no snapshot", std::nullopt, {}, std::nullopt, false},
        {"owned still listed", withTunnel, {}, "utun3", false},
        {"owned gone", withoutTunnel, {}, "utun3", true},
        {"owned gone, another tunnel left", withTunnel, {}, "utun9", true},
        {"no owner, new tunnel listed", withTunnel, {"en0"}, std::nullopt, false},
        {"no owner, empty before counts every tunnel", withTunnel, {}, std::nullopt, false},
        {"no owner, tunnel was there before", withTunnel, {"utun3"}, std::nullopt, true},
        {"no owner, no tunnel address", withoutTunnel, {}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TunnelInterfaces::tunnelRemoved(c.interfaces, c.before, c.owned), c.removed)
            << c.name;
    }
}

// Starting from {"utun0"}, utun0 is old, utun1 has another address and tun2 lacks the utun prefix,
// which leaves utun4. Once that is old as well, nothing is found.
TEST(TunnelInterfacesTest, FindsOnlyANewTunnelWithTheTunnelAddress) {
    const InterfaceMap interfaces = {{"utun0", "172.19.0.1"},
                                     {"utun1", "172.19.0.2"},
                                     {"tun2", "172.19.0.1"},
                                     {"utun4", "172.19.0.1"}};
    EXPECT_EQ(TunnelInterfaces::findNew(interfaces, {"utun0"}), "utun4");
    EXPECT_EQ(TunnelInterfaces::findNew(interfaces, {"utun0", "utun4"}), std::nullopt);
}

TEST(SystemNetworkInterfacesTest, ListsTheLoopbackWithItsAddress) {
    const auto interfaces = SystemNetworkInterfaces().snapshot();
    ASSERT_TRUE(interfaces);
    ASSERT_TRUE(interfaces->contains("lo"));
    EXPECT_EQ(interfaces->at("lo"), "127.0.0.1");
}

}  // namespace
}  // namespace quil::helper
