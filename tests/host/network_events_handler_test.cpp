/*
 * Follows a network change from a fake path monitor through NetworkEventsHandler and NativeHost to
 * a listener on the app's side. The first test counts events through the app's own source while it
 * listens, cancels and listens again. The second reads the raw channel to see what an event
 * carries. Delivery is queued, so the tests drain the fake clock after a step before they look at
 * its result.
 */
#include "host/network_events_handler.h"

#include "app/core/platform/event_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_network_path_monitor.h"

#include <gtest/gtest.h>

namespace quil::host {
namespace {

using test::FakeClock;

const NetworkPath kWireless{{"wl0", "10.0.0.1", "10.0.0.7", TransportNetwork::wifi}, QStringLiteral("token")};

// The app's own source listens through the real host, as the transport quality controller does.
struct Listening {
    // The handler is registered before the source is built, so the channel already has an answer
    // when listen() subscribes.
    Listening() {
        host.addHandler(std::make_unique<NetworkEventsHandler>(host, monitor));
        source = std::make_shared<MobileTransportQualitySource>(
            [](QString) -> QCoro::Task<QString> { co_return QString(); }, host, MobileTransportQualitySource::Reach{},
            MobileTransportQualitySource::kSupportedTransports, clock, clock);
    }
    Subscription listen() {
        auto subscription = source->networkChanges().listen([this](const Unit&) { ++events; });
        // Subscribing crosses the host as a queued message; without this drain a change made right
        // after listen() could come before the handler knows of its listener.
        FakeClock::drain();
        return subscription;
    }

    FakeClock clock;
    NativeHost host;
    std::shared_ptr<test::FakeNetworkPathMonitor> monitor = std::make_shared<test::FakeNetworkPathMonitor>();
    std::shared_ptr<MobileTransportQualitySource> source;
    int events = 0;
};

TEST(NetworkEventsHandlerTest, EachSettledChangeReachesTheAppWhileItListens) {
    Listening app;
    app.monitor->change(kWireless);
    FakeClock::drain();
    EXPECT_EQ(app.events, 0) << "nothing is sent before the app listens";

    auto subscription = app.listen();
    app.monitor->change(std::nullopt);
    app.monitor->change(kWireless);
    FakeClock::drain();
    // Two and not three: the change made before listening is dropped, not kept for the first
    // listener.
    EXPECT_EQ(app.events, 2);

    subscription.cancel();
    // Lets the cancellation reach the handler before the next change is made.
    FakeClock::drain();
    app.monitor->change(std::nullopt);
    FakeClock::drain();
    EXPECT_EQ(app.events, 2) << "nothing is sent once the app cancelled";

    // Listening again after a cancel subscribes afresh, once.
    auto again = app.listen();
    app.monitor->change(kWireless);
    FakeClock::drain();
    // One more than the two before; a subscription left over from the first round would have made
    // it four.
    EXPECT_EQ(app.events, 3);
}

TEST(NetworkEventsHandlerTest, TheEventCarriesTheKindsName) {
    NativeHost host;
    auto monitor = std::make_shared<test::FakeNetworkPathMonitor>();
    host.addHandler(std::make_unique<NetworkEventsHandler>(host, monitor));
    std::vector<nlohmann::ordered_json> received;
    auto subscription =
        EventChannel(QString::fromLatin1(NetworkEventsHandler::kChannel), host)
            .receiveBroadcastStream()
            .listen([&](const nlohmann::ordered_json& value) { received.push_back(value); });
    FakeClock::drain();
    monitor->change(kWireless);
    monitor->change(std::nullopt);
    FakeClock::drain();
    // A lost path is sent as a name too, "unknown", and not as null.
    EXPECT_EQ(received, (std::vector<nlohmann::ordered_json>{"wifi", "unknown"}));

    // Called directly, without the host: the channel carries events, so a method such as "measure"
    // has no handler.
    NetworkEventsHandler handler(host, monitor);
    EXPECT_THROW(test::settle(handler.handle({QStringLiteral("measure"), nullptr})), MissingHandlerException);
}

}  // namespace
}  // namespace quil::host
