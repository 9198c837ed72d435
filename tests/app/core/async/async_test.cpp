/*
 * Exercises the async building blocks: shared futures, timing, the serial queue, spawned tasks,
 * main-thread posting and streams. Time is driven by hand: a fake clock moves only on advance, and
 * drain lets posted work run, so each test decides when a waiting coroutine may go on. Tests that
 * replace the global error handler put the former one back before they end.
 */
#include "app/core/async/main_thread.h"
#include "app/core/async/serial_queue.h"
#include "app/core/async/spawn.h"
#include "app/core/async/stream.h"
#include "app/core/async/timing.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QPointer>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

TEST(SharedFutureTest, ManyWaitersShareOneOutcome) {
    Completer<int> completer;
    // The future is a parameter, not a capture: the lambda object is gone after this statement,
    // while parameters live on in the coroutine's frame.
    auto a = test::startTask([](SharedFuture<int> f) -> QCoro::Task<int> { co_return co_await f; }(completer.future()));
    auto b = test::startTask([](SharedFuture<int> f) -> QCoro::Task<int> { co_return co_await f; }(completer.future()));
    EXPECT_FALSE(a.isReady());
    EXPECT_TRUE(completer.complete(7));
    EXPECT_FALSE(completer.complete(8)) << "the first completion wins";
    // The results are read after a drain, which gives both waiters the chance to resume through
    // the event loop.
    FakeClock::drain();
    EXPECT_EQ(a.result(), 7);
    EXPECT_EQ(b.result(), 7);
}

TEST(SharedFutureTest, ErrorReachesEveryWaiterWithItsKind) {
    Completer<int> completer;
    // The failure comes before anyone waits, so it has to be kept for a later waiter, with its
    // type intact.
    completer.fail(FormatException(QStringLiteral("bad")));
    EXPECT_THROW(test::runTask(completer.future().task()), FormatException);
}

TEST(SharedFutureTest, CompletionFromAnotherThreadResumesOnTheEventLoop) {
    Completer<int> completer;
    auto waiter = test::startTask([](SharedFuture<int> f) -> QCoro::Task<bool> {
        co_await f;
        co_return isMainThread();
    }(completer.future()));
    // The worker is joined before the loop is drained. Had completion resumed the waiter directly,
    // it would have run on the worker and isMainThread would be false.
    std::thread worker([completer]() mutable { completer.complete(1); });
    worker.join();
    FakeClock::drain();
    ASSERT_TRUE(waiter.isReady());
    EXPECT_TRUE(waiter.result());
}

TEST(SharedFutureTest, ACompletedFutureIsReadyWithItsValue) {
    const auto seven = SharedFuture<int>::completed(7);
    EXPECT_TRUE(seven.isReady());
    EXPECT_EQ(test::runTask(seven.task()), 7);
    EXPECT_TRUE(SharedFuture<void>::completed().isReady());
}

TEST(TimingTest, SleepWakesOnlyWhenFakeTimeReachesTheDelay) {
    FakeClock clock;
    auto slept = test::startTask(sleep(clock, 10s));
    // One millisecond short of the 10 s, so a wake-up that comes early shows here.
    clock.advance(9999ms);
    EXPECT_FALSE(slept.isReady());
    clock.advance(1ms);
    EXPECT_TRUE(slept.isReady());
    EXPECT_FALSE(slept.hasError());
}

TEST(TimingTest, CancelledSleepThrowsAndLeavesNoTimer) {
    FakeClock clock;
    CancellationSource source;
    auto slept = test::startTask(sleep(clock, 10s, source.token()));
    // Cancelling takes effect with no fake time passing, and the timer due at 10 s must be gone as
    // well.
    source.cancel();
    FakeClock::drain();
    ASSERT_TRUE(slept.isReady());
    EXPECT_THROW(slept.result(), CancelledException);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(TimingTest, WithTimeoutGivesTheValueOrATimeoutException) {
    FakeClock clock;
    Completer<int> slow;
    // The future never completes, so only the 5 s limit can end the wait. The label opens the
    // error's message.
    auto timed = test::startTask(withTimeout(slow.future(), 5s, clock, QStringLiteral("hello")));
    clock.advance(5s);
    ASSERT_TRUE(timed.isReady());
    try {
        timed.result();
        FAIL() << "expected a time-out";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("hello timed out after 5000 ms"));
    }

    Completer<int> quick;
    // The answer arrives with the full 5 s still to run, so the count below shows whether the
    // timer was removed or merely ran out.
    auto answered = test::startTask(withTimeout(quick.future(), 5s, clock));
    quick.complete(3);
    FakeClock::drain();
    EXPECT_EQ(answered.result(), 3);
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the time-out timer goes with the wait";
}

TEST(SerialQueueTest, JobsRunInOrderAndAFailureStaysWithItsCaller) {
    FakeClock clock;
    SerialQueue queue;
    std::vector<int> order;
    // An id is noted when its job starts, not when it ends. The parameters are copied into the
    // inner lambda because a queued job may start long after this call has returned.
    auto job = [&](int id, Duration delay, bool fail) {
        return queue.run<int>([&, id, delay, fail]() -> QCoro::Task<int> {
            order.push_back(id);
            co_await sleep(clock, delay);
            if (fail) {
                throw StateError(QStringLiteral("job failed"));
            }
            co_return id;
        });
    };
    auto first = test::startTask(job(1, 3s, false));
    auto second = test::startTask(job(2, 1s, true));
    auto third = test::startTask(job(3, 1s, false));
    // Only the first job has started; the others wait although they were submitted too.
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_FALSE(queue.isIdle());
    // Run one after another, the jobs occupy 0 to 3 s, 3 to 4 s and 4 to 5 s. This single advance
    // must therefore also serve sleeps that begin while it is under way.
    clock.advance(5s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(first.result(), 1);
    EXPECT_THROW(second.result(), StateError);
    EXPECT_EQ(third.result(), 3);
    EXPECT_TRUE(queue.isIdle());
}

TEST(SpawnTest, EscapedErrorIsReportedNotLost) {
    std::vector<QString> seen;
    // The handler is global, so the former one is kept and restored at the end.
    auto previous = setUncaughtErrorHandler([&](const ErrorPtr& e) { seen.push_back(e->message()); });
    FakeClock clock;
    spawn([](Scheduler& s) -> QCoro::Task<void> {
        co_await sleep(s, 1s);
        throw StateError(QStringLiteral("escaped"));
    }(clock));
    EXPECT_TRUE(seen.empty());
    // The error is thrown only after the sleep, when no caller is left to receive it.
    clock.advance(1s);
    EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("escaped")});
    setUncaughtErrorHandler(std::move(previous));
}

TEST(SpawnTest, ForeignExceptionIsWrappedOnce) {
    ErrorPtr seen;
    auto previous = setUncaughtErrorHandler([&](const ErrorPtr& e) { seen = e; });
    // Nothing is drained before the handler is restored, so the error must be reported during the
    // spawn call itself.
    spawn([]() -> QCoro::Task<void> {
        throw std::runtime_error("boom");
        // Never reached, but its presence makes the lambda a coroutine.
        co_return;
    }());
    setUncaughtErrorHandler(std::move(previous));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->message(), QStringLiteral("boom"));
    EXPECT_EQ(seen->kindName(), "std::runtime_error");
}

TEST(SpawnTest, TaskChecksItsOwnerAfterEachAwait) {
    FakeClock clock;
    auto* owner = new QObject();
    bool touched = false;
    // A QPointer turns null when its object is deleted, so the task can test it after waking; a
    // plain pointer would dangle.
    spawn([](QPointer<QObject> self, Scheduler& s, bool& touched) -> QCoro::Task<void> {
        co_await sleep(s, 1s);
        if (!self) {
            co_return;
        }
        touched = true;
    }(owner, clock, touched));
    delete owner;
    clock.advance(1s);
    EXPECT_FALSE(touched);
}

// Posts itself again while `going` holds, counting its runs.
void repost(std::shared_ptr<bool> going, std::shared_ptr<int> runs) {
    // Counted before the flag is looked at, so the run that finds it cleared still counts and
    // posts nothing more.
    ++*runs;
    if (*going) {
        postToMainThread([going, runs]() { repost(going, runs); });
    }
}

TEST(MainThreadTest, PostedJobsRunToTheirEndOrUntilTheBound) {
    // Clears jobs left by earlier tests, which would otherwise use up part of the bound.
    FakeClock::drain();
    // A chain in which each job posts the next, as answers, futures and resumed coroutines do.
    int ran = 0;
    std::function<void(int)> chain = [&](int left) {
        ++ran;
        if (left > 0) {
            postToMainThread([&chain, left]() { chain(left - 1); });
        }
    };
    // Runs with 49 down to 0 left, which makes 50 runs.
    postToMainThread([&chain]() { chain(49); });
    EXPECT_TRUE(runPostedJobs(1000));
    EXPECT_EQ(ran, 50);

    // Work that keeps posting itself holds the exit only as long as the bound.
    auto going = std::make_shared<bool>(true);
    auto runs = std::make_shared<int>(0);
    postToMainThread([going, runs]() { repost(going, runs); });
    EXPECT_FALSE(runPostedJobs(10));
    EXPECT_GE(*runs, 1);
    EXPECT_LE(*runs, 10);
    *going = false;
    // The job still queued runs once more, finds the flag cleared and posts nothing, so the queue
    // empties and the result is true.
    EXPECT_TRUE(runPostedJobs(10));
}

TEST(StreamTest, ControllerBroadcastsAndForgetsCancelledListeners) {
    StreamController<int> controller;
    int listens = 0, cancels = 0;
    // The hooks tell of the first listener arriving and the last one leaving, so two listeners
    // still give one call each.
    controller.setOnListen([&] { ++listens; });
    controller.setOnCancel([&] { ++cancels; });
    std::vector<int> a, b;
    auto subA = controller.stream().listen([&](const int& v) { a.push_back(v); });
    auto subB = controller.stream().listen([&](const int& v) { b.push_back(v); });
    controller.add(1);
    subA.cancel();
    controller.add(2);
    subB.cancel();
    // Adding with nobody listening is allowed, and the item is dropped.
    controller.add(3);
    EXPECT_EQ(a, std::vector<int>{1});
    EXPECT_EQ(b, (std::vector<int>{1, 2}));
    EXPECT_EQ(listens, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(controller.hasListener());
}

TEST(StreamTest, MapWhereAndErrorsFlowWithoutEndingTheStream) {
    StreamController<int> controller;
    std::vector<QString> seen;
    bool done = false;
    auto sub = controller.stream()
                   .where([](int v) { return v % 2 == 0; })
                   .map([](int v) { return QString::number(v * 10); })
                   .listen([&](const QString& v) { seen.push_back(v); },
                           [&](const ErrorPtr& e) { seen.push_back(QStringLiteral("error:") + e->message()); },
                           [&] { done = true; });
    // The filter drops 1 before it reaches the map, while 2 and 4 become "20" and "40". The error
    // bypasses both steps and keeps its place between them.
    controller.add(1);
    controller.add(2);
    controller.addError(ErrorPtr::make(StateError(QStringLiteral("x"))));
    controller.add(4);
    controller.close();
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("20"), QStringLiteral("error:x"), QStringLiteral("40")}));
    EXPECT_TRUE(done);
    EXPECT_FALSE(sub.isActive());
}

TEST(StreamTest, FirstGivesTheFirstItemOrThrows) {
    EXPECT_EQ(test::runTask(Stream<int>::fromValues({5, 6}).first()), 5);
    // A stream that ends without an item gives a StateError, while a stream's own error keeps its
    // type.
    EXPECT_THROW(test::runTask(Stream<int>::empty().first()), StateError);
    EXPECT_THROW(test::runTask(Stream<int>::error(ErrorPtr::make(FormatException(QStringLiteral("f")))).first()),
                 FormatException);
}

TEST(StreamTest, FirstStopsListeningToAStreamThatAnswersWhileItIsListenedTo) {
    StreamController<int> later;
    // Replays a value at once and stays open for more, as a replaying status stream does.
    Stream<int> replaying([&later](SinkPtr<int> sink) -> Stream<int>::Canceller {
        // The item arrives while listen is still running, before the canceller below has been
        // returned, so first has its answer before it has anything to cancel with.
        sink->add(1);
        // Held by the canceller, since a subscription that is destroyed stops listening.
        auto forwarded = std::make_shared<Subscription>(later.stream().listen([sink](const int& v) { sink->add(v); }));
        return [forwarded]() { forwarded->cancel(); };
    });
    EXPECT_EQ(test::runTask(replaying.first()), 1);
    // Shows that the canceller ran even though the answer came early.
    EXPECT_FALSE(later.hasListener());
}

TEST(StreamTest, DestroyingTheSubscriptionCancelsTheProducer) {
    bool cancelled = false;
    Stream<int> stream([&](SinkPtr<int>) -> Stream<int>::Canceller { return [&] { cancelled = true; }; });
    {
        // No call to cancel: leaving the scope destroys the subscription, and that alone must stop
        // the producer.
        auto sub = stream.listen([](const int&) {});
        EXPECT_FALSE(cancelled);
    }
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace quil
