/*
 * Tests the life of cells in a Container: made on first use, rebuilt when something they watch
 * changes, and disposed with the container or, for autoDispose cells, once unused. The providers
 * below count the runs of their factories in g_count, so a test can tell a kept value from a new
 * one. Time comes from a FakeClock passed as the scheduler, so delays pass when a test advances
 * it. Observers and captured variables are declared before the container, because its destructor
 * may still use them.
 */
#include "app/core/container/container.h"

#include "app/core/async/timing.h"
#include "app/core/container/future_provider.h"
#include "app/core/container/notifier_provider.h"
#include "app/core/container/provider.h"
#include "app/core/container/stream_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace std::chrono_literals;

namespace quil {
namespace {

// Counts how often each factory ran, so tests can tell "made once" from "made again".
struct Counters {
    int source = 0;
    int derived = 0;
    int derivedDisposed = 0;
    int future = 0;
    int delayed = 0;
    int delayedDisposed = 0;
};
// The providers below are constants whose factories capture nothing, so their counts live in a
// global. SetUp clears it, or the counts of one test would spill into the next.
Counters g_count;

// Tests compare the shared pointers to it, so a rebuilt cell shows as a different object.
struct Instance {
    int serial = 0;
};

const Provider<int> sourceProvider{"sourceProvider", [](CellRef) {
                                       ++g_count.source;
                                       return 1;
                                   }};

class Counter : public Notifier<int> {
public:
    int build(CellRef) override { return 0; }
    // The value differs after every call, so each increment is a real change for the cells that
    // watch it.
    void increment() { setState(state() + 1); }
};
const NotifierProvider<Counter> counterProvider{"counterProvider"};

const Provider<QString> derivedProvider{"derivedProvider", [](CellRef ref) {
                                            ++g_count.derived;
                                            const int value = ref.watch(counterProvider);
                                            // Runs when a build is replaced as well as when the
                                            // cell itself goes, so one rebuild already counts one
                                            // disposal.
                                            ref.onDispose([]() { ++g_count.derivedDisposed; });
                                            return QStringLiteral("count %1").arg(value);
                                        }};

const FutureProvider<int> answerProvider{"answerProvider", [](CellRef ref) -> QCoro::Task<int> {
                                             ++g_count.future;
                                             // The sleep runs on the container's scheduler, so it
                                             // ends when a test advances the FakeClock by a
                                             // second, not after a real second.
                                             co_await sleep(ref.scheduler(), 1s);
                                             co_return 42;
                                         }};

const Provider<std::shared_ptr<Instance>> delayedProvider{
    "delayedProvider",
    [](CellRef ref) {
        // An unused cell stays for ten more seconds before it is disposed; a listener that arrives
        // within that time finds the same instance.
        ref.disposeDelay(10s);
        ref.onDispose([]() { ++g_count.delayedDisposed; });
        return std::make_shared<Instance>(Instance{++g_count.delayed});
    },
    CellLifetime::autoDispose};

const Provider<int> failingProvider{"failingProvider", [](CellRef) -> int {
                                        throw StateError(QStringLiteral("override failingProvider"));
                                    }};

// The factory names the provider being defined. That works because it runs on a read, long after
// the constant has been initialized.
const Provider<int> loopProvider{"loopProvider", [](CellRef ref) { return ref.watch(loopProvider) + 1; }};

// Writes each event as one line of text, so a test can compare a whole sequence, order included.
class RecordingObserver : public CellObserver {
public:
    void didAddProvider(const ProviderBase& p, const QString& value) override {
        lines << QStringLiteral("add %1 %2").arg(p.name(), value);
    }
    void didUpdateProvider(const ProviderBase& p, const QString& previous, const QString& next) override {
        lines << QStringLiteral("update %1 %2 -> %3").arg(p.name(), previous, next);
    }
    void didDisposeProvider(const ProviderBase& p) override {
        lines << QStringLiteral("dispose %1").arg(p.name());
    }
    QStringList lines;
};

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override { g_count = {}; }
    test::FakeClock clock;
};

TEST_F(ContainerTest, MakesACellOnceAndAnOverrideReplacesItsFactory) {
    Container container({.scheduler = &clock});
    EXPECT_FALSE(container.exists(sourceProvider));
    EXPECT_EQ(container.read(sourceProvider), 1);
    EXPECT_EQ(container.read(sourceProvider), 1);
    EXPECT_EQ(g_count.source, 1);

    // The given value stands in for the factory, so the counter stays at the 1 left by the first
    // container, although both containers share it.
    Container overridden({.overrides = {sourceProvider.overrideWithValue(7)}, .scheduler = &clock});
    EXPECT_EQ(overridden.read(sourceProvider), 7);
    EXPECT_EQ(g_count.source, 1);
}

TEST_F(ContainerTest, AFailingBuildIsRethrownOnEveryRead) {
    Container container({.scheduler = &clock});
    // The second round shows that the first read does not use up the error.
    for (int i = 0; i < 2; ++i) {
        try {
            container.read(failingProvider);
            FAIL() << "read should throw";
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), "override failingProvider");
        }
    }
}

TEST_F(ContainerTest, AWatchedChangeRebuildsAndDisposesTheOldState) {
    Container container({.scheduler = &clock});
    QStringList heard;
    // The previous value comes as a pointer, which is null when there is none; the dash would show
    // that case in the recorded text.
    auto sub = container.listen(derivedProvider, [&](const QString* previous, const QString& next) {
        heard << (previous ? *previous : QStringLiteral("-")) + QStringLiteral("|") + next;
    });
    EXPECT_EQ(container.read(derivedProvider), "count 0");
    container.notifier(counterProvider)->increment();
    EXPECT_EQ(container.read(derivedProvider), "count 1");
    EXPECT_EQ(g_count.derived, 2);
    EXPECT_EQ(g_count.derivedDisposed, 1);
    // The first build is not reported to the listener, so the one entry is the step from 0 to 1.
    EXPECT_EQ(heard, QStringList{"count 0|count 1"});

    sub.cancel();
    // The counter still changes, but the cancelled subscription must not hear of it.
    container.notifier(counterProvider)->increment();
    EXPECT_EQ(heard.size(), 1);
}

TEST_F(ContainerTest, ImmediateDeliveryGivesTheCurrentStateFirst) {
    Container container({.scheduler = &clock});
    std::vector<std::pair<bool, int>> heard;
    auto sub = container.listen(
        counterProvider, [&](const int* previous, const int& next) { heard.emplace_back(previous != nullptr, next); },
        Delivery::immediately);
    container.notifier(counterProvider)->increment();
    // Immediate delivery calls the listener during listen with no previous value, giving {false,
    // 0}; the increment then gives {true, 1}.
    EXPECT_EQ(heard, (std::vector<std::pair<bool, int>>{{false, 0}, {true, 1}}));
}

TEST_F(ContainerTest, AnAutoDisposeCellKeepsItsInstanceForTheDelay) {
    Container container({.scheduler = &clock});
    auto noop = [](const std::shared_ptr<Instance>*, const std::shared_ptr<Instance>&) {};

    auto sub = container.listen(delayedProvider, noop);
    const auto first = container.read(delayedProvider);
    sub.cancel();
    // Half of the ten seconds pass before a new listener comes, and its arrival must call off the
    // pending disposal.
    clock.advance(5s);
    sub = container.listen(delayedProvider, noop);
    EXPECT_EQ(container.read(delayedProvider), first);
    EXPECT_EQ(g_count.delayedDisposed, 0);

    sub.cancel();
    // The delay counts from the latest departure. Fourteen seconds have passed since the first
    // cancel but nine since this one, so the cell must still exist.
    clock.advance(9s);
    EXPECT_TRUE(container.exists(delayedProvider));
    clock.advance(2s);  // 11 s after the listener left
    EXPECT_FALSE(container.exists(delayedProvider));
    EXPECT_EQ(g_count.delayedDisposed, 1);
    sub = container.listen(delayedProvider, noop);
    // The test still holds first, so its address cannot be used again and a different pointer
    // really means a new instance.
    EXPECT_NE(container.read(delayedProvider), first);
    EXPECT_EQ(g_count.delayed, 2);
}

TEST_F(ContainerTest, AFutureCellSharesOneRunAmongItsWaiters) {
    Container container({.scheduler = &clock});
    // This read starts the run; the two futures taken below must join it and not start their own.
    EXPECT_TRUE(container.read(answerProvider).isLoading());
    auto a = test::startTask(container.future(answerProvider).task());
    auto b = test::startTask(container.future(answerProvider).task());
    clock.advance(1s);
    EXPECT_EQ(test::waitReady(a), 42);
    EXPECT_EQ(test::waitReady(b), 42);
    EXPECT_EQ(g_count.future, 1);
    EXPECT_EQ(container.read(answerProvider).requireValue(), 42);
}

TEST_F(ContainerTest, AFutureCellHoldsItsError) {
    Container container({.overrides = {answerProvider.overrideWith([](CellRef) -> QCoro::Task<int> {
                             throw TimeoutException(QStringLiteral("too slow"));
                             // Never reached, but co_return makes the lambda a coroutine. Without
                             // it the exception would leave the call itself instead of ending up
                             // in the task.
                             co_return 0;
                         })},
                         .scheduler = &clock});
    auto waited = test::startTask(container.future(answerProvider).task());
    // Moves no time, but lets work that is already due run.
    clock.advance(0s);
    EXPECT_THROW(test::waitReady(waited), TimeoutException);
    EXPECT_TRUE(container.read(answerProvider).hasError());
    // requireValue rethrows the stored error with its own type, so callers can catch it
    // specifically.
    EXPECT_THROW(container.read(answerProvider).requireValue(), TimeoutException);
}

TEST_F(ContainerTest, RetryIfFailedBuildsAgainOnlyACellThatFailed) {
    // The factory captures nothing, so the count has static storage. It is assigned separately
    // because a static initializer would run just once, even if the test is repeated in one
    // process.
    static int failures = 0;
    failures = 1;
    const Provider<int> flaky{"flaky", [](CellRef) -> int {
                                  // The first build sees 1, throws and leaves 0; the second sees 0
                                  // and returns 5.
                                  if (failures-- > 0) {
                                      throw StateError(QStringLiteral("not yet"));
                                  }
                                  return 5;
                              }};
    Container container({.overrides = {answerProvider.overrideWith([](CellRef) -> QCoro::Task<int> {
                             // The first run fails and the second succeeds, so a count of 2 at the
                             // end means exactly one retry took place.
                             if (++g_count.future == 1) {
                                 throw TimeoutException(QStringLiteral("too slow"));
                             }
                             co_return 42;
                         })},
                         .scheduler = &clock});
    container.retryIfFailed(flaky);
    EXPECT_FALSE(container.exists(flaky)) << "a cell that was never made is left to its first use";

    EXPECT_THROW(container.read(flaky), StateError);
    container.retryIfFailed(flaky);
    EXPECT_EQ(container.read(flaky), 5);

    EXPECT_THROW(test::runTask(container.future(answerProvider).task()), TimeoutException);
    container.retryIfFailed(answerProvider);
    EXPECT_EQ(test::runTask(container.future(answerProvider).task()), 42);
    EXPECT_EQ(container.read(sourceProvider), 1);
    // Both cells hold a value by now, so these retries must leave them alone and the counts below
    // stay as they are.
    container.retryIfFailed(answerProvider);
    container.retryIfFailed(sourceProvider);
    EXPECT_EQ(g_count.future, 2);
    EXPECT_EQ(g_count.source, 1);
}

TEST_F(ContainerTest, AStreamCellFollowsItsStream) {
    // The factory captures this controller by reference, so it is declared before the container
    // and outlives it.
    StreamController<int> source;
    const StreamProvider<int> streamProvider{"streamProvider",
                                             [&source](CellRef) { return source.stream(); }};
    Container container({.scheduler = &clock});
    auto first = test::startTask(container.future(streamProvider).task());
    EXPECT_TRUE(container.read(streamProvider).isLoading());
    source.add(3);
    source.add(4);
    // The future is settled by the first event and keeps the 3, while the cell's state has moved
    // on to 4.
    EXPECT_EQ(test::waitReady(first), 3);
    EXPECT_EQ(*container.read(streamProvider).value(), 4);
    source.addError(ErrorPtr::make(StateError(QStringLiteral("broken"))));
    // An error on the stream puts the cell in the error state even though it has had values
    // before.
    EXPECT_TRUE(container.read(streamProvider).hasError());
}

TEST_F(ContainerTest, TheObserverSeesAddUpdateAndDisposeInOrder) {
    RecordingObserver observer;
    {
        Container container({.scheduler = &clock, .observer = &observer});
        auto sub = container.listen(derivedProvider, [](const QString*, const QString&) {});
        container.notifier(counterProvider)->increment();
        sub.cancel();
    }
    // The derived cell watches the counter while it is being built, so the counter is added first
    // and also updated first. At the end the order turns round: a dependent goes before the cell
    // it watches. The block above ends the container so that these last lines are written before
    // the comparison.
    EXPECT_EQ(observer.lines.join('\n').toStdString(),
              "add counterProvider 0\n"
              "add derivedProvider count 0\n"
              "update counterProvider 0 -> 1\n"
              "update derivedProvider count 0 -> count 1\n"
              "dispose derivedProvider\n"
              "dispose counterProvider");
}

TEST_F(ContainerTest, AnUnusedAutoDisposeCellGoesAndItsListensEnd) {
    const Provider<int> watcherProvider{"watcherProvider",
                                        [](CellRef ref) {
                                            // The subscription is not kept here; it belongs to the
                                            // cell, so it must not hold the cell alive or outlast
                                            // it.
                                            ref.listen(counterProvider, [](const int*, const int&) {});
                                            return ref.watch(sourceProvider);
                                        },
                                        CellLifetime::autoDispose};
    RecordingObserver observer;
    Container container({.scheduler = &clock, .observer = &observer});
    // A plain read gives the value without becoming a listener, so the cell is unused right
    // afterwards and goes as soon as due work runs.
    EXPECT_EQ(container.read(watcherProvider), 1);
    clock.advance(0s);
    EXPECT_FALSE(container.exists(watcherProvider));
    EXPECT_TRUE(observer.lines.contains("dispose watcherProvider"));
}

TEST_F(ContainerTest, AKeepAliveLinkHoldsAnUnusedCellUntilItCloses) {
    std::optional<KeepAliveLink> link;
    const Provider<int> heldProvider{"heldProvider",
                                     [&link](CellRef ref) {
                                         // The factory hands the link out to the test, which then
                                         // decides how long the cell lives.
                                         link.emplace(ref.keepAlive());
                                         return 5;
                                     },
                                     CellLifetime::autoDispose};
    Container container({.scheduler = &clock});
    EXPECT_EQ(container.read(heldProvider), 5);
    // Without the link the cell would be gone by now, like the one in the previous test.
    clock.advance(1s);
    EXPECT_TRUE(container.exists(heldProvider));
    // Emptying the optional destroys the link, and that closes it.
    link.reset();
    clock.advance(0s);
    EXPECT_FALSE(container.exists(heldProvider));
}

TEST_F(ContainerTest, ACellRebuiltDuringItsDelayIsStillDisposedAfterIt) {
    const Provider<int> statsProvider{"statsProvider",
                                      [](CellRef ref) {
                                          ref.disposeDelay(10s);
                                          return ref.watch(counterProvider);
                                      },
                                      CellLifetime::autoDispose};
    Container container({.scheduler = &clock});
    auto sub = container.listen(statsProvider, [](const int*, const int&) {});
    sub.cancel();
    clock.advance(5s);
    // Halfway through the delay a watched cell changes, and the read below makes sure the cell is
    // rebuilt. The new build must not make it forget that nobody listens.
    container.notifier(counterProvider)->increment();
    EXPECT_EQ(container.read(statsProvider), 1);
    // Eleven seconds are more than the delay even if it began anew with the rebuild, so the check
    // does not depend on which moment counts.
    clock.advance(11s);
    EXPECT_FALSE(container.exists(statsProvider));
}

TEST_F(ContainerTest, ListensOfACellEndWithItsBuild) {
    std::vector<int> heard;
    const Provider<int> followerProvider{"followerProvider", [&heard](CellRef ref) {
                                             ref.listen(counterProvider,
                                                        [&heard](const int*, const int& next) { heard.push_back(next); });
                                             return ref.watch(counterProvider);
                                         }};
    Container container({.scheduler = &clock});
    container.read(followerProvider);
    container.notifier(counterProvider)->increment();
    // The first build's listen hears the 1, and then the follower is rebuilt with a fresh listen.
    // The starting 0 is absent because a listen without immediate delivery reports changes.
    EXPECT_EQ(heard, std::vector<int>{1});
    // Each change rebuilds the follower: listens of the old builds must not add up.
    container.notifier(counterProvider)->increment();
    // Had the first build's listen survived, the second change would have been heard twice, giving
    // 1, 2, 2.
    EXPECT_EQ(heard, (std::vector<int>{1, 2}));
}

TEST_F(ContainerTest, ADependentOfAFutureCellRebuildsWhenItLoads) {
    const Provider<QString> labelProvider{"labelProvider", [](CellRef ref) {
                                              // Watches the state of the future cell, not its
                                              // result, so the label is first built while the
                                              // answer is loading and again when it has arrived.
                                              const auto answer = ref.watch(answerProvider);
                                              return answer.hasValue() ? QString::number(*answer.value())
                                                                       : QStringLiteral("loading");
                                          }};
    Container container({.scheduler = &clock});
    EXPECT_EQ(container.read(labelProvider), "loading");
    clock.advance(1s);
    EXPECT_EQ(container.read(labelProvider), "42");
}

TEST_F(ContainerTest, ACellThatNeedsItselfIsAStateError) {
    Container container({.scheduler = &clock});
    // The factory asks for its own cell while that cell is being built; this must end in an error
    // and not in endless recursion.
    EXPECT_THROW(container.read(loopProvider), StateError);
}

TEST_F(ContainerTest, WorkOfADisposedCellEndsHarmlessly) {
    // Both are declared outside the block so that they outlive the container and its cells.
    std::shared_ptr<Counter> counter;
    SharedFuture<int> pending;
    {
        Container container({.scheduler = &clock});
        counter = container.notifier(counterProvider);
        pending = container.future(answerProvider);
    }
    // A disposed notifier refuses a state change with an error that its caller can catch.
    EXPECT_THROW(counter->increment(), StateError);
    // The sleep waits on the fixture's clock, which is still alive, so the run that was under way
    // finishes and its waiter gets the value.
    clock.advance(1s);
    EXPECT_EQ(test::waitReady(pending), 42);
}

}  // namespace
}  // namespace quil
