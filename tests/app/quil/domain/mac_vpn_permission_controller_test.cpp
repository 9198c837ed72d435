/*
 * Drives the permission controller over a scripted platform channel and a clock moved by hand, so
 * timeouts pass without real waiting. A check calls the status method; a request waits for a check
 * already under way, calls register, and goes on to openApproval when approval is still missing.
 * The tests script the replies, start one or both operations, advance the clock or drain queued
 * work, then compare the permission, the busy flag and the call counts. The fixture's listener
 * records both values at each notification, so the order of published states can be compared as
 * one list.
 */
#include "app/quil/domain/mac_vpn_permission_controller.h"

#include "app/core/platform/platform_exception.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"

#include <gtest/gtest.h>

#include <memory>

namespace quil {

// Found by argument lookup, so it lives beside the type; file-local, so another test may print
// the type its own way.
static void PrintTo(MacVpnPermission permission, std::ostream* out) {
    // Indexed by the enumerator's integer value, so the order must follow the declaration of
    // MacVpnPermission, and a new enumerator needs its name here or the lookup runs past the end.
    static const char* const names[] = {"checking",         "enabled",         "updating",
                                        "notRegistered",    "requiresApproval", "installLocation",
                                        "unavailable"};
    *out << names[static_cast<int>(permission)];
}

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;
using P = MacVpnPermission;

const QString kChannel = QString::fromLatin1(NativeMacVpnPermission::kChannel);
const QString kStatus = QStringLiteral("status");
const QString kRegister = QStringLiteral("register");
const QString kOpenApproval = QStringLiteral("openApproval");

const Json kEnabled = {{"installed", true}, {"approved", true}, {"status", 1}, {"updating", false}};
// Differs from kMissing in the status number alone: 2 is read as requiresApproval and 0 as
// notRegistered, though both replies say installed and not approved.
const Json kWaiting = {{"installed", true}, {"approved", false}, {"status", 2}, {"updating", false}};
const Json kMissing = {{"installed", true}, {"approved", false}, {"status", 0}, {"updating", false}};

// What a listener saw at one notification.
struct Heard {
    P permission;
    bool busy;
    // Lets a whole vector of notifications be compared at once, so a missing, extra or reordered
    // one fails the test.
    bool operator==(const Heard&) const = default;
};

// This overload hides the outer PrintTo from ordinary lookup; the call inside still reaches it
// because MacVpnPermission lives in namespace quil.
void PrintTo(const Heard& heard, std::ostream* out) {
    PrintTo(heard.permission, out);
    *out << (heard.busy ? " (busy)" : "");
}

class MacVpnPermissionControllerTest : public ::testing::Test {
protected:
    MacVpnPermissionControllerTest() {
        m_listening = controller->addListener(
            [this] { heard.push_back({controller->permission(), controller->busy()}); });
    }

    // Scripts one method afresh, answering after `delay`.
    void answer(const QString& method, Json reply, Duration delay = 0ms) {
        // Drops the earlier script first, so a test can change a method's reply halfway through.
        host.forget(kChannel, method);
        host.answer(kChannel, method, std::move(reply), delay);
    }
    std::size_t callsOf(const QString& method) const { return host.calls(kChannel, method).size(); }

    // The host takes the clock and the controller's channel takes both, so these three must stay
    // declared in this order.
    FakeClock clock;
    FakeNativeHost host{clock};
    std::unique_ptr<MacVpnPermissionController> controller =
        std::make_unique<MacVpnPermissionController>(
            NativeMacVpnPermission(MethodChannel(kChannel, host, clock)));
    std::vector<Heard> heard;

private:
    // Declared last and so destroyed first, while the controller and the list its callback writes
    // to still exist.
    Subscription m_listening;
};

TEST_F(MacVpnPermissionControllerTest, ChecksShareOneReadingAndEveryPublishedStateIsHeard) {
    EXPECT_EQ(controller->permission(), P::checking);
    answer(kStatus, kEnabled, 1s);
    auto first = controller->check();
    auto second = controller->check();
    // Both checks are pending when the clock moves, so the single reply completes both futures.
    clock.advance(1s);
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(callsOf(kStatus), 1u) << "two checks at once, one reading";
    EXPECT_EQ(controller->permission(), P::enabled);

    controller->check();
    clock.advance(1s);
    EXPECT_EQ(callsOf(kStatus), 2u) << "a completed reading is not reused";
    // Three checks give two entries, one per reading. A check leaves busy false and does not
    // announce the initial checking state.
    EXPECT_EQ(heard, (std::vector<Heard>{{P::enabled, false}, {P::enabled, false}}))
        << "an unchanged state is still heard";
}

TEST_F(MacVpnPermissionControllerTest, AFailedReadingIsUnavailableUntilTheNextGoodOne) {
    struct Case {
        const char* name;
        std::function<void()> script;
    };
    const Case cases[] = {
        {"a failure answer",
         [&] {
             host.forget(kChannel, kStatus);
             host.fail(kChannel, kStatus, PlatformException(QStringLiteral("HELPER_UNAVAILABLE")));
         }},
        {"no handler", [&] { host.forget(kChannel, kStatus); }},
        {"no answer within 23 s",
         [&] {
             host.forget(kChannel, kStatus);
             host.neverAnswer(kChannel, kStatus);
         }},
        {"an unusable answer", [&] { answer(kStatus, Json::array()); }},
    };
    for (const auto& c : cases) {
        // Each case starts from a good reading of notRegistered, so unavailable can't be left over
        // from the case before; from the second case on, this also shows recovery.
        answer(kStatus, kMissing);
        controller->check();
        FakeClock::drain();
        ASSERT_EQ(controller->permission(), P::notRegistered) << c.name;
        c.script();
        auto reading = controller->check();
        // Long enough for the case that never answers; the other cases go through the same wait.
        clock.advance(23s);
        EXPECT_TRUE(reading.isReady()) << c.name;
        EXPECT_FALSE(reading.hasError()) << c.name << ": a check never fails";
        EXPECT_EQ(controller->permission(), P::unavailable) << c.name;
    }
}

TEST_F(MacVpnPermissionControllerTest, ARequestWhoseApprovalPageTimesOutEndsUnavailable) {
    // Registration succeeds but still needs approval, which leads the request to the page that
    // never answers.
    answer(kRegister, kWaiting);
    host.neverAnswer(kChannel, kOpenApproval);
    auto request = controller->requestPermission();
    FakeClock::drain();
    EXPECT_TRUE(controller->busy());
    EXPECT_EQ(controller->permission(), P::requiresApproval);
    EXPECT_EQ(callsOf(kOpenApproval), 1u);

    // The approval page gets a shorter limit than a status reading: 5 s are enough to end the
    // request here.
    clock.advance(5s);
    EXPECT_TRUE(request.isReady());
    EXPECT_FALSE(request.hasError());
    // Busy is announced before register answers, while the permission is still checking. The final
    // state is published with busy still set, and clearing busy is a separate notification.
    EXPECT_EQ(heard, (std::vector<Heard>{{P::checking, true},
                                         {P::requiresApproval, true},
                                         {P::unavailable, true},
                                         {P::unavailable, false}}));

    answer(kStatus, kWaiting);
    controller->check();
    FakeClock::drain();
    EXPECT_EQ(controller->permission(), P::requiresApproval) << "the next poll reads it again";
}

TEST_F(MacVpnPermissionControllerTest, ARequestOpensTheApprovalPageOnlyWhenApprovalIsNeeded) {
    struct Case {
        const char* name;
        // Holds either a reply to send or an error to raise; the loop picks the matching script
        // call.
        std::variant<Json, PlatformException> reply;
        P expected;
        std::size_t approvalPages;
    };
    const Case cases[] = {
        {"enabled", kEnabled, P::enabled, 0},
        {"not registered", kMissing, P::notRegistered, 0},
        {"waiting for approval", kWaiting, P::requiresApproval, 1},
        {"update busy", PlatformException(QStringLiteral("UPDATE_BUSY")), P::updating, 0},
        {"a failure", PlatformException(QStringLiteral("REGISTER_FAILED")), P::unavailable, 0},
    };
    answer(kOpenApproval, true);
    for (const auto& c : cases) {
        // Calls add up over the cases, so each case compares the difference: only the waiting one
        // adds 1.
        const auto before = callsOf(kOpenApproval);
        host.forget(kChannel, kRegister);
        if (auto* error = std::get_if<PlatformException>(&c.reply)) {
            host.fail(kChannel, kRegister, *error);
        } else {
            host.answer(kChannel, kRegister, std::get<Json>(c.reply));
        }
        auto request = controller->requestPermission();
        FakeClock::drain();
        EXPECT_TRUE(request.isReady()) << c.name;
        // Needed by the next case as well, since a request made while busy does nothing.
        EXPECT_FALSE(controller->busy()) << c.name;
        EXPECT_EQ(controller->permission(), c.expected) << c.name;
        EXPECT_EQ(callsOf(kOpenApproval) - before, c.approvalPages) << c.name;
    }
}

TEST_F(MacVpnPermissionControllerTest, ChecksAndRequestsDuringARequestDoNothing) {
    answer(kRegister, kEnabled, 1s);
    controller->requestPermission();
    FakeClock::drain();
    // A reading would now give notRegistered, so a check that wrongly ran would show both in the
    // call count and in the permission.
    answer(kStatus, kMissing);
    auto check = controller->check();
    auto again = controller->requestPermission();
    FakeClock::drain();
    // Both calls are finished at once, although the running request still has a second to go; they
    // don't join it.
    EXPECT_TRUE(check.isReady());
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(callsOf(kStatus), 0u);
    EXPECT_EQ(callsOf(kRegister), 1u);

    clock.advance(1s);
    EXPECT_EQ(controller->permission(), P::enabled);
    EXPECT_FALSE(controller->busy());
    controller->check();
    FakeClock::drain();
    EXPECT_EQ(callsOf(kStatus), 1u) << "checks read again once the request has ended";
}

TEST_F(MacVpnPermissionControllerTest, ARequestWaitsForThePendingReadingSoItsAnswerStands) {
    // The reading takes 2 s and register answers without delay. If register did not wait, its
    // enabled would be overwritten by the older notRegistered when the reading arrived.
    answer(kStatus, kMissing, 2s);
    answer(kRegister, kEnabled);
    controller->check();
    auto request = controller->requestPermission();
    clock.advance(1s);
    EXPECT_EQ(callsOf(kRegister), 0u) << "the reading is still under way";
    clock.advance(1s);
    EXPECT_TRUE(request.isReady());
    // The request sets busy at once, so the reading that began before it is also heard as busy.
    EXPECT_EQ(heard, (std::vector<Heard>{{P::checking, true},
                                         {P::notRegistered, true},
                                         {P::enabled, true},
                                         {P::enabled, false}}));
}

TEST_F(MacVpnPermissionControllerTest, AfterDisposeNothingIsReadOrHeard) {
    answer(kStatus, kEnabled, 1s);
    answer(kRegister, kEnabled);
    controller->check();
    auto request = controller->requestPermission();
    // At this point the reading is pending and the request is waiting for it, so disposal has to
    // end both without publishing.
    controller->dispose();
    clock.advance(1s);
    EXPECT_TRUE(request.isReady());
    EXPECT_EQ(callsOf(kRegister), 0u) << "disposed while waiting for the reading";
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(controller->permission(), P::checking) << "the late reading is dropped";
    // Only the notification from before disposal is here: busy went back to false without being
    // announced.
    EXPECT_EQ(heard, (std::vector<Heard>{{P::checking, true}}));

    EXPECT_TRUE(controller->check().isReady());
    EXPECT_TRUE(controller->requestPermission().isReady());
    FakeClock::drain();
    // The one call is the check made before disposal; later checks and requests return finished
    // futures without touching the channel.
    EXPECT_EQ(callsOf(kStatus), 1u);
    EXPECT_EQ(callsOf(kRegister), 0u);
}

TEST_F(MacVpnPermissionControllerTest, AReadingOutlivesItsController) {
    answer(kStatus, kEnabled, 1s);
    auto reading = controller->check();
    // Destroys the controller while the reading is pending, so what completes the future must not
    // depend on it. The fixture's subscription also outlives the controller here.
    controller.reset();
    clock.advance(1s);
    EXPECT_TRUE(reading.isReady());
}

}  // namespace
}  // namespace quil
