/*
 * Checks how PublicIpController reads the direct address and the tunnel's address from a
 * ScriptedPublicIpSource, where each lookup appears as a Completer that the test answers or fails
 * by hand. A FakeClock replaces real waiting, and draining it lets the controller take in a result
 * before the next check. The lists of started lookups and the count of cancels show what the
 * controller did, and its two values show what it made of the results. Thirty seconds is the limit
 * both for the pause after a failed refresh and for copying an address.
 */
#include "app/quil/domain/public_ip_controller.h"

#include "app/core/error/app_error.h"
#include "app/core/http/http_error.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_public_ip_source.h"

#include <gtest/gtest.h>

#include <vector>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::ScriptedPublicIpSource;

const QString kAddress = QStringLiteral("203.0.113.7");

// Drains after completing, so the controller has handled the result by the time the helper
// returns.
void answer(Completer<QString>& call, const QString& address) {
    call.complete(address);
    FakeClock::drain();
}

void fail(Completer<QString>& call) {
    call.fail(HttpException(HttpFailure::badStatus, QStringLiteral("IP unavailable"), 503));
    FakeClock::drain();
}

struct Lookups : ::testing::Test {
    Lookups() {
        listening = controller.addListener([this] { ++notifications; });
    }
    // Lookups a test left waiting end, so no coroutine outlives it.
    ~Lookups() override {
        for (auto* calls : {&source->direct, &source->vpn}) {
            for (auto& call : *calls) {
                call.fail(CancelledException(QStringLiteral("test over")));
            }
        }
        FakeClock::drain();
    }

    // The order of these members matters: the controller is built from the source and the clock,
    // so both are declared before it and destroyed after it.
    FakeClock clock;
    std::shared_ptr<ScriptedPublicIpSource> source = std::make_shared<ScriptedPublicIpSource>();
    PublicIpController controller{source, clock};
    Subscription listening;
    int notifications = 0;
};

TEST_F(Lookups, AFailedRefreshHoldsTheNextBackUntilTheRouteOrTheNetworkChanges) {
    // The arguments are whether the tunnel is up, the route's identifier and whether the route is
    // busy. With the tunnel up and not busy, a refresh reads both addresses.
    controller.routeChanged(true, QStringLiteral("route-a"), false);
    auto first = controller.refresh();
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::loading);
    EXPECT_EQ(controller.directValue().status(), PublicIpStatus::loading);
    ASSERT_EQ(source->vpn.size(), 1u);
    ASSERT_EQ(source->direct.size(), 1u) << "both reads start side by side";
    EXPECT_EQ(controller.refresh().state(), first.state()) << "a refresh in flight is shared";
    fail(source->vpn[0]);
    EXPECT_FALSE(first.isReady()) << "the refresh ends when both reads have";
    fail(source->direct[0]);
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::unavailable);
    EXPECT_EQ(controller.directValue().label(), QStringLiteral("Недоступен"));

    clock.advance(10s);
    // A refresh that is held back still returns a finished future, so a caller waiting on it is
    // not stuck.
    EXPECT_TRUE(controller.refresh().isReady());
    EXPECT_EQ(source->direct.size(), 1u) << "10 s after a failed refresh nothing runs";

    controller.routeChanged(true, QStringLiteral("route-b"), false);
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::idle);
    controller.refresh();
    EXPECT_EQ(source->direct.size(), 2u) << "a new route reads at once";
    answer(source->vpn[1], kAddress);
    answer(source->direct[1], kAddress);

    clock.advance(10s);
    // This time the last refresh succeeded, and its result still serves 10 s later. Announcing
    // route-b again does not discard it.
    controller.routeChanged(true, QStringLiteral("route-b"), false);
    controller.refresh();
    EXPECT_EQ(source->direct.size(), 2u) << "the same route again changes nothing";

    // No refresh() follows: the controller starts the new reads by itself.
    source->networkChanged();
    FakeClock::drain();
    EXPECT_EQ(source->direct.size(), 3u) << "a network change reads again at once";
    EXPECT_EQ(controller.directValue().status(), PublicIpStatus::loading);
    answer(source->vpn[2], kAddress);
    answer(source->direct[2], kAddress);

    const int cancels = source->cancels;
    // Unlike a change, a failure of the channel starts no reads. Both values fall back to idle and
    // the source is told once more to cancel.
    source->networkFailed();
    FakeClock::drain();
    EXPECT_EQ(source->direct.size(), 3u) << "a failing network channel only throws the readings away";
    EXPECT_EQ(controller.directValue().status(), PublicIpStatus::idle);
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::idle);
    EXPECT_EQ(source->cancels, cancels + 1);
}

TEST_F(Lookups, ThePauseRunsOutAfterThirtySeconds) {
    // No route was announced, so the direct read is the only one to end before the refresh counts
    // as failed.
    controller.refresh();
    fail(source->direct[0]);
    clock.advance(29s);
    controller.refresh();
    EXPECT_EQ(source->direct.size(), 1u);
    // Brings the total to exactly 30 s, at which the pause is already over; at 29 s it still held.
    clock.advance(1s);
    controller.refresh();
    EXPECT_EQ(source->direct.size(), 2u);
}

TEST_F(Lookups, ABusyRouteKeepsWhatTheLastInvalidationLeft) {
    // While the route is busy refresh() starts nothing and returns a finished future, so the
    // values stay as the route change set them: idle with the tunnel up, inactive with it down.
    controller.routeChanged(true, QStringLiteral("route-a"), true);
    EXPECT_TRUE(controller.refresh().isReady());
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::idle);
    EXPECT_EQ(controller.directValue().status(), PublicIpStatus::idle);

    // The identifier is the same as before. The tunnel flag alone is enough to count as a change
    // of route.
    controller.routeChanged(false, QStringLiteral("route-a"), true);
    EXPECT_TRUE(controller.refresh().isReady());
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::inactive);
    EXPECT_EQ(controller.directValue().status(), PublicIpStatus::idle);
    EXPECT_TRUE(source->direct.empty());
    EXPECT_TRUE(source->vpn.empty());
}

TEST_F(Lookups, WithTheTunnelDownOnlyTheDirectAddressIsRead) {
    controller.routeChanged(false, QStringLiteral("direct"), false);
    controller.refresh();
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::inactive);
    EXPECT_EQ(controller.vpnValue().label(), QStringLiteral("Отключён"));
    EXPECT_TRUE(source->vpn.empty());
    ASSERT_EQ(source->direct.size(), 1u);

    answer(source->direct[0], kAddress);
    // The value carries the time of its answer, which equals now() because the clock has not moved
    // since.
    EXPECT_EQ(controller.directValue(), PublicIpValue::available(kAddress, clock.now()));
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::inactive);
}

TEST_F(Lookups, AnAddressIsCopyableForThirtySeconds) {
    controller.routeChanged(true, QStringLiteral("route-a"), false);
    controller.refresh();
    EXPECT_FALSE(controller.copyable(true)) << "loading";
    answer(source->vpn[0], kAddress);
    fail(source->direct[0]);

    // The copy window follows the monotonic clock, whatever the wall clock does.
    clock.setWallTime(clock.now() - std::chrono::hours(1));
    clock.advance(29s);
    // The argument selects the address: true for the tunnel's, false for the direct one. At 29 s
    // the address can still be copied, and at exactly 30 s it no longer can.
    EXPECT_EQ(controller.copyable(true), kAddress);
    EXPECT_FALSE(controller.copyable(false)) << "unavailable";
    clock.advance(1s);
    EXPECT_FALSE(controller.copyable(true));
}

TEST_F(Lookups, ResultsOfAnEarlierRouteAreDropped) {
    controller.routeChanged(true, QStringLiteral("route-a"), false);
    auto refresh = controller.refresh();
    const int cancels = source->cancels;
    controller.invalidate();
    EXPECT_EQ(source->cancels, cancels + 1) << "the lookups in flight are stopped";
    const int before = notifications;
    // Both answers arrive after the invalidation. They end the old refresh, but they set no value
    // and notify nobody.
    answer(source->vpn[0], kAddress);
    answer(source->direct[0], kAddress);
    EXPECT_TRUE(refresh.isReady());
    EXPECT_EQ(controller.vpnValue().status(), PublicIpStatus::idle);
    EXPECT_EQ(controller.directValue().status(), PublicIpStatus::idle);
    EXPECT_EQ(notifications, before);

    controller.refresh();
    // Neither the pause after a failure nor the reuse of a good result applies, as the dropped
    // answers count as neither.
    EXPECT_EQ(source->direct.size(), 2u) << "the dropped refresh holds nothing back";
}

TEST_F(Lookups, NothingChangesOnceDisposed) {
    controller.refresh();
    controller.dispose();
    EXPECT_FALSE(source->listening());
    EXPECT_GE(source->cancels, 1);
    answer(source->direct[0], kAddress);
    // The value freezes as it was at disposal: the late answer does not move it on from loading,
    // and later route changes and refreshes start nothing.
    EXPECT_EQ(controller.directValue().status(), PublicIpStatus::loading);
    controller.routeChanged(true, QStringLiteral("route-a"), false);
    EXPECT_TRUE(controller.refresh().isReady());
    EXPECT_EQ(source->direct.size(), 1u);
}

}  // namespace
}  // namespace quil
