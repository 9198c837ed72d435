/*
 * Drives the statistics notifier in a Container whose running state and repository are set by
 * hand. Setting the switch changes the overridden serviceRunningProvider, upon which the notifier
 * either subscribes to the repository's stream or falls back to an empty message. The listener
 * records the uplink of what it is given, and the number of watchStats calls shows whether a
 * subscription was kept or made anew.
 */
#include "app/features/stats/notifier/stats_notifier.h"

#include "app/core/container/notifier_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/stats/data/stats_repository_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;

// The running state a test sets by hand.
class RunningSwitch : public Notifier<bool> {
public:
    bool build(CellRef) override { return false; }
    void set(bool value) { setState(value); }
};
const NotifierProvider<RunningSwitch> runningSwitch{"runningSwitch"};

QCoro::Task<bool> runningFromSwitch(CellRef ref) {
    // Watching, not just reading, ties this task to the switch, so a later set reaches the
    // notifier.
    co_return ref.watch(runningSwitch);
}

// Statistics the test pushes; errors do not end the stream.
class FakeStatsRepository final : public StatsRepository {
public:
    Stream<StatsResult> watchStats() override {
        ++watches;
        return source.stream();
    }
    StreamController<StatsResult> source;
    int watches = 0;
};

ncore::SystemInfo uplink(int64_t value) {
    ncore::SystemInfo info;
    info.set_uplink(value);
    return info;
}

class StatsNotifierTest : public ::testing::Test {
protected:
    void listen() {
        subscription = container.listen(
            statsNotifierProvider,
            [this](const AsyncValue<ncore::SystemInfo>*, const AsyncValue<ncore::SystemInfo>& next) {
                // States that carry no value are left out of the record.
                if (next.value()) {
                    seen.push_back(next.value()->uplink());
                    // A protobuf message with no field set takes zero bytes. This catches a
                    // message that has uplink 0 but some other field filled.
                    empties += next.value()->ByteSizeLong() == 0 ? 1 : 0;
                }
            },
            Delivery::immediately);
    }
    void setRunning(bool value) {
        container.notifier(runningSwitch)->set(value);
        // The running state passes through a task, so the notifier sees the change only after the
        // queued work has run.
        test::FakeClock::drain();
    }

    // The order of the members matters: the subscription goes first, then the container, and the
    // clock that the container uses as its scheduler goes last.
    test::FakeClock clock;
    std::shared_ptr<FakeStatsRepository> repository = std::make_shared<FakeStatsRepository>();
    Container container{{.overrides = {serviceRunningProvider.overrideWith(&runningFromSwitch),
                                       statsRepositoryProvider.overrideWithValue(repository)},
                         .scheduler = &clock}};
    std::vector<int64_t> seen;
    int empties = 0;
    Subscription subscription;
};

TEST_F(StatsNotifierTest, GivesOneEmptyMessageUntilConnectedThenFollowsTheCore) {
    listen();
    test::FakeClock::drain();
    EXPECT_EQ(seen, (std::vector<int64_t>{0}));
    EXPECT_EQ(empties, 1);
    EXPECT_EQ(repository->watches, 0);

    setRunning(true);
    repository->source.add(uplink(5));
    repository->source.add(Failed(StatsFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("x"))), {})));
    repository->source.add(uplink(9));
    EXPECT_EQ(repository->watches, 1);
    // The first 0 is from before the connection, 5 and 9 are the two messages, and the 0 between
    // them is the empty message given for the failure. The 9 shows that the subscription outlived
    // the failure.
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 5, 0, 9}));
    EXPECT_EQ(empties, 2);

    setRunning(false);
    EXPECT_EQ(seen.back(), 0);
    EXPECT_FALSE(repository->source.hasListener());
}

TEST_F(StatsNotifierTest, StaysTenSecondsAfterItsLastListener) {
    setRunning(true);
    listen();
    test::FakeClock::drain();
    ASSERT_EQ(repository->watches, 1);

    subscription.cancel();
    // Five seconds is within the ten that the notifier stays, so the next listener meets the same
    // subscription and the watch count remains one.
    clock.advance(5s);
    test::FakeClock::drain();
    listen();
    EXPECT_EQ(repository->watches, 1);
    EXPECT_TRUE(repository->source.hasListener());

    subscription.cancel();
    // Eleven seconds is past the limit: the cell is gone and has let go of the stream, and the
    // next listener causes a second watch.
    clock.advance(11s);
    test::FakeClock::drain();
    EXPECT_FALSE(container.exists(statsNotifierProvider));
    EXPECT_FALSE(repository->source.hasListener());
    listen();
    EXPECT_EQ(repository->watches, 2);
}

}  // namespace
}  // namespace quil
