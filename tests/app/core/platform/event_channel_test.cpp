/*
 * Runs an event channel against a scripted native host and checks what crosses between the two:
 * listen, values, errors, the native end and cancel. Collected objects subscribe to the fixture's
 * one stream, the host sends on the same channel name, and FakeClock::drain() runs the queued work
 * in between. The host's replies to listen and cancel are scripted before the first subscription,
 * and results are checked after a drain, since delivery is not immediate.
 */
#include "app/core/platform/event_channel.h"

#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;

const QString kNetwork = QStringLiteral("local.tarsen.quilvpn/public-ip-network");

// Sorts what a stream delivers into values, errors and the end. The callbacks capture this, so an
// object must stay in place and outlive its subscription; the tests declare it before the
// Subscription for that reason.
struct Collected {
    std::vector<Json> values;
    std::vector<ErrorPtr> errors;
    bool done = false;

    Subscription listenTo(const Stream<Json>& stream) {
        return stream.listen([this](const Json& v) { values.push_back(v); },
                             [this](const ErrorPtr& e) { errors.push_back(e); },
                             [this]() { done = true; });
    }
};

class EventChannelTest : public ::testing::Test {
protected:
    FakeClock clock;
    // Members are built in declaration order: the host needs the clock and the stream needs the
    // host, so they cannot be reordered.
    FakeNativeHost host{clock};
    // The EventChannel is a temporary that is gone once this initialiser ends, so the stream has
    // to work without it.
    Stream<Json> stream =
        EventChannel(kNetwork, host).receiveBroadcastStream(Json{{"scope", "all"}});
};

TEST_F(EventChannelTest, ListenersShareOneNativeSubscription) {
    host.acceptListeners(kNetwork);
    Collected a;
    Collected b;
    auto subA = a.listenTo(stream);
    auto subB = b.listenTo(stream);
    FakeClock::drain();
    const auto listens = host.calls(kNetwork, QStringLiteral("listen"));
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].arguments, (Json{{"scope", "all"}}));

    host.sendEvent(kNetwork, Json{{"path", 1}});
    host.sendEventError(kNetwork, PlatformException(QStringLiteral("OFFLINE")));
    // Null is an ordinary event value and not the end of the stream, so it shows up as the second
    // value below, after the object.
    host.sendEvent(kNetwork, nullptr);
    FakeClock::drain();
    EXPECT_EQ(a.values, (std::vector<Json>{Json{{"path", 1}}, nullptr}));
    EXPECT_EQ(b.values, a.values);
    ASSERT_EQ(a.errors.size(), 1u);
    ASSERT_NE(a.errors[0].as<PlatformException>(), nullptr);
    EXPECT_EQ(a.errors[0].as<PlatformException>()->code(), QStringLiteral("OFFLINE"));
    EXPECT_FALSE(a.done) << "an error does not end the stream";

    subA.cancel();
    FakeClock::drain();
    EXPECT_TRUE(host.isListening(kNetwork)) << "one listener is left";
    subB.cancel();
    FakeClock::drain();
    EXPECT_FALSE(host.isListening(kNetwork));
    EXPECT_EQ(host.calls(kNetwork, QStringLiteral("cancel")).size(), 1u);

    // Nobody listens any more, so this value must not be added to the two that b already holds.
    host.sendEvent(kNetwork, 5);
    FakeClock::drain();
    EXPECT_EQ(b.values.size(), 2u) << "events after the cancel are dropped";
}

TEST_F(EventChannelTest, NativeEndClosesTheStreamWithoutACancel) {
    host.acceptListeners(kNetwork);
    Collected a;
    auto sub = a.listenTo(stream);
    FakeClock::drain();
    host.endEvents(kNetwork);
    FakeClock::drain();
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(sub.isActive());
    // The native side ended the stream itself, so there is nothing left to cancel there, and the
    // app's handler for the channel is gone too.
    EXPECT_TRUE(host.calls(kNetwork, QStringLiteral("cancel")).empty());
    EXPECT_FALSE(host.hasAppHandler(kNetwork));
}

TEST_F(EventChannelTest, RefusedListenReachesTheListenerAsAnError) {
    host.fail(kNetwork, QStringLiteral("listen"), PlatformException(QStringLiteral("DENIED")));
    host.answer(kNetwork, QStringLiteral("cancel"), nullptr);
    Collected refused;
    auto sub = refused.listenTo(stream);
    FakeClock::drain();
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_NE(refused.errors[0].as<PlatformException>(), nullptr);

    // This host has no script for listen, so the call ends as a missing handler and not as a
    // platform error.
    FakeNativeHost bare(clock);
    bare.answer(kNetwork, QStringLiteral("cancel"), nullptr);
    Collected missing;
    auto other = missing.listenTo(EventChannel(kNetwork, bare).receiveBroadcastStream());
    FakeClock::drain();
    ASSERT_EQ(missing.errors.size(), 1u);
    EXPECT_NE(missing.errors[0].as<MissingHandlerException>(), nullptr);
}

TEST_F(EventChannelTest, ARefusedCancelIsLoggedUnlessTheNativeSideHasClosed) {
    host.answer(kNetwork, QStringLiteral("listen"), nullptr);
    host.fail(kNetwork, QStringLiteral("cancel"), PlatformException(QStringLiteral("BUSY")));
    // The open round has to come first, because the host stays closed once the second round has
    // closed it. Cancelling at the end of round one lets round two listen afresh on the same
    // stream.
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        test::LogCapture log;
        Collected listener;
        auto sub = listener.listenTo(stream);
        FakeClock::drain();
        if (closed) {
            host.close();
        }
        sub.cancel();
        FakeClock::drain();
        EXPECT_EQ(log.contains(QStringLiteral("cancel of %1 failed").arg(kNetwork)), !closed);
        // A failed cancel goes to the log at most; the listener has already left and gets no
        // error.
        EXPECT_TRUE(listener.errors.empty());
    }
}

TEST_F(EventChannelTest, RelisteningStartsAFreshNativeSubscription) {
    host.acceptListeners(kNetwork);
    Collected first;
    // Listening and cancelling happen before any drain, so the second listen follows while the
    // first exchange is still queued. The late cancel must not take down the new subscription,
    // hence two listen calls and a host that is still listening.
    first.listenTo(stream).cancel();
    Collected second;
    auto sub = second.listenTo(stream);
    FakeClock::drain();
    EXPECT_EQ(host.calls(kNetwork, QStringLiteral("listen")).size(), 2u);
    EXPECT_TRUE(host.isListening(kNetwork));
    host.sendEvent(kNetwork, "changed");
    FakeClock::drain();
    EXPECT_TRUE(first.values.empty());
    EXPECT_EQ(second.values, (std::vector<Json>{"changed"}));
}

}  // namespace
}  // namespace quil
