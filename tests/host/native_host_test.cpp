/*
 * Checks that a call made through a MethodChannel reaches the handler registered for its channel
 * name in NativeHost, and that values and errors come back the same way. The fixture installs the
 * real handlers and adds an echo handler on a test channel. Calls run as coroutines on a fake
 * clock, and settle() drains the queue once to finish them, so a test waits for no real time.
 */
#include "host/native_host.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "host/helper_relay.h"
#include "host/native_handlers.h"
#include "host/vpn_intent_handler.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil::host {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const QString kIntentChannel = QStringLiteral("local.nimbrel.app/method");

// Answers "echo" with its argument and "refuse" with a platform error.
class EchoHandler final : public NativeChannelHandler {
public:
    QString channel() const override { return QStringLiteral("test/echo"); }
    QCoro::Task<Json> handle(MethodCall call) override {
        if (call.method == QStringLiteral("refuse")) {
            // The co_return below makes handle() a coroutine, so this exception is kept in the
            // task and surfaces where the task is awaited, not where handle() is called.
            throw PlatformException(QStringLiteral("REFUSED"), QStringLiteral("no"));
        }
        co_return call.arguments;
    }
};

class NativeHostTest : public ::testing::Test {
protected:
    NativeHostTest() {
        installNativeHandlers(host);
        host.addHandler(std::make_unique<EchoHandler>());
    }

    template <typename T>
    T settle(QCoro::Task<T> task) {
        auto future = test::startTask(std::move(task));
        // The clock is not advanced here, so a call that could end only through its timeout fails
        // the isReady() check.
        test::FakeClock::drain();
        EXPECT_TRUE(future.isReady());
        return future.result();
    }

    test::FakeClock clock;
    NativeHost host;
};

TEST_F(NativeHostTest, VpnIntentIsFalseWithoutAHelperSession) {
    const Json intent = settle(MethodChannel(kIntentChannel, host, clock)
                                   .invoke(QStringLiteral("get_vpn_intent"), nullptr, 3s));
    ASSERT_TRUE(intent.is_boolean());
    EXPECT_FALSE(intent.get<bool>());
}

TEST_F(NativeHostTest, UnknownChannelsAndMethodsAreMissingHandlers) {
    EXPECT_THROW(settle(MethodChannel(kIntentChannel, host, clock).invoke(QStringLiteral("other"))),
                 MissingHandlerException);
    EXPECT_THROW(settle(MethodChannel(QStringLiteral("local.tarsen.quilvpn/none"), host, clock)
                            .invoke(QStringLiteral("status"))),
                 MissingHandlerException);
}

TEST_F(NativeHostTest, HandlersAnswerValuesAndErrorsThroughTheCrossing) {
    MethodChannel echo(QStringLiteral("test/echo"), host, clock);
    // Bytes and a fraction show whether values keep their kind: JSON text has no form for binary,
    // so a round trip through text would lose it.
    const Json sent = {{"config", Json::binary({1, 2, 3})}, {"port", 2.5}};
    const Json back = settle(echo.invoke(QStringLiteral("echo"), sent));
    EXPECT_TRUE(back["config"].is_binary());
    EXPECT_TRUE(back["port"].is_number_float());
    try {
        settle(echo.invoke(QStringLiteral("refuse")));
        FAIL();
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("REFUSED"));
        EXPECT_EQ(error.platformMessage(), std::optional(QStringLiteral("no")));
    }
}

TEST_F(NativeHostTest, OneHandlerPerChannel) {
    // The fixture's installNativeHandlers() has already taken this handler's channel, so a second
    // registration must throw.
    EXPECT_THROW(
        host.addHandler(std::make_unique<VpnIntentHandler>(HelperRelay::create([] { return -1; }))),
        ArgumentError);
}

}  // namespace
}  // namespace quil::host
