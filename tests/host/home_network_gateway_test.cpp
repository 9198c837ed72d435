/*
 * Checks how the default gateway is found in text laid out like Linux's /proc/net/route and
 * /proc/net/arp. Two table-driven tests feed whole tables to the parsers: defaultRouteIn picks a
 * route and leaves the hardware address unset, and hardwareAddressIn looks that address up by IP
 * and device. The last test runs ProcGatewayReader on a temporary folder and adds one table at a
 * time, so the result grows from nothing to a route, then to a route with its router's hardware
 * address.
 */
#include "host/home_network_gateway.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace quil::host {
namespace {

// Columns are separated by tabs, and the rows below keep this order: interface, destination,
// gateway and flags come first, the metric is seventh and the mask eighth.
constexpr const char* kHeading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char* kArpHeading = "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(HomeNetworkGatewayTest, DefaultRoutesAreReadFromTheRouteTable) {
    struct Case {
        const char* name;
        std::string table;
        std::optional<DefaultGateway> expected;
    };
    const std::string lan = "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";
    // Addresses are hexadecimal with the lowest byte first: 0108A8C0 read backwards is
    // C0.A8.08.01, or 192.168.8.1. In the flags, 1 means up and 2 means through a gateway, so 0003
    // qualifies while 0002 and 0001 do not. In the malformed table, the eth0 row with the bad
    // destination and the eth1 row have metrics 0 and -5, below eth2's 5, so accepting either
    // would change the answer.
    const Case cases[] = {
        {"the usual table", std::string(kHeading) + "wlan0\t00000000\t0108A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" + lan,
         DefaultGateway{"192.168.8.1", "wlan0", std::nullopt}},
        {"no default route", std::string(kHeading) + lan, std::nullopt},
        {"an empty table", "", std::nullopt},
        {"a default route that is down",
         std::string(kHeading) + "wlan0\t00000000\t0108A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n", std::nullopt},
        {"a default route without a gateway (a point-to-point link)",
         std::string(kHeading) + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"the lowest metric wins",
         std::string(kHeading) + "eth0\t00000000\t0100000A\t0003\t0\t0\t700\t00000000\t0\t0\t0\n" +
             "wlan0\t00000000\t0108A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
             "usb0\t00000000\t012A10AC\t0003\t0\t0\t300\t00000000\t0\t0\t0\n",
         DefaultGateway{"192.168.8.1", "wlan0", std::nullopt}},
        {"a host route to 0.0.0.0 with a mask is no default",
         std::string(kHeading) + "eth0\t00000000\t0100000A\t0003\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n", std::nullopt},
        {"malformed lines are skipped",
         std::string(kHeading) + "eth0\tzz000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
             "eth0\t00000000\t0100000A\n" + "garbage\n" + "\n" +
             "eth1\t00000000\t0100000A\t0003\t0\t0\t-5\t00000000\t0\t0\t0\n" +
             "eth2\t00000000\t0200000A\t0003\t0\t0\t5\t00000000\t0\t0\t0",
         DefaultGateway{"10.0.0.2", "eth2", std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(defaultRouteIn(c.table), c.expected) << c.name;
    }
}

TEST(HomeNetworkGatewayTest, TheGatewaysHardwareAddressComesFromItsCompleteNeighbourEntry) {
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a complete entry, upper case",
         std::string(kArpHeading) + "192.168.8.1      0x1         0x2         AA:BB:cc:00:11:22     *        wlan0\n",
         "aa:bb:cc:00:11:22"},
        {"an incomplete entry",
         std::string(kArpHeading) + "192.168.8.1      0x1         0x0         00:00:00:00:00:00     *        wlan0\n",
         std::nullopt},
        {"the address on another device",
         std::string(kArpHeading) + "192.168.8.1      0x1         0x2         aa:bb:cc:00:11:22     *        eth0\n",
         std::nullopt},
        {"another address",
         std::string(kArpHeading) + "192.168.8.10     0x1         0x2         aa:bb:cc:00:11:22     *        wlan0\n",
         std::nullopt},
        {"a malformed hardware address",
         std::string(kArpHeading) + "192.168.8.1      0x1         0x2         aa:bb:cc:00:11        *        wlan0\n",
         std::nullopt},
        {"a line cut short", std::string(kArpHeading) + "192.168.8.1      0x1         0x2\n", std::nullopt},
        {"the complete entry after a broken one",
         std::string(kArpHeading) + "192.168.8.1      0x1         0xZ         aa:bb:cc:00:11:22     *        wlan0\n" +
             "192.168.8.1      0x1         0x6         aa:bb:cc:00:11:33     *        wlan0",
         "aa:bb:cc:00:11:33"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hardwareAddressIn(c.table, "192.168.8.1", "wlan0"), c.expected) << c.name;
    }
}

TEST(HomeNetworkGatewayTest, TheReaderJoinsBothTablesOfItsProcFolder) {
    QTemporaryDir proc;
    ASSERT_TRUE(QDir(proc.path()).mkpath(QStringLiteral("net")));
    ProcGatewayReader reader(proc.path().toStdString());
    EXPECT_EQ(reader.read(), std::nullopt) << "no tables";

    // The file closes when the lambda returns, which flushes the text before the next read looks
    // for it.
    const auto write = [&](const QString& name, const std::string& text) {
        QFile file(proc.filePath(QStringLiteral("net/") + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
    };
    write(QStringLiteral("route"),
          std::string(kHeading) + "wlan0\t00000000\t0108A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    // The same reader now finds a file that was missing before, so an earlier empty result must
    // not stick. Without a neighbour table the route is still reported.
    EXPECT_EQ(reader.read(), (DefaultGateway{"192.168.8.1", "wlan0", std::nullopt})) << "no neighbour table";
    write(QStringLiteral("arp"),
          std::string(kArpHeading) + "192.168.8.1      0x1         0x2         aa:bb:cc:00:11:22     *        wlan0\n");
    EXPECT_EQ(reader.read(), (DefaultGateway{"192.168.8.1", "wlan0", "aa:bb:cc:00:11:22"}));
}

}  // namespace
}  // namespace quil::host
