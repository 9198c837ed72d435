// The whole road from a mode of the service's subscription to a running tunnel and back, with
// the real parts: the mode configuration builder over the in-process stand-in core, the profile
// repository writing the active profile's file, the connection repository starting the worker
// core through the host's helper channel and the real helper (in private namespaces, as root),
// the connection status and the statistics cell, then the disconnect and the helper's clean-up.
#include "app/features/connection/data/connection_repository_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "tests/support/async_test_util.h"
#include "tests/support/connect_road.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::HelperSandbox;
using test::runTask;

TEST(ConnectRoadTest, AModeOfTheServiceSubscriptionRunsTheMachineThroughTheTunnelAndBack) {
    if (!HelperSandbox::inside()) {
        if (const auto reason = HelperSandbox::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(HelperSandbox::runInside(
                      {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}),
                  0);
        return;
    }

    test::ConnectRoad road;
    Container& container = road.container();
    const ProfileEntity profile = road.writeActiveProfile(road.modeConfiguration());

    std::vector<ConnectionStatus> seen;
    Subscription statuses = container.listen(
        connectionNotifierProvider,
        [&seen](const auto*, const auto& next) {
            if (next.hasValue()) {
                seen.push_back(*next.value());
            }
        },
        Delivery::immediately);

    auto connection = container.read(connectionRepositoryProvider);
    const auto connected = runTask(connection->connect(profile, false, {}));
    ASSERT_TRUE(connected) << connected.error().toString().toStdString();
    test::waitUntil([&] { return !seen.empty() && seen.back() == ConnectionStatus::connected(); });
    EXPECT_EQ(HelperSandbox::tunnelInterfaces().size(), 1u);
    EXPECT_EQ(HelperSandbox::dnsEntries(), 1u);
    EXPECT_TRUE(test::waitReady(container.future(serviceRunningProvider)));

    // The worker core's statistics reach the statistics cell while connected.
    std::optional<ncore::SystemInfo> figures;
    Subscription stats = container.listen(
        statsNotifierProvider,
        [&figures](const auto*, const auto& next) {
            if (next.hasValue() && next.value()->ByteSizeLong() > 0) {
                figures = *next.value();
            }
        },
        Delivery::immediately);
    test::waitUntil([&] { return figures.has_value(); });

    const auto session = HelperSandbox::sessionFolders();
    const auto stopped = runTask(connection->disconnect());
    ASSERT_TRUE(stopped) << stopped.error().toString().toStdString();
    test::waitUntil([&] { return seen.back() == ConnectionStatus::disconnected(); });
    EXPECT_EQ(HelperSandbox::dnsEntries(), 0u) << "DNS entry left";
    EXPECT_TRUE(HelperSandbox::tunnelInterfaces().empty()) << "tunnel interface left";
    EXPECT_TRUE(HelperSandbox::sessionFolders().empty()) << "session folder left";
    EXPECT_FALSE(session.empty());
}

}  // namespace
}  // namespace quil
