/*
 * Checks when NativeMobility tells the native side about the app's situation: whether a session is
 * held, foreground, tunnel state, mode, transport and proxy port. synchronize() can be called
 * repeatedly; it sends when the user or the payload differs from the last one that went through,
 * and nothing until the access record has been read. The first group of tests runs against the
 * host's own handler, wrapped to record accepted payloads, with PersonalAccess restored from a
 * stored record. The second scripts the native side to fail, answer late, or close.
 */
#include "app/quil/data/native_mobility.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/domain/personal_access.h"
#include "host/mobility_handler.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/quil_controller_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::kAccessUser;
using test::kOtherAccessUser;

const QString kChannel = QString::fromLatin1(NativeMobility::kChannel);

// The stored record in the form PersonalAccess reads back: a held session, not revoked, with
// nothing pending. A ready value of false still counts as holding a session.
Json sessionRecord(const std::string& user, bool ready = true) {
    return {{"schema", 1},
            {"session", {{"user_id", user}, {"grant", test::accessGrantOf(user)}, {"ready", ready}, {"merid", false}}},
            {"revoked", false},
            {"pending_claim", nullptr},
            {"pending_replace", nullptr}};
}

// The host's real handler, with the payloads it took, in order.
class RecordingMobilityHandler final : public host::NativeChannelHandler {
public:
    explicit RecordingMobilityHandler(std::vector<Json>& taken) : m_taken(taken) {}
    QString channel() const override { return m_handler.channel(); }
    QCoro::Task<Json> handle(MethodCall call) override {
        // Copied before the call is moved into the handler.
        Json payload = call.arguments;
        Json answer = co_await m_handler.handle(std::move(call));
        // Reached only when the handler returned normally, so a payload it refuses by throwing is
        // not counted as sent.
        m_taken.push_back(std::move(payload));
        co_return answer;
    }

private:
    host::MobilityHandler m_handler;
    std::vector<Json>& m_taken;
};

std::vector<std::string> keysOf(const Json& payload) {
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

class NativeMobilityTest : public ::testing::Test {
protected:
    // Registered in the constructor body, when the vector the handler refers to already exists.
    NativeMobilityTest() { api.host.addHandler(std::make_unique<RecordingMobilityHandler>(sent)); }

    // A model over the stored record `record` (none: nothing stored), restored.
    std::shared_ptr<PersonalAccess> restored(const std::optional<Json>& record) {
        if (record) {
            api.storeRecordText(record->dump());
        }
        auto access = api.makeAccess();
        // Initialisation has to finish here, as synchronize() sends nothing before the record is
        // read. A second use in one test overwrites the stored record when one is given.
        test::waitReady(access->initialize());
        return access;
    }

    void sync(const PersonalAccess& access, const QuilController* controller, bool foreground = true,
              int port = 2080) {
        test::settle(mobility.synchronize(access, controller, foreground, port));
    }

    // Seeded before the access API installs its service origin, under which the fixture's
    // subscription names no mode of the service.
    std::unique_ptr<test::QuilControllerHarness> harness = [] {
        // Runs while the members are initialised, so its place above api is what puts seed()
        // first.
        auto made = std::make_unique<test::QuilControllerHarness>();
        made->seed();
        return made;
    }();
    test::AccessApiFixture api;
    std::vector<Json> sent;
    NativeMobility mobility{MethodChannel(kChannel, api.host, api.clock)};
};

TEST_F(NativeMobilityTest, SendsTheSituationOncePerChange) {
    const QuilController* controller = harness->controller.get();
    const auto access = restored(sessionRecord(kAccessUser, false));

    for (int i = 0; i < 3; ++i) {
        sync(*access, controller);
    }
    ASSERT_EQ(sent.size(), 1u) << "an unchanged situation goes out once";
    const Json& first = sent[0];
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"authorized", "foreground", "vpn_state", "mode", "transport",
                                                      "proxy_port"}));
    EXPECT_EQ(first["authorized"], true) << "holding a session is enough; it need not be ready";
    EXPECT_EQ(first["foreground"], true);
    EXPECT_EQ(first["vpn_state"], "disconnected");
    EXPECT_EQ(first["mode"], "smart");
    EXPECT_EQ(first["mode"], controller->logMode().toStdString());
    ASSERT_TRUE(controller->currentTransportId());
    EXPECT_EQ(first["transport"], controller->currentTransportId()->toStdString());
    EXPECT_EQ(first["proxy_port"], 2080);

    // Going to the background is one change and the new tunnel state another; the repeat after
    // them adds nothing, which makes three with the first.
    sync(*access, controller, false);
    test::QuilControllerTestAccess::setState(*harness->controller, TunnelState::connecting);
    sync(*access, controller, false);
    sync(*access, controller, false);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["foreground"], false);
    EXPECT_EQ(sent[2]["vpn_state"], "connecting");

    // Without a controller the tunnel's side is unknown.
    sync(*access, nullptr, false);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3], (Json{{"authorized", true}, {"foreground", false}, {"vpn_state", "unknown"}, {"mode", "unknown"},
                            {"transport", "unknown"}, {"proxy_port", 2080}}));
}

TEST_F(NativeMobilityTest, AnotherUserInTheSameSituationIsSentAgain) {
    const auto first = restored(sessionRecord(kAccessUser));
    sync(*first, nullptr);
    const auto second = restored(sessionRecord(kOtherAccessUser));
    sync(*second, nullptr);
    // The repeat shows that the new key is remembered too: two payloads, not three.
    sync(*second, nullptr);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]) << "the user id is in the key, not in the payload";
}

TEST_F(NativeMobilityTest, AuthorizedOnlyWhileASessionIsHeld) {
    struct Case {
        const char* name;
        std::optional<Json> record;
        bool authorized;
    };
    Json revoked = sessionRecord(kAccessUser);
    revoked["session"] = nullptr;
    revoked["revoked"] = true;
    const Case cases[] = {
        {"nothing stored", std::nullopt, false},
        {"a ready session", sessionRecord(kAccessUser), true},
        {"revoked", revoked, false},
    };
    // Counts 1, 2, 3 and so gives false, true, false for foreground.
    int foreground = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto access = restored(c.record);
        // Each case in another foreground state, so that every one is a change.
        sync(*access, nullptr, ++foreground % 2 == 0);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["authorized"], c.authorized);
    }
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(NativeMobilityTest, APortOutsideOneTo65535IsSentAsZero) {
    const auto access = restored(sessionRecord(kAccessUser));
    // Neighbouring rows expect different ports, here 2080, 0, 65535, 0, 1, 0, because a repeated
    // payload is not sent: with {70000, 0} next to {0, 0} one of the six would be missing below.
    const std::pair<int, int> cases[] = {{2080, 2080}, {-1, 0}, {65535, 65535}, {70000, 0}, {1, 1}, {0, 0}};
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        sync(*access, nullptr, true, given);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["proxy_port"], expected);
    }
    EXPECT_EQ(sent.size(), 6u) << "every payload was taken by the host";
}

TEST_F(NativeMobilityTest, NothingIsSentWhileTheRecordIsBeingReadOrUnreadable) {
    api.storeRecordText(sessionRecord(kAccessUser).dump());
    const auto reading = api.makeAccess();
    // The skipped call must not be remembered as sent, or the same situation would be held back
    // after the read.
    sync(*reading, nullptr);
    EXPECT_TRUE(sent.empty()) << "before the record was read";
    test::waitReady(reading->initialize());
    ASSERT_TRUE(reading->loaded());
    sync(*reading, nullptr);
    EXPECT_EQ(sent.size(), 1u) << "once read, the same call goes out";

    api.storeRecordText("{not json");
    const auto unreadable = api.makeAccess();
    test::waitReady(unreadable->initialize());
    ASSERT_TRUE(unreadable->storageFailed());
    // Foreground differs from the payload sent before, so the silence comes from the unreadable
    // record and not from an unchanged situation.
    sync(*unreadable, nullptr, false);
    EXPECT_EQ(sent.size(), 1u) << "nothing while the record cannot be read";
}

// The native side scripted: its failures and a late failure of an older call.
class NativeMobilityFailureTest : public NativeMobilityTest {
protected:
    // Counts calls that reached the fake, failed ones included.
    std::size_t syncCalls() const { return native.calls(kChannel, QStringLiteral("sync")).size(); }

    // Its own clock, apart from api.clock; advancing it releases the delayed answers of native.
    test::FakeClock clock;
    test::FakeNativeHost native{clock};
    NativeMobility scripted{MethodChannel(kChannel, native, clock)};
};

TEST_F(NativeMobilityFailureTest, AFailedCallIsSentAgainAtTheNextNotification) {
    const auto access = restored(sessionRecord(kAccessUser));
    // Three scripts used up in turn by the first three calls: no handler, an error, then success.
    native.leaveUnhandled(kChannel, QStringLiteral("sync"));
    native.fail(kChannel, QStringLiteral("sync"), PlatformException(QStringLiteral("UNAVAILABLE")));
    native.answer(kChannel, QStringLiteral("sync"), nullptr);

    // Never fails: a missing handler and an error are swallowed.
    EXPECT_NO_THROW(test::settle(scripted.synchronize(*access, nullptr, true, 2080)));
    EXPECT_NO_THROW(test::settle(scripted.synchronize(*access, nullptr, true, 2080)));
    // A failure has to clear the remembered payload; otherwise this unchanged situation would be
    // held back as already sent.
    test::settle(scripted.synchronize(*access, nullptr, true, 2080));
    EXPECT_EQ(syncCalls(), 3u) << "the same payload again after each failure";
    test::settle(scripted.synchronize(*access, nullptr, true, 2080));
    EXPECT_EQ(syncCalls(), 3u) << "and not once it went through";
    const auto calls = native.calls(kChannel, QStringLiteral("sync"));
    EXPECT_EQ(calls[0].arguments, calls[2].arguments);
}

TEST_F(NativeMobilityFailureTest, ALateFailureKeepsANewerPayload) {
    const auto access = restored(sessionRecord(kAccessUser));
    // The first call takes this failure, which arrives 500 ms later; the second takes the
    // immediate success. Starting the calls in the other order would swap the two.
    native.fail(kChannel, QStringLiteral("sync"), PlatformException(QStringLiteral("UNAVAILABLE")),
                std::chrono::milliseconds(500));
    native.answer(kChannel, QStringLiteral("sync"), nullptr);

    auto older = test::startTask(scripted.synchronize(*access, nullptr, true, 2080));
    test::settle(scripted.synchronize(*access, nullptr, false, 2080));
    EXPECT_FALSE(older.isReady());
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(older.isReady());
    EXPECT_NO_THROW(older.result());

    // If the late failure cleared what was remembered without looking whose payload it was, this
    // call would go out and the count would be 3.
    test::settle(scripted.synchronize(*access, nullptr, false, 2080));
    EXPECT_EQ(syncCalls(), 2u) << "the newer payload went through and stays the last one sent";
}

// A quit closes the native side under a sync still on its way: that is no failure worth a line,
// while a refusal of the native side still is one.
TEST_F(NativeMobilityFailureTest, AQuitThatClosesTheNativeSideIsSaidNothingOf) {
    const auto access = restored(sessionRecord(kAccessUser));
    test::LogCapture logs;
    native.fail(kChannel, QStringLiteral("sync"), PlatformException(QStringLiteral("UNAVAILABLE")));
    test::settle(scripted.synchronize(*access, nullptr, true, 2080));
    EXPECT_TRUE(logs.contains(QStringLiteral("the native side did not take the situation")));

    // Created after the refusal was logged, so the line found above cannot turn up in it.
    test::LogCapture quitting;
    native.forget(kChannel, QStringLiteral("sync"));
    native.neverAnswer(kChannel, QStringLiteral("sync"));
    auto waiting = test::startTask(scripted.synchronize(*access, nullptr, false, 2080));
    // Closing ends the open call without the clock moving, so the wait below returns.
    native.close();
    test::waitReady(waiting);
    EXPECT_FALSE(quitting.contains(QStringLiteral("did not take")));
}

}  // namespace
}  // namespace quil
