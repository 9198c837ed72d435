/*
 * Checks how NativeMacVpnPermission turns the host's answers into MacVpnPermission values. A table
 * runs the same outcomes through status() and registerHelper(), which are expected to read them
 * alike; the other tests cover failures that must reach the caller, openSettings(), and the time
 * limits. The steps script the fake host, start a call, drain the pending work and look at the
 * future, moving the fake clock by hand where the host stays silent.
 */
#include "app/quil/data/native_mac_vpn_permission.h"

#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;

const QString kChannel = QString::fromLatin1(NativeMacVpnPermission::kChannel);
const QString kStatus = QStringLiteral("status");
const QString kRegister = QStringLiteral("register");

class NativeMacVpnPermissionTest : public ::testing::Test {
protected:
    // Leaves the readiness check to the caller, because the time-out checks need a task that is
    // still open after the drain.
    template <typename T>
    SharedFuture<T> start(QCoro::Task<T> task) {
        auto future = test::startTask(std::move(task));
        FakeClock::drain();
        return future;
    }
    // A call to a host that never answers fails with a time-out exactly at `limit`.
    template <typename T>
    void expectTimeoutAt(QCoro::Task<T> task, Duration limit) {
        // Needs neverAnswer() scripted beforehand. The clock moves by exactly the limit in total,
        // so it must stand still between the call and this point.
        auto silent = start(std::move(task));
        clock.advance(limit - 1ms);
        EXPECT_FALSE(silent.isReady());
        clock.advance(1ms);
        ASSERT_TRUE(silent.isReady());
        EXPECT_THROW(silent.result(), TimeoutException);
    }
    void script(const QString& method, std::variant<Json, PlatformException> outcome) {
        // Outcomes queue up in the fake, so the previous case's must be removed or it could come
        // first.
        host.forget(kChannel, method);
        if (auto* error = std::get_if<PlatformException>(&outcome)) {
            host.fail(kChannel, method, *error);
        } else {
            host.answer(kChannel, method, std::get<Json>(outcome));
        }
    }

    FakeClock clock;
    FakeNativeHost host{clock};
    NativeMacVpnPermission port{MethodChannel(kChannel, host, clock)};
};

TEST_F(NativeMacVpnPermissionTest, RepliesMapInTheirOrder) {
    struct Case {
        const char* name;
        std::variant<Json, PlatformException> outcome;
        MacVpnPermission expected;
    };
    // The rows fix the order of the checks. installed false wins, then approved true with status 1
    // gives enabled even while updating, then updating, then the status alone: 0 and 3 are
    // notRegistered, 2 is requiresApproval, the rest unavailable. Values count just in their exact
    // type: installed 0 is not false, so with status 2 it gives requiresApproval, and neither
    // status "1" nor approved 1 leads to enabled. The three listed error codes become values
    // instead of exceptions.
    const Case cases[] = {
        {"outside the install location, even when enabled",
         Json::parse(R"({"installed":false,"approved":true,"status":1})"),
         MacVpnPermission::installLocation},
        {"enabled before updating", Json::parse(R"({"approved":true,"status":1,"updating":true})"),
         MacVpnPermission::enabled},
        {"the Linux host's enabled answer",
         Json::parse(R"({"installed":true,"approved":true,"status":1,"updating":false})"),
         MacVpnPermission::enabled},
        {"updating without approval", Json::parse(R"({"approved":false,"status":1,"updating":true})"),
         MacVpnPermission::updating},
        {"status 1 without approval", Json::parse(R"({"approved":false,"status":1})"),
         MacVpnPermission::unavailable},
        {"not registered", Json::parse(R"({"installed":true,"approved":false,"status":0})"),
         MacVpnPermission::notRegistered},
        {"not found", Json::parse(R"({"status":3})"), MacVpnPermission::notRegistered},
        {"requires approval", Json::parse(R"({"status":2})"), MacVpnPermission::requiresApproval},
        {"another number", Json::parse(R"({"approved":true,"status":4})"), MacVpnPermission::unavailable},
        {"status as a text", Json::parse(R"({"approved":true,"status":"1"})"), MacVpnPermission::unavailable},
        {"approved as a number", Json::parse(R"({"approved":1,"status":1})"), MacVpnPermission::unavailable},
        {"installed as a number is not a location problem", Json::parse(R"({"installed":0,"status":2})"),
         MacVpnPermission::requiresApproval},
        {"an empty map", Json::object(), MacVpnPermission::unavailable},
        {"no map", Json(), MacVpnPermission::unavailable},
        {"a list", Json::parse(R"([{"status":1,"approved":true}])"), MacVpnPermission::unavailable},
        {"HELPER_INSTALL_LOCATION", PlatformException(QStringLiteral("HELPER_INSTALL_LOCATION")),
         MacVpnPermission::installLocation},
        {"UPDATE_BUSY", PlatformException(QStringLiteral("UPDATE_BUSY")), MacVpnPermission::updating},
        {"HELPER_BUSY", PlatformException(QStringLiteral("HELPER_BUSY")), MacVpnPermission::inUse},
    };
    for (const auto& c : cases) {
        for (const auto& method : {kStatus, kRegister}) {
            script(method, c.outcome);
            // The conditional evaluates one branch, so a pass makes a single host call, which the
            // totals below depend on.
            auto read = start(method == kStatus ? port.status() : port.registerHelper());
            ASSERT_TRUE(read.isReady()) << c.name;
            EXPECT_EQ(read.result(), c.expected) << c.name << " for " << method.toStdString();
        }
    }
    // script() forgets the method before each case, yet the log must still hold one call per row:
    // forgetting clears scripts, not calls.
    EXPECT_EQ(host.calls(kChannel, kStatus).size(), std::size(cases));
    EXPECT_EQ(host.calls(kChannel, kRegister).size(), std::size(cases));
    EXPECT_TRUE(host.calls(kChannel, kStatus).front().arguments.is_null()) << "sent without argument";
}

TEST_F(NativeMacVpnPermissionTest, OtherFailuresAndTheTimeLimitPassOn) {
    // A code outside the three in the table is thrown, not mapped to unavailable.
    script(kStatus, PlatformException(QStringLiteral("HELPER_UNAVAILABLE")));
    auto failed = start(port.status());
    ASSERT_TRUE(failed.isReady());
    EXPECT_THROW(failed.result(), PlatformException);

    host.forget(kChannel, kRegister);
    auto missing = start(port.registerHelper());
    ASSERT_TRUE(missing.isReady());
    EXPECT_THROW(missing.result(), MissingHandlerException);

    host.forget(kChannel, kStatus);
    host.neverAnswer(kChannel, kStatus);
    // The limit is written as a number here, so changing it in the port means changing it here
    // too.
    expectTimeoutAt(port.status(), 23s);
}

TEST_F(NativeMacVpnPermissionTest, OpenSettingsIgnoresTheAnswerButNotAFailure) {
    const QString method = QStringLiteral("openApproval");
    // Even false is not read as a refusal; a failure from the host is what counts.
    host.answer(kChannel, method, false);
    auto opened = start(port.openSettings());
    ASSERT_TRUE(opened.isReady());
    EXPECT_NO_THROW(opened.result()) << "whatever the host answers";
    EXPECT_TRUE(host.calls(kChannel, method).front().arguments.is_null());

    host.forget(kChannel, method);
    host.fail(kChannel, method, PlatformException(QStringLiteral("NO_SETTINGS")));
    auto refused = start(port.openSettings());
    ASSERT_TRUE(refused.isReady());
    EXPECT_THROW(refused.result(), PlatformException);

    host.forget(kChannel, method);
    host.neverAnswer(kChannel, method);
    // A shorter limit than the 23 seconds of status().
    expectTimeoutAt(port.openSettings(), 5s);
}

}  // namespace
}  // namespace quil
