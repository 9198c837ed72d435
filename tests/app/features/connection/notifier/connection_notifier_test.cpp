/*
 * Runs the connection notifier over a fake core and checks the states it publishes, the running
 * flag, the haptic impact, the stored startedByUser flag and the alerts. NotifierRig starts
 * listening before a test acts, so its lists hold the whole history from the first state. Tests
 * connect through the repository, not the notifier, so the notifier has to learn of the change
 * from the core's status. Delivery is asynchronous, so a test drains the fake clock or waits for a
 * condition before it looks at the results.
 */
#include "app/features/connection/notifier/connection_notifier.h"

#include "app/core/haptic/haptic_feedback.h"
#include "app/core/localization/translations_provider.h"
#include "app/core/directories/app_directories.h"
#include "app/core/preferences/preferences.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/connection/data/connection_repository_provider.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_restart_signal.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_service_harness.h"
#include "tests/support/counting_haptics.h"
#include "tests/support/english_translations.h"
#include "tests/support/fake_dialog_notifier.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace quil {
namespace {

using ActiveProfile = std::optional<ProfileEntity>;

// Giving another name with the same id makes a profile that was edited, not replaced.
ProfileEntity profile(const QString& id, const QString& name = QStringLiteral("one")) {
    return ProfileEntity::local({.id = id, .active = true, .name = name});
}

using test::CountingHaptics;

// "connected", "disconnected", "disconnected:<failure>", "error", or "loading".
QString describe(const AsyncValue<ConnectionStatus>& state) {
    // A value is looked for first, then an error; what remains is loading.
    if (const auto* status = state.value()) {
        return status->format();
    }
    return state.hasError() ? QStringLiteral("error") : QStringLiteral("loading");
}

// The notifier over the fake core, with the active profile, the dialogs and the haptics scripted,
// and every state of the notifier and of the running cell recorded.
struct NotifierRig {
    NotifierRig() {
        // The core is initialised before anyone listens, so the first recorded state is already
        // "DISCONNECTED" and not "loading".
        harness.initCore();
        statuses = harness.container->listen(
            connectionNotifierProvider,
            [this](const AsyncValue<ConnectionStatus>*, const AsyncValue<ConnectionStatus>& next) {
                seen << describe(next);
            },
            Delivery::immediately);
        running = harness.container->listen(
            serviceRunningProvider,
            [this](const AsyncValue<bool>*, const AsyncValue<bool>& next) {
                // Tests the pointer, not the flag: loading and error states are skipped, while a
                // value of false is recorded.
                if (next.value()) {
                    runningSeen.push_back(*next.value());
                }
            },
            Delivery::immediately);
        // Lets the first deliveries arrive before the test body adds its own events.
        test::FakeClock::drain();
    }

    Stream<ActiveProfile> activeProfiles() const {
        return activeSource.stream();
    }
    // Drains after adding, so the notifier has taken in the new profile before the caller goes on.
    void setActive(ActiveProfile value) {
        activeSource.add(value);
        test::FakeClock::drain();
    }
    void connect(const ProfileEntity& entity) {
        auto repository = harness.container->read(connectionRepositoryProvider);
        // An assertion in a helper only leaves the helper; the calling test is marked as failed
        // but runs on.
        ASSERT_TRUE(test::runTask(repository->connect(entity, false, {})).has_value());
        test::FakeClock::drain();
    }
    bool startedByUser() { return harness.container->read(Preferences::startedByUser); }
    void setStartedByUser(bool value) {
        test::runTask(harness.container->notifier(Preferences::startedByUser)->update(value));
    }

    StreamController<ActiveProfile> activeSource;
    QStringList seen;
    std::vector<bool> runningSeen;
    std::shared_ptr<test::FakeDialogNotifier> dialogs = std::make_shared<test::FakeDialogNotifier>();
    std::shared_ptr<CountingHaptics> haptics = std::make_shared<CountingHaptics>();
    // Declared after the fakes it reads. The profile override captures this rig by pointer, so a
    // rig must stay where it was built.
    test::CoreServiceHarness harness{{
        dialogNotifierProvider.overrideWithValue(dialogs),
        hapticFeedbackProvider.overrideWithValue(haptics),
        translationsProvider.overrideWithValue(test::englishTranslations()),
        activeProfileProvider.overrideWith([this](CellRef) { return activeProfiles(); }),
    }};
    // Declared last, so both subscriptions are destroyed before the harness and before the lists
    // their callbacks write to.
    Subscription statuses;
    Subscription running;
};

class ConnectionNotifierTest : public ::testing::Test, protected NotifierRig {};

// The running flag is recorded when it changes, not for each status: "DISCONNECTED" and
// "CONNECTING" share the single false, and "CONNECTED" adds the true.
TEST_F(ConnectionNotifierTest, FollowsTheCoreWithOneImpactAndRunsOnlyWhileConnected) {
    connect(profile("a"));
    EXPECT_EQ(seen, (QStringList{"DISCONNECTED", "CONNECTING", "CONNECTED"}));
    EXPECT_EQ(runningSeen, (std::vector<bool>{false, true}));
    EXPECT_EQ(haptics->impacts, 1);

    // A restart of the core re-subscribes: the replayed status is no new connection.
    harness.container->notifier(coreRestartSignalProvider)->restart();
    test::FakeClock::drain();
    EXPECT_EQ(haptics->impacts, 1);
    EXPECT_EQ(seen.back(), "CONNECTED");

    // ...and what the core reports afterwards still arrives.
    const auto stopped = test::runTask(harness.container->read(connectionRepositoryProvider)->disconnect());
    ASSERT_TRUE(stopped.has_value());
    test::FakeClock::drain();
    // Skips the three states of the connect. Since nothing else stands before "DISCONNECTING",
    // this also shows that the restart did not publish "CONNECTED" a second time.
    EXPECT_EQ(seen.mid(3), (QStringList{"DISCONNECTING", "DISCONNECTED"}));
    EXPECT_EQ(runningSeen, (std::vector<bool>{false, true, false}));
    // The impact belongs to connecting, so stopping must not add one.
    EXPECT_EQ(haptics->impacts, 1);
}

TEST_F(ConnectionNotifierTest, AFailedStartClearsStartedByUserAndAPlainStopLeavesIt) {
    setStartedByUser(true);
    // The core refuses the tunnel interface: a stopped status asking for the VPN permission.
    ncore::CoreInfoResponse denied;
    // The notifier sees a stopped status with an alert, which is what separates a failed start
    // from a plain stop.
    denied.set_corestate(ncore::STOPPED);
    denied.set_messagetype(ncore::START_SERVICE);
    denied.set_message("permission denied on tun interface");
    // Queued once, on the worker that starts the tunnel, so the second connect in this test
    // succeeds.
    harness.core->worker->startScript.enqueueReply(denied);
    auto repository = harness.container->read(connectionRepositoryProvider);
    EXPECT_FALSE(test::runTask(repository->connect(profile("a"), false, {})).has_value());
    test::FakeClock::drain();
    // Searched for anywhere in the history, so it does not matter which states come after it.
    EXPECT_TRUE(seen.contains("CONNECTION FAILURE: ConnectionFailure.missingVpnPermission(message: failed to start "
                              "core START_SERVICE permission denied on tun interface)"))
        << qPrintable(seen.join(", "));
    EXPECT_FALSE(startedByUser());
    EXPECT_EQ(haptics->impacts, 0);

    // Set again because the failure cleared it; otherwise the final check could not tell whether
    // the plain stop left it alone.
    setStartedByUser(true);
    connect(profile("a"));
    ASSERT_TRUE(test::runTask(repository->disconnect()).has_value());
    test::FakeClock::drain();
    EXPECT_EQ(seen.back(), "DISCONNECTED");
    EXPECT_TRUE(startedByUser());
}

// Profiles are compared by id, so a rename does nothing. Going from no profile to one also leaves
// the running connection alone, while going from one to none stops it.
TEST_F(ConnectionNotifierTest, AnActiveProfileChangeActsOnlyWhileConnected) {
    enum class Expect { nothing, reconnect, disconnect };
    const struct {
        const char* name;
        bool connected;
        ActiveProfile from;
        ActiveProfile to;
        Expect expect;
    } cases[] = {
        {"disconnected, another profile", false, profile("a"), profile("b"), Expect::nothing},
        {"connected, another profile", true, profile("a"), profile("b"), Expect::reconnect},
        {"connected, to none", true, profile("a"), std::nullopt, Expect::disconnect},
        {"connected, from none", true, std::nullopt, profile("b"), Expect::nothing},
        {"connected, same id renamed", true, profile("a"), profile("a", QStringLiteral("two")), Expect::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a separate rig, apart from the fixture's own, so connections and counters
        // do not carry over.
        NotifierRig rig;
        rig.setActive(c.from);
        if (c.connected) {
            rig.connect(profile("a"));
        }
        // The connect above has already prepared one path, so the expectations count from here and
        // not from zero.
        const auto prepared = rig.harness.core->preparedPaths.size();
        const int stops = rig.harness.core->stopCalls;
        // Cleared so that a reconnect can be seen to set it again.
        rig.setStartedByUser(false);

        rig.setActive(c.to);
        switch (c.expect) {
        case Expect::nothing:
            test::FakeClock::drain();
            EXPECT_EQ(rig.harness.core->preparedPaths.size(), prepared);
            EXPECT_EQ(rig.harness.core->stopCalls, stops);
            break;
        case Expect::reconnect:
            // Wait for the new start first: the last state is still "CONNECTED" from the old
            // connection, so the next wait alone could pass at once. With one path prepared
            // before, this waits for the second.
            test::waitUntil([&]() { return rig.harness.core->preparedPaths.size() == prepared + 1; });
            test::waitUntil([&]() { return rig.seen.back() == "CONNECTED"; });
            EXPECT_TRUE(rig.harness.core->preparedPaths.back().endsWith(QStringLiteral("/configs/b.json")));
            EXPECT_TRUE(rig.startedByUser());
            break;
        case Expect::disconnect:
            test::waitUntil([&]() { return rig.seen.back() == "DISCONNECTED"; });
            // One stop and no new start, so this is a disconnect and not half of a reconnect.
            EXPECT_EQ(rig.harness.core->stopCalls, stops + 1);
            EXPECT_EQ(rig.harness.core->preparedPaths.size(), prepared);
            break;
        }
        EXPECT_TRUE(rig.dialogs->alerts.empty());
    }
}

TEST_F(ConnectionNotifierTest, AFailedReconnectBecomesTheStateAndIsShown) {
    setActive(profile("a"));
    connect(profile("a"));
    // A reconnect stops the core before it starts again, so an unconfirmed stop makes it fail
    // halfway. It is queued only now because the first connect has to succeed.
    harness.core->stopOutcomes.push_back(false);

    setActive(profile("b"));
    test::waitUntil([&]() { return !dialogs->alerts.empty(); });
    // By the time the alert appears, the state must already be the error.
    EXPECT_EQ(seen.back(), "error");
    EXPECT_EQ(dialogs->alerts[0].type, "Unexpected failure") << qPrintable(dialogs->alerts[0].type);
    EXPECT_TRUE(dialogs->alerts[0].message.value_or(QString()).contains("Core did not confirm shutdown"));
    // An error state counts as not running, although the core never confirmed that it stopped.
    EXPECT_EQ(runningSeen.back(), false);
}

// The store a test releases by hand; a plain function, as a coroutine factory must be.
Completer<std::shared_ptr<KeyValueStore>>* pendingStore = nullptr;

// Stays suspended until the test completes the gate. The gate is reached through a global because
// the captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
QCoro::Task<std::shared_ptr<KeyValueStore>> storeWhenReleased(CellRef) {
    co_return co_await pendingStore->future();
}

// Delivers a single "no profile", so the profile input is settled and cannot be what holds the
// notifier back.
Stream<ActiveProfile> noActiveProfile(CellRef) {
    return Stream<ActiveProfile>::fromValues({std::nullopt});
}

TEST(ConnectionNotifierInputsTest, WaitsForThePreferencesThenSubscribes) {
    test::FakeClock clock;
    QTemporaryDir dir;
    auto core = std::make_shared<test::FakeCoreLink>(&clock);
    Completer<std::shared_ptr<KeyValueStore>> gate;
    // Set before the container exists, because the factory follows this pointer as soon as the
    // store is first read.
    pendingStore = &gate;
    std::vector<Override> overrides{sharedPreferencesProvider.overrideWith(&storeWhenReleased),
                                    activeProfileProvider.overrideWith(&noActiveProfile)};
    for (auto& fallback : test::coreServiceOverrides(dir.path(), std::make_shared<test::InMemoryKeyValueStore>(), core)) {
        overrides.push_back(std::move(fallback));
    }
    Container container({.overrides = std::move(overrides), .scheduler = &clock});
    // The directories are made ready first, so the loading state below is not owed to them.
    test::waitReady(container.future(appDirectoriesProvider));
    QStringList seen;
    Subscription statuses = container.listen(
        connectionNotifierProvider,
        [&seen](const AsyncValue<ConnectionStatus>*, const AsyncValue<ConnectionStatus>& next) { seen << describe(next); },
        Delivery::immediately);
    EXPECT_EQ(seen, (QStringList{"loading"}));

    // Releasing the store lets the notifier go on, and initialising the core then gives it a
    // status to report.
    gate.complete(std::make_shared<test::InMemoryKeyValueStore>());
    test::FakeClock::drain();
    test::runTask(container.read(nimbrelCoreServiceProvider)->init());
    test::FakeClock::drain();
    EXPECT_EQ(seen, (QStringList{"loading", "DISCONNECTED"}));
    // The gate is a local, so the global pointer must not outlive this test.
    pendingStore = nullptr;
}

}  // namespace
}  // namespace quil
