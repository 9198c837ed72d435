/*
 * Runs the app's public address source and raw channel calls against the real PublicIpHandler,
 * with a local TLS origin as the echo service. The first fixture covers lookups: what counts as an
 * answer, how a lookup is cancelled by its id, and which arguments are refused. The second sends
 * tray menu maps over the same channel and records the marks the handler sets on the tray. Lookups
 * use real connections and are waited for, while mark expiries move with the fake clock.
 */
#include "host/public_ip_handler.h"

#include "app/core/error/app_error.h"
#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "host/native_host.h"
#include "host/network_events_handler.h"
#include "host/tray_item_marks.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_network_path_monitor.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::ScriptedReply;
using test::TestOrigin;

// The app's own source asks the real host, which asks the echo over its own connection.
struct HostLookups : ::testing::Test {
    HostLookups() {
        const std::string mapping = "localhost:" + std::to_string(origin.port()) + ":127.0.0.1";
        NativePublicIpSource::Reach reach{
            HttpClientFactory(HttpClientOptions{.resolve = {QString::fromStdString(mapping)},
                                                .extraCaPem = origin.caPem()}),
            origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/"))};
        host.addHandler(std::make_unique<PublicIpHandler>([reach] { return reach; }, clock, clock));
        // The third argument puts the events on the channel that this source listens to, in place
        // of the handler's usual one.
        host.addHandler(std::make_unique<NetworkEventsHandler>(
            host, monitor, QString::fromLatin1(NativePublicIpSource::kNetworkChannel)));
        // No proxy: these tests read the direct address only.
        source = std::make_shared<NativePublicIpSource>([] { return 0; }, host, reach, clock, clock);
    }

    Json call(const QString& method, Json arguments) {
        // A bare channel shows the host's answer as it is, before the app's source interprets it.
        const MethodChannel channel(QString::fromLatin1(NativePublicIpSource::kChannel), host, clock);
        return test::runTask(channel.invoke(method, std::move(arguments)));
    }

    // The clock and the origin come before the host and the source that use them, so they are
    // built earlier and destroyed later.
    FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls};
    NativeHost host;
    std::shared_ptr<test::FakeNetworkPathMonitor> monitor = std::make_shared<test::FakeNetworkPathMonitor>();
    std::shared_ptr<NativePublicIpSource> source;
};

TEST_F(HostLookups, DirectAnswersTheEchosTrimmedText) {
    origin.script("/", ScriptedReply::ok("203.0.113.7\n"));
    EXPECT_EQ(test::runTask(source->directly()), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(origin.requests().at(0).header("accept"), "text/plain");

    // The host leaves judging the text to the app; only what it cannot read is null.
    origin.script("/", ScriptedReply::ok(" 10.0.0.1 "));
    // A private address passes, and the spaces around it are trimmed.
    EXPECT_EQ(call(QStringLiteral("direct"), Json{{"id", "a-1"}}), "10.0.0.1");
    // Each reply fails for its own reason: an error status despite a good body, a redirect, a text
    // of 65 characters, and bytes that are not UTF-8, as \xc3 must be followed by a continuation
    // byte and \x28 is none.
    for (const ScriptedReply& reply : {ScriptedReply::withStatus(500, "203.0.113.7"),
                                       ScriptedReply::redirect(302, "/elsewhere"),
                                       ScriptedReply::ok(std::string(65, '7')), ScriptedReply::ok("\xc3\x28")}) {
        origin.script("/", reply);
        EXPECT_EQ(call(QStringLiteral("direct"), Json{{"id", "a-2"}}), Json()) << reply.status << " " << reply.body;
    }
    // The redirect itself ended the lookup; its target was not asked.
    EXPECT_EQ(origin.hits("/elsewhere"), 0);
}

TEST_F(HostLookups, CancelEndsAHeldLookupAtOnce) {
    origin.script("/", ScriptedReply{.body = "203.0.113.7", .holdHead = true});
    const MethodChannel channel(QString::fromLatin1(NativePublicIpSource::kChannel), host, clock);
    auto held = test::startTask(channel.invoke(QStringLiteral("direct"), Json{{"id", "held-1"}}));
    // Waits until the request is at the origin, so that the cancel meets a lookup under way and
    // not one still to start.
    test::waitUntil([&] { return origin.hits("/") == 1; });
    // Cancel takes the bare id, while direct takes it inside a map. The cancel itself also answers
    // null.
    EXPECT_EQ(call(QStringLiteral("cancel"), "held-1"), Json());
    const Json answer = test::waitReady(held);
    EXPECT_EQ(answer, Json()) << "a cancelled lookup answers null";

    // Through the app: its cancel reaches the host, and the lookup fails as a changed route.
    auto lookup = test::startTask(source->directly());
    // Hits add up over the test, so the second lookup's request makes two.
    test::waitUntil([&] { return origin.hits("/") == 2; });
    source->cancel();
    try {
        test::waitReady(lookup);
        ADD_FAILURE() << "the cancelled lookup answered";
    } catch (const CancelledException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Route changed"));
    }
    // Released only after both lookups have ended, which shows that neither was waiting for the
    // reply.
    origin.release();
}

TEST_F(HostLookups, AnIdMustBeText) {
    struct Case {
        QString method;
        Json arguments;
    };
    // Covers a missing, a non-text and a wrongly wrapped id. The shapes that one method accepts
    // are refused by the other: a bare id for direct, a map for cancel.
    const std::vector<Case> cases = {
        {QStringLiteral("direct"), nullptr},
        {QStringLiteral("direct"), Json::object()},
        {QStringLiteral("direct"), Json{{"id", 5}}},
        {QStringLiteral("direct"), "bare-id"},
        {QStringLiteral("cancel"), nullptr},
        {QStringLiteral("cancel"), Json{{"id", "x"}}},
        {QStringLiteral("cancel"), 5},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.method.toStdString() + " " + item.arguments.dump());
        try {
            call(item.method, item.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), QStringLiteral("BAD_ARGUMENTS"));
        }
    }
    // An id that no lookup has is not an error, so a cancel that comes after its lookup has ended
    // does no harm.
    EXPECT_EQ(call(QStringLiteral("cancel"), "never-started"), Json());
    // Arguments are checked before a connection is made: none of the refused calls reached the
    // origin.
    EXPECT_EQ(origin.requests().size(), 0u);
    EXPECT_THROW(call(QStringLiteral("lookup"), nullptr), MissingHandlerException);
}

TEST_F(HostLookups, ANetworkChangeReachesTheApp) {
    int events = 0;
    auto listening = source->networkChanges().listen([&](const Unit&) { ++events; });
    FakeClock::drain();
    monitor->change(NetworkPath{{"wl0", "10.0.0.1", "10.0.0.7", TransportNetwork::wifi}, QStringLiteral("token")});
    FakeClock::drain();
    EXPECT_EQ(events, 1);
}

// The tray's latest menu state, and the marks it leads to on the program's tray.
class RecordingMarks final : public TrayItemMarks {
public:
    // Keeps one entry for each call, so the tests can tell a repeated update from none.
    void setMarks(std::map<int, Mark> marks) override { history.push_back(std::move(marks)); }
    std::vector<std::map<int, Mark>> history;
};

struct TrayMenuCalls : ::testing::Test {
    TrayMenuCalls() {
        // The tray is looked up through a function, so a test can take it away after the handler
        // has been made.
        host.addHandler(std::make_unique<PublicIpHandler>(NativePublicIpSource::Reach::outsideHosts, clock, clock,
                                                          [this]() -> TrayItemMarks* { return trayPresent ? &marks : nullptr; }));
    }

    Json menu(Json map) {
        const MethodChannel channel(QString::fromLatin1(NativePublicIpSource::kChannel), host, clock);
        return test::runTask(channel.invoke(QStringLiteral("menu"), std::move(map)));
    }

    // Expiries are milliseconds since the clock's epoch, taken from the fake clock so that
    // advancing it reaches them.
    qint64 nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    }

    using Mark = TrayItemMarks::Mark;

    FakeClock clock;
    RecordingMarks marks;
    bool trayPresent = true;
    NativeHost host;
};

TEST_F(TrayMenuCalls, MarksTheStateLinesAndGreysAnAddressFromItsExpiry) {
    const Json map = {{"status", {{"id", 1100}, {"label", "VPN подключён · Berlin"}, {"emphasized", true}}},
                      {"ip:vpn", {{"id", 1102}, {"label", "Через VPN: 203.0.113.7"}, {"enabled", true}, {"expires", nowMs() + 30000}}},
                      {"ip:direct", {{"id", 1103}, {"label", "Напрямую: Определяем…"}, {"enabled", false}, {"expires", nullptr}}}};
    EXPECT_TRUE(menu(map).is_null());
    ASSERT_EQ(marks.history.size(), 1u);
    EXPECT_EQ(marks.history.back(), (std::map<int, Mark>{{1100, Mark{.bold = true}}, {1102, Mark{}}}));

    // The address expires 30000 ms after the map was made: at 29999 nothing is sent, and the next
    // millisecond brings the second update.
    clock.advance(std::chrono::milliseconds(29999));
    EXPECT_EQ(marks.history.size(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(marks.history.size(), 2u);
    // The update carries the full set again, with 1100 still bold, since each set of marks
    // replaces the one before.
    EXPECT_EQ(marks.history.back(), (std::map<int, Mark>{{1100, Mark{.bold = true}}, {1102, Mark{.greyed = true}}}));

    // The next map replaces everything: the old expiry no longer counts.
    const Json next = {{"status", {{"id", 1100}, {"label", "VPN отключён"}, {"emphasized", false}}},
                       {"current", {{"id", 1101}, {"label", "Berlin"}, {"emphasized", false}}},
                       {"ip:vpn", {{"id", 1102}, {"label", "Через VPN: Отключён"}, {"enabled", false}, {"expires", nullptr}}},
                       {"ip:direct", {{"id", 1103}, {"label", "Напрямую: 203.0.113.7"}, {"enabled", true}, {"expires", nowMs() - 1}}}};
    menu(next);
    // The direct address expired a millisecond before the map was sent, so it is greyed at once.
    // The VPN line is now disabled and loses its entry.
    EXPECT_EQ(marks.history.back(),
              (std::map<int, Mark>{{1100, Mark{}}, {1101, Mark{}}, {1103, Mark{.greyed = true}}}));
    // A past expiry and the null one need no timer, and the timer of the first map is gone.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TrayMenuCalls, WithoutATrayItOnlyAnswersAndAMapIsRequired) {
    // The handler's lookup now gives a null tray; the call must still succeed and set nothing.
    trayPresent = false;
    EXPECT_TRUE(menu(Json{{"status", {{"id", 1100}, {"label", "VPN отключён"}, {"emphasized", false}}}}).is_null());
    EXPECT_TRUE(marks.history.empty());
    try {
        menu(Json::array({1, 2}));
        FAIL() << "a list is not a menu";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("BAD_ARGUMENTS"));
    }
}

}  // namespace
}  // namespace quil::host
