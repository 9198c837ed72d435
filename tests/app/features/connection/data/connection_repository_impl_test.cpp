/*
 * Runs the connection repository against a fake core and checks the order of its steps: set the
 * core up, check WARP consent, send the options, start. Each test queues replies and answers
 * first, makes one or more calls, then reads the counters the fake kept, so a zero shows how far a
 * failed call got. The connect path sets the core up by itself, while tests that call
 * applyConfigOption directly run initCore first.
 */
#include "app/features/connection/data/connection_repository_impl.h"

#include "app/features/config_option/data/config_options.h"
#include "app/features/config_option/notifier/warp_license_notifier.h"
#include "app/features/connection/data/connection_repository_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_service_harness.h"
#include "tests/support/fake_dialog_notifier.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The id also decides the configuration file: profile "a" is later started from a path ending in
// /configs/a.json. An absent override leaves the stored options as they are.
ProfileEntity profile(const QString& id, std::optional<QString> override = std::nullopt) {
    return ProfileEntity::local({.id = id, .active = true, .name = QStringLiteral("profile ") + id,
                                 .profileOverride = std::move(override)});
}

// A repository over the fake core, with the user's answers at the dialogs scripted.
struct RepositoryRig {
    // The override list reads dialogs, which works only because dialogs is declared before harness
    // and members are initialised in declaration order.
    explicit RepositoryRig(QMap<QString, PreferenceValue> stored = {})
        : harness({dialogNotifierProvider.overrideWithValue(dialogs)}, std::move(stored)) {}

    std::shared_ptr<ConnectionRepository> repository() {
        return harness.container->read(connectionRepositoryProvider);
    }
    ConnectionRepository::Outcome connect(const ProfileEntity& entity, std::function<bool()> isCurrent = {}) {
        // An empty isCurrent means there is no check for being overtaken, so the attempt runs
        // through to the start.
        return test::runTask(repository()->connect(entity, false, {.isCurrent = std::move(isCurrent)}));
    }
    // Counts the option requests that reached the fake core, so 0 means the repository gave up or
    // failed before sending.
    std::size_t optionsSent() { return harness.core->foreground->settingsScript.callCount(); }

    std::shared_ptr<test::FakeDialogNotifier> dialogs = std::make_shared<test::FakeDialogNotifier>();
    test::CoreServiceHarness harness;
};

// GoogleTest builds a new fixture object for each test, so scripts and counters start fresh every
// time.
class ConnectionRepositoryImplTest : public ::testing::Test, protected RepositoryRig {};

TEST_F(ConnectionRepositoryImplTest, SetsTheCoreUpOnceAndRetriesAFailedSetUp) {
    // Only one outcome is queued, so the first set-up fails and the next one succeeds.
    harness.core->setupOutcomes.push_back(QStringLiteral("library missing"));
    // Plays an attempt that a newer one has already replaced.
    const auto never = []() { return false; };

    const auto failed = connect(profile("a"), never);
    ASSERT_FALSE(failed.has_value());
    // A set-up failure is reported even though the attempt was overtaken, and it carries the
    // core's text unchanged.
    EXPECT_EQ(failed.error(), ConnectionFailure::unexpected(CaughtError(QStringLiteral("library missing"))));

    // Set up now, but overtaken: neither options nor a start.
    EXPECT_TRUE(connect(profile("a"), never).has_value());
    // One failed set-up plus one retry. Being overtaken counts as success with nothing done, not
    // as a failure.
    EXPECT_EQ(harness.core->setupCalls, 2);
    EXPECT_EQ(optionsSent(), 0u);
    EXPECT_EQ(harness.core->prepareCalls, 0);

    EXPECT_TRUE(connect(profile("a")).has_value());
    // Still 2, because a successful set-up is remembered and the third connect goes straight to
    // the options.
    EXPECT_EQ(harness.core->setupCalls, 2);
    EXPECT_EQ(optionsSent(), 1u);
    // Stops the test here if the list is empty, since the next check indexes it.
    ASSERT_EQ(harness.core->preparedPaths.size(), 1u);
    EXPECT_TRUE(harness.core->preparedPaths[0].endsWith(QStringLiteral("/configs/a.json")))
        << qPrintable(harness.core->preparedPaths[0]);
}

TEST_F(ConnectionRepositoryImplTest, AsksForTheWarpTermsOnlyWhenTheOptionsEnableWarpWithoutConsent) {
    // Turns WARP on from the profile while the stored setting is off, so consent must be judged on
    // the options after the override is merged in.
    const QString warp2 = QStringLiteral(R"({"warp2": {"enable": true}})");
    const struct {
        const char* name;
        bool enableWarp;
        std::optional<QString> override;
        bool consentStored;
        bool answer;
        int dialogs;
        bool applied;
    } cases[] = {
        {"no warp", false, std::nullopt, false, false, 0, true},
        {"warp2 by the profile, agreed", false, warp2, false, true, 1, true},
        {"warp, consent stored", true, std::nullopt, true, false, 0, true},
        {"warp, declined", true, std::nullopt, false, false, 1, false},
    };
    // Each case needs its own rig, because a stored consent or a call count would otherwise leak
    // into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMap<QString, PreferenceValue> stored{{QStringLiteral("enable-warp"), c.enableWarp}};
        if (c.consentStored) {
            stored.insert(WarpLicenseNotifier::kConsentKey, true);
        }
        RepositoryRig rig(stored);
        // Where no dialog is expected the answer is false on purpose: if the terms were asked for
        // after all, the options would not be applied and the case would fail.
        rig.dialogs->warpAnswer = c.answer;
        // Needed because applyConfigOption is called here without the connect that would set the
        // core up.
        rig.harness.initCore();

        const auto applied = test::runTask(rig.repository()->applyConfigOption(profile("a", c.override)));

        EXPECT_EQ(rig.dialogs->warpLicenseShown, c.dialogs);
        EXPECT_EQ(applied.has_value(), c.applied);
        // A declined dialog must leave the count at 0, not merely return a failure after sending.
        EXPECT_EQ(rig.optionsSent(), c.applied ? 1u : 0u);
        // True only for the case that agrees in the dialog; the case with consent already stored
        // makes no claim about accounts.
        if (c.answer) {
            // Agreeing stores the consent and generates both accounts before the options go.
            EXPECT_EQ(rig.harness.store->get(WarpLicenseNotifier::kConsentKey), PreferenceValue(true));
            EXPECT_EQ(rig.harness.core->foreground->warpScript.callCount(), 2u);
        }
    }
}

TEST_F(ConnectionRepositoryImplTest, DecliningTheWarpTermsFailsTheConnectBeforeAnythingIsSent) {
    // The fixture's store starts empty, so WARP is switched on through the preference's notifier.
    // The dialog answer is not scripted, so the test relies on the fake declining by default.
    test::runTask(harness.container->notifier(ConfigOptions::enableWarp)->update(true));
    const auto result = connect(profile("a"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ConnectionFailure(MissingWarpLicense{}));
    EXPECT_EQ(optionsSent(), 0u);
    EXPECT_EQ(harness.core->prepareCalls, 0);
}

TEST_F(ConnectionRepositoryImplTest, RefusedOptionsAndAnUnconfirmedStopAreUnexpectedFailures) {
    harness.initCore();
    ncore::CoreInfoResponse refused;
    refused.set_messagetype(ncore::ERROR_PARSING_CONFIG);
    refused.set_message("bad");
    // One refusal is queued, so it is used up by the first call and the connect further down gets
    // its options accepted.
    harness.core->foreground->settingsScript.enqueueReply(refused);
    const auto applied = test::runTask(repository()->applyConfigOption(profile("a")));
    ASSERT_FALSE(applied.has_value());
    // Only the beginning is compared, because the text goes on with a stack trace that is not
    // fixed.
    EXPECT_TRUE(applied.error().toString().startsWith(
        QStringLiteral("ConnectionFailure.unexpected(error: StateError: ERROR_PARSING_CONFIG bad")))
        << qPrintable(applied.error().toString());

    ASSERT_TRUE(connect(profile("a")).has_value());
    // The core must be running first; this makes the next stop return false instead of throwing,
    // and the repository has to turn that into an error itself.
    harness.core->stopOutcomes.push_back(false);
    const auto stopped = test::runTask(repository()->disconnect());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), ConnectionFailure::unexpected(CaughtError(QStringLiteral("Core did not confirm shutdown"))));
}

TEST_F(ConnectionRepositoryImplTest, AnOverrideThatBreaksTheOptionsIsAnInvalidConfigOption) {
    harness.initCore();
    // The value of mtu is a string where the options need a number, so the merged options cannot
    // be read.
    const auto applied = test::runTask(repository()->applyConfigOption(profile("a", QStringLiteral(R"({"mtu": "big"})"))));
    ASSERT_FALSE(applied.has_value());
    // Checks the kind of failure only, so the details of the parse error may change freely.
    EXPECT_NE(applied.error().as<InvalidConfigOption>(), nullptr) << qPrintable(applied.error().toString());
    EXPECT_EQ(optionsSent(), 0u);
}

}  // namespace
}  // namespace quil
