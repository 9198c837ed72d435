/*
 * Sends `sync` calls through a MethodChannel and a NativeHost to the handler and checks what it
 * answers and keeps. The fixture's sync() turns each outcome into an error code, while latest() on
 * the same handler shows the effect on its state. A payload with the six expected keys and
 * acceptable values is kept; one that breaks a rule is answered INVALID_ARGS and leaves nothing
 * behind.
 */
#include "host/mobility_handler.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;

// The accepted baseline. Each call builds a new value, so a test can alter its copy without
// touching another's.
Json situation() {
    return Json{{"authorized", true},   {"foreground", true},       {"vpn_state", "connected"},
                {"mode", "smart"},      {"transport", "vless-ws"}, {"proxy_port", 2080}};
}

class MobilityHandlerTest : public ::testing::Test {
protected:
    MobilityHandlerTest() {
        // The host takes ownership, so the plain pointer is taken before the move empties `made`;
        // it is good only while `host` lives.
        auto made = std::make_unique<MobilityHandler>();
        handler = made.get();
        host.addHandler(std::move(made));
    }

    // The call's error code, or "" when it succeeded.
    QString sync(Json payload) {
        auto future = test::startTask(
            MethodChannel(QString::fromLatin1(MobilityHandler::kChannel), host, clock).invoke(QStringLiteral("sync"), payload));
        // Runs the work the call left queued, so that the outcome is there before result() is
        // read.
        test::FakeClock::drain();
        EXPECT_TRUE(future.isReady());
        // Success must reply with null. An exception that is not a PlatformException passes
        // through and fails the test.
        try {
            EXPECT_EQ(future.result(), Json());
            return {};
        } catch (const PlatformException& error) {
            return error.code();
        }
    }

    // Declared before the host, so it is destroyed after it.
    test::FakeClock clock;
    NativeHost host;
    MobilityHandler* handler = nullptr;
};

TEST_F(MobilityHandlerTest, KeepsTheLatestSituationAndLogsEachChange) {
    test::LogCapture log;
    EXPECT_EQ(handler->latest(), std::nullopt);
    EXPECT_EQ(sync(situation()), "");
    EXPECT_EQ(handler->latest(), situation());
    EXPECT_EQ(sync(situation()), "");
    Json next = situation();
    next["vpn_state"] = "unknown";
    next["mode"] = "unknown";
    next["transport"] = "unknown";
    next["proxy_port"] = 0;
    EXPECT_EQ(sync(next), "");
    EXPECT_EQ(handler->latest(), next);
    // Three syncs were accepted: the first and the changed one log a line each, although the
    // latter alters four fields at once.
    EXPECT_EQ(log.lines().filter(QStringLiteral("situation:")).size(), 2) << "one line per change, none for a repeat";
}

TEST_F(MobilityHandlerTest, RefusesAPayloadThatIsNotTheSituation) {
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
    };
    // The renamed key still leaves six, so counting keys alone would not refuse it.
    const Case cases[] = {
        {"not a map", [](Json& p) { p = Json::array({1, 2}); }},
        {"a key missing", [](Json& p) { p.erase("mode"); }},
        {"a seventh key", [](Json& p) { p["user_id"] = "0123"; }},
        {"a key renamed", [](Json& p) { p.erase("proxy_port"); p["port"] = 1; }},
        {"authorized as text", [](Json& p) { p["authorized"] = "true"; }},
        {"foreground as number", [](Json& p) { p["foreground"] = 1; }},
        {"a state of no tunnel", [](Json& p) { p["vpn_state"] = "TunnelState.connected"; }},
        {"a state in capitals", [](Json& p) { p["vpn_state"] = "Connected"; }},
        {"a mode that is no code", [](Json& p) { p["mode"] = "new_york"; }},
        {"a mode as null", [](Json& p) { p["mode"] = nullptr; }},
        {"an empty transport", [](Json& p) { p["transport"] = ""; }},
        {"a long transport", [](Json& p) { p["transport"] = std::string(65, 'a'); }},
        {"a transport with a line break", [](Json& p) { p["transport"] = "vless\nws"; }},
        {"a negative port", [](Json& p) { p["proxy_port"] = -1; }},
        {"a port too high", [](Json& p) { p["proxy_port"] = 65536; }},
        {"a fractional port", [](Json& p) { p["proxy_port"] = 2080.5; }},
        {"a port as text", [](Json& p) { p["proxy_port"] = "2080"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json payload = situation();
        c.spoil(payload);
        EXPECT_EQ(sync(payload), "INVALID_ARGS");
    }
    // One handler took all the cases, so a single look after the loop covers every one of them.
    EXPECT_EQ(handler->latest(), std::nullopt) << "nothing refused is kept";

    // The edges that are fine.
    Json edges = situation();
    // The last accepted values: 65536 and 65 characters are refused above.
    edges["proxy_port"] = 65535;
    edges["transport"] = std::string(64, 'a');
    edges["vpn_state"] = "disconnecting";
    edges["mode"] = "external";
    EXPECT_EQ(sync(edges), "");
}

TEST_F(MobilityHandlerTest, KnowsOnlySync) {
    // Invoked directly, since sync() fixes the method name and catches only PlatformException.
    auto future = test::startTask(MethodChannel(QString::fromLatin1(MobilityHandler::kChannel), host, clock)
                                      .invoke(QStringLiteral("status")));
    test::FakeClock::drain();
    ASSERT_TRUE(future.isReady());
    EXPECT_THROW(future.result(), MissingHandlerException);
}

}  // namespace
}  // namespace quil::host
