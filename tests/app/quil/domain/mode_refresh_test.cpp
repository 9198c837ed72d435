#include "app/quil/domain/mode_refresh.h"

#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::FakeClock;

// A task that ends when the test completes `gate`, with its outcome.
template <typename T>
QCoro::Task<T> held(SharedFuture<T> gate) {
    co_return co_await gate;
}

// How a wait ended: its value, or the kind of error it raised.
template <typename T>
QString outcome(const SharedFuture<T>& future) {
    if (!future.isReady()) {
        return QStringLiteral("pending");
    }
    try {
        if constexpr (std::is_void_v<T>) {
            future.result();
            return QStringLiteral("done");
        } else {
            return QString::number(future.result());
        }
    } catch (const ModeRefreshCancelled&) {
        return QStringLiteral("cancelled");
    } catch (const AppError& error) {
        return QString::fromLatin1(error.kindName()) + QStringLiteral(": ") + error.message();
    }
}

TEST(ModeRefreshTest, WaitGivesTheTaskOutcomeWhileNotCancelled) {
    ModeRefresh token;
    Completer<int> value;
    auto waiting = test::startTask(token.wait(held(value.future())));
    FakeClock::drain();
    EXPECT_EQ(outcome(waiting), QStringLiteral("pending"));
    value.complete(7);
    FakeClock::drain();
    EXPECT_EQ(outcome(waiting), QStringLiteral("7"));

    Completer<void> failing;
    auto failed = test::startTask(token.wait(held(failing.future())));
    failing.fail(StateError(QStringLiteral("refused")));
    FakeClock::drain();
    EXPECT_EQ(outcome(failed), QStringLiteral("StateError: refused")) << "the task's own error passes through";
    EXPECT_FALSE(token.isCancelled());
}

// The cancellation ends the pending wait at once, while the task runs on, and tells whoever holds
// the token handed to the fetch; it happens once.
TEST(ModeRefreshTest, CancelEndsThePendingWaitAndFiresTheFetchTokenOnce) {
    ModeRefresh token;
    int fired = 0;
    auto registration = token.cancellation().onCancel([&fired] { ++fired; });
    Completer<int> value;
    auto waiting = test::startTask(token.wait(held(value.future())));
    FakeClock::drain();
    EXPECT_NO_THROW(token.check());

    token.cancel();
    token.cancel();
    FakeClock::drain();
    EXPECT_EQ(outcome(waiting), QStringLiteral("cancelled")) << "the task itself is still pending";
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(token.cancellation().isCancelled());
    EXPECT_TRUE(token.cancelled().isReady());
    EXPECT_THROW(token.check(), ModeRefreshCancelled);

    // A task that ends after the cancellation, with a value or an error, still counts as cancelled.
    value.complete(1);
    FakeClock::drain();
    EXPECT_EQ(outcome(waiting), QStringLiteral("cancelled"));
}

TEST(ModeRefreshTest, AnEndedTaskSeenAfterTheCancellationCountsAsCancelled) {
    const struct {
        const char* name;
        bool fails;
    } cases[] = {{"value", false}, {"error", true}};
    for (const auto& c : cases) {
        ModeRefresh token;
        Completer<int> value;
        auto waiting = test::startTask(token.wait(held(value.future())));
        FakeClock::drain();
        // Both complete before the wait resumes: the second check decides.
        if (c.fails) {
            value.fail(StateError(QStringLiteral("late")));
        } else {
            value.complete(3);
        }
        token.cancel();
        FakeClock::drain();
        EXPECT_EQ(outcome(waiting), QStringLiteral("cancelled")) << c.name;
    }
}

TEST(ModeRefreshTest, AWaitAfterTheCancellationRaisesAtOnce) {
    ModeRefresh token;
    token.cancel();
    Completer<int> ready;
    ready.complete(1);
    auto waiting = test::startTask(token.wait(held(ready.future())));
    FakeClock::drain();
    EXPECT_EQ(outcome(waiting), QStringLiteral("cancelled"));
}

}  // namespace
}  // namespace quil
