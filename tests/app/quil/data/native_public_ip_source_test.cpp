/*
 * Checks both ways NativePublicIpSource learns an address. One is an HTTPS request tunnelled
 * through a local CONNECT proxy to an echo origin, the other a question to the native host over a
 * channel. Both accept an address with blanks around it and refuse a private one. The proxied
 * lookups run on real sockets, so their tests block on the future; the direct ones run on the fake
 * clock and move only when a test advances or drains it. The fixture builds one source over both
 * and holds the proxy port in a variable that a test may change.
 */
#include "app/quil/data/native_public_ip_source.h"

#include "app/core/error/app_error.h"
#include "app/core/http/http_error.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/test_connect_proxy.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::ScriptedReply;
using test::TestOrigin;

const QString kChannel = QString::fromLatin1(NativePublicIpSource::kChannel);
const QString kDirect = QStringLiteral("direct");
const QString kCancel = QStringLiteral("cancel");

// The failure's message, or "succeeded: <address>".
template <typename T>
QString outcome(const SharedFuture<T>& future) {
    try {
        return QStringLiteral("succeeded: ") + test::waitReady(future);
    } catch (const AppError& error) {
        return error.message();
    }
}

struct EchoLookups : ::testing::Test {
    EchoLookups() {
        // The echo's URL names localhost, so the proxy must know where that name leads before a
        // tunnel can open.
        proxy.mapHost("localhost", "127.0.0.1");
        // The source gets a callback for the port, not a number, and trusts the origin's own
        // authority; without that the TLS handshake would fail.
        source = std::make_shared<NativePublicIpSource>(
            [this] { return proxyPort; }, native,
            NativePublicIpSource::Reach{HttpClientFactory(HttpClientOptions{.extraCaPem = origin.caPem()}),
                                        origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/"))},
            clock, clock);
    }

    SharedFuture<QString> throughVpn() { return test::startTask(source->throughVpn()); }
    SharedFuture<QString> directly() { return test::startTask(source->directly()); }

    // Order matters: native is built on clock and proxyPort reads proxy. The source comes last, so
    // it is destroyed first, while what it refers to still exists.
    FakeClock clock;
    test::FakeNativeHost native{clock};
    TestOrigin origin{TestOrigin::Transport::tls};
    test::TestConnectProxy proxy;
    int proxyPort = proxy.port();
    std::shared_ptr<NativePublicIpSource> source;
};

TEST_F(EchoLookups, TheTunnelsAddressComesFromTheEchoThroughTheProxy) {
    // The blank before and the line break after the address must be trimmed off.
    origin.script("/", ScriptedReply::ok(" 203.0.113.7\n"));
    EXPECT_EQ(test::waitReady(throughVpn()), QStringLiteral("203.0.113.7"));
    ASSERT_EQ(proxy.targets().size(), 1u);
    // The proxy is asked for the name, not for a resolved address.
    EXPECT_EQ(proxy.targets()[0], "localhost:" + std::to_string(origin.port()));
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].method, "GET");
    EXPECT_EQ(origin.requests()[0].header("accept"), "text/plain");
}

TEST_F(EchoLookups, AnUnusableEchoAnswerFails) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        QString failure;
    };
    // The 503 carries a valid address, so it is the status that refuses it. The byte 0xff cannot
    // occur in UTF-8, so that body fails although the text before it is an address.
    const std::vector<Case> cases = {
        // 65 bytes, though the address inside them is fine.
        {"too long", ScriptedReply::ok(std::string(54, ' ') + "203.0.113.7"), QStringLiteral("IP response too large")},
        {"redirect", ScriptedReply::redirect(301, "/elsewhere"), QStringLiteral("IP unavailable")},
        {"error status", ScriptedReply::withStatus(503, "203.0.113.7"), QStringLiteral("IP unavailable")},
        {"malformed UTF-8", ScriptedReply::ok("203.0.113.7\xff"), QStringLiteral("Invalid public IP")},
        {"private address", ScriptedReply::ok("10.0.0.1"), QStringLiteral("Non-public IP")},
        {"not an address", ScriptedReply::ok("<html></html>"), QStringLiteral("Invalid public IP")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        origin.script("/", item.reply);
        EXPECT_EQ(outcome(throughVpn()), item.failure);
    }
    EXPECT_EQ(origin.hits("/elsewhere"), 0) << "redirects are not followed";
}

TEST_F(EchoLookups, AnUnusablePortMakesNoRequest) {
    origin.script("/", ScriptedReply::ok("203.0.113.7"));
    // 65536 is one past the highest TCP port, 65535.
    for (const int port : {0, -1, 65536}) {
        proxyPort = port;
        EXPECT_EQ(outcome(throughVpn()), QStringLiteral("Invalid proxy port")) << port;
    }
    // Neither server heard anything: the port is refused before connecting, and there is no
    // fallback to a request outside the proxy.
    EXPECT_TRUE(proxy.targets().empty());
    EXPECT_EQ(origin.hits("/"), 0);

    // The port is read at the moment of each lookup.
    proxyPort = proxy.port();
    EXPECT_EQ(test::waitReady(throughVpn()), QStringLiteral("203.0.113.7"));
}

TEST_F(EchoLookups, CancelClosesALookupInFlightAtOnce) {
    origin.script("/", ScriptedReply{.body = "203.0.113.7", .holdHead = true});
    auto lookup = throughVpn();
    // Waits until the origin has the request; otherwise cancel could come before there is an
    // exchange to close.
    test::waitUntil([&] { return origin.hits("/") == 1; });
    source->cancel();
    // The echo still holds its answer, so only the closed client can end the lookup.
    try {
        test::waitReady(lookup, std::chrono::seconds(10));
        ADD_FAILURE() << "the cancelled lookup answered";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.failure(), HttpFailure::closed);
    }
    origin.release();
}

TEST_F(EchoLookups, TheDirectAddressComesFromTheHostAndItsLookupIsAlwaysCancelledAfter) {
    native.answer(kChannel, kDirect, " 203.0.113.7 ");
    native.answer(kChannel, kCancel, nullptr);
    EXPECT_EQ(test::settle(source->directly()), QStringLiteral("203.0.113.7"));
    // The cancel message follows the lookup's end, so pending work has to run before the calls are
    // counted.
    FakeClock::drain();
    const auto direct = native.calls(kChannel, kDirect);
    ASSERT_EQ(direct.size(), 1u);
    // The id is the clock's time in microseconds, a dash and a counter. The fake clock has not
    // moved since the lookup, so reading it now gives the same number.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
    EXPECT_EQ(direct[0].arguments, (Json{{"id", std::to_string(micros) + "-0"}}));
    const auto cancels = native.calls(kChannel, kCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].arguments, direct[0].arguments["id"]) << "the id itself, not a map";

    // A null answer reads as a changed route, the same failure a cancelled lookup ends with below.
    struct Case {
        const char* name;
        std::function<void()> script;
        QString failure;
    };
    const std::vector<Case> cases = {
        {"null", [&] { native.answer(kChannel, kDirect, nullptr); }, QStringLiteral("Route changed")},
        {"private", [&] { native.answer(kChannel, kDirect, "192.168.1.4"); }, QStringLiteral("Non-public IP")},
        {"not text", [&] { native.answer(kChannel, kDirect, 7); }, QStringLiteral("Invalid public IP")},
        {"platform error",
         [&] { native.fail(kChannel, kDirect, PlatformException(QStringLiteral("FAILED"), QStringLiteral("no"))); },
         QStringLiteral("no")},
    };
    // A host that refuses "cancel" changes nothing.
    native.forget(kChannel, kCancel);
    native.fail(kChannel, kCancel, PlatformException(QStringLiteral("FAILED")));
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        native.forget(kChannel, kDirect);
        item.script();
        auto lookup = directly();
        FakeClock::drain();
        ASSERT_TRUE(lookup.isReady());
        // Compares by containment because a platform error's text may hold more than the host's
        // own message.
        EXPECT_TRUE(outcome(lookup).contains(item.failure)) << outcome(lookup).toStdString();
    }
    FakeClock::drain();
    // One cancel from the successful lookup plus one for each of the four failures makes 5; forget
    // drops scripted answers but not recorded calls.
    EXPECT_EQ(native.calls(kChannel, kCancel).size(), 1u + cases.size());
}

TEST_F(EchoLookups, ACancelledDirectLookupFailsEvenWhenTheHostStillAnswers) {
    native.answer(kChannel, kDirect, "203.0.113.7", 1s);
    native.answer(kChannel, kCancel, nullptr);
    auto lookup = directly();
    // Lets the question reach the host first, so there is an id to cancel.
    FakeClock::drain();
    source->cancel();
    FakeClock::drain();
    const auto cancels = native.calls(kChannel, kCancel);
    ASSERT_EQ(cancels.size(), 1u) << "cancel tells the host at once";
    EXPECT_EQ(cancels[0].arguments, native.calls(kChannel, kDirect)[0].arguments["id"]);

    clock.advance(1s);
    FakeClock::drain();
    // The host's valid answer arrives after 1 s and is discarded, because the lookup was cancelled
    // while it waited.
    EXPECT_EQ(outcome(lookup), QStringLiteral("Route changed"));
    // A later lookup carries the raised counter.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
    // Drops the answer delayed by 1 s, so the next lookup is answered without moving the clock.
    native.forget(kChannel, kDirect);
    native.answer(kChannel, kDirect, "203.0.113.7");
    EXPECT_EQ(test::settle(source->directly()), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(native.calls(kChannel, kDirect).back().arguments, (Json{{"id", std::to_string(micros) + "-1"}}));
}

TEST_F(EchoLookups, ASilentHostTimesOutAfterSevenSeconds) {
    native.neverAnswer(kChannel, kDirect);
    native.answer(kChannel, kCancel, nullptr);
    auto lookup = directly();
    // 6999 ms leaves the lookup open and 1 ms more makes the 7 s limit, which pins the boundary
    // exactly.
    clock.advance(6999ms);
    FakeClock::drain();
    EXPECT_FALSE(lookup.isReady());
    clock.advance(1ms);
    FakeClock::drain();
    ASSERT_TRUE(lookup.isReady());
    EXPECT_THROW(lookup.result(), TimeoutException);
    // A timed-out lookup still tells the host to stop.
    EXPECT_EQ(native.calls(kChannel, kCancel).size(), 1u);
}

TEST_F(EchoLookups, NetworkEventsAndErrorsPassThrough) {
    const QString network = QString::fromLatin1(NativePublicIpSource::kNetworkChannel);
    native.acceptListeners(network);
    int events = 0;
    int errors = 0;
    auto listening = source->networkChanges().listen([&](const Unit&) { ++events; }, [&](const ErrorPtr&) { ++errors; });
    // The subscription has to reach the host before events are sent to it.
    FakeClock::drain();
    native.sendEvent(network, "wifi");
    native.sendEvent(network, nullptr);
    native.sendEventError(network, PlatformException(QStringLiteral("GONE")));
    FakeClock::drain();
    // The payload does not matter: "wifi" and null count as one event each, and the error does not
    // end up among them.
    EXPECT_EQ(events, 2);
    EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace quil
