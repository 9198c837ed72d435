/*
 * Tests how the default route becomes the app's current network path. One part reads an
 * interface's kind from a made-up sysfs tree. Another drives the monitor with a scripted route
 * table and a fake clock, to check that a change must hold for a while before it is reported and
 * when the path's token is renewed. The last runs against the real kernel in a separate network
 * namespace, where routes can be changed without touching the machine's own.
 */
#include "host/network_path_monitor.h"

#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using test::FakeClock;

void writeFile(const fs::path& path, const std::string& text) {
    // Creating the parents means that an empty file such as wireless/.keep is enough to make its
    // folder exist, which is what the kind lookup needs to see.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(path) << text;
}

TEST(NetworkPathMonitorTest, KindsComeFromTheInterfacesSysfsFolder) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        TransportNetwork expected;
    };
    // The type alone does not settle the kind: wl0, ww0 and en0 all have type 1 and differ by a
    // wireless folder, a phy80211 folder or the DEVTYPE line in uevent. An interface with no
    // folder, like "gone", gives other and no error.
    const std::vector<Case> cases = {
        {"wl0", {{"type", "1\n"}, {"wireless/.keep", ""}}, TransportNetwork::wifi},
        {"wl1", {{"type", "1\n"}, {"phy80211/name", "phy0\n"}}, TransportNetwork::wifi},
        {"ww0", {{"type", "1\n"}, {"uevent", "INTERFACE=ww0\nDEVTYPE=wwan\nIFINDEX=4\n"}}, TransportNetwork::cellular},
        {"en0", {{"type", "1\n"}, {"uevent", "INTERFACE=en0\nIFINDEX=2\n"}}, TransportNetwork::ethernet},
        // Other devices framed as Ethernet count as wired.
        {"br0", {{"type", "1\n"}, {"uevent", "DEVTYPE=bridge\n"}}, TransportNetwork::ethernet},
        {"ppp0", {{"type", "512\n"}}, TransportNetwork::other},
        {"lo", {{"type", "772\n"}}, TransportNetwork::other},
        {"gone", {}, TransportNetwork::other},
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path root = folder.path().toStdString();
    for (const auto& entry : cases) {
        for (const auto& [file, text] : entry.files) {
            writeFile(root / entry.name / file, text);
        }
    }
    for (const auto& entry : cases) {
        EXPECT_EQ(interfaceNetworkKind(root, entry.name), entry.expected) << entry.name;
    }
}

// A monitor over a scripted table, woken by hand.
struct ScriptedMonitor {
    // The table is filled before the monitor is built, because the monitor reads its first path
    // through the lambda below. Both lambdas capture this, so the object must stay where it was
    // made.
    explicit ScriptedMonitor(std::optional<RoutedPath> first) : table(std::move(first)) {
        monitor = std::make_unique<KernelNetworkPathMonitor>(KernelNetworkPathMonitor::Setup{
            &clock, [this] { return table; }, false});
        subscription = monitor->changes().listen([this](const TransportNetwork& kind) { events.push_back(kind); });
    }
    void set(std::optional<RoutedPath> path) {
        table = std::move(path);
        monitor->refresh();
    }

    // Order matters for teardown: members are destroyed from the last to the first, so the
    // subscription ends before the events it writes to, and the monitor goes before the table and
    // clock it uses.
    FakeClock clock;
    std::optional<RoutedPath> table;
    std::unique_ptr<KernelNetworkPathMonitor> monitor;
    std::vector<TransportNetwork> events;
    Subscription subscription;
};

const RoutedPath kWired{"en0", "192.168.1.1", "192.168.1.20", TransportNetwork::ethernet};
const RoutedPath kWireless{"wl0", "10.0.0.1", "10.0.0.7", TransportNetwork::wifi};

TEST(NetworkPathMonitorTest, AChangeCountsOnceItHoldsForHalfASecond) {
    ScriptedMonitor scripted(kWired);
    // The path found at the start counts at once; the hold applies to later changes.
    const auto first = scripted.monitor->current();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->route, kWired);
    EXPECT_EQ(first->token.size(), 32);

    scripted.set(kWireless);
    // Stops one millisecond short of the hold, so the new path must still be unseen.
    scripted.clock.advance(KernelNetworkPathMonitor::kHold - std::chrono::milliseconds(1));
    EXPECT_TRUE(scripted.events.empty());
    EXPECT_EQ(scripted.monitor->current()->route, kWired) << "the old path holds until the new one has settled";
    // A repeated wake-up with the same table keeps the hold where it was.
    scripted.set(kWireless);
    // This completes the hold as counted from the first set(). Had the second set() started it
    // again, no event would come here.
    scripted.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(scripted.events, std::vector{TransportNetwork::wifi});
    EXPECT_EQ(scripted.monitor->current()->route, kWireless);
    EXPECT_NE(scripted.monitor->current()->token, first->token);

    scripted.set(std::nullopt);
    scripted.clock.advance(KernelNetworkPathMonitor::kHold);
    // Losing the default route is a change like the others: it waits out the hold, is reported as
    // unknown, and leaves current() empty.
    EXPECT_EQ(scripted.events, (std::vector{TransportNetwork::wifi, TransportNetwork::unknown}));
    EXPECT_FALSE(scripted.monitor->current().has_value());

    // The same path back is a new stretch on it: a new token.
    scripted.set(kWired);
    scripted.clock.advance(KernelNetworkPathMonitor::kHold);
    EXPECT_EQ(scripted.events.size(), 3u);
    EXPECT_EQ(scripted.monitor->current()->route, kWired);
    EXPECT_NE(scripted.monitor->current()->token, first->token);
}

TEST(NetworkPathMonitorTest, FlapsWithinTheHoldAreNoChange) {
    ScriptedMonitor scripted(kWired);
    const auto token = scripted.monitor->current()->token;

    scripted.set(kWireless);
    scripted.clock.advance(std::chrono::milliseconds(300));
    scripted.set(kWired);
    // Two seconds is well past the hold that kWireless began, so silence shows that the return to
    // kWired dropped the waiting change.
    scripted.clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(scripted.events.empty());
    EXPECT_EQ(scripted.monitor->current()->token, token);

    // A second new path within the hold starts the hold again.
    scripted.set(kWireless);
    scripted.clock.advance(std::chrono::milliseconds(300));
    scripted.set(std::nullopt);
    scripted.clock.advance(std::chrono::milliseconds(300));
    // 600 ms have passed since kWireless but only 300 since the route was lost, so nothing is due
    // yet.
    EXPECT_TRUE(scripted.events.empty());
    // Brings the lost route to 300 + 200 = 500 ms. Only the last state is reported; kWireless in
    // between never is.
    scripted.clock.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(scripted.events, std::vector{TransportNetwork::unknown});
}

TEST(NetworkPathMonitorTest, AKindChangeOnTheSamePathKeepsItsToken) {
    ScriptedMonitor scripted(kWired);
    const auto token = scripted.monitor->current()->token;
    auto renamed = kWired;
    // Interface, gateway and local address stay equal. The kind is not part of what the token
    // stands for, so listeners get an event and the route is updated while the token remains.
    renamed.network = TransportNetwork::other;
    scripted.set(renamed);
    scripted.clock.advance(KernelNetworkPathMonitor::kHold);
    EXPECT_EQ(scripted.events, std::vector{TransportNetwork::other});
    EXPECT_EQ(scripted.monitor->current()->route, renamed);
    EXPECT_EQ(scripted.monitor->current()->token, token);
}

// Set in the environment of the inner run, so that the test knows it is already inside the
// namespace and does not start itself again.
constexpr auto kInsideMarker = "QUIL_PATH_MONITOR_INSIDE_NAMESPACE";

void ip(const std::string& arguments) {
    // A failed ASSERT leaves only this helper, so the calling test still goes on to its next step.
    ASSERT_EQ(std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()), 0) << "ip " << arguments;
}

// The kernel's table and its notifications, in a private network namespace of the test's own:
// the test re-runs itself under unshare(1) when it may.
TEST(NetworkPathMonitorTest, TheKernelsDefaultRouteOutsideTheTunnelIsThePath) {
    if (std::getenv(kInsideMarker) == nullptr) {
        // Runs a harmless command under unshare first, since even root may be denied new
        // namespaces, for example in a container.
        if (::geteuid() != 0 || std::system("unshare --net --mount true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs root and network namespaces";
        }
        // Resolved here and not in the command, because inside the shell /proc/self would be the
        // shell.
        const auto self = fs::read_symlink("/proc/self/exe").string();
        // A mount namespace too, so that /sys shows this network namespace's interfaces.
        const std::string command = std::string(kInsideMarker) + "=1 unshare --net --mount sh -c 'mount -t sysfs sysfs /sys && exec " +
                                    self + " --gtest_filter=NetworkPathMonitorTest.TheKernelsDefaultRouteOutsideTheTunnelIsThePath'";
        // The status is zero only if the mount worked and the inner run passed: && stops at a
        // failed mount, and exec makes the test's exit status the shell's.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }

    FakeClock clock;
    // No table reader is given, so the path comes from the kernel. A new network namespace has no
    // default route, hence no path at first.
    KernelNetworkPathMonitor monitor({&clock, {}, true});
    EXPECT_FALSE(monitor.current().has_value());
    std::vector<TransportNetwork> events;
    auto subscription = monitor.changes().listen([&](const TransportNetwork& kind) { events.push_back(kind); });

    // A TAP device: an Ethernet-framed interface that needs no module beyond the tunnel's own.
    ip("tuntap add qd0 mode tap");
    // The address and the link come before the route, because the kernel accepts a gateway only if
    // it can be reached through the device.
    ip("addr add 10.77.0.2/24 dev qd0");
    ip("link set qd0 up");
    ip("route add default via 10.77.0.1 dev qd0 metric 100");
    // The kernel's notifications wake the monitor, which then holds the new path.
    test::waitUntil([&] { return clock.pendingTimers() == 1; });
    // The notifications arrive in real time, but the hold runs on the fake clock, so it ends only
    // when advanced here.
    clock.advance(KernelNetworkPathMonitor::kHold);
    ASSERT_EQ(events, std::vector{TransportNetwork::ethernet});
    const auto path = monitor.current();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->route, (RoutedPath{"qd0", "10.77.0.1", "10.77.0.2", TransportNetwork::ethernet}));
    EXPECT_EQ(path->token.size(), 32);

    // The tunnel's interface with its host routes, even a default route of a lower metric through
    // it, leaves the path as it is.
    ip("tuntap add utun7 mode tun");
    ip("addr add 172.19.0.1/30 dev utun7");
    ip("link set utun7 up");
    ip("route add 1.1.1.1/32 dev utun7");
    ip("route add default dev utun7 metric 0");
    // Reads the table now instead of waiting for a notification that should change nothing; the
    // second that follows is longer than the hold.
    monitor.refresh();
    clock.advance(std::chrono::seconds(1));
    FakeClock::drain();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(monitor.current()->token, path->token);
    EXPECT_EQ(readDefaultRoute("/sys/class/net")->interface, "qd0");
}

}  // namespace
}  // namespace quil::host
