/*
 * Exercises calls in both directions over a method channel: invoke towards a scripted native host,
 * and callApp from that host into a handler set by the app. A test scripts the host, starts the
 * call as a task, moves the fake clock or drains it, and then reads the result, which returns the
 * reply or throws the error. The two fixture channels share one host and one clock and are told
 * apart by channel name. Timers run on the fake clock, so limits of seconds or minutes are tested
 * without waiting.
 */
#include "app/core/platform/method_channel.h"

#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;

const QString kIntentChannel = QStringLiteral("local.nimbrel.app/method");
const QString kHelper = QStringLiteral("local.tarsen.quilvpn/helper");
const QString kIntent = QStringLiteral("get_vpn_intent");

// A caller shaped like the connect gateway's start-up check: a reply of true or none, an error or
// the time-out mark a start that still needs a stop; false and a missing handler leave the mark.
QCoro::Task<bool> markAfterIntent(MethodChannel channel, bool mark) {
    try {
        const Json answer = co_await channel.invoke(kIntent, nullptr, 3s);
        // The order of the tests matters: a null reply is not a boolean, so the expression is true
        // before get<bool>() is reached, which would throw on it. With mark false, a reply of
        // false gives false and a reply of true gives true.
        co_return mark || !answer.is_boolean() || answer.get<bool>();
    } catch (const MissingHandlerException&) {
        // Handlers are tried in order, so a missing handler is picked out here, ahead of the
        // broader AppError clause that turns platform errors and time-outs into true.
        co_return mark;
    } catch (const AppError&) {
        co_return true;
    }
}

// One scripted outcome: script prepares the host, wait is how far the clock moves before the
// result must be ready, and expectedMark is what the caller must then return.
struct IntentCase {
    const char* name;
    std::function<void(FakeNativeHost&)> script;
    Duration wait;
    bool expectedMark;
};

class MethodChannelTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeNativeHost host{clock};
    // Both channels take the host and the clock, so they have to be declared after them.
    MethodChannel intent{kIntentChannel, host, clock};
    MethodChannel helper{kHelper, host, clock};
};

TEST_F(MethodChannelTest, CallerSeesEachOfTheFourOutcomes) {
    // The last two cases sit on either side of the 3 s limit. At 2999 ms the reply of false still
    // arrives and leaves the mark off; at 3001 ms the time-out has come first and the mark goes
    // on, although the reply would also have been false.
    const std::vector<IntentCase> cases = {
        {"false keeps the mark off", [](auto& h) { h.answer(kIntentChannel, kIntent, false); }, 0ms,
         false},
        {"true marks", [](auto& h) { h.answer(kIntentChannel, kIntent, true); }, 0ms, true},
        {"none marks", [](auto& h) { h.answer(kIntentChannel, kIntent, nullptr); }, 0ms, true},
        {"platform error marks",
         [](auto& h) {
             h.fail(kIntentChannel, kIntent, PlatformException(QStringLiteral("VPN_BUSY")));
         },
         0ms, true},
        {"missing handler keeps the mark off", [](auto&) {}, 0ms, false},
        {"time-out marks", [](auto& h) { h.neverAnswer(kIntentChannel, kIntent); }, 3s, true},
        {"answer just inside the limit counts",
         [](auto& h) { h.answer(kIntentChannel, kIntent, false, 2999ms); }, 3s, false},
        {"answer after the limit is a time-out",
         [](auto& h) { h.answer(kIntentChannel, kIntent, false, 3001ms); }, 3s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A clock and host for each case keep scripts and leftover timers from reaching the next
        // one, which the timer count below depends on.
        FakeClock caseClock;
        FakeNativeHost caseHost(caseClock);
        c.script(caseHost);
        // The mark starts as false, so a result of true can come only from the outcome of the
        // call.
        auto marked = test::startTask(
            markAfterIntent(MethodChannel(kIntentChannel, caseHost, caseClock), false));
        caseClock.advance(c.wait);
        ASSERT_TRUE(marked.isReady());
        EXPECT_EQ(marked.result(), c.expectedMark);
        // For cases that did not wait, the clock now stands at 1 s, well before the 3 s limit, so
        // a count of zero shows that the limit was cancelled and did not just run out. For the
        // 3001 ms reply the extra second carries the clock past its due time.
        caseClock.advance(1s);
        EXPECT_EQ(caseClock.pendingTimers(), 0u) << "no timer outlives the call";
    }
}

TEST_F(MethodChannelTest, MissingHandlerIsNotAPlatformError) {
    // Nothing is scripted for status, which is how the fake stands for a native side without a
    // handler.
    auto missing = test::startTask(helper.invoke(QStringLiteral("status")));
    FakeClock::drain();
    ASSERT_TRUE(missing.isReady());
    // The PlatformException clause is listed first on purpose: if the missing handler were a kind
    // of platform error, that clause would catch it and fail the test.
    try {
        missing.result();
        FAIL() << "expected a missing handler";
    } catch (const PlatformException&) {
        FAIL() << "a missing handler must not look like a platform error";
    } catch (const MissingHandlerException& error) {
        EXPECT_EQ(error.kindName(), "MissingHandlerException");
    }
}

TEST_F(MethodChannelTest, PlatformErrorKeepsCodeMessageAndDetails) {
    // The details mix text, a number and bytes, because an error has to carry its structure across
    // just as a normal reply does.
    host.fail(
        kHelper, QStringLiteral("register"),
        PlatformException(QStringLiteral("HELPER_INSTALL_LOCATION"), QStringLiteral("Move the app"),
                          Json{{"domain", "helper"}, {"code", 7}, {"blob", Json::binary({1, 2})}}));
    // Only a code is given here, to see that the absent message and details come back as absent.
    host.fail(kHelper, QStringLiteral("activateNetwork"), PlatformException(QStringLiteral("X")));
    auto withMessage = test::startTask(helper.invoke(QStringLiteral("register")));
    auto withoutMessage = test::startTask(helper.invoke(QStringLiteral("activateNetwork")));
    FakeClock::drain();
    try {
        withMessage.result();
        FAIL();
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("HELPER_INSTALL_LOCATION"));
        EXPECT_EQ(error.platformCode(), std::optional(QStringLiteral("HELPER_INSTALL_LOCATION")));
        EXPECT_EQ(error.platformMessage(), std::optional(QStringLiteral("Move the app")));
        // The dump shows bytes as an object with bytes and subtype, so the text alone could also
        // come from a real object; the is_binary check below settles it.
        EXPECT_EQ(error.details().dump(),
                  R"({"domain":"helper","code":7,"blob":{"bytes":[1,2],"subtype":null}})");
        EXPECT_TRUE(error.details()["blob"].is_binary());
        EXPECT_EQ(error.kindName(), "PlatformException");
    }
    try {
        withoutMessage.result();
        FAIL();
    } catch (const PlatformException& error) {
        EXPECT_FALSE(error.platformMessage().has_value()) << "no message is not an empty message";
        EXPECT_TRUE(error.details().is_null());
    }
}

TEST_F(MethodChannelTest, AnswerNeverArrivesInsideInvoke) {
    host.answer(kHelper, QStringLiteral("status"), Json{{"approved", true}});
    auto status = test::startTask(helper.invoke(QStringLiteral("status")));
    EXPECT_FALSE(status.isReady()) << "the fake answered inside send; the caller must still wait";
    // The reply is delivered by the drain, so whatever the caller does straight after invoke runs
    // before the result is there.
    FakeClock::drain();
    ASSERT_TRUE(status.isReady());
    EXPECT_EQ(status.result(), (Json{{"approved", true}}));
}

TEST_F(MethodChannelTest, TextBytesIntegersAndDoublesKeepTheirKindAcrossTheCrossing) {
    // Holds one value of each kind that could be mistaken for another. The nested keys run b, a,
    // so any sorting on the way would show.
    const Json sent = {{"certificate", "-----BEGIN CERTIFICATE-----"},
                       {"config", Json::binary({0x7b, 0x7d})},
                       {"port", 1024},
                       {"ratio", 1.0},
                       {"nested", {{"b", 1}, {"a", 2}}}};
    // 0xff cannot occur in UTF-8 text, so a reply that passed through a string would not come back
    // unchanged.
    host.answer(kHelper, QStringLiteral("prepare"), Json::binary({0x00, 0xff}));
    auto prepared = test::startTask(helper.invoke(QStringLiteral("prepare"), sent));
    FakeClock::drain();

    const auto calls = host.calls(kHelper, QStringLiteral("prepare"));
    ASSERT_EQ(calls.size(), 1u);
    // The reference points into the local calls list, which must stay alive while got is used.
    const Json& got = calls[0].arguments;
    EXPECT_TRUE(got["certificate"].is_string());
    EXPECT_TRUE(got["config"].is_binary());
    EXPECT_EQ(got["config"].get_binary(), (std::vector<std::uint8_t>{0x7b, 0x7d}));
    EXPECT_TRUE(got["port"].is_number_integer());
    EXPECT_TRUE(got["ratio"].is_number_float()) << "1.0 must not arrive as the integer 1";
    EXPECT_EQ(got["nested"].dump(), R"({"b":1,"a":2})") << "key order is kept";

    const Json reply = prepared.result();
    ASSERT_TRUE(reply.is_binary()) << "bytes must not arrive as text";
    EXPECT_EQ(reply.get_binary(), (std::vector<std::uint8_t>{0x00, 0xff}));
}

TEST_F(MethodChannelTest, ScriptsAnswerSuccessiveCallsInOrder) {
    // Scripts for one method queue up: the first call takes the delayed failure and moves on to
    // the next script. Three calls therefore give BUSY, true and true.
    host.fail(kHelper, QStringLiteral("shutdown"), PlatformException(QStringLiteral("BUSY")),
              1600ms);
    host.answer(kHelper, QStringLiteral("shutdown"), true);
    // The 22 s limit lies far beyond the 1600 ms delay, so the exception seen is the scripted
    // error and not a time-out.
    auto first = test::startTask(helper.invoke(QStringLiteral("shutdown"), nullptr, 22s));
    clock.advance(1600ms);
    EXPECT_THROW(first.result(), PlatformException);
    auto second = test::startTask(helper.invoke(QStringLiteral("shutdown"), nullptr, 22s));
    auto third = test::startTask(helper.invoke(QStringLiteral("shutdown"), nullptr, 22s));
    FakeClock::drain();
    EXPECT_EQ(second.result(), Json(true));
    EXPECT_EQ(third.result(), Json(true)) << "the last script stays";
    EXPECT_EQ(host.calls(kHelper, QStringLiteral("shutdown")).size(), 3u);
}

TEST_F(MethodChannelTest, WithoutTimeOutTheCallWaits) {
    // The reply is due after 10 minutes. Nine minutes in, the call must still be waiting, which
    // shows that invoke without a limit applies none of its own; the tenth minute brings the
    // answer.
    host.answer(kHelper, QStringLiteral("activateNetwork"), true, 10min);
    auto activated = test::startTask(helper.invoke(QStringLiteral("activateNetwork")));
    clock.advance(9min);
    EXPECT_FALSE(activated.isReady());
    clock.advance(1min);
    EXPECT_EQ(activated.result(), Json(true));
}

TEST_F(MethodChannelTest, IncomingCallsReachTheAppHandler) {
    test::LogCapture log;
    std::vector<Json> exited;
    // Each branch ends in a different way: a value, a platform error, some other error, or a
    // missing handler. The co_return makes the lambda a coroutine, so the throws are kept in its
    // task and reach the host as the outcome of the call.
    helper.setHandler([&exited](MethodCall call) -> QCoro::Task<Json> {
        if (call.method == QStringLiteral("workerExited")) {
            exited.push_back(call.arguments);
            co_return Json(nullptr);
        }
        if (call.method == QStringLiteral("helperLost")) {
            throw PlatformException(QStringLiteral("NO_SESSION"), QStringLiteral("nothing open"));
        }
        if (call.method == QStringLiteral("crash")) {
            throw StateError(QStringLiteral("broken"));
        }
        throw MissingHandlerException(call.method);
    });

    auto done = test::startTask(host.callApp(kHelper, QStringLiteral("workerExited"), "3F2A"));
    auto lost = test::startTask(host.callApp(kHelper, QStringLiteral("helperLost")));
    auto crash = test::startTask(host.callApp(kHelper, QStringLiteral("crash")));
    auto unknown = test::startTask(host.callApp(kHelper, QStringLiteral("other")));
    FakeClock::drain();

    EXPECT_TRUE(done.result().is_null());
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0], Json("3F2A"));
    try {
        lost.result();
        FAIL();
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("NO_SESSION"));
    }
    // A StateError has no platform code of its own, so the native side gets the general code
    // "error" while the cause goes to the app's log.
    try {
        crash.result();
        FAIL();
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("error")) << "a fault still answers the native side";
    }
    EXPECT_TRUE(
        log.contains(QStringLiteral("Handler of crash on local.tarsen.quilvpn/helper failed")));
    EXPECT_THROW(unknown.result(), MissingHandlerException);

    // An empty handler unregisters the old one. The same call that worked before now finds no
    // handler, and exited stays at one entry.
    helper.setHandler({});
    auto removed = test::startTask(host.callApp(kHelper, QStringLiteral("workerExited"), "3F2A"));
    FakeClock::drain();
    EXPECT_THROW(removed.result(), MissingHandlerException);
    EXPECT_EQ(exited.size(), 1u);
}

// True when the call failed with the code for a closed native side. A normal reply or another
// platform code gives false, and any other exception passes through and fails the test.
bool endedByClosing(const SharedFuture<Json>& call) {
    try {
        call.result();
    } catch (const PlatformException& error) {
        return error.code() == QString::fromLatin1(NativeEndpoint::kClosedCode);
    }
    return false;
}

TEST_F(MethodChannelTest, ClosingTheNativeSideEndsEveryCallStillWaiting) {
    // One call has no limit and no answer, the other has an answer due at 5 s within a limit of 22
    // s. Closing has to end both, whatever they were waiting for.
    host.neverAnswer(kHelper, QStringLiteral("activateNetwork"));
    host.answer(kHelper, QStringLiteral("status"), Json{{"approved", true}}, 5s);
    auto forever = test::startTask(helper.invoke(QStringLiteral("activateNetwork")));
    auto limited = test::startTask(helper.invoke(QStringLiteral("status"), nullptr, 22s));
    int handled = 0;
    helper.setHandler([&handled](MethodCall) -> QCoro::Task<Json> {
        ++handled;
        co_return Json();
    });
    FakeClock::drain();
    ASSERT_FALSE(forever.isReady());
    ASSERT_FALSE(limited.isReady());

    host.close();
    FakeClock::drain();
    ASSERT_TRUE(forever.isReady()) << "a call without a time limit no longer waits";
    EXPECT_TRUE(endedByClosing(forever));
    ASSERT_TRUE(limited.isReady());
    EXPECT_TRUE(endedByClosing(limited));
    // The clock reaches the moment the scripted answer was due, and the result must not change. It
    // is still short of 22 s, so a limit left running would be counted below.
    clock.advance(5s);
    EXPECT_TRUE(endedByClosing(limited)) << "the late answer is dropped";
    EXPECT_EQ(clock.pendingTimers(), 0u) << "no time limit outlives its call";

    // Later calls end at once without reaching the native side; nothing reaches the app.
    auto later = test::startTask(helper.invoke(QStringLiteral("status")));
    auto incoming = test::startTask(host.callApp(kHelper, QStringLiteral("workerExited")));
    FakeClock::drain();
    EXPECT_TRUE(endedByClosing(later));
    // The one call counted is the one made before closing; the later one was ended on the app's
    // side.
    EXPECT_EQ(host.calls(kHelper, QStringLiteral("status")).size(), 1u);
    EXPECT_THROW(incoming.result(), MissingHandlerException);
    // The handler is still set, yet the incoming call ended as a missing handler without running
    // it.
    EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace quil
