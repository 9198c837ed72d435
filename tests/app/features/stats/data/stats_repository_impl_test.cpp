/*
 * Checks that watchStats hands errors to its listener as failure values in the stream, first with
 * no core set up and then when a gRPC error comes after a good message.
 */
#include "app/features/stats/data/stats_repository_impl.h"

#include "app/features/stats/data/stats_repository_provider.h"
#include "tests/support/core_service_harness.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(StatsRepositoryImplTest, TheCoresErrorsBecomeFailureValues) {
    test::CoreServiceHarness harness;
    const auto repository = harness.container->read(statsRepositoryProvider);
    std::vector<StatsRepository::StatsResult> results;
    auto record = [&results](const StatsRepository::StatsResult& result) { results.push_back(result); };

    // Before the core was set up there is no client to ask.
    Subscription early = repository->watchStats().listen(record);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].has_value());
    EXPECT_TRUE(results[0].error().toString().startsWith(
        QStringLiteral("StatsFailure.unexpected(error: StateError: VPN core is not set up")));

    harness.initCore();
    // The early subscription is still open and writes to the same vector, so the size of two below
    // also shows that it adds nothing once the core is set up.
    results.clear();
    Subscription live = repository->watchStats().listen(record);
    ncore::SystemInfo info;
    info.set_uplink(7);
    harness.core->foreground->systemInfoStream.add(info);
    harness.core->foreground->systemInfoStream.failWithGrpc(GrpcError::kUnavailable);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->uplink(), 7);
    EXPECT_FALSE(results[1].has_value());
}

}  // namespace
}  // namespace quil
